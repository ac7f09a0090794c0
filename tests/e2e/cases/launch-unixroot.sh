# A game folder outside the Wine prefix, reached through Z: (the drive that
# maps the Unix root), as Linux game managers keep their games: Wine marks
# the root of Z: as a reparse point, and that root alone is let through. The
# launcher takes the folder, updates and verifies it, and Play starts the
# game from it; a folder reached through a link below Z:\ is still no client.
require UPDATER_EXE UIDRIVER L2_EXE

unix_games=$E2E_STATE/unix-games
rm -rf "$unix_games"
mkdir -p "$unix_games/Игры"
[[ $(realpath -- "$unix_games") == "$unix_games" ]] || skip "the build folder's path holds a link"
root=$unix_games/Игры/Duskmoore
python3 "$KESTROVA_REPO/tests/e2e/make_client.py" client "$root" --game "$L2_EXE" >&2
zroot=$(winpath "$root")
expect_eq "the client folder is named through Z:" "Z:" "${zroot:0:2}"

launcher_open "$root"
expect_ok "the automatic check ends with Play enabled" uidriver wait-button 113 enabled 90
expect_ok "no box after the update" uidriver no-msgbox 1
expect_patched "$root" "$E2E_PATCH"
expect_same_file "the verified catalog is recorded in the folder on Z:" \
  "$E2E_WWW/downloads/duskmoore-update/client-manifest.json" "$root/.kestrova-updater/verified-manifest.json"
screenshot ready >/dev/null

# Check again: the folder is verified as up to date (and recorded anew).
verified=$root/.kestrova-updater/verified-manifest.json
recorded=$(stat -c %y "$verified")
recorded_again() { [[ $(stat -c %y "$verified") != "$recorded" ]]; }
sleep 0.1
uidriver click 112 >/dev/null
expect_ok "the second check records the folder again" wait_for 60 recorded_again
expect_ok "the second check ends with Play enabled" uidriver wait-button 113 enabled 60
expect_ok "no box after the second check" uidriver no-msgbox 1
archives=("$root"/Kestrova-Updater-Backup-*)
expect_eq "the second check changed nothing" 1 "${#archives[@]}"

# Play (English system language: System-eu). A short run ends in the notice.
echo "sleep=300 exit=0" >"$root/System-eu/l2-behaviour.txt"
uidriver click 113 >/dev/null
expect_ok "the game starts from the folder on Z:" wait_for 15 test -s "$root/System-eu/l2-started.txt"
expect_eq "in its own folder" "$(winpath "$root/System-eu")" "$(tr -d '\r\n' <"$root/System-eu/l2-started.txt")"
if read_box 30; then
  expect_contains "the exit is reported" "$BOX_TEXT" "l2.exe exited with code 0x00000000 after "
  expect_contains "the notice names the log on Z:" "$BOX_TEXT" "Log: $zroot\\Kestrova-Duskmoore-launch.log"
else
  fail "the exit is reported" "no box"
fi
expect_contains "the start is logged" "$(cat "$root/Kestrova-Duskmoore-launch.log")" "  Started l2.exe"
launcher_stop

# The same folder through a link below the root of Z:: no client.
ln -s "$unix_games/Игры" "$unix_games/ссылка"
before=$(cd "$root" && find . -type f | sort | xargs -d '\n' sha256sum)
launcher_start "$unix_games/ссылка/Duskmoore/Kestrova-Updater.exe"
expect_ok "window appears for the folder behind the link" uidriver wait-window 20
expect_ok "no check: Check and update is disabled" uidriver wait-button 112 disabled 5
expect_ok "Play is disabled" uidriver wait-button 113 disabled 1
expect_ok "no box" uidriver no-msgbox 3
screenshot behind-link >/dev/null
launcher_stop
expect_eq "nothing in the folder changed" "$before" "$(cd "$root" && find . -type f | sort | xargs -d '\n' sha256sum)"
rm -f "$unix_games/ссылка"
