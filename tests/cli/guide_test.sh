#!/bin/bash
# The operator guide, followed as a new operator would: every ```sh block of
# docs/operators.md runs in order, as written, in a fresh copy of the
# checkout, with the guide's names set to scratch folders and the origin and
# CDN an nginx of our own on loopback. Only what a person would type is
# given for them: the passphrases, the PKCS#12 password, and the test CA the
# scratch servers' certificate comes from (a real origin's is trusted by the
# system). Builds the tool and a release launcher, so it takes minutes.
# usage: guide_test.sh PATH-TO-KESTROVA   (the built tool is not used: the guide builds its own)
source "$(dirname "$0")/lib/preamble.sh" "$@"
source "$repo/scripts/lib/tls.sh"
source "$repo/scripts/lib/nginx.sh"
source "$cli/lib/pki.sh"
guide="$repo/docs/operators.md"
state="$work/nginx"
on_exit 'nginx_stop "$state" >/dev/null 2>&1'
chmod 755 "$work"

# ---- the operator's machine -------------------------------------------------
checkout="$work/checkout"
mkdir -p "$checkout"
(cd "$repo" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$checkout" 2>/dev/null)
[ -f "$checkout/CMakeLists.txt" ] || { echo "FAIL: could not copy the checkout" >&2; exit 1; }
export HOME="$work/оператор"
mkdir -p "$HOME/secure"
export KEY="$HOME/secure/updater.key" PUB="$HOME/updater.pub" PATCH="$HOME/patch-2027r1" SITE="$HOME/site"
export ORIGIN="$work/origin" CODESIGN="$HOME/secure/codesign.p12" CLIENT="$HOME/scratch-client"
export CDN_STORAGE="$ORIGIN/downloads" PREFIX="$HOME/.local" TRYOUT="$HOME/tryout"
export PATH="$PREFIX/bin:$PATH"
command -v kestrova >/dev/null && { echo "FAIL: a kestrova is on PATH before the guide installs one" >&2; exit 1; }

# What the operator types.
printf 'пароль оператора\n' > "$work/passphrase"
pki_setup "$work/pki" || { echo "FAIL: test PKI" >&2; exit 1; }
cp "$work/pki/подпись.p12" "$CODESIGN"
export PASSPHRASE_FILE="$work/passphrase" PKI="$work/pki"
kestrova() {
  local command=$1
  shift
  local typed=()
  case $command in
    keygen | sign | publish) typed=(--passphrase-file "$PASSPHRASE_FILE") ;;
    rekey) typed=(--passphrase-file "$PASSPHRASE_FILE" --new-passphrase-file "$PASSPHRASE_FILE") ;;
    release) typed=(--passphrase-file "$PASSPHRASE_FILE" --authenticode-password-file "$PKI/пароль.txt"
                    --authenticode-ca "$PKI/ca.pem") ;;
    update) typed=(--ca "$TEST_CA") ;;
  esac
  command kestrova "$command" "${typed[@]}" "$@"
}
export -f kestrova

# The patch, with a compatibility file, and a scratch client to update.
for folder in System-ru System-eu; do
  mkdir -p "$PATCH/$folder"
  for name in L2.exe Engine.dll Interface.u Interface.xdat L2.ini Plugins.ini; do
    echo "2027 r1 $folder/$name" > "$PATCH/$folder/$name"
  done
done
mkdir -p "$PATCH/Sounds"
echo "звук" > "$PATCH/Sounds/Гроза.uax"
echo "стандартная локализация" > "$PATCH/System-ru/Localization.ini"
head -c 10865 /dev/zero | tr '\0' 'k' > "$PATCH/System-ru/Kestrova-RU-Compat.ini"
mkdir -p "$CLIENT"/{System-ru,System-eu,Maps,Animations,SysTextures,Sounds}
for folder in System-ru System-eu; do
  echo core > "$CLIENT/$folder/Core.dll"
  echo steam > "$CLIENT/$folder/steam_api.dll"
done

# The origin and CDN: nginx over TLS serving what the guide copies to $ORIGIN.
tls_make "$work/tls" 2>/dev/null || { echo "FAIL: test certificates" >&2; exit 1; }
export TEST_CA="$work/tls/ca.pem" STAGING_CA="$work/tls/ca.pem"
mkdir -p "$ORIGIN" "$state"
chmod -R a+rX "$work/tls" "$ORIGIN"
origin_port=$(free_port $((20000 + RANDOM % 12000)))
cdn_port=$(free_port $((origin_port + 1)))
nginx_start "$state" "$ORIGIN" "$work/tls" "$origin_port" "$cdn_port" || { echo "FAIL: nginx did not start" >&2; exit 1; }
export SITE_URL="https://localhost:$origin_port/" CDN_URL="https://localhost:$cdn_port/"

