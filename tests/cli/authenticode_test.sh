#!/bin/bash
# "kestrova release --authenticode": the launcher build is signed with a
# code-signing certificate made here with openssl, the signature is checked
# with osslsigncode, and the signed release record describes exactly the
# signed bytes. A time-stamping service of our own runs on loopback.
# usage: authenticode_test.sh PATH-TO-KESTROVA
source "$(dirname "$0")/lib/preamble.sh" "$@"
# What release shows of the build before it signs (these builds carry no record).
shown='settings built into .*'
for need in osslsigncode openssl python3; do
  command -v "$need" >/dev/null || { echo "FAIL: $need is not installed (scripts/deps)" >&2; exit 1; }
done
tsa_pid=
on_exit '[ -n "$tsa_pid" ] && stop_pid "$tsa_pid" 2'
dir="$work/подпись сборки"
pki="$dir/сертификаты"
mkdir -p "$pki"
# ---- a code-signing CA, a certificate for the operators, a time-stamp unit ----
source "$cli/lib/pki.sh"
pki_setup "$pki" || { echo "FAIL: openssl cannot make the test PKI" >&2; exit 1; }

# Windows programs to sign, one per version.
for v in 1.0.9.0 1.0.10.0 1.0.11.0 1.0.12.0; do make_exe "$dir/Kestrova-Updater-$v.exe" "$v"; done
exe="$dir/Kestrova-Updater-1.0.9.0.exe"
key="$dir/ключ.key"
pub=$("$tool" keygen --no-passphrase --out "$key" 2>/dev/null) || { echo "FAIL: keygen" >&2; exit 1; }

# record_matches EXE RECORD: the record's payload names the SHA-256 and size
# of EXE, and its signature verifies with openssl against the key.
record_matches() {
  local exe=$1 record=$2
  sed -E 's/.*"payload":"([^"]*)".*/\1/' "$record" | base64 -d >"$work/payload" || return 1
  sed -E 's/.*"signature":"([^"]*)".*/\1/' "$record" | base64 -d >"$work/signature" || return 1
  local sha size
  sha=$(sha256sum "$exe" | cut -c1-64)
  size=$(stat -c %s "$exe")
  grep -q "\"sha256\":\"$sha\",\"size\":$size}" "$work/payload" || return 1
  printf '%b' "$(printf '302a300506032b6570032100%s' "$pub" | sed 's/../\\x&/g')" >"$work/pub.der"
  openssl pkey -pubin -inform DER -in "$work/pub.der" -out "$work/pub.pem" 2>/dev/null &&
    openssl pkeyutl -verify -pubin -inkey "$work/pub.pem" -rawin -in "$work/payload" -sigfile "$work/signature" \
      >/dev/null 2>&1
}

# ---- a signed release ----------------------------------------------------------
site="$dir/сайт"
expect 0 ".*" "" -- "$tool" release --key "$key" --version 1.0.9.0 --authenticode "$pki/подпись.p12" \
  --authenticode-password-file "$pki/пароль.txt" --authenticode-ca "$pki/ca.pem" "$exe" "$site"
published="$site/downloads/Kestrova-Updater-1.0.9.0.exe"
record="$site/downloads/duskmoore-update/launcher-manifest.json"
[[ $got_out =~ "Authenticode: signed with ".*", verified" ]] || fail "no Authenticode line: $got_out"
cmp -s "$exe" "$published" && fail "the published build is not signed"
osslsigncode verify -CAfile "$pki/ca.pem" -in "$published" >"$work/verify.txt" 2>&1 ||
  fail "osslsigncode does not verify the published build: $(tail -n 3 "$work/verify.txt")"
grep -q "Kestrova Duskmoore Operators" "$work/verify.txt" || fail "the signer is not the operators' certificate"
record_matches "$published" "$record" || fail "the release record does not describe the signed build"
[ "$(stat -c %a "$published")" = 644 ] || fail "the signed build is not world-readable"

# The same build released again: without its signature the published build
# is this one, so nothing is signed or written (no password needed even).
before=$(find "$site" -type f -exec sha256sum {} + | sort)
for password in "--authenticode-password-file=$pki/пароль.txt" ""; do
  expect 0 "$shown
launcher 1.0.9.0 is published already with these bytes \(signed before; without its signature it is this build\): nothing to do" "" -- \
    "$tool" release --key "$key" --version 1.0.9.0 --authenticode "$pki/подпись.p12" ${password:+"$password"} \
    --authenticode-ca "$pki/ca.pem" "$exe" "$site"
