# Helpers of the cases that update, play and switch languages through the
# real window (tests/e2e/cases/launch-*.sh). Source after lib.sh.
#
#   WINDOW_STATE, PICKER     window_state.exe and picker_launcher.exe of the build
#   read_box [SECONDS]       waits for a message box, keeps its lines in
#                            BOX_TEXT (line breaks as \n), BOX_CAPTION and
#                            BOX_ICON (error, warning, information), and the
#                            window's buttons under it in BOX_BUTTONS; closes it
#   window_origin            sets OX OY (client origin on the screen), CW CH
#   design_pixel SHOT X Y    the pixel at design point (X, Y) of the client area
#   expect_design_pixel WHAT SHOT X Y "R G B" [TOL]
#   expect_patched ROOT PATCH  every patch file is on disk (the player's own
#                            preserve_existing files excepted)
#   new_published NAME [--big-mib N]   a patch and its published tree; sets
#                            PATCH and WWW
#   CLIENTS                  this case's folder on C: for client folders
#   client_here NAME [--patched PATCH]   client_new, but in CLIENTS
#   cpath PATH               the C:\ form of a path below CLIENTS
#
# Client folders live on C: (the prefix's drive_c), as a player's would;
# launch-unixroot makes its own below Z:.

tests_dir=$(dirname "${UIDRIVER:-/nonexistent/x}")
WINDOW_STATE=$tests_dir/window_state.exe
PICKER=$tests_dir/picker_launcher.exe
[[ -f $WINDOW_STATE ]] || WINDOW_STATE=
[[ -f $PICKER ]] || PICKER=

drive_c=$(realpath -m -- "$WINEPREFIX/drive_c")
CLIENTS=$drive_c/e2e-$E2E_CASE/Кейс
rm -rf "$drive_c/e2e-$E2E_CASE"
mkdir -p "$CLIENTS"

client_here() {
  local root=$CLIENTS/$1; shift
  python3 "$KESTROVA_REPO/tests/e2e/make_client.py" client "$root" --game "$L2_EXE" "$@" >&2 || return 1
  echo "$root"
}

cpath() {
  local p
  p=$(realpath -m -- "$1")
  p=${p#"$drive_c"}
  printf 'C:%s\n' "${p//\//\\}"
}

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

expect_patched() {
  local root=$1 patch=$2 rel bad=()
  while IFS= read -r -d '' f; do
    rel=${f#"$patch"/}
    case ${rel##*/} in Vorhaven_*) continue ;; esac
    cmp -s "$f" "$root/$rel" || bad+=("$rel")
  done < <(find "$patch" -type f -print0)
  expect_eq "every patch file is in place" "" "${bad[*]}"
}

new_published() {
  local name=$1; shift
  PATCH=$(patch_new "$name" "$@") || return 1
  WWW=$E2E_WORK/$name-www
  mkdir -p "$WWW/downloads"
  publish "$PATCH" "$WWW" >"$E2E_WORK/$name-publish.log" 2>&1
}

