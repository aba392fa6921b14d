#!/usr/bin/env bash
# The Windows tool under wine64 on a virtual X display, end to end:
#   1. the real platform (no bench): the dialog shows "Device not found" in red;
#   2. the bench, visible, no auto burn: "Device connected" in green, image
#      fields in agreement colours;
#   3. the bench, visible, auto burn: the typical road (normal-mode device ->
#      boot switch -> recovery with the embedded installer -> burn -> PASS with
#      the tip window), screenshots during the burn and at PASS; a second start
#      meanwhile ends at once; after a re-plug the device runs the new firmware
#      with the new serial number and "StartNumber" has advanced;
#   4. after the re-plug the dialog shows every image field in agreement colour;
#   5. hidden mode: no window is ever mapped, UpdateResult.txt records PASS;
#   6. an unplug in the middle of a burn: once the removal has been handled
#      ("Device not found", nothing green) the FAIL banner and the tip window
#      are still there, also a few seconds later.
# Screenshots are kept in WORK/shots.
#
# usage: windows_tool_e2e.sh --tool VARNOK_BURN_EXE --bench NATIVE_VARNOK_BENCH
#                            --fwgen NATIVE_VARNOK_FWGEN --wine WINE_RUNNER --work DIR
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
parse_args "tool bench fwgen wine work" "$@"
# The tool runs from its own folder: every program path is made absolute.
tool="$(realpath "$tool")" bench="$(realpath "$bench")" fwgen="$(realpath "$fwgen")" wine="$(realpath "$wine")"
need_programs "$tool" "$bench" "$fwgen"
for p in Xvfb xwininfo xdotool import convert; do
  command -v "$p" >/dev/null || { echo "missing $p (run scripts/setup.sh)" >&2; exit 1; }
done

rm -rf "$work"
mkdir -p "$work/shots"
shots="$work/shots"
caption="Varnok Burn-in Tool "

xvfb_pid="" tool_pid=""
on_exit 'if [ -n "$tool_pid" ]; then kill -TERM "$tool_pid" 2>/dev/null || true; fi'
on_exit 'if [ -n "$xvfb_pid" ]; then kill -TERM "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi'

