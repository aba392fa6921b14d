#!/usr/bin/env bash
# Serial numbers with the native tool in hidden mode against the bench daemon,
# one process per device as on a production line:
#   1. an INI file that takes no write: the firmware job burns nothing, records
#      FAIL naming "StartNumber" and ends with exit code 1;
#   2. the serial-number-only job: the first device gets VK-0007, "StartNumber"
#      stays 0007, and the second device is refused by the serial ledger;
#   3. a "StartNumber" set back after a pass (as when the INI update was lost):
#      the next device is refused before the boot switch (it stays in normal
#      mode), the number is not burned twice;
#   4. an empty "StartNumber": PASS, and "StartNumber" advances;
#   5. a job that does not advance "StartNumber" (the device keeps its own
#      number) leaves the INI file's bytes exactly as they were;
#   6. an unplug at 10 % of a bank update: the ledger says "not written", and
#      the next device gets the same number;
#   7. a named pipe in place of the ledger: the firmware job ends at once with
#      FAIL naming the ledger, nothing burned;
#   8. the ledger a symbolic link to a file elsewhere: the serial-number job
#      fails naming the link, and the file it points to is left as it was.
#
# usage: native_serial_e2e.sh --tool VARNOK_BURN --bench VARNOK_BENCH --fwgen VARNOK_FWGEN --work DIR
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
parse_args "tool bench fwgen work" "$@"
need_programs "$tool" "$bench" "$fwgen"

ini="$work/tool/varnok-burn.ini"
immutable=0
release_ini() {
  if [ "$immutable" -eq 1 ]; then chattr -i "$ini" 2>/dev/null || true; fi
  [ -f "$ini" ] && chmod u+w "$ini" 2>/dev/null || true
}
on_exit release_ini

if [ -e "$work/tool/varnok-burn.ini" ]; then chattr -i "$work/tool/varnok-burn.ini" 2>/dev/null || true; fi
rm -rf "$work"
private_tmp

tool_folder "$work/tool"
"$fwgen" -o "$work/old.bin" --vid 1234 --pid 5678 --version 0102 >/dev/null
"$fwgen" -o "$work/tool/new.bin" --vid 1234 --pid 5678 --version 0200 --bank2 40000,30000,2 >/dev/null
write_ini() {  # FWBurn StartNumber
  printf '[QXUPDATE_MAIN]\r\nVendorId=1234\r\nDeviceId=5678\r\nBurnfileName=new.bin\r\nAutoBurn=1\r\nFWBurn=%s\r\nHiddenDlg=1\r\nSerialNumberBurn=1\r\nSerialNumber=VK-\r\nStartNumber=%s\r\nRollingCode=1\r\nHexConvert=10\r\nHexUppercase=1\r\nDeviceChangeDelayMS=100\r\n' "$1" "$2" >"$ini"
}
start_number() { grep -i '^StartNumber=' "$ini" | cut -d= -f2 | tr -d '\r '; }
new_device() { "$bench" add --firmware "$work/old.bin" --plug; }

start_daemon

note "1. an INI file that takes no write"
write_ini 1 0007
cp "$ini" "$work/ini.before"
chmod a-w "$ini"
if [ -w "$ini" ] && chattr +i "$ini" 2>/dev/null; then immutable=1; fi
if ! ( : >>"$ini" ) 2>/dev/null; then
  id="$(new_device)"
  run_tool locked.log
  [ "$rc" -eq 1 ] && note "exit code 1" || fail "locked INI: exit code $rc, expected 1"
  [ "$(result_value RESULT)" = "FAIL" ] && note "UpdateResult.txt: FAIL" || fail "locked INI: *RESULT=$(result_value RESULT)"
  result_value NOTE | grep -q 'StartNumber' && note "the note names StartNumber" ||
    fail "locked INI: *NOTE=$(result_value NOTE)"
  [ "$(record_area "$id")" = "$erased_area" ] && note "no serial record burned" || fail "locked INI: a record was burned"
  replug "$id"
  "$bench" status "$id" | grep -q "REV 0102" && note "the device still runs 0102" ||
    fail "locked INI: $("$bench" status "$id")"
  [ -e "$work/tool/SerialLedger.csv" ] && fail "locked INI: a ledger line was written" || note "no ledger line"
  "$bench" unplug "$id" >/dev/null
