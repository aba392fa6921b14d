#!/usr/bin/env bash
# Line pool benchmark (not a test, under a minute): reservation latency and
# throughput with 1 and 8 stations against a private PostgreSQL server.
#
# usage: bash scripts/pool-benchmark.sh [--stations S] [--count N]
# VARNOK_BENCHMARK_BUILD: an existing build folder of the linux preset to use.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
bin="${VARNOK_BENCHMARK_BUILD:-$top/build/linux}"
cmake --preset linux -B "$bin" >/dev/null
cmake --build "$bin" -j2 --target varnok-poolbench >/dev/null
exec python3 tools/poolbench/benchmark.py "$bin/varnok-poolbench" "$@"
