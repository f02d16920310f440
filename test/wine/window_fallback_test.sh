#!/usr/bin/env bash
# The window mode of kunde.exe under Wine, which has no WebView2 runtime.
#
# Browser fallback: the page's URL must open in the browser (a recording
# xdg-open first on PATH stands in for it), exactly one line must say why
# there is no window, no window may be left behind, and Ctrl+C must end the
# program with exit code 0 within 4 s.
#   norun     no runtime installed
#   empty     WEBVIEW2_BROWSER_EXECUTABLE_FOLDER at a folder without a runtime
#   standin   that folder holding our stand-in runtime library (fake_webview2.c),
#             which takes the program's call and answers through the program's
#             completion handler that the environment could not be made
#   silent    the stand-in never answers: the program must give up on its own
#
# The window with the working stand-in (which draws nothing but records the
# program's calls): shown centred with a 480x720 page area at 96 DPI and
# 720x1080 at 144 DPI (150 %), with the program's icon in the sizes for that
# DPI; the control filling the page area, its developer tools, context menu,
# status bar and zoom off, its background the page's dark one until the page
# paints, the page's URL loaded, the keyboard focus given to it; no browser. It ends with exit code 0 within 4 s, closing the control:
#   window    at 96 DPI, closed by the customer (the close message)
#   dpi150    at 144 DPI, closed by the customer
#   ctrlc     at 96 DPI, ended by Ctrl+C (the window mode's context ending)
#   busy      at 96 DPI with a technician's session: closing asks first; "no"
#             keeps the window and the program, "yes" ends them
#   again     at 96 DPI, minimized; a second start on the same folder brings
#             the window back to the front and ends with exit code 0 at once
#
#   window_fallback_test.sh KUNDE_EXE [CASE...]     (default: all cases)
# KUNDE_WINE_PREFIX names a prefix to use (the suite's shared one); without
# it the test makes and removes its own. The display is an Xvfb of its own.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exe="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
shift
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(norun empty standin silent window dpi150 ctrlc busy again)

