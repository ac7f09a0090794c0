# The keyboard as a player uses it, through the X server: after the check
# Play has the focus, Tab walks the buttons and comes round to Play again,
# and Enter on Play starts the game. Escape does nothing while no run can be
# cancelled, and cancels a running check.
require UPDATER_EXE UIDRIVER L2_EXE WINDOW_STATE KESTROVA

root=$(client_new "Игра (копия)" --patched "$E2E_PATCH")
launcher_open "$root"
expect_ok "the up-to-date folder is ready" uidriver wait-button 113 enabled 60
expect_ok "Play has the focus" win_run "$WINDOW_STATE" wait-focus 113 5

xid=$(x_window "Kestrova / Duskmoore")
press() { xdotool windowfocus --sync "$xid" key "$1" 2>/dev/null; }
focus() { win_run "$WINDOW_STATE" | sed -n 's/^focus //p'; }

press Tab
expect_ne "Tab moves the focus away from Play" 113 "$(focus)"
seen=()
for _ in 1 2 3 4 5 6 7 8; do
  [[ $(focus) == 113 ]] && break
  seen+=("$(focus)")
  press Tab
done
expect_eq "Tab comes round to Play through the other enabled buttons" "116 110 111 114 115 109 112" "${seen[*]}"
expect_eq "Play has the focus again" 113 "$(focus)"

press Escape
expect_ok "Escape without a run shows nothing" uidriver no-msgbox 2
expect_ok "Escape without a run leaves the window" uidriver wait-window 1
expect_ok "Play is still enabled" uidriver wait-button 113 enabled 1

echo "sleep=300 exit=0" >"$root/System-eu/l2-behaviour.txt"
rm -f "$root/System-eu/l2-started.txt"
press Return
expect_ok "Enter on Play starts the game" wait_for 15 test -s "$root/System-eu/l2-started.txt"
if read_box 30; then
  expect_contains "the short run is reported" "$BOX_TEXT" "l2.exe exited with code 0x00000000 after "
else
  fail "the short run is reported" "no box"
fi
expect_ok "Play is enabled after the game" uidriver wait-button 113 enabled 10

# Escape during a long download cancels the run.
new_published "большой" --big-mib 64 || fail "the large patch is published" "$(tail -n 5 "$E2E_WORK/большой-publish.log")"
serve "$WWW" 4m
work_folder() { compgen -G "$root/.Kestrova-Updater-prep-*" >/dev/null; }
uidriver click 112 >/dev/null
expect_ok "the download begins" wait_for 90 work_folder
press Escape
expect_ok "Escape cancels the run" uidriver wait-label 112 "Check for updates" 60
expect_ok "no box for the cancelled run" uidriver no-msgbox 2
expect_ok "Play stays disabled after the cancelled run" uidriver wait-button 113 disabled 1
screenshot canceled-by-escape >/dev/null
launcher_stop
