#!/bin/bash
# Every problem at once, and --json: publish names everything wrong with a
# patch in one run and refuses to replace a catalog signed with another key
# unless told; verify names every file that does not match; check, verify
# and publish write their summary and problems as one JSON object.
# usage: report_test.sh PATH-TO-KESTROVA
source "$(dirname "$0")/lib/preamble.sh" "$@"
keys="$work/ключи"
mkdir -p "$keys"
pub=$("$tool" keygen --no-passphrase --out "$keys/a.key" 2>/dev/null) || fail "keygen"
next=$("$tool" keygen --no-passphrase --out "$keys/b.key" 2>/dev/null) || fail "keygen"

# json_is JSON PYTHON-EXPRESSION...: the text is one JSON object (bound to
# j) for which every expression holds.
json_is() {
  python3 - "$@" <<'PY'
import json, sys
j = json.loads(sys.argv[1])
for test in sys.argv[2:]:
    if not eval(test):
        sys.exit("does not hold: %s\nin %s" % (test, json.dumps(j, ensure_ascii=False)))
PY
}

patch="$work/патч"
mkdir -p "$patch/System-ru" "$patch/System-eu" "$patch/Sounds"
for folder in System-ru System-eu; do
  for name in L2.exe Engine.dll Interface.u Interface.xdat L2.ini Plugins.ini; do echo "$folder $name" >"$patch/$folder/$name"; done
done
echo "гром" >"$patch/Sounds/Гром.uax"
site="$work/сайт"
catalog="$site/downloads/duskmoore-update/client-manifest.json"

# ---- publish: every problem of a patch in one run, nothing written ------------
bad="$work/плохой патч"
cp -r "$patch" "$bad"
mkdir "$bad/Maps" "$bad/Sounds/sub"
echo x >"$bad/loose.txt"
echo mine >"$bad/System-ru/User.ini"
ln -s "$bad/System-ru/L2.ini" "$bad/Sounds/link.uax"
rm "$bad/System-ru/L2.exe" "$bad/System-eu/Plugins.ini"
managed='not a managed folder \(only System-ru, System-eu, SysTextures and Sounds can be published\)'
regular='only regular files directly inside the managed folders can be published'
expect 1 "" "kestrova publish: $managed: Maps
kestrova publish: $managed: loose.txt
kestrova publish: personal settings files are never published: System-ru/User.ini
kestrova publish: $regular: Sounds/link.uax
kestrova publish: $regular: Sounds/sub
kestrova publish: .*плохой патч lacks files that every catalog must list \(names match in any case\):
  System-ru/L2.exe
  System-eu/Plugins.ini
kestrova publish: .*плохой патч: 6 problems; nothing was published" -- \
  "$tool" publish --key "$keys/a.key" --release r1 "$bad" "$site"
[ -e "$site" ] && fail "a refused publish wrote $site"
# The same as JSON: one object on standard output, nothing on standard error.
expect 1 '\{.*\}' "" -- "$tool" publish --key "$keys/a.key" --release r1 --json "$bad" "$site"
json_is "$got_out" 'j["schema"] == 1 and j["command"] == "publish" and j["exit"] == 1 and j["result"] == "failed"' \
  '[p.get("path") for p in j["problems"]][:5] == ["Maps", "loose.txt", "System-ru/User.ini", "Sounds/link.uax", "Sounds/sub"]' \
  'len(j["problems"]) == 6 and "System-eu/Plugins.ini" in j["problems"][5]["message"]' ||
  fail "publish --json of a bad patch"

# A good patch, as JSON.
expect 0 '\{.*\}' "" -- "$tool" publish --key "$keys/a.key" --release r1 --json "$patch" "$site"
json_is "$got_out" 'j["result"] == "ok" and j["exit"] == 0 and j["problems"] == []' \
  'j["release"] == "r1" and j["files"] == 13 and j["obsolete"] == 0 and j["key"] == "'"$pub"'"' \
  'j["bytes"] == '"$(cat "$patch"/*/* | wc -c) and j[\"catalog\"].endswith(\"client-manifest.json\")" ||
  fail "publish --json of a good patch"

# ---- publish with another key than the current catalog's ------------------------
before=$(sha256sum <"$catalog")
expect 1 "" "kestrova publish: .*client-manifest.json \(the catalog launchers get now\) does not verify with key $next \(catalog signature verification failed\): launchers that carry the key it was signed with would refuse the new catalog. Sign with that key, or give --new-key when the launchers players run carry this one" -- \
  "$tool" publish --key "$keys/b.key" --release r2 --lang en "$patch" "$site"
# Together with the patch's own problems.
expect 1 "" "(kestrova publish: .*
)+kestrova publish: .*does not verify with key $next .*
kestrova publish: .*: 7 problems; nothing was published" -- "$tool" publish --key "$keys/b.key" --release r2 --lang en "$bad" "$site"
[ "$(sha256sum <"$catalog")" = "$before" ] || fail "a refused key change replaced the catalog"
expect 0 "published r2: .*key $next.*" "kestrova publish: warning: replacing a catalog signed with another key \(--new-key\): .*" -- \
  "$tool" publish --key "$keys/b.key" --release r2 --new-key "$patch" "$site"
