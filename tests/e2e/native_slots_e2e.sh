#!/usr/bin/env bash
# A station of four slots (varnok-burn --slots) against the bench daemon:
#   1. four devices, one on each port, burned at once: each PASS with its own
#      serial number (the one the slot's view shows is the one in the device's
#      record), each followed across its boot switch on its own port;
#   2. the next four devices once the first have left: one of them unplugged
#      during its burn FAILs its slot only, the three others PASS;
#   3. two devices on one port are refused on that port only;
#   4. Ctrl-C ends the station and every slot's process with it.
# usage: native_slots_e2e.sh --tool VARNOK_BURN --bench VARNOK_BENCH --fwgen VARNOK_FWGEN --work DIR
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
native_setup "$@"

station_pid=""
# A station still running is ended as by Ctrl-C, before the daemon stops.
stop_station() {
  if [ -n "$station_pid" ] && kill -0 "$station_pid" 2>/dev/null; then
    kill -INT "$station_pid" 2>/dev/null || true
    wait "$station_pid" 2>/dev/null || true
  fi
}
on_exit stop_station

"$fwgen" -o "$work/old.bin" --vid 1234 --pid 5678 --version 0102 >/dev/null
"$fwgen" -o "$work/tool/new.bin" --vid 1234 --pid 5678 --version 0200 --bank2 40000,30000,2 >/dev/null
ini="$work/tool/varnok-burn.ini"
printf '[QXUPDATE_MAIN]\r\nVendorId=1234\r\nDeviceId=5678\r\nBurnfileName=new.bin\r\nAutoBurn=1\r\nFWBurn=1\r\nHiddenDlg=1\r\nSerialNumberBurn=1\r\nSerialNumber=VK-\r\nStartNumber=0001\r\nRollingCode=1\r\nHexConvert=10\r\nHexUppercase=1\r\nDeviceChangeDelayMS=100\r\n' >"$ini"

start_daemon

ports=(1-1 1-2 1-3 1-4)
log="$work/station.log"
(cd "$work/tool" && exec ./varnok-burn --slots 1-1,1-2,1-3,1-4 </dev/null >"$log" 2>"$work/station.err") &
station_pid=$!

# The last line the view printed for a slot.
slot_line() { grep "^slot $1: " "$log" | tail -1 || true; }
# Waits until every port's slot has counted N verdicts (a hang is ended by ctest's timeout).
wait_verdicts() {  # N
  for _ in $(seq 1 1200); do
    local all=1
    for p in "${ports[@]}"; do
      local l
      l="$(slot_line "$p")"
      local n
      n=$(($(echo "$l" | sed -n 's/.*passed \([0-9]*\), failed \([0-9]*\).*/\1+\2/p')))
      [ "$n" -ge "$1" ] || all=0
    done
    [ "$all" -eq 1 ] && return 0
    sleep 0.1
  done
  return 1
}
# The serial number in a device's record (UTF-16 text after its length byte), "" when erased.
record_serial() {
  "$bench" flash-dump "$1" 0x673 129 "$work/area.bin" >/dev/null
  python3 -c 'import sys; d=open(sys.argv[1],"rb").read(); n=d[0]
print(d[1:1 + n].decode("utf-16-le").rstrip("\0") if 0 < n < 129 else "")' "$work/area.bin"
}

note "1. four devices at once, one per slot"
declare -A dev
for p in "${ports[@]}"; do
  dev[$p]="$("$bench" add --firmware "$work/old.bin")"
  "$bench" plug "${dev[$p]}" --port "$p" >/dev/null
done
wait_verdicts 1 || fail "not every slot reached a verdict: $(tail -8 "$log")"
declare -A seen_serial
for p in "${ports[@]}"; do
  l="$(slot_line "$p")"
  serial="$(echo "$l" | sed -n 's/.*last PASS \(VK-[0-9]*\).*/\1/p')"
  [ -n "$serial" ] && note "slot $p: PASS $serial" || fail "slot $p: $l"
  if [ -n "$serial" ]; then
    [ -z "${seen_serial[$serial]:-}" ] || fail "slot $p: $serial given twice"
    seen_serial[$serial]=1
  fi
  st="$("$bench" status "${dev[$p]}")"
  echo "$st" | grep -q "port: $p," && note "device ${dev[$p]} is still on $p after its boot switch" ||
    fail "device ${dev[$p]}: $st"
  # The job burned the device that came back on its port: the production log
  # names the ROM-code interface of this very device with this number.
  rom="$(echo "$st" | grep -io 'usb#vid_7a3e&pid_0069&mi_01#[^#]*' | head -1 | tr 'A-Z' 'a-z')"
  [ -n "$rom" ] && grep -F "$rom" "$work/tool/ProductionLog.csv" | grep -q ",$serial,1,PASS," &&
    note "the production log has $serial on this device's ROM-code interface" ||
    fail "slot $p: no PASS of $serial on '$rom' in the production log"
  # Looked at on a port of another bus, outside the station: a device re-plugged
  # into its slot's port would be the slot's next device.
  "$bench" unplug "${dev[$p]}" >/dev/null
  "$bench" plug "${dev[$p]}" --port "2-${p#1-}" >/dev/null
  for _ in $(seq 1 100); do "$bench" status "${dev[$p]}" | grep -q "present, normal mode" && break; sleep 0.05; done
  [ "$(record_serial "${dev[$p]}")" = "$serial" ] && note "its record holds $serial" ||
    fail "device on $p holds '$(record_serial "${dev[$p]}")', its slot said $serial"
  "$bench" status "${dev[$p]}" | grep -q "REV 0200" || fail "device on $p does not run 0200: $("$bench" status "${dev[$p]}")"
