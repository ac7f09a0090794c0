#!/bin/bash
# Runs the kestrova tool's keygen, sign and check commands end to end.
# usage: tool_test.sh PATH-TO-KESTROVA
set -u
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dir="$work/ключи и каталоги"
mkdir -p "$dir"
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# expect CODE STDOUT-PATTERN STDERR-PATTERN -- COMMAND...: runs the command
# and compares its exit code and its output (extended regular expressions,
# whole output; "" means empty).
expect() {
  local code=$1 out=$2 err=$3
  shift 4
  local got_out got_err got_code
  got_out=$("$@" 2>"$work/stderr")
  got_code=$?
  got_err=$(cat "$work/stderr")
  [ "$got_code" = "$code" ] || fail "$* exited $got_code, expected $code (stderr: $got_err)"
  [[ "$got_out" =~ ^${out}$ ]] || fail "$*: stdout [$got_out] does not match [$out]"
  [[ "$got_err" =~ ^${err}$ ]] || fail "$*: stderr [$got_err] does not match [$err]"
}

hex64='[0-9a-f]{64}'

# ---- keygen -------------------------------------------------------------
key="$dir/подпись.key"
expect 0 "$hex64" ".*unencrypted.*" -- "$tool" keygen --no-passphrase --out "$key"
pub=$("$tool" keygen --no-passphrase --out "$dir/second.key" 2>/dev/null)
[ -f "$key" ] || fail "keygen made no key file"
[ "$(stat -c %a "$key")" = 600 ] || fail "key file mode is $(stat -c %a "$key"), expected 600"
grep -Eqx "kestrova-ed25519-seed-v1 $hex64" "$key" || fail "key file format: $(cat "$key")"
[ "$(wc -l < "$key")" = 1 ] || fail "key file is not one line"
before=$(cat "$key")
expect 1 "" ".*exists.*" -- "$tool" keygen --no-passphrase --out "$key"
[ "$(cat "$key")" = "$before" ] || fail "keygen changed an existing key file"
expect 2 "" "usage: .*" -- "$tool" keygen
expect 2 "" "usage: .*" -- "$tool" keygen --out "$dir/x.key" extra
expect 1 "" ".*" -- "$tool" keygen --no-passphrase --out "$work/missing folder/x.key"
# The printed key ends with a single line feed.
"$tool" keygen --no-passphrase --out "$dir/third.key" > "$work/pub.txt" 2>/dev/null
[ "$(wc -c < "$work/pub.txt")" = 65 ] || fail "verification key text is not 64 digits and a line feed"
third=$(cat "$work/pub.txt")
cp "$work/pub.txt" "$dir/открытый.pub"

# ---- a catalog to sign ----------------------------------------------------
files=""
for folder in System-ru System-eu; do
  for name in l2.exe engine.dll interface.u interface.xdat l2.ini plugins.ini; do
    files="$files{\"path\":\"$folder/$name\",\"sha256\":\"$(printf 'a%.0s' $(seq 64))\",\"size\":100,\"policy\":\"required\"},"
  done
done
catalog="$dir/каталог.json"
printf '{"version":1,"family":"duskmoore","release":"2026 r1","min_updater":1,"files":[%s]}' "${files%,}" > "$catalog"

# ---- sign -----------------------------------------------------------------
envelope="$dir/client-manifest.json"
expect 0 "" "" -- "$tool" sign --key "$dir/third.key" "$catalog" "$envelope"
grep -Eqx '\{"payload":"[A-Za-z0-9+/=]+","signature":"[A-Za-z0-9+/]{86}=="\}' "$envelope" ||
  fail "envelope shape: $(head -c 200 "$envelope")"
expect 2 "" "usage: .*" -- "$tool" sign "$catalog" "$envelope"
expect 2 "" "usage: .*" -- "$tool" sign --key "$dir/third.key" "$catalog"
expect 1 "" ".*not a kestrova private key file" -- "$tool" sign --key "$catalog" "$catalog" "$work/out.json"
[ -e "$work/out.json" ] && fail "a failed sign left its output"
# A payload whose envelope would pass the launchers' limit is refused.
head -c 3200000 /dev/zero > "$work/big.bin"
expect 1 "" ".*more than the 4194304 that launchers accept" -- "$tool" sign --key "$dir/third.key" "$work/big.bin" "$work/big.json"
[ -e "$work/big.json" ] && fail "an oversized envelope was written"

