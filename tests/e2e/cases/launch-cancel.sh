# Cancelling a long download, and closing the window during one: the run
# stops, nothing in the client folder changes (but the partial store), no
# transaction folder stays.
# Cancel shows "Update canceled" without a box; closing shows nothing and the
# window goes once the run has ended.
require UPDATER_EXE UIDRIVER L2_EXE KESTROVA

new_published "большой" --big-mib 64 || fail "the large patch is published" "$(tail -n 5 "$E2E_WORK/большой-publish.log")"
# 64 MiB at 4 MiB/s: a download that lasts long enough to be interrupted.
serve "$WWW" 4m
root=$(client_new "Игра")
exe=$(launcher_install "$root")
# The partial store keeps what arrived for the next try (the launch-resume case).
state() {
  (cd "$root" && find . \( -path ./Kestrova-Updater.exe -o -path ./.kestrova-updater/partial \) -prune -o -type f -print0 |
    sort -z | xargs -0 sha256sum)
}
before=$(state)
work_folder() { compgen -G "$root/.Kestrova-Updater-prep-*" >/dev/null; }
no_work_folder() { ! work_folder; }

launcher_start "$exe"
expect_ok "window appears" uidriver wait-window 20
expect_ok "the download begins" wait_for 90 work_folder
expect_ok "the check button reads Cancel during the run" uidriver wait-label 112 "Cancel" 1
uidriver click 112 >/dev/null
expect_ok "the run ends after Cancel" uidriver wait-label 112 "Check for updates" 60
expect_ok "no box for a cancelled run" uidriver no-msgbox 2
expect_ok "Play stays disabled" uidriver wait-button 113 disabled 1
window_origin
shot=$(screenshot canceled)
expect_eq "the client files are unchanged" "$before" "$(state)"
expect_ok "the work folder is removed" wait_for 10 no_work_folder
expect_missing "no pending folder" "$root/.Kestrova-Duskmoore-Updater-pending"
expect_eq "no archive" "" "$(cd "$root" && ls -d Kestrova-Updater-* 2>/dev/null | grep -v '\.exe$')"

# Check again and close the window while downloading.
uidriver click 112 >/dev/null
expect_ok "the second download begins" wait_for 90 work_folder
uidriver close >/dev/null
# A box would keep the window (and the process) alive: going at all means none.
expect_ok "the window goes without a box" uidriver wait-gone 60
win_wait "$LAUNCHER_PID" 20
expect_eq "the launcher exits with 0" 0 "$?"
LAUNCHER_PID=
expect_eq "the client files are unchanged after closing" "$before" "$(state)"
expect_ok "no work folder after closing" wait_for 5 no_work_folder
expect_missing "no pending folder after closing" "$root/.Kestrova-Duskmoore-Updater-pending"
