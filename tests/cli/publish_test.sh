#!/bin/bash
# Runs "kestrova publish" and "kestrova update" end to end: a patch folder
# published into a tree, served by an nginx of our own over loopback HTTPS,
# and installed into a client folder, then updated, interrupted, run offline
# and refused.
# usage: publish_test.sh PATH-TO-KESTROVA
source "$(dirname "$0")/lib/preamble.sh" "$@"
source "$(dirname "$0")/lib/served.sh"

# run CODE LAST-LINE-PATTERN -- COMMAND...: runs the command, compares its
# exit code and the last line of its standard output (extended regular
# expression); the outputs are kept in $out and $work/stderr.
run() {
  local code=$1 last=$2
  shift 3
  out=$("$@" 2>"$work/stderr")
  local got=$?
  [ "$got" = "$code" ] || fail "$* exited $got, expected $code: $out $(cat "$work/stderr")"
  [[ "$(printf '%s\n' "$out" | tail -n 1)" =~ ^${last}$ ]] || fail "$*: last line of [$out] does not match [$last]"
}

keys="$work/ключи"
mkdir -p "$keys"
# Throw-away keys: unsealed where keygen seals by default.
keygen=("$tool" keygen --no-passphrase)
pub=$("${keygen[@]}" --out "$keys/подпись.key") || fail "keygen"
other=$("${keygen[@]}" --out "$keys/other.key") || fail "keygen"

# ---- publish ---------------------------------------------------------------
patch="$work/патч v1"
mkdir -p "$patch/System-ru" "$patch/System-eu" "$patch/SysTextures" "$patch/Sounds"
for folder in System-ru System-eu; do
  for name in l2.exe engine.dll interface.u interface.xdat l2.ini plugins.ini; do
    echo "v1 $folder/$name" > "$patch/$folder/$name"
  done
