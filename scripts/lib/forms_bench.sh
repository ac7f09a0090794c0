# Updates that fetch compressed objects and deltas (scripts/bench forms),
# over loopback HTTPS from an nginx of our own as origin and CDN. Each data
# set is made in two releases (scripts/lib/forms_make.py) and published
# with `kestrova publish` into one site: the new release gets compressed
# objects and deltas against the earlier one. A client on the earlier release is
# updated to the new one; measured: the object bytes nginx sent against the
# changed files, the private memory (RssAnon, sampled) and the peak RSS of
# the run. Source after common.sh, tls.sh and nginx.sh; call forms_bench TOOL.
#
#   text            text tables, 1 % of lines changed: bytes <= 2 %
#   binary          binary files with a few small edits: bytes <= 10 %
#   incompressible  random data rewritten whole: bytes <= 1.01 x
#   deltas          (the text set) private memory <= 8 MiB + 2 x the largest base
#   compressible    8 text tables of 8 MiB on a fresh client: compressed
#                   objects, private memory <= 8 MiB, peak RSS <= 16 MiB; and
#                   time against the raw update of the same tree (<= 1.0 x)

fb_line() {
  # NAME VALUE UNIT TARGET-TEXT OK(1|0)
  printf '%-34s %10s %-6s target %s  %s\n' "$1" "$2" "$3" "$4" "$( (($5)) && echo ok || echo MISSED)"
  (($5)) || missed=$((missed + 1))
}

# fb_data TOOL SET: $DATA/forms/SET with old/, new/, tree-old/ (the old
# release published), tree-new/ (the new one published into the same site,
# with its compressed objects and deltas from the old one) and tree-raw/ (the
# new one alone, whole objects only); kept.
fb_data() {
  local tool=$1 set=$2 dir=$DATA/forms/$2
  if [[ -f $dir/complete ]]; then return 0; fi
  say "forms: making the $set data set in $dir"
  rm -rf "$dir"
  mkdir -p "$dir"
  python3 "$here/lib/forms_make.py" "$set" "$dir/old" "$dir/new" || die "forms_make failed"
  [[ -f $DATA/forms/bench.key ]] || "$tool" keygen --no-passphrase --out "$DATA/forms/bench.key" >"$DATA/forms/bench.pub" ||
    die "keygen failed"
  local key=$DATA/forms/bench.key
  "$tool" publish --key "$key" --release "$set old" "$dir/old" "$dir/site" >/dev/null || die "publish failed"
  cp -a "$dir/site" "$dir/tree-old"
  "$tool" publish --key "$key" --release "$set new" "$dir/new" "$dir/site" >"$dir/publish.out" || die "publish failed"
  mv "$dir/site" "$dir/tree-new"
  "$tool" publish --key "$key" --release "$set new" --no-compress --no-deltas "$dir/new" "$dir/tree-raw" >/dev/null ||
    die "publish failed"
  chmod -R a+rX "$dir"
  touch "$dir/complete"
}

# fb_serve DIR TREE: nginx serving $DIR/TREE as $DIR/served (fb_origin, fb_cdn).
fb_serve() {
  local dir=$1 tree=$2
  rm -rf "$dir/served"
  cp -a "$dir/$tree" "$dir/served"
  fb_state=$dir/nginx
  mkdir -p "$fb_state"
  # Ports other programs of the machine may take meanwhile: a few tries.
  local try
  for try in 1 2 3 4 5; do
    fb_origin=$(free_port $((30000 + RANDOM % 10000)))
    fb_cdn=$(free_port $((fb_origin + 1)))
    nginx_start "$fb_state" "$dir/served" "$DATA/forms/tls" "$fb_origin" "$fb_cdn" 2>/dev/null && break
    ((try < 5)) || die "nginx did not start (see $fb_state/error.log)"
  done
  : >"$fb_state/access.log"
}

# fb_update CLIENT [MEASURE-FILE]: one update from the served tree.
fb_update() {
  local cmd=("$TOOL_FB" update --lang en --pub "$DATA/forms/bench.pub" --base "https://localhost:$fb_origin/"
    --cdn "https://localhost:$fb_cdn/" --ca "$DATA/forms/tls/ca.pem" "$1")
  if [[ -n ${2:-} ]]; then
    python3 "$here/lib/measure_run.py" "${cmd[@]}" >"$2" || die "update failed"
  else
    "${cmd[@]}" >/dev/null 2>&1 || die "update failed"
  fi
}

