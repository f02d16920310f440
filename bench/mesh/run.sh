#!/usr/bin/env bash
# The real mesh path, as root: a workshop tsnet node -> the test mesh -> kunde
# (release build) -> a car in a namespace, against the same path through a
# plain Go program embedding tsnet and relaying with io.Copy, in one run.
# Usage: bench/mesh/run.sh [-bulk MiB] [-rounds N] [-rtts N] [-carrate 100mbit] [-meshrtt 50ms] [-flash BLOCKS] [-wine kunde.exe]
# (-wine adds the Windows program under Wine: scripts/build windows kunde first)
set -euo pipefail
cd "$(dirname "$0")/../.."
export PATH="$PATH:/usr/local/go/bin"
dir=${BENCH_BUILD_DIR:-build/release}
if [ ! -f "$dir/build.ninja" ]; then
  cmake --preset release >/dev/null
fi
cmake --build "$dir" --target kunde
bin="$dir/bench/mesh/realpath"
mkdir -p "$(dirname "$bin")"
GOTOOLCHAIN=local CGO_ENABLED=1 go build -o "$bin" ./bench/mesh/realpath
exec "$bin" -kunde "$dir/cmd/kunde/kunde" "$@"
