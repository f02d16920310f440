#!/usr/bin/env bash
# The window's plain logic on Windows: the WebView2 runtime choice and the
# DPI-scaled placement, with their GoogleTest tables, and our declarations of
# WebView2's interfaces against the control's vtable slots; built by
# mingw-w64 (with GoogleTest from its sources) and run under Wine, as the
# Windows program runs them.
#
#   webview2_logic_test.sh SOURCE_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="$(cd "$1" && pwd)"
gtest=/usr/src/googletest/googletest
[ -f "$gtest/src/gtest-all.cc" ] || { echo "GoogleTest sources missing at $gtest (package googletest)" >&2; exit 1; }

work="$(mktemp -d /tmp/kunde-wine-logic.XXXXXX)"
cleanup() {
  [ -n "${KUNDE_WINE_PREFIX:-}" ] || "$here/prefix.sh" remove "$work/pfx" || true
  rm -rf "$work"
}
trap cleanup EXIT

ui="$src/internal/ui"
x86_64-w64-mingw32-g++-posix -std=c++20 -O1 -Wall -Wextra -Werror -static -D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 \
  -isystem "$gtest/include" -I"$gtest" -I"$src/internal" \
  "$gtest/src/gtest-all.cc" "$gtest/src/gtest_main.cc" \
  "$ui/webview2_runtime.cpp" "$ui/webview2_runtime_test.cpp" "$ui/webview2_place.cpp" "$ui/webview2_place_test.cpp" \
  "$ui/webview2_abi_test.cpp" \
  -o "$work/webview2_test.exe"

# The suite's shared prefix when given, else one of our own.
pfx="${KUNDE_WINE_PREFIX:-$work/pfx}"
[ -n "${KUNDE_WINE_PREFIX:-}" ] || "$here/prefix.sh" make "$pfx"
eval "$("$here/prefix.sh" env "$pfx")"
DISPLAY= wine "$work/webview2_test.exe"
