# Sourced by the Wine benchmarks' scripts from the repository's root: takes
# the leading "-name value" options off the script's arguments into opts and
# configures the Release build of the benchmarks in $dir.
export PATH="$PATH:/usr/local/go/bin"
opts=()
while (($# >= 2)) && [[ $1 == -* ]]; do
  opts+=("$1" "$2")
  shift 2
done
dir=${BENCH_BUILD_DIR:-build/bench-wine}
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKUNDE_BENCH=ON -DKUNDE_TESTS=ON >/dev/null
fi
