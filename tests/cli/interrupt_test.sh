#!/bin/bash
# Ctrl+C while "kestrova update" applies or commits an update: a run cut
# during the apply rolls back, says on standard error that the folder is as
# it was and where the transaction's archive is, and keeps its downloads for
# the next run; one that came once the update was committed finishes it and
# says so. Which of the two a signal meets depends on timing, so each run
# checks that what it says matches what the folder shows.
# usage: interrupt_test.sh PATH-TO-KESTROVA
source "$(dirname "$0")/lib/preamble.sh" "$@"
source "$(dirname "$0")/lib/served.sh"

pub=$("$tool" keygen --no-passphrase --out "$work/key" 2>/dev/null) || fail "keygen"
patch="$work/патч"
make_patch "$patch" v1
out_dir="$work/tree"
"$tool" publish --key "$work/key" --release v1 "$patch" "$out_dir" >/dev/null || fail "publish v1"
serve_site "$out_dir"
client="$work/Игра"
fresh_client "$client"
update=("$tool" update --pub "$pub" --base "https://localhost:$origin/" --cdn none --ca "$work/tls/ca.pem" --lang en)
"${update[@]}" "$client" >/dev/null 2>&1 || fail "the first update"

# Large files make the apply's verification take a while, so that a
# signal sent at its first change usually meets the apply.
release=1
interrupted_once() {
  release=$((release + 1))
  for n in 1 2; do head -c 150000000 /dev/urandom > "$patch/SysTextures/Большая$n.utx"; done
  echo "v$release" > "$patch/System-ru/l2.ini"
  "$tool" publish --key "$work/key" --release "v$release" "$patch" "$out_dir" >/dev/null || fail "publish v$release"
  chmod -R a+rX "$out_dir"
  rm -rf "$client"/Kestrova-Updater-*
  previous=$(cat "$client/System-ru/l2.ini")
  : > "$work/out"
  "${update[@]}" --progress=json "$client" > "$work/out" 2> "$work/err" &
  local updater=$! i
  for ((i = 0; i < 12000; i++)); do
    grep -q '"phase":"apply"' "$work/out" && break
    kill -0 "$updater" 2>/dev/null || break
    sleep 0.01
  done
  kill -INT "$updater" 2>/dev/null
  wait "$updater"
  code=$?
  echo "interrupted run: exit $code" >&2
}

for attempt in 1 2 3; do
  interrupted_once
  if [ "$code" = 130 ]; then
    archive=$(ls -d "$client"/Kestrova-Updater-Recovered-* 2>/dev/null)
    [ -n "$archive" ] || fail "a rolled-back run left no archive: $(cat "$work/err")"
    grep -qx "The client folder is as it was before the update. The transaction's archive: $archive" "$work/err" ||
      fail "the rolled-back run did not say where the archive is: $(cat "$work/err")"
    grep -qx "The downloaded files are kept for the next run." "$work/err" || fail "no word of the downloads: $(cat "$work/err")"
    [ "$(cat "$client/System-ru/l2.ini")" = "$previous" ] || fail "the folder is not as it was"
    tail -n 1 "$work/out" | grep -q '"result":"cancelled","exit":130' || fail "outcome: $(tail -n 1 "$work/out")"
    # The downloads wait in the store: the next run asks for the catalog only.
    : > "$state/access.log"
    "${update[@]}" "$client" >/dev/null 2>&1 || fail "the run after the cancel"
    grep -q 'GET /downloads/duskmoore-update/objects/' "$state/access.log" &&
      fail "the next run downloaded again: $(cat "$state/access.log")"
    [ "$(cat "$client/System-ru/l2.ini")" = "v$release" ] || fail "the next run did not update"
    rolled=1
  elif [ "$code" = 0 ]; then
    grep -qx "The interrupt came after the update was committed: it was finished and verified." "$work/err" ||
      fail "a run finished after the signal did not say so: $(cat "$work/err")"
    [ "$(cat "$client/System-ru/l2.ini")" = "v$release" ] || fail "a finished run did not install"
    [ -s "$client/.kestrova-updater/verified-manifest.json" ] || fail "no verified record after a late signal"
  else
    fail "an interrupted update exited $code: $(cat "$work/err")"
  fi
  [ "${rolled:-0}" = 1 ] && break
done
[ "${rolled:-0}" = 1 ] || echo "note: every signal came after the commit; the rollback's words were not seen" >&2
rm -f "$patch"/SysTextures/Большая*.utx

finish "interrupt"
