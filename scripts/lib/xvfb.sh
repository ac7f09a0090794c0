# An X server of our own for the Wine windows. Source after common.sh.
#
#   xvfb_start STATE_DIR   start Xvfb on a free display, export DISPLAY,
#                          remember its id in STATE_DIR/xvfb.pid
#   xvfb_stop STATE_DIR    stop it by that id
#   display_works          true when $DISPLAY answers

display_works() {
  [[ -n ${DISPLAY:-} ]] && timeout 5 xdotool getdisplaygeometry >/dev/null 2>&1
}

xvfb_start() {
  local dir=$1
  mkdir -p "$dir"
  rm -f "$dir/xvfb.display"
  # -displayfd lets the server pick a free display and tell us its number.
  Xvfb -displayfd 9 -screen 0 1920x1080x24 -nolisten tcp -noreset \
    9>"$dir/xvfb.display" </dev/null >"$dir/xvfb.log" 2>&1 &
  local pid=$!
  echo "$pid" >"$dir/xvfb.pid"
  if ! retry_for 15 test -s "$dir/xvfb.display"; then
    stop_pid "$pid"
    warn "Xvfb did not start; see $dir/xvfb.log"
    return 1
  fi
  DISPLAY=:$(head -n1 "$dir/xvfb.display" | tr -dc '0-9')
  export DISPLAY
  if ! retry_for 10 xdotool getdisplaygeometry >/dev/null 2>&1; then
    stop_pid "$pid"
    warn "Xvfb on $DISPLAY does not answer"
    return 1
  fi
  say "Xvfb on $DISPLAY (pid $pid)"
}

xvfb_stop() {
  local dir=$1
  [[ -f $dir/xvfb.pid ]] || return 0
  stop_pid "$(cat "$dir/xvfb.pid")"
  rm -f "$dir/xvfb.pid" "$dir/xvfb.display"
}
