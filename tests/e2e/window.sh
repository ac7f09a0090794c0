#!/usr/bin/env bash
# End-to-end cases of the launcher window under Wine and Xvfb, worked from
# outside with uidriver and checked on screenshots at known pixels:
#   - the window opens in a generated client folder (Cyrillic path) with no
#     update server: the automatic check fails with an error box, Play stays
#     disabled, Check and update is enabled again;
#   - in a folder that is no client: the "select your game folder" state, with
#     only Select folder, RU, EN and the three link buttons enabled;
#   - a second launcher shows "already open" (information icon), exits with 0
#     and leaves the first one alone;
#   - start-up texts follow the system language (English, and Russian with
#     LC_ALL=ru_RU.UTF-8 from a locale built into the state folder);
#   - the child switch with a relative folder, or in capitals, is an ordinary
#     start; with an absolute folder but no parent the window never shows;
#   - the window at 96 and 144 DPI (LogPixels): client size from the work
#     area, panels and buttons at their scaled places;
#   - the link buttons open the site, help and download pages in the
#     interface language (a stand-in xdg-open records what Wine hands on);
#     a WM_COMMAND with a notification code other than 0 is ignored;
#   - the executable's resources: version block, icon sizes, manifest and the
#     baseline 1000 x 620 background picture.
#
# Usage: tests/e2e/window.sh [WINDOWS_BUILD_DIR]
#   WINDOWS_BUILD_DIR   the cross build (default $KESTROVA_BUILD_ROOT/windows),
#                       holding app/windows/Kestrova-Updater.exe and
#                       tests/uidriver.exe
# Environment (all optional):
#   KESTROVA_LAUNCHER_EXE, KESTROVA_UIDRIVER  other paths for the two programs
#   KESTROVA_E2E_STATE  work folder (default $KESTROVA_BUILD_ROOT/e2e-window)
#   WINEPREFIX          a prefix prepared with scripts/lib/wine.sh; otherwise
#                       one of its own in the work folder. The DPI case sets
#                       LogPixels and puts 96 back at the end.
#   DISPLAY             an X server to use; otherwise its own Xvfb
# Nothing may answer at the build's update server address while this runs.
# Screenshots stay in the work folder. Output: one "ok" or "FAIL" line per
# check, then "N passed, N failed"; the exit code is 1 when any check failed.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../../scripts/lib/common.sh
source "$here/../../scripts/lib/common.sh"
source "$KESTROVA_REPO/scripts/lib/wine.sh"
source "$KESTROVA_REPO/scripts/lib/xvfb.sh"

build=${1:-$KESTROVA_BUILD_ROOT/windows}
launcher=${KESTROVA_LAUNCHER_EXE:-$build/app/windows/Kestrova-Updater.exe}
driver=${KESTROVA_UIDRIVER:-$build/tests/uidriver.exe}
state=${KESTROVA_E2E_STATE:-$KESTROVA_BUILD_ROOT/e2e-window}
[[ -f $launcher ]] || die "no launcher at $launcher"
[[ -f $driver ]] || die "no uidriver at $driver"
mkdir -p "$state/shots"
log=$state/launcher.log
: >"$log"

passed=0
failed=0
check() { # description, then the command that must succeed
  local what=$1; shift
  if "$@"; then
    passed=$((passed + 1)); printf 'ok    %s\n' "$what"
  else
    failed=$((failed + 1)); printf 'FAIL  %s\n' "$what"
  fi
}

# ---- environment ----------------------------------------------------------------

own_xvfb=0
if ! display_works; then
  xvfb_start "$state" || die "no X server"
  own_xvfb=1
fi
own_prefix=0
if [[ -z ${WINEPREFIX:-} ]]; then
  wine_prefix_setup "$state/wineprefix" || die "no Wine prefix"
  own_prefix=1
else
  wine_env "$WINEPREFIX"
fi
# A wineserver started now sees the display, so Wine takes the screen's real
# work area (a server left from a headless boot reports 1024 x 768).
if [[ $own_prefix == 1 ]]; then
  wine_server_stop
  wine_server_start
fi

# Russian start-up texts need a Russian locale; build one privately, so that
# Wine keeps UTF-8 file names (an unknown locale turns them into ASCII).
locales=$state/locale
if [[ ! -d $locales/ru_RU.UTF-8 ]]; then
  mkdir -p "$locales"
  localedef -i ru_RU -f UTF-8 "$locales/ru_RU.UTF-8" >/dev/null 2>&1 || warn "could not build the ru_RU.UTF-8 locale"