else
  note "SKIPPED: this machine lets the test write a read-only file"
fi
if [ "$immutable" -eq 1 ]; then chattr -i "$ini"; immutable=0; fi
chmod u+w "$ini"
cmp -s "$ini" "$work/ini.before" && note "INI unchanged" || fail "locked INI: the INI file changed"

note "2. the serial-number-only job on two devices"
write_ini 0 0007
a="$(new_device)"
run_tool serial_a.log
[ "$rc" -eq 0 ] && note "first device: exit code 0" || fail "serial job, first device: exit code $rc ($(result_value NOTE))"
replug "$a"
[ "$(record_area "$a" | cut -c1-54)" = " 10 56 00 4b 00 2d 00 30 00 30 00 30 00 37 00 00 00 ff" ] &&
  note "first device holds VK-0007" || fail "first device's record:$(record_area "$a")"
[ "$(start_number)" = "0007" ] && note "StartNumber stays 0007" || fail "serial job advanced StartNumber to $(start_number)"
"$bench" unplug "$a" >/dev/null
b="$(new_device)"
run_tool serial_b.log
[ "$rc" -eq 1 ] && note "second device: exit code 1" || fail "serial job, second device: exit code $rc"
result_value NOTE | grep -q 'VK-0007.*StartNumber' && note "the refusal names VK-0007 and StartNumber" ||
  fail "second device: *NOTE=$(result_value NOTE)"
[ "$(record_area "$b")" = "$erased_area" ] && note "second device: no record" || fail "second device got a record"
"$bench" unplug "$b" >/dev/null
grep -q '^[^,]*,VK-0007,[^,]*,[^,]*,serial number,written' "$work/tool/SerialLedger.csv" &&
  note "ledger: VK-0007 written by the serial-number job" || fail "ledger: $(cat "$work/tool/SerialLedger.csv")"

note "3. a StartNumber set back after a pass"
write_ini 1 0100
c="$(new_device)"
run_tool firmware_c.log
[ "$rc" -eq 0 ] && note "first device: exit code 0" || fail "firmware job, first device: exit code $rc ($(result_value NOTE))"
[ "$(start_number)" = "0101" ] && note "StartNumber 0101" || fail "StartNumber after the pass: $(start_number)"
"$bench" unplug "$c" >/dev/null
write_ini 1 0100
d="$(new_device)"
run_tool firmware_d.log
[ "$rc" -eq 1 ] && note "second device: exit code 1" || fail "firmware job, second device: exit code $rc"
result_value NOTE | grep -q 'VK-0100' && note "the refusal names VK-0100" || fail "second device: *NOTE=$(result_value NOTE)"
"$bench" status "$d" | grep -q "present, normal mode" && note "second device left in normal mode" ||
  fail "second device after the refusal: $("$bench" status "$d")"
[ "$(record_area "$d")" = "$erased_area" ] && note "second device: no record" || fail "second device got a record"
replug "$d"
"$bench" status "$d" | grep -q "REV 0102" && note "second device still runs 0102" || fail "second device: $("$bench" status "$d")"
"$bench" unplug "$d" >/dev/null

note "4. an empty StartNumber"
write_ini 1 ""
e="$(new_device)"
run_tool empty.log
[ "$rc" -eq 0 ] && [ "$(result_value RESULT)" = "PASS" ] && note "exit code 0, PASS" ||
  fail "empty StartNumber: exit code $rc, *RESULT=$(result_value RESULT) ($(result_value NOTE))"
[ "$(start_number)" = "1" ] && note "StartNumber advanced to 1" || fail "empty StartNumber: StartNumber $(start_number)"
transfers="$("$bench" status "$e" --json | sed -n 's/.*"transfers":\([0-9]*\).*/\1/p')"
"$bench" unplug "$e" >/dev/null

note "5. a job that does not advance StartNumber leaves the INI's bytes"
"$fwgen" -o "$work/own.bin" --vid 1234 --pid 5678 --version 0102 --serial OLD-1 >/dev/null
write_ini 1 0200
cp "$ini" "$work/ini.before"
f="$("$bench" add --firmware "$work/own.bin" --plug)"
run_tool own.log
[ "$rc" -eq 0 ] && note "exit code 0 (the device keeps OLD-1)" || fail "own number: exit code $rc ($(result_value NOTE))"
cmp -s "$ini" "$work/ini.before" && note "INI bytes unchanged" || fail "own number: the INI file changed: $(od -c "$ini" | tail -4)"
"$bench" unplug "$f" >/dev/null

