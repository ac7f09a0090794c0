# A box at start reads in one language: the heading and its cause in English
# for an English interface, the heading in Russian for a Russian one. The
# start meets a guard it cannot make (an object of another kind holds the
# guard's name) and ends with "Could not open the updater." and the cause.
require UPDATER_EXE UIDRIVER

root=$(client_new "Игра")
exe=$(launcher_install "$root")
win_start "$UIDRIVER" hold-name 'Local\KestrovaDuskmooreBootstrap' 300
holder=$WIN_PID
holder_log=$WIN_LOG
expect_ok "the guard's name is taken" wait_for 30 grep -q holding "$holder_log"

launcher_start "$exe"
if read_box 30; then
  printf '  box   %s\n' "$BOX_TEXT"
  expect_eq "English: the box names the failure" "Could not open the updater." "${BOX_TEXT%%\\n*}"
  expect_ne "English: the box gives the cause" "" "${BOX_TEXT#*\\n}"
  if grep -qP '[\x{0400}-\x{04FF}]' <<<"$BOX_TEXT"; then
    fail "English: no Russian in the box" "got: $BOX_TEXT"
  else
    pass "English: no Russian in the box"
  fi
  expect_eq "English: an error box" error "$BOX_ICON"
else
  fail "English: the box names the failure" "no message box"
fi
win_wait "$LAUNCHER_PID" 20
expect_eq "the launcher ends after the box" 0 "$?"
LAUNCHER_PID=

LC_ALL=ru_RU.UTF-8 launcher_start "$exe"
if read_box 30; then
  expect_eq "Russian: the box names the failure" "Не удалось открыть апдейтер." "${BOX_TEXT%%\\n*}"
else
  fail "Russian: the box names the failure" "no message box"
fi
win_wait "$LAUNCHER_PID" 20
expect_eq "the launcher ends after the Russian box" 0 "$?"
LAUNCHER_PID=

kill "$holder" 2>/dev/null
win_wait "$holder" 10 >/dev/null || true
