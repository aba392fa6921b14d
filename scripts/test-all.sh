#!/usr/bin/env bash
# Builds every target and runs every suite: native, native under
# AddressSanitizer + UndefinedBehaviorSanitizer, native under ThreadSanitizer,
# and win64 under wine64. win32 is built only: 32-bit Windows programs cannot
# run here. The native suites include the replay of the fuzz corpus. The two
# native presets run four tests at once on two cores: the end-to-end runs
# mostly wait on the bench's real-time pace, so they overlap with the rest.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh

presets=(linux linux-asan linux-tsan win64 win32)
for p in "${presets[@]}"; do
  echo "== build $p"
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" -j 2
done

summary=()
status=0
for p in linux linux-asan linux-tsan win64; do
  echo "== test $p"
  log="build/$p/ctest.log"
  if ctest --preset "$p" 2>&1 | tee "$log"; then :; else status=1; fi
  summary+=("$p: $(grep -E 'tests passed|tests failed' "$log" | tail -n 1)")
done
echo "== summary"
printf '%s\n' "${summary[@]}"
# One closing line for all suites.
passed=0; failed=0
for p in linux linux-asan linux-tsan win64; do
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "build/$p/ctest.log" | tail -n 1 || true)
  if [ -z "$line" ]; then status=1; continue; fi
  f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  t=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
  passed=$((passed + t - f)); failed=$((failed + f))
done
# CI keeps only the end of this output: name each failed test there, with the
# last lines of what it printed.
for p in linux linux-asan linux-tsan win64; do
  failedList="build/$p/Testing/Temporary/LastTestsFailed.log"
  [ -s "$failedList" ] || continue
  grep -qE '[1-9][0-9]* tests? failed' "build/$p/ctest.log" || continue
  while IFS=: read -r _ name; do
    echo "== failed in $p: $name (its last lines)"
    awk -v n="$name" 'match($0, /^[0-9]+\/[0-9]+ Testing: /) && substr($0, RLENGTH + 1) == n {on=1; next}
                      on && index($0, "\"" n "\" end time:") == 1 {exit}
                      on {print}' "build/$p/Testing/Temporary/LastTest.log" | tail -n 40
  done < "$failedList"
done
echo "$passed passed, $failed failed"
exit $status
