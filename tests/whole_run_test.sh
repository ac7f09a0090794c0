#!/bin/sh
# whole_run.sh passes a run only with exit code 0 and googletest's closing line.
here=$(dirname "$0")
failures=0
check() { # WANT-CODE OUTPUT EXIT-CODE
  sh "$here/whole_run.sh" sh -c "printf '%b' \"\$1\"; exit $3" sh "$2" >/dev/null 2>&1
  got=$?
  if [ "$got" != "$1" ]; then
    echo "FAIL: output [$2] exit $3: whole_run.sh gave $got, expected $1" >&2
    failures=$((failures + 1))
  fi
}
closing='[==========] 3 tests from 1 test suite ran. (5 ms total)\n[  PASSED  ] 3 tests.\n'
check 0 "$closing" 0
check 0 '[==========] 1 test from 1 test suite ran. (0 ms total)\r\n' 0   # CRLF, as under Wine
check 1 '[ RUN      ] a.b\n' 0                                            # ended part way
check 1 '' 0                                                              # ended before any output
check 3 "$closing" 3                                                      # a failure keeps its code
check 1 '[==========] 0 tests from 0 test suites ran. (0 ms total)\n[  PASSED  ] 0 tests.\n' 0  # a filter that matched nothing
[ "$failures" = 0 ] && echo "whole_run.sh: all checks passed"
[ "$failures" = 0 ]