done
[ "$(find "$site" -type f -exec sha256sum {} + | sort)" = "$before" ] || fail "releasing the same signed build again changed the site"
# Its signature is checked again: against another CA it is refused.
expect 1 "" "kestrova release: .*Kestrova-Updater-1.0.9.0.exe: the signed build does not verify:(
.*)+" -- "$tool" release --key "$key" --version 1.0.9.0 --authenticode "$pki/подпись.p12" \
  --authenticode-ca "$pki/other-ca.pem" "$exe" "$site"
# Another build under the same version is still refused, signed or not.
make_exe "$dir/other-1.0.9.0.exe" 1.0.9.0 --size 4096
expect 1 "$shown" "kestrova release: .*Kestrova-Updater-1.0.9.0.exe is published already with other bytes .*" -- \
  "$tool" release --key "$key" --version 1.0.9.0 --authenticode "$pki/подпись.p12" \
  --authenticode-password-file "$pki/пароль.txt" --authenticode-ca "$pki/ca.pem" "$dir/other-1.0.9.0.exe" "$site"
expect 1 "$shown" "kestrova release: .*Kestrova-Updater-1.0.9.0.exe is published already with other bytes .*" -- \
  "$tool" release --key "$key" --version 1.0.9.0 "$exe" "$site"
[ "$(find "$site" -type f -exec sha256sum {} + | sort)" = "$before" ] || fail "a refused release changed the site"

# ---- with a time stamp from a service on loopback --------------------------------
cat >"$work/tsa.py" <<'PY'
# A minimal RFC 3161 time-stamping service over HTTP: openssl ts answers.
import http.server, os, subprocess, sys, tempfile, time
port_file, pki = sys.argv[1], sys.argv[2]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with tempfile.TemporaryDirectory() as t:
            query, reply = os.path.join(t, "q"), os.path.join(t, "r")
            open(query, "wb").write(body)
            ok = subprocess.run(["openssl", "ts", "-reply", "-config", pki + "/openssl.cnf", "-queryfile", query,
                                 "-signer", pki + "/tsa.pem", "-inkey", pki + "/tsa.key", "-chain", pki + "/ca.pem",
                                 "-out", reply], cwd=pki, capture_output=True).returncode == 0
            data = open(reply, "rb").read() if ok else b""
        self.send_response(200 if ok else 500)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
server.timeout = 0.5
open(port_file, "w").write(str(server.server_address[1]))
deadline = time.time() + 120  # stops by itself
while time.time() < deadline:
    server.handle_request()
PY
python3 "$work/tsa.py" "$work/tsa.port" "$pki" &
tsa_pid=$!
retry_for 10 test -s "$work/tsa.port" || fail "the time-stamping service did not start"
tsa_url="http://127.0.0.1:$(cat "$work/tsa.port")/"
expect 0 ".*" "" -- "$tool" release --key "$key" --version 1.0.10.0 --authenticode "$pki/подпись.p12" \
  --authenticode-password-file "$pki/пароль.txt" --authenticode-ca "$pki/ca.pem" --timestamp "$tsa_url" "$dir/Kestrova-Updater-1.0.10.0.exe" "$site"
stamped="$site/downloads/Kestrova-Updater-1.0.10.0.exe"
osslsigncode verify -CAfile "$pki/ca.pem" -TSA-CAfile "$pki/ca.pem" -in "$stamped" >"$work/verify.txt" 2>&1 ||
  fail "the time-stamped build does not verify: $(tail -n 3 "$work/verify.txt")"
grep -q "Timestamp Server Signature verification: ok" "$work/verify.txt" || fail "no valid time stamp in the build"
record_matches "$stamped" "$record" || fail "the record does not describe the time-stamped build"
stop_pid "$tsa_pid" 2
tsa_pid=
# Released again with the time-stamping service gone: nothing is signed, so
# nothing asks it; the record that named 1.0.10.0 stays as it was.
expect 0 "$shown
launcher 1.0.10.0 is published already with these bytes \(signed before; .*\): nothing to do" "" -- \
  "$tool" release --key "$key" --version 1.0.10.0 --authenticode "$pki/подпись.p12" \
  --authenticode-password-file "$pki/пароль.txt" --authenticode-ca "$pki/ca.pem" --timestamp "$tsa_url" \
  "$dir/Kestrova-Updater-1.0.10.0.exe" "$site"
record_matches "$stamped" "$record" || fail "the record changed on a release that had nothing to do"