done
echo "shared" > "$patch/SysTextures/Небо.utx"
echo "shared" > "$patch/Sounds/Небо.uax"
echo "default layout" > "$patch/System-eu/VORHAVEN_InterfaceUI.ini"
echo "default targets" > "$patch/System-ru/vorhaventargeticons.ini"
out_dir="$work/опубликовано"
run 0 "published v1: 16 files, .*" -- "$tool" publish --key "$keys/подпись.key" --release v1 "$patch" "$out_dir"
tree="$out_dir/downloads/duskmoore-update"
[ -f "$tree/client-manifest.json" ] || fail "no catalog written"
[ "$(ls "$tree/objects" | wc -l)" = 15 ] || fail "expected 15 distinct objects, found $(ls "$tree/objects" | wc -l)"
for object in "$tree/objects"/*; do
  [ "$(sha256sum < "$object" | cut -c1-64)" = "$(basename "$object")" ] || fail "object $object is not named by its digest"
done
payload=$(python3 -c 'import base64,json,sys; print(base64.b64decode(json.load(open(sys.argv[1]))["payload"]).decode())' \
  "$tree/client-manifest.json")
policies=$(python3 -c 'import json,sys
for f in json.loads(sys.argv[1])["files"]: print(f["path"], f["policy"])' "$payload")
grep -qx "System-eu/VORHAVEN_InterfaceUI.ini preserve_existing" <<<"$policies" || fail "preserved policy missing: $policies"
grep -qx "System-ru/vorhaventargeticons.ini preserve_existing" <<<"$policies" || fail "preserved policy missing: $policies"
[ "$(grep -c ' required$' <<<"$policies")" = 14 ] || fail "expected 14 required files: $policies"

# Refusals: nothing is published, with a message saying why.
refuse() {
  local what=$1 pattern=$2
  shift 2
  local before
  before=$(ls -R "$out_dir" | sha256sum)
  "$tool" publish --key "$keys/подпись.key" --release v1 "$@" > /dev/null 2>"$work/stderr"
  local got=$?
  [ "$got" = 1 ] || fail "$what: exit $got, expected 1"
  grep -Eq "$pattern" "$work/stderr" || fail "$what: message [$(cat "$work/stderr")] does not match [$pattern]"
  [ "$(ls -R "$out_dir" | sha256sum)" = "$before" ] || fail "$what: the tree changed"
}
cp -r "$patch" "$work/bad"
echo mine > "$work/bad/System-ru/User.ini"
refuse "personal file" "personal .*System-ru/User.ini" "$work/bad" "$out_dir"
rm "$work/bad/System-ru/User.ini"
mkdir "$work/bad/Maps"
refuse "unmanaged folder" "not a managed folder.*Maps" "$work/bad" "$out_dir"
rmdir "$work/bad/Maps"
mkdir "$work/bad/Sounds/sub"
refuse "nested folder" "directly inside.*Sounds/sub" "$work/bad" "$out_dir"
rmdir "$work/bad/Sounds/sub"
echo x > "$work/bad/loose.txt"
refuse "file at the top" "not a managed folder.*loose.txt" "$work/bad" "$out_dir"
rm "$work/bad/loose.txt"
ln -s "$work/bad/System-ru/l2.ini" "$work/bad/Sounds/link.uax"
refuse "link" "regular files.*Sounds/link.uax" "$work/bad" "$out_dir"
rm "$work/bad/Sounds/link.uax"
# Names Windows would open as another file or a device.
for name in "CON .ini" "WIND~ABC.INI" "WINDOW~1.INI"; do
  echo x > "$work/bad/System-eu/$name"
  refuse "name $name" "not a valid managed path: System-eu/$name" "$work/bad" "$out_dir"
  rm "$work/bad/System-eu/$name"
done
# Every missing required file at once, as clients spell it.
rm "$work/bad/System-eu/plugins.ini" "$work/bad/System-ru/l2.exe" "$work/bad/System-ru/interface.xdat"
expect 1 "" "kestrova publish: .*bad lacks files that every catalog must list \\(names match in any case\\):
  System-ru/L2.exe
  System-ru/Interface.xdat
  System-eu/Plugins.ini" -- "$tool" publish --key "$keys/подпись.key" --release v1 "$work/bad" "$out_dir"
echo back > "$work/bad/System-eu/plugins.ini"
echo back > "$work/bad/System-ru/l2.exe"
echo back > "$work/bad/System-ru/interface.xdat"
# Options launchers would refuse, said in the operator's terms (usage, nothing written).
long=$(printf 'r%.0s' $(seq 81))
expect 2 "" "kestrova publish: --release has 81 bytes; launchers take a label of 1 to 80 bytes
usage: .*" -- "$tool" publish --key "$keys/подпись.key" --release "$long" "$patch" "$out_dir"
expect 2 "" "kestrova publish: --obsolete System-ru/other.dll: launchers remove only system-ru/interface.guard, system-eu/interface.guard, system-ru/l2eguard.dll, system-eu/l2eguard.dll \\(in any case\\)
usage: .*" -- "$tool" publish --key "$keys/подпись.key" --release v1 \
  --obsolete "System-ru/other.dll=$(printf 'a%.0s' $(seq 64))" "$patch" "$out_dir"
expect 2 "" "kestrova publish: --obsolete System-ru/L2EGuard.dll: the SHA-256 must be 64 lower-case hexadecimal digits
usage: .*" -- "$tool" publish --key "$keys/подпись.key" --release v1 --obsolete=System-ru/L2EGuard.dll=xyz "$patch" "$out_dir"
expect 2 "" "kestrova publish: --release is required
usage: .*" -- "$tool" publish --key "$keys/подпись.key" "$patch" "$out_dir"
[ -e "$out_dir/downloads/duskmoore-update/client-manifest.json.partial" ] && fail "a refused publish left a file"

# ---- update ------------------------------------------------------------------
serve_site "$out_dir"

client="$work/Игра"
fresh_client "$client"
echo "player layout" > "$client/System-eu/Vorhaven_InterfaceUI.ini"
echo "player settings" > "$client/System-ru/user.ini"
update=("$tool" update --pub "$pub" --base "https://localhost:$origin/" --cdn "https://localhost:$cdn/"
        --ca "$work/tls/ca.pem")

run 0 "Ready to play: 16 created, 0 replaced, 0 removed, [0-9.]+ B downloaded, [0-9]+s" -- "${update[@]}" --lang en "$client"
[ "$(cat "$client/System-ru/l2.ini")" = "v1 System-ru/l2.ini" ] || fail "l2.ini not installed"
[ "$(cat "$client/Sounds/Небо.uax")" = "shared" ] || fail "shared content not installed"
[ "$(cat "$client/System-eu/Vorhaven_InterfaceUI.ini")" = "player layout" ] || fail "the player's layout was replaced"
[ "$(cat "$client/System-ru/vorhaventargeticons.ini")" = "default targets" ] || fail "missing preserved file not created"
[ "$(cat "$client/System-ru/user.ini")" = "player settings" ] || fail "personal file touched"
[ "$(grep -c 'GET /duskmoore-update/objects/' "$state/access.log")" = 15 ] || fail "objects were not fetched from the CDN once each"
grep -q 'GET /duskmoore-update/client-manifest.json' "$state/access.log" && fail "the catalog was asked of the CDN"

# The key given as a file, the folder given as L2.exe relative to the
# current folder, Russian from the environment.
echo "$pub" > "$keys/подпись.pub"
run 0 "Клиент готов к запуску: 0 created, 0 replaced, 0 removed, 0 B downloaded, [0-9]+s" -- \
  env -C "$client" LC_ALL=ru_RU.UTF-8 "$tool" update --pub="$keys/подпись.pub" --base "https://localhost:$origin/" \
  --cdn "https://localhost:$cdn/" --ca "$work/tls/ca.pem" System-eu/L2.exe

# A second release; a terminal sees the progress line.
cp -r "$patch" "$work/патч v2"
head -c 3000000 /dev/urandom > "$work/патч v2/SysTextures/Большая.utx"
echo "v2" > "$work/патч v2/System-ru/l2.ini"
run 0 "published v2: .*" -- "$tool" publish --key "$keys/подпись.key" --release v2 "$work/патч v2" "$out_dir"
chmod -R a+rX "$out_dir"
if command -v script >/dev/null; then
  script -qec "$(printf '%q ' "${update[@]}" --lang en "$client")" "$work/typescript" >/dev/null 2>&1 ||
    fail "update on a terminal failed: $(cat "$work/typescript")"
  # The bar: percentage, bytes, speed and the time left.
  grep -Eq $'\r''download  \[[#-]{10,24}\] [0-9]{1,3}%  .* / 2.9 MiB  .*/s  ([0-9]+s|[0-9]+m[0-9]{2}s|--) left' "$work/typescript" ||
    fail "no download progress on the terminal: $(tr '\r' '\n' < "$work/typescript")"
  grep -q 'Ready to play: 1 created, 1 replaced, 0 removed, 2.9 MiB downloaded' "$work/typescript" ||
    fail "no summary on the terminal: $(tr '\r' '\n' < "$work/typescript")"