screenW=1920
screenH=1200
work="$(mktemp -d /tmp/kunde-wine-window.XXXXXX)"
xpid=""
kpid=""  # the process group: wine's launcher, cmd.exe, kunde.exe
upid=""  # kunde.exe's own process
stateDirs=()
dpiSet=""
cleanup() {
  [ -n "$kpid" ] && kill -KILL -- "-$kpid" 2>/dev/null || true
  for d in "${stateDirs[@]}"; do rm -rf "$d"; done
  [ -z "$dpiSet" ] || setDpi 96 || true
  # The Wine session ends with the test, also in the suite's shared prefix:
  # left running, its server and services would keep this test's display and
  # namespace for the next test of the prefix.
  if [ -n "${KUNDE_WINE_PREFIX:-}" ]; then
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
  else
    "$here/prefix.sh" remove "$work/pfx" || true
  fi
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
winpath() { echo "Z:${1//\//\\}"; }
# "WxH+X+Y" of our window on the display; empty while there is none.
ourWindow() {
  xwininfo -root -tree | sed -n 's/.*"Quazeno® Remote": ([^)]*)  *\([0-9]*x[0-9]*+[0-9]*+[0-9]*\).*/\1/p'
}

# The system DPI of the prefix (Wine reads it at start of its server).
setDpi() {
  DISPLAY= wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$1" /f >/dev/null 2>&1
  wineserver -w
}

# ---- set-up: prefix, display, browser recorder, stand-in runtime ----
pfx="${KUNDE_WINE_PREFIX:-$work/pfx}"
[ -n "${KUNDE_WINE_PREFIX:-}" ] || "$here/prefix.sh" make "$pfx"
eval "$("$here/prefix.sh" env "$pfx")"
# Wine's own diagnostics stay out of the checked output.
export WINEDEBUG=-all LC_ALL=C.UTF-8

exec 3< <(exec Xvfb -displayfd 1 -nolisten tcp -screen 0 "${screenW}x${screenH}x24" 2>/dev/null)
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
for helper in answer_question window_front; do
  x86_64-w64-mingw32-gcc-posix -std=c11 -Wall -Wextra -Werror -O2 -municode -s \
    -o "$work/$helper.exe" "$here/$helper.c"
done

# Starts kunde.exe in window mode through "cmd /c" in a process group of its
# own, so that SIGINT to the group reaches it as Ctrl+C in the console it
# attaches to. Arguments: the override folder (may be empty), then VAR=value
# pairs for its environment. The program's extra arguments come from args.
args=()
start() {
  local override="$1"
  shift
  # A working folder under a user name with umlauts, as customers have them
  # (one per run: the prefix may be shared with other tests).
  local name="Fenstertest $case $$"
  state="C:\\users\\Jürgen Müller\\$name"
  stateUnix="$WINEPREFIX/drive_c/users/Jürgen Müller/$name"
  stateDirs+=("$stateUnix")
  : >"$work/opened"
  local envs=("$@")
  [ -z "$override" ] || envs+=("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER=$override")
  env "${envs[@]}" setsid wine cmd /c "$(winpath "$exe")" -state "$state" "${args[@]}" >"$work/$case.out" 2>"$work/$case.err" &
  kpid=$!
  # kunde.exe's own process in the group: the one whose command is the exe.
  local deadline=$(($(now_ms) + 60000))
  upid=""
  until [ -n "$upid" ]; do
    [ "$(now_ms)" -lt "$deadline" ] || fail "kunde.exe not started within 60 s"
    sleep 0.05
    upid="$(ps -o pid=,args= -g "$kpid" | awk '$2 ~ /kunde\.exe$/ {print $1; exit}')"
  done
}

# Ctrl+C to kunde.exe alone: Wine hands it to the program's console handler.
# (Sent to the whole group it would also end cmd.exe, which would then no
# longer wait for the program and report its exit code.)
interrupt() { kill -INT "$upid"; }

# Waits for the end of kunde.exe: within 4 s, exit code 0 (which cmd.exe,
# waiting for it, passes on).
expectExit() {
  local t0="$1" rc=0
  while alive "$upid" && [ $(($(now_ms) - t0)) -lt 4000 ]; do sleep 0.05; done
  alive "$upid" && fail "still running 4 s after $2"
  wait "$kpid" || rc=$?
  kpid=""
  [ "$rc" = 0 ] || fail "exit code $rc after $2"
  echo "  ended $(($(now_ms) - t0)) ms after $2"
}

fallbackCase() {
  local override="" why envs=()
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
    silent)
      override="$(winpath "$work/standin")"
      envs=(KUNDE_FAKE_WEBVIEW2=silent)
      why="WebView2-Laufzeit antwortet nicht"
      ;;
  esac
  start "$override" "${envs[@]}"

  # The browser is the sign that the fallback runs (the silent runtime takes
  # the program's 30 s, Wine's first start some more).
  local deadline=$(($(now_ms) + 90000))
  until grep -q . "$work/opened"; do
    alive "$upid" || fail "kunde.exe ended before opening the browser"
    [ "$(now_ms)" -lt "$deadline" ] || fail "no browser opened within 90 s"
    sleep 0.1
  done

  local url lines
  url="$(cat "$work/opened")"
  [[ "$url" =~ ^http://127\.0\.0\.1:[0-9]+/\?t=[0-9a-f]{32}$ ]] || fail "browser opened with '$url'"
  lines="$(grep -c '^Kein Fenster: ' "$work/$case.err" || true)"
  [ "$lines" = 1 ] || fail "expected one 'Kein Fenster' line, got $lines"
  grep -qF "Kein Fenster: $why – die Seite öffnet sich im Browser." "$work/$case.err" ||
    fail "the line does not say: $why"
  [ -z "$(ourWindow)" ] || fail "a window was left behind"
  if [ -n "$override" ] && [ "$case" != empty ]; then
    # The stand-in was handed the control's folder, made before.
    [ -d "$stateUnix/fenster" ] || fail "no folder for the control at $stateUnix/fenster"
  fi

  interrupt
  expectExit "$(now_ms)" "Ctrl+C"
  echo "ok [$case]: fallback with '$why'"
}

# The stand-in's record of one call ("fake_webview2: navigate …" on stderr).
called() { grep -qxF "fake_webview2: $1" <(tr -d '\r' <"$work/$case.err"); }

windowCase() {
  local dpi=96
  [ "$case" = dpi150 ] && dpi=144
  if [ "$dpi" != 96 ]; then
    dpiSet=1
    setDpi "$dpi"
  fi
  args=()
  if [ "$case" = busy ]; then
    # The workshop's side on the direct node: the program listens on this
    # machine's loopback, where the test takes the session.
    wsPort="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
    args=(-code 123456 -control "direct://127.0.0.1:$wsPort?werkstatt=127.0.0.1")
  fi
  start "$(winpath "$work/standin")" KUNDE_FAKE_WEBVIEW2=ok

  # Shown and navigated: the last step of making the window.
  local deadline=$(($(now_ms) + 60000)) geo=""
  until [ -n "$geo" ] && grep -q '^fake_webview2: navigate ' "$work/$case.err"; do
    alive "$upid" || fail "kunde.exe ended before showing its window"
    [ "$(now_ms)" -lt "$deadline" ] || fail "no window shown and navigated within 60 s"
    sleep 0.1
    geo="$(ourWindow)"
  done
  # Without a window manager the X window is the page area of the window.
  local w h x y
  IFS='x+' read -r w h x y <<<"$geo"
  local want="$((480 * dpi / 96))x$((720 * dpi / 96))"
  [ "${w}x${h}" = "$want" ] || fail "page area ${w}x${h} at $dpi DPI, want $want"
  [ "$x" = $(((screenW - w) / 2)) ] || fail "not centred across the screen: x=$x for width $w"
  [ "$y" -gt 0 ] && [ $((y + h)) -le "$screenH" ] || fail "not on the screen: y=$y height $h"
  # The program's icon in the sizes of the title bar and the task switcher at that DPI.
  local id icons
  id="$(xwininfo -root -tree | grep -F '"Quazeno® Remote"' | awk '{print $1}')"
  icons="$(xprop -id "$id" _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)' | tr '\n' ' ')"
  for px in $((32 * dpi / 96)) $((16 * dpi / 96)); do
    [[ "$icons" == *"Icon ($px x $px)"* ]] || fail "no ${px}px icon at $dpi DPI (has: $icons)"
  done

  # The control as the program set it up.
  local call
  for call in "background ff121212" "devtools 0" "contextmenus 0" "statusbar 0" "zoom 0" "bounds ${want}+0+0" "focus 0"; do
    called "$call" || fail "the control was not told: $call"
  done
  grep -qE '^fake_webview2: navigate http://127\.0\.0\.1:[0-9]+/\?t=[0-9a-f]{32}.?$' "$work/$case.err" ||
    fail "the control was not sent to the page's URL"
  [ ! -s "$work/opened" ] || fail "a browser was opened next to the window: $(cat "$work/opened")"
  if grep -q '^Kein Fenster' "$work/$case.err"; then fail "a working window was logged as a failure"; fi
  called close && fail "the control was closed while the window runs"

  if [ "$case" = busy ]; then
    local answer reply=""
    exec 5<>"/dev/tcp/127.0.0.1/$wsPort" || fail "no listener for the workshop on port $wsPort"
    printf 'QZR1 CTRL 123456\n' >&5
    read -r -t 10 reply <&5 || true
    [ "${reply%$'\r'}" = OK ] || fail "the session was not taken: '$reply'"
    # "no": the question goes, the window and the program stay.
    wine taskkill /im kunde.exe >/dev/null 2>&1
    answer="$(wine "$work/answer_question.exe" "Verbindung beenden" nein | tr -d '\r')" ||
      fail "answering no: $answer"
    sleep 0.5  # a window that closed anyway would be gone by now
    alive "$upid" || fail "the program ended although the customer said no"
    [ -n "$(ourWindow)" ] || fail "the window closed although the customer said no"
    called close && fail "the control was closed although the customer said no"
    wine taskkill /im kunde.exe >/dev/null 2>&1
    answer="$(wine "$work/answer_question.exe" "Verbindung beenden" ja | tr -d '\r')" || fail "answering yes: $answer"
    expectExit "$(now_ms)" "closing the window and saying yes"
    exec 5>&-
    called close || fail "the control was not closed"
    [ -z "$(ourWindow)" ] || fail "a window was left behind"
    echo "ok [$case]: closing asked first while the technician was connected"
    return
  fi

  if [ "$case" = again ]; then
    local out rc=0
    out="$(wine "$work/window_front.exe" minimize "Quazeno® Remote" | tr -d '\r')" || fail "minimizing: $out"
    out="$(WEBVIEW2_BROWSER_EXECUTABLE_FOLDER="$(winpath "$work/standin")" KUNDE_FAKE_WEBVIEW2=ok \
      timeout 60 wine "$exe" -state "$state" 2>&1)" || rc=$?
    [ "$rc" = 0 ] || fail "the second start ended with exit code $rc: $out"
    [ -z "$out" ] || fail "the second start wrote: $out"
    out="$(wine "$work/window_front.exe" front "Quazeno® Remote" | tr -d '\r')" ||
      fail "the running window did not come to the front: $out"
    alive "$upid" || fail "the first program ended"
    echo "ok [$case]: a second start brought the running window to the front"
  fi

  local t0 how
  t0="$(now_ms)"
  if [ "$case" = ctrlc ]; then
    how="Ctrl+C"
    interrupt
  else
    how="closing the window"
    # taskkill without /f sends the close message to the program's windows.
    wine taskkill /im kunde.exe >/dev/null 2>&1
  fi
  expectExit "$t0" "$how"
  called close || fail "the control was not closed"
  [ -z "$(ourWindow)" ] || fail "a window was left behind"
  [ ! -s "$work/opened" ] || fail "$how opened the browser: $(cat "$work/opened")"
  if [ "$dpi" != 96 ]; then
    setDpi 96
    dpiSet=""
  fi
  echo "ok [$case]: window ${w}x${h} at +$x+$y ($dpi DPI), ended by $how"
}

for case in "${cases[@]}"; do
  case "$case" in
    norun | empty | standin | silent) fallbackCase ;;
    window | dpi150 | ctrlc | busy | again) windowCase ;;
    *) fail "unknown case" ;;
  esac
done
