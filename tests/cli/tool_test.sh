#!/bin/bash
# Runs the kestrova tool's keygen, sign and check commands end to end: check
# judges catalogs, launcher records and whole published trees as launchers do.
# usage: tool_test.sh PATH-TO-KESTROVA
source "$(dirname "$0")/lib/preamble.sh" "$@"
dir="$work/ключи и каталоги"
mkdir -p "$dir"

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
expect 2 "" "kestrova keygen: --out is required
usage: .*" -- "$tool" keygen
expect 2 "" "kestrova keygen: unexpected operand \"extra\"
usage: .*" -- "$tool" keygen --no-passphrase --out "$dir/x.key" extra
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
expect 2 "" "kestrova sign: --key is required
usage: .*" -- "$tool" sign "$catalog" "$envelope"
expect 2 "" "kestrova sign: missing operand
usage: .*" -- "$tool" sign --key "$dir/third.key" "$catalog"
expect 2 "" "kestrova sign: .*not a kestrova private key file
usage: .*" -- "$tool" sign --key "$catalog" "$catalog" "$work/out.json"
[ -e "$work/out.json" ] && fail "a failed sign left its output"
# A payload whose envelope would pass the launchers' limit is refused.
head -c 3200000 /dev/zero > "$work/big.bin"
expect 1 "" "kestrova sign: .*more than the 4194304 that launchers accept" -- "$tool" sign --key "$dir/third.key" "$work/big.bin" "$work/big.json"
[ -e "$work/big.json" ] && fail "an oversized envelope was written"

# ---- check: a catalog ----------------------------------------------------
summary='ok catalog release="2026 r1" files=12 bytes=1200 profile='
expect 0 "${summary}standard" "" -- "$tool" check --pub "$third" --profile standard "$envelope"
expect 0 "${summary}compat" "" -- "$tool" check --pub "$dir/открытый.pub" --profile=compat "$envelope"
expect 0 "${summary}standard" "" -- env LC_ALL=ru_RU.UTF-8 "$tool" check --pub "$third" "$envelope"
expect 0 "${summary}compat" "" -- env LC_ALL=C LANG=ru_RU.UTF-8 "$tool" check --pub "$third" "$envelope"

# The language: LC_ALL, LC_MESSAGES, LANG, and --lang over all of them.
sigfail_en='kestrova check: catalog signature verification failed'
sigfail_ru='kestrova check: подпись каталога не прошла проверку'
expect 1 "" "$sigfail_en" -- "$tool" check --pub "$pub" --lang en "$envelope"
expect 1 "" "$sigfail_ru" -- "$tool" check --pub "$pub" --lang=ru "$envelope"
expect 1 "" "$sigfail_ru" -- env -u LC_ALL -u LC_MESSAGES LANG=ru_RU.UTF-8 "$tool" check --pub "$pub" "$envelope"
expect 1 "" "$sigfail_en" -- env -u LC_ALL LC_MESSAGES=C LANG=ru_RU.UTF-8 "$tool" check --pub "$pub" "$envelope"
expect 1 "" "$sigfail_en" -- env LC_ALL=ru_RU.UTF-8 "$tool" check --pub "$pub" --lang en "$envelope"

# One changed character of the signature.
sed 's/"signature":"./"signature":"A/; t; q' "$envelope" > "$work/tampered.json"
if cmp -s "$envelope" "$work/tampered.json"; then sed -i 's/"signature":"A/"signature":"B/' "$work/tampered.json"; fi
expect 1 "" "$sigfail_en" -- "$tool" check --pub "$third" --lang en --kind catalog "$work/tampered.json"

# Keys that must not reach the verifier, and a private key given as --pub:
# usage errors, as every --pub that is no verification key.
for bad in 0100000000000000000000000000000000000000000000000000000000000000 \
  ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f "${third:0:62}"; do
  expect 2 "" "kestrova check: --pub: invalid updater verification key
usage: .*" -- "$tool" check --pub "$bad" --lang en "$envelope"
done
expect 2 "" "kestrova check: --pub: повреждён ключ апдейтера
usage: .*" -- "$tool" check --pub "$catalog" --lang ru "$envelope"
expect 2 "" "kestrova check: --pub: .*third.key is a private key file: --pub takes the verification key .*
usage: .*" -- \
  "$tool" check --pub "$dir/third.key" "$envelope"

