#!/usr/bin/env bash
# Eight slots of one station (varnok-burn --slots) burning at once for an hour
# of bench time: the bench daemon's clock runs 60 times faster than the wall
# clock (serve --realtime --speed-up 60), so SECONDS of wall time (default 60)
# cover SECONDS minutes of bench time. Each slot is fed one device after the
# other; about one device in four is unplugged part way through its burn (at
# 10 %, 50 % or 90 % of its transfers). All slots share one INI file and one
# serial ledger. Afterwards: no number written to two devices, every number
# between the first and the last written either written or explained in the
# ledger with its reason (retired, or given back by a burn cut short once
# "StartNumber" had moved past it), a burn failed only where a device was
# unplugged on purpose, and the slot view's counts match the production log.
# usage: native_slots_eight_e2e.sh --tool T --bench B --fwgen F --work DIR [--seconds N]
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
parse_args "tool bench fwgen work seconds" "$@"
seconds="${seconds:-60}"
need_programs "$tool" "$bench" "$fwgen"
speedup=60

station_pid="" feeders=()
# The feeders ended, and a station still running ended as by Ctrl-C, before the daemon stops.
stop_station() {
  for f in "${feeders[@]}"; do kill "$f" 2>/dev/null || true; done
  if [ -n "$station_pid" ] && kill -0 "$station_pid" 2>/dev/null; then
    kill -INT "$station_pid" 2>/dev/null || true
    wait "$station_pid" 2>/dev/null || true
  fi
}
on_exit stop_station

rm -rf "$work"
private_tmp
tool_folder "$work/tool"
: >"$work/faults.txt"
"$fwgen" -o "$work/old.bin" --vid 1234 --pid 5678 --version 0102 >/dev/null
"$fwgen" -o "$work/tool/new.bin" --vid 1234 --pid 5678 --version 0200 --bank2 40000,30000,2 >/dev/null
printf '[QXUPDATE_MAIN]\r\nVendorId=1234\r\nDeviceId=5678\r\nBurnfileName=new.bin\r\nAutoBurn=1\r\nFWBurn=1\r\nHiddenDlg=1\r\nSerialNumberBurn=1\r\nSerialNumber=VK-\r\nStartNumber=0001\r\nRollingCode=1\r\nHexConvert=10\r\nHexUppercase=1\r\nDeviceChangeDelayMS=100\r\n' >"$work/tool/varnok-burn.ini"

start_daemon --speed-up "$speedup"

ports=(1-1 1-2 1-3 1-4 1-5 1-6 1-7 1-8)
log="$work/station.log"
(cd "$work/tool" && exec ./varnok-burn --slots "$(IFS=,; echo "${ports[*]}")" </dev/null >"$log" 2>"$work/station.err") &
station_pid=$!

verdicts() {  # PORT: the verdicts its slot has counted
  local l
  l="$(grep "^slot $1: " "$log" | tail -1 || true)"
  echo $(($(echo "$l" | sed -n 's/.*passed \([0-9]*\), failed \([0-9]*\).*/\1+\2/p') + 0))
}
transfers=6477  # one bank update of new.bin, as the bench counts its transfers
feed() {  # PORT SEED
  local port="$1" k=0 end=$(($(date +%s) + seconds))
  RANDOM=$2
  while [ "$(date +%s)" -lt "$end" ]; do
    local before id
    before="$(verdicts "$port")"
    id="$("$bench" add --firmware "$work/old.bin")"
    if [ $((RANDOM % 4)) -eq 0 ]; then
      local at=$(( (RANDOM % 3 == 0 ? 10 : (RANDOM % 2 == 0 ? 50 : 90)) * transfers / 100 ))
      "$bench" fault "$id" --unplug-at-transfer "$at" >/dev/null
      echo "$port $id unplug-at-transfer $at" >>"$work/faults.txt"
    fi
    "$bench" plug "$id" --port "$port" >/dev/null
    while [ "$(verdicts "$port")" -le "$before" ]; do
      kill -0 "$station_pid" 2>/dev/null || return 0
      sleep 0.1
    done
    "$bench" unplug "$id" >/dev/null 2>&1 || true
    # The next device once the slot is ready for it, as its operator would.
    until grep "^slot $port: " "$log" | tail -1 | grep -q "waiting for a device"; do
      kill -0 "$station_pid" 2>/dev/null || return 0
      sleep 0.1
    done
    k=$((k + 1))
  done
}
start=$(date +%s)
seed=1
for p in "${ports[@]}"; do
  feed "$p" "$seed" &
  feeders+=($!)
  seed=$((seed + 1))
