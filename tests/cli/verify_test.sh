#!/bin/bash
# Runs "kestrova verify" end to end on a generated client folder.
# usage: verify_test.sh PATH-TO-KESTROVA
set -u
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root="$work/Игры/Клиент Duskmoore"
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# expect CODE STDOUT-PATTERN STDERR-PATTERN -- COMMAND...: exit code and
# whole outputs (extended regular expressions; "" means empty).
expect() {
  local code=$1 out=$2 err=$3
  shift 4
  local got_out got_err got_code
  got_out=$("$@" 2>"$work/stderr")
  got_code=$?
  got_err=$(cat "$work/stderr")
  [ "$got_code" = "$code" ] || fail "$* exited $got_code, expected $code (stderr: $got_err)"
  [[ "$got_out" =~ ^${out}$ ]] || fail "$*: stdout [$got_out] does not match [$out]"
  [[ "$got_err" =~ ^${err}$ ]] || fail "$*: stderr [$got_err] does not match [$err]"
}

# ---- a client folder and its signed catalog --------------------------------
for folder in System-ru System-eu; do
  mkdir -p "$root/$folder"
  echo core > "$root/$folder/Core.dll"
  echo steam > "$root/$folder/steam_api.dll"
done
mkdir -p "$root/Maps" "$root/Animations" "$root/SysTextures" "$root/Sounds"
entries=""
for folder in System-ru System-eu; do
  for name in L2.exe Engine.dll Interface.u Interface.xdat L2.ini Plugins.ini; do
    printf 'содержимое %s/%s\n' "$folder" "$name" > "$root/$folder/$name"
    sum=$(sha256sum < "$root/$folder/$name" | cut -c1-64)
    size=$(stat -c %s "$root/$folder/$name")
    entries="$entries{\"path\":\"$folder/$name\",\"sha256\":\"$sum\",\"size\":$size,\"policy\":\"required\"},"
  done
done
printf '{"version":1,"family":"duskmoore","release":"тест","min_updater":1,"files":[%s]}' "${entries%,}" \
  > "$work/catalog.json"
pub=$("$tool" keygen --no-passphrase --out "$work/key") || fail "keygen"
"$tool" keygen --no-passphrase --out "$work/other.key" > "$work/other.pub" || fail "keygen"
"$tool" sign --key "$work/key" "$work/catalog.json" "$work/каталог.json" || fail "sign"
catalog="$work/каталог.json"

ok_ru='Все файлы актуальны. Можно играть.'
ok_en='All files are up to date. Ready to play.'

# ---- a matching folder ------------------------------------------------------
expect 0 "$ok_ru" "" -- env LANG=ru_RU.UTF-8 "$tool" verify --pub "$pub" --catalog "$catalog" "$root"
expect 0 "$ok_en" "" -- "$tool" verify --lang en --pub "$pub" --catalog "$catalog" "$root"
# Not a terminal: no progress lines. On a terminal one line per file.
if script -qec "true" /dev/null >/dev/null 2>&1; then
  script -qec "$(printf '%q ' "$tool" verify --lang en --pub "$pub" --catalog "$catalog" "$root")" /dev/null \
    | tr -d '\r' > "$work/tty.txt"
  [ "$(grep -c '^\[[0-9]*/12\] System-' "$work/tty.txt")" = 12 ] || fail "progress lines on a terminal: $(cat "$work/tty.txt")"
  grep -qx '\[1/12\] System-ru/L2.exe' "$work/tty.txt" || fail "first progress line: $(head -1 "$work/tty.txt")"
  [ "$(tail -1 "$work/tty.txt")" = "$ok_en" ] || fail "result after the progress lines: $(tail -1 "$work/tty.txt")"
fi

# ---- folders that do not match ----------------------------------------------
echo changed >> "$root/System-eu/L2.ini"
expect 1 "" 'нужна проверка и обновление: System-eu/L2.ini' -- \
  env LANG=ru_RU.UTF-8 "$tool" verify --pub "$pub" --catalog "$catalog" "$root"
expect 1 "" 'check for updates to repair System-eu/L2.ini' -- \
  "$tool" verify --lang en --pub "$pub" --catalog "$catalog" "$root"
printf 'содержимое %s/%s\n' System-eu L2.ini > "$root/System-eu/L2.ini"
rm "$root/System-ru/Core.dll"
expect 1 "" "select the extracted Vorhaven Duskmoore folder containing System-ru and System-eu. Download the full client separately
Missing base client file: $root/System-ru/Core.dll" -- "$tool" verify --lang en --pub "$pub" --catalog "$catalog" "$root"
echo core > "$root/System-ru/Core.dll"

# ---- catalogs and keys that are refused ------------------------------------
expect 1 "" 'catalog signature verification failed' -- \
  "$tool" verify --lang en --pub "$work/other.pub" --catalog "$catalog" "$root"
expect 1 "" '.*' -- "$tool" verify --lang en --pub 1234 --catalog "$catalog" "$root"
expect 1 "" '.*' -- "$tool" verify --lang en --pub "$pub" --catalog "$work/нет.json" "$root"

# ---- usage ------------------------------------------------------------------
expect 2 "" "usage: .*" -- "$tool" verify --pub "$pub" "$root"
expect 2 "" "usage: .*" -- "$tool" verify --pub "$pub" --catalog "$catalog"
expect 2 "" "usage: .*" -- "$tool" verify --pub "$pub" --catalog "$catalog" --lang de "$root"
expect 2 "" "usage: .*" -- "$tool" verify --pub "$pub" --catalog "$catalog" "$root" "$root"

# The folder itself was never changed by verifying it.
[ -e "$root/.kestrova-updater" ] && fail "verify wrote a state folder"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "verify: all checks passed"
