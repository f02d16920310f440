#!/usr/bin/env bash
# A throw-away Wine prefix for the Windows tests.
#
#   prefix.sh make DIR     makes a 64-bit prefix in DIR (no Mono or Gecko
#                          downloads) with our ProcessPrng stand-in in system32
#   prefix.sh remove DIR   stops the prefix's wineserver and removes DIR
#   prefix.sh env DIR      prints the environment for running programs in DIR
#                          (eval "$(prefix.sh env DIR)")
#
# Wine 8.0 lacks bcryptprimitives.dll!ProcessPrng, which every Go runtime of
# 1.22 or later calls at start; the DLL built from processprng.c provides it
# on top of BCryptGenRandom. On Windows 10/11 the system's own DLL is used.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

wine_env() {
  echo "export WINEPREFIX='$1' WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d'"
}

make_prefix() {
  local dir="$1"
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  eval "$(wine_env "$dir")"
  # No display is needed for the prefix itself; keep Wine from looking for one.
  DISPLAY= wineboot -i >/dev/null 2>&1
  wineserver -w
  local sys32="$dir/drive_c/windows/system32"
  [ -d "$sys32" ] || { echo "prefix.sh: wineboot made no system32 in $dir" >&2; return 1; }
  local dll="$sys32/bcryptprimitives.dll"
  if [ -n "${KUNDE_PROCESSPRNG_DLL:-}" ]; then
    cp "$KUNDE_PROCESSPRNG_DLL" "$dll"
  else
    x86_64-w64-mingw32-gcc-posix -O2 -shared -s -o "$dll" \
      "$here/processprng.c" "$here/processprng.def" -lbcrypt
  fi
  # Wine's own builtin must not win over ours.
  wine reg add 'HKCU\Software\Wine\DllOverrides' /v bcryptprimitives /d native /f >/dev/null 2>&1
  wineserver -w
}

remove_prefix() {
  local dir="$1"
  [ -d "$dir" ] || return 0
  WINEPREFIX="$(cd "$dir" && pwd)" wineserver -k >/dev/null 2>&1 || true
  rm -rf "$dir"
}

case "${1:-}" in
  make) make_prefix "$2" ;;
  remove) remove_prefix "$2" ;;
  env) wine_env "$(cd "$2" && pwd)" ;;
  *) echo "usage: $0 make|remove|env DIR" >&2; exit 2 ;;
esac
