#!/bin/bash
# Runs "kestrova verify" end to end on a generated client folder: the check
# "Play" makes, with its texts, on absolute and relative folders.
# usage: verify_test.sh PATH-TO-KESTROVA
source "$(dirname "$0")/lib/preamble.sh" "$@"
root="$work/Игры/Клиент Duskmoore"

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

summary=' \(12 files checked in [0-9]+s\)'
# ---- a matching folder ------------------------------------------------------
expect 0 "$ok_ru$summary" "" -- env LANG=ru_RU.UTF-8 "$tool" verify --pub "$pub" --catalog "$catalog" "$root"
expect 0 "$ok_en$summary" "" -- "$tool" verify --lang en --pub "$pub" --catalog "$catalog" "$root"
# A relative folder, and the folder given as its L2.exe, as "update" takes them.
expect 0 "$ok_en$summary" "" -- bash -c 'cd "$1/Игры" && "$2" verify --lang=en --pub "$3" --catalog "$4" "Клиент Duskmoore"' \
  _ "$work" "$(realpath "$tool")" "$pub" "$catalog"
expect 0 "$ok_en$summary" "" -- "$tool" verify --lang en --pub "$pub" --catalog "$catalog" "$root/System-eu/L2.exe"
# --verbose: one line per catalog file, then the summary.
expect 0 "System-ru/L2.exe
System-ru/Engine.dll
(System-.*
){10}$ok_en$summary" "" -- "$tool" verify --verbose --lang en --pub "$pub" --catalog "$catalog" "$root"
# On a terminal a progress line on standard error, and still one summary line.
if script -qec "true" /dev/null >/dev/null 2>&1; then
  script -qec "$(printf '%q ' "$tool" verify --lang en --pub "$pub" --catalog "$catalog" "$root")" /dev/null \
    | tr '\r' '\n' | sed 's/\x1b\[K//g' > "$work/tty.txt"
  grep -Eq '^verify  [0-9]+  System-' "$work/tty.txt" || fail "no progress line on a terminal: $(cat "$work/tty.txt")"
  last=$(grep -v '^ *$' "$work/tty.txt" | tail -1)
  [[ "$last" =~ ^$ok_en$summary$ ]] || fail "result after the progress: $last"
fi

# Without --catalog: the folder's verified catalog, as "Play" uses it.
expect 1 "" "kestrova verify: no verified catalog yet in $root: no update has verified this folder; run kestrova update on it first, or give a signed catalog with --catalog FILE" -- \
  env LANG=ru_RU.UTF-8 "$tool" verify --pub "$pub" "$root"
mkdir -p "$root/.kestrova-updater"
cp "$catalog" "$root/.kestrova-updater/verified-manifest.json"
expect 0 "$ok_en$summary" "" -- "$tool" verify --lang en --pub "$pub" "$root"
expect 1 "" "kestrova verify: verify the patch first: catalog signature verification failed" -- \
  "$tool" verify --lang en --pub "$work/other.pub" "$root"
rm -r "$root/.kestrova-updater"

# An interrupted update left in the folder: "Play" refuses, and so does verify.
mkdir "$root/.Kestrova-Duskmoore-Updater-pending"
expect 1 "" "kestrova verify: an update was interrupted. Select Check for updates to recover
here: kestrova update --pub $pub --base https://SITE/ $root does what Check for updates does" -- \
  "$tool" verify --lang en --pub "$pub" --catalog "$catalog" "$root"
rmdir "$root/.Kestrova-Duskmoore-Updater-pending"

# ---- folders that do not match ----------------------------------------------
echo changed >> "$root/System-eu/L2.ini"
expect 1 "" "kestrova verify: нужна проверка и обновление: System-eu/L2.ini
here: kestrova update --pub $pub --base https://SITE/ $root does what Check for updates does" -- \
  env LANG=ru_RU.UTF-8 "$tool" verify --pub "$pub" --catalog "$catalog" "$root"
expect 1 "" "kestrova verify: check for updates to repair System-eu/L2.ini
here: kestrova update --pub $pub --base https://SITE/ $root does what Check for updates does" -- \
  "$tool" verify --lang en --pub "$pub" --catalog "$catalog" "$root"
printf 'содержимое %s/%s\n' System-eu L2.ini > "$root/System-eu/L2.ini"
rm "$root/System-ru/Core.dll" "$root/System-eu/steam_api.dll"
rmdir "$root/Maps"
expect 1 "" "kestrova verify: select the extracted Vorhaven Duskmoore folder containing System-ru and System-eu. Download the full client separately
Missing base client file: $root/System-ru/Core.dll
missing in $root: System-ru/Core.dll, System-eu/steam_api.dll, Maps
here: give GAME_ROOT as the folder of an extracted full client \\(or its System-ru/L2.exe\\)" -- "$tool" verify --lang en --pub "$pub" --catalog "$catalog" "$root"
echo core > "$root/System-ru/Core.dll"
echo steam > "$root/System-eu/steam_api.dll"
mkdir "$root/Maps"

# ---- catalogs and keys that are refused ------------------------------------
expect 1 "" 'kestrova verify: .*каталог.json: catalog signature verification failed' -- \
  "$tool" verify --lang en --pub "$work/other.pub" --catalog "$catalog" "$root"
expect 2 "" 'kestrova verify: --pub: invalid updater verification key
usage: .*' -- "$tool" verify --lang en --pub 1234 --catalog "$catalog" "$root"
expect 2 "" "kestrova verify: --catalog: .*нет.json: No such file or directory
usage: .*" -- "$tool" verify --lang en --pub "$pub" --catalog "$work/нет.json" "$root"

# ---- usage ------------------------------------------------------------------
expect 2 "" "kestrova verify: missing operand
usage: .*" -- "$tool" verify --pub "$pub" --catalog "$catalog"
expect 2 "" "kestrova verify: --lang takes ru or en, not \"de\"
usage: .*" -- "$tool" verify --pub "$pub" --catalog "$catalog" --lang de "$root"
expect 2 "" "kestrova verify: unexpected operand .*
usage: .*" -- "$tool" verify --pub "$pub" --catalog "$catalog" "$root" "$root"
expect 2 "" "kestrova verify: unknown option --verbos; did you mean --verbose\?
usage: .*" -- "$tool" verify --verbos --pub "$pub" "$root"

# The folder itself was never changed by verifying it.
[ -e "$root/.kestrova-updater" ] && fail "verify wrote a state folder"

finish "verify"
