# "Select folder" behind the dialog: the shell's folder dialog cannot be
# worked from outside, so picker_launcher runs the real window with the
# dialog's answers taken from its command line. A folder that is no client
# gets the warning (in the interface language) and changes nothing; a
# System-eu folder stands for its client root; a language picked before any
# folder is stored for the chosen one; without one, the folder's own choice
# is loaded; a cancelled dialog does nothing.
require UIDRIVER L2_EXE PICKER

first=$(client_new "Первая игра" --patched "$E2E_PATCH")
second=$(client_new "Вторая игра" --patched "$E2E_PATCH")
printf 'en\n' >"$second/.kestrova-updater-language"
mkdir -p "$CLIENTS/Пустая папка"
picker=$E2E_WORK/Kestrova-Updater-picker.exe
cp "$PICKER" "$picker"

LC_ALL=ru_RU.UTF-8 launcher_start "$picker" - "$(winpath "$CLIENTS/Пустая папка")" \
  "$(winpath "$first/System-eu")" "$(winpath "$first/Maps")" "$(winpath "$second")"
expect_ok "window appears without a folder" uidriver wait-window 20
buttons=$(uidriver buttons)
expect_contains "no folder: Check and update disabled" "$buttons" "button 112 disabled"
expect_contains "no folder: Play disabled" "$buttons" "button 113 disabled"
expect_contains "no folder: Select folder enabled" "$buttons" "button 109 enabled"

uidriver click 115 >/dev/null
expect_ok "EN without a folder switches the interface" uidriver wait-label 109 "Select folder" 5
uidriver click 109 >/dev/null
expect_box "an empty folder: the English warning" \
  'The full Duskmoore client was not found here.\nSelect the folder where you extracted the game. Use Download client to get the full client.' warning
expect_ok "an empty folder: still no folder" uidriver wait-button 112 disabled 1

uidriver click 109 >/dev/null
expect_ok "System-eu of a client: the check runs and ends ready" uidriver wait-button 113 enabled 60
expect_eq "the pending English choice is stored in that root" "en" "$(cat "$first/.kestrova-updater-language" 2>/dev/null)"
expect_ok "the interface stays English" uidriver wait-label 113 "Play" 1
echo "sleep=0 exit=9" >"$first/System-eu/l2-behaviour.txt"
uidriver click 113 >/dev/null
expect_ok "Play starts the game of the chosen root's System-eu" wait_for 15 test -s "$first/System-eu/l2-started.txt"
read_box 30 && expect_contains "exit box in English" "$BOX_TEXT" "exited with code 0x00000009"

uidriver click 114 >/dev/null
expect_ok "RU switches back" uidriver wait-label 109 "Выбрать папку" 5
uidriver click 109 >/dev/null
expect_box "a folder inside a client: the Russian warning" \
  'В этой папке не найдена полная база Duskmoore.\nВыбери корень распакованной игры. Ссылку на базу можно найти на сайте Kestrova.' warning
expect_ok "the first client is still the folder" uidriver wait-button 113 enabled 1

uidriver click 109 >/dev/null
expect_ok "a root with its own choice loads it" uidriver wait-label 113 "Play" 10
expect_ok "and is checked" uidriver wait-button 113 enabled 60
expect_eq "the first root keeps its Russian choice" "ru" "$(cat "$first/.kestrova-updater-language")"

uidriver click 109 >/dev/null
expect_ok "a cancelled dialog shows nothing" uidriver no-msgbox 2
expect_ok "and keeps the folder" uidriver wait-button 113 enabled 1
launcher_stop