fi
russian=(env LOCPATH="$locales" LC_ALL=ru_RU.UTF-8)
english=(env -u LC_ALL -u LC_MESSAGES -u LANG LANG=C.UTF-8)

# A stand-in xdg-open early on PATH records the addresses Wine hands to the
# desktop instead of opening a browser.
bin=$state/bin
mkdir -p "$bin"
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>"%s/opened.txt"\n' "$state" >"$bin/xdg-open"
chmod +x "$bin/xdg-open"
export PATH="$bin:$PATH"

pids=()
cleanup() {
  wine_run "$driver" close >/dev/null 2>&1 || true
  local pid
  for pid in "${pids[@]}"; do stop_pid "$pid" 3; done
  set_dpi 96 >/dev/null 2>&1 || true
  if [[ $own_prefix == 1 ]]; then wine_server_stop; fi
  if [[ $own_xvfb == 1 ]]; then xvfb_stop "$state"; fi
}
trap cleanup EXIT

drive=$WINEPREFIX/drive_c
driver_out=$state/driver.out
box_out=$state/box.out
drive_ui() { wine_run "$driver" "$@" >"$driver_out" 2>>"$log"; }
said() { grep -qxF -- "$1" "$driver_out"; }

set_dpi() { wine_run reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$1" /f >/dev/null 2>&1; }

# start_launcher FOLDER LANGUAGE-ENV... -- ARGS...: the copy in FOLDER, from FOLDER.
start_launcher() {
  local folder=$1; shift
  local -a envs=()
  while [[ $# -gt 0 && $1 != -- ]]; do envs+=("$1"); shift; done
  [[ ${1:-} == -- ]] && shift
  (cd "$folder" && exec "${envs[@]}" "$KESTROVA_REPO/scripts/wine-run" ./Kestrova-Updater.exe "$@") >>"$log" 2>&1 &
  last_pid=$!
  pids+=("$last_pid")
}

# Closes the window and waits for its process to end.
stop_launcher() {
  drive_ui close || true
  wine_run "$driver" wait-gone 15 >/dev/null 2>&1 || true
  local i
  for ((i = 0; i < 100; i++)); do kill -0 "$last_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$last_pid" 2>/dev/null && stop_pid "$last_pid" 3
  # The wineserver drops the ended process's guards a moment after its Unix
  # process is gone; a launcher started before that would find them held.
  sleep 0.5
}

# Waits up to $2 seconds for process $1 to end; its exit code in exit_code.
wait_exit() {
  local pid=$1 limit=$2 i
  for ((i = 0; i < limit * 10; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then wait "$pid"; exit_code=$?; return 0; fi
    sleep 0.1
  done
  return 1
}

# The buttons that are enabled, as "116 110 ...", in creation order.
enabled_buttons() {
  drive_ui buttons || return 1
  awk '$1 == "button" && $3 == "enabled" { printf "%s%s", sep, $2; sep = " " } END { print "" }' "$driver_out"
}
label_of() { awk -v id="$1" '$1 == "button" && $2 == id { $1 = $2 = $3 = ""; sub(/^ +/, ""); print }' "$driver_out"; }

# Client geometry of the window: sets CW CH (size) and OX OY (screen origin).
read_geometry() {
  drive_ui geometry || return 1
  read -r _ CW CH < <(grep '^client ' "$driver_out")
  read -r _ OX OY < <(grep '^origin ' "$driver_out")
  read -r _ WL WT WR WB < <(grep '^workarea ' "$driver_out")
}

shoot() { sleep 0.4; import -window root "$state/shots/$1.png"; shot=$state/shots/$1.png; }
# The colour (RRGGBB) of the screenshot at a design point, or at a design
# point of a button shifted by a few pixels into it.
pixel_at() { convert "$shot" -format "%[hex:u.p{$1,$2}]" info:; }
design_pixel() { pixel_at $((OX + CW * $1 / 1000)) $((OY + CH * $2 / 620)); }
inside_button() { pixel_at $((OX + CW * $1 / 1000 + 3)) $((OY + CH * $2 / 620 + 3)); }
is_colour() { [[ $($1 "${@:3}") == "$2" ]]; }
# True when a design rectangle holds light text (some pixel brighter than 70%).
has_text() {
  local x=$((OX + CW * $1 / 1000)) y=$((OY + CH * $2 / 620))
  local w=$((CW * $3 / 1000)) h=$((CH * $4 / 620))
  local max
  max=$(convert "$shot" -crop "${w}x${h}+${x}+${y}" -colorspace Gray -format '%[fx:maxima]' info:)
  awk -v m="$max" 'BEGIN { exit !(m > 0.7) }'
}
# True when the top band behind the wordmark is dark (JPEG: no exact colour).
dark_band() {
  local c
  c=$(convert "$shot" -crop "$((CW / 5))x$((CH * 40 / 620))+$((OX + CW * 400 / 1000))+$((OY + CH * 10 / 620))" \
      -scale 1x1 -format '%[fx:int(255*maxima)]' info:)
  (( c < 48 ))
}
# A box read with "msgbox ... keep": its lines are kept in box_out.
read_box() { drive_ui msgbox "$1" keep && cp "$driver_out" "$box_out"; }
# The icon of that box: information is blue, warning yellow, error red.
icon_kind() {
  local x y w h rgb
  read -r _ x y w h < <(grep '^icon ' "$box_out") || return 1
  rgb=$(convert "$shot" -crop "${w}x${h}+${x}+${y}" -scale 1x1 -format '%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]' info:)
  awk -v rgb="$rgb" 'BEGIN { split(rgb, c, " ");
    if (c[3] > c[1] + 20 && c[3] > c[2]) print "information";
    else if (c[1] > c[3] + 40 && c[2] > c[3] + 40) print "warning";
    else if (c[1] > c[2] + 40 && c[1] > c[3] + 40) print "error";
    else print "unknown" }'
}

# Common look of the window: panels, track, the state of Play and the
# active-language button, and text where text belongs.
check_look() { # case name, language of the interface
  local name=$1 lang=$2
  check "$name: progress panel border" is_colour design_pixel 514538 35 283
  check "$name: progress panel fill" is_colour design_pixel 15171D 950 470
  check "$name: folder panel border" is_colour design_pixel 514538 35 498
  check "$name: empty progress track" is_colour design_pixel 2B2C30 900 347
  check "$name: no percent before any count" is_colour design_pixel 15171D 936 313
  check "$name: Play drawn disabled" is_colour inside_button 202227 828 570
  if [[ $lang == en ]]; then
    check "$name: EN drawn active" is_colour inside_button 685034 523 570
    check "$name: RU drawn normal" is_colour inside_button 24262D 461 570
  else
    check "$name: RU drawn active" is_colour inside_button 685034 461 570
    check "$name: EN drawn normal" is_colour inside_button 24262D 523 570
  fi
  check "$name: title drawn" has_text 59 300 400 26
  check "$name: folder line drawn" has_text 59 524 400 24
  check "$name: dark band behind the wordmark" dark_band
}

expect_client_size() { # dpi
  local w h
  # The launcher's own rule: the DPI's size, within the work area less 40 x 80.
  w=$(( $1 * 1000 / 96 )); (( w > WR - WL - 40 )) && w=$(( WR - WL - 40 ))
  h=$(( w * 620 / 1000 ))
  if (( h > WB - WT - 80 )); then h=$(( WB - WT - 80 )); w=$(( h * 1000 / 620 )); fi
  [[ "$CW $CH" == "$w $h" ]] || { printf '      client %s x %s, expected %s x %s\n' "$CW" "$CH" "$w" "$h"; return 1; }
}

# ---- fixtures ------------------------------------------------------------------------

game=$state/l2.exe
printf 'stand-in game\n' >"$game"
client_root="$drive/Игры/Kestrova Duskmoore"
empty_folder="$drive/Папка без игры"
ascii_empty="$drive/no-game"
rm -rf "$client_root" "$empty_folder" "$ascii_empty"
python3 "$here/make_client.py" client "$client_root" --game "$game" >/dev/null || die "make_client failed"
mkdir -p "$empty_folder" "$ascii_empty"
for folder in "$client_root" "$empty_folder" "$ascii_empty"; do cp "$launcher" "$folder/Kestrova-Updater.exe"; done
set_dpi 96

# ---- resources --------------------------------------------------------------------------------

version=1.0.8.0
if [[ -f $build/CMakeCache.txt ]]; then
  version=$(sed -n 's/^KESTROVA_LAUNCHER_VERSION:STRING=//p' "$build/CMakeCache.txt")
fi
drive_ui resources "$(wine_run winepath -w "$launcher" 2>/dev/null | tr -d '\r')"
check "resources: file and product version $version" said "version $version $version"
check "resources: description" said "description Kestrova Duskmoore RU / EN Updater"
check "resources: icon group 1 with 256, 48, 32 and 16 px" said "icons 256 48 32 16"
check "resources: baseline 1000 x 620 colour picture" said "picture baseline 1000x620 3"
for part in 'name="Kestrova.Duskmoore.Updater" version="'"$version"'" processorArchitecture="amd64"' \
            '<requestedExecutionLevel level="asInvoker" uiAccess="false"/>' \
            '<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>' \
            'name="Microsoft.Windows.Common-Controls" version="6.0.0.0" processorArchitecture="amd64"' \
            '>true/pm</dpiAware>' '>PerMonitorV2</dpiAwareness>' '>true</longPathAware>'; do
  check "resources: manifest holds $part" grep -qF -- "$part" "$driver_out"
done

# ---- a client folder, no server -----------------------------------------------------------

start_launcher "$client_root" "${english[@]}"
check "client folder: window opens" drive_ui wait-window 30
check "client folder: automatic check fails with an error box" read_box 30
check "client folder: box caption" said "caption Kestrova / Duskmoore"
check "client folder: box names the failed update" grep -q '^text Could not update the client\.\\n' "$box_out"
read_geometry
shoot client-no-server-box
check "client folder: error icon" test "$(icon_kind)" = error
drive_ui msgbox 5
# The buttons follow once the box is closed.
check "client folder: the run has ended" drive_ui wait-label 112 "Check for updates" 10
check "client folder: Check and update enabled again, Play disabled" \
  test "$(enabled_buttons)" = "116 110 111 114 115 109 112"
check "client folder: labels in English" test "$(label_of 112)" = "Check for updates"
read_geometry
shoot client-no-server-en-96
check_look "client folder" en
check "client folder: remembered no language" test ! -e "$client_root/.kestrova-updater-language"
stop_launcher
check "client folder: process ended with 0" wait_exit "$last_pid" 10
check "client folder: exit code 0" test "${exit_code:-1}" = 0

# ---- a folder that is no client -------------------------------------------------------------

start_launcher "$empty_folder" "${english[@]}"
check "no client: window opens" drive_ui wait-window 30
check "no client: no automatic check, no box" drive_ui no-msgbox 2
check "no client: only folder, language and link buttons enabled" test "$(enabled_buttons)" = "116 110 111 114 115 109"
read_geometry
shoot no-client-en-96
check_look "no client" en

# Links: Wine passes the address to xdg-open; ours records it.
site_host=localhost:8443
client_page=https://localhost:8443/full-client.html
if [[ -f $build/CMakeCache.txt ]]; then
  site_host=$(sed -n 's/^KESTROVA_SITE_HOST:STRING=//p' "$build/CMakeCache.txt")
  client_page=$(sed -n 's/^KESTROVA_CLIENT_PAGE:STRING=//p' "$build/CMakeCache.txt")
fi
opened=$state/opened.txt
opened_is() { # the address expected last
  local i
  for ((i = 0; i < 100; i++)); do
    [[ -s $opened && $(tail -n1 "$opened") == "$1" ]] && return 0
    sleep 0.1
  done
  printf '      opened: %s\n' "$(tail -n1 "$opened" 2>/dev/null)"
  return 1
}
: >"$opened"
drive_ui click 110
check "no client: Website opens the English site" opened_is "https://$site_host/en/"
drive_ui click 111
check "no client: Help opens the English help page" opened_is "https://$site_host/en/play.php"
drive_ui click 116
check "no client: Download client opens the download page" opened_is "$client_page"
check "no client: no box after opening pages" drive_ui no-msgbox 1
# A notification other than a click changes nothing; a click does.
drive_ui command 114 1
sleep 0.5
check "no client: WM_COMMAND with notification 1 ignored" test "$(drive_ui buttons; label_of 109)" = "Select folder"
drive_ui command 114
check "no client: RU switches the interface at once" drive_ui wait-label 109 "Выбрать папку" 5
drive_ui click 110
check "no client: Website opens the Russian site" opened_is "https://$site_host/ru/"
check "no client: no language file without a folder" test ! -e "$empty_folder/.kestrova-updater-language"
drive_ui click 115
drive_ui wait-label 109 "Select folder" 5

# ---- a second launcher ------------------------------------------------------------------------

first_pid=$last_pid
start_launcher "$empty_folder" "${english[@]}"
second_pid=$last_pid
check "second launcher: box shown" read_box 20
check "second launcher: already open (English)" grep -qxF "text The Kestrova updater is already open." "$box_out"
shoot second-launcher-box
check "second launcher: information icon" test "$(icon_kind)" = information
drive_ui msgbox 5
check "second launcher: ends" wait_exit "$second_pid" 15
check "second launcher: exit code 0" test "${exit_code:-1}" = 0
check "second launcher: first window untouched" drive_ui wait-window 2
start_launcher "$empty_folder" "${russian[@]}"
third_pid=$last_pid
check "second launcher: already open (Russian)" drive_ui msgbox 20
check "second launcher: Russian text" said "text Апдейтер Kestrova уже открыт."
check "second launcher, Russian: ends" wait_exit "$third_pid" 15
last_pid=$first_pid
stop_launcher

# ---- system language ---------------------------------------------------------------------------

start_launcher "$empty_folder" "${russian[@]}"
check "Russian system: window opens" drive_ui wait-window 30
drive_ui buttons
check "Russian system: Russian labels" test "$(label_of 109) / $(label_of 113)" = "Выбрать папку / Играть"
read_geometry
shoot no-client-ru-96
check_look "Russian system" ru
stop_launcher

# ---- child switch ----------------------------------------------------------------------------------

# A relative folder after the switch: an ordinary start of the exe's own
# folder (the client), with the automatic check.
start_launcher "$client_root" "${english[@]}" -- --kestrova-launcher-child "Игры"
check "child switch, relative folder: window opens" drive_ui wait-window 30
check "child switch, relative folder: own folder checked" drive_ui msgbox 30
drive_ui wait-label 112 "Check for updates" 10
check "child switch, relative folder: client known" test "$(enabled_buttons)" = "116 110 111 114 115 109 112"
stop_launcher
# In capitals: not the switch either.
start_launcher "$empty_folder" "${english[@]}" -- --KESTROVA-LAUNCHER-CHILD 'C:\Игры\Kestrova Duskmoore'
check "child switch in capitals: ordinary window" drive_ui wait-window 30
check "child switch in capitals: own folder (no client)" test "$(enabled_buttons)" = "116 110 111 114 115 109"
stop_launcher
# The real switch with an absolute folder but no parent to confirm to: the
# window is never shown and the process ends quietly.
start_launcher "$empty_folder" "${english[@]}" -- --kestrova-launcher-child 'C:\Игры\Kestrova Duskmoore'
child_pid=$last_pid
check "child mode without parent: ends" wait_exit "$child_pid" 30
check "child mode without parent: exit code 0" test "${exit_code:-1}" = 0
check "child mode without parent: no window, no box" drive_ui no-msgbox 1
check "child mode without parent: no window left" drive_ui wait-gone 1

# ---- 144 DPI ------------------------------------------------------------------------------------------

set_dpi 144
start_launcher "$client_root" "${russian[@]}"
check "144 DPI: window opens" drive_ui wait-window 30
check "144 DPI: automatic check fails" drive_ui msgbox 30
check "144 DPI: Russian error text" grep -q '^text Не удалось обновить клиент\.\\n' "$driver_out"
drive_ui wait-label 112 "Проверить и обновить" 10
read_geometry
check "144 DPI: client size for the DPI and work area" expect_client_size 144
check "144 DPI: larger than at 96" test "$CW" -gt 1000
shoot client-no-server-ru-144
check_look "144 DPI" ru
stop_launcher
set_dpi 96
start_launcher "$client_root" "${english[@]}"
drive_ui wait-window 30
drive_ui msgbox 30
drive_ui wait-label 112 "Check for updates" 10
read_geometry
check "96 DPI: client size for the DPI and work area" expect_client_size 96
stop_launcher

printf '%d passed, %d failed\n' "$passed" "$failed"
(( failed == 0 ))
