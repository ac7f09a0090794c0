#!/bin/bash
# Usage errors: an option value that cannot be what the option takes exits
# 2 with the problem named and the usage, before anything is requested,
# read or written, and the same condition gets the same code in every
# command. A new key's passphrase has at least 12 characters.
# usage: usage_test.sh PATH-TO-KESTROVA
source "$(dirname "$0")/lib/preamble.sh" "$@"
listener_pid=
on_exit '[ -n "$listener_pid" ] && stop_pid "$listener_pid" 2'
dir="$work/ключи"
mkdir -p "$dir"

pub=$("$tool" keygen --no-passphrase --out "$dir/plain.key" 2>/dev/null) || fail "keygen"
echo "$pub" >"$dir/key.pub"
printf 'пароль от ключа, длинный\n' >"$dir/пароль.txt"
"$tool" keygen --out "$dir/sealed.key" --passphrase-file "$dir/пароль.txt" >/dev/null || fail "keygen sealed"
printf 'not a certificate\n' >"$dir/not-pem.crt"
printf '{}' >"$dir/payload.json"

# A listener on loopback that notes every connection made to it: a usage
# error must be found before the first one.
cat >"$work/listen.py" <<'PY'
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0))
s.listen(16)
s.settimeout(0.5)
open(sys.argv[1] + ".port", "w").write(str(s.getsockname()[1]))
deadline = time.time() + 300  # stops by itself
while time.time() < deadline:
    try:
        c, _ = s.accept()
    except socket.timeout:
        continue
    open(sys.argv[1], "a").write("connection\n")
    c.close()
PY
python3 "$work/listen.py" "$work/connections" &
listener_pid=$!
retry_for 10 test -s "$work/connections.port" || fail "the listener did not start"
port=$(cat "$work/connections.port")
base="https://localhost:$port/"

client="$work/Игра"
mkdir -p "$client"/{System-ru,System-eu,Maps,Animations,SysTextures,Sounds}
for folder in System-ru System-eu; do
  echo core >"$client/$folder/Core.dll"
  echo steam >"$client/$folder/steam_api.dll"
done

# ---- update, check, verify: every option checked before the network ------------
# Each line: the command's options after "kestrova", then (after " | ") the
# first line of standard error, an extended regular expression.
while IFS='|' read -r options message; do
  eval "set -- $options"
  expect 2 "" "kestrova $1: ${message# }
usage: kestrova $1 .*
Try 'kestrova $1 --help'." -- "$tool" "$@" --lang en "$client"
done <<CASES
update --pub 1234 --base $base | --pub: invalid updater verification key
update --pub "$dir/plain.key" --base $base | --pub: .*plain.key is a private key file: --pub takes the verification key .*
update --pub "$dir/sealed.key" --base $base | --pub: .*sealed.key is a private key file: .*
update --pub "$dir/нет.pub" --base $base | --pub: .*нет.pub: No such file or directory
update --pub "$dir/key.pub" --base localhost:$port | --base takes an https:// address \\(launchers speak nothing else\\), not "localhost:$port"
update --pub $pub --base http://localhost:$port/ | --base takes an https:// address .*, not "http://localhost:$port/"
update --pub $pub --base "https://local host:$port/" | --base: the request address .* contains a space or a control character
update --pub $pub --base $base --cdn http://localhost:$port/ | --cdn takes an https:// address .*, not "http://localhost:$port/"
update --pub $pub --base $base --ca "$dir/нет.pem" | --ca: .*нет.pem: No such file or directory
update --pub $pub --base $base --ca "$dir/not-pem.crt" | --ca: .*not-pem.crt holds no CA certificate in PEM form \\(a "-----BEGIN CERTIFICATE-----" block\\)
update --pub $pub --base $base --ca "$dir" | --ca: .*: Is a directory
check --pub 1234 | --pub: invalid updater verification key
check --pub "$dir/plain.key" | --pub: .*plain.key is a private key file: .*
verify --pub 1234 | --pub: invalid updater verification key
verify --pub "$dir/sealed.key" | --pub: .*sealed.key is a private key file: .*
CASES
[ -e "$work/connections" ] && fail "a usage error was found only after $(wc -l <"$work/connections") connection(s)"
[ -e "$client/.kestrova-updater" ] && fail "a usage error wrote the state folder"

