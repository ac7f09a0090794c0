#!/bin/bash
# What "kestrova update", "verify" and "check" tell an operator: the progress
# line on a terminal (fitted to its width, following a resize, erased at the
# end, none with -q), the summary of a resumed run, the server behind a
# corrupt object, a CDN that failed, a certificate from a private CA, the
# offline cause, folders and files that are not there, and the tool's own
# command where a launcher text names a button. Also the mode of the files
# an update writes.
# usage: update_output_test.sh PATH-TO-KESTROVA
source "$(dirname "$0")/lib/preamble.sh" "$@"
source "$(dirname "$0")/lib/served.sh"
on_exit 'nginx_stop "$work/nginx-a" >/dev/null 2>&1; nginx_stop "$work/nginx-b" >/dev/null 2>&1'

keys="$work/ключи"
mkdir -p "$keys"
pub=$("$tool" keygen --no-passphrase --out "$keys/k.key" 2>/dev/null) || fail "keygen"
sum_of() { sha256sum < "$1" | cut -c1-64; }

# publish RELEASE: publishes $patch into tree A, and copies it as tree B
# (what the second server's CDN serves).
patch="$work/патч"
make_patch "$patch" v1
site_a="$work/сайт-A"
site_b="$work/сайт-B"
publish() {
  "$tool" publish --key "$keys/k.key" --release "$1" "$patch" "$site_a" > /dev/null 2>"$work/publish.err" || fail "publish $1: $(cat "$work/publish.err")"
  rm -rf "$site_b"
  cp -r "$site_a" "$site_b"
  chmod -R a+rX "$site_a" "$site_b"
}
publish r1

tls_make "$work/tls" 2>/dev/null || fail "test certificates"
chmod -R a+rX "$work/tls"
chmod a+x "$work"
origin=$(free_port $((20000 + RANDOM % 20000)))
cdn=$(free_port $((origin + 1)))
unused=$(free_port $((cdn + 1)))
cdn_b=$(free_port $((unused + 1)))
mkdir -p "$work/nginx-a" "$work/nginx-b"
# 3 MB/s per answer: a download of a few MiB is seen on the terminal.
nginx_start "$work/nginx-a" "$site_a" "$work/tls" "$origin" "$cdn" 3m || { fail "nginx did not start"; exit 1; }
nginx_start "$work/nginx-b" "$site_b" "$work/tls" "$unused" "$cdn_b" 3m || { fail "nginx did not start"; exit 1; }

client="$work/Игра"
fresh_client "$client"
base=(--pub "$pub" --base "https://localhost:$origin/" --ca "$work/tls/ca.pem" --lang en)
update=("$tool" update "${base[@]}" --cdn "https://localhost:$cdn/")

# ---- a folder that is never updated, and names that are not there ----------
expect 1 "" "kestrova verify: no verified catalog yet in $client: no update has verified this folder; run kestrova update on it first, or give a signed catalog with --catalog FILE" -- \
  "$tool" verify --pub "$pub" --lang en "$client"
expect 1 "" "kestrova update: no such folder: $work/нет такой" -- "${update[@]}" "$work/нет такой"
expect 1 "" "kestrova verify: no such folder: $work/нет такой" -- "$tool" verify --pub "$pub" "$work/нет такой"
expect 1 "" "kestrova verify: not a folder: $patch/System-ru/l2.ini \\(give the game folder, or its System-ru/L2.exe\\)" -- \
  "$tool" verify --pub "$pub" "$patch/System-ru/l2.ini"
expect 1 "" "kestrova check: $work/нет.json: no such file or folder" -- "$tool" check --pub "$pub" "$work/нет.json"
expect 2 "" "kestrova check: https://localhost:$origin/downloads/duskmoore-update/client-manifest.json is an address: check reads a file or a published tree on this machine; fetch the file first \\(curl -fO https://.*\\)
usage: .*" -- "$tool" check --pub "$pub" "https://localhost:$origin/downloads/duskmoore-update/client-manifest.json"
# A folder that is no client: the launcher's text, what it lacks, and what to give instead.
mkdir "$work/пусто"
expect 1 "" "kestrova verify: select the extracted .*
.*
missing in $work/пусто: .*
here: give GAME_ROOT as the folder of an extracted full client \\(or its System-ru/L2.exe\\)" -- \
  "$tool" verify --pub "$pub" --lang en "$work/пусто"

