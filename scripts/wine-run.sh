#!/usr/bin/env bash
# Runs a Windows program under wine64 in the project's own prefix, quietly.
# Used by ctest as the cross-compiling emulator of the win64 build.
set -e
export PATH="/usr/lib/wine:$PATH"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export WINEPREFIX="${WINEPREFIX:-$here/build/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export WINEARCH=win64
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  # First use: create the prefix once, without the Mono and Gecko prompts.
  flock "$WINEPREFIX/.init.lock" bash -c '[ -f "$WINEPREFIX/system.reg" ] || { wine64 wineboot -i >/dev/null 2>&1; wineserver -w; }'
fi
exec wine64 "$@"
