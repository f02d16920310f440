#!/usr/bin/env bash
# The window mode of kunde.exe under Wine, which has no WebView2 runtime:
#   norun     no runtime installed
#   empty     WEBVIEW2_BROWSER_EXECUTABLE_FOLDER at a folder without a runtime
#   standin   that folder holding our stand-in runtime library (fake_webview2.c),
#             which takes the program's call and answers through its completion
#             handler that the environment could not be made
# Each must open the page's URL in the browser (a recording xdg-open first on
# PATH stands in for it), log exactly one line saying why there is no window,
# leave no window behind, and end with exit code 0 within 4 s of Ctrl+C.
# The display is an Xvfb of the test's own, so that Wine can make windows.
#
#   window_fallback_test.sh KUNDE_EXE [CASE...]     (default: all cases)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exe="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
shift
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(norun empty standin)

work="$(mktemp -d /tmp/kunde-wine-window.XXXXXX)"
xpid=""
kpid=""
stateDirs=()
cleanup() {
  for d in "${stateDirs[@]}"; do rm -rf "$d"; done
  [ -n "$kpid" ] && kill -KILL -- "-$kpid" 2>/dev/null || true
  [ -n "${KUNDE_WINE_PREFIX:-}" ] || "$here/prefix.sh" remove "$work/pfx" || true
  [ -n "$xpid" ] && kill "$xpid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL [$case]: $*" >&2
  [ -f "$work/$case.err" ] && sed 's/^/  stderr: /' "$work/$case.err" >&2
  exit 1
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }
# Running, not just not yet reaped (kill -0 also finds a zombie).
alive() {
  local s
  s="$(ps -o stat= -p "$1" 2>/dev/null)" || return 1
  [[ "$s" != Z* ]]
}

# ---- set-up: prefix, display, browser recorder, stand-in runtime ----
# The suite's shared prefix when given, else one of our own.
pfx="${KUNDE_WINE_PREFIX:-$work/pfx}"
[ -n "${KUNDE_WINE_PREFIX:-}" ] || "$here/prefix.sh" make "$pfx"
eval "$("$here/prefix.sh" env "$pfx")"
# Wine's own diagnostics stay out of the checked output.
export WINEDEBUG=-all LC_ALL=C.UTF-8

exec 3< <(Xvfb -displayfd 1 -nolisten tcp -screen 0 1280x1024x24 2>/dev/null)
xpid=$!
read -r -t 20 disp <&3 || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$disp"

mkdir -p "$work/bin"
cat >"$work/bin/xdg-open" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >>"$work/opened"
EOF
chmod +x "$work/bin/xdg-open"
export PATH="$work/bin:$PATH"

mkdir -p "$work/leer" "$work/standin/EBWebView/x64"
x86_64-w64-mingw32-windres "$here/fake_webview2.rc" -O coff -o "$work/fake_res.o"
x86_64-w64-mingw32-gcc-posix -std=c11 -Wall -Wextra -Werror -O2 -shared -s \
  -o "$work/standin/EBWebView/x64/EmbeddedBrowserWebView.dll" "$here/fake_webview2.c" "$work/fake_res.o"

winpath() { echo "Z:${1//\//\\}"; }

# ---- one run ----
run_case() {
  local override="" why
  case "$case" in
    norun) why="keine WebView2-Laufzeit installiert" ;;
    empty)
      override="$(winpath "$work/leer")"
      why="WEBVIEW2_BROWSER_EXECUTABLE_FOLDER „${override}“ enthält keine WebView2-Laufzeit"
      ;;
    standin)
      override="$(winpath "$work/standin")"
      why="WebView2-Umgebung nicht erstellt (0x80070005)"
      ;;
    *) fail "unknown case" ;;
  esac
  # A working folder under a user name with umlauts, as customers have them
  # (one per run: the prefix may be shared with other tests).
  local name="Fenstertest $case $$"
  local state="C:\\users\\Jürgen Müller\\$name"
  local stateUnix="$WINEPREFIX/drive_c/users/Jürgen Müller/$name"
  stateDirs+=("$stateUnix")
  : >"$work/opened"

  # Through "cmd /c" in a process group of its own, so that SIGINT to the
  # group reaches the program as Ctrl+C in the console it attaches to.
  local envs=()
  [ -z "$override" ] || envs=("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER=$override")
  env "${envs[@]}" setsid wine cmd /c "$(winpath "$exe")" -state "$state" >"$work/$case.out" 2>"$work/$case.err" &
  kpid=$!

  # The browser is the sign that the fallback runs (60 s for Wine's first start).
  local deadline=$(($(now_ms) + 60000))
  until grep -q . "$work/opened"; do
    alive "$kpid" || fail "kunde.exe ended before opening the browser"
    [ "$(now_ms)" -lt "$deadline" ] || fail "no browser opened within 60 s"
    sleep 0.1
  done

  local url
  url="$(cat "$work/opened")"
  [[ "$url" =~ ^http://127\.0\.0\.1:[0-9]+/\?t=[0-9a-f]{32}$ ]] || fail "browser opened with '$url'"
  local lines
  lines="$(grep -c '^Kein Fenster: ' "$work/$case.err" || true)"
  [ "$lines" = 1 ] || fail "expected one 'Kein Fenster' line, got $lines"
  grep -qF "Kein Fenster: $why – die Seite öffnet sich im Browser." "$work/$case.err" ||
    fail "the line does not say: $why"
  # No window of ours is left on the display (the title is the window's own).
  if xwininfo -root -tree | grep -qF '"Quazeno® Remote"'; then fail "a window was left behind"; fi
  if [ "$case" = standin ]; then
    # The stand-in was handed the control's folder, made for the user.
    [ -d "$stateUnix/fenster" ] || fail "no folder for the control at $stateUnix/fenster"
  fi

  # Ctrl+C: the fallback ends with the interrupt, exit code 0, within 4 s.
  local t0 rc=0
  t0="$(now_ms)"
  kill -INT -- "-$kpid"
  while alive "$kpid" && [ $(($(now_ms) - t0)) -lt 4000 ]; do sleep 0.05; done
  alive "$kpid" && fail "still running 4 s after Ctrl+C"
  wait "$kpid" || rc=$?
  kpid=""
  [ "$rc" = 0 ] || fail "exit code $rc after Ctrl+C"
  echo "ok [$case]: fallback with '$why', ended $(($(now_ms) - t0)) ms after Ctrl+C"
}

for case in "${cases[@]}"; do run_case; done
