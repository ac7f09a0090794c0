#!/bin/bash
# The conventions every kestrova command keeps: help in three spellings with
# each option and the exit codes, --version, --opt=value and --opt value,
# unknown names answered with the nearest one, usage errors on standard
# error with exit 2, and the manual page made from the same help texts.
# usage: conventions_test.sh PATH-TO-KESTROVA PATH-TO-MANUAL-PAGE
source "$(dirname "$0")/lib/preamble.sh" "$@"
manual=${2:?usage: $0 PATH-TO-KESTROVA PATH-TO-MANUAL-PAGE}
# --version and -V: the version and the commit the tool was built from.
version="kestrova \(Kestrova Duskmoore operators' tool\) [0-9]+\.[0-9]+\.[0-9]+\.[0-9]+
commit ([0-9a-f]{12})(-modified)?"
expect 0 "$version" "" -- "$tool" --version
commit=
[[ $got_out =~ commit\ ([0-9a-f]{12}) ]] && commit=${BASH_REMATCH[1]}
git -C "$repo" cat-file -e "$commit^{commit}" 2>/dev/null || fail "--version names no commit of this repository: $got_out"
long=$got_out
expect 0 "$version" "" -- "$tool" -V
[ "$got_out" = "$long" ] || fail "-V differs from --version"
expect 0 "usage: kestrova COMMAND .*" "" -- "$tool" --help
listing=$got_out
# The commands are the ones the tool lists: a new one is held to the same
# conventions without a word here.
commands=$(sed -n '/^Commands:$/,/^$/s/^  \([a-z][a-z0-9-]*\)  .*/\1/p' <<<"$listing")
for c in keygen update; do
  grep -qx "$c" <<<"$commands" || fail "kestrova --help does not list $c: $commands"
done
for c in $commands; do
  expect 0 "usage: kestrova $c .*" "" -- "$tool" "$c" --help
  help=$got_out
  expect 0 ".*" "" -- "$tool" "$c" -h
  [ "$got_out" = "$help" ] || fail "$c -h differs from $c --help"
  expect 0 ".*" "" -- "$tool" help "$c"
  [ "$got_out" = "$help" ] || fail "help $c differs from $c --help"
  # Every option of the usage lines is explained, and so is every exit code used.
  for option in $(grep -E '^(usage|   or):' <<<"$help" | grep -oE -- '--[a-z0-9-]+' | sort -u); do
    grep -Eq "^  $option( |$)" <<<"$help" || fail "$c --help does not explain $option"
  done
  grep -Eq '^  --lang ru\|en  ' <<<"$help" || fail "$c does not take --lang"
  # An option's help starts two spaces after it at least, or on the next line.
  while IFS= read -r line; do
    [[ $line =~ ^\ \ (-h,\ )?--[a-z0-9-]+(\ [^\ ]+)?$ ]] || [ "${line:24:2}" = "  " ] ||
      fail "$c --help: the help runs into its option: $line"
  done < <(grep -E '^  -' <<<"$help")
  grep -q '^Exit status:$' <<<"$help" || fail "$c --help has no exit status"
  for code in 0 1 2; do grep -Eq "^  $code +[a-z]" <<<"$help" || fail "$c --help does not say what $code means"; done
  # A misspelt option is named, with the nearest one.
  expect 2 "" "kestrova $c: unknown option --hepl; did you mean --help\\?
usage: kestrova $c .*
Try 'kestrova $c --help'." -- "$tool" "$c" --hepl
done
expect 0 ".*
  3 +the server could not be reached.*
  130 +cancelled.*" "" -- "$tool" update --help
joined=$(tr -s ' \n' ' ' <<<"$got_out")
grep -q 'default: the built-in https://localhost:[0-9]*/; none: ask the origin only' <<<"$joined" ||
  fail "update --help does not name the built-in CDN host: $got_out"

# Commands and options: unknown names get the nearest known one.
expect 2 "" "kestrova: unknown command \"publsh\"; did you mean publish\\?
Try 'kestrova --help' for the list of commands." -- "$tool" publsh
expect 2 "" "kestrova: unknown command \"frobnicate\"
Try .*" -- "$tool" frobnicate
expect 2 "" "kestrova: unknown command \"chek\"; did you mean check\\?
Try .*" -- "$tool" help chek
expect 2 "" "usage: kestrova COMMAND .*" -- "$tool"
expect 2 "" "kestrova check: unknown option --pubkey; did you mean --pub\\?
.*" -- "$tool" check --pubkey x y
expect 2 "" "kestrova keygen: --no-passphrase takes no value
.*" -- "$tool" keygen --out "$work/k" --no-passphrase=yes
expect 2 "" "kestrova check: --pub needs a value \\(KEY\\)
.*" -- "$tool" check --pub
expect 2 "" "kestrova check: --pub needs a value \\(KEY\\)
.*" -- "$tool" check --pub= "$work/x"

# --opt value and --opt=value are the same; -- ends the options.
"$tool" keygen --no-passphrase --out "$work/key" > "$work/pub" 2>/dev/null || fail "keygen"
printf 'x' > "$work/-payload"
expect 0 "" "" -- "$tool" sign --key="$work/key" -- "$work/-payload" "$work/a.json"
expect 0 "" "" -- "$tool" sign --key "$work/key" "$work/-payload" "$work/b.json"
cmp -s "$work/a.json" "$work/b.json" || fail "the two option forms signed differently"

# The manual page: made at build time from the same texts, one section per command.
[ -s "$manual" ] || fail "no manual page at $manual"
if [ -s "$manual" ]; then
  grep -q '^\.TH KESTROVA "1"' "$manual" || fail "the manual page has no title: $(head -3 "$manual")"
  for c in $commands; do
    grep -q "^\.SH \"KESTROVA ${c^^}\"" "$manual" || fail "the manual page has no section for $c"
  done
  grep -q 'authenticode\\-ca' "$manual" || fail "the manual page lacks the options"
  for section in SYNOPSIS '"EXIT STATUS"' ENVIRONMENT FILES EXAMPLES; do
    grep -qx "\.SH $section" "$manual" || fail "the manual page has no $section section"
  done
  if command -v man >/dev/null; then
    MANWIDTH=80 man -l "$manual" 2>/dev/null | grep -q 'Exit status' || fail "man cannot render the page"
    # SYNOPSIS holds every usage line of every command, EXIT STATUS every code.
    page=$(MANWIDTH=1000 man -l "$manual" 2>/dev/null)
    synopsis=$(sed -n '/^SYNOPSIS$/,/^DESCRIPTION$/p' <<<"$page" | sed 's/^ *//')
    for c in $commands; do
      while IFS= read -r usage; do
        grep -qxF -- "kestrova $c $usage" <<<"$synopsis" || fail "SYNOPSIS lacks kestrova $c $usage"
      done < <("$tool" "$c" --help | sed -nE "s/^(usage|   or): kestrova $c //p")
    done
    status=$(sed -n '/^EXIT STATUS$/,/^[A-Z]/p' <<<"$page")
    for code in 0 1 2 3 130; do grep -Eq "^ +$code( |$)" <<<"$status" || fail "EXIT STATUS does not say what $code means"; done
  fi
fi

finish "conventions"
