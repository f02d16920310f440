#!/usr/bin/env bash
# Builds the tunnel benchmark in the release build and runs it as root: the
# agent's tunnel and UDP relay against socat (fair 128 KiB buffer and its
# default) and direct connections, every transfer verified, the paths in
# turns, min/median/max over the rounds.
# Usage: bench/tunnel/run.sh [bulk MiB, default 1024] [rounds, default 3] [only:
# a comma list of tput1, tput4, tput16, rtt, udp]
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=${BENCH_BUILD_DIR:-build/release}
if [ ! -f "$dir/build.ninja" ]; then
  cmake --preset release >/dev/null
fi
cmake --build "$dir" --target tunnel_bench
command -v socat >/dev/null || { echo "tunnel bench: socat is missing (scripts/setup installs it)" >&2; exit 1; }
exec "$dir/bench/tunnel/tunnel_bench" "${1:-1024}" "${2:-3}" "${@:3}"