note "6. an unplug at 10 % of a bank update"
write_ini 1 0300
rm -f "$work/tool/SerialLedger.csv"
g="$(new_device)"
"$bench" fault "$g" --unplug-at-transfer "$((transfers / 10))" >/dev/null
run_tool unplug.log
[ "$rc" -eq 1 ] && note "exit code 1" || fail "unplug: exit code $rc ($(result_value NOTE))"
grep -q '^[^,]*,VK-0300,[^,]*,[^,]*,firmware,not written' "$work/tool/SerialLedger.csv" &&
  note "ledger: VK-0300 not written" || fail "unplug: ledger $(cat "$work/tool/SerialLedger.csv")"
[ "$(start_number)" = "0300" ] && note "StartNumber stays 0300" || fail "unplug: StartNumber $(start_number)"
"$bench" fault "$g" clear >/dev/null
"$bench" unplug "$g" >/dev/null 2>&1 || true
h="$(new_device)"
run_tool next.log
[ "$rc" -eq 0 ] && note "next device: exit code 0" || fail "next device: exit code $rc ($(result_value NOTE))"
replug "$h"
[ "$(record_area "$h" | cut -c1-54)" = " 10 56 00 4b 00 2d 00 30 00 33 00 30 00 30 00 00 00 ff" ] &&
  note "next device holds VK-0300" || fail "next device's record:$(record_area "$h")"

ledger="$work/tool/SerialLedger.csv"
"$bench" unplug "$h" >/dev/null
mv "$ledger" "$work/ledger.kept"

note "7. a named pipe in place of the ledger"
write_ini 1 0200
mkfifo "$ledger"
e="$(new_device)"
run_tool fifo.log 60
[ "$rc" -eq 1 ] && note "exit code 1, no hang" || fail "pipe ledger: exit code $rc (124: the tool hung)"
[ "$(result_value RESULT)" = "FAIL" ] && note "UpdateResult.txt: FAIL" || fail "pipe ledger: *RESULT=$(result_value RESULT)"
result_value NOTE | grep -q 'SerialLedger.csv.*not a regular file' && note "the note names the ledger" ||
  fail "pipe ledger: *NOTE=$(result_value NOTE)"
[ "$(record_area "$e")" = "$erased_area" ] && note "no serial record burned" || fail "pipe ledger: a record was burned"
replug "$e"
"$bench" status "$e" | grep -q "REV 0102" && note "the device still runs 0102" || fail "pipe ledger: $("$bench" status "$e")"
[ -p "$ledger" ] && note "the pipe is left as it was" || fail "pipe ledger: the pipe was replaced"
[ "$(start_number)" = "0200" ] && note "StartNumber stays 0200" || fail "pipe ledger: StartNumber $(start_number)"
"$bench" unplug "$e" >/dev/null
rm -f "$ledger"

note "8. the ledger a symbolic link to a file elsewhere"
write_ini 0 0200
cp "$work/ledger.kept" "$work/elsewhere.csv"
ln -s "$work/elsewhere.csv" "$ledger"
f="$(new_device)"
run_tool link.log 60
[ "$rc" -eq 1 ] && note "exit code 1" || fail "linked ledger: exit code $rc ($(result_value NOTE))"
[ "$(result_value RESULT)" = "FAIL" ] && note "UpdateResult.txt: FAIL" || fail "linked ledger: *RESULT=$(result_value RESULT)"
result_value NOTE | grep -q 'SerialLedger.csv.*symbolic link' && note "the note names the link" ||
  fail "linked ledger: *NOTE=$(result_value NOTE)"
cmp -s "$work/elsewhere.csv" "$work/ledger.kept" && note "the file it points to is unchanged" ||
  fail "linked ledger: lines were appended to the file elsewhere"
[ "$(record_area "$f")" = "$erased_area" ] && note "no serial record burned" || fail "linked ledger: a record was burned"
[ -L "$ledger" ] && note "the link is left as it was" || fail "linked ledger: the link was replaced"
"$bench" unplug "$f" >/dev/null

finish "logs in $work"