# ---- the first update: quiet, and the files' mode -------------------------------
(umask 022 && "${update[@]}" -q "$client" > "$work/out" 2> "$work/err")
code=$?
[ "$code" = 0 ] || fail "quiet update exited $code: $(cat "$work/out" "$work/err")"
[ -s "$work/out" ] && fail "quiet update printed: $(cat "$work/out")"
[ -s "$work/err" ] && fail "quiet update complained: $(cat "$work/err")"
modes=$(cd "$client" && stat -c '%a %n' System-ru/l2.ini System-eu/engine.dll System-ru/interface.u | sort -u)
[ "$(cut -d' ' -f1 <<<"$modes" | sort -u)" = 644 ] || fail "installed files under umask 022: $modes"

# A launcher text that sends the player to a button: the tool's command beside it.
echo edited > "$client/System-eu/l2.ini"
expect 1 "" "kestrova verify: check for updates to repair System-eu/l2.ini
here: kestrova update --pub $pub --base https://SITE/ $client does what Check for updates does" -- \
  "$tool" verify --pub "$pub" --lang en "$client"
mkdir "$client/.Kestrova-Duskmoore-Updater-pending"
expect 1 "" "kestrova verify: an update was interrupted. Select Check for updates to recover
here: kestrova update --pub $pub --base https://SITE/ $client does what Check for updates does" -- \
  "$tool" verify --pub "$pub" --lang en "$client"
rmdir "$client/.Kestrova-Duskmoore-Updater-pending"
echo "v1 System-eu/l2.ini" > "$client/System-eu/l2.ini"

# ---- the progress line --------------------------------------------------------
# screen TYPESCRIPT COLUMNS: what a terminal of that width shows at the end
# (it wraps at the last column), one line per row, script's own lines left out.
screen() {
  python3 - "$1" "$2" <<'PY'
import sys
data = open(sys.argv[1], "rb").read().decode("utf-8", "replace")
# script's own first and last lines.
if data.startswith("Script started"):
    data = data[data.find("\n") + 1:]
data = data[:data.rfind("\nScript done")] if "\nScript done" in data else data
cols = int(sys.argv[2])
rows, row, col, i = [[]], 0, 0, 0
while i < len(data):
    c = data[i]
    if data.startswith("\x1b[K", i):
        del rows[row][col:]
        i += 3
        continue
    if c == "\r":
        col = 0
    elif c == "\n":
        row += 1
        rows.append([])
    else:
        if col >= cols:
            row, col = row + 1, 0
            rows.append([])
        line = rows[row]
        line.extend(" " * (col + 1 - len(line)))
        line[col] = c
        col += 1
    i += 1
for line in rows:
    text = "".join(line).rstrip()
    if text:
        print(text)
PY
}
# draws TYPESCRIPT: the columns of each redraw of the line, one per line.
draws() {
  python3 - "$1" <<'PY'
import sys
data = open(sys.argv[1], "rb").read().decode("utf-8", "replace").replace("\r\n", "\n")
for part in data.split("\r")[1:]:
    part = part.split("\x1b[K")[0]
    if part and "\n" not in part:
        print(len(part))
PY
}
on_terminal() { # TYPESCRIPT COMMAND-TEXT
  script -qec "$2" "$1" > /dev/null 2>&1 || fail "on a terminal: $2 failed: $(tr '\r' '\n' < "$1")"
}

