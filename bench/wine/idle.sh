#!/usr/bin/env bash
# Builds this benchmark in Release and the Windows program (build/windows),
# makes a Wine prefix, and measures kunde.exe's idle CPU and wake-ups (and
# the Wine server's) with the car sockets open; with several programs, in
# turns. Root (network namespaces).
# Usage: bench/wine/idle.sh [-rounds N] [-idle S] [-tunnel 0|1] [[label=]KUNDE_EXE ...]
#        (default: the kunde.exe of build/windows)
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/wine/common.sh
cmake --build "$dir" --target wine_idle_bench
scripts/build windows
(($# > 0)) || set -- "kunde.exe=build/windows/cmd/kunde/kunde.exe"
prefix=$(mktemp -d /tmp/kunde-wine-idle-prefix.XXXXXX)
trap 'test/wine/prefix.sh remove "$prefix"' EXIT
test/wine/prefix.sh make "$prefix"
"$dir/bench/wine/wine_idle_bench" "${opts[@]}" "$@" "$prefix"
