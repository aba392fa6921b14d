#!/usr/bin/env bash
# A full disk under the native tool in hidden mode, on a small tmpfs of its
# own that holds the tool's folder (INI file, serial ledger, production log,
# result file):
#   1. full before the run, with a production log whose last page has room for
#      part of a line only: "StartNumber" cannot be stored, so nothing is
#      burned; exit code 1; the FAIL and the full disk on the standard error;
#      no result file, no torn log line, the INI file unchanged;
#   2. filled while the device is burned (after the ledger's pending line):
#      the device holds VK-0007 and the ledger says so, "StartNumber" cannot
#      advance and the result file cannot be written; exit code 6 with the
#      PASS, its note and the full disk on the standard error.
# Skipped (exit code 77) where a tmpfs cannot be mounted.
#
# usage: native_full_disk_e2e.sh --tool VARNOK_BURN --bench VARNOK_BENCH --fwgen VARNOK_FWGEN --work DIR
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
parse_args "tool bench fwgen work" "$@"
need_programs "$tool" "$bench" "$fwgen"

disk="$work/disk"
mounted=0 tool_pid=""
# The tool runs from the disk: it and the daemon end before the disk goes.
release_disk() {
  if [ -n "$tool_pid" ] && kill -0 "$tool_pid" 2>/dev/null; then kill -TERM "$tool_pid" 2>/dev/null || true; fi
  stop_daemon
  if [ "$mounted" -eq 1 ]; then umount "$disk" 2>/dev/null || true; fi
}
on_exit release_disk

if mountpoint -q "$disk" 2>/dev/null; then umount "$disk" || true; fi
rm -rf "$work"
mkdir -p "$disk"
# The single-instance lock stays off the full disk, in a folder of this run's own.
private_tmp
# Room for the tool itself (a sanitizer build is large) and 8 MB more; the runs fill it anyway.
size_kb=$(( $(stat -c %s "$tool") / 1024 + 8192 ))
if ! mount -t tmpfs -o "size=${size_kb}k" tmpfs "$disk" 2>"$work/mount.err"; then
  echo "SKIPPED: a tmpfs cannot be mounted here ($(cat "$work/mount.err"))"
  exit 77
fi
mounted=1

dir="$disk/tool"
ini="$dir/varnok-burn.ini"
"$fwgen" -o "$work/old.bin" --vid 1234 --pid 5678 --version 0102 >/dev/null
"$fwgen" -o "$work/new.bin" --vid 1234 --pid 5678 --version 0200 --bank2 40000,30000,2 >/dev/null
fresh_folder() {
  rm -rf "$dir" "$disk/fill"
  tool_folder "$dir"
  cp "$work/new.bin" "$dir/new.bin"
  printf '[QXUPDATE_MAIN]\r\nVendorId=1234\r\nDeviceId=5678\r\nBurnfileName=new.bin\r\nAutoBurn=1\r\nFWBurn=1\r\nHiddenDlg=1\r\nSerialNumberBurn=1\r\nSerialNumber=VK-\r\nStartNumber=0007\r\nRollingCode=1\r\nHexConvert=10\r\nHexUppercase=1\r\nDeviceChangeDelayMS=100\r\n' >"$ini"
}
# Takes every free block of the filesystem; files keep the room left in their last block.
fill_disk() { dd if=/dev/zero of="$disk/fill" bs=4096 >/dev/null 2>&1 || true; }
start_number() { grep -i '^StartNumber=' "$ini" | cut -d= -f2 | tr -d '\r '; }
# Every line of a CSV file whole: it ends with CRLF (an empty or missing file has no line).
whole_lines() { [ ! -s "$1" ] || [ "$(tail -c 2 "$1" | od -An -tx1 | tr -d ' ')" = "0d0a" ]; }
no_temp_files() { ! ls -a "$dir" | grep -q '\.~'; }
new_device() { "$bench" add --firmware "$work/old.bin" --plug; }

start_daemon

note "1. full before the run"
fresh_folder
cp "$ini" "$work/ini.before"
# A production log of whole lines that leaves 40 bytes in its last block.
log="$dir/ProductionLog.csv"
printf 'Time,Station,Result\r\n' >"$log"
while [ $(( $(stat -c %s "$log") + 100 )) -le 4056 ]; do printf '2027-01-01T00:00:00Z,bench,%090d\r\n' 0 >>"$log"; done
pad=$(( 4056 - $(stat -c %s "$log") - 2 ))
printf "%0${pad}d\r\n" 0 >>"$log"
cp "$log" "$work/log.before"
a="$(new_device)"
fill_disk
set +e
(cd "$dir" && timeout 300 ./varnok-burn </dev/null >"$work/full_before.log" 2>&1)
rc=$?
set -e
[ "$rc" -eq 1 ] && note "exit code 1" || fail "full before: exit code $rc, expected 1 ($(cat "$work/full_before.log"))"
grep -q ': FAIL: .*the disk is full: the INI file' "$work/full_before.log" &&
  note "the standard error: FAIL, the INI file on a full disk" || fail "full before: $(cat "$work/full_before.log")"