# --- a display of our own ---
exec 5>"$work/display"
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 5>&-
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { cat "$work/xvfb.log" >&2; echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(tr -d '\n' <"$work/display")"
note "display $DISPLAY"
# No window manager here: Wine draws frames and captions; "確定" needs a CJK font.
bash "$(dirname "$wine")/wine-gui-setup.sh"

# Windows named like the dialogs, and whether each is mapped.
caption_windows() {
  xwininfo -root -tree 2>/dev/null | grep -F "\"$caption\"" | awk '{print $1}' || true
}
mapped_caption_windows() {
  local n=0 id
  for id in $(caption_windows); do
    xwininfo -id "$id" 2>/dev/null | grep -q "Map State: IsViewable" && n=$((n + 1))
  done
  echo "$n"
}
wait_mapped() {  # count timeout-seconds
  local i
  for i in $(seq 1 $(($2 * 5))); do
    [ "$(mapped_caption_windows)" -ge "$1" ] && return 0
    sleep 0.2
  done
  return 1
}
shot() {  # name
  import -window root "$shots/$1.png" 2>/dev/null || xwd -root -silent | convert xwd:- "$shots/$1.png"
  note "screenshot $shots/$1.png"
}
# Pixels of one colour family in the main dialog's client area (below its
# caption, whose icon and active colour would count too). Text is drawn with
# smoothed edges, so families rather than exact values are counted:
# red 0x0000FF, green 0x007F00, blue 0x7F0000, orange 0x135EFF (COLORREF).
pixels() {  # file family
  local e
  case "$2" in
    red) e='r-g>0.4&&abs(g-b)<0.12' ;;
    green) e='g-r>0.25&&g-b>0.25' ;;
    blue) e='b-r>0.2&&b-g>0.2&&g<0.5&&r<0.5' ;;
    orange) e='r-g>0.3&&g-b>0.15' ;;
  esac
  convert "$1" -alpha off -crop 1024x180+0+24 +repage -fx "($e)?1:0" -format '%[fx:round(mean*w*h)]' info: 2>/dev/null ||
    echo 0
}
expect_pixels() {  # file colour minimum what
  local n
  n="$(pixels "$1" "$2")"
  if [ "$n" -ge "$3" ]; then note "$4: $n $2 pixels"; else fail "$4: $n $2 pixels in $(basename "$1"), expected at least $3"; fi
}
expect_no_pixels() {  # file colour what
  local n
  n="$(pixels "$1" "$2")"
  if [ "$n" -eq 0 ]; then note "$3: no $2 pixels"; else fail "$3: $n $2 pixels in $(basename "$1")"; fi
}
# Ends a visible tool run with Escape (the dialog's Cancel), or by force.
close_tool() {  # pid
  local id round
  for round in 1 2 3; do
    for id in $(caption_windows); do
      xwininfo -id "$id" 2>/dev/null | grep -q "Map State: IsViewable" || continue
      xdotool windowfocus --sync "$id" key Escape 2>/dev/null || true
      sleep 0.5
    done
    for _ in $(seq 1 20); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.2; done
  done
  fail "the tool did not end on Escape (the dialog's Cancel); ending it"
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# --- the tool's folder ---
tool_folder "$work/tool" varnok-burn.exe
"$fwgen" -o "$work/old.bin" --vid 1234 --pid 5678 --version 0102 >/dev/null
"$fwgen" -o "$work/tool/new.bin" --vid 1234 --pid 5678 --version 0200 --bank2 40000,30000,2 >/dev/null
ini="$work/tool/varnok-burn.ini"
write_ini() {  # AutoBurn HiddenDlg
  printf '[QXUPDATE_MAIN]\r\nVendorId=1234\r\nDeviceId=5678\r\nBurnfileName=new.bin\r\nAutoBurn=%s\r\nFWBurn=1\r\nHiddenDlg=%s\r\nSerialNumberBurn=1\r\nSerialNumber=VK-\r\nStartNumber=%s\r\nRollingCode=1\r\nHexConvert=10\r\nHexUppercase=1\r\nDeviceChangeDelayMS=100\r\n' \
    "$1" "$2" "${3:-0007}" >"$ini"
}
start_number() { grep -i '^StartNumber=' "$ini" | cut -d= -f2 | tr -d '\r '; }
run_tool() {  # log: starts the tool in the background, sets tool_pid
  (cd "$work/tool" && exec "$wine" ./varnok-burn.exe) >"$work/$1" 2>&1 &
  tool_pid=$!
}

# --- 1. the real platform: no device ---
unset VARNOK_BENCH
write_ini 0 0
note "1. real platform, no device"
run_tool real.log
# The first window of a wine session may take a while.
if wait_mapped 1 120; then
  sleep 2
  shot 1-device-not-found
  expect_pixels "$shots/1-device-not-found.png" red 60 "status \"Device not found\" in red"
  expect_no_pixels "$shots/1-device-not-found.png" green "nothing green without a device"
else
  fail "no window appeared on the real platform"
fi
close_tool "$tool_pid"

# --- the bench ---
start_daemon
id="$("$bench" add --firmware "$work/old.bin" --plug)"

# --- 2. connected, no burn ---
note "2. bench device, visible, no auto burn"
write_ini 0 0
run_tool connected.log
if wait_mapped 1 60; then
  sleep 2
  shot 2-device-connected
  s="$shots/2-device-connected.png"
  expect_pixels "$s" green 60 "status \"Device connected\" in green"
  expect_pixels "$s" blue 40 "image VID and PID in blue (equal to the device's)"
  expect_pixels "$s" red 15 "image version in red (0200 against 0102)"
else
  fail "no window appeared with a bench device"
fi
close_tool "$tool_pid"
[ "$(start_number)" = "0007" ] || fail "StartNumber changed without a burn: $(start_number)"

# --- 3. the typical road, visible ---
note "3. bench device, visible, auto burn"
write_ini 1 0
run_tool road.log
road_pid=$tool_pid
wait_mapped 1 60 || fail "no window appeared for the burn"

# A second start while this one runs ends at once.
set +e
(cd "$work/tool" && timeout 60 "$wine" ./varnok-burn.exe) >"$work/second.log" 2>&1
second_rc=$?
set -e
[ "$second_rc" -eq 3 ] && note "second start ended with 3 (another instance)" ||
  fail "second start: exit code $second_rc, expected 3"

burning_shot=0
for _ in $(seq 1 900); do
  st="$("$bench" status "$id" 2>/dev/null || true)"
  transfers="$(printf '%s\n' "$st" | sed -n 's/.*transfers: \([0-9]*\).*/\1/p' | head -1)"
  if [ "$burning_shot" -eq 0 ] && printf '%s' "$st" | grep -q "ROM-code mode" && [ "${transfers:-0}" -gt 800 ]; then
    shot 3-burning
    burning_shot=1
  fi
  [ "$(start_number)" != "0007" ] && break
  sleep 0.2
done
[ "$burning_shot" -eq 1 ] || fail "no screenshot during the burn"
if [ "$(start_number)" = "0008" ]; then
  # The tip window comes up beside the PASS banner.
  wait_mapped 2 20 || fail "the tip window did not appear"
  sleep 1
  shot 3-pass
  s="$shots/3-pass.png"
  expect_pixels "$s" green 3000 "PASS banner in green"
  expect_pixels "$s" orange 20 "the new serial number in orange (differs from the one read at connection)"
else
  fail "StartNumber did not advance after the burn: $(start_number)"
  shot 3-no-pass
fi
close_tool "$road_pid"

replug "$id"
st="$("$bench" status "$id")"
printf '%s' "$st" | grep -q "normal mode, VID 1234 PID 5678 REV 0200" && note "re-plugged: firmware 0200" ||
  fail "after the re-plug: $st"
"$bench" flash-dump "$id" 0x673 17 "$work/serial.bin" >/dev/null
serial="$(od -An -v -tx1 "$work/serial.bin" | tr -s ' \n' ' ')"
# Length 16, then "VK-0007" in UTF-16LE and a terminating zero.
[ "$serial" = " 10 56 00 4b 00 2d 00 30 00 30 00 30 00 37 00 00 00 " ] && note "serial record VK-0007" ||
  fail "serial record after the burn:$serial"

# --- 4. after the re-plug: everything agrees ---
note "4. after the re-plug"
write_ini 0 0 0008
run_tool replugged.log
if wait_mapped 1 60; then
  sleep 2
  shot 4-replugged
  s="$shots/4-replugged.png"
  expect_pixels "$s" blue 80 "image VID, PID and version in blue"
  expect_no_pixels "$s" red "no red field after the re-plug"
fi
close_tool "$tool_pid"

# --- 5. hidden mode ---
note "5. hidden mode"
id2="$("$bench" add --firmware "$work/old.bin")"
"$bench" unplug "$id" >/dev/null
"$bench" plug "$id2" >/dev/null
write_ini 1 1 0008
rm -f "$work/tool/UpdateResult.txt"
run_tool hidden.log
hidden_pid=$tool_pid
max_mapped=0
while kill -0 "$hidden_pid" 2>/dev/null; do
  n="$(mapped_caption_windows)"
  [ "$n" -gt "$max_mapped" ] && max_mapped=$n
  sleep 0.1
done
set +e
wait "$hidden_pid"
hidden_rc=$?
set -e
[ "$max_mapped" -eq 0 ] && note "no window mapped in hidden mode" || fail "hidden mode mapped $max_mapped window(s)"
[ "$hidden_rc" -eq 0 ] || fail "hidden run exit code $hidden_rc"
if [ -f "$work/tool/UpdateResult.txt" ]; then
  tr -d '\r' <"$work/tool/UpdateResult.txt" | grep -qx '\*RESULT=PASS' && note "UpdateResult.txt: PASS" ||
    fail "UpdateResult.txt: $(cat "$work/tool/UpdateResult.txt")"
else
  fail "hidden mode wrote no UpdateResult.txt"
fi
[ "$(start_number)" = "0009" ] || fail "StartNumber after the hidden burn: $(start_number)"

# --- 6. unplugged in the middle of the burn ---
note "6. unplug during the burn"
"$bench" unplug "$id2" >/dev/null
id3="$("$bench" add --firmware "$work/old.bin" --plug)"
printf '[QXUPDATE_MAIN]\r\nVendorId=1234\r\nDeviceId=5678\r\nBurnfileName=new.bin\r\nAutoBurn=1\r\nFWBurn=1\r\nHiddenDlg=0\r\nSerialNumberBurn=0\r\nDeviceChangeDelayMS=100\r\n' >"$ini"
run_tool unplugged.log
unplug_pid=$tool_pid
wait_mapped 1 60 || fail "no window appeared for the burn to be cut"
unplugged=0
for _ in $(seq 1 900); do
  st="$("$bench" status "$id3" 2>/dev/null || true)"
  transfers="$(printf '%s\n' "$st" | sed -n 's/.*transfers: \([0-9]*\).*/\1/p' | head -1)"
  if printf '%s' "$st" | grep -q "ROM-code mode" && [ "${transfers:-0}" -gt 800 ]; then
    "$bench" unplug "$id3" >/dev/null
    unplugged=1
    break
  fi
  sleep 0.2
done
if [ "$unplugged" -eq 1 ]; then
  note "unplugged after $transfers transfers"
  # The removal has been handled once the status is no longer green.
  handled=0
  for _ in $(seq 1 60); do
    shot 6-after-unplug
    if [ "$(pixels "$shots/6-after-unplug.png" green)" -eq 0 ]; then handled=1; break; fi
    sleep 0.5
  done
  [ "$handled" -eq 1 ] || fail "the removal was not handled: the status stayed green"
  sleep 4
  shot 6-fail-kept
  s="$shots/6-fail-kept.png"
  expect_pixels "$s" red 3000 "FAIL banner in red a few seconds after the removal"
  expect_no_pixels "$s" green "no green after the removal"
  [ "$(mapped_caption_windows)" -ge 2 ] && note "the tip window is still shown" ||
    fail "the tip window is gone after the removal"
else
  fail "the burn to be cut never started"
fi
close_tool "$unplug_pid"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; logs and screenshots in $work" >&2
  exit 1
fi
echo "all checks passed; screenshots in $shots"