expect 0 "ok catalog .*" "" -- "$tool" check --pub "$next" "$catalog"
# The same key again needs nothing more (the releases signed with the old
# key make no deltas, and that is said).
expect 0 "published r3: .*" "(kestrova publish: .*left out of the deltas.*)?" -- "$tool" publish --key "$keys/b.key" --release r3 "$patch" "$site"

# ---- check --json ------------------------------------------------------------------
expect 0 '\{.*\}' "" -- "$tool" check --pub "$next" --profile standard --json "$site"
json_is "$got_out" 'j["command"] == "check" and j["result"] == "ok" and j["kind"] == "tree"' \
  '{k: j["catalog"][k] for k in ("release", "files", "bytes", "profile", "objects")} == {"release": "r3", "files": 13, "bytes": '"$(cat "$patch"/*/* | wc -c)"', "profile": "standard", "objects": 13}' \
  'all(isinstance(j["catalog"][k], int) for k in ("compressed", "deltas"))' \
  '"launcher" not in j and j["problems"] == []' || fail "check --json of a good tree"
objects="$site/downloads/duskmoore-update/objects"
gone=$(sha256sum <"$patch/Sounds/Гром.uax" | cut -c1-64)
rm "$objects/$gone"
expect 1 '\{.*\}' "" -- "$tool" check --pub "$next" --json "$site"
json_is "$got_out" 'j["exit"] == 1 and len(j["problems"]) == 1' \
  'j["problems"][0]["path"].endswith("objects/'"$gone"'") and j["problems"][0]["message"].endswith(": missing")' ||
  fail "check --json of a tree with a missing object"
expect 0 '\{.*\}' "" -- "$tool" check --pub "$next" --profile compat --json "$catalog"
json_is "$got_out" 'j["kind"] == "catalog" and j["catalog"]["profile"] == "compat" and j["catalog"]["files"] == 13' ||
  fail "check --json of a catalog"
expect 1 '\{.*\}' "" -- "$tool" check --pub "$pub" --lang en --json "$catalog"
json_is "$got_out" 'j["problems"] == [{"message": "catalog signature verification failed", "path": "'"$catalog"'"}]' ||
  fail "check --json of a catalog signed with another key"

# ---- verify: every file that does not match, as text and as JSON ----------------
client="$work/Игра"
mkdir -p "$client"/{Maps,Animations,SysTextures}
cp -r "$patch"/* "$client/"
for folder in System-ru System-eu; do
  echo core >"$client/$folder/Core.dll"
  echo steam >"$client/$folder/steam_api.dll"
done
expect 0 '\{.*\}' "" -- "$tool" verify --pub "$next" --catalog "$catalog" --lang en --json "$client"
json_is "$got_out" 'j["result"] == "ok" and j["files"] == 13 and j["message"] == "All files are up to date. Ready to play."' \
  'j["root"] == "'"$client"'" and j["problems"] == []' || fail "verify --json of a matching folder"
echo changed >>"$client/System-ru/Engine.dll"
# After the launcher's texts, the tool's own command for the button they name.
here="here: kestrova update --pub $next --base https://SITE/ $client does what Check for updates does"
expect 1 "" "kestrova verify: check for updates to repair System-ru/Engine.dll
$here" -- \
  "$tool" verify --pub "$next" --catalog "$catalog" --lang en "$client"
echo changed >>"$client/System-eu/L2.ini"
rm "$client/Sounds/Гром.uax"
expect 1 "" "kestrova verify: check for updates to repair System-ru/Engine.dll
kestrova verify: check for updates to repair System-eu/L2.ini
kestrova verify: check for updates to repair Sounds/Гром.uax
kestrova verify: .*Игра: 3 files do not match the catalog
$here" -- "$tool" verify --pub "$next" --catalog "$catalog" --lang en "$client"
expect 1 '\{.*\}' "" -- "$tool" verify --pub "$next" --catalog "$catalog" --lang ru --json "$client"
json_is "$got_out" '[p["path"] for p in j["problems"]] == ["System-ru/Engine.dll", "System-eu/L2.ini", "Sounds/Гром.uax"]' \
  'j["problems"][0]["message"] == "нужна проверка и обновление: System-ru/Engine.dll"' || fail "verify --json of a changed folder"
# What stops "Play" before any file is looked at is one problem, as before.
mkdir "$client/.Kestrova-Duskmoore-Updater-pending"
expect 1 "" "kestrova verify: an update was interrupted. Select Check for updates to recover
$here" -- \
  "$tool" verify --pub "$next" --catalog "$catalog" --lang en "$client"
rmdir "$client/.Kestrova-Duskmoore-Updater-pending"
expect 2 "" "kestrova verify: --verbose and --json exclude each other .*
usage: .*" -- "$tool" verify --pub "$next" --catalog "$catalog" --verbose --json "$client"

finish "reports"
