#!/usr/bin/env bash
# The socket calls of the platform layer on Windows: UDP sockets and every
# other socket of the program kept out of the programs it starts (not
# inheritable). Built by mingw-w64 with GoogleTest from its sources and run
# under Wine, as the Windows program runs them.
#
#   platform_net_test.sh SOURCE_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="$(cd "$1" && pwd)"
gtest=/usr/src/googletest/googletest
[ -f "$gtest/src/gtest-all.cc" ] || { echo "GoogleTest sources missing at $gtest (package googletest)" >&2; exit 1; }

work="$(mktemp -d /tmp/kunde-wine-net.XXXXXX)"
cleanup() {
  [ -n "${KUNDE_WINE_PREFIX:-}" ] || "$here/prefix.sh" remove "$work/pfx" || true
  rm -rf "$work"
}
trap cleanup EXIT

# Asio's own folder only, never the machine's whole /usr/include.
mkdir "$work/inc"
ln -s /usr/include/asio /usr/include/asio.hpp "$work/inc/"
platform="$src/internal/platform"
x86_64-w64-mingw32-g++-posix -std=c++20 -O1 -Wall -Wextra -Werror -static -D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 \
  -isystem "$gtest/include" -I"$gtest" -isystem "$work/inc" -I"$src/internal" \
  "$gtest/src/gtest-all.cc" "$gtest/src/gtest_main.cc" \
  "$platform/net_windows.cpp" "$src/internal/base/text_windows.cpp" "$platform/net_test.cpp" \
  -lws2_32 -lmswsock -liphlpapi \
  -o "$work/platform_net_test.exe"

# The suite's shared prefix when given, else one of our own.
pfx="${KUNDE_WINE_PREFIX:-$work/pfx}"
[ -n "${KUNDE_WINE_PREFIX:-}" ] || "$here/prefix.sh" make "$pfx"
eval "$("$here/prefix.sh" env "$pfx")"
# Wine's adapter list is the host's, which the other cases look at.
DISPLAY= wine "$work/platform_net_test.exe" --gtest_filter='OpenUDP.*:NotInherited.*'
