# Wine prefix of our own: creation, settings, fonts and a persistent
# wineserver for a batch of runs. Source after common.sh.
#
#   wine_env PREFIX             export WINEPREFIX and the quiet Wine settings
#   wine_prefix_setup PREFIX    create and configure the prefix (idempotent)
#   wine_server_start           persistent wineserver for the exported prefix
#   wine_server_stop            stop that wineserver (this prefix only)
#   wine_run PROGRAM ARGS...    run a Windows program in the exported prefix

# Bump when the settings below change, so existing prefixes are updated.
KESTROVA_WINE_SETUP_VERSION=3

wine_env() {
  export WINEPREFIX=$1
  export WINEDEBUG=-all
  # No Mono or Gecko: nothing asks to download them, nothing waits for it.
  export WINEDLLOVERRIDES="mscoree,mshtml="
  export WINEARCH=win64
}

# The wineserver binary itself: Debian's /usr/bin/wineserver wrapper always
# adds -p0, which would end the server as soon as the last program exits.
_wineserver_bin() {
  if [[ -x /usr/lib/wine/wineserver64 ]]; then echo /usr/lib/wine/wineserver64
  elif [[ -x /usr/lib/wine/wineserver ]]; then echo /usr/lib/wine/wineserver
  else command -v wineserver
  fi
}

wine_run() {
  "$KESTROVA_REPO/scripts/wine-run" "$@"
}

# The registry settings every run relies on: a crash ends the program instead
# of opening a dialog; Wine draws the frames itself (no window manager under
# Xvfb, and windows close without waiting for one); the faces the launcher
# asks for map to fonts with Cyrillic.
_wine_settings_reg() {
  cat <<'REG'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\WineDbg]
"ShowCrashDialog"=dword:00000000

[HKEY_CURRENT_USER\Software\Wine\X11 Driver]
"Managed"="N"

[HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements]
"Segoe UI"="DejaVu Sans"
"Segoe UI Semibold"="DejaVu Sans"
"Georgia"="DejaVu Serif"

[HKEY_CURRENT_USER\Software\Wine\DllOverrides]
"winemenubuilder.exe"=""
REG
}

wine_prefix_setup() {
  local prefix=$1
  wine_env "$prefix"
  local stamp=$prefix/.kestrova-setup
  if [[ -f $stamp && $(cat "$stamp") == "$KESTROVA_WINE_SETUP_VERSION" ]]; then
    return 0
  fi
  mkdir -p "$prefix"
  if [[ ! -f $prefix/system.reg ]]; then
    say "creating Wine prefix $prefix"
    # Headless: no display is needed, and no prompt can appear.
    env -u DISPLAY WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" wineboot --init </dev/null >/dev/null 2>&1 || true
    WINEPREFIX=$prefix "$(_wineserver_bin)" -w || true
    [[ -f $prefix/system.reg ]] || { warn "wineboot did not create $prefix"; return 1; }
  fi
  local fonts=$prefix/drive_c/windows/Fonts
  mkdir -p "$fonts"
  cp -f /usr/share/wine/fonts/*.ttf "$fonts/"
  local reg=$prefix/kestrova-settings.reg
  _wine_settings_reg >"$reg"
  env -u DISPLAY "$KESTROVA_REPO/scripts/wine-run" regedit /S 'Z:'"${reg//\//\\}" </dev/null >/dev/null 2>&1 || true
  WINEPREFIX=$prefix "$(_wineserver_bin)" -w || true
  if ! grep -q '"ShowCrashDialog"=dword:00000000' "$prefix/user.reg" ||
     ! grep -q '"Segoe UI"="DejaVu Sans"' "$prefix/user.reg"; then
    warn "the registry settings did not reach $prefix/user.reg"
    return 1
  fi
  echo "$KESTROVA_WINE_SETUP_VERSION" >"$stamp"
}

# A persistent wineserver and one wineboot, so that each program of a batch
# does not pay Wine's start-up again. All standard streams go to /dev/null:
# a helper holding an inherited pipe would otherwise keep callers waiting.
wine_server_start() {
  [[ -n ${WINEPREFIX:-} ]] || die "wine_server_start: WINEPREFIX is not set"
  "$(_wineserver_bin)" -p </dev/null >/dev/null 2>&1
  wineboot </dev/null >/dev/null 2>&1 || true
}

wine_server_stop() {
  [[ -n ${WINEPREFIX:-} && -d $WINEPREFIX ]] || return 0
  "$(_wineserver_bin)" -k </dev/null >/dev/null 2>&1 || true
  "$(_wineserver_bin)" -w </dev/null >/dev/null 2>&1 || true
}
