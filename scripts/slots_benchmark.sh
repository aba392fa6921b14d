#!/usr/bin/env bash
# Devices per hour of one station with 1, 2, 4 and 8 slots (varnok-burn
# --slots) on the real-time bench (not a test; takes several minutes). Each
# slot burns DEVICES devices one after the other (the same FAT image, bank
# updates with serial numbers, the same INI file); a device is plugged in as
# soon as the slot has its verdict on the last one. Printed: the devices per
# hour and their ratio to N times the one-slot rate.
#
# usage: bash scripts/slots_benchmark.sh [--devices N] [--slots "1 2 4 8"]
# VARNOK_BENCHMARK_BUILD: an existing build folder of the linux preset to use.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
bin="${VARNOK_BENCHMARK_BUILD:-$top/build/linux}"
devices=4
counts="1 2 4 8"
while [ $# -gt 0 ]; do
  case "$1" in
    --devices) devices="$2"; shift 2 ;;
    --slots) counts="$2"; shift 2 ;;
    *) echo "usage: $0 [--devices N] [--slots \"1 2 4 8\"]" >&2; exit 64 ;;
  esac
done
if [ -z "${VARNOK_BENCHMARK_BUILD:-}" ]; then
  (cd "$top" && cmake --preset linux >/dev/null && cmake --build --preset linux -j 4 --target varnok-burn varnok-bench varnok-fwgen >/dev/null)
fi
tool="$bin/src/station/varnok-burn" bench="$bin/src/bench/varnok-bench" fwgen="$bin/src/bench/varnok-fwgen"
work="$(mktemp -d "${TMPDIR:-/tmp}/slots-benchmark.XXXXXX")"
daemon_pid="" station_pid=""
cleanup() {
  [ -n "$station_pid" ] && kill -INT "$station_pid" 2>/dev/null && wait "$station_pid" 2>/dev/null
  [ -n "$daemon_pid" ] && kill -TERM "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
"$fwgen" -o "$work/old.bin" --vid 1234 --pid 5678 --version 0102 >/dev/null
"$fwgen" -o "$work/new.bin" --vid 1234 --pid 5678 --version 0200 --bank2 40000,30000,2 >/dev/null

run() {  # N: prints the seconds from the first plug to the last verdict
  local n="$1" dir="$work/n$1"
  mkdir -p "$dir/tool/Driver" "$dir/tmp"
  cp "$tool" "$work/new.bin" "$dir/tool/"
  : >"$dir/tool/QXVC64.sys"
  printf '[Version]\r\nSignature="$Windows NT$"\r\n' >"$dir/tool/Driver/varnok_rom.inf"
  printf '[QXUPDATE_MAIN]\r\nVendorId=1234\r\nDeviceId=5678\r\nBurnfileName=new.bin\r\nAutoBurn=1\r\nFWBurn=1\r\nHiddenDlg=1\r\nSerialNumberBurn=1\r\nSerialNumber=VK-\r\nStartNumber=0001\r\nRollingCode=1\r\nHexConvert=10\r\nHexUppercase=1\r\nDeviceChangeDelayMS=100\r\n' >"$dir/tool/varnok-burn.ini"
  "$bench" serve --realtime --addr-file "$dir/addr" >"$dir/serve.log" 2>&1 &
  daemon_pid=$!
  for _ in $(seq 1 200); do [ -s "$dir/addr" ] && break; sleep 0.05; done
  export VARNOK_BENCH="$(cat "$dir/addr")" TMPDIR="$dir/tmp"
  local ports=() i
  for i in $(seq 1 "$n"); do ports+=("1-$i"); done
  (cd "$dir/tool" && exec ./varnok-burn --slots "$(IFS=,; echo "${ports[*]}")" </dev/null >"$dir/station.log" 2>&1) &
  station_pid=$!
  verdicts() {
    local l
    l="$(grep "^slot $1: " "$dir/station.log" | tail -1 || true)"
    echo $(($(echo "$l" | sed -n 's/.*passed \([0-9]*\), failed \([0-9]*\).*/\1+\2/p') + 0))
  }
  feed() {
    local port="$1" k id
    for k in $(seq 1 "$devices"); do
      id="$("$bench" add --firmware "$work/old.bin")"
      "$bench" plug "$id" --port "$port" >/dev/null
      while [ "$(verdicts "$port")" -lt "$k" ]; do sleep 0.05; done
      "$bench" unplug "$id" >/dev/null 2>&1 || true
      # The next device once the slot is ready for it, as its operator would.
      until grep "^slot $port: " "$dir/station.log" | tail -1 | grep -q "waiting for a device"; do sleep 0.05; done
    done
  }
  sleep 1  # every slot's process waits for its device
  local start end pids=()
  start=$(date +%s.%N)
  for p in "${ports[@]}"; do feed "$p" & pids+=($!); done
  for p in "${pids[@]}"; do wait "$p"; done
  end=$(date +%s.%N)
  kill -INT "$station_pid"; wait "$station_pid" || true; station_pid=""
  kill -TERM "$daemon_pid"; wait "$daemon_pid" || true; daemon_pid=""
  local passed
  passed=$(grep -c ',PASS,' "$dir/tool/ProductionLog.csv" || true)
  [ "$passed" -eq $((n * devices)) ] || echo "warning: $n slots: $passed of $((n * devices)) devices passed" >&2
  echo "$start $end" | awk '{printf "%.1f", $2 - $1}'
}

printf '%-6s %-8s %-9s %-15s %s\n' slots devices seconds "devices/hour" "ratio to N x one slot"
one=""
for n in $counts; do
  s="$(run "$n")"
  rate="$(awk -v d=$((n * devices)) -v s="$s" 'BEGIN {printf "%.0f", d * 3600 / s}')"
  [ -n "$one" ] || one="$(awk -v r="$rate" -v n="$n" 'BEGIN {print r / n}')"
  ratio="$(awk -v r="$rate" -v o="$one" -v n="$n" 'BEGIN {printf "%.2f", r / (n * o)}')"
  printf '%-6s %-8s %-9s %-15s %s\n' "$n" $((n * devices)) "$s" "$rate" "$ratio"
done