else
  run 0 "Ready to play: .*" -- "${update[@]}" --lang en "$client"
fi
[ "$(cat "$client/System-ru/l2.ini")" = "v2" ] || fail "v2 not installed"
# Not a terminal: no bar at all.
run 0 "Ready to play: .*" -- "${update[@]}" --lang en "$client"
[ -s "$work/stderr" ] && fail "progress without a terminal: $(cat "$work/stderr")"
ls -d "$client"/Kestrova-Updater-Backup-* >/dev/null 2>&1 || fail "no backup archive"

# Ctrl+C during a slow download: cancelled, nothing left behind but the
# partial object in the state folder, which the next run completes with a
# Range request.
head -c 12000000 /dev/urandom > "$work/патч v2/Sounds/Долгий.uax"
run 0 "published v3: .*" -- "$tool" publish --key "$keys/подпись.key" --release v3 "$work/патч v2" "$out_dir"
chmod -R a+rX "$out_dir"
if grep -q '^ *limit_rate ' "$state/nginx.conf"; then
  sed -i 's/^\( *\)limit_rate .*;/\1limit_rate 3m;/' "$state/nginx.conf"
else
  sed -i 's/^http {/http {\n  limit_rate 3m;/' "$state/nginx.conf"
fi
# The reload is done once the workers of the old settings have left.
old_workers=$(pgrep -P "$(cat "$state/nginx.pid")")
nginx -p "$state" -c "$state/nginx.conf" -s reload 2>"$work/reload.txt" || fail "nginx reload: $(cat "$work/reload.txt")"
workers_gone() {
  local w
  for w in $old_workers; do kill -0 "$w" 2>/dev/null && return 1; done
  return 0
}
retry_for 30 workers_gone || fail "nginx kept its old workers after the reload"
before=$(cd "$client" && find . -type f -not -path './Kestrova-Updater-*' -not -path './.kestrova-updater/partial/*' -exec sha256sum {} + | sort)
"${update[@]}" --lang en "$client" > "$work/cancelled.txt" 2>&1 &
updater=$!
# Interrupted once the object's first bytes are on the disk (the catalog and
# the scan before it take seconds on a loaded machine).
download_started() { [ -n "$(find "$client/.kestrova-updater/partial" -type f -size +0 2>/dev/null)" ]; }
retry_for 120 download_started || fail "the slow download did not start: $(cat "$work/cancelled.txt")"
kill -INT "$updater"
wait "$updater"
code=$?
[ "$code" = 130 ] || fail "cancelled update exited $code: $(cat "$work/cancelled.txt")"
[ "$(tail -n 1 "$work/cancelled.txt")" = "Update canceled" ] || fail "cancelled outcome: $(cat "$work/cancelled.txt")"
after=$(cd "$client" && find . -type f -not -path './Kestrova-Updater-*' -not -path './.kestrova-updater/partial/*' -exec sha256sum {} + | sort)
[ "$before" = "$after" ] || fail "a cancelled download changed the client folder"
kept=$(find "$client/.kestrova-updater/partial" -type f -size +0 2>/dev/null | wc -l)
[ "$kept" -ge 1 ] || fail "the cancelled download kept nothing"
: > "$state/access.log"
run 0 "Ready to play: .*" -- "${update[@]}" --lang en "$client"
grep -q '"GET [^"]*/objects/[0-9a-f]* HTTP/1.1" 206 ' "$state/access.log" ||
  fail "the rest was not fetched with a Range request: $(cat "$state/access.log")"
