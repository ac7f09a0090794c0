# The end-to-end cases' library. tests/e2e/run sources it into each case,
# with the variables below exported; see tests/e2e/README.md.
#
# Programs (empty when that program is not built; use `require`):
#   UPDATER_EXE  Kestrova-Updater.exe built with the test servers' settings
#   UIDRIVER     uidriver.exe       TRUST_CA  trust_ca.exe
#   L2_EXE       the stand-in game  E2EPROBE  e2eprobe.exe
#   KESTROVA     the native operators' tool
# Servers and keys:
#   ORIGIN_URL, CDN_URL   https://localhost:PORT/ (trailing slash)
#   E2E_KEY, E2E_PUB      the signing key the exe trusts, and its public text
#   CA_PEM                the test CA (trusted in the prefix)
#   E2E_WWW               the default published tree (from E2E_PATCH)
#   E2E_PATCH             the default patch folder
# Places:
#   E2E_WORK    this case's own empty folder (its path holds Cyrillic), on
#               the prefix's C: drive, for its logs and trees
#   CLIENTS     this case's folder for game folders (client_new), beside
#               E2E_WORK on C:, as a player's game would be
#   WINDOW_STATE, PICKER   window_state.exe and picker_launcher.exe of the
#               build (empty when not built)
#   E2E_SHOTS   this case's screenshot folder
#   WINEPREFIX, DISPLAY   the harness's own prefix and X server
#   NATIVE_BUILD, WINDOWS_BUILD   the build folders the programs come from

# ---------------------------------------------------------------- results

_record() { printf '%s\t%s\t%s\n' "$1" "$E2E_CASE" "$2" >>"$E2E_RESULTS"; }

pass() { _record PASS "$1"; printf '  ok    %s\n' "$1"; }

