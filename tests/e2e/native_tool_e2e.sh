#!/usr/bin/env bash
# The native tool against the bench daemon, end to end, in hidden mode:
#   1. no device: the tool ends with exit code 2 and leaves no result file;
#   2. the typical road: a normal-mode device with firmware 0102 and no serial
#      number -> boot switch -> recovery with the embedded installer -> burn of
#      0200 with serial numbers on -> PASS; after a re-plug the device runs
#      0200 from bank 2 with serial VK-0007 and "StartNumber" reads 0008;
#   3. images made by varnok-fwgen for the typical burns, each on a fresh
#      device with firmware 0102: with no option but -o (a bank update of
#      firmware 0100), a bank update of bank 2, a padded image, a plain image
#      written whole: PASS, and after a re-plug the device runs the new firmware.
#
# usage: native_tool_e2e.sh --tool VARNOK_BURN --bench VARNOK_BENCH --fwgen VARNOK_FWGEN --work DIR
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
native_setup "$@"
"$fwgen" -o "$work/old.bin" --vid 1234 --pid 5678 --version 0102 >/dev/null
"$fwgen" -o "$work/tool/new.bin" --vid 1234 --pid 5678 --version 0200 --bank2 40000,30000,2 >/dev/null
ini="$work/tool/varnok-burn.ini"
printf '[QXUPDATE_MAIN]\r\nVendorId=1234\r\nDeviceId=5678\r\nBurnfileName=new.bin\r\nAutoBurn=1\r\nFWBurn=1\r\nHiddenDlg=1\r\nSerialNumberBurn=1\r\nSerialNumber=VK-\r\nStartNumber=0007\r\nRollingCode=1\r\nHexConvert=10\r\nHexUppercase=1\r\nDeviceChangeDelayMS=100\r\n' >"$ini"
start_number() { grep -i '^StartNumber=' "$ini" | cut -d= -f2 | tr -d '\r '; }

start_daemon

note "1. no device"
run_tool none.log
[ "$rc" -eq 2 ] && note "exit code 2" || fail "no device: exit code $rc, expected 2"
[ -f "$work/tool/UpdateResult.txt" ] && fail "no device: a result file was written" || note "no result file"
[ "$(start_number)" = "0007" ] || fail "no device: StartNumber changed to $(start_number)"

note "2. the typical road"
id="$("$bench" add --firmware "$work/old.bin" --plug)"
run_tool road.log
[ "$rc" -eq 0 ] && note "exit code 0" || fail "road: exit code $rc, expected 0"
if [ -f "$work/tool/UpdateResult.txt" ]; then
  tr -d '\r' <"$work/tool/UpdateResult.txt" | grep -qx '\*RESULT=PASS' && note "UpdateResult.txt: PASS" ||
    fail "UpdateResult.txt: $(cat "$work/tool/UpdateResult.txt")"
else
  fail "road: no result file"
fi
replug "$id"
st="$("$bench" status "$id")"
printf '%s' "$st" | grep -q "normal mode, VID 1234 PID 5678 REV 0200" && note "re-plugged: firmware 0200" ||
  fail "after the re-plug: $st"
printf '%s' "$st" | grep -q "booted bank 2" && note "booted bank 2" || fail "not booted from bank 2: $st"
"$bench" flash-dump "$id" 0x673 17 "$work/serial.bin" >/dev/null
serial="$(od -An -v -tx1 "$work/serial.bin" | tr -s ' \n' ' ')"
[ "$serial" = " 10 56 00 4b 00 2d 00 30 00 30 00 30 00 37 00 00 00 " ] && note "serial record VK-0007" ||
  fail "serial record after the burn:$serial"
[ "$(start_number)" = "0008" ] && note "StartNumber 0008" || fail "StartNumber after the burn: $(start_number)"

note "3. images made with the generator's commands"
# Without serial numbers: each device here is a fresh one.
sed -i 's/^SerialNumberBurn=1/SerialNumberBurn=0/' "$ini"
"$bench" unplug "$id" >/dev/null
while IFS='|' read -r what file revision options; do
  # shellcheck disable=SC2086  # the options are words
  "$fwgen" -o "$work/tool/$file" $options >/dev/null || fail "$what: varnok-fwgen failed"
  sed -i "s/^BurnfileName=.*\r\$/BurnfileName=$file\r/" "$ini"
  dev="$("$bench" add --firmware "$work/old.bin" --plug)"
  run_tool "$file.log"
  result="$(tr -d '\r' <"$work/tool/UpdateResult.txt" 2>/dev/null | grep '^\*RESULT=' || true)"
  [ "$rc" -eq 0 ] && [ "$result" = "*RESULT=PASS" ] && note "$what: PASS" ||
    fail "$what: exit code $rc, ${result:-no result}; $(tail -n 3 "$work/$file.log")"
  "$bench" unplug "$dev" >/dev/null
  "$bench" plug "$dev" >/dev/null
  st="$("$bench" status "$dev")"
  printf '%s' "$st" | grep -q "normal mode, VID 1234 PID 5678 REV $revision" && note "$what: runs $revision" ||
    fail "$what: after the re-plug: $st"
  "$bench" unplug "$dev" >/dev/null
done <<'IMAGES'
defaults|defaults.bin|0100|
bank update|update.bin|0200|--version 0200 --bank2 40000,30000,2
padded|padded.bin|0200|--version 0200 --padding 50
plain|plain.bin|0200|--plain --marker XQ --version 0200
IMAGES

finish "logs in $work"
