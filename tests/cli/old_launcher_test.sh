#!/bin/bash
# Launchers in the field know no compressed objects or deltas: the tool of
# the last build before them (commit 35220e6, whose update and verify run the
# launcher's own catalog, download and transaction code) installs and updates
# a client from trees that today's publish made with both, over nginx, and
# ends verified, fetching only whole objects.
# usage: old_launcher_test.sh PATH-TO-KESTROVA OLD-BUILD-FOLDER
# Exit 77 (skipped) when that commit is not in the repository or does not
# build here.
source "$(dirname "$0")/lib/preamble.sh" "$@"
source "$(dirname "$0")/lib/served.sh"
old_commit=35220e6
old_dir=${2:?usage: $0 PATH-TO-KESTROVA OLD-BUILD-FOLDER}

skip() {
  echo "old_launcher: SKIP: $*"
  exit 77
}

# ---- the old build -----------------------------------------------------------------
# Its sources come out of the repository as they were (git archive: nothing
# of this checkout changes); the build folder is kept between runs.
command -v git >/dev/null || skip "git is not installed"
git -C "$repo" cat-file -e "$old_commit^{commit}" 2>/dev/null || skip "commit $old_commit is not in $repo (a shallow clone?)"
if [ "$(cat "$old_dir/src/.commit" 2>/dev/null)" != "$old_commit" ]; then
  rm -rf "$old_dir"
  mkdir -p "$old_dir/src"
  git -C "$repo" archive "$old_commit" | tar -x -C "$old_dir/src" || skip "git archive $old_commit failed"
  echo "$old_commit" > "$old_dir/src/.commit"
fi
if ! { [ -f "$old_dir/build/CMakeCache.txt" ] ||
  cmake -S "$old_dir/src" -B "$old_dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROVA_TESTS=OFF \
    -DKESTROVA_UPDATER_KEY=0000000000000000000000000000000000000000000000000000000000000000 \
    >"$old_dir/configure.log" 2>&1; } ||
  ! cmake --build "$old_dir/build" --target kestrova -j "${KESTROVA_JOBS:-$(nproc)}" >"$old_dir/build.log" 2>&1; then
  skip "the tool of $old_commit does not build here (logs in $old_dir)"
fi
old="$old_dir/build/tools/kestrova"
"$old" help 2>&1 | grep -q '^  update\b' || skip "the build of $old_commit has no update command"

# ---- two releases with forms --------------------------------------------------------
keys="$work/keys"
mkdir -p "$keys"
pub=$("$tool" keygen --no-passphrase --out "$keys/k.key" 2>/dev/null) || fail "keygen"
patch="$work/патч"
mkdir -p "$patch/System-ru" "$patch/System-eu" "$patch/SysTextures"
for folder in System-ru System-eu; do
  for name in l2.exe engine.dll interface.u interface.xdat l2.ini plugins.ini; do
    echo "v1 $folder/$name" > "$patch/$folder/$name"
  done
done
python3 - "$patch" 1 <<'EOF'
import random, sys
root, release = sys.argv[1], int(sys.argv[2])
r = random.Random(11)
lines = ["%05d строка %s" % (i, r.choice(["меч", "щит", "зелье", "замок"]) * 6) for i in range(30000)]
if release > 1:
    for i in r.sample(range(len(lines)), 300):
        lines[i] += " v%d" % release
open(root + "/System-ru/Строки.dat", "w", encoding="utf-16-le").write("\n".join(lines))
EOF
head -c 400000 /dev/urandom > "$patch/SysTextures/noise.utx"
site="$work/site"
"$tool" publish --key "$keys/k.key" --release v1 "$patch" "$site" >/dev/null 2>"$work/stderr" ||
  fail "publish v1: $(cat "$work/stderr")"

serve_site "$site"

client="$work/Игра"
fresh_client "$client"
update=("$old" update --pub "$pub" --base "https://localhost:$origin/" --cdn "https://localhost:$cdn/"
        --ca "$work/tls/ca.pem" --lang en "$client")

# payload_has WORD: the served catalog carries that member.
payload_has() {
  python3 -c 'import base64,json,sys; print(base64.b64decode(json.load(open(sys.argv[1]))["payload"]).decode())' \
    "$site/downloads/duskmoore-update/client-manifest.json" | grep -q "\"$1\":"
}
# fetched: the objects asked of either server so far, one per line.
fetched() { grep -ho 'GET /[^ ]*objects/[0-9a-f]*' "$state"/*.log | sed 's|.*/||' | sort -u; }
# whole_objects_only: every object fetched is the whole content of a file of
# one of the releases (all kept in history/).
whole_objects_only() {
  local whole o
  [ -n "$(fetched)" ] || fail "no object requests in nginx's logs"
  whole=$(python3 -c 'import base64,json,sys
for p in sys.argv[1:]:
    for f in json.loads(base64.b64decode(json.load(open(p))["payload"]))["files"]: print(f["sha256"])' "$site"/history/*.json)
  for o in $(fetched); do
    grep -qx "$o" <<<"$whole" || fail "the old tool fetched $o, which is no file's whole content"
  done
}

payload_has compressed || fail "v1 has no compressed form: the test would show nothing"
out=$("${update[@]}" 2>"$work/stderr") || fail "old update to v1 failed: $out $(cat "$work/stderr")"
[[ $out == "Ready to play: 14 created, 0 replaced, 0 removed, "* ]] || fail "old update to v1: $out"
whole_objects_only
cmp -s "$patch/System-ru/Строки.dat" "$client/System-ru/Строки.dat" || fail "v1 table not installed"

python3 - "$patch" 2 <<'EOF'
import random, sys
root, release = sys.argv[1], int(sys.argv[2])
r = random.Random(11)
lines = ["%05d строка %s" % (i, r.choice(["меч", "щит", "зелье", "замок"]) * 6) for i in range(30000)]
for i in r.sample(range(len(lines)), 300):
    lines[i] += " v%d" % release
open(root + "/System-ru/Строки.dat", "w", encoding="utf-16-le").write("\n".join(lines))
EOF
echo "v2" >> "$patch/System-ru/l2.ini"
"$tool" publish --key "$keys/k.key" --release v2 "$patch" "$site" >/dev/null 2>"$work/stderr" ||
  fail "publish v2: $(cat "$work/stderr")"
chmod -R a+rX "$site"
payload_has deltas || fail "v2 has no delta: the test would show nothing"
"$tool" check --pub "$pub" "$site" >/dev/null 2>"$work/stderr" || fail "check of the v2 tree: $(cat "$work/stderr")"

out=$("${update[@]}" 2>"$work/stderr") || fail "old update to v2 failed: $out $(cat "$work/stderr")"
[[ $out == "Ready to play: 0 created, 2 replaced, 0 removed, "* ]] || fail "old update to v2: $out"
whole_objects_only
cmp -s "$patch/System-ru/Строки.dat" "$client/System-ru/Строки.dat" || fail "v2 table not installed"
cmp -s "$patch/System-ru/l2.ini" "$client/System-ru/l2.ini" || fail "v2 l2.ini not installed"

# Verified by the old build against the catalog it stored, and by today's.
"$old" verify --pub "$pub" --lang en "$client" >"$work/verify.txt" 2>&1 || fail "old verify: $(cat "$work/verify.txt")"
"$tool" verify --pub "$pub" --lang en "$client" >"$work/verify.txt" 2>&1 || fail "verify: $(cat "$work/verify.txt")"

finish old_launcher
