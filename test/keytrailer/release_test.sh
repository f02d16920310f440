#!/usr/bin/env bash
# scripts/release ships the workshop page of the build that made kunde.exe,
# which takes that build's access keys: a build for "hskey-" keys (a service
# with its own control server) gets a page that makes copies with them. The
# build is a stand-in: a small customer program of the project's version
# (files.py) and the page as the build writes it (key_prefix.cmake).
#
#   release_test.sh SOURCE_DIR VERSION KEYTRAILER_READ
set -euo pipefail
src=$(realpath "$1") version=$2 reader=$(realpath "$3")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
for name in KUNDE_SIGN_ENV KUNDE_SIGN_PKCS12 KUNDE_SIGN_CERT KUNDE_SIGN_KEY; do unset "$name"; done

build=$tmp/build
built=$build/internal/ui/assets/werkstatt.html
mkdir -p "$build/cmd/kunde" "$(dirname "$built")"
/usr/bin/python3 "$src/test/keytrailer/files.py" program "$version" "$build/cmd/kunde/kunde.exe"
cmake -DIN="$src/internal/ui/assets/werkstatt.html" -DOUT="$built" -DPREFIX=hskey- \
  -P "$src/internal/ui/tools/key_prefix.cmake"

KUNDE_RELEASE_EXE=$build/cmd/kunde/kunde.exe "$src/scripts/release" "$tmp/release" >"$tmp/said"
cmp -s "$tmp/release/werkstatt.html" "$built" || fail "the release's werkstatt.html is not the build's"
(cd "$tmp/release" && sha256sum --quiet -c werkstatt.html.sha256) || fail "werkstatt.html.sha256"
grep -qF 'release: werkstatt.html for keys beginning with "hskey-"' "$tmp/said" || fail "the release does not say the prefix: $(cat "$tmp/said")"
grep -qF '(beginnt mit „hskey-“)' "$tmp/release/werkstatt.html" || fail "the page's label names another prefix"

# The shipped page makes a copy with an hskey- key, and refuses a tskey- one.
cd "$tmp"
"${NODE:-node}" "$src/test/page/werkstatt_copy.mjs" release/kunde.exe hskey-auth-eigener-dienst 123456 kopie.exe \
  release/werkstatt.html >said-page || fail "the page refused an hskey- key: $(cat said-page)"
[ "$("$reader" kopie.exe)" = hskey-auth-eigener-dienst ] || fail "the copy does not carry the key"
if "${NODE:-node}" "$src/test/page/werkstatt_copy.mjs" release/kunde.exe tskey-auth-k1 "" falsch.exe release/werkstatt.html >said-page; then
  fail "the page took a tskey- key"
fi
grep -qF 'Der Schlüssel muss mit „hskey-“ beginnen.' said-page || fail "the refusal: $(cat said-page)"

# Without the build's page there is no release, rather than one with the wrong page.
rm "$built"
if KUNDE_RELEASE_EXE=$build/cmd/kunde/kunde.exe "$src/scripts/release" "$tmp/release2" >/dev/null 2>"$tmp/err"; then
  fail "released without the build's workshop page"
fi
grep -qF "werkstatt.html is missing" "$tmp/err" || fail "the release's complaint: $(cat "$tmp/err")"
[ ! -e "$tmp/release2/werkstatt.html" ] || fail "a page was shipped"
echo "ok"
