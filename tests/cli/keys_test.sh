#!/bin/bash
# Custody of the signing key end to end: keygen seals the private key under
# a passphrase, every signing command opens it from a passphrase file, and
# nothing ever waits for a passphrase without a terminal (standard input is
# /dev/null throughout, and every call has a time limit).
# usage: keys_test.sh PATH-TO-KESTROVA
source "$(dirname "$0")/lib/preamble.sh" "$@"
dir="$work/ключи оператора"
mkdir -p "$dir"

# verifies PUBLIC-HEX PAYLOAD ENVELOPE: openssl checks the envelope's
# signature over the payload with the verification key keygen printed.
verifies() {
  local pub=$1 payload=$2 envelope=$3
  sed -E 's/.*"signature":"([^"]*)".*/\1/' "$envelope" | base64 -d >"$work/signature" || return 1
  printf '%b' "$(printf '302a300506032b6570032100%s' "$pub" | sed 's/../\\x&/g')" >"$work/pub.der"
  openssl pkey -pubin -inform DER -in "$work/pub.der" -out "$work/pub.pem" 2>/dev/null || return 1
  openssl pkeyutl -verify -pubin -inkey "$work/pub.pem" -rawin -in "$payload" -sigfile "$work/signature" \
    >/dev/null 2>&1
}

hex64='[0-9a-f]{64}'
printf 'пароль от ключа, длинный\n' >"$dir/пароль.txt"
printf 'другой пароль\n' >"$dir/другой.txt"
printf '{"note":"любой документ"}' >"$dir/payload.json"

# ---- keygen refuses to wait ---------------------------------------------------
expect 2 ".*" "kestrova keygen: no terminal to ask for the passphrase on: give --passphrase-file FILE, or --no-passphrase for a throw-away key
usage: kestrova keygen .*" -- "$tool" keygen --out "$dir/nothing.key"
[ -e "$dir/nothing.key" ] && fail "a refused keygen wrote a key"
expect 2 ".*" ".*exclude each other.*" -- \
  "$tool" keygen --out "$dir/nothing.key" --no-passphrase --passphrase-file "$dir/пароль.txt"
expect 2 ".*" ".*--passphrase-file needs a value \(FILE\).*" -- "$tool" keygen --out "$dir/nothing.key" --passphrase-file
[ -e "$dir/nothing.key" ] && fail "a refused keygen wrote a key"

# ---- a sealed key -------------------------------------------------------------
key="$dir/подпись.key"
expect 0 ".*" "" -- "$tool" keygen --out "$key" --passphrase-file "$dir/пароль.txt"
pub=$got_out
[[ $pub =~ ^${hex64}$ ]] || fail "keygen printed [$pub]"
[ "$(stat -c %a "$key")" = 600 ] || fail "sealed key mode is $(stat -c %a "$key")"
[ "$(head -n 1 "$key")" = kestrova-ed25519-sealed-v2 ] || fail "sealed key starts with [$(head -n 1 "$key")]"
grep -qx "public $pub" "$key" || fail "the sealed key does not record its verification key"
grep -q 'kestrova-ed25519-seed-v1' "$key" && fail "the sealed key holds a plain seed"

# Signing commands open it with the passphrase file.
expect 0 ".*" "" -- "$tool" sign --key "$key" --passphrase-file "$dir/пароль.txt" "$dir/payload.json" "$dir/signed.json"
verifies "$pub" "$dir/payload.json" "$dir/signed.json" || fail "openssl does not verify what the sealed key signed"
expect 0 ".*" "" -- "$tool" sign --key "$key" "--passphrase-file=$dir/пароль.txt" "$dir/payload.json" "$dir/signed2.json"
verifies "$pub" "$dir/payload.json" "$dir/signed2.json" || fail "--passphrase-file=FILE form"

# Without a terminal and without a passphrase file: a usage error, at once.
expect 2 ".*" "kestrova sign: .*подпись.key is encrypted and there is no terminal to ask for its passphrase on: give --passphrase-file FILE
usage: .*" -- \
  "$tool" sign --key "$key" "$dir/payload.json" "$dir/unsigned.json"
# A wrong passphrase is an error, never a signature.
expect 1 ".*" "kestrova sign: .*: wrong passphrase, or the key file was changed \(its authentication tag does not match\)" -- \
  "$tool" sign --key "$key" --passphrase-file "$dir/другой.txt" "$dir/payload.json" "$dir/unsigned.json"
expect 2 ".*" "kestrova sign: .*нет.txt: .*" -- \
  "$tool" sign --key "$key" --passphrase-file "$dir/нет.txt" "$dir/payload.json" "$dir/unsigned.json"
[ -e "$dir/unsigned.json" ] && fail "a refused sign wrote an envelope"

# A key file changed in any byte is refused by the tag (or its shape).
n=0
for line in salt nonce public sealed; do
  n=$((n + 1))
  sed -E "s/^($line [0-9a-f]{7})(.)/\1X\2/; s/^($line [0-9a-f]{7})X0/\11/; s/^($line [0-9a-f]{7})X[1-9a-f]/\10/" \
    "$key" >"$dir/changed-$n.key"
  cmp -s "$key" "$dir/changed-$n.key" && fail "the $line line was not changed"
  expect 1 ".*" "kestrova sign: .*wrong passphrase, or the key file was changed.*" -- \
    "$tool" sign --key "$dir/changed-$n.key" --passphrase-file "$dir/пароль.txt" "$dir/payload.json" "$dir/unsigned.json"