# Bytes of the files that differ between old and new (the changed files).
fb_changed_bytes() {
  local dir=$1 sum=0 f rel
  while IFS= read -r -d '' f; do
    rel=${f#"$dir/new/"}
    if ! cmp -s "$f" "$dir/old/$rel"; then sum=$((sum + $(stat -c %s "$f"))); fi
  done < <(find "$dir/new" -type f -print0)
  echo "$sum"
}

# fb_previous SET TARGET-PERCENT: a client on the old release updated to the
# new one; bytes fetched against the changed files. Leaves the measure in
# $dir/measure.
fb_previous() {
  local set=$1 target=$2 dir=$DATA/forms/$1 client=$DATA/forms/$1/Клиент
  fb_data "$TOOL_FB" "$set"
  dl_fresh_client "$client"
  fb_serve "$dir" tree-old
  fb_update "$client"
  nginx_stop "$fb_state"
  fb_serve "$dir" tree-new
  fb_update "$client" "$dir/measure"
  local sent changed
  sent=$(dl_object_bytes "$fb_state/access.log")
  nginx_stop "$fb_state"
  cmp -s "$client/System-ru/L2.ini" "$dir/new/System-ru/L2.ini" || die "the update did not install the new release"
  changed=$(fb_changed_bytes "$dir")
  local pct
  pct=$(awk -v s="$sent" -v c="$changed" 'BEGIN { printf "%.3f", 100 * s / c }')
  fb_line "bytes fetched, $set" "$pct" "%" "<= $target % of $changed B" \
    "$(awk -v p="$pct" -v t="$target" 'BEGIN { print (p <= t) ? 1 : 0 }')"
  rm -rf "$client"
}

fb_memory_lines() {
  # MEASURE-FILE NAME ANON-LIMIT-KIB [RSS-LIMIT-KIB]
  local s rss anon mapped
  read -r s rss anon mapped <"$1"
  fb_line "private memory (RssAnon), $2" "$(awk -v k="$anon" 'BEGIN { printf "%.1f", k / 1024 }')" MiB \
    "<= $(awk -v k="$3" 'BEGIN { printf "%.1f", k / 1024 }') MiB" "$((anon <= $3))"
  if [[ -n ${4:-} ]]; then
    fb_line "peak RSS, $2" "$(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }')" MiB "<= 16 MiB" "$((rss <= $4))"
  else
    printf '%-34s %10s %-6s\n' "peak RSS, $2" "$(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }')" MiB
  fi
  # Most of the peak is the program and its libraries mapped.
  printf '%-34s %10s %-6s\n' "  of it mapped files (RssFile)" "$(awk -v k="$mapped" 'BEGIN { printf "%.1f", k / 1024 }')" MiB
}

forms_bench() {
  TOOL_FB=$1
  mkdir -p "$DATA/forms"
  tls_make "$DATA/forms/tls" 2>/dev/null || die "cannot make test certificates"
  chmod -R a+rX "$DATA/forms/tls"
  chmod a+x "$DATA" "$DATA/forms"
  local which=${KESTROVA_FORMS_CASES:-text binary incompressible compressible} c
  for c in $which; do "fb_case_$c"; done
}

fb_case_text() {
  fb_previous text 2
  local largest
  largest=$(find "$DATA/forms/text/old" -type f -printf '%s\n' | sort -n | tail -n1)
  fb_memory_lines "$DATA/forms/text/measure" "deltas" $((8192 + 2 * largest / 1024))
}
fb_case_binary() { fb_previous binary 10; }
fb_case_incompressible() { fb_previous incompressible 101; }

# A fresh client: every table comes as a compressed object, four at once;
# then the same tree without forms, the best of $RUNS each.
fb_case_compressible() {
  local dir=$DATA/forms/compressible client=$DATA/forms/compressible/Клиент i
  fb_data "$TOOL_FB" compressible
  local tree best s rss anon
  for tree in tree-new tree-raw; do
    fb_serve "$dir" "$tree"
    cat "$dir/served"/downloads/duskmoore-update/objects/* >/dev/null
    best=
    for ((i = 0; i < RUNS; i++)); do
      dl_fresh_client "$client"
      fb_update "$client" "$dir/measure-$tree-$i"
      read -r s rss anon mapped <"$dir/measure-$tree-$i"
      if [[ -z $best ]] || awk -v a="$s" -v b="$best" 'BEGIN { exit !(a < b) }'; then
        best=$s
        cp "$dir/measure-$tree-$i" "$dir/measure-$tree"
      fi
    done
    echo "$best" >"$dir/best-$tree"
    nginx_stop "$fb_state"
  done
  rm -rf "$client"
  fb_memory_lines "$dir/measure-tree-new" "compressed objects" 8192 16384
  local ours raw
  ours=$(cat "$dir/best-tree-new")
  raw=$(cat "$dir/best-tree-raw")
  fb_line "time, compressed / raw update" "$(awk -v o="$ours" -v r="$raw" 'BEGIN { printf "%.3f", o / r }')" x \
    "<= 1.0 ($ours s / $raw s)" "$(awk -v o="$ours" -v r="$raw" 'BEGIN { print (o <= r) ? 1 : 0 }')"
}
