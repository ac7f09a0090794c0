#!/bin/sh
# whole_run.sh COMMAND...: runs a test program (under Wine: scripts/wine-run
# and the .exe) and passes only when it exits 0 AND its output closes with
# googletest's "[==========] N tests from M test suites ran." line, N at least
# one (a --gtest_filter that matches nothing ran nothing).
#
# Under Wine a test program can end part way with exit code 0 and nothing
# said, e.g. when its connection to the wineserver goes; by its exit code
# alone ctest would count the tests it never ran as passed.
#
# The output goes to a file, shown when the program has ended: a pipe would
# be held open by whatever the program leaves behind with its standard
# handles (Wine's desktop process, started by the first window of a
# prefix, keeps them for as long as the wineserver runs).
out=$(mktemp) || exit 1
trap 'rm -f "$out"' EXIT
"$@" >"$out" 2>&1
code=$?
cat "$out"
if [ "$code" != 0 ]; then
  exit "$code"
fi
if ! grep -Eq '^\[==========\] [0-9]+ tests? from [0-9]+ test suites? ran\.' "$out"; then
  echo "whole_run.sh: $* exited 0 without googletest's closing line: the run ended part way" >&2
  exit 1
fi
if grep -Eq '^\[==========\] 0 tests from' "$out"; then
  echo "whole_run.sh: $* ran no tests" >&2
  exit 1
fi
exit 0