head -c 6000000 /dev/urandom > "$patch/SysTextures/Большая.utx"
publish r2
cmd=$(printf '%q ' "${update[@]}" "$client")
on_terminal "$work/t70" "stty cols 70 rows 30; $cmd"
# (The summary is wider than 70 columns: the terminal wraps it.)
shown=$(screen "$work/t70" 70 | tr -d '\n')
[[ $shown =~ ^"Ready to play: 1 created, 0 replaced, 0 removed, 5.7 MiB downloaded, "[0-9]+s$ ]] ||
  fail "70 columns: the screen at the end is not the summary alone: [$shown]"
widest=$(draws "$work/t70" | sort -n | tail -n 1)
[ "${widest:-0}" -le 69 ] || fail "70 columns: a redraw took $widest columns"
grep -Eq $'\r''download  \[[#-]{8,24}\] [0-9]{1,3}%  .* / 5.7 MiB  .*/s  [^ ]+ left  .*Большая.utx'$'\x1b' "$work/t70" ||
  fail "70 columns: no download line with its bar: $(tr '\r' '\n' < "$work/t70" | head -n 5)"

# A resize while it downloads: from then on every redraw fits the new width.
head -c 9000000 /dev/urandom > "$patch/Sounds/Долгий.uax"
publish r3
started="$client/.kestrova-updater/partial"
on_terminal "$work/resized" "stty cols 120 rows 30; (while [ -z \"\$(find $(printf '%q' "$started") -type f -size +100k 2>/dev/null)\" ]; do sleep 0.05; done; stty cols 50 < /dev/tty) & $cmd; wait"
widths=$(draws "$work/resized")
python3 - "$widths" <<'PY' || fail "resize from 120 to 50 columns: redraw widths $(tr '\n' ' ' <<<"$widths")"
import sys
w = [int(x) for x in sys.argv[1].split()]
assert max(w) <= 119, "wider than the terminal"
assert max(w) > 49, "never used the room of 120 columns"
wide = next(i for i, x in enumerate(w) if x > 49)
first_narrow = next(i for i, x in enumerate(w) if i > wide and x <= 49)
assert all(x <= 49 for x in w[first_narrow:]), "wider again after the resize"
assert len(w) - first_narrow >= 3, "too few redraws after the resize"
PY
grep -q $'\r\x1b\\[KReady to play: 1 created, 0 replaced, 0 removed, 8.6 MiB downloaded' "$work/resized" ||
  fail "after the resize the line was not erased before the summary: $(tr '\r' '\n' < "$work/resized" | tail -n 3)"

# -q on a terminal: nothing at all.
echo "v4" > "$patch/System-ru/l2.ini"
publish r4
on_terminal "$work/quiet" "$cmd -q"
shown=$(screen "$work/quiet" 80)
[ -z "$shown" ] || fail "-q on a terminal showed: [$shown]"
[ "$(cat "$client/System-ru/l2.ini")" = v4 ] || fail "-q did not update"

# ---- a resumed run counts what it received ----------------------------------------
head -c 4000000 /dev/urandom > "$patch/Sounds/Продолжение.uax"
publish r5
resumed_sum=$(sum_of "$patch/Sounds/Продолжение.uax")
mkdir -p -m 700 "$client/.kestrova-updater/partial"
head -c 3145728 "$patch/Sounds/Продолжение.uax" > "$client/.kestrova-updater/partial/$resumed_sum"
"${update[@]}" "$client" > "$work/out" 2> "$work/err" || fail "resumed update: $(cat "$work/out" "$work/err")"
grep -Eqx "Ready to play: 1 created, 0 replaced, 0 removed, 83[0-9].[0-9] KiB downloaded, 3.0 MiB resumed from an earlier run, [0-9]+s" "$work/out" ||
  fail "resumed summary: $(cat "$work/out")"

