#!/usr/bin/env bash
# Builds the tunnel benchmark in Release in its own folder and runs it as
# root. Usage: bench/tunnel/run.sh [bulk MiB, default 1024]
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=${BENCH_BUILD_DIR:-build/bench-tunnel}
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKUNDE_BENCH=ON >/dev/null
fi
cmake --build "$dir" --target tunnel_bench
"$dir/bench/tunnel/tunnel_bench" "${1:-1024}"
