#!/usr/bin/env bash
# The main job, end to end on a fresh machine: installs what the build needs,
# builds the linux preset, starts the bench daemon, plugs a normal-mode device
# that holds an older firmware and no serial number yet (as off the line), and
# burns a newer image with serial numbers on, in hidden mode, with the native
# tool. Then it prints the result file, the device's firmware version after a
# re-plug, its new serial number and the advanced "StartNumber".
# (A device that already holds a serial number keeps it on a bank update: the
# record shares its sector with the FAT header, which is never erased for it.)
#
# With --windows the same burn is done by the Windows tool (the win64 build)
# under wine64, on a private virtual X display; the bench daemon and the image
# generator stay native.
#
# usage: bash scripts/demo.sh [--no-setup] [--windows]
set -euo pipefail

top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"

setup=1 windows=0
for arg in "$@"; do
  case "$arg" in
    --no-setup) setup=0 ;;
    --windows) windows=1 ;;
    *) echo "usage: bash scripts/demo.sh [--no-setup] [--windows]" >&2; exit 2 ;;
  esac
done
if [ "$setup" -eq 1 ]; then
  bash scripts/setup.sh
fi

# VARNOK_DEMO_BUILD: an existing build folder of the linux preset to use instead.
bin="${VARNOK_DEMO_BUILD:-$top/build/linux}"
echo "== building the linux preset in $bin"
cmake --preset linux -B "$bin" >/dev/null
cmake --build "$bin" -j2 --target varnok-burn varnok-bench varnok-fwgen
tool="$bin/src/station/varnok-burn"
if [ "$windows" -eq 1 ]; then
  # VARNOK_DEMO_WIN_BUILD: an existing build folder of the win64 preset.
  winbin="${VARNOK_DEMO_WIN_BUILD:-$top/build/win64}"
  echo "== building the win64 preset in $winbin"
  cmake --preset win64 -B "$winbin" >/dev/null
  cmake --build "$winbin" -j2 --target varnok-burn
  tool="$winbin/src/station/varnok-burn.exe"
fi
bench="$bin/src/bench/varnok-bench"
fwgen="$bin/src/bench/varnok-fwgen"
work="$(mktemp -d "${TMPDIR:-/tmp}/varnok-demo.XXXXXX")"

daemon_pid="" xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill -TERM "$xvfb_pid" 2>/dev/null || true; fi
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
    "$bench" shutdown >/dev/null 2>&1 || kill -TERM "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

echo "== the tool's folder: $work"
cp "$tool" "$work/"
: > "$work/QXVC64.sys"   # the vendor command driver file the service is created from
mkdir -p "$work/Driver"
printf '[Version]\r\nSignature="$Windows NT$"\r\n' > "$work/Driver/varnok_rom.inf"

# Device holds firmware 0102 and no serial number; the image carries 0200.
"$fwgen" -o "$work/old.bin" --vid 1234 --pid 5678 --version 0102 >/dev/null
"$fwgen" -o "$work/new.bin" --vid 1234 --pid 5678 --version 0200 --bank2 40000,30000,2 >/dev/null

cat > "$work/varnok-burn.ini" <<'EOF'
[QXUPDATE_MAIN]
VendorId=1234
DeviceId=5678
BurnfileName=new.bin
AutoBurn=1
FWBurn=1
HiddenDlg=1
SerialNumberBurn=1
SerialNumber=VK-
StartNumber=0007
RollingCode=1
HexConvert=10
HexUppercase=1
DeviceChangeDelayMS=100
EOF

echo "== starting the bench daemon"
"$bench" serve --realtime --addr-file "$work/addr" >"$work/serve.log" 2>&1 &
daemon_pid=$!
for _ in $(seq 1 200); do
  [ -s "$work/addr" ] && break
  sleep 0.05
done
[ -s "$work/addr" ] || { cat "$work/serve.log" >&2; echo "the bench daemon did not start" >&2; exit 1; }
VARNOK_BENCH="$(cat "$work/addr")"
export VARNOK_BENCH

id="$("$bench" add --firmware "$work/old.bin" --plug)"
echo "== plugged device $id:"
"$bench" status "$id"

echo "== burning in hidden mode"
set +e
if [ "$windows" -eq 1 ]; then
  # Even a hidden dialog needs a window system: a private virtual display.
  exec 5>"$work/display"
  Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  exec 5>&-
  for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  export DISPLAY=":$(tr -d '\n' <"$work/display")"
  bash "$top/scripts/wine-gui-setup.sh"
  (cd "$work" && "$top/scripts/wine-run.sh" ./varnok-burn.exe </dev/null)
else
  (cd "$work" && ./varnok-burn </dev/null)
fi
rc=$?
set -e
echo "varnok-burn exit code: $rc"

echo "== $work/UpdateResult.txt"
if [ -f "$work/UpdateResult.txt" ]; then cat "$work/UpdateResult.txt"; else echo "(no result file)"; fi

echo "== re-plug"
"$bench" unplug "$id" >/dev/null
"$bench" plug "$id" >/dev/null
status="$("$bench" status "$id")"
echo "$status"

"$bench" flash-dump "$id" 0x673 129 "$work/serial.bin" >/dev/null
serial="$(python3 - "$work/serial.bin" <<'PY' 2>/dev/null || true
import sys
d = open(sys.argv[1], 'rb').read()
n = d[0]
print('' if n in (0, 0xFF) else ''.join(chr(b) for b in d[1:1 + min(n, 128)] if b not in (0, 0xFF)))
PY
)"
echo "firmware version after re-plug: $(printf '%s\n' "$status" | sed -n "s/.*REV \([0-9A-Fa-f]*\).*/\1/p" | head -1)"
echo "serial number: ${serial:-(none)}"
echo "StartNumber now: $(grep -i '^StartNumber=' "$work/varnok-burn.ini" | cut -d= -f2 | tr -d '\r')"
exit "$rc"