# Signed payloads that launchers refuse, each with the launcher's own text:
# judged as a catalog by the file name, never passed as "some payload".
# signed NAME PAYLOAD-TEXT: signs the text into $work/NAME/client-manifest.json.
signed() {
  mkdir -p "$work/$1"
  printf '%s' "$2" > "$work/$1/payload"
  "$tool" sign --key "$dir/third.key" "$work/$1/payload" "$work/$1/${3:-client-manifest.json}" || fail "sign $1"
}
good=$(cat "$catalog")
deep=$(printf '[%.0s' $(seq 600))$(printf ']%.0s' $(seq 600))
signed bom $'\xef\xbb\xbf'"$good"
signed trailing "$good x"
signed comma "${good%]\}},]}"
signed deep "{\"version\":1,\"x\":$deep}"
signed family "${good/\"duskmoore\"/\"Duskmoore\"}"
for case in bom trailing comma deep; do
  expect 1 "" "kestrova check: (malformed JSON|invalid catalog format).*" -- \
    "$tool" check --pub "$third" --lang en "$work/$case/client-manifest.json"
done
expect 1 "" "kestrova check: unsupported Duskmoore catalog. Download the latest updater from the website" -- \
  "$tool" check --pub "$third" --lang en "$work/family/client-manifest.json"
expect 1 "" "kestrova check: неподдерживаемый каталог Duskmoore; обновите апдейтер с сайта" -- \
  "$tool" check --pub "$third" --lang ru "$work/family/client-manifest.json"

# ---- check: a launcher record ----------------------------------------------
record() {
  signed "$1" "{\"family\":\"kestrova-updater-windows-amd64-v1\",\"version\":\"$2\",\"sha256\":\"$3\",\"size\":$4}" \
    launcher-manifest.json
}
digest=$(printf 'b%.0s' $(seq 64))
record launcher-good 1.0.9.0 "$digest" 1000
expect 0 "ok launcher version=1.0.9.0 sha256=$digest size=1000" "" -- \
  "$tool" check --pub "$third" "$work/launcher-good/launcher-manifest.json"
record banana banana "$digest" 1000
record xyz 1.0.9.0 xyz 1000
record negative 1.0.9.0 "$digest" -5
record huge 1.0.9.0 "$digest" 33554433
signed upper '{"family":"KESTROVA-UPDATER-WINDOWS-AMD64-V1","version":"1.0.9.0","sha256":"'"$digest"'","size":1}' \
  launcher-manifest.json
while read -r case message; do
  expect 1 "" "kestrova check: $message" -- "$tool" check --pub "$third" "$work/$case/launcher-manifest.json"
done <<'CASES'
banana version "banana" is not four numbers from 0 to 65535 without leading zeros \(and not 0.0.0.0\)
xyz sha256 "xyz" is not 64 lower-case hexadecimal digits
negative size -5 is not from 1 to 33554432 bytes
huge size 33554433 is not from 1 to 33554432 bytes
upper family "KESTROVA-UPDATER-WINDOWS-AMD64-V1" is not "kestrova-updater-windows-amd64-v1"
CASES
# A catalog named as a launcher record is judged as one (and refused); --kind overrides the name.
expect 1 "" "kestrova check: .*member version.*" -- "$tool" check --pub "$third" --kind launcher "$envelope"
cp "$work/launcher-good/launcher-manifest.json" "$work/record.json"
expect 0 "ok launcher .*" "" -- "$tool" check --pub "$third" --kind=launcher "$work/record.json"
expect 2 "" "kestrova check: cannot tell what .*record.json is from its name .*: give --kind catalog or --kind launcher
usage: .*" -- "$tool" check --pub "$third" "$work/record.json"
# The launcher's size limit comes before the signature.
head -c 8193 /dev/zero | tr '\0' ' ' > "$work/launcher-manifest.json"
expect 1 "" "kestrova check: the launcher record has 8193 bytes, more than the 8192 launchers read" -- \
  "$tool" check --pub "$third" "$work/launcher-manifest.json"

# Size limit and broken envelopes.
head -c 4194305 /dev/zero | tr '\0' ' ' > "$work/huge.json"
expect 1 "" "kestrova check: catalog exceeds the size limit" -- "$tool" check --pub "$third" --lang en --kind catalog "$work/huge.json"
printf '{"payload":"e30","signature":""}' > "$work/nopad.json"
expect 1 "" "kestrova check: base64: .*" -- "$tool" check --pub "$third" --lang en --kind catalog "$work/nopad.json"
printf '{"payload":' > "$work/broken.json"
expect 1 "" "kestrova check: invalid catalog format: malformed JSON: unexpected end of input" -- \
  "$tool" check --pub "$third" --lang en --kind catalog "$work/broken.json"