# The same address accepted: the connection is made (so the check above
# could fail), and the outcome is no usage error.
expect 1 "" ".*" -- "$tool" update --pub "$pub" --base "$base" --connect-limit 5 --lang en "$client"
retry_for 10 test -s "$work/connections" || fail "the listener saw no connection from a good command line"

# ---- a sealed key with no terminal and no passphrase file: 2 everywhere --------
make_exe "$work/launcher.exe" 1.0.9.0
patch="$work/патч"
mkdir -p "$patch/System-ru" "$patch/System-eu"
for folder in System-ru System-eu; do
  for name in l2.exe engine.dll interface.u interface.xdat l2.ini plugins.ini; do echo "$name" >"$patch/$folder/$name"; done
done
while IFS='|' read -r options message; do
  eval "set -- $options"
  expect 2 "" "kestrova $1: ${message# }
usage: kestrova $1 .*" -- "$tool" "$@"
done <<CASES
keygen --out "$dir/new.key" | no terminal to ask for the passphrase on: .*
sign --key "$dir/sealed.key" "$dir/payload.json" "$work/signed.json" | .*sealed.key is encrypted and there is no terminal to ask for its passphrase on: give --passphrase-file FILE
publish --key "$dir/sealed.key" --release r1 "$patch" "$work/site" | cannot read the signing key: .*sealed.key is encrypted and there is no terminal .*
release --key "$dir/sealed.key" --version 1.0.9.0 "$work/launcher.exe" "$work/site" | .*sealed.key is encrypted and there is no terminal .*
rekey --key "$dir/sealed.key" --out "$dir/new.key" --no-passphrase | .*sealed.key is encrypted and there is no terminal .*
sign --key "$dir/sealed.key" --passphrase-file "$dir/нет.txt" "$dir/payload.json" "$work/signed.json" | .*нет.txt: No such file or directory
publish --key "$dir/нет.key" --release r1 "$patch" "$work/site" | cannot read the signing key: .*нет.key: No such file or directory
sign --key "$dir/key.pub" "$dir/payload.json" "$work/signed.json" | .*key.pub: not a kestrova private key file
keygen --out "$dir/new.key" --passphrase-file "$dir/нет.txt" | .*нет.txt: No such file or directory
CASES
for made in "$dir/new.key" "$work/signed.json" "$work/site"; do [ -e "$made" ] && fail "a usage error wrote $made"; done
# A wrong passphrase is no usage error.
printf 'совсем не тот пароль\n' >"$dir/другой.txt"
expect 1 "" "kestrova sign: .*wrong passphrase.*" -- \
  "$tool" sign --key "$dir/sealed.key" --passphrase-file "$dir/другой.txt" "$dir/payload.json" "$work/signed.json"

# ---- a new key's passphrase: at least 12 characters, not bytes -----------------
while read -r chars text; do
  printf '%s\n' "$text" >"$dir/short.txt"
  expect 1 "" "kestrova keygen: the passphrase has $chars characters; a new key's needs at least 12" -- \
    "$tool" keygen --out "$dir/short.key" --passphrase-file "$dir/short.txt"
  expect 1 "" "kestrova rekey: the passphrase has $chars characters; a new key's needs at least 12" -- \
    "$tool" rekey --key "$dir/plain.key" --out "$dir/short.key" --new-passphrase-file "$dir/short.txt"
done <<'CASES'
11 elevenchars
11 одиннадцать
1 x
CASES
[ -e "$dir/short.key" ] && fail "a short passphrase sealed a key"
printf 'двенадцать!!\n' >"$dir/twelve.txt"
expect 0 "[0-9a-f]{64}" "" -- "$tool" keygen --out "$dir/twelve.key" --passphrase-file "$dir/twelve.txt"
expect 0 "$pub" "" -- "$tool" rekey --key "$dir/plain.key" --out "$dir/twelve-rekeyed.key" --new-passphrase-file "$dir/twelve.txt"
# The key sealed under it signs.
expect 0 "" "" -- "$tool" sign --key "$dir/twelve.key" --passphrase-file "$dir/twelve.txt" "$dir/payload.json" "$work/signed.json"

finish "usage"
