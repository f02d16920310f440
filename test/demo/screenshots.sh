#!/usr/bin/env bash
# Takes the demo's screenshots under Xvfb, playing the customer with XTEST:
# the car found, the diagnosis with the chat, the session ended. They go to
# test-artifacts/demo-*.png. Needs root, Xvfb and ImageMagick (scripts/setup
# installs them) and a release build (scripts/run makes one).
set -euo pipefail
cd "$(dirname "$0")/../.."
export PATH="$PATH:/usr/local/go/bin"
out=test-artifacts
mkdir -p "$out" build/release/demo
GOTOOLCHAIN=local go build -o build/release/demo/demo ./test/demo
log=$(mktemp) dispfile=$(mktemp)
xvfb=0 demo=0
cleanup() {
  if ((demo)); then kill -INT "$demo" 2>/dev/null || true; wait "$demo" 2>/dev/null || true; fi
  if ((xvfb)); then kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; fi
  rm -f "$log" "$dispfile"
}
trap cleanup EXIT

# A screen of fixed size: the window (480 × 720) sits in its middle.
Xvfb -displayfd 3 -screen 0 1024x800x24 -nolisten tcp 3>"$dispfile" 2>/dev/null &
xvfb=$!
for _ in $(seq 100); do [ -s "$dispfile" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$dispfile")"
win=480x720+272+40

build/release/demo/demo -kunde build/release/cmd/kunde/kunde -carsim build/release/test/carsim/carsim >"$log" 2>&1 &
demo=$!

# Waits up to 120 s for a line of the demo that contains $1.
waitfor() {
  for _ in $(seq 1200); do
    grep -qF -- "$1" "$log" && return 0
    kill -0 "$demo" 2>/dev/null || break
    sleep 0.1
  done
  echo "screenshots: no line \"$1\"; the demo said:" >&2
  cat "$log" >&2
  exit 1
}
shot() { import -window root -crop "$win" +repage "$out/$1"; echo "screenshots: $out/$1"; }

waitfor "the car answered"
sleep 2.5
shot demo-1-auto-gefunden.png
waitfor "type a message into the chat box"
sleep 1
python3 test/demo/xinput.py click 460 630
python3 test/demo/xinput.py type "Wie lange dauert es noch?"
python3 test/demo/xinput.py key Return
waitfor "the technician answers"
sleep 2.5
shot demo-2-diagnose-chat.png
waitfor "done. Close the program"
sleep 11
python3 test/demo/xinput.py scroll 512 400 10
sleep 1
shot demo-3-fertig.png
