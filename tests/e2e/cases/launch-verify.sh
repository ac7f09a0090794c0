# Play checks the folder again before every start: a file changed since the
# last check refuses the start with the verification box and disables Play
# until the next check. A verified game that cannot be started at all gets
# the start-failure box, and the failure is logged. In both languages.
require UPDATER_EXE UIDRIVER L2_EXE KESTROVA

root=$(client_new "Игра" --patched "$E2E_PATCH")
exe=$(launcher_install "$root")
log=$root/Kestrova-Duskmoore-launch.log
launcher_start "$exe"
expect_ok "ready after the check" uidriver wait-button 113 enabled 60

printf 'changed\r\n' >>"$root/System-eu/l2.ini"
uidriver click 113 >/dev/null
expect_box "a changed file refuses Play (English)" \
  'Could not verify the patch.\ncheck for updates to repair System-eu/l2.ini\n\nSelect Check for updates.' error
expect_ok "Play is disabled until the next check" uidriver wait-button 113 disabled 1
expect_missing "nothing was started" "$root/System-eu/l2-started.txt"

uidriver click 114 >/dev/null
uidriver click 112 >/dev/null
expect_ok "the check repairs the folder" uidriver wait-button 113 enabled 60
printf 'changed\r\n' >>"$root/System-ru/Localization.ini"
uidriver click 113 >/dev/null
expect_box "a changed file refuses Play (Russian)" \
  'Не удалось подтвердить целостность патча.\nнужна проверка и обновление: System-ru/Localization.ini\n\nНажми «Проверить и обновить».' error
expect_ok "Play is disabled (Russian)" uidriver wait-button 113 disabled 1
expect_missing "nothing was logged for refused starts" "$log"
launcher_stop

# A catalog whose game is no program: verified, installed, but not startable.
patch=$(patch_new "не программа")
for system in System-ru System-eu; do
  printf 'this is no program\r\n' >"$patch/$system/L2.exe"
done
www=$E2E_WORK/www-broken
mkdir -p "$www/downloads"
publish "$patch" "$www" >"$E2E_WORK/publish-broken.log" 2>&1
serve "$www"
rm -f "$root/.kestrova-updater-language"
launcher_start "$exe"
expect_ok "the broken game is installed and verified" uidriver wait-button 113 enabled 60
uidriver click 113 >/dev/null
if read_box 30; then
  expect_contains "start failure box (English)" "$BOX_TEXT" 'Could not start the game.\n'
  expect_eq "start failure box is an error box" error "$BOX_ICON"
  reason_en=${BOX_TEXT#'Could not start the game.\n'}
  expect_ne "the box gives the system's reason" "" "$reason_en"
  # The system's text for a bad program has a placeholder for its name.
  expect_contains "the reason names the game" "$reason_en" "$(winpath "$root/System-eu/L2.exe")"
  expect_not_contains "no placeholder is left in the reason" "$reason_en" "%1"
else
  fail "start failure box (English)" "no box"
fi
expect_ok "Play stays enabled after a start failure" uidriver wait-button 113 enabled 2
expect_contains "the failure is logged (English)" "$(tr -d '\r' <"$log")" "  Could not start l2.exe: "
uidriver click 114 >/dev/null
uidriver click 113 >/dev/null
if read_box 30; then
  expect_contains "start failure box (Russian)" "$BOX_TEXT" 'Не удалось запустить игру.\n'
  expect_contains "the Russian box names the game" "$BOX_TEXT" "$(winpath "$root/System-ru/L2.exe")"
else
  fail "start failure box (Russian)" "no box"
fi
expect_contains "the failure is logged (Russian)" "$(tr -d '\r' <"$log")" "  Не удалось создать процесс l2.exe: "
expect_eq "two log lines, no start line" 2 "$(wc -l <"$log")"
expect_not_contains "no placeholder in the log" "$(cat "$log")" "%1"
launcher_stop
