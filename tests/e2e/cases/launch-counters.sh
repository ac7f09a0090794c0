# The panel's counters after a scan that fails at its last file, in less
# time than the progress throttle lets through twice: the last snapshot of
# the scan still reaches the window before the end of the run, so CHECKED
# reads all files but the failing one instead of the first snapshot's 0.
require UPDATER_EXE UIDRIVER L2_EXE

manifest=$E2E_WWW/downloads/duskmoore-update/client-manifest.json
mapfile -t files < <(python3 -c '
import base64, json, sys
envelope = json.load(open(sys.argv[1]))
for f in json.loads(base64.b64decode(envelope["payload"]))["files"]:
    print(f["path"])' "$manifest")
total=${#files[@]}
last=${files[total - 1]}
expect_ne "the catalog lists files" 0 "$total"

root=$(client_new "Игра")
# The last file the scan examines is a link to a folder: refused there.
mkdir -p "$CLIENTS/чужая папка"
rm -rf "${root:?}/$last"
ln -s "$CLIENTS/чужая папка" "$root/$last"
launcher_open "$root"
if read_box 60; then
  # The path as the launcher names it (winpath would resolve the link).
  expect_contains "the scan fails at its last file" "$BOX_TEXT" \
    "links and reparse points are unsupported: $(winpath "$root")\\${last//\//\\}"
else
  fail "the scan fails at its last file" "no box"
fi
expect_ok "Check and update is back" uidriver wait-label 112 "Check for updates" 5
shot=$(screenshot failed-scan)
expect_ok "CHECKED reads $((total - 1)) / $total" wait_for 5 uidriver panel-text 59 429 258 28 20 650 "$((total - 1)) / $total"
expect_fails "CHECKED does not read the first snapshot's 0 / $total" \
  uidriver panel-text 59 429 258 28 20 650 "0 / $total"
# The comparison itself tells texts apart: the label beside it is not a value.
expect_fails "the panel check tells other texts apart" uidriver panel-text 59 429 258 28 20 650 "$total / $total"
launcher_stop
rm -f "$root/$last"
