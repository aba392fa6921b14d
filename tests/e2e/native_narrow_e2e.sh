#!/usr/bin/env bash
# The native tool in hidden mode against the bench daemon, on inputs that burn
# and boot although they look unusual, beside the near cases that stay refused:
#   1. IDs longer than eight characters: VendorId=00001234FFFF with
#      DeviceId=12345678AB burns the 1234:5678 device (PASS, exit 0, boots the
#      new firmware after a re-plug); VendorId=0x00001234 (read as 0012) and
#      000000001234 (read as the wildcard) are INI format errors (exit 4) and
#      a foreign device is not reached;
#   2. an image whose chosen bank (counter 0xFF) cannot boot while its other
#      bank can: on a device without a FAT header it is written whole and boots
#      that bank (PASS, exit 0, flash = image); on a device with a FAT header
#      (a bank update) it stays refused before the boot switch (exit 1, result
#      7, flash unchanged, still in normal mode); an image in which no bank
#      boots is refused on either (exit 1, result 7).
#
# usage: native_narrow_e2e.sh --tool VARNOK_BURN --bench VARNOK_BENCH --fwgen VARNOK_FWGEN --work DIR
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
native_setup "$@"
# Small banks keep the real-time burns short.
banks="--bank1 10000,8000,1 --region3 11,20000,1000 --region4 12,21000,1000"
# shellcheck disable=SC2086
"$fwgen" -o "$work/fat-old.bin" --version 0102 $banks --bank2 18000,8000,FF >/dev/null
"$fwgen" -o "$work/plain-old.bin" --plain --marker XQ --version 0102 >/dev/null
"$fwgen" -o "$work/foreign.bin" --vid 1111 --pid 2222 --version 0102 >/dev/null
# shellcheck disable=SC2086
"$fwgen" -o "$work/tool/live.bin" --version 0200 --bank1 10000,8000,1 --region3 11,20000,1000 \
  --region4 12,21000,1000 --bank2 18000,8000,2 >/dev/null
# Counter 0xFF in bank 2 over 0x01 in bank 1: the image rules choose bank 2.
# shellcheck disable=SC2086
"$fwgen" -o "$work/tool/erased2.bin" --version 0200 $banks --bank2 18000,8000,FF >/dev/null
# shellcheck disable=SC2086
"$fwgen" -o "$work/tool/nobank.bin" --version 0200 $banks --bank1-no-identity --bank2 18000,8000,FF >/dev/null
ini="$work/tool/varnok-burn.ini"
result="$work/tool/UpdateResult.txt"

write_ini() {
  local line
  {
    printf '[QXUPDATE_MAIN]\r\nHiddenDlg=1\r\nFWBurn=1\r\nDeviceChangeDelayMS=100\r\n'
    for line in "$@"; do printf '%s\r\n' "$line"; done
  } >"$ini"
}
# After a re-plug: normal mode with the given IDs and revision.
expect_boot() {  # scenario, id, rev
  "$bench" unplug "$2" >/dev/null
  "$bench" plug "$2" >/dev/null
  local st
  st="$("$bench" status "$2")"
  printf '%s' "$st" | grep -q "present, normal mode, VID 1234 PID 5678 REV $3" &&
    note "$1: boots $3 after a re-plug" || fail "$1: after a re-plug: $st"
}
# The first bytes of the flash equal FILE, the rest up to LEN is erased.
expect_flash() {  # scenario, id, file
  local size
  size=$(stat -c %s "$3")
  "$bench" flash-dump "$2" 0 "$size" "$work/dump-$2.bin" >/dev/null
  cmp -s "$3" "$work/dump-$2.bin" && note "$1: flash holds $(basename "$3")" || fail "$1: flash differs from $(basename "$3")"
}
expect_untouched() {  # scenario, id, (transfers checked)
  "$bench" status "$2" | grep -q "transfers: 0," && note "$1: device $2 not reached" ||
    fail "$1: device $2 was reached: $("$bench" status "$2")"
}

start_daemon
pass_note="Please re-plug the device to implement the function and perform the next update FW !!!"
format_note="[Reason for failure] : Bin file firmware format error."

note "1. IDs longer than eight characters"
id="$("$bench" add --firmware "$work/fat-old.bin" --plug)"
write_ini VendorId=00001234FFFF DeviceId=12345678AB BurnfileName=live.bin
run_tool long-ids.log
expect_rc "VendorId=00001234FFFF DeviceId=12345678AB" 0
expect_result "long IDs" PASS "$pass_note"
expect_boot "long IDs" "$id" 0200
"$bench" remove "$id" >/dev/null
foreign="$("$bench" add --firmware "$work/foreign.bin" --plug)"
for case in "VendorId=0x00001234|\"VendorId\" = \"0x00001234\" would be read as 0012: only its first eight characters count." \
            "VendorId=000000001234|\"VendorId\" = \"000000001234\" would be read as 0000 (any device): only its first eight characters count."; do
  line="${case%%|*}"
  detail="${case#*|}"
  write_ini "$line" DeviceId=5678 BurnfileName=live.bin
  run_tool long-refused.log
  expect_rc "$line" 4
  expect_result "$line" FAIL "INI format error, please Check it !!! $detail"
  expect_untouched "$line" "$foreign"
done
"$bench" remove "$foreign" >/dev/null

note "2. an image whose chosen bank cannot boot"
id="$("$bench" add --firmware "$work/plain-old.bin" --plug)"
write_ini VendorId=1234 DeviceId=5678 BurnfileName=erased2.bin
run_tool plain-device.log
expect_rc "chosen bank erased, device without FAT header" 0
expect_result "chosen bank erased, device without FAT header" PASS "$pass_note"
# The job carries the device's serial record (0x673, 1 + L bytes) into the image.
cp "$work/tool/erased2.bin" "$work/expected.bin"
length=$(od -An -tu1 -j $((0x673)) -N1 "$work/plain-old.bin" | tr -d ' ')
dd if="$work/plain-old.bin" of="$work/expected.bin" bs=1 skip=$((0x673)) seek=$((0x673)) count=$((1 + length)) \
  conv=notrunc 2>/dev/null
expect_flash "chosen bank erased, device without FAT header" "$id" "$work/expected.bin"
expect_boot "chosen bank erased, device without FAT header" "$id" 0200
"$bench" remove "$id" >/dev/null

id="$("$bench" add --firmware "$work/fat-old.bin" --plug)"
run_tool fat-device.log
expect_rc "chosen bank erased, bank update" 1
expect_result "chosen bank erased, bank update" FAIL "$format_note"
"$bench" status "$id" | grep -q "present, normal mode, VID 1234 PID 5678 REV 0102" &&
  note "bank update: still in normal mode, never switched" || fail "bank update: $("$bench" status "$id")"
expect_flash "chosen bank erased, bank update" "$id" "$work/fat-old.bin"
"$bench" remove "$id" >/dev/null

for device in plain-old fat-old; do
  id="$("$bench" add --firmware "$work/$device.bin" --plug)"
  write_ini VendorId=1234 DeviceId=5678 BurnfileName=nobank.bin
  run_tool nobank.log
  expect_rc "no bank boots, $device" 1
  expect_result "no bank boots, $device" FAIL "$format_note"
  expect_flash "no bank boots, $device" "$id" "$work/$device.bin"
  expect_boot "no bank boots, $device" "$id" 0102
  "$bench" remove "$id" >/dev/null
done

finish "logs in $work"
