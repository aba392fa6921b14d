#!/usr/bin/env bash
# The native tool in hidden mode against the bench daemon, off the typical
# road: every run ends, with the exit code of what it recorded, and no device
# it must not burn is touched.
#   1. an INI file that needs the repair (no section header), HiddenDlg=1,
#      a missing BIN file: exit 2 without a device, exit 1 with FAIL after a
#      burn attempt; the INI file is rebuilt;
#   2. VendorId or DeviceId that is not a hex number: exit 4, FAIL naming the
#      key, the foreign 1111:2222 device untouched (no transfer at all);
#      "Quantity" above 256 likewise;
#   3. two devices of the configured model: exit 1, FAIL, both untouched;
#   4. a boot switch that never takes effect (every transfer fails): FAIL
#      after the 30 s bound, exit 1;
#   5. a folder in the INI file's place: a configuration error, exit 4.
#
# usage: native_outcomes_e2e.sh --tool VARNOK_BURN --bench VARNOK_BENCH --fwgen VARNOK_FWGEN --work DIR
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
native_setup "$@"
"$fwgen" -o "$work/old.bin" --vid 1234 --pid 5678 --version 0102 >/dev/null
"$fwgen" -o "$work/foreign.bin" --vid 1111 --pid 2222 --version 0102 >/dev/null
"$fwgen" -o "$work/tool/new.bin" --vid 1234 --pid 5678 --version 0200 --bank2 40000,30000,2 >/dev/null
ini="$work/tool/varnok-burn.ini"
result="$work/tool/UpdateResult.txt"

# Settings section with the given extra lines (CRLF).
write_ini() {
  {
    printf '[QXUPDATE_MAIN]\r\nBurnfileName=new.bin\r\nHiddenDlg=1\r\nFWBurn=1\r\nDeviceChangeDelayMS=100\r\n'
    for line in "$@"; do printf '%s\r\n' "$line"; done
  } >"$ini"
}
# A device left as it was: present in normal mode with its firmware, and, with
# "untouched", not one transfer.
expect_device() {  # scenario, id, vid, pid, rev, [untouched]
  local st
  st="$("$bench" status "$2")"
  printf '%s' "$st" | grep -q "present, normal mode, VID $3 PID $4 REV $5" ||
    fail "$1: device $2 is no longer as it was: $st"
  if [ "${6:-}" = untouched ]; then
    printf '%s' "$st" | grep -q "transfers: 0," && note "$1: device $2 untouched" || fail "$1: device $2 was reached: $st"
  fi
}

start_daemon

note "1. an INI file that needs the repair"
repaired_ini() {
  printf 'VendorId = 1234\r\nDeviceId = 5678\r\nBurnfileName = missing.bin\r\nHiddenDlg = 1\r\n' >"$ini"
}
repaired_ini
run_tool repair-none.log
expect_rc "repaired INI, no device" 2
[ -f "$result" ] && fail "repaired INI, no device: a result file was written" || note "no result file"
tr -d '\r' <"$ini" | grep -qx '\[QXUPDATE_MAIN\]' && note "INI file rebuilt" || fail "INI file not rebuilt: $(cat "$ini")"
repaired_ini
id="$("$bench" add --firmware "$work/old.bin" --plug)"
run_tool repair-device.log
expect_rc "repaired INI, device" 1
expect_result "repaired INI, device" FAIL "BIN file is not Exist"
"$bench" remove "$id" >/dev/null

note "2. IDs that are not hex numbers"
foreign="$("$bench" add --firmware "$work/foreign.bin" --plug)"
for case in "VendorId=xyz DeviceId=2222|\"VendorId\" = \"xyz\" is not a hexadecimal ID." \
            "VendorId=1111 DeviceId=xyz|\"DeviceId\" = \"xyz\" is not a hexadecimal ID." \
            "VendorId=1111 DeviceId=2222 Quantity=20000|\"Quantity\" = 20000 is above 256."; do
  lines="${case%%|*}"
  detail="${case#*|}"
  # shellcheck disable=SC2086
  write_ini $lines
  run_tool format.log
  expect_rc "$lines" 4
  expect_result "$lines" FAIL "INI format error, please Check it !!! $detail"
  expect_device "$lines" "$foreign" 1111 2222 0102 untouched
done
"$bench" remove "$foreign" >/dev/null

note "3. two devices of the configured model"
first="$("$bench" add --firmware "$work/old.bin" --plug)"
second="$("$bench" add --firmware "$work/old.bin" --plug)"
write_ini VendorId=1234 DeviceId=5678
run_tool two.log
expect_rc "two devices" 1
expect_result "two devices" FAIL "More than one device to burn is plugged in (2 found). Leave only one plugged in and try again."
expect_device "two devices" "$first" 1234 5678 0102
expect_device "two devices" "$second" 1234 5678 0102
size=$(stat -c %s "$work/old.bin")
"$bench" flash-dump "$first" 0 "$size" "$work/first.bin" >/dev/null
cmp -s "$work/old.bin" "$work/first.bin" && note "flash of device $first unchanged" ||
  fail "two devices: the flash of device $first changed"
"$bench" remove "$first" >/dev/null
"$bench" remove "$second" >/dev/null

note "4. a boot switch that never takes effect"
id="$("$bench" add --firmware "$work/old.bin" --plug)"
"$bench" fault "$id" --fail-prob 1.0 >/dev/null
write_ini VendorId=1234 DeviceId=5678
start=$SECONDS
run_tool deaf.log
expect_rc "boot switch not taken" 1
expect_result "boot switch not taken" FAIL \
  "The device did not take the switch to its ROM-code mode: re-plug the device and burn again."
note "ended after $((SECONDS - start)) s"
expect_device "boot switch not taken" "$id" 1234 5678 0102
# Acknowledged, but the device stays: the bounded wait ends the run.
"$bench" fault "$id" clear >/dev/null
"$bench" fault "$id" --switch-ignored >/dev/null
start=$SECONDS
run_tool ignored.log
expect_rc "boot switch without effect" 1
expect_result "boot switch without effect" FAIL \
  "The device did not switch to its ROM-code mode within 30 s. Re-plug it and try again."
note "ended after $((SECONDS - start)) s"
expect_device "boot switch without effect" "$id" 1234 5678 0102
"$bench" remove "$id" >/dev/null

note "5. a folder in the INI file's place"
id="$("$bench" add --firmware "$work/old.bin" --plug)"
rm -f "$ini"
mkdir "$ini"
run_tool folder.log
expect_rc "INI folder" 4
grep -q "is a folder, not the INI file" "$work/folder.log" && note "the message names the folder" ||
  fail "INI folder: no message: $(cat "$work/folder.log")"
expect_device "INI folder" "$id" 1234 5678 0102 untouched
rmdir "$ini"

finish "logs in $work"
