# A game running from the folder blocks the update: the run fails with
# "close the game before updating" before anything changes, in the
# interface language; once the game has ended the update goes through.
require UPDATER_EXE UIDRIVER L2_EXE

root=$(client_new "Игра")
exe=$(launcher_install "$root")
echo "sleep=120000 exit=0" >"$root/System-ru/l2-behaviour.txt"
win_start "$root/System-ru/L2.exe"
game=$WIN_PID
expect_ok "the game runs" wait_for 15 test -s "$root/System-ru/l2-started.txt"
before=$(cd "$root" && sha256sum System-ru/l2.ini System-eu/engine.dll)

launcher_start "$exe"
expect_box "English: the update waits for the game" \
  'Could not update the client.\nclose the game before updating' error 60
expect_ok "Play stays disabled" uidriver wait-button 113 disabled 1
launcher_stop
printf 'ru\n' >"$root/.kestrova-updater-language"
launcher_start "$exe"
expect_box "Russian: the update waits for the game" \
  'Не удалось обновить клиент.\nзакройте игру перед обновлением' error 60
expect_eq "nothing was changed" "$before" "$(cd "$root" && sha256sum System-ru/l2.ini System-eu/engine.dll)"

kill "$game" 2>/dev/null
win_wait "$game" 20 >/dev/null
uidriver click 112 >/dev/null
expect_ok "with the game closed the update goes through" uidriver wait-button 113 enabled 90
expect_patched "$root" "$E2E_PATCH"
launcher_stop