# ---- a corrupt object on the CDN; then on the origin too ------------------------------
corrupt() { # FILE: the same size, other bytes
  python3 -c 'import sys; p=sys.argv[1]; b=bytearray(open(p,"rb").read()); b[0]^=0xFF; open(p,"wb").write(bytes(b))' "$1"
}
echo "v6 engine" > "$patch/System-ru/engine.dll"
publish r6
engine=$(sum_of "$patch/System-ru/engine.dll")
corrupt "$site_b/downloads/duskmoore-update/objects/$engine"
via_b=("$tool" update "${base[@]}" --cdn "https://localhost:$cdn_b/")
expect 0 "Ready to play: 0 created, 1 replaced, 0 removed, .*" \
  "kestrova update: the CDN localhost:$cdn_b failed, and the origin was asked instead: SHA-256 mismatch: 000[0-9]{3} \\(https://localhost:$cdn_b/duskmoore-update/objects/$engine\\)" -- \
  bash -c 'umask 027 && exec "$@"' umask "${via_b[@]}" "$client"
[ "$(cat "$client/System-ru/engine.dll")" = "v6 engine" ] || fail "the origin's good copy was not installed"
[ "$(stat -c %a "$client/System-ru/engine.dll")" = 640 ] ||
  fail "a file written under umask 027 has mode $(stat -c %a "$client/System-ru/engine.dll")"

echo "v7 engine" > "$patch/System-ru/engine.dll"
publish r7
engine=$(sum_of "$patch/System-ru/engine.dll")
cp "$site_a/downloads/duskmoore-update/objects/$engine" "$work/good-object"
corrupt "$site_b/downloads/duskmoore-update/objects/$engine"
corrupt "$site_a/downloads/duskmoore-update/objects/$engine"
bad=$(sum_of "$site_a/downloads/duskmoore-update/objects/$engine")
expect 1 "" "kestrova update: Could not update the client.
System-ru/engine.dll: SHA-256 mismatch: 000[0-9]{3}
kestrova update: the origin localhost:$origin sent these bytes \\(https://localhost:$origin/downloads/duskmoore-update/objects/$engine\\): SHA-256 expected $engine, received $bad
kestrova update: the CDN localhost:$cdn_b failed, and the origin was asked instead: SHA-256 mismatch: 000[0-9]{3} \\(https://localhost:$cdn_b/duskmoore-update/objects/$engine\\)" -- \
  "${via_b[@]}" "$client"
# The launcher's own text of it stays as it is.
grep -q "^System-ru/engine.dll: SHA-256 mismatch: 000[0-9]*$" <<<"$got_err" || fail "the launcher's text changed: $got_err"
cp "$work/good-object" "$site_a/downloads/duskmoore-update/objects/$engine"

# ---- a CDN that does not answer ---------------------------------------------------------
echo "v8 engine" > "$patch/System-ru/engine.dll"
publish r8
engine=$(sum_of "$patch/System-ru/engine.dll")
nginx_stop "$work/nginx-b"
expect 0 "Ready to play: 0 created, 1 replaced, 0 removed, .*" \
  "kestrova update: the CDN localhost:$cdn_b failed, and the origin was asked instead: update server unavailable: .* \\(https://localhost:$cdn_b/duskmoore-update/objects/$engine\\)" -- \
  "${via_b[@]}" "$client"

# ---- a private CA, and the offline cause -------------------------------------------------
no_ca=("$tool" update --pub "$pub" --base "https://localhost:$origin/" --cdn none --lang en)
expect 3 "Local patch verified. Offline. .*" "kestrova update: update server unavailable: .*
kestrova update: a server whose certificate comes from a private CA is trusted with --ca FILE \\(that CA's certificate, PEM\\)" -- \
  "${no_ca[@]}" "$client"
[ "$(grep -o 'update server unavailable' <<<"$got_err" | wc -l)" = 1 ] || fail "the offline cause repeats itself: $got_err"
nginx_stop "$work/nginx-a"
expect 3 "Local patch verified. Offline. .*" "kestrova update: update server unavailable: [^
]*" -- "${update[@]}" "$client"
grep -q "update server unavailable.*update server unavailable" <<<"$got_err" && fail "the offline cause repeats itself: $got_err"

finish "update output"