done
[ "${#seen_serial[@]}" -eq 4 ] && note "four numbers, none twice" || fail "serial numbers: ${!seen_serial[*]}"
grep -c ',written' "$work/tool/SerialLedger.csv" | grep -qx 4 || fail "ledger: $(cat "$work/tool/SerialLedger.csv")"

note "2. an unplug during the burn on slot 1-2 fails that slot only"
for p in "${ports[@]}"; do "$bench" unplug "${dev[$p]}" >/dev/null; done
for p in "${ports[@]}"; do
  dev[$p]="$("$bench" add --firmware "$work/old.bin")"
  [ "$p" = 1-2 ] && "$bench" fault "${dev[$p]}" --unplug-at-transfer 2000 >/dev/null
  "$bench" plug "${dev[$p]}" --port "$p" >/dev/null
done
wait_verdicts 2 || fail "not every slot reached its second verdict: $(tail -8 "$log")"
for p in "${ports[@]}"; do
  l="$(slot_line "$p")"
  if [ "$p" = 1-2 ]; then
    echo "$l" | grep -q "passed 1, failed 1 | last FAIL" && note "slot 1-2: FAIL" || fail "slot 1-2: $l"
  else
    echo "$l" | grep -q "passed 2, failed 0 | last PASS VK-" && note "slot $p: PASS" || fail "slot $p: $l"
  fi
done
grep -q ',not written' "$work/tool/SerialLedger.csv" && note "ledger: the cut burn's number not written" ||
  fail "ledger: $(cat "$work/tool/SerialLedger.csv")"
dups="$(cut -d, -f2 "$work/tool/SerialLedger.csv" | sort | uniq -d | grep -v '^$' || true)"
# A number given up by the cut burn may be given again; one written twice never.
wdups="$(grep ',written' "$work/tool/SerialLedger.csv" | cut -d, -f2 | sort | uniq -d || true)"
[ -z "$wdups" ] && note "no number written twice" || fail "written twice: $wdups"

note "3. two devices on one port: refused on that port only"
for p in "${ports[@]}"; do "$bench" unplug "${dev[$p]}" >/dev/null 2>&1 || true; done
# A hub on port 1-3 with two devices; port 1-4 has one.
x="$("$bench" add --firmware "$work/old.bin")"; "$bench" plug "$x" --port 1-3.1 >/dev/null
y="$("$bench" add --firmware "$work/old.bin")"; "$bench" plug "$y" --port 1-3.2 >/dev/null
z="$("$bench" add --firmware "$work/old.bin")"; "$bench" plug "$z" --port 1-4 >/dev/null
for _ in $(seq 1 600); do slot_line 1-4 | grep -q "passed 3" && break; sleep 0.1; done
slot_line 1-4 | grep -q "passed 3, failed 0" && note "slot 1-4: PASS" || fail "slot 1-4: $(slot_line 1-4)"
for _ in $(seq 1 300); do slot_line 1-3 | grep -q "last FAIL More than one device" && break; sleep 0.1; done
slot_line 1-3 | grep -q "failed 1 | last FAIL More than one device to burn is plugged in (2 found)" &&
  note "slot 1-3: refused, two devices" || fail "slot 1-3: $(slot_line 1-3)"
"$bench" status "$x" | grep -q "REV 0102" && "$bench" status "$y" | grep -q "REV 0102" &&
  note "the two devices behind 1-3 are left alone" || fail "1-3: $("$bench" status "$x") / $("$bench" status "$y")"

note "4. Ctrl-C ends the station"
kill -INT "$station_pid"
set +e
wait "$station_pid"
rc=$?
set -e
station_pid=""
[ "$rc" -eq 0 ] && note "the station ended, exit code 0" || fail "station exit code $rc: $(cat "$work/station.err")"
# Every slot's process ran in the tool's folder: none may be left there.
for d in /proc/[0-9]*; do
  [ "$(readlink "$d/cwd" 2>/dev/null)" = "$work/tool" ] && fail "process ${d#/proc/} still runs in the tool's folder"
done
note "view at the end:"; tail -7 "$log"

finish