done
for f in "${feeders[@]}"; do wait "$f" || true; done
feeders=()
elapsed=$(($(date +%s) - start))
kill -INT "$station_pid"
set +e
wait "$station_pid"
rc=$?
set -e
station_pid=""
[ "$rc" -eq 0 ] || fail "station exit code $rc: $(cat "$work/station.err")"
tail -11 "$log"

python3 - "$work/tool/SerialLedger.csv" "$work/tool/ProductionLog.csv" "$log" "$elapsed" "$speedup" "$work/faults.txt" <<'PY' || failures=$((failures + 1))
import csv, re, sys
ledger, production, view, elapsed, speedup = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
rows = list(csv.DictReader(open(ledger, newline="", encoding="utf-8")))
num = lambda s: int(s[3:])
written = [num(r["Serial number"]) for r in rows if r["Outcome"] == "written"]
last = {}
for r in rows:
    last.setdefault(num(r["Serial number"]), []).append(r["Outcome"])
bad = 0
dups = sorted({n for n in written if written.count(n) > 1})
if dups:
    print("FAIL: numbers written to more than one device:", dups); bad += 1
gaps = retired = given_back = 0
for n in range(min(written), max(written) + 1):
    if n in written:
        continue
    gaps += 1
    outcomes = last.get(n, [])
    lines = [r for r in rows if num(r["Serial number"]) == n]
    # Retired (possibly on a device), or given back by a burn cut short after
    # "StartNumber" had moved past it: on no device, its line says why.
    if outcomes and outcomes[-1] == "unknown":
        retired += 1
    elif outcomes and outcomes[-1] == "not written" and lines[-1]["Note"]:
        given_back += 1
    else:
        print("FAIL: VK-%04d is a gap the ledger does not explain (%s)" % (n, outcomes)); bad += 1
pending = [n for n, o in last.items() if o[-1] == "pending"]
if pending:
    print("FAIL: numbers left pending:", pending); bad += 1
prod = list(csv.DictReader(open(production, newline="", encoding="utf-8")))
passes = sum(1 for r in prod if r["Result"] == "PASS")
fails = sum(1 for r in prod if r["Result"] == "FAIL")
m = re.findall(r"since start (\d+) passed, (\d+) failed", open(view).read())
if not m or (int(m[-1][0]), int(m[-1][1])) != (passes, fails):
    print("FAIL: the view's totals %s differ from the production log's %d passed, %d failed" % (m[-1:] , passes, fails)); bad += 1
injected = sum(1 for _ in open(sys.argv[6])) if len(sys.argv) > 6 else 0
# A burn fails only where a device was unplugged on purpose.
if fails > injected:
    print("FAIL: %d burns failed, %d devices were unplugged during their burn" % (fails, injected)); bad += 1
if passes < 8:
    print("FAIL: only %d devices passed" % passes); bad += 1
print("-- %d s at x%d: %d min of bench time; %d devices passed, %d failed; %d numbers written, 0 twice; "
      "%d gaps: %d retired, %d given back with their reason" % (elapsed, speedup, elapsed * speedup // 60, passes, fails,
                                                          len(written), gaps, retired, given_back))
sys.exit(1 if bad else 0)
PY

finish
