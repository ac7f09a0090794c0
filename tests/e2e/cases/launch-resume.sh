# Cancel half way through a large object, then Check again: the partial
# object stays in the state folder, the second run asks for the rest with a
# Range request (nginx answers 206) and the client ends up updated, having
# been sent hardly more than the object once.
require UPDATER_EXE UIDRIVER L2_EXE KESTROVA

new_published "большой" --big-mib 64 || fail "the large patch is published" "$(tail -n 5 "$E2E_WORK/большой-publish.log")"
# 64 MiB at 8 MiB/s: half way comes after some four seconds.
serve "$WWW" 8m
root=$(client_new "Игра")
exe=$(launcher_install "$root")
big=$(find "$PATCH" -type f -size +32M | head -n 1)
digest=$(sha256sum "$big" | cut -c1-64)
size=$(stat -c %s "$big")
partial=$root/.kestrova-updater/partial/$digest
log=$E2E_STATE/nginx/access.log
half_way() { [[ $(stat -c %s "$partial" 2>/dev/null || echo 0) -ge $((size / 2)) ]]; }
: >"$log"

launcher_start "$exe"
expect_ok "window appears" uidriver wait-window 20
expect_ok "half of the large object arrives" wait_for 120 half_way
uidriver click 112 >/dev/null
expect_ok "the run ends after Cancel" uidriver wait-label 112 "Check for updates" 60
kept=$(stat -c %s "$partial" 2>/dev/null || echo 0)
expect_ok "the partial object is kept ($kept of $size bytes)" test "$kept" -ge $((size / 2)) -a "$kept" -lt "$size"
expect_missing "no pending folder" "$root/.Kestrova-Duskmoore-Updater-pending"

uidriver click 112 >/dev/null
expect_ok "Play is enabled after the second run" uidriver wait-button 113 enabled 120
expect_ok "no box after the second run" uidriver no-msgbox 2
expect_same_file "the large object is installed" "$big" "$root/${big#"$PATCH"/}"
expect_missing "no partial store after a finished run" "$root/.kestrova-updater/partial"
range=$(grep -c "\"GET [^\"]*/objects/$digest HTTP/1.1\" 206 " "$log")
expect_ok "nginx answered the rest with 206 ($range time(s))" test "$range" -ge 1
sent=$(awk -v d="/objects/$digest" '$7 ~ d { s += $10 } END { print s + 0 }' "$log")
expect_ok "bytes sent for the object: $sent of $size (at most 1.05 x)" \
  awk -v s="$sent" -v z="$size" 'BEGIN { exit !(s <= 1.05 * z) }'
launcher_stop
