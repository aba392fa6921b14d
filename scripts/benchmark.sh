#!/usr/bin/env bash
# Burn benchmark on the real-time bench (not a test; takes several minutes):
# 512 KB plain and FAT images over the vendor command driver and WinUSB at
# full and high speed, each with wall time, the bench model's floor, their
# ratio, CPU share and peak RSS; then the native tool burning at full speed.
#
# usage: bash scripts/benchmark.sh [--quick]   (--quick: the full-speed driver cases only)
# VARNOK_BENCHMARK_BUILD: an existing build folder of the linux preset to use.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
bin="${VARNOK_BENCHMARK_BUILD:-$top/build/linux}"
cmake --preset linux -B "$bin" >/dev/null
cmake --build "$bin" -j2 --target varnok-burnbench varnok-burn varnok-bench varnok-fwgen >/dev/null
exec python3 tools/burnbench/benchmark.py "$bin" "$@"
