#!/bin/bash
# The compressed objects and deltas of "kestrova publish" and their check:
# which forms a patch gets over a history of releases, that an independent
# decoder (the zstd program) gives every file back from them with the frame
# limits launchers set, the history kept in the site folder, the bytes
# summary, and "kestrova check" finding each kind of broken form.
# usage: forms_test.sh PATH-TO-KESTROVA
source "$(dirname "$0")/lib/preamble.sh" "$@"
command -v zstd >/dev/null || { echo "forms: SKIP: the zstd program is not installed (scripts/deps)"; exit 0; }

keys="$work/ключи"
mkdir -p "$keys"
pub=$("$tool" keygen --no-passphrase --out "$keys/k.key" 2>/dev/null) || fail "keygen"
site="$work/сайт"
tree="$site/downloads/duskmoore-update"
objects="$tree/objects"

# catalog [FILE]: the payload of a signed catalog as JSON.
catalog() {
  python3 -c 'import base64,json,sys; print(base64.b64decode(json.load(open(sys.argv[1]))["payload"]).decode())' \
    "${1:-$tree/client-manifest.json}"
}
# entry PATH [FILE]: one file entry of the catalog, as JSON.
entry() {
  catalog "${2:-}" | python3 -c 'import json,sys
for f in json.load(sys.stdin)["files"]:
    if f["path"] == sys.argv[1]: print(json.dumps(f))' "$1"
}
# field JSON EXPRESSION: a value of an entry (EXPRESSION in Python over e).
field() { python3 -c 'import json,sys; e=json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2"; }
digest() { sha256sum < "$1" | cut -c1-64; }

# A patch: the twelve base files, a text table, random (incompressible)
# bytes, a compressible binary and a preserved file.
patch="$work/патч"
mkdir -p "$patch/System-ru" "$patch/System-eu" "$patch/SysTextures"
for folder in System-ru System-eu; do
  for name in l2.exe engine.dll interface.u interface.xdat l2.ini plugins.ini; do
    echo "v1 $folder/$name" > "$patch/$folder/$name"
  done
done
python3 - "$patch" <<'EOF'
import random, sys
root = sys.argv[1]
r = random.Random(7)
words = ["меч", "щит", "зелье", "sword", "shield", "potion", "гильдия", "quest", "замок", "dragon"]
lines = ["%06d\t%s" % (i, " ".join(r.choice(words) for _ in range(8))) for i in range(40000)]
open(root + "/System-ru/Строки.dat", "w", encoding="utf-16-le").write("\n".join(lines))
open(root + "/System-eu/noise.bin", "wb").write(r.randbytes(1500000))
open(root + "/System-eu/packed.bin", "wb").write(r.randbytes(1200000))
blocks = [r.randbytes(64) for _ in range(64)]
open(root + "/SysTextures/atlas.utx", "wb").write(b"".join(r.choice(blocks) for _ in range(40000)))
open(root + "/System-eu/Vorhaven_InterfaceUI.ini", "w").write("layout=default\n" * 2000)
EOF

publish() { "$tool" publish --key "$keys/k.key" "$@" 2>"$work/stderr"; }

# ---- the first release: compressed forms only ---------------------------------
out=$(publish --release v1 "$patch" "$site") || fail "publish v1: $(cat "$work/stderr")"
[[ $out =~ ^"published v1: 17 files, ".*", 0 obsolete, 3 compressed, 0 deltas, key $pub; no earlier release here"$ ]] ||
  fail "publish v1 summary: $out"
[ -f "$site/history/000001.json" ] || fail "v1 catalog not kept in history/"
cmp -s "$site/history/000001.json" "$tree/client-manifest.json" || fail "history/000001.json is not the served catalog"

# compressed_ok PATH: the compressed form decodes to the file with the zstd
# program, under the window the catalog allows (1 MiB), with the content size
# in its frame header, and is named by its own digest.
compressed_ok() {
  local e sha size file
  e=$(entry "$1")
  sha=$(field "$e" 'e["compressed"]["sha256"]')
  size=$(field "$e" 'e["compressed"]["size"]')
  file="$patch/$1"
  [ "$(field "$e" 'e["compressed"]["format"]')" = zstd ] || fail "$1: compressed format"
  [ "$(digest "$objects/$sha")" = "$sha" ] || fail "$1: compressed object not named by its digest"
  [ "$(stat -c %s "$objects/$sha")" = "$size" ] || fail "$1: compressed size"
  [ "$(zstd -dc --memory=1MB "$objects/$sha" | sha256sum | cut -c1-64)" = "$(digest "$file")" ] ||
    fail "$1: the compressed object does not decode to the file within a 1 MiB window"
  zstd -lv "$objects/$sha" 2>&1 | grep -q "Decompressed Size: .*($(stat -c %s "$file") B)" ||
    fail "$1: no content size in the frame header"
  # At least 5 % smaller than the file.
  (( size * 100 <= $(stat -c %s "$file") * 95 )) || fail "$1: compressed form kept though not 5 % smaller"
}
compressed_ok "System-ru/Строки.dat"
compressed_ok "SysTextures/atlas.utx"
compressed_ok "System-eu/Vorhaven_InterfaceUI.ini"
e=$(entry "System-eu/noise.bin")
[[ $e != *compressed* && $e != *deltas* ]] || fail "incompressible file got a form: $e"
e=$(entry "System-ru/l2.exe")
[[ $e != *compressed* ]] || fail "a 20-byte file got a compressed form: $e"
expect 0 "ok tree; catalog release=\"v1\" files=17 bytes=[0-9]+ profile=(compat|standard) objects=17 compressed=3 deltas=0" "" \
  -- "$tool" check --pub "$pub" "$site"

# ---- the second release: deltas from the first --------------------------------
v1_table=$(digest "$patch/System-ru/Строки.dat")
v1_noise=$(digest "$patch/System-eu/noise.bin")
v1_layout=$(digest "$patch/System-eu/Vorhaven_InterfaceUI.ini")
cp -a "$patch/System-ru/Строки.dat" "$work/table-v1"
cp -a "$patch/System-eu/noise.bin" "$work/noise-v1"
python3 - "$patch" <<'EOF'
import random, sys
root = sys.argv[1]
r = random.Random(8)
p = root + "/System-ru/Строки.dat"
lines = open(p, encoding="utf-16-le").read().split("\n")
for i in r.sample(range(len(lines)), len(lines) // 100):
    lines[i] = lines[i][:7] + "изменено " + lines[i][7:]
open(p, "w", encoding="utf-16-le").write("\n".join(lines))
p = root + "/System-eu/noise.bin"
b = bytearray(open(p, "rb").read())
for i in r.sample(range(len(b)), 12):
    b[i] ^= 0xA5
open(p, "wb").write(bytes(b))
open(root + "/System-eu/packed.bin", "wb").write(r.randbytes(1200000))
EOF
echo "layout=mine" >> "$patch/System-eu/Vorhaven_InterfaceUI.ini"
out=$(publish --release v2 "$patch" "$site") || fail "publish v2: $(cat "$work/stderr")"
# The table, the noise and the packed file rewritten whole (which goes
# whole); the player's own interface layout stays.
[[ $out =~ "; a player on v1 fetches "([0-9.]+)" MiB for 3 changed files of "([0-9.]+)" MiB ("([0-9.]+)" %)"$ ]] ||
  fail "publish v2 summary: $out"
[ "${BASH_REMATCH[1]:-}" = 1.1 ] ||
  fail "v2: a player on v1 fetches more than the rewritten file and a few KiB: $out"
e=$(entry "System-eu/packed.bin")
[[ $e != *compressed* && $e != *deltas* ]] || fail "a rewritten incompressible file got a form: $e"

# delta_ok PATH BASE-FILE: the delta from that base decodes to the file with
# the zstd program (the base as the reference), within the delta window.
delta_ok() {
  local e sha base
  e=$(entry "$1")
  base=$(digest "$2")
  sha=$(field "$e" '[d["sha256"] for d in e["deltas"] if d["base"] == "'"$base"'"][0]') || { fail "$1: no delta from $base"; return; }
  [ "$(digest "$objects/$sha")" = "$sha" ] || fail "$1: delta not named by its digest"
  [ "$(zstd -dc --long=27 --patch-from="$2" "$objects/$sha" | sha256sum | cut -c1-64)" = "$(digest "$patch/$1")" ] ||
    fail "$1: the delta does not decode to the file"
  local dsize csize
  dsize=$(field "$e" '[d["size"] for d in e["deltas"]][0]')
  csize=$(field "$e" 'e.get("compressed", {}).get("size", e["size"])')
  (( dsize < csize )) || fail "$1: delta of $dsize bytes kept though the compressed form has $csize"
}
delta_ok "System-ru/Строки.dat" "$work/table-v1"
delta_ok "System-eu/noise.bin" "$work/noise-v1"
compressed_ok "System-ru/Строки.dat"
e=$(entry "System-eu/Vorhaven_InterfaceUI.ini")
[[ $e != *deltas* ]] || fail "a preserved file (never replaced) got a delta: $e"
[[ $e == *compressed* ]] || fail "the preserved file lost its compressed form: $e"
e=$(entry "SysTextures/atlas.utx")
[[ $e != *deltas* ]] || fail "an unchanged file got a delta: $e"
expect 0 "ok tree; .* objects=17 compressed=3 deltas=2" "" -- "$tool" check --pub "$pub" "$site"

# ---- switches and the history ---------------------------------------------------
# The same patch again: the same catalog, nothing new kept or stored, and
# nothing for a player on v2 to fetch (as JSON).
before=$(ls "$objects" | wc -l)
served=$(digest "$tree/client-manifest.json")
out=$(publish --release v2 --json "$patch" "$site") || fail "publish v2 again: $(cat "$work/stderr")"
python3 -c 'import json,sys
j = json.loads(sys.argv[1])
sys.exit(0 if (j["compressed"], j["deltas"], j["previous_release"], j["changed_files"], j["changed_bytes"],
               j["fetched_bytes"]) == (3, 2, "v2", 0, 0, 0) else 1)' "$out" || fail "publish v2 again, --json: $out"
[ "$(digest "$tree/client-manifest.json")" = "$served" ] || fail "publishing the same patch again changed the catalog"
[ "$(ls "$objects" | wc -l)" = "$before" ] || fail "publishing the same patch again stored new objects"
[ "$(ls "$site/history")" = "$(printf '000001.json\n000002.json')" ] || fail "history after a repeat: $(ls "$site/history")"
ls -A "$objects" | grep -q '^\.' && fail "hidden temporary objects left: $(ls -A "$objects")"

echo "v3" >> "$patch/System-ru/l2.ini"
out=$(publish --release v3 --no-compress --no-deltas "$patch" "$site") || fail "publish v3: $(cat "$work/stderr")"
[[ $out == *", 0 compressed, 0 deltas, "* ]] || fail "v3 summary: $out"
catalog | grep -q -e compressed -e deltas && fail "--no-compress --no-deltas catalog has forms"
[[ $out == *"a player on v2 fetches "*" for 1 changed files of "*" (100.0 %)" ]] || fail "v3 bytes summary: $out"

# Three releases kept by default; deltas from each one's version of the path.
v3_ini=$(digest "$patch/System-ru/l2.ini")
echo "v4 with a longer line than before, so that the delta wins" >> "$patch/System-ru/l2.ini"
publish --release v4 --no-compress "$patch" "$site" >/dev/null || fail "publish v4: $(cat "$work/stderr")"
bases=$(field "$(entry System-ru/l2.ini)" '" ".join(d["base"] for d in e["deltas"])')
[ "$(wc -w <<<"$bases")" = 2 ] || fail "l2.ini of v4: expected deltas from its two earlier versions (v3, and v1 = v2), got [$bases]"
[[ $bases == "$v3_ini "* ]] || fail "the newest base comes first: [$bases]"
[ "$(ls "$site/history")" = "$(printf '000002.json\n000003.json\n000004.json')" ] ||
  fail "history keeps the last three: $(ls "$site/history")"
publish --release v5 --history 1 "$patch" "$site" >/dev/null || fail "publish v5: $(cat "$work/stderr")"
[ "$(ls "$site/history")" = "000005.json" ] || fail "--history 1 keeps one catalog: $(ls "$site/history")"

# After a change of key the earlier catalogs no longer verify: no deltas
# from them, with a note; the new catalog is kept beside the old one.
"$tool" keygen --no-passphrase --out "$keys/new.key" >/dev/null 2>&1 || fail "keygen"
echo "v6" >> "$patch/System-ru/l2.ini"
out=$("$tool" publish --key "$keys/new.key" --new-key --release v6 "$patch" "$site" 2>"$work/stderr") ||
  fail "publish v6 with a new key: $(cat "$work/stderr")"
grep -q "client-manifest.json is left out of the deltas: catalog signature verification failed" "$work/stderr" ||
  fail "no note for the catalog of the other key: $(cat "$work/stderr")"
[[ $out == *", 0 deltas, "*"; no earlier release here" ]] || fail "v6 with a new key: $out"
[ "$(ls "$site/history")" = "$(printf '000005.json\n000006.json')" ] || fail "history after the new key: $(ls "$site/history")"

expect 2 "" ".*--history takes a number of releases from 0 to 100.*" -- \
  "$tool" publish --key "$keys/k.key" --release x --history lots "$patch" "$site"
expect 2 "" ".*--jobs takes a number of threads from 1 to 1024.*" -- \
  "$tool" publish --key "$keys/k.key" --release x --jobs 0 "$patch" "$site"

# One thread gives the same catalog as all of them.
rm -rf "$work/one" "$work/all"
"$tool" publish --key "$keys/k.key" --release same --jobs 1 "$patch" "$work/one" >/dev/null 2>&1 || fail "--jobs 1"
"$tool" publish --key "$keys/k.key" --release same "$patch" "$work/all" >/dev/null 2>&1 || fail "all cores"
cmp -s "$work/one/downloads/duskmoore-update/client-manifest.json" "$work/all/downloads/duskmoore-update/client-manifest.json" ||
  fail "the catalog depends on the number of threads"

# ---- check finds broken forms ------------------------------------------------------
# A fresh tree of two releases; each case breaks one thing in a copy of it.
good="$work/good"
cp -a "$patch/System-eu/noise.bin" "$work/noise-v2"
cp -a "$patch/System-ru/Строки.dat" "$work/table-v2"
cp -a "$work/table-v1" "$patch/System-ru/Строки.dat"
cp -a "$work/noise-v1" "$patch/System-eu/noise.bin"
publish --release g1 "$patch" "$good" >/dev/null || fail "publish g1"
cp -a "$work/table-v2" "$patch/System-ru/Строки.dat"
cp -a "$work/noise-v2" "$patch/System-eu/noise.bin"
publish --release g2 "$patch" "$good" >/dev/null || fail "publish g2"
gtree="$good/downloads/duskmoore-update"
table=$(entry "System-ru/Строки.dat" "$gtree/client-manifest.json")
c_sha=$(field "$table" 'e["compressed"]["sha256"]')
d_sha=$(field "$table" 'e["deltas"][0]["sha256"]')
d_base=$(field "$table" 'e["deltas"][0]["base"]')
atlas=$(entry "SysTextures/atlas.utx" "$gtree/client-manifest.json")
a_sha=$(field "$atlas" 'e["compressed"]["sha256"]')
a_size=$(field "$atlas" 'e["compressed"]["size"]')
noise_delta=$(field "$(entry "System-eu/noise.bin" "$gtree/client-manifest.json")" 'e["deltas"][0]["sha256"]')

t="$work/case"
# resign PYTHON: rewrites the payload of the case's catalog (PYTHON over the
# parsed payload c, with f(PATH) giving a file entry) and signs it again.
resign() {
  catalog "$t/downloads/duskmoore-update/client-manifest.json" |
    python3 -c 'import json,sys
c=json.load(sys.stdin)
def f(path): return [x for x in c["files"] if x["path"] == path][0]
exec(sys.argv[1])
print(json.dumps(c, ensure_ascii=False), end="")' "$1" > "$work/payload.json" || fail "resign: $1"
  "$tool" sign --key "$keys/k.key" "$work/payload.json" "$t/downloads/duskmoore-update/client-manifest.json" ||
    fail "sign"
}
# store FILE: puts FILE into the case's store under its digest.
store() { cp "$1" "$t/downloads/duskmoore-update/objects/$(digest "$1")"; }
# name_compressed PATH FILE: FILE stored and named as PATH's compressed form.
name_compressed() {
  store "$2"
  resign "f('$1')['compressed'] = {'format': 'zstd', 'sha256': '$(digest "$2")', 'size': $(stat -c %s "$2")}"
}

big="$work/big.bin"
python3 -c "import random; r=random.Random(3); b=[r.randbytes(4096) for _ in range(8)]; open('$big','wb').write(b''.join(b[i%8] for i in range(1024)))"
zstd -q -19 --long=22 -f -o "$work/wide.zst" "$big"     # a 4 MiB window
zstd -q -19 -c < "$work/table-v2" > "$work/nosize.zst"  # from a pipe: no content size
printf 'zstd?' > "$work/junk"
cat "$gtree/objects/$c_sha" "$work/nosize.zst" > "$work/two.zst"
head -c 1000 "$gtree/objects/$c_sha" > "$work/short.zst"

objects_of() { echo "$t/downloads/duskmoore-update/objects"; }
case_compressed_missing() { rm "$(objects_of)/$c_sha"; }
case_delta_missing() { rm "$(objects_of)/$d_sha"; }
case_compressed_longer() { printf x >> "$(objects_of)/$c_sha"; }
case_delta_changed() { printf x | dd of="$(objects_of)/$d_sha" bs=1 seek=20 conv=notrunc 2>/dev/null; }
case_other_content() { resign "f('System-ru/Строки.dat')['compressed'] = {'format': 'zstd', 'sha256': '$a_sha', 'size': $a_size}"; }
# Another base of the same size: the delta decodes, to other bytes.
python3 -c "import random; open('$work/other-base','wb').write(random.Random(5).randbytes(1500000))"
case_other_base() {
  store "$work/other-base"
  resign "f('System-eu/noise.bin')['deltas'][0]['base'] = '$(digest "$work/other-base")'"
}
case_wide_window() {
  store "$big"
  resign "f('SysTextures/atlas.utx').update(sha256='$(digest "$big")', size=$(stat -c %s "$big"))"
  name_compressed SysTextures/atlas.utx "$work/wide.zst"
}
case_base_changed() { printf x | dd of="$(objects_of)/$d_base" bs=1 seek=100 conv=notrunc 2>/dev/null; }
case_no_size() { name_compressed System-ru/Строки.dat "$work/nosize.zst"; }
case_not_zstd() { name_compressed System-ru/Строки.dat "$work/junk"; }
case_two_frames() { name_compressed System-ru/Строки.dat "$work/two.zst"; }
case_cut_short() { name_compressed System-ru/Строки.dat "$work/short.zst"; }

# run_case FUNCTION PROBLEM: check of a copy of the good tree changed by
# FUNCTION fails, listing PROBLEM (an extended regular expression).
run_case() {
  rm -rf "$t"
  cp -a "$good" "$t"
  "$1"
  expect 1 "" "(.*
)?kestrova check: $2
(.*
)?kestrova check: .*: [0-9]+ problem\\(s\\); launchers would refuse this tree" -- "$tool" check --pub "$pub" "$t"
}
table_c="compressed object of System-ru/Строки.dat \\(objects/[0-9a-f]{64}\\)"
run_case case_compressed_missing "compressed object of System-ru/Строки.dat \\(objects/$c_sha\\): missing"
run_case case_delta_missing "delta of System-ru/Строки.dat from $d_base \\(objects/$d_sha\\): missing"
run_case case_compressed_longer "$table_c: has [0-9]+ bytes, the record says [0-9]+"
run_case case_delta_changed \
  "delta of System-ru/Строки.dat from $d_base \\(objects/$d_sha\\): its SHA-256 is [0-9a-f]{64}, not the one named"
run_case case_other_content "$table_c: its zstd frame header says [0-9]+ bytes, the file has [0-9]+"
run_case case_other_base \
  "delta of System-eu/noise.bin from [0-9a-f]{64} \\(objects/$noise_delta\\): it decodes to other bytes \\(SHA-256 [0-9a-f]{64}\\)"
run_case case_wide_window \
  "compressed object of SysTextures/atlas.utx \\(objects/[0-9a-f]{64}\\): it does not decode: Frame requires too much memory for decoding"
run_case case_base_changed "delta of System-ru/Строки.dat from $d_base \\(objects/$d_sha\\): its base objects/$d_base: .* does not have the SHA-256 $d_base"
run_case case_no_size "$table_c: its zstd frame header has no content size"
run_case case_not_zstd "$table_c: it is not a zstd frame"
run_case case_two_frames "$table_c: it holds more than one zstd frame"
run_case case_cut_short "$table_c: it ends inside its zstd frame"

# A delta whose base the store lacks is not decoded, and not a problem.
rm -rf "$t"
cp -a "$good" "$t"
rm "$(objects_of)/$d_base"
expect 0 "ok tree; .* compressed=3 deltas=2 \\(1 without their base here\\)" "" -- "$tool" check --pub "$pub" "$t"

finish forms