done
sed 's/^argon2id t=3/argon2id t=2/' "$key" >"$dir/cheaper.key"
expect 1 ".*" "kestrova sign: .*wrong passphrase, or the key file was changed.*" -- \
  "$tool" sign --key "$dir/cheaper.key" --passphrase-file "$dir/пароль.txt" "$dir/payload.json" "$dir/unsigned.json"
[ -e "$dir/unsigned.json" ] && fail "a changed key signed"

# publish and release take the same option.
patch="$dir/патч"
mkdir -p "$patch/System-ru" "$patch/System-eu"
for folder in System-ru System-eu; do
  for name in l2.exe engine.dll interface.u interface.xdat l2.ini plugins.ini; do
    echo "$folder/$name" >"$patch/$folder/$name"
  done
done
expect 0 ".*" "" -- "$tool" publish --key "$key" --passphrase-file "$dir/пароль.txt" --release r1 "$patch" "$dir/сайт"
[[ $got_out == *"key $pub"* ]] || fail "publish used another key: $got_out"
expect 0 ".*" "" -- "$tool" check --pub "$pub" "$dir/сайт/downloads/duskmoore-update/client-manifest.json"
expect 1 ".*" ".*wrong passphrase.*" -- \
  "$tool" publish --key "$key" --passphrase-file "$dir/другой.txt" --release r2 "$patch" "$dir/другой сайт"
[ -e "$dir/другой сайт" ] && fail "a refused publish wrote a tree"
make_exe "$dir/launcher.exe" 1.0.9.0
make_exe "$dir/launcher10.exe" 1.0.10.0
expect 0 ".*" "" -- "$tool" release --key "$key" --passphrase-file "$dir/пароль.txt" --version 1.0.9.0 "$dir/launcher.exe" "$dir/сайт"
record="$dir/сайт/downloads/duskmoore-update/launcher-manifest.json"
sed -E 's/.*"payload":"([^"]*)".*/\1/' "$record" | base64 -d >"$work/record.json"
verifies "$pub" "$work/record.json" "$record" || fail "openssl does not verify the release record"
expect 1 ".*" "kestrova release: .*wrong passphrase.*" -- \
  "$tool" release --key "$key" --passphrase-file "$dir/другой.txt" --version 1.0.10.0 "$dir/launcher10.exe" "$dir/сайт"
[ -e "$dir/сайт/downloads/Kestrova-Updater-1.0.10.0.exe" ] && fail "a refused release published a build"

# ---- the plain form, only on request ------------------------------------------
plain="$dir/тест.key"
expect 0 ".*" "kestrova keygen: .*тест.key holds the private key unencrypted \(--no-passphrase\): use it for tests and throw-away keys only" -- \
  "$tool" keygen --out "$plain" --no-passphrase
plain_pub=$got_out
grep -Eqx "kestrova-ed25519-seed-v1 $hex64" "$plain" || fail "plain key format: $(cat "$plain")"
expect 0 ".*" "" -- "$tool" sign --key "$plain" "$dir/payload.json" "$dir/plain.json"
verifies "$plain_pub" "$dir/payload.json" "$dir/plain.json" || fail "the plain key no longer signs"

# ---- rekey: same key, new protection ------------------------------------------
expect 0 ".*" "" -- "$tool" rekey --key "$plain" --out "$dir/запечатан.key" --new-passphrase-file "$dir/другой.txt"
[ "$got_out" = "$plain_pub" ] || fail "rekey changed the key: $got_out, expected $plain_pub"
[ "$(head -n 1 "$dir/запечатан.key")" = kestrova-ed25519-sealed-v2 ] || fail "rekey did not seal"
expect 0 ".*" "" -- "$tool" rekey --key "$key" --passphrase-file "$dir/пароль.txt" --out "$dir/новый.key" \
  --new-passphrase-file "$dir/другой.txt"
[ "$got_out" = "$pub" ] || fail "rekey changed the sealed key"
expect 0 ".*" "" -- "$tool" sign --key "$dir/новый.key" --passphrase-file "$dir/другой.txt" "$dir/payload.json" "$dir/new.json"
verifies "$pub" "$dir/payload.json" "$dir/new.json" || fail "the rekeyed key does not sign"
expect 1 ".*" ".*wrong passphrase.*" -- \
  "$tool" sign --key "$dir/новый.key" --passphrase-file "$dir/пароль.txt" "$dir/payload.json" "$dir/unsigned.json"
expect 2 ".*" ".*no terminal to ask for the new passphrase on.*" -- "$tool" rekey --key "$plain" --out "$dir/x.key"
expect 1 ".*" ".*exists already" -- "$tool" rekey --key "$plain" --out "$key" --no-passphrase
cmp -s <(head -n 1 "$key") <(echo kestrova-ed25519-sealed-v2) || fail "rekey overwrote a key"

finish "key custody"
