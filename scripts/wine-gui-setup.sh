#!/usr/bin/env bash
# Prepares the project's wine prefix for showing the Windows tool on an X
# display without a window manager: Wine draws frames and captions itself, and
# the dialog font links to a CJK font (fonts-wqy-microhei) so that the tip's
# "確定" button renders. Idempotent. Ends any wine programs running in the prefix.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
wine="$here/wine-run.sh"
# A wine session started without a display (by a headless test just before)
# cannot show windows to later programs: end it, so the next one starts here.
export WINEPREFIX="${WINEPREFIX:-$here/../build/wineprefix}"
if [ -f "$WINEPREFIX/system.reg" ]; then
  PATH="/usr/lib/wine:$PATH" wineserver -k >/dev/null 2>&1 || true
  PATH="/usr/lib/wine:$PATH" wineserver -w >/dev/null 2>&1 || true
fi
link='HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink'
cjk='wqy-microhei.ttc,WenQuanYi Micro Hei'
"$wine" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
for face in Tahoma 'MS Shell Dlg' 'MS Shell Dlg 2'; do
  "$wine" reg add "$link" /v "$face" /t REG_MULTI_SZ /d "$cjk" /f >/dev/null 2>&1
done
