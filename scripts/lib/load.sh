# The load picture of the update service (scripts/bench load): nginx serving
# a published tree on loopback, as origin and CDN, and many headless
# "kestrova update" clients updating fresh client folders at the same time,
# once with the CDN up and once with the CDN down (nothing listening on its
# port, so every object falls back to the origin). Reports, per client and
# in total, requests and body bytes at the origin and at the CDN (from the
# access log), the nginx worker's CPU time, time to ready (median and 95th
# percentile) and failures; a third phase runs every client once more on
# its updated folder (the everyday start: only the catalog is fetched).
# Source after common.sh from scripts/bench; call load_bench.
#
#   KESTROVA_LOAD_CLIENTS    concurrent clients per phase [200], at most 400
#   KESTROVA_LOAD_PATCH_MIB  size of the patch's content [8]
#   KESTROVA_LOAD_TIMEOUT    seconds a client may take before it counts as a failure [240]
#   KESTROVA_LOAD_REPORT     file the figures are also written to [$DATA/load/report.txt]
#
# Everything is bounded: each client runs under `timeout`, each phase waits
# for its own clients only, and the nginx instance is ours, stopped by its id.

load_clients() {
  local n=${KESTROVA_LOAD_CLIENTS:-200}
  [[ $n =~ ^[0-9]+$ ]] && ((n >= 1)) || die "KESTROVA_LOAD_CLIENTS must be a positive number"
  ((n <= 400)) || die "KESTROVA_LOAD_CLIENTS is at most 400 on one machine"
  echo "$n"
}

# Makes the patch, publishes it into $1/tree with a throw-away key, and a
# template client folder; kept between runs while the size is the same.
load_make_data() {
  local tool=$1 dir=$2 mib=$3
  if [[ -f $dir/complete && $(cat "$dir/complete") == "$mib" ]]; then return 0; fi
  say "load: publishing a ${mib} MiB patch in $dir"
  rm -rf "$dir"
  mkdir -p "$dir/patch/System-ru" "$dir/patch/System-eu" "$dir/patch/SysTextures" "$dir/patch/Sounds"
  local f n
  for f in System-ru System-eu; do
    for n in L2.exe Engine.dll Interface.u Interface.xdat L2.ini Plugins.ini; do
      openssl rand -out "$dir/patch/$f/$n" 4096 || die "cannot write the patch"
    done
  done
  local i folders=(SysTextures Sounds)
  for ((i = 0; i < mib; i++)); do
    openssl rand -out "$dir/patch/${folders[i % 2]}/load-$(printf %03d "$i").dat" 1048576 || die "cannot write the patch"
  done
  "$tool" keygen --no-passphrase --out "$dir/load.key" >"$dir/load.pub" 2>/dev/null || die "keygen failed"
  "$tool" publish --key "$dir/load.key" --release "load $mib" "$dir/patch" "$dir/tree" >/dev/null ||
    die "publish failed"
  mkdir -p "$dir/template"/{System-ru,System-eu,Maps,Animations,SysTextures,Sounds}
  for f in System-ru System-eu; do
    echo core >"$dir/template/$f/Core.dll"
    echo steam >"$dir/template/$f/steam_api.dll"
  done
  echo "$mib" >"$dir/complete"
}

# Percentile P (0-100) of the numbers in file $2, nearest rank.
load_percentile() {
  sort -n "$2" | awk -v p="$1" '{ v[NR] = $1 } END {
    if (NR == 0) { print "n/a"; exit }
    r = int((p / 100) * NR + 0.999999); if (r < 1) r = 1; if (r > NR) r = NR
    printf "%.2f", v[r] }'
}

