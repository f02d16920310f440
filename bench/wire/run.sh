#!/usr/bin/env bash
# Builds the frame benchmark in the release build and runs it: 5 repetitions
# of every case in random interleaving, reported as median with min and max
# (and the coefficient of variation), so that the spread between runs shows.
# Usage: bench/wire/run.sh [repetitions, default 5] [extra benchmark flags]
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=${BENCH_BUILD_DIR:-build/release}
if [ ! -f "$dir/build.ninja" ]; then
  cmake --preset release >/dev/null
fi
cmake --build "$dir" --target wire_bench
reps=${1:-5}
shift || true
exec "$dir/bench/wire/wire_bench" --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_min_time=0.2 "$@"
