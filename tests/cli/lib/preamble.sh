# The shared start of every tests/cli/*.sh: the tool under test, a work
# folder removed at the end, failure counting and the expect helper.
#   source "$(dirname "$0")/lib/preamble.sh" "$@"     (first line after the comment)
# Then: $tool, $work, $cli (this folder's parent), $repo; fail, expect,
# on_exit (more clean-up, run before the work folder goes), make_exe, finish.
set -u
tool=$(realpath "${1:?usage: $0 PATH-TO-KESTROVA}")
cli=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
repo=$(cd "$cli/../.." && pwd)
# shellcheck source=../../../scripts/lib/common.sh
source "$repo/scripts/lib/common.sh"
work=$(mktemp -d)
failures=0
exit_steps=()

# on_exit COMMAND: runs COMMAND (a shell text) when the test ends.
on_exit() { exit_steps+=("$1"); }
run_exit_steps() {
  local s
  for s in "${exit_steps[@]}"; do eval "$s"; done
  rm -rf "$work"
}
trap run_exit_steps EXIT

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# expect CODE STDOUT-PATTERN STDERR-PATTERN -- COMMAND...: runs the command
# without a terminal (standard input /dev/null) and within 120 s, and
# compares its exit code and its whole outputs (extended regular
# expressions; "" means empty, ".*" anything). The outputs stay in
# $got_out and $got_err.
expect() {
  local code=$1 want_out=$2 want_err=$3
  shift 4
  local got
  got_out=$(timeout 120 "$@" 2>"$work/.stderr" </dev/null)
  got=$?
  got_err=$(cat "$work/.stderr")
  [ "$got" = "$code" ] || fail "$* exited $got, expected $code (stdout: $got_out; stderr: $got_err)"
  [[ "$got_out" =~ ^${want_out}$ ]] || fail "$*: stdout [$got_out] does not match [$want_out]"
  [[ "$got_err" =~ ^${want_err}$ ]] || fail "$*: stderr [$got_err] does not match [$want_err]"
}

# make_exe OUT VERSION [--console] [--x86] [--dll] [--no-version] [--size N]:
# a small Windows program with a version block.
make_exe() { python3 "$cli/lib/make_exe.py" "$@"; }

# finish NAME: the test's last line; exit 1 when anything failed.
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$1: $failures failure(s)" >&2
    exit 1
  fi
  echo "$1: all checks passed"
}
