#!/bin/bash
# A launcher's deployment settings from configure to release: a Release
# configure of the launcher with a key and this machine's hosts is refused
# unless it says it is for local tests, the settings record the build
# carries is what was configured, and "kestrova release" shows that record
# (hosts, client page, key) before it signs.
# usage: build_settings_test.sh PATH-TO-KESTROVA
source "$(dirname "$0")/lib/preamble.sh" "$@"

key="$work/ключ.key"
pub=$("$tool" keygen --no-passphrase --out "$key" 2>/dev/null) || fail "keygen"
other=$("$tool" keygen --no-passphrase --out "$work/other.key" 2>/dev/null) || fail "keygen"

# ---- configure -----------------------------------------------------------------
if command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  # configure NAME ARGS...: a Release configure of the launcher alone; its
  # output in $work/NAME.log.
  configure() {
    local name=$1
    shift
    cmake -S "$repo" -B "$work/$name" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64.cmake" -DKESTROVA_TESTS=OFF "$@" >"$work/$name.log" 2>&1
  }
  operators=(-DKESTROVA_SITE_HOST=www.duskmoore.example -DKESTROVA_CDN_HOST=cdn.duskmoore.example
             -DKESTROVA_CLIENT_PAGE=https://www.duskmoore.example/full-client.html)
  configure defaults -DKESTROVA_UPDATER_KEY="$pub" && fail "a release launcher with the key and localhost defaults configured"
  for var in KESTROVA_SITE_HOST KESTROVA_CDN_HOST KESTROVA_CLIENT_PAGE; do
    grep -q "$var is" "$work/defaults.log" || fail "the refusal does not name $var: $(cat "$work/defaults.log")"
  done
  grep -q "KESTROVA_LOCAL_TEST_BUILD=ON" "$work/defaults.log" || fail "the refusal does not name the option for local tests"
  [ -e "$work/defaults/build.ninja" ] && fail "a refused configure wrote a build"
  # One local host among real ones is refused too, named alone; so are
  # other spellings of this machine.
  for local in localhost:8444 127.0.0.1 LOCALHOST "[::1]:8444"; do
    configure "one-$RANDOM" -DKESTROVA_UPDATER_KEY="$pub" "${operators[@]}" -DKESTROVA_CDN_HOST="$local" &&
      fail "a release launcher with the CDN host $local configured"
  done
  configure one -DKESTROVA_UPDATER_KEY="$pub" "${operators[@]}" -DKESTROVA_CDN_HOST=localhost:8444
  grep -q "KESTROVA_CDN_HOST is \"localhost:8444\"" "$work/one.log" || fail "the CDN host is not named: $(cat "$work/one.log")"
  grep -q "KESTROVA_SITE_HOST is" "$work/one.log" && fail "a good site host was refused"
  configure operators -DKESTROVA_UPDATER_KEY="$pub" "${operators[@]}" ||
    fail "the operators' settings were refused: $(tail -n 20 "$work/operators.log")"
  configure local -DKESTROVA_UPDATER_KEY="$pub" -DKESTROVA_LOCAL_TEST_BUILD=ON ||
    fail "a build for local tests was refused: $(tail -n 20 "$work/local.log")"
  # Without a key of its own the build verifies with a random one nobody holds.
  configure dev -DKESTROVA_TESTS=ON || fail "a development build was refused: $(tail -n 20 "$work/dev.log")"

  # The record the launcher carries, from the same settings.
  record=$work/operators/generated/resources/deployment.txt
  want="kestrova-launcher-settings-v1
site_host=www.duskmoore.example
cdn_host=cdn.duskmoore.example
client_page=https://www.duskmoore.example/full-client.html
updater_key=$pub
local_test_build=no"
  [ "$(cat "$record")" = "$want" ] || fail "the settings record: [$(cat "$record")]"
  grep -q '^local_test_build=yes$' "$work/local/generated/resources/deployment.txt" ||
    fail "the local build's record does not say so"
  grep -q "deployment.txt" "$work/operators/generated/resources/launcher.rc" || fail "the record is not among the resources"
  configured=$(cat "$record")
else
  echo "no mingw-w64 cross compiler: the configure cases are left out" >&2
  configured="kestrova-launcher-settings-v1
site_host=www.duskmoore.example
cdn_host=cdn.duskmoore.example
client_page=https://www.duskmoore.example/full-client.html
updater_key=$pub
local_test_build=no"
fi

# ---- release shows what the build carries ---------------------------------------------
make_exe "$work/good.exe" 1.0.9.0 --settings "$configured"
expect 0 "settings built into $work/good.exe:
  site host    www.duskmoore.example
  CDN host     cdn.duskmoore.example
  client page  https://www.duskmoore.example/full-client.html
  updater key  SHA256:[0-9a-f]{16} \\($pub\\), the key of --key
launcher 1.0.9.0: .*" "" -- "$tool" release --key "$key" --version 1.0.9.0 "$work/good.exe" "$work/site"
# The fingerprint is the SHA-256 of the key's 32 bytes.
fingerprint=$(printf '%s' "$pub" | xxd -r -p | sha256sum | cut -c1-16)
grep -q "SHA256:$fingerprint ($pub)" <<<"$got_out" || fail "fingerprint: $got_out"

# A build for another key (as in a key rotation) and a build for local tests.
make_exe "$work/rotated.exe" 1.0.10.0 --settings "${configured/updater_key=$pub/updater_key=$other}
"
expect 0 ".*updater key  SHA256:[0-9a-f]{16} \\($other\\), NOT the key of --key: this build trusts catalogs signed with another key
launcher 1.0.10.0: .*" "" -- "$tool" release --key "$key" --version 1.0.10.0 "$work/rotated.exe" "$work/site"
make_exe "$work/local.exe" 1.0.11.0 --settings "kestrova-launcher-settings-v1
site_host=localhost:7443
cdn_host=localhost:7444
client_page=https://localhost:7443/full-client.html
updater_key=$pub
local_test_build=yes"
expect 0 "settings built into $work/local.exe:
  site host    localhost:7443
  CDN host     localhost:7444
  client page  https://localhost:7443/full-client.html
  updater key  .*, the key of --key
  a build for local tests \\(KESTROVA_LOCAL_TEST_BUILD\\)
launcher 1.0.11.0: .*" "" -- "$tool" release --key "$key" --version 1.0.11.0 "$work/local.exe" "$work/site"

# No record, or one this tool does not read: said, and the release goes on.
make_exe "$work/bare.exe" 1.0.12.0
expect 0 "settings built into $work/bare.exe:
  none recorded \\(not a build of this tree\\): check its hosts and key yourself
launcher 1.0.12.0: .*" "" -- "$tool" release --key "$key" --version 1.0.12.0 "$work/bare.exe" "$work/site"
make_exe "$work/future.exe" 1.0.13.0 --settings "kestrova-launcher-settings-v9
site_host=x"
expect 0 "settings built into $work/future.exe:
  none recorded \\(the settings record is not one this tool reads\\): check its hosts and key yourself
launcher 1.0.13.0: .*" "" -- "$tool" release --key "$key" --version 1.0.13.0 "$work/future.exe" "$work/site"

finish "build settings"