# One phase: NAME CDN_UP(1|0) [CLIENTS]. Fresh client folders, or those in
# CLIENTS (already updated: every client then only checks). Leaves the
# folders in $load_clients_dir for the caller. Appends its figures to $report.
load_phase() {
  local name=$1 cdn_up=$2 reuse=${3:-}
  local dir=$DATA/load state=$DATA/load/nginx-$1 n
  n=$(load_clients)
  local origin cdn cdn_url try started_nginx=0
  # Below the ephemeral range, where the clients' own connections and the
  # previous phase's closing ones take their ports.
  for try in 1 2 3; do
    origin=$(free_port $((20000 + RANDOM % 10000))) || die "no free port"
    cdn=$(free_port $((origin + 1))) || die "no free port"
    rm -rf "$state"
    mkdir -p "$state"
    # Two connections per client at most (origin and CDN), with room to spare.
    if KESTROVA_NGINX_CONNECTIONS=$((4 * n + 64)) nginx_start "$state" "$dir/tree" "$dir/tls" "$origin" "$cdn"; then
      started_nginx=1
      break
    fi
  done
  ((started_nginx)) || die "nginx did not start"
  if ((cdn_up)); then
    cdn_url="https://localhost:$cdn/"
  else
    # Nothing listens there: every CDN request is refused at once.
    cdn_url="https://localhost:$(free_port $((cdn + 1)))/"
  fi

  local clients=$reuse i
  if [[ -z $clients ]]; then
    clients=$(mktemp -d "${KESTROVA_LOAD_CLIENT_ROOT:-/dev/shm}/kestrova-load.XXXXXX" 2>/dev/null) ||
      clients=$(mktemp -d "$DATA/load/clients.XXXXXX")
    for ((i = 1; i <= n; i++)); do cp -a "$dir/template" "$clients/client-$i"; done
  fi
  rm -f "$clients"/time-* "$clients"/out-*
  load_clients_dir=$clients
  : >"$state/access.log"

  say "load: $name, $n clients"
  local timeout=${KESTROVA_LOAD_TIMEOUT:-240} pids=() started
  started=$(now_ns)
  for ((i = 1; i <= n; i++)); do
    (
      s=$(now_ns)
      timeout "$timeout" "$TOOL" update --pub "$dir/load.pub" --base "https://localhost:$origin/" --cdn "$cdn_url" \
        --ca "$dir/tls/ca.pem" --lang en "$clients/client-$i" >"$clients/out-$i" 2>&1 </dev/null
      rc=$?
      e=$(now_ns)
      echo "$i $rc $s $e" >"$clients/time-$i"
    ) &
    pids+=($!)
  done
  wait "${pids[@]}"
  local ended
  ended=$(now_ns)
  # CPU time of the worker (utime + stime), the server's own cost whatever
  # else the machine is doing.
  local worker cpu=0
  worker=$(pgrep -P "$(cat "$state/nginx.master")" | head -n 1)
  if [[ -n $worker && -r /proc/$worker/stat ]]; then
    cpu=$(awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.2f", ($12 + $13) / hz }' "/proc/$worker/stat")
  fi
  nginx_stop "$state"

  cat "$clients"/time-* >"$state/times"
  # Time to ready counts the clients that got ready.
  awk '$2 == 0 { printf "%.3f\n", ($4 - $3) / 1e9 }' "$state/times" >"$state/seconds"
  local failures done_count
  done_count=$(wc -l <"$state/times")
  failures=$(awk '$2 != 0' "$state/times" | wc -l)
  failures=$((failures + n - done_count))
  if ((failures > 0)); then
    local bad
    bad=$(awk '$2 != 0 { print $1; exit }' "$state/times")
    [[ -n $bad ]] && warn "load: client $bad failed: $(tail -n 2 "$clients/out-$bad" | tr '\n' ' ')"
  fi

  # The origin serves the tree, so its paths start with /downloads/; the
  # CDN serves downloads/ itself, so its paths do not.
  local median p95 wall
  median=$(load_percentile 50 "$state/seconds")
  p95=$(load_percentile 95 "$state/seconds")
  wall=$(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.2f", (b - a) / 1e9 }')
  awk -F'"' -v name="$name" -v n="$n" -v fails="$failures" -v median="$median" -v p95="$p95" -v wall="$wall" \
    -v cpu="$cpu" '
    {
      split($2, req, " "); split($3, tail, " ")
      path = req[2]; status = tail[1]; bytes = tail[2] + 0
      side = (index(path, "/downloads/") == 1) ? "origin" : "cdn"
      requests[side]++; body[side] += bytes
      if (status != 200) bad[side]++
    }
    END {
      printf "%-9s clients %d, failures %d, time to ready: median %s s, p95 %s s, all done in %s s\n", name, n, fails, median, p95, wall
      for (k = 1; k <= 2; k++) {
        side = (k == 1) ? "origin" : "cdn"
        printf "          %-6s %6d requests (%5.1f per client, %d not 200), %9.1f MiB (%6.2f MiB per client), %7.1f MiB/s\n",
          side, requests[side], requests[side] / n, bad[side], body[side] / 1048576, body[side] / 1048576 / n,
          body[side] / 1048576 / wall
      }
      total = body["origin"] + body["cdn"]
      printf "          nginx worker CPU %s s: %.1f MiB served per CPU second, %.1f requests per CPU second\n",
        cpu, (cpu > 0 ? total / 1048576 / cpu : 0), (cpu > 0 ? (requests["origin"] + requests["cdn"]) / cpu : 0)
    }' "$state/access.log" | tee -a "$report"
  ((failures == 0)) || missed=$((missed + 1))
}

load_bench() {
  source "$here/lib/tls.sh"
  source "$here/lib/nginx.sh"
  say "load: building kestrova (Release) in $BUILD"
  build_targets kestrova
  TOOL=$BUILD/tools/kestrova
  local dir=$DATA/load mib=${KESTROVA_LOAD_PATCH_MIB:-8}
  [[ $mib =~ ^[0-9]+$ ]] && ((mib >= 1 && mib <= 64)) || die "KESTROVA_LOAD_PATCH_MIB must be 1 to 64"
  load_make_data "$TOOL" "$dir" "$mib"
  tls_make "$dir/tls" 2>/dev/null || die "cannot make test certificates"
  # The workers run as nobody when we are root.
  chmod -R a+rX "$dir/tree" "$dir/tls"
  chmod a+x "$DATA" "$dir"
  report=${KESTROVA_LOAD_REPORT:-$dir/report.txt}
  {
    echo "load: $(date -u +%Y-%m-%dT%H:%M:%SZ), $(nproc) cores, one nginx worker serving origin and CDN over TLS on loopback"
    echo "      patch: $(find "$dir/tree/downloads/duskmoore-update/objects" -type f | wc -l) objects," \
      "$(du -sb "$dir/tree/downloads/duskmoore-update/objects" | cut -f1) bytes;" \
      "catalog $(stat -c %s "$dir/tree/downloads/duskmoore-update/client-manifest.json") bytes"
  } | tee "$report"
  load_phase "cdn-up" 1
  # The everyday case: every player starts once more, and all are up to date.
  load_phase "uptodate" 1 "$load_clients_dir"
  rm -rf "$load_clients_dir"
  load_phase "cdn-down" 0
  rm -rf "$load_clients_dir"
  say "load: figures in $report"
}