fail() {
  _record FAIL "$1"
  printf '  FAIL  %s\n' "$1"
  [[ $# -gt 1 && -n $2 ]] && printf '%s\n' "$2" | sed 's/^/        /' | head -n 40
  return 0
}

# Ends the case without counting it: a program it needs is not built yet.
skip() {
  _record SKIP "$1"
  printf '  skip  %s\n' "$1"
  exit 0
}

# require VAR...: skip unless each named variable holds an existing file.
require() {
  local v
  for v in "$@"; do
    if [[ -z ${!v:-} || ! -e ${!v} ]]; then
      skip "$v is not available (not built yet?)"
    fi
  done
}

expect_eq() {
  local what=$1 want=$2 got=$3
  if [[ $got == "$want" ]]; then pass "$what"; else fail "$what" "expected: $want"$'\n'"got:      $got"; fi
}

expect_ne() {
  local what=$1 unwanted=$2 got=$3
  if [[ $got != "$unwanted" ]]; then pass "$what"; else fail "$what" "did not expect: $got"; fi
}

expect_contains() {
  local what=$1 haystack=$2 needle=$3
  if [[ $haystack == *"$needle"* ]]; then pass "$what"; else fail "$what" "missing: $needle"$'\n'"in: $haystack"; fi
}

expect_not_contains() {
  local what=$1 haystack=$2 needle=$3
  if [[ $haystack != *"$needle"* ]]; then pass "$what"; else fail "$what" "unexpected: $needle"$'\n'"in: $haystack"; fi
}

# expect_ok WHAT CMD...: the command succeeds (its output is shown on failure).
expect_ok() {
  local what=$1; shift
  local out
  if out=$("$@" 2>&1); then pass "$what"; else fail "$what" "exit $?: $out"; fi
}

expect_fails() {
  local what=$1; shift
  local out
  if out=$("$@" 2>&1); then fail "$what" "succeeded: $out"; else pass "$what"; fi
}

expect_exists() {
  if [[ -e $2 ]]; then pass "$1"; else fail "$1" "not there: $2"; fi
}

expect_missing() {
  if [[ ! -e $2 && ! -L $2 ]]; then pass "$1"; else fail "$1" "still there: $2"; fi
}

# expect_same_file WHAT EXPECTED ACTUAL: byte-equal files.
expect_same_file() {
  if cmp -s "$2" "$3"; then pass "$1"; else fail "$1" "$3 differs from $2"; fi
}

# ---------------------------------------------------------------- waiting

# wait_for SECONDS CMD...: polls every 0.2 s; status 0 once the command
# succeeds, 1 on time-out.
wait_for() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  while ((SECONDS < end)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  "$@" >/dev/null 2>&1
}

# ---------------------------------------------------------------- pictures

# screenshot NAME [X-WINDOW-ID]: saves E2E_SHOTS/NAME.png (the whole screen,
# or one window) and prints its path.
screenshot() {
  local name=$1 window=${2:-root}
  local file=$E2E_SHOTS/$name.png
  mkdir -p "$E2E_SHOTS"
  if ! import -window "$window" "$file" 2>/dev/null; then
    echo "screenshot $name failed" >&2
    return 1
  fi
  echo "$file"
}

# pixel_at FILE X Y: prints "R G B" (0..255) of one pixel.
pixel_at() {
  local hex
  hex=$(convert "$1" -crop "1x1+$2+$3" +repage -depth 8 txt:- 2>/dev/null |
        sed -n 's/.*#\([0-9A-Fa-f]\{6\}\).*/\1/p' | head -n1)
  [[ -n $hex ]] || return 1
  printf '%d %d %d\n' "0x${hex:0:2}" "0x${hex:2:2}" "0x${hex:4:2}"
}

# expect_pixel WHAT FILE X Y "R G B" [TOLERANCE]: each channel within
# TOLERANCE (default 24) of the expected colour.
expect_pixel() {
  local what=$1 file=$2 x=$3 y=$4 want=$5 tol=${6:-24}
  local got
  got=$(pixel_at "$file" "$x" "$y") || { fail "$what" "no pixel ($x,$y) in $file"; return; }
  local -a w=($want) g=($got)
  local i d
  for i in 0 1 2; do
    d=$((g[i] - w[i])); ((d < 0)) && d=$((-d))
    if ((d > tol)); then
      fail "$what" "pixel ($x,$y) of $file is ($got), expected ($want) ±$tol"
      return
    fi
  done
  pass "$what"
}

# The X window of a Windows top-level window, by its exact title.
x_window() { xdotool search --name "^$1\$" 2>/dev/null | head -n1; }

# ---------------------------------------------------------------- Wine

# winpath PATH: the Windows form of a Linux path: C:\... inside the prefix's
# drive_c, else Z:\... (Wine maps Z: to /).
winpath() {
  local p c
  p=$(realpath -m -- "$1")
  c=$(realpath -m -- "$WINEPREFIX/drive_c")
  if [[ $p == "$c" || $p == "$c"/* ]]; then
    p=${p#"$c"}
    p=${p//\//\\}
    printf 'C:%s\n' "${p:-\\}"
    return
  fi
  p=${p//\//\\}
  printf 'Z:%s\n' "$p"
}

# The prefix's LocalAppData folder, as a Linux path.
local_appdata() { echo "$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local"; }

# win_run PROGRAM ARGS...: runs a Windows program in the foreground; its
# output with the CR of Wine's line ends removed.
win_run() {
  local rc=0
  "$KESTROVA_REPO/scripts/wine-run" "$@" </dev/null 2>>"$E2E_WORK/wine-stderr.log" | tr -d '\r'
  rc=${PIPESTATUS[0]}
  return "$rc"
}

# win_start PROGRAM ARGS...: starts a Windows program in the background;
# sets WIN_PID (wait for it with win_wait) and WIN_LOG (its output).
_win_count=0
win_start() {
  _win_count=$((_win_count + 1))
  WIN_LOG=$E2E_WORK/$(basename "$1").$_win_count.log
  "$KESTROVA_REPO/scripts/wine-run" "$@" </dev/null >"$WIN_LOG" 2>&1 &
  WIN_PID=$!
}

# win_wait PID [SECONDS]: waits for a program started by win_start; its
# exit code, or 124 when it is still running after SECONDS (default 30).
win_wait() {
  local pid=$1 limit=${2:-30}
  local end=$((SECONDS + limit))
  while kill -0 "$pid" 2>/dev/null && ((SECONDS < end)); do sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then return 124; fi
  wait "$pid"
}

# ---------------------------------------------------------------- folders

# client_new NAME [--patched PATCH_DIR]: a full stand-in client root in
# CLIENTS/NAME; prints its path.
client_new() {
  local root=$CLIENTS/$1; shift
  mkdir -p "$CLIENTS"
  python3 "$KESTROVA_REPO/tests/e2e/make_client.py" client "$root" --game "$L2_EXE" "$@" >&2 || return 1
  echo "$root"
}

# patch_new NAME [--big-mib N]: a patch folder in E2E_WORK/NAME; prints it.
patch_new() {
  local dir=$E2E_WORK/$1; shift
  python3 "$KESTROVA_REPO/tests/e2e/make_client.py" patch "$dir" --game "$L2_EXE" "$@" >&2 || return 1
  echo "$dir"
}

# tool_has COMMAND: the kestrova tool has that command.
tool_has() { [[ -n ${KESTROVA:-} ]] && "$KESTROVA" help 2>/dev/null | grep -q "^  $1\\b"; }

# publish PATCH_DIR OUT_DIR [RELEASE]: a signed tree with the exe's key.
publish() {
  "$KESTROVA" publish --key "$E2E_KEY" --release "${3:-e2e $E2E_CASE}" "$1" "$2" </dev/null
}

# expect_patched ROOT PATCH: every patch file is on disk (the player's own
# preserve_existing files excepted).
expect_patched() {
  local root=$1 patch=$2 rel bad=()
  while IFS= read -r -d '' f; do
    rel=${f#"$patch"/}
    case ${rel##*/} in Vorhaven_*) continue ;; esac
    cmp -s "$f" "$root/$rel" || bad+=("$rel")
  done < <(find "$patch" -type f -print0)
  expect_eq "every patch file is in place" "" "${bad[*]}"
}

# new_published NAME [--big-mib N]: a patch and its published tree; sets
# PATCH and WWW.
new_published() {
  local name=$1; shift
  PATCH=$(patch_new "$name" "$@") || return 1
  WWW=$E2E_WORK/$name-www
  mkdir -p "$WWW/downloads"
  publish "$PATCH" "$WWW" >"$E2E_WORK/$name-publish.log" 2>&1
}

# ---------------------------------------------------------------- servers

# serve OUT_DIR [RATE]: the servers now answer from another published tree,
# optionally at most RATE bytes per second per response (e.g. 2m).
serve() {
  nginx_start "$E2E_STATE/nginx" "$1" "$E2E_STATE/tls" "$ORIGIN_PORT" "$CDN_PORT" "${2:-0}" &&
    printf '%s\n%s\n' "$1" "${2:-0}" >"$E2E_STATE/serving"
}

# server_stop / server_start: take both servers away and bring them back as
# they were.
server_stop() { nginx_stop "$E2E_STATE/nginx"; }
server_start() {
  local dir rate
  { read -r dir; read -r rate; } <"$E2E_STATE/serving" 2>/dev/null
  serve "${dir:-$E2E_WWW}" "${rate:-0}"
}

# ---------------------------------------------------------------- launcher

# launcher_install DIR: copies the exe into DIR; prints its path.
launcher_install() {
  cp "$UPDATER_EXE" "$1/Kestrova-Updater.exe" && echo "$1/Kestrova-Updater.exe"
}

# newer_launcher_build: the launcher's sources built as 1.0.9.0, with every
# other setting taken from the harness's Windows build, in one folder that
# serves every case that needs the newer build (tests/e2e/newer-launcher);
# prints the exe's path, or nothing when the build fails (the log:
# $E2E_WORK/newer-build.log).
newer_launcher_build() {
  "$KESTROVA_REPO/tests/e2e/newer-launcher" "$(cd "$(dirname "$UPDATER_EXE")/../.." && pwd)" "$E2E_WORK/newer-build.log"
}

# launcher_start EXE [ARGS...]: starts the launcher; LAUNCHER_PID.
launcher_start() {
  win_start "$@"
  LAUNCHER_PID=$WIN_PID
  LAUNCHER_LOG=$WIN_LOG
}

# uidriver ARGS...: the window driver, output without CR.
uidriver() { win_run "$UIDRIVER" "$@"; }

# launcher_stop: closes the window and waits for the process; kills it by
# its id if it is still there after 20 s. Returns once no launcher window is
# left, so that the next start does not meet this one's.
launcher_stop() {
  [[ -n ${LAUNCHER_PID:-} ]] || return 0
  if kill -0 "$LAUNCHER_PID" 2>/dev/null; then
    [[ -n ${UIDRIVER:-} ]] && uidriver close >/dev/null 2>&1
    if ! win_wait "$LAUNCHER_PID" 20; then
      kill "$LAUNCHER_PID" 2>/dev/null
      win_wait "$LAUNCHER_PID" 5
    fi
  fi
  [[ -n ${UIDRIVER:-} ]] && uidriver wait-gone 10 >/dev/null 2>&1
  LAUNCHER_PID=
}

# launcher_open ROOT [WHAT]: the exe installed in ROOT and started
# (LAUNCHER_EXE, LAUNCHER_PID); records WHAT ("window appears") once its
# window is there.
launcher_open() {
  LAUNCHER_EXE=$(launcher_install "$1")
  launcher_start "$LAUNCHER_EXE"
  expect_ok "${2:-window appears}" uidriver wait-window 20
}

# ---------------------------------------------------------------- boxes and window
#   read_box [SECONDS]       waits for a message box, keeps its lines in
#                            BOX_TEXT (line breaks as \n), BOX_CAPTION and
#                            BOX_ICON (error, warning, information), and the
#                            window's buttons under it in BOX_BUTTONS; closes it
#   expect_box WHAT TEXT ICON [SECONDS]
#   window_origin            sets OX OY (client origin on the screen), CW CH
#   design_pixel SHOT X Y    the pixel at design point (X, Y) of the client area
#   expect_design_pixel WHAT SHOT X Y "R G B" [TOL]

tests_dir=$(dirname "${UIDRIVER:-/nonexistent/x}")
WINDOW_STATE=$tests_dir/window_state.exe
PICKER=$tests_dir/picker_launcher.exe
[[ -f $WINDOW_STATE ]] || WINDOW_STATE=
[[ -f $PICKER ]] || PICKER=

BOX_TEXT='' BOX_CAPTION='' BOX_ICON='' BOX_BUTTONS=''
read_box() {
  local out x y w h shot rgb
  BOX_TEXT='' BOX_CAPTION='' BOX_ICON='' BOX_BUTTONS=''
  out=$(uidriver msgbox "${1:-20}" keep) || return 1
  BOX_BUTTONS=$(uidriver buttons)
  BOX_CAPTION=$(sed -n 's/^caption //p' <<<"$out")
  BOX_TEXT=$(sed -n 's/^text //p' <<<"$out")
  if read -r _ x y w h < <(grep '^icon ' <<<"$out"); then
    _box_count=$((_box_count + 1))
    shot=$(screenshot "box-$_box_count") &&
      rgb=$(convert "$shot" -crop "${w}x${h}+${x}+${y}" -scale 1x1 \
        -format '%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]' info:)
    BOX_ICON=$(awk -v rgb="$rgb" 'BEGIN { split(rgb, c, " ");
      if (c[3] > c[1] + 20 && c[3] > c[2]) print "information";
      else if (c[1] > c[3] + 40 && c[2] > c[3] + 40) print "warning";
      else if (c[1] > c[2] + 40 && c[1] > c[3] + 40) print "error";
      else print "unknown" }')
  fi
  uidriver msgbox 5 >/dev/null
}
_box_count=0

# expect_box WHAT TEXT ICON [SECONDS]: the next box reads TEXT (\n for line
# breaks) with that icon and the launcher's caption.
expect_box() {
  if ! read_box "${4:-20}"; then
    fail "$1" "no message box"
    return
  fi
  expect_eq "$1" "$2" "$BOX_TEXT"
  expect_eq "$1: caption" "Kestrova / Duskmoore" "$BOX_CAPTION"
  expect_eq "$1: icon" "$3" "$BOX_ICON"
}

window_origin() {
  local g
  g=$(uidriver geometry) || return 1
  read -r _ CW CH < <(grep '^client ' <<<"$g")
  read -r _ OX OY < <(grep '^origin ' <<<"$g")
}

design_pixel() {
  pixel_at "$1" $((OX + CW * $2 / 1000)) $((OY + CH * $3 / 620))
}

expect_design_pixel() {
  expect_pixel "$1" "$2" $((OX + CW * $3 / 1000)) $((OY + CH * $4 / 620)) "$5" "${6:-24}"
}