grep -q "no result file: the disk is full: $dir/UpdateResult.txt could not be written" "$work/full_before.log" &&
  note "the standard error: the result file on a full disk" || fail "full before: $(cat "$work/full_before.log")"
grep -q 'no configured device was opened' "$work/full_before.log" && fail "full before: 'no configured device was opened'"
[ -e "$dir/UpdateResult.txt" ] && fail "full before: a result file: $(cat "$dir/UpdateResult.txt")" || note "no result file"
[ -s "$dir/SerialLedger.csv" ] && fail "full before: a ledger line: $(cat "$dir/SerialLedger.csv")" || note "no ledger line"
cmp -s "$log" "$work/log.before" && note "the production log as it was, no torn line" ||
  fail "full before: the production log changed: $(tail -c 120 "$log" | od -c | tail -3)"
cmp -s "$ini" "$work/ini.before" && note "INI unchanged" || fail "full before: the INI file changed"
no_temp_files && note "no file left beside them" || fail "full before: $(ls -a "$dir")"
[ "$(record_area "$a")" = "$erased_area" ] && note "no serial record burned" || fail "full before: a record was burned"
replug "$a"
"$bench" status "$a" | grep -q "REV 0102" && note "the device still runs 0102" || fail "full before: $("$bench" status "$a")"
"$bench" unplug "$a" >/dev/null

note "2. filled while the device is burned"
fresh_folder
b="$(new_device)"
set +e
(cd "$dir" && exec timeout 300 ./varnok-burn </dev/null >"$work/full_during.log" 2>&1) &
tool_pid=$!
set -e
for _ in $(seq 1 6000); do
  grep -q ',pending' "$dir/SerialLedger.csv" 2>/dev/null && break
  kill -0 "$tool_pid" 2>/dev/null || break
  sleep 0.01
done
fill_disk
set +e
wait "$tool_pid"
rc=$?
set -e
tool_pid=""
[ "$rc" -eq 6 ] && note "exit code 6" || fail "full during: exit code $rc, expected 6 ($(cat "$work/full_during.log"))"
grep -q ': PASS: .*next serial number could not be stored (the disk is full: the INI file' "$work/full_during.log" &&
  note "the standard error: PASS, the next number not stored on a full disk" || fail "full during: $(cat "$work/full_during.log")"
grep -q "no result file: the disk is full: $dir/UpdateResult.txt could not be written" "$work/full_during.log" &&
  note "the standard error: the result file on a full disk" || fail "full during: $(cat "$work/full_during.log")"
grep -q 'no configured device was opened' "$work/full_during.log" && fail "full during: 'no configured device was opened'"
[ -e "$dir/UpdateResult.txt" ] && fail "full during: a result file: $(cat "$dir/UpdateResult.txt")" || note "no result file"
[ "$(start_number)" = "0007" ] && note "StartNumber stays 0007" || fail "full during: StartNumber $(start_number)"
[ "$(grep -c ',VK-0007,.*,firmware,pending' "$dir/SerialLedger.csv")" = 1 ] &&
  [ "$(tail -n 1 "$dir/SerialLedger.csv" | tr -d '\r' | grep -c ',VK-0007,.*,firmware,written\(,\|$\)')" = 1 ] &&
  note "ledger: VK-0007 pending, then written" || fail "full during: ledger $(cat "$dir/SerialLedger.csv")"
for f in "$dir/SerialLedger.csv" "$dir/ProductionLog.csv"; do
  whole_lines "$f" && note "$(basename "$f"): whole lines only" || fail "full during: a torn line in $f"
done
no_temp_files && note "no file left beside them" || fail "full during: $(ls -a "$dir")"
[ "$(record_area "$b" | cut -c1-54)" = " 10 56 00 4b 00 2d 00 30 00 30 00 30 00 37 00 00 00 ff" ] &&
  note "the device holds VK-0007" || fail "full during: the device's record:$(record_area "$b")"
replug "$b"
"$bench" status "$b" | grep -q "REV 0200" && note "the device runs 0200" || fail "full during: $("$bench" status "$b")"

finish "logs in $work"
