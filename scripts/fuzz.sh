#!/usr/bin/env bash
# Runs every fuzz target (or the ones named) for a given time each, one after
# the other, and prints per target the executions, their rate, the corpus it
# grew and the findings. Builds the fuzz preset (clang, libFuzzer, ASan,
# UBSan) first.
#
# usage: scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]     (default 60 s, every target)
#   targets: ini bin_image serial_number serial_record bench_protocol device_answers
# The grown corpus stays in build/fuzz/corpus/<target>/, findings (inputs that
# crash, leak, hang or run out of memory) in build/fuzz/findings/<target>/.
# A finding is fixed, then copied into tests/fuzz/corpus/<target>/ so that the
# ordinary test suites replay it. Exit code 1 when anything was found.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

seconds="${1:-60}"
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(ini bin_image serial_number serial_record bench_protocol device_answers)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j 2 >/dev/null

# Inputs larger than libFuzzer's default of 4 KB where the target needs them:
# a BIN image with two banks, several interface paths and descriptors.
max_len() {
  case "$1" in
    bin_image) echo 32768 ;;
    device_answers | bench_protocol) echo 8192 ;;
    *) echo 4096 ;;
  esac
}

# The INI and serial-number targets write a scratch file per input: in memory
# where there is a memory file system, several times faster.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi

status=0
summary=()
for t in "${targets[@]}"; do
  bin="build/fuzz/tests/fuzz/fuzz_$t"
  [ -x "$bin" ] || { echo "no fuzz target $t" >&2; exit 2; }
  corpus="build/fuzz/corpus/$t"
  findings="build/fuzz/findings/$t"
  mkdir -p "$corpus" "$findings"
  log="build/fuzz/$t.log"
  echo "== $t: ${seconds} s"
  rc=0
  # One worker process (fork mode), so a finding is saved and the run goes on
  # for its whole time instead of ending at the first one.
  "$bin" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 -max_total_time="$seconds" \
    -max_len="$(max_len "$t")" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$findings/" \
    "$corpus" "tests/fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  # The last progress line: "#RUNS: cov: ... exec/s N oom/timeout/crash: O/T/C time: ..."
  last=$(grep -E '^#[0-9]+: cov:' "$log" | tail -n 1 || true)
  runs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")
  rate=$(sed -E 's/.*exec\/s ([0-9]+).*/\1/' <<<"$last")
  kinds=$(sed -E 's/.*oom\/timeout\/crash: ([0-9\/]+).*/\1/' <<<"$last")
  found=$(find "$findings" -type f | wc -l)
  line="$t: ${runs:-?} executions (${rate:-?}/s), corpus $(find "$corpus" -type f | wc -l) files, oom/timeout/crash ${kinds:-?}, findings $found"
  if [ "$rc" -ne 0 ] || [ "$found" -gt 0 ]; then
    status=1
    grep -E '(property broken|runtime error|^SUMMARY)' "$log" | sort | uniq -c | head -n 10 || true
    find "$findings" -type f | sed 's/^/  finding: /'
  fi
  echo "$line"
  summary+=("$line")
done
echo "== summary"
printf '%s\n' "${summary[@]}"
exit $status
