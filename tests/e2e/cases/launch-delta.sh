# A player on the previous release: the update fetches a delta against the
# installed text table instead of the whole file (nginx's log shows the
# delta asked for, and neither the whole object nor the compressed one), and
# the folder ends verified with Play enabled.
require UPDATER_EXE UIDRIVER L2_EXE KESTROVA

table=SysTextures/Таблица.dat
v1=$(patch_new "v1") || fail "the first release's patch is made"
v2=$E2E_WORK/v2
# A text table of some 2 MiB in both releases; the second changes 1 % of its lines.
python3 - "$v1/$table" "$v2/$table" <<'PY'
import os, sys
lines = [f"{i}\tпредмет {i % 311}\tцена {i * 7919 % 100003}\tописание предмета номер {i}\n" for i in range(30000)]
os.makedirs(os.path.dirname(sys.argv[1]), exist_ok=True)
open(sys.argv[1], "w", encoding="utf-8").write("".join(lines))
for i in range(0, len(lines), 100):
    lines[i] = lines[i].replace("цена", "новая цена")
os.makedirs(os.path.dirname(sys.argv[2]), exist_ok=True)
open(sys.argv[2] + ".new", "w", encoding="utf-8").write("".join(lines))
PY
cp -a "$v1/." "$v2/"
mv "$v2/$table.new" "$v2/$table"
site=$E2E_WORK/site
mkdir -p "$site/downloads"
publish "$v1" "$site" "v1" >"$E2E_WORK/v1-publish.log" 2>&1 || fail "the first release is published" "$(tail -n 5 "$E2E_WORK/v1-publish.log")"
root=$(client_new "Игра" --patched "$v1")
publish "$v2" "$site" "v2" >"$E2E_WORK/v2-publish.log" 2>&1 || fail "the second release is published" "$(tail -n 5 "$E2E_WORK/v2-publish.log")"
serve "$site"

# The table's whole object, its compressed form and its delta, as served.
read -r whole compressed delta < <(python3 - "$site/downloads/duskmoore-update/client-manifest.json" "$table" <<'PY'
import base64, json, sys
doc = json.loads(base64.b64decode(json.load(open(sys.argv[1]))["payload"]))
entry = next(f for f in doc["files"] if f["path"] == sys.argv[2])
deltas = entry.get("deltas") or [{}]
print(entry["sha256"], entry.get("compressed", {}).get("sha256", "-"), deltas[0].get("sha256", "-"))
PY
)
expect_ne "the catalog lists a delta for the table" "-" "${delta:--}"

log=$E2E_STATE/nginx/access.log
: >"$log"
launcher_open "$root"
expect_ok "the automatic check ends with Play enabled" uidriver wait-button 113 enabled 90
expect_ok "no box after the update" uidriver no-msgbox 1
expect_patched "$root" "$v2"
fetched=$(grep -c "\"GET [^\"]*/objects/$delta HTTP/1.1\" 200 " "$log")
expect_eq "the delta is fetched once" 1 "$fetched"
expect_eq "the whole table is not fetched" 0 "$(grep -c "/objects/$whole " "$log")"
expect_eq "its compressed form is not fetched" 0 "$(grep -c "/objects/$compressed " "$log")"
sent=$(awk -v d="/objects/$delta" '$7 ~ d { s += $10 } END { print s + 0 }' "$log")
size=$(stat -c %s "$v2/$table")
expect_ok "bytes sent for the table: $sent of $size (under 2 %)" awk -v s="$sent" -v z="$size" 'BEGIN { exit !(s * 50 < z) }'
expect_missing "no partial store after a finished run" "$root/.kestrova-updater/partial"
launcher_stop
