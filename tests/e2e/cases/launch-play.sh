# Play: the stand-in game starts without arguments from the System-* folder
# of the chosen language, the window minimises while it runs and the launch
# log gains a line at the start and at the exit. A short run or a non-zero
# exit code is reported in a box (restoring the window); a clean exit after
# a long run only in the log.
require UPDATER_EXE UIDRIVER L2_EXE WINDOW_STATE

root=$(client_new "Игра" --patched "$E2E_PATCH")
log=$root/Kestrova-Duskmoore-launch.log
launcher_open "$root"
expect_ok "the up-to-date folder is ready" uidriver wait-button 113 enabled 60

# play SYSTEM BEHAVIOUR: presses Play with the game told how to behave.
play() {
  rm -f "$root/$1/l2-started.txt"
  echo "$2" >"$root/$1/l2-behaviour.txt"
  uidriver click 113 >/dev/null
}
started_in() { [[ -s $root/$1/l2-started.txt ]]; }

# English interface (the system language): System-eu, exit 0 after ~3 s
# (the stand-in's own start under Wine adds to its sleeps when the machine is
# busy: any time short of 8 s gets the box).
play System-eu "sleep=3000 exit=0"
expect_ok "the game starts from System-eu" wait_for 15 started_in System-eu
expect_eq "working folder System-eu, no arguments" "$(winpath "$root/System-eu")" "$(cat "$root/System-eu/l2-started.txt")"
expect_missing "nothing started from System-ru" "$root/System-ru/l2-started.txt"
expect_ok "the window is minimised while the game runs" win_run "$WINDOW_STATE" wait-iconic yes 5
buttons=$(uidriver buttons)
for id in 113 109 112 114 115; do
  expect_contains "button $id is disabled while the game runs" "$buttons" "button $id disabled"
done
expect_contains "the start is logged in English" "$(cat "$log")" "  Started l2.exe"$'\r'
logpath=$(winpath "$log")
if read_box 30; then
  if [[ $BOX_TEXT =~ ^'l2.exe exited with code 0x00000000 after '[3-7](\.[0-9]+)?s'\n\nLog: '(.*)$ ]]; then
    pass "a clean exit after 3 s is reported, with the log"
    expect_eq "the box names the launch log" "$logpath" "${BASH_REMATCH[2]}"
  else
    fail "a clean exit after 3 s is reported, with the log" "$BOX_TEXT"
  fi
  expect_eq "the exit box is an error box" error "$BOX_ICON"
else
  fail "a clean exit after 3 s is reported, with the log" "no box"
fi
expect_ok "the window is restored for the box" win_run "$WINDOW_STATE" wait-iconic no 5
expect_ok "Play is enabled again" uidriver wait-button 113 enabled 5
expect_ok "the exit is logged" grep -qE '  l2.exe exited with code 0x00000000 after [3-7](\.[0-9]+)?s' "$log"

# Russian: RU selects System-ru; exit code 255.
uidriver click 114 >/dev/null
expect_ok "RU relabels the buttons" uidriver wait-label 113 "Играть" 5
play System-ru "sleep=500 exit=255"
expect_ok "the game starts from System-ru" wait_for 15 started_in System-ru
expect_eq "working folder System-ru, no arguments" "$(winpath "$root/System-ru")" "$(cat "$root/System-ru/l2-started.txt")"
if read_box 30; then
  if [[ $BOX_TEXT =~ ^'l2.exe завершился с кодом 0x000000FF через '[0-9.]+m?s'\n\nЖурнал: '(.*)$ ]]; then
    pass "exit code 255 is shown as 0x000000FF, in Russian"
    expect_eq "the box names the launch log" "$logpath" "${BASH_REMATCH[1]}"
  else
    fail "exit code 255 is shown as 0x000000FF, in Russian" "$BOX_TEXT"
  fi
else
  fail "exit code 255 is shown as 0x000000FF, in Russian" "no box"
fi
expect_contains "the Russian start is logged" "$(cat "$log")" "  Процесс l2.exe запущен"$'\r'
expect_contains "the Russian exit is logged" "$(cat "$log")" "  l2.exe завершился с кодом 0x000000FF через "

# A clean exit after more than 8 s: only the log line, the window stays down.
expect_ok "Play is enabled after the box" uidriver wait-button 113 enabled 5
play System-ru "sleep=8600 exit=0"
expect_ok "the long game starts" wait_for 15 started_in System-ru
expect_ok "the window is minimised" win_run "$WINDOW_STATE" wait-iconic yes 5
expect_ok "Play comes back when the game has ended" uidriver wait-button 113 enabled 30
expect_ok "no box after a clean long run" uidriver no-msgbox 2
expect_ok "the window stays minimised" win_run "$WINDOW_STATE" wait-iconic yes 1
lines=$(grep -cE 'l2.exe завершился с кодом 0x00000000 через ([89]|[1-9][0-9]+)(\.[0-9]+)?s' "$log")
expect_eq "the long run's exit is logged" 1 "$lines"

# Every line: RFC 3339 local time to the second, two spaces, the message, CR LF.
bad=$(tr -d '\r' <"$log" | grep -Evc '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})  .+$')
expect_eq "every log line has the time stamp form" 0 "$bad"
expect_eq "every log line ends in CR LF" "$(wc -l <"$log")" "$(grep -c $'\r$' "$log")"
expect_eq "six lines: three starts, three exits" 6 "$(wc -l <"$log")"

launcher_stop
