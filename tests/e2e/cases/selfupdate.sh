# Self-update between two launcher builds made from the same sources, 1.0.8.0
# (the harness's exe) and 1.0.9.0 (built here, in its own build folder, with
# the same servers and key), with the release record made by kestrova release:
# - an offer equal to the running version does nothing;
# - 1.0.8.0 downloads 1.0.9.0 into LocalAppData\Kestrova\DuskmooreLauncher,
#   starts it in child mode and ends; the new window finds the game folder of
#   the old one; active.json holds the release record's bytes;
# - with the servers down a second start hands over to the cached build;
# - a child that ends at once (another launcher holds the updater guard) is
#   seen at the end of its output, well before the 15 s limit;
# - with the cached build altered and the servers down there is no hand-over
#   and the old window opens.
require UPDATER_EXE UIDRIVER KESTROVA L2_EXE
tool_has release || skip "kestrova release is not built"

cache=$(local_appdata)/Kestrova/DuskmooreLauncher
access_log=$E2E_STATE/nginx/access.log
rm -rf "$cache"

# ---------------------------------------------------------------- the newer build
newer=$(newer_launcher_build)
if [[ -z $newer || ! -f $newer ]]; then
  fail "the 1.0.9.0 launcher builds" "$(grep -E 'error|FAILED' "$E2E_WORK/newer-build.log" | head -n 5)"
  return 0
fi
expect_contains "the harness's exe is 1.0.8.0" "$(uidriver resources "$(winpath "$UPDATER_EXE")")" "version 1.0.8.0"
expect_contains "the second build is 1.0.9.0" "$(uidriver resources "$(winpath "$newer")")" "version 1.0.9.0"
sha=$(sha256sum "$newer" | cut -d' ' -f1)

# A site of this case's own: the default tree plus launcher releases.
www=$E2E_WORK/www
cp -a "$E2E_WWW" "$www"
record=$www/downloads/duskmoore-update/launcher-manifest.json
release() { "$KESTROVA" release --key "$E2E_KEY" --version "$1" "$2" "$www" >>"$E2E_WORK/release.log" 2>&1; }
serve "$www" || { fail "nginx serves the case's tree"; return 0; }

# The game folder on C: inside the prefix: under Wine the root of Z: (the
# Unix root) carries the reparse-point attribute, so no folder below it
# passes the link check.
drive_root=$WINEPREFIX/drive_c/Кейс-selfupdate
rm -rf "$drive_root"
root=$drive_root/Игра
python3 "$KESTROVA_REPO/tests/e2e/make_client.py" client "$root" --game "$L2_EXE" --patched "$E2E_PATCH" >&2
exe=$(launcher_install "$root")

# Processes running the cached build (Wine shows the Windows command line).
cached_running() { ps -eo args | grep -i -- "$sha.exe" | grep -v grep; }
requests() { grep -c "\"GET $1 " "$access_log" 2>/dev/null; }

# ---------------------------------------------------------------- offer = running
expect_ok "kestrova release publishes 1.0.8.0" release 1.0.8.0 "$UPDATER_EXE"
: >"$access_log"
launcher_start "$exe"
expect_ok "an offer equal to the running version: the window opens" uidriver wait-window 30
win_wait "$LAUNCHER_PID" 1
expect_eq "... in the process that was started" 124 "$?"
expect_eq "... after fetching the release record" 1 "$(requests /downloads/duskmoore-update/launcher-manifest.json)"
expect_eq "... and without downloading a build" 0 "$(grep -c 'Kestrova-Updater-' "$access_log")"
expect_missing "... or creating the cache" "$cache"
launcher_stop
uidriver wait-gone 20 >/dev/null

# ---------------------------------------------------------------- offered newer
expect_ok "kestrova release publishes 1.0.9.0" release 1.0.9.0 "$newer"
: >"$access_log"
launcher_start "$exe"
old=$LAUNCHER_PID
win_wait "$old" 90
expect_eq "1.0.8.0 hands over to the offered 1.0.9.0 and ends" 0 "$?"
expect_ok "the new launcher's window shows" uidriver wait-window 30
expect_contains "it runs from the cache in child mode" "$(cached_running)" "--kestrova-launcher-child"
expect_same_file "the build is staged under its digest" "$newer" "$cache/$sha.exe"
expect_same_file "active.json holds the release record's bytes" "$record" "$cache/active.json"
expect_eq "the build came from the CDN" 1 "$(requests /Kestrova-Updater-1.0.9.0.exe)"
expect_eq "... not from the origin" 0 "$(requests /downloads/Kestrova-Updater-1.0.9.0.exe)"
expect_eq "nothing else is left in the cache" "$(printf '%s\n' active.json "$sha.exe" | sort)" "$(ls "$cache" | sort)"
expect_ok "the new launcher checks the old one's game folder: Play is enabled" uidriver wait-button 113 enabled 60
shot=$(screenshot handed-over)
uidriver close >/dev/null
expect_ok "the new launcher closes" uidriver wait-gone 20

# ---------------------------------------------------------------- cached, servers down
server_stop
staged_before=$(stat -c '%Y %s' "$cache/$sha.exe")
launcher_start "$exe"
win_wait "$LAUNCHER_PID" 90
expect_eq "with the servers down 1.0.8.0 hands over to the cached 1.0.9.0" 0 "$?"
expect_ok "... whose window shows" uidriver wait-window 30
expect_contains "... running from the cache" "$(cached_running)" "--kestrova-launcher-child"
expect_eq "... without a new download" "$staged_before" "$(stat -c '%Y %s' "$cache/$sha.exe")"

# ---------------------------------------------------------------- a child that ends at once
# The running 1.0.9.0 holds the updater guard (not the bootstrap one): the
# next child ends silently at once, and the old launcher must see that at the
# end of the child's output instead of waiting out the 15 s handshake limit.
launcher_start "$exe"
box=$(uidriver msgbox 12)
expect_eq "a child that ends at once is seen well before 15 s" 0 "$?"
expect_contains "... and the old launcher reports the open launcher" "$box" "caption Kestrova / Duskmoore"
win_wait "$LAUNCHER_PID" 20
expect_eq "... and ends" 0 "$?"
uidriver close >/dev/null
uidriver wait-gone 20 >/dev/null

# ---------------------------------------------------------------- cached but altered
printf 'X' | dd of="$cache/$sha.exe" bs=1 seek=4096 conv=notrunc status=none
altered=$(sha256sum "$cache/$sha.exe" | cut -d' ' -f1)
expect_ne "the cached build is altered" "$sha" "$altered"
launcher_start "$exe"
expect_ok "with the cached build altered the old window opens" uidriver wait-window 60
win_wait "$LAUNCHER_PID" 1
expect_eq "... in the old process" 124 "$?"
expect_eq "... and the altered build is not started" "" "$(cached_running)"
expect_eq "... nor replaced while the servers are down" "$altered" "$(sha256sum "$cache/$sha.exe" | cut -d' ' -f1)"
launcher_stop
uidriver wait-gone 20 >/dev/null

server_start
rm -rf "$cache" "$drive_root"