# ---- refusals: nothing is published ------------------------------------------------
refused() {
  local what=$1 err=$2
  shift 2
  local before
  before=$(find "$site" -type f -exec sha256sum {} + | sort)
  expect 1 "" "$err" -- "$tool" release --key "$key" --version 1.0.11.0 "$@"
  [ "$(find "$site" -type f -exec sha256sum {} + | sort)" = "$before" ] || fail "$what: the site changed"
  [ -e "$site/downloads/Kestrova-Updater-1.0.11.0.exe" ] && fail "$what: a build was published"
}
exe="$dir/Kestrova-Updater-1.0.11.0.exe"
refused "wrong password" "kestrova release: .*osslsigncode could not sign .*(
.*)+" \
  --authenticode "$pki/подпись.p12" --authenticode-password-file "$pki/неверный.txt" "$exe" "$site"
refused "untrusted signer" "kestrova release: .*the signed build does not verify:(
.*)+" \
  --authenticode "$pki/подпись.p12" --authenticode-password-file "$pki/пароль.txt" \
  --authenticode-ca "$pki/other-ca.pem" "$exe" "$site"
refused "private CA not named" "kestrova release: .*the signed build does not verify:(
.*)+
\\(a certificate from a private CA verifies with --authenticode-ca FILE, the CA's certificate in PEM\\)" \
  --authenticode "$pki/подпись.p12" --authenticode-password-file "$pki/пароль.txt" "$exe" "$site"
refused "time stamp unreachable" "kestrova release: .*osslsigncode could not sign .*(
.*)+" \
  --authenticode "$pki/подпись.p12" --authenticode-password-file "$pki/пароль.txt" \
  --timestamp "http://127.0.0.1:$(free_port 39000)/" "$exe" "$site"
# What the command line can fix is a usage error, found before anything is signed.
before=$(find "$site" -type f -exec sha256sum {} + | sort)
while IFS='|' read -r options message; do
  eval "set -- $options"
  expect 2 "" "kestrova release: ${message# }
usage: kestrova release .*" -- "$tool" release --key "$key" --version 1.0.11.0 "$@" "$exe" "$site"
done <<CASES
--authenticode "$pki/подпись.p12" | .*no terminal to ask for the password of .* on: give --authenticode-password-file FILE
--authenticode "$pki/подпись.p12" --authenticode-password-file "$pki/пароль.txt" --timestamp file:///etc/passwd | --timestamp needs an http:// or https:// address: file:///etc/passwd
--authenticode "$pki/нет.p12" --authenticode-password-file "$pki/пароль.txt" | --authenticode: .*нет.p12: No such file or directory
--authenticode "$pki/подпись.p12" --authenticode-password-file "$pki/нет.txt" | --authenticode-password-file: .*нет.txt: No such file or directory
--authenticode "$pki/подпись.p12" --authenticode-password-file "$pki/пароль.txt" --authenticode-ca "$pki" | --authenticode-ca: .*: Is a directory
CASES
[ "$(find "$site" -type f -exec sha256sum {} + | sort)" = "$before" ] || fail "a usage error changed the site"
echo "not a program" >"$dir/text.exe"
refused "not an executable" "kestrova release: .*text.exe: not a launcher build: not a Windows program \\(no PE image\\)" \
  --authenticode "$pki/подпись.p12" --authenticode-password-file "$pki/пароль.txt" "$dir/text.exe" "$site"
expect 2 "" "kestrova release: --timestamp needs --authenticode PKCS12
usage: .*" -- "$tool" release --key "$key" --version 1.0.11.0 --timestamp "$tsa_url" "$exe" "$site"
expect 2 "" "kestrova release: missing operand
usage: .*" -- "$tool" release --key "$key" --version 1.0.11.0 --authenticode "$exe" "$site"

# Paths are arguments, never shell text: names with shell syntax are plain names.
odd="$dir/\$(touch pwned); \`touch pwned2\` -x"
mkdir -p "$odd"
cp "$pki/подпись.p12" "$odd/-p12"
cp "$dir/Kestrova-Updater-1.0.12.0.exe" "$odd/build.exe"
pushd "$odd" >/dev/null || exit 1
expect 0 ".*" "" -- "$tool" release --key "$key" --version 1.0.12.0 --authenticode -p12 \
  --authenticode-password-file "$pki/пароль.txt" --authenticode-ca "$pki/ca.pem" build.exe "$odd/site"
popd >/dev/null || exit 1
[ -e "$dir/pwned" ] || [ -e "$odd/pwned" ] || [ -e pwned ] || [ -e pwned2 ] && fail "a path ran as a command"
osslsigncode verify -CAfile "$pki/ca.pem" -in "$odd/site/downloads/Kestrova-Updater-1.0.12.0.exe" >/dev/null 2>&1 ||
  fail "the build signed from odd paths does not verify"

finish "Authenticode"
