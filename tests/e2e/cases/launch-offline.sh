# The update server is gone. A folder that still matches its last verified
# catalog may be played (status "Local patch verified" with the offline
# warning line, no box); a damaged one fails with the update box and Play
# stays disabled. In both interface languages.
require UPDATER_EXE UIDRIVER L2_EXE

english=$(client_new "Игра EN" --patched "$E2E_PATCH")
russian=$(client_new "Игра RU" --patched "$E2E_PATCH")
printf 'ru\n' >"$russian/.kestrova-updater-language"

# check_once ROOT: one launcher run in ROOT, left open; waits for the window.
check_once() {
  launcher_start "$(launcher_install "$1")"
  uidriver wait-window 20 >/dev/null
}

# First a check against the server, which records the verified catalog.
for root in "$english" "$russian"; do
  check_once "$root"
  expect_ok "online check of ${root##*/} succeeds" uidriver wait-button 113 enabled 60
  launcher_stop
  expect_exists "the verified catalog of ${root##*/} is recorded" "$root/.kestrova-updater/verified-manifest.json"
done

server_stop
for root in "$english" "$russian"; do
  check_once "$root"
  expect_ok "offline check of ${root##*/} enables Play" uidriver wait-button 113 enabled 60
  expect_ok "no box for the offline outcome of ${root##*/}" uidriver no-msgbox 2
  window_origin
  shot=$(screenshot "offline-${root##*/}")
  expect_design_pixel "the bar is full offline" "$shot" 938 347 "242 198 135"
  launcher_stop
done

# A managed file changed behind the launcher's back: no offline outcome.
printf 'changed by hand\r\n' >>"$english/System-ru/l2.ini"
printf 'changed by hand\r\n' >>"$russian/System-eu/interface.u"
check_once "$english"
if read_box 60; then
  expect_contains "damaged folder offline: the update box" "$BOX_TEXT" "Could not update the client.\\n"
  expect_contains "damaged folder offline: the reason" "$BOX_TEXT" "update server unavailable"
  # Wine has no text for WinHTTP's numbers: the launcher's own, with the number.
  expect_contains "damaged folder offline: the connection failure in words" "$BOX_TEXT" \
    "update server unavailable: could not connect to the server (WinHTTP 12029)"
  expect_eq "damaged folder offline: an error box" error "$BOX_ICON"
  # The window stays usable under the box: it must show the run as over.
  expect_contains "under the box Check and update is back" "$BOX_BUTTONS" "button 112 enabled Check for updates"
  expect_contains "under the box Play is disabled" "$BOX_BUTTONS" "button 113 disabled"
else
  fail "damaged folder offline: the update box" "no box"
fi
expect_ok "damaged folder offline: Play stays disabled" uidriver wait-button 113 disabled 5
expect_ok "damaged folder offline: Check and update is enabled" uidriver wait-button 112 enabled 5
launcher_stop
check_once "$russian"
if read_box 60; then
  expect_contains "damaged folder offline, Russian: the update box" "$BOX_TEXT" "Не удалось обновить клиент.\\n"
  expect_contains "damaged folder offline, Russian: the reason" "$BOX_TEXT" "сервер обновлений недоступен"
  expect_contains "damaged folder offline, Russian: the connection failure in words" "$BOX_TEXT" \
    "сервер обновлений недоступен: не удалось подключиться к серверу (WinHTTP 12029)"
else
  fail "damaged folder offline, Russian: the update box" "no box"
fi
expect_ok "damaged folder offline, Russian: Play stays disabled" uidriver wait-button 113 disabled 5
window_origin
shot=$(screenshot damaged-ru)
launcher_stop
server_start
