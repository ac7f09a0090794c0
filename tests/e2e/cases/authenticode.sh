# A launcher release signed with Authenticode: "kestrova release
# --authenticode" signs a 1.0.9.0 build with a code-signing certificate made
# here, the release record describes the signed bytes, and 1.0.8.0 (the
# harness's exe) downloads exactly those bytes, verifies them and hands over
# to them under Wine.
require UPDATER_EXE UIDRIVER KESTROVA L2_EXE
tool_has release || skip "kestrova release is not built"
"$KESTROVA" help release 2>/dev/null | grep -q -- '--authenticode' || skip "kestrova release has no --authenticode"
command -v osslsigncode >/dev/null || skip "osslsigncode is not installed (scripts/deps)"

cache=$(local_appdata)/Kestrova/DuskmooreLauncher
rm -rf "$cache"

unsigned=$(newer_launcher_build)
if [[ -z $unsigned || ! -f $unsigned ]]; then
  fail "the 1.0.9.0 launcher builds" "$(grep -E 'error|FAILED' "$E2E_WORK/newer-build.log" | head -n 5)"
  return 0
fi

# A code-signing CA and the operators' certificate in a PKCS#12 file.
pki=$E2E_WORK/pki
mkdir -p "$pki"
source "$KESTROVA_REPO/scripts/lib/pki.sh"
pki_config "$pki"
if ! pki_make "$pki" ca "/CN=Kestrova e2e code signing CA" ca_ext 2 ||
   ! pki_make "$pki" code "/CN=Kestrova Duskmoore Operators" code_ext 2 ca; then
  fail "openssl makes the code-signing certificate"
  return 0
fi
printf 'пароль сертификата' >"$pki/password.txt"
openssl pkcs12 -export -inkey "$pki/code.key" -in "$pki/code.pem" -certfile "$pki/ca.pem" \
  -passout "file:$pki/password.txt" -out "$pki/подпись.p12" >/dev/null 2>&1

www=$E2E_WORK/www
cp -a "$E2E_WWW" "$www"
expect_ok "kestrova release signs and publishes 1.0.9.0" \
  "$KESTROVA" release --key "$E2E_KEY" --version 1.0.9.0 --authenticode "$pki/подпись.p12" \
  --authenticode-password-file "$pki/password.txt" --authenticode-ca "$pki/ca.pem" "$unsigned" "$www"
published=$www/downloads/Kestrova-Updater-1.0.9.0.exe
expect_exists "the signed build is published" "$published"
expect_ne "... and differs from the unsigned build" "$(sha256sum <"$unsigned" | cut -c1-64)" \
  "$(sha256sum <"$published" | cut -c1-64)"
expect_ok "osslsigncode verifies the published build" osslsigncode verify -CAfile "$pki/ca.pem" -in "$published"
sha=$(sha256sum <"$published" | cut -c1-64)
expect_contains "the signed record names the signed bytes" \
  "$(sed -E 's/.*"payload":"([^"]*)".*/\1/' "$www/downloads/duskmoore-update/launcher-manifest.json" | base64 -d)" \
  "\"sha256\":\"$sha\",\"size\":$(stat -c %s "$published")}"
expect_contains "the signed build is still 1.0.9.0" "$(uidriver resources "$(winpath "$published")")" "version 1.0.9.0"
serve "$www" || { fail "nginx serves the case's tree"; return 0; }

# The game folder on C: (the root of Z: carries the reparse-point attribute).
drive_root=$WINEPREFIX/drive_c/Кейс-authenticode
rm -rf "$drive_root"
root=$drive_root/Игра
python3 "$KESTROVA_REPO/tests/e2e/make_client.py" client "$root" --game "$L2_EXE" --patched "$E2E_PATCH" >&2
exe=$(launcher_install "$root")

launcher_start "$exe"
win_wait "$LAUNCHER_PID" 90
expect_eq "1.0.8.0 hands over to the signed 1.0.9.0 and ends" 0 "$?"
expect_ok "the signed launcher's window shows" uidriver wait-window 30
expect_same_file "the staged build is the signed build, byte for byte" "$published" "$cache/$sha.exe"
expect_contains "... running from the cache in child mode" "$(ps -eo args | grep -i -- "$sha.exe" | grep -v grep)" \
  "--kestrova-launcher-child"
expect_ok "the signed launcher checks the game folder: Play is enabled" uidriver wait-button 113 enabled 60
shot=$(screenshot signed-launcher)
uidriver close >/dev/null
expect_ok "the signed launcher closes" uidriver wait-gone 20

rm -rf "$cache" "$drive_root"
