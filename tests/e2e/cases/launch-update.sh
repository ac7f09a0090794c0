# A fresh client folder with the launcher beside it: the check starts by
# itself, the update is applied and recorded, and Play ends up enabled with
# the keyboard focus, the status and a full bar on the screen.
require UPDATER_EXE UIDRIVER L2_EXE KESTROVA WINDOW_STATE

root=$(client_new "Игра")
plain=$(client_new "Эталон")
launcher_open "$root"
expect_ok "the automatic check ends with Play enabled" uidriver wait-button 113 enabled 90
expect_ok "no box after a successful update" uidriver no-msgbox 1
expect_ok "Play has the keyboard focus" win_run "$WINDOW_STATE" wait-focus 113 5
expect_eq "Check and update reads as before" "button 112 enabled Check for updates" \
  "$(uidriver buttons | grep '^button 112 ')"

expect_patched "$root" "$E2E_PATCH"
for system in System-ru System-eu; do
  expect_same_file "the player's $system/Vorhaven_InterfaceUI.ini is kept" \
    "$plain/$system/Vorhaven_InterfaceUI.ini" "$root/$system/Vorhaven_InterfaceUI.ini"
done
archives=("$root"/Kestrova-Updater-Backup-*)
expect_exists "the transaction is archived in the client root" "${archives[0]}"
expect_same_file "the verified catalog is the served envelope" \
  "$E2E_WWW/downloads/duskmoore-update/client-manifest.json" "$root/.kestrova-updater/verified-manifest.json"
expect_missing "no pending folder is left" "$root/.Kestrova-Duskmoore-Updater-pending"
expect_eq "no work folder is left" "" "$(cd "$root" && ls -d .Kestrova-Updater-prep-* 2>/dev/null)"

window_origin
shot=$(screenshot ready)
expect_design_pixel "the bar is full at its left end" "$shot" 62 347 "242 198 135"
expect_design_pixel "the bar is full at its right end" "$shot" 938 347 "242 198 135"
expect_design_pixel "Play is drawn enabled" "$shot" 835 575 "235 196 134"

launcher_stop