[ ! -e "$client/.kestrova-updater/partial" ] || fail "partials left after a finished run"
ls -d "$client"/.Kestrova-* >/dev/null 2>&1 && fail "a transaction folder was left behind"

# --progress=json: one object per progress record, then the outcome with
# what the run changed as numbers (one file missing, one changed).
rm "$client/System-ru/l2.ini"
echo "edited by the player" > "$client/System-eu/l2.ini"
run 0 '\{"schema":1,"result":"ready","exit":0,"message":"Ready to play: .*","cause":"",.*\}' -- \
  "${update[@]}" --lang en --progress=json "$client"
python3 - "$out" <<'PY' || fail "progress records: $out"
import json, sys
lines = [json.loads(l) for l in sys.argv[1].splitlines()]
assert all(l["schema"] == 1 for l in lines), [l.get("schema") for l in lines]
phases = [l["phase"] for l in lines[:-1]]
assert phases[0] == "manifest" and phases[-1] == "finish", phases
assert {"phase", "path", "checked", "total", "updated", "pending", "received", "bytes", "started"} <= set(lines[1]), lines[1]
assert lines[-2]["checked"] == lines[-2]["total"] == 18, lines[-2]
last = lines[-1]
assert (last["created"], last["replaced"], last["removed"]) == (1, 1, 0), last
assert last["received"] == len("v2\n") + len("v1 System-eu/l2.ini\n"), last
assert isinstance(last["seconds"], int) and last["seconds"] >= 0, last
PY

# Offline: the previously verified patch is ready, and the cause is said.
nginx_stop "$state"
run 3 "Local patch verified. Offline. .*" -- "${update[@]}" --lang en "$client"
grep -Eq "^kestrova update: update server unavailable: .*(refused|connect).*" "$work/stderr" ||
  fail "offline without its cause: $(cat "$work/stderr")"
run 3 '\{"schema":1,"result":"offline","exit":3,.*"cause":"update server unavailable. [^"]*",.*\}' -- \
  "${update[@]}" --lang en --progress json "$client"
echo "edited" > "$client/System-ru/l2.ini"
run 1 "" -- "${update[@]}" --lang en "$client"
grep -q "update server unavailable" "$work/stderr" || fail "failure text: $(cat "$work/stderr")"
printf 'v2\n' > "$client/System-ru/l2.ini"

# Another key: the catalog is refused.
nginx_start "$state" "$out_dir" "$work/tls" "$origin" "$cdn" || fail "nginx did not restart"
run 1 "" -- "$tool" update --pub "$other" --base "https://localhost:$origin/" --ca "$work/tls/ca.pem" --lang en "$client"
grep -q "^kestrova update: Could not update the client." "$work/stderr" || fail "refusal text: $(cat "$work/stderr")"
# A missing object: the cause names the 404.
rm "$out_dir/downloads/duskmoore-update/objects/$(sha256sum < "$work/патч v2/Sounds/Долгий.uax" | cut -c1-64)"
rm -r "$client/Sounds/Долгий.uax" "$client/.kestrova-updater"
run 1 "" -- "${update[@]}" --cdn none --lang en "$client"
grep -q "HTTP 404" "$work/stderr" || fail "a missing object without its 404: $(cat "$work/stderr")"
expect 2 "" "kestrova update: --pub is required
usage: .*" -- "$tool" update --base "https://localhost:$origin/" "$client"
expect 2 "" "kestrova update: --progress takes json or none, not \"bar\"
usage: .*" -- "${update[@]}" --progress=bar "$client"

finish "publish and update"
