#!/bin/bash
# Runs "kestrova release" end to end and checks what it publishes with
# independent tools (sha256sum, base64, openssl).
# usage: release_test.sh PATH-TO-KESTROVA
set -u
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dir="$work/выпуск лаунчера"
mkdir -p "$dir"
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# expect CODE STDERR-PATTERN -- COMMAND...: exit code and standard error
# (an extended regular expression; "" means empty).
expect() {
  local code=$1 err=$2
  shift 3
  local got_err got_code
  "$@" >"$work/stdout" 2>"$work/stderr"
  got_code=$?
  got_err=$(cat "$work/stderr")
  [ "$got_code" = "$code" ] || fail "$* exited $got_code, expected $code (stderr: $got_err)"
  [[ "$got_err" =~ ^${err}$ ]] || fail "$*: stderr [$got_err] does not match [$err]"
}

key="$dir/ключ.key"
pub=$("$tool" keygen --no-passphrase --out "$key") || { echo "FAIL: keygen" >&2; exit 1; }
exe="$dir/Kestrova-Updater.exe"
head -c 70000 /dev/urandom >"$exe"
out="$dir/сайт"

# ---- a good release --------------------------------------------------------
expect 0 "" -- "$tool" release --key "$key" --version 1.0.9.0 "$exe" "$out"
published="$out/downloads/Kestrova-Updater-1.0.9.0.exe"
record="$out/downloads/duskmoore-update/launcher-manifest.json"
cmp -s "$exe" "$published" || fail "the published build differs from the input"
[ -f "$record" ] || fail "no launcher-manifest.json"
# Served to everybody: readable by all (the web server drops its rights).
for f in "$published" "$record"; do
  [ $((0$(stat -c %a "$f") & 04)) -ne 0 ] || fail "$f is not world-readable ($(stat -c %a "$f"))"
done
size=$(stat -c %s "$record")
[ "$size" -le 8192 ] || fail "record is $size bytes"

payload_b64=$(sed -E 's/.*"payload":"([^"]*)".*/\1/' "$record")
signature_b64=$(sed -E 's/.*"signature":"([^"]*)".*/\1/' "$record")
printf %s "$payload_b64" | base64 -d >"$work/payload" || fail "payload is not base64"
printf %s "$signature_b64" | base64 -d >"$work/signature" || fail "signature is not base64"
sha=$(sha256sum "$exe" | cut -d' ' -f1)
want="{\"family\":\"kestrova-updater-windows-amd64-v1\",\"version\":\"1.0.9.0\",\"sha256\":\"$sha\",\"size\":70000}"
[ "$(cat "$work/payload")" = "$want" ] || fail "payload [$(cat "$work/payload")], expected [$want]"

# The signature, checked by openssl against the key keygen printed.
printf '%b' "$(printf '302a300506032b6570032100%s' "$pub" | sed 's/../\\x&/g')" >"$work/pub.der"
openssl pkey -pubin -inform DER -in "$work/pub.der" -out "$work/pub.pem" 2>/dev/null || fail "openssl cannot read the key"
openssl pkeyutl -verify -pubin -inkey "$work/pub.pem" -rawin -in "$work/payload" -sigfile "$work/signature" \
  >/dev/null 2>&1 || fail "openssl does not verify the record's signature"

# A second release replaces nothing of the first but the record.
head -c 1000 /dev/urandom >"$dir/newer.exe"
expect 0 "" -- "$tool" release --key "$key" --version 1.0.10.0 "$dir/newer.exe" "$out"
cmp -s "$exe" "$published" || fail "the earlier build changed"
cmp -s "$dir/newer.exe" "$out/downloads/Kestrova-Updater-1.0.10.0.exe" || fail "the newer build is missing"
grep -q '"payload"' "$record" || fail "no record after the second release"
[ -z "$(find "$out" -name '.*.partial')" ] || fail "temporary files left behind"

# ---- refusals: nothing is written ------------------------------------------
bad="$dir/отказ"
for version in 1.0.9 1.0.9.0.0 01.0.9.0 1.0.9.65536 0.0.0.0 ../1.0.9.0 "1.0.9.0 " +1.0.9.0; do
  expect 1 "kestrova release: invalid version .*" -- "$tool" release --key "$key" --version "$version" "$exe" "$bad"
done
: >"$dir/empty.exe"
expect 1 "kestrova release: .*empty.exe: a launcher build has 1 to 33554432 bytes" -- \
  "$tool" release --key "$key" --version 1.0.9.0 "$dir/empty.exe" "$bad"
truncate -s 33554433 "$dir/huge.exe"
expect 1 "kestrova release: .*huge.exe: a launcher build has 1 to 33554432 bytes" -- \
  "$tool" release --key "$key" --version 1.0.9.0 "$dir/huge.exe" "$bad"
expect 1 "kestrova release: .*" -- "$tool" release --key "$dir/нет.key" --version 1.0.9.0 "$exe" "$bad"
expect 1 "kestrova release: .*" -- "$tool" release --key "$exe" --version 1.0.9.0 "$exe" "$bad"
[ ! -e "$bad" ] || fail "a refused release wrote $bad"

# The largest build is accepted.
truncate -s 33554432 "$dir/largest.exe"
expect 0 "" -- "$tool" release --key "$key" --version 2.0.0.0 "$dir/largest.exe" "$out"

# ---- usage -------------------------------------------------------------------
expect 2 "usage: .*" -- "$tool" release --version 1.0.9.0 "$exe" "$out"
expect 2 "usage: .*" -- "$tool" release --key "$key" "$exe" "$out"
expect 2 "usage: .*" -- "$tool" release --key "$key" --version 1.0.9.0 "$exe"
expect 2 "usage: .*" -- "$tool" release --key "$key" --version 1.0.9.0 --force "$exe" "$out"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "release: all checks passed"
