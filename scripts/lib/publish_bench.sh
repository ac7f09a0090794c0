# The publish benchmark (scripts/bench publish): "kestrova publish" of a
# 1 GiB patch into a site folder that holds three earlier releases, so that
# every changed file gets a compressed object and deltas from each of them;
# timed on all cores and on one (taskset -c 0: one thread). Also reports what
# the publication made and the bytes a player on the previous release
# fetches (the publish summary). Source after common.sh from scripts/bench;
# call publish_bench.
#
#   KESTROVA_PUBLISH_MIB   size of the patch [1024]
#   KESTROVA_PUBLISH_ONE   0: skip the one-core run (it takes many minutes) [1]
#
# The patch and the site with the three earlier releases are made once and
# kept in $DATA/publish; each timed run publishes into a copy of that site
# made of hard links (publish never writes a file in place: it creates new
# ones and renames them).

publish_make_data() {
  local tool=$1 dir=$2 mib=$3
  if [[ -f $dir/complete && $(cat "$dir/complete") == "$mib" ]]; then return 0; fi
  rm -rf "$dir"
  mkdir -p "$dir"
  "$tool" keygen --no-passphrase --out "$dir/bench.key" >"$dir/bench.pub" 2>/dev/null || die "keygen failed"
  say "publish: generating a ${mib} MiB patch in $dir/patch"
  python3 "$here/lib/publish_bench_data.py" make "$dir/patch" "$mib" || die "cannot generate the patch"
  local n
  for n in 1 2 3; do
    ((n == 1)) || python3 "$here/lib/publish_bench_data.py" edit "$dir/patch" "$n" || die "cannot edit the patch"
    say "publish: publishing release r$n into $dir/site (all cores)"
    "$tool" publish --key "$dir/bench.key" --release "r$n" "$dir/patch" "$dir/site" >"$dir/r$n.txt" ||
      die "publish of r$n failed"
  done
  python3 "$here/lib/publish_bench_data.py" edit "$dir/patch" 4 || die "cannot edit the patch"
  echo "$mib" >"$dir/complete"
}

# publish_timed DIR LABEL CMD-PREFIX...: publishes r4 into a fresh copy of
# the site; prints the seconds and keeps the summary in DIR/LABEL.txt.
publish_timed() {
  local dir=$1 label=$2
  shift 2
  rm -rf "$dir/run"
  cp -al "$dir/site" "$dir/run" || die "cannot copy the site"
  local start end
  start=$(now_ns)
  "$@" "$tool" publish --key "$dir/bench.key" --release r4 "$dir/patch" "$dir/run" >"$dir/$label.txt" 2>"$dir/$label.err" ||
    die "publish ($label) failed: $(cat "$dir/$label.err")"
  end=$(now_ns)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.1f", ns / 1e9 }'
}

publish_bench() {
  say "publish: building kestrova (Release) in $BUILD"
  build_targets kestrova
  local tool=$BUILD/tools/kestrova dir=$DATA/publish mib=${KESTROVA_PUBLISH_MIB:-1024}
  publish_make_data "$tool" "$dir" "$mib"
  local bytes files
  bytes=$(du -sb --apparent-size "$dir/patch" | cut -f1)
  files=$(find "$dir/patch" -type f | wc -l)
  local cores all one=""
  cores=$(nproc)
  say "publish: r4 ($files files, $bytes bytes) with deltas from r1, r2 and r3, all $cores cores (load average $(cut -d' ' -f1 /proc/loadavg))"
  all=$(publish_timed "$dir" all)
  "$tool" check --pub "$dir/bench.pub" "$dir/run" >"$dir/check.txt" 2>&1 || die "check of the published tree failed: $(cat "$dir/check.txt")"
  cp "$dir/run/downloads/duskmoore-update/client-manifest.json" "$dir/all-catalog.json"
  if [[ ${KESTROVA_PUBLISH_ONE:-1} != 0 ]]; then
    # One processor in its affinity mask: publish takes one thread.
    say "publish: the same on one core (taskset -c 0; load average $(cut -d' ' -f1 /proc/loadavg))"
    one=$(publish_timed "$dir" one taskset -c 0)
    cmp -s "$dir/run/downloads/duskmoore-update/client-manifest.json" "$dir/all-catalog.json" ||
      die "one core published another catalog than all cores"
  fi
  local summary
  summary=$(tail -n 1 "$dir/all.txt")
  awk -v b="$bytes" -v a="$all" -v o="$one" -v c="$cores" 'BEGIN {
    printf "%-28s %9.1f s  (%.1f MiB/s of patch)\n", "publish, " c " cores", a, b / a / 1048576
    if (o != "") printf "%-28s %9.1f s  (%.1f MiB/s of patch, %.1f x the all-core time)\n", "publish, one core", o, b / o / 1048576, o / a
  }'
  echo "summary: ${summary#*obsolete, }"
  echo "check:   $(tail -n 1 "$dir/check.txt")"
}