# ---- check ----------------------------------------------------------------
summary='ok catalog release="2026 r1" files=12 bytes=1200 profile='
expect 0 "${summary}standard" "" -- "$tool" check --pub "$third" --profile standard "$envelope"
expect 0 "${summary}compat" "" -- "$tool" check --pub "$dir/открытый.pub" --profile=compat "$envelope"
expect 0 "${summary}standard" "" -- env LC_ALL=ru_RU.UTF-8 "$tool" check --pub "$third" "$envelope"
expect 0 "${summary}compat" "" -- env LC_ALL=C LANG=ru_RU.UTF-8 "$tool" check --pub "$third" "$envelope"

sigfail_en='catalog signature verification failed'
sigfail_ru='подпись каталога не прошла проверку'
expect 1 "" "$sigfail_en" -- "$tool" check --pub "$pub" --lang en "$envelope"
expect 1 "" "$sigfail_ru" -- "$tool" check --pub "$pub" --lang ru "$envelope"
expect 1 "" "$sigfail_ru" -- env -u LC_ALL -u LC_MESSAGES LANG=ru_RU.UTF-8 "$tool" check --pub "$pub" "$envelope"
expect 1 "" "$sigfail_en" -- env -u LC_ALL LC_MESSAGES=C LANG=ru_RU.UTF-8 "$tool" check --pub "$pub" "$envelope"

# One changed character of the signature.
sed 's/"signature":"./"signature":"A/; t; q' "$envelope" > "$work/tampered.json"
if cmp -s "$envelope" "$work/tampered.json"; then sed -i 's/"signature":"A/"signature":"B/' "$work/tampered.json"; fi
expect 1 "" "$sigfail_en" -- "$tool" check --pub "$third" --lang en "$work/tampered.json"

# Keys that must not reach the verifier.
for bad in 0100000000000000000000000000000000000000000000000000000000000000 \
  ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f "${third:0:62}"; do
  expect 1 "" "invalid updater verification key" -- "$tool" check --pub "$bad" --lang en "$envelope"
done
expect 1 "" "повреждён ключ апдейтера" -- "$tool" check --pub "$catalog" --lang ru "$envelope"

# A signed document that is not a valid catalog.
sed 's/"family":"duskmoore"/"family":"Duskmoore"/' "$catalog" > "$work/bad-catalog.json"
"$tool" sign --key "$dir/third.key" "$work/bad-catalog.json" "$work/bad-envelope.json"
expect 1 "" "unsupported Duskmoore catalog. Download the latest updater from the website" -- \
  "$tool" check --pub "$third" --lang en "$work/bad-envelope.json"
expect 1 "" "неподдерживаемый каталог Duskmoore; обновите апдейтер с сайта" -- \
  "$tool" check --pub "$third" --lang ru "$work/bad-envelope.json"

# Any other payload is only verified.
printf '[1, 2]' > "$work/list.json"
"$tool" sign --key "$dir/third.key" "$work/list.json" "$work/list-envelope.json"
expect 0 "ok payload bytes=6" "" -- "$tool" check --pub "$third" "$work/list-envelope.json"

# Size limit and broken envelopes.
head -c 4194305 /dev/zero | tr '\0' ' ' > "$work/huge.json"
expect 1 "" "catalog exceeds the size limit" -- "$tool" check --pub "$third" --lang en "$work/huge.json"
printf '{"payload":"e30","signature":""}' > "$work/nopad.json"
expect 1 "" "base64: .*" -- "$tool" check --pub "$third" --lang en "$work/nopad.json"
printf '{"payload":' > "$work/broken.json"
expect 1 "" "invalid catalog format: malformed JSON: unexpected end of input" -- "$tool" check --pub "$third" --lang en "$work/broken.json"
expect 1 "" ".*/no such file: .*" -- "$tool" check --pub "$third" "$work/no such file"

expect 2 "" "usage: .*" -- "$tool" check "$envelope"
expect 2 "" "usage: .*" -- "$tool" check --pub "$third"
expect 2 "" "usage: .*" -- "$tool" check --pub "$third" --lang de "$envelope"
expect 2 "" "usage: .*" -- "$tool" check --pub "$third" --profile other "$envelope"
expect 2 "" "usage: .*" -- "$tool" check --pub "$third" "$envelope" "$envelope"
expect 2 "" "usage: .*" -- "$tool" check --pub "$third" --verbose "$envelope"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all tool checks passed"
