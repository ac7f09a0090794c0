# The harness's own fixtures, as the launcher will meet them: the default
# tree is signed with the key built into the exe, origin and CDN serve it to
# WinHTTP byte for byte, and the stand-in folders are what they claim to be
# (a --patched client is up to date against that catalog, a plain one not).
require KESTROVA E2EPROBE L2_EXE
manifest=$E2E_WWW/downloads/duskmoore-update/client-manifest.json
[[ -f $manifest ]] || skip "no published default tree (kestrova publish not built yet?)"

out=$("$KESTROVA" check --pub "$E2E_PUB" --lang en "$manifest" 2>&1)
expect_eq "the default catalog verifies with the exe's key" 0 "$?"
expect_contains "the default catalog is the e2e release" "$out" "e2e 1"

kestrova_keygen "$KESTROVA" "$E2E_WORK/other.key" >"$E2E_WORK/other.pub" 2>"$E2E_WORK/keygen.log"
expect_eq "another key can be made" 1 "$(grep -Ecx '[0-9a-f]{64}' "$E2E_WORK/other.pub")"
expect_fails "the default catalog does not verify with another key" \
  "$KESTROVA" check --pub "$E2E_WORK/other.pub" --lang en "$manifest"

# Every object, from the CDN; one of them from the origin as well.
objects=("$E2E_WWW"/downloads/duskmoore-update/objects/*)
expect_ne "the tree holds content objects" 0 "${#objects[@]}"
bad_names=() bad_sizes=()
for obj in "${objects[@]}"; do
  digest=$(basename "$obj")
  [[ $(sha256sum <"$obj" | cut -d' ' -f1) == "$digest" ]] || bad_names+=("$digest")
  got=$(win_run "$E2EPROBE" get "${CDN_URL}duskmoore-update/objects/$digest")
  rc=$?
  [[ $got == "status 200 bytes $(stat -c %s "$obj")" ]] || bad_sizes+=("$digest: exit $rc: $got")
done
expect_eq "each object is named by the SHA-256 of its content" "" "${bad_names[*]}"
expect_eq "the CDN serves each object whole" "" "${bad_sizes[*]}"
first=${objects[0]}
expect_eq "the origin serves objects below downloads/" "status 200 bytes $(stat -c %s "$first")" \
  "$(win_run "$E2EPROBE" get "${ORIGIN_URL}downloads/duskmoore-update/objects/$(basename "$first")")"
expect_eq "the CDN has no catalog of its own outside downloads/" "status 404 bytes" \
  "$(win_run "$E2EPROBE" get "${CDN_URL}downloads/duskmoore-update/client-manifest.json" | cut -d' ' -f1-3)"

if tool_has verify; then
  fresh=$(client_new "Клиент")
  patched=$(client_new "Клиент обновлённый" --patched "$E2E_PATCH")
  expect_ok "a --patched client is up to date" \
    "$KESTROVA" verify --pub "$E2E_PUB" --catalog "$manifest" "$patched"
  expect_fails "a plain client needs the update" \
    "$KESTROVA" verify --pub "$E2E_PUB" --catalog "$manifest" "$fresh"
  expect_same_file "the player's interface layout survives --patched" \
    "$fresh/System-ru/Vorhaven_InterfaceUI.ini" "$patched/System-ru/Vorhaven_InterfaceUI.ini"
fi