expect 1 "" "kestrova check: .*/no such file/client-manifest.json: .*" -- "$tool" check --pub "$third" "$work/no such file/client-manifest.json"

# ---- check: a published tree ---------------------------------------------------
site="$work/сайт"
patch="$work/патч"
mkdir -p "$patch/System-ru" "$patch/System-eu" "$patch/Sounds"
for folder in System-ru System-eu; do
  for name in L2.exe Engine.dll Interface.u Interface.xdat L2.ini Plugins.ini; do echo "$folder $name" > "$patch/$folder/$name"; done
done
echo "звук" > "$patch/Sounds/Гром.uax"
"$tool" publish --key "$dir/third.key" --release r1 "$patch" "$site" > /dev/null || fail "publish for the tree"
make_exe "$work/Kestrova-Updater.exe" 1.0.9.0
"$tool" release --key "$dir/third.key" --version 1.0.9.0 "$work/Kestrova-Updater.exe" "$site" > /dev/null || fail "release for the tree"
expect 0 'ok tree; catalog release="r1" files=13 bytes=[0-9]+ profile=standard objects=13; launcher version=1.0.9.0 sha256=[0-9a-f]{64} size=[0-9]+' "" -- \
  "$tool" check --pub "$third" --profile standard "$site"
expect 0 'ok tree; catalog .*' "" -- "$tool" check --pub "$third" "$site/downloads/duskmoore-update"
# A deleted object, a corrupted one, a shortened one and a replaced build: all reported in one run.
objects="$site/downloads/duskmoore-update/objects"
sum_of() { sha256sum < "$1" | cut -c1-64; }
gone=$(sum_of "$patch/System-ru/L2.ini")
bad=$(sum_of "$patch/Sounds/Гром.uax")
short=$(sum_of "$patch/System-eu/Engine.dll")
rm "$objects/$gone"
printf 'ЗВУК\n' > "$objects/$bad"
chmod u+w "$objects/$short"; printf 'x' > "$objects/$short"
make_exe "$site/downloads/Kestrova-Updater-1.0.9.0.exe.new" 1.0.9.0 --size 5000
mv "$site/downloads/Kestrova-Updater-1.0.9.0.exe.new" "$site/downloads/Kestrova-Updater-1.0.9.0.exe"
expect 1 "" "kestrova check: object of System-ru/L2.ini \\(objects/$gone\\): missing
kestrova check: object of System-eu/Engine.dll \\(objects/$short\\): has 1 bytes, the record says [0-9]+
kestrova check: object of Sounds/Гром.uax \\(objects/$bad\\): its SHA-256 is [0-9a-f]{64}, not the one named
kestrova check: launcher build .*Kestrova-Updater-1.0.9.0.exe: has 5000 bytes, the record says [0-9]+
kestrova check: .*сайт: 4 problem\\(s\\); launchers would refuse this tree" -- "$tool" check --pub "$third" --profile standard "$site"
# A tree whose catalog is missing or not signed with the key.
expect 1 "" "kestrova check: .*client-manifest.json: catalog signature verification failed
kestrova check: .*launcher-manifest.json: catalog signature verification failed
kestrova check: .*: 2 problem\\(s\\); launchers would refuse this tree" -- "$tool" check --pub "$pub" --lang en "$site"
mkdir "$work/empty"
expect 1 "" "kestrova check: .*empty/downloads/duskmoore-update/client-manifest.json: .*
kestrova check: .*" -- "$tool" check --pub "$third" "$work/empty"
expect 2 "" "kestrova check: --kind is for a single file, not a tree
.*" -- "$tool" check --pub "$third" --kind catalog "$site"

# ---- usage -------------------------------------------------------------------
expect 2 "" "kestrova check: --pub is required
usage: kestrova check .*" -- "$tool" check "$envelope"
expect 2 "" "kestrova check: missing operand
.*" -- "$tool" check --pub "$third"
expect 2 "" "kestrova check: --lang takes ru or en, not \"de\"
.*" -- "$tool" check --pub "$third" --lang de "$envelope"
expect 2 "" "kestrova check: --profile takes compat or standard, not \"other\"
.*" -- "$tool" check --pub "$third" --profile other "$envelope"
expect 2 "" "kestrova check: unexpected operand .*
.*" -- "$tool" check --pub "$third" "$envelope" "$envelope"
expect 2 "" "kestrova check: unknown option --verbose
.*" -- "$tool" check --pub "$third" --verbose "$envelope"

finish "tool"