# ---- every command block of the guide, in order -------------------------------
python3 - "$guide" "$work/blocks" <<'PY'
import os, re, sys
text = open(sys.argv[1], encoding="utf-8").read()
os.makedirs(sys.argv[2])
blocks = re.findall(r"^( *)```sh\n(.*?)^\1```$", text, flags=re.S | re.M)
for n, (indent, body) in enumerate(blocks):
    lines = [l[len(indent):] if l.startswith(indent) else l for l in body.splitlines()]
    open(os.path.join(sys.argv[2], "%02d.sh" % n), "w", encoding="utf-8").write("\n".join(lines) + "\n")
PY
count=$(ls "$work/blocks" | wc -l)
[ "$count" -ge 12 ] || fail "only $count command blocks found in the guide"
grep -q '```sh names' "$guide" || fail "the guide does not name its folders"
for block in "$work/blocks"/*.sh; do
  first=$(head -n 1 "$block")
  # Published files are served by nginx workers that may run as nobody.
  if (cd "$checkout" && timeout 1800 bash -euo pipefail "$block") > "$work/block.log" 2>&1; then
    echo "ok: $first"
  else
    fail "guide block [$first] failed: $(tail -n 15 "$work/block.log")"
  fi
  cat "$work/block.log" >> "$work/blocks.log"
  chmod -R a+rX "$ORIGIN" 2>/dev/null
done

# ---- what the guide promised ---------------------------------------------------
[ -x "$PREFIX/bin/kestrova" ] || fail "the tool was not installed into $PREFIX/bin"
[ -s "$PREFIX/share/man/man1/kestrova.1" ] || fail "the manual page was not installed"
exe="$checkout/build/launcher-1.0.9.0/app/windows/Kestrova-Updater.exe"
if [ -f "$exe" ]; then
  size=$(stat -c %s "$exe")
  [ "$size" -lt 4000000 ] || fail "the release launcher is $size bytes: not stripped"
  x86_64-w64-mingw32-objdump -h "$exe" | grep -q '\.debug_info' && fail "the release launcher carries debug sections"
  x86_64-w64-mingw32-objdump -h "$exe.debug" | grep -q '\.debug_info' || fail "no debug information kept beside it"
  documented=$(grep -oE 'this tree: [0-9,]+ bytes' "$guide" | tr -dc 0-9)
  # The size in the guide is this tree's, within 10 %.
  [ -n "$documented" ] && [ $((size * 10 > documented * 9 && size * 10 < documented * 11)) = 1 ] ||
    fail "the guide says ${documented:-no size}, the build has $size bytes"
else
  fail "no release launcher at $exe"
fi
[ -f "$checkout/build/launcher-1.0.9.0/tools/kestrova.exe" ] || fail "no kestrova.exe"
# Before it signed, the release showed what the real build carries.
grep -A4 -x "settings built into build/launcher-1.0.9.0/app/windows/Kestrova-Updater.exe:" "$work/blocks.log" > "$work/carried.txt"
[ "$(sed -n 2,4p "$work/carried.txt")" = "  site host    www.duskmoore.example
  CDN host     cdn.duskmoore.example
  client page  https://www.duskmoore.example/full-client.html" ] ||
  fail "the release did not show the build's settings: $(cat "$work/carried.txt")"
grep -Eq "^  updater key  SHA256:[0-9a-f]{16} \($(tr -d ' \n' < "$PUB")\), the key of --key$" "$work/carried.txt" ||
  fail "the release did not show the build's key: $(cat "$work/carried.txt")"
[ -f "$CLIENT/.kestrova-updater/verified-manifest.json" ] || fail "the scratch client was not updated"
[ -f "$TRYOUT/site/downloads/duskmoore-update/client-manifest.json" ] || fail "the try-out patch was not published"
cmp -s "$CLIENT/Sounds/Гроза.uax" "$PATCH/Sounds/Гроза.uax" || fail "the scratch client lacks the patch"
expect 0 "ok tree; catalog .*; launcher version=1.0.9.0 .*" "" -- "$PREFIX/bin/kestrova" check --pub "$PUB" "$ORIGIN"
osslsigncode verify -CAfile "$PKI/ca.pem" -in "$ORIGIN/downloads/Kestrova-Updater-1.0.9.0.exe" > /dev/null 2>&1 ||
  fail "the served launcher build is not Authenticode-signed"
grep -q 'GET /duskmoore-update/objects/' "$state/access.log" || fail "the CDN was never asked for an object"

finish "operator guide"
