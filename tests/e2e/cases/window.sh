# The window cases of tests/e2e/window.sh, run with this harness's prefix and
# display; each of its checks counts as a check of this case.
require UPDATER_EXE UIDRIVER
# Those cases expect no update server at the exe's address.
server_stop
state=$E2E_WORK/window
out=$(KESTROVA_LAUNCHER_EXE=$UPDATER_EXE KESTROVA_UIDRIVER=$UIDRIVER KESTROVA_E2E_STATE=$state \
      bash "$KESTROVA_REPO/tests/e2e/window.sh" "$WINDOWS_BUILD" 2>"$E2E_WORK/window.stderr")
rc=$?
seen=0
while IFS= read -r line; do
  case $line in
    'ok    '*) pass "${line#ok    }"; seen=$((seen + 1)) ;;
    'FAIL  '*) fail "${line#FAIL  }"; seen=$((seen + 1)) ;;
    *) printf '        %s\n' "$line" ;;
  esac
done <<<"$out"
if ((rc != 0 && seen == 0)); then
  fail "the window cases run" "$(tail -n 20 "$E2E_WORK/window.stderr")"
fi
[[ -d $state/shots ]] && cp -r "$state/shots/." "$E2E_SHOTS/"
