# The game language: EN on a Russian system switches the interface at once,
# selects System-eu for Play and is remembered in the folder for the next
# start; a language file that cannot be written gives the warning in the
# newly chosen language, and the choice still applies.
require UPDATER_EXE UIDRIVER L2_EXE

root=$(client_new "Игра" --patched "$E2E_PATCH")
exe=$(launcher_install "$root")
file=$root/.kestrova-updater-language
russian_start() { LC_ALL=ru_RU.UTF-8 launcher_start "$exe"; uidriver wait-window 20 >/dev/null; }

russian_start
expect_ok "a Russian system starts in Russian" uidriver wait-label 113 "Играть" 5
expect_ok "the check makes the folder ready" uidriver wait-button 113 enabled 60
expect_missing "no language file before a choice" "$file"
uidriver click 115 >/dev/null
expect_ok "EN relabels Play at once" uidriver wait-label 113 "Play" 5
labels=$(uidriver buttons)
for want in "button 116 enabled Download client" "button 110 enabled Website" "button 111 enabled Help" \
    "button 109 enabled Select folder" "button 112 enabled Check for updates" "button 114 enabled RU" \
    "button 115 enabled EN"; do
  expect_contains "English label: ${want#button }" "$labels" "$want"
done
expect_eq "the choice is stored as en and a line feed" "en" "$(cat "$file")"
expect_eq "the language file is three bytes" 3 "$(stat -c %s "$file")"
expect_ok "the switch keeps Play enabled" uidriver wait-button 113 enabled 1
window_origin
shot=$(screenshot english)
expect_design_pixel "EN is drawn as the active language" "$shot" 530 575 "104 80 52"
expect_design_pixel "RU is drawn normal" "$shot" 468 575 "36 38 45"

echo "sleep=0 exit=5" >"$root/System-eu/l2-behaviour.txt"
uidriver click 113 >/dev/null
expect_ok "Play starts the System-eu game" wait_for 15 test -s "$root/System-eu/l2-started.txt"
expect_missing "not the System-ru one" "$root/System-ru/l2-started.txt"
read_box 30 && expect_contains "the exit box is English" "$BOX_TEXT" "l2.exe exited with code 0x00000005 after "
launcher_stop

russian_start
expect_ok "the next start on a Russian system is English from the file" uidriver wait-label 113 "Play" 5
expect_ok "and checks the folder" uidriver wait-button 113 enabled 60
launcher_stop

# The file's name taken by a folder: the choice applies, the warning says why.
rm -f "$file"
mkdir "$file"
russian_start
expect_ok "without a readable file the system language holds" uidriver wait-label 113 "Играть" 5
expect_ok "ready again" uidriver wait-button 113 enabled 60
uidriver click 115 >/dev/null
expect_box "storing fails: the warning in English" \
  'Your language was selected but could not be saved for next time.\nthe language setting is not a regular file' warning
expect_ok "storing fails: English applies anyway" uidriver wait-label 113 "Play" 5
expect_contains "under the warning the window is English already" "$BOX_BUTTONS" "button 109 enabled Select folder"
uidriver click 114 >/dev/null
expect_box "storing fails: the warning in Russian" \
  'Язык выбран, но не удалось сохранить его для следующего запуска.\nфайл настроек языка не является обычным файлом' warning
expect_ok "storing fails: Russian applies anyway" uidriver wait-label 113 "Играть" 5
expect_ok "storing fails: Play stays enabled" uidriver wait-button 113 enabled 1
launcher_stop
rmdir "$file"
