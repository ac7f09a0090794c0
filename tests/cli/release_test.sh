#!/bin/bash
# Runs "kestrova release" end to end and checks what it publishes with
# independent tools (sha256sum, base64, openssl); what launchers would refuse
# (a wrong version block, not an x64 GUI program, a changed published
# version) is refused.
# usage: release_test.sh PATH-TO-KESTROVA
source "$(dirname "$0")/lib/preamble.sh" "$@"
dir="$work/выпуск лаунчера"
mkdir -p "$dir"

key="$dir/ключ.key"
pub=$("$tool" keygen --no-passphrase --out "$key") || { echo "FAIL: keygen" >&2; exit 1; }
exe="$dir/Kestrova-Updater.exe"
make_exe "$exe" 1.0.9.0 --size 70000 --settings "kestrova-launcher-settings-v1
site_host=www.duskmoore.example
cdn_host=cdn.duskmoore.example:8443
client_page=https://www.duskmoore.example/full-client.html
updater_key=$pub
local_test_build=no
"
out="$dir/сайт"
# What the build carries, printed before anything is signed.
carries="settings built into $exe:
  site host    www.duskmoore.example
  CDN host     cdn.duskmoore.example:8443
  client page  https://www.duskmoore.example/full-client.html
  updater key  SHA256:[0-9a-f]{16} \\($pub\\), the key of --key"

# ---- a good release --------------------------------------------------------
expect 0 "$carries
launcher 1.0.9.0: .*" "" -- "$tool" release --key "$key" --version 1.0.9.0 "$exe" "$out"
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

# The same release again: nothing to do. The same version with other bytes
# (an unsigned build after a signed one): refused, nothing changes.
expect 0 "$carries
launcher 1.0.9.0 is published already with these bytes: nothing to do" "" -- \
  "$tool" release --key "$key" --version 1.0.9.0 "$exe" "$out"
make_exe "$dir/other.exe" 1.0.9.0 --size 70001
before=$(cd "$out" && find . -type f -exec sha256sum {} + | sort)
expect 1 "settings built into .*other.exe:
  none recorded \\(not a build of this tree\\): check its hosts and key yourself" "kestrova release: .*Kestrova-Updater-1.0.9.0.exe is published already with other bytes \\(SHA-256 $sha\\); a released version never changes: release this build under a higher version" -- \
  "$tool" release --key "$key" --version 1.0.9.0 "$dir/other.exe" "$out"
[ "$(cd "$out" && find . -type f -exec sha256sum {} + | sort)" = "$before" ] || fail "a refused release changed the tree"

# A second release replaces nothing of the first but the record.
make_exe "$dir/newer.exe" 1.0.10.0
expect 0 ".*" "" -- "$tool" release --key "$key" --version 1.0.10.0 "$dir/newer.exe" "$out"
cmp -s "$exe" "$published" || fail "the earlier build changed"
cmp -s "$dir/newer.exe" "$out/downloads/Kestrova-Updater-1.0.10.0.exe" || fail "the newer build is missing"
grep -q '"payload"' "$record" || fail "no record after the second release"
[ -z "$(find "$out" -name '.*.partial')" ] || fail "temporary files left behind"

# ---- refusals: nothing is written ------------------------------------------
bad="$dir/отказ"
for version in 1.0.9 1.0.9.0.0 01.0.9.0 1.0.9.65536 0.0.0.0 ../1.0.9.0 "1.0.9.0 " +1.0.9.0; do
  expect 2 "" "kestrova release: invalid version .*
usage: .*" -- "$tool" release --key "$key" --version "$version" "$exe" "$bad"
done
: >"$dir/empty.exe"
expect 1 "" "kestrova release: .*empty.exe: a launcher build has 1 to 33554432 bytes" -- \
  "$tool" release --key "$key" --version 1.0.9.0 "$dir/empty.exe" "$bad"
truncate -s 33554433 "$dir/huge.exe"
expect 1 "" "kestrova release: .*huge.exe: a launcher build has 1 to 33554432 bytes" -- \
  "$tool" release --key "$key" --version 1.0.9.0 "$dir/huge.exe" "$bad"
# A key file that is missing or no private key is a usage error.
expect 2 "" "kestrova release: .*нет.key: No such file or directory
usage: .*" -- "$tool" release --key "$dir/нет.key" --version 1.0.9.0 "$exe" "$bad"
expect 2 "" "kestrova release: .*Kestrova-Updater.exe: not a kestrova private key file
usage: .*" -- "$tool" release --key "$exe" --version 1.0.9.0 "$exe" "$bad"
# What is not a launcher build: text, a console program, a 32-bit one, a
# DLL, no version block, a version block that says another version.
printf 'echo "not a launcher"\n' > "$dir/text.exe"
make_exe "$dir/console.exe" 1.0.9.0 --console
make_exe "$dir/x86.exe" 1.0.9.0 --x86
make_exe "$dir/library.exe" 1.0.9.0 --dll
make_exe "$dir/plain.exe" 1.0.9.0 --no-version
while read -r file message; do
  expect 1 "" "kestrova release: .*$file: $message" -- "$tool" release --key "$key" --version 1.0.9.0 "$dir/$file" "$bad"
done <<'CASES'
text.exe not a launcher build: not a Windows program \(no PE image\)
console.exe not a launcher build: a console program, launchers are GUI programs
x86.exe not a launcher build: a program for machine type 0x014C, launchers need x64 \(0x8664\)
library.exe not a launcher build: a DLL, not a program
plain.exe the build has no version block: build it from this tree \(KESTROVA_LAUNCHER_VERSION\)
CASES
expect 1 "" "kestrova release: .*Kestrova-Updater.exe: the build's version block says 1.0.9.0, not 1.0.9.1: release it as 1.0.9.0, or build it with -DKESTROVA_LAUNCHER_VERSION=1.0.9.1" -- \
  "$tool" release --key "$key" --version 1.0.9.1 "$exe" "$bad"
[ ! -e "$bad" ] || fail "a refused release wrote $bad"

# The largest build is accepted.
make_exe "$dir/largest.exe" 2.0.0.0 --size 33554432
expect 0 ".*" "" -- "$tool" release --key "$key" --version 2.0.0.0 "$dir/largest.exe" "$out"

# ---- usage -------------------------------------------------------------------
expect 2 "" "kestrova release: --key is required
usage: .*" -- "$tool" release --version 1.0.9.0 "$exe" "$out"
expect 2 "" "kestrova release: --version is required
usage: .*" -- "$tool" release --key "$key" "$exe" "$out"
expect 2 "" "kestrova release: missing operand
usage: .*" -- "$tool" release --key "$key" --version 1.0.9.0 "$exe"
expect 2 "" "kestrova release: unknown option --force
usage: .*" -- "$tool" release --key "$key" --version 1.0.9.0 --force "$exe" "$out"
expect 2 "" "kestrova release: --timestamp needs --authenticode PKCS12
usage: .*" -- "$tool" release --key "$key" --version=1.0.9.0 --timestamp=http://localhost/ "$exe" "$out"

finish "release"
