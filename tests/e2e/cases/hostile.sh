# The launcher against a server and a disk that fight back, through the real
# window: a catalog signed with another key, a signed catalog whose path
# leaves its folder, an object whose content does not match its name, and a
# managed folder swapped for a link. The first three end in the update box
# with the reason, the last in a window that does not take the folder for a
# client; Play stays disabled and nothing in the client folder or beside it
# changes.
require UPDATER_EXE UIDRIVER L2_EXE KESTROVA

catalog=downloads/duskmoore-update/client-manifest.json

# payload_of ENVELOPE: the signed catalog's payload, unverified.
payload_of() {
  python3 -c 'import base64, json, sys; sys.stdout.buffer.write(base64.b64decode(json.load(open(sys.argv[1]))["payload"]))' "$1"
}

# tree_like NAME: a copy of the default published tree; prints its folder.
tree_like() {
  local www=$E2E_WORK/$1-www
  rm -rf "$www"
  cp -r "$E2E_WWW" "$www"
  chmod -R a+rX "$www"
  echo "$www"
}

# state_of DIR: every entry below DIR with the digest of each file (links
# are listed, never followed). The partial store in a client's state folder
# is left out: a refused run keeps there the objects it had fetched and
# verified, for the next try (the state folder itself is listed only by
# what else it holds).
state_of() {
  (cd "$1" && find . -mindepth 1 \( -path '*/.kestrova-updater/partial' -prune \) \
    -o \( -type d -name .kestrova-updater \) \
    -o \( -type l -printf '%p -> %l\n' \) -o \( -type d -printf '%p/\n' \) \
    -o \( -type f -exec sha256sum {} + \) | sort)
}

# refused NAME ROOT REASON: one launcher run in ROOT against what is served
# now ends in the update box naming REASON; nothing below CLIENTS changed.
refused() {
  local name=$1 root=$2 reason=$3 before after
  before=$(state_of "$CLIENTS")
  launcher_open "$root" "$name: window appears"
  if read_box 90; then
    expect_contains "$name: the update box" "$BOX_TEXT" "Could not update the client.\\n"
    expect_contains "$name: the reason" "$BOX_TEXT" "$reason"
    expect_eq "$name: an error box" error "$BOX_ICON"
  else
    fail "$name: the update box" "no box"
  fi
  expect_ok "$name: Play stays disabled" uidriver wait-button 113 disabled 5
  launcher_stop
  # The launcher itself was copied in by launcher_install; leave it out.
  after=$(state_of "$CLIENTS" | grep -v 'Kestrova-Updater\.exe$')
  before=$(grep -v 'Kestrova-Updater\.exe$' <<<"$before")
  expect_eq "$name: nothing in or beside the client changed" "$before" "$after"
}

# Another key's signature.
"$KESTROVA" keygen --no-passphrase --out "$E2E_WORK/stranger.key" >/dev/null 2>&1 </dev/null
www=$(tree_like stranger)
payload_of "$E2E_WWW/$catalog" >"$E2E_WORK/payload.json"
"$KESTROVA" sign --key "$E2E_WORK/stranger.key" "$E2E_WORK/payload.json" "$www/$catalog.new" </dev/null &&
  mv "$www/$catalog.new" "$www/$catalog" && chmod a+r "$www/$catalog"
serve "$www"
refused "another key" "$(client_new "Чужой ключ")" "catalog signature verification failed"

# A path that climbs out of its folder, signed with the right key.
www=$(tree_like escape)
python3 - "$E2E_WORK/payload.json" "$E2E_WORK/escape.json" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
doc["files"].append({"path": "System-ru/../../escape.ini", "sha256": "0" * 64, "size": 1, "policy": "required"})
json.dump(doc, open(sys.argv[2], "w"))
PY
"$KESTROVA" sign --key "$E2E_KEY" "$E2E_WORK/escape.json" "$www/$catalog.new" </dev/null &&
  mv "$www/$catalog.new" "$www/$catalog" && chmod a+r "$www/$catalog"
serve "$www"
refused "escaping path" "$(client_new "Побег")" "invalid catalog entry"
expect_missing "escaping path: nothing written above the client" "$CLIENTS/escape.ini"

# An object whose content is not what its name says.
www=$(tree_like object)
digest=$(python3 -c 'import json, sys
for f in json.load(open(sys.argv[1]))["files"]:
    if f["path"] == "System-ru/engine.dll": print(f["sha256"])' "$E2E_WORK/payload.json")
printf 'not the engine\n' >"$www/downloads/duskmoore-update/objects/$digest"
serve "$www"
refused "mismatched object" "$(client_new "Подмена")" "SHA-256 mismatch"
expect_eq "mismatched object: no work folder is left" "" \
  "$(cd "$CLIENTS/Подмена" && ls -d .Kestrova-Updater-prep-* .Kestrova-Duskmoore-Updater-pending 2>/dev/null)"

# A managed folder swapped for a link to a folder outside the client: the
# launcher beside it does not take the folder for a client at all (no
# automatic check, no box, neither Check nor Play enabled).
serve "$E2E_WWW"
root=$(client_new "Ссылка")
mkdir -p "$CLIENTS/снаружи"
printf 'player data\n' >"$CLIENTS/снаружи/keep.txt"
rm -rf "$root/SysTextures"
ln -s "$CLIENTS/снаружи" "$root/SysTextures"
before=$(state_of "$CLIENTS")
launcher_open "$root" "linked folder: window appears"
expect_ok "linked folder: no check, no box" uidriver no-msgbox 5
expect_ok "linked folder: Check and update is disabled" uidriver wait-button 112 disabled 5
expect_ok "linked folder: Play is disabled" uidriver wait-button 113 disabled 5
launcher_stop
expect_eq "linked folder: nothing in or beside the client changed" \
  "$(grep -v 'Kestrova-Updater\.exe$' <<<"$before")" "$(state_of "$CLIENTS" | grep -v 'Kestrova-Updater\.exe$')"
