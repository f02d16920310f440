#!/usr/bin/env bash
# Builds the Linux program and this benchmark in Release, the Windows program
# (build/windows), makes a Wine prefix, and compares the TCP tunnel's
# throughput of both programs on the same path, in turns, over a few rounds.
# Root (network namespaces).
# Usage: bench/wine/run.sh [-rounds N] [-tunnels N] [-before OLD_KUNDE_EXE] [-perf PREFIX] [MiB, default 256]
# -perf PREFIX: perf record -g and perf stat of the system calls over each
# transfer of Linux kunde (PREFIX.linux.roundN) and of kunde.exe with its Wine
# server (PREFIX.wine.roundN); for profiles, not for figures.
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/wine/common.sh
cmake --build "$dir" --target wine_tunnel_bench kunde
scripts/build windows
prefix=$(mktemp -d /tmp/kunde-wine-bench-prefix.XXXXXX)
trap 'test/wine/prefix.sh remove "$prefix"' EXIT
test/wine/prefix.sh make "$prefix"
"$dir/bench/wine/wine_tunnel_bench" "${opts[@]}" "$dir/cmd/kunde/kunde" build/windows/cmd/kunde/kunde.exe "$prefix" "$@"
