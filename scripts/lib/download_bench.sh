# Whole headless updates over loopback HTTPS (scripts/bench download): an
# nginx of our own as origin and CDN, "kestrova update" of a fresh client
# folder, against curl fetching the same objects from the same nginx.
# Source after common.sh, tls.sh and nginx.sh from scripts/bench; call
# download_bench TOOL.
#
#   one      one 512 MiB object: time against "curl -o" (target >= 0.6 x
#            curl's rate) and the run's peak RSS (target <= 16 MiB)
#   many     256 objects of 1 MiB: time against "curl --parallel
#            --parallel-max 4" of the same objects (target >= 0.8 x)
#   resume   one 256 MiB object, the client killed (SIGKILL) half way and
#            run again: body bytes nginx sent for it in both runs together
#            (target <= 1.05 x the object), the rest by a Range request (206)
#   silent   a 20-object patch with a CDN that accepts connections and never
#            answers: time until ready from the origin (target <= 60 s)
#   stalled  a catalog request answered by a server that completes TLS and
#            then says nothing: time to the offline outcome (target <= 60 s)

# Publishes a patch of the twelve required files and COUNT objects of SIZE
# bytes into $1/tree; kept while COUNT and SIZE stay the same.
dl_make_data() {
  local tool=$1 dir=$2 count=$3 size=$4
  if [[ -f $dir/complete && $(cat "$dir/complete") == "$count $size" ]]; then return 0; fi
  say "download: publishing $count object(s) of $size bytes in $dir"
  rm -rf "$dir"
  mkdir -p "$dir/patch/System-ru" "$dir/patch/System-eu" "$dir/patch/SysTextures" "$dir/patch/Sounds"
  local f n i folders=(SysTextures Sounds)
  for f in System-ru System-eu; do
    for n in L2.exe Engine.dll Interface.u Interface.xdat L2.ini Plugins.ini; do
      openssl rand -out "$dir/patch/$f/$n" 4096 || die "cannot write the patch"
    done
  done
  for ((i = 0; i < count; i++)); do
    openssl rand -out "$dir/patch/${folders[i % 2]}/bench-$(printf %03d "$i").dat" "$size" || die "cannot write the patch"
  done
  "$tool" keygen --no-passphrase --out "$dir/bench.key" >"$dir/bench.pub" 2>/dev/null || die "keygen failed"
  "$tool" publish --key "$dir/bench.key" --release "bench $count x $size" "$dir/patch" "$dir/tree" >/dev/null ||
    die "publish failed"
  rm -rf "$dir/patch"
  chmod -R a+rX "$dir/tree"
  echo "$count $size" >"$dir/complete"
}

# A fresh client folder at $1 (base files only: everything is to be fetched).
dl_fresh_client() {
  rm -rf "$1"
  mkdir -p "$1"/{System-ru,System-eu,Maps,Animations,SysTextures,Sounds}
  local f
  for f in System-ru System-eu; do
    echo core >"$1/$f/Core.dll"
    echo steam >"$1/$f/steam_api.dll"
  done
}

# The object URLs of a published tree on the CDN at port $2.
dl_object_urls() {
  local tree=$1 cdn=$2 f
  for f in "$tree"/downloads/duskmoore-update/objects/*; do
    [[ $(stat -c %s "$f") -gt 4096 ]] && echo "https://localhost:$cdn/duskmoore-update/objects/$(basename "$f")"
  done
}

# Body bytes nginx sent for objects, from its access log (combined format).
dl_object_bytes() {
  awk '$7 ~ /\/objects\// { sum += $10 } END { print sum + 0 }' "$1"
}

dl_target_line() {
  # NAME VALUE UNIT TARGET-TEXT OK(1|0)
  printf '%-28s %9s %-6s target %s  %s\n' "$1" "$2" "$3" "$4" "$( (($5)) && echo ok || echo MISSED)"
  (($5)) || missed=$((missed + 1))
}

# A listener on port $1 that accepts connections and never answers; with a
# certificate ($2 chain, $3 key) it completes the TLS handshake first.
# Prints its pid.
dl_silent_listener() {
  python3 - "$@" <<'PY' >/dev/null 2>&1 &
import socket, ssl, sys, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(64)
tls = None
if len(sys.argv) > 3:
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); tls.load_cert_chain(sys.argv[2], sys.argv[3])
held = []
def hold(c):
    try:
        held.append(tls.wrap_socket(c, server_side=True) if tls else c)
    except Exception:
        pass
while True:
    c, _ = s.accept()
    threading.Thread(target=hold, args=(c,), daemon=True).start()
PY
  local pid=$! i
  # Up once it takes connections (python starts slowly on a busy machine).
  for ((i = 0; i < 100; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && break
    sleep 0.1
  done
  echo "$pid"
}

download_bench() {
  local tool=$1 dir=$DATA/download
  mkdir -p "$dir"
  tls_make "$dir/tls" 2>/dev/null || die "cannot make test certificates"
  chmod -R a+rX "$dir/tls"
  chmod a+x "$DATA" "$dir"
  local which=${KESTROVA_DOWNLOAD_CASES:-one many resume silent stalled} c
  for c in $which; do "dl_case_$c" "$tool" "$dir"; done
}

# Starts nginx for data set $1 (sets dl_state, dl_origin, dl_cdn).
dl_nginx() {
  local data=$1 rate=${2:-0}
  dl_state=$data/nginx
  dl_origin=$(free_port $((20000 + RANDOM % 12000)))
  dl_cdn=$(free_port $((dl_origin + 1)))
  mkdir -p "$dl_state"
  nginx_start "$dl_state" "$data/tree" "$DATA/download/tls" "$dl_origin" "$dl_cdn" "$rate" || die "nginx did not start"
  : >"$dl_state/access.log"
}

dl_update() {
  local data=$1 client=$2 cdn=${3:-https://localhost:$dl_cdn/} origin=${4:-https://localhost:$dl_origin/}
  "$TOOL_DL" update --lang en --pub "$data/bench.pub" --base "$origin" --cdn "$cdn" \
    --ca "$DATA/download/tls/ca.pem" "$client"
}

# best_update DATA: best wall time of $RUNS updates of fresh folders; the
# largest peak RSS seen (KiB) goes into DATA/peak.txt, the largest private
# memory (RssAnon, KiB, sampled) into DATA/anon.txt.
dl_best_update() {
  local data=$1 client=$1/Клиент best="" i s kib anon mapped peak=0 peakAnon=0
  for ((i = 0; i < RUNS; i++)); do
    dl_fresh_client "$client"
    python3 "$here/lib/measure_run.py" "$TOOL_DL" update --lang en --pub "$data/bench.pub" \
      --base "https://localhost:$dl_origin/" --cdn "https://localhost:$dl_cdn/" --ca "$DATA/download/tls/ca.pem" \
      "$client" >"$data/measure.txt" || { nginx_stop "$dl_state"; die "update failed"; }
    read -r s kib anon mapped <"$data/measure.txt"
    ((kib > peak)) && peak=$kib
    ((anon > peakAnon)) && peakAnon=$anon
    if [[ -z $best ]] || awk -v a="$s" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$s; fi
  done
  rm -rf "$client"
  echo "$peak" >"$data/peak.txt"
  echo "$peakAnon" >"$data/anon.txt"
  echo "$best"
}

# dl_anon_line DATA NAME: the private memory of the last dl_best_update.
dl_anon_line() {
  printf '%-28s %9s %-6s\n' "private memory (RssAnon), $2" "$(awk -v k="$(cat "$1/anon.txt")" 'BEGIN { printf "%.1f", k / 1024 }')" MiB
}

dl_case_one() {
  TOOL_DL=$1
  local data=$2/one size=536870912
  dl_make_data "$1" "$data" 1 "$size"
  dl_nginx "$data"
  cat "$data"/tree/downloads/duskmoore-update/objects/* >/dev/null
  say "download: one object of $size bytes, $RUNS runs each"
  local url ours ref
  url=$(dl_object_urls "$data/tree" "$dl_cdn")
  ours=$(dl_best_update "$data")
  ref=$(best_seconds curl -sS --fail --cacert "$DATA/download/tls/ca.pem" -o "$data/curl.out" "$url")
  rm -f "$data/curl.out"
  nginx_stop "$dl_state"
  report "kestrova update, 1 x 512 MiB" "$size" "$ours" "curl -o" "$ref" 0.6
  local peak
  peak=$(cat "$data/peak.txt")
  dl_target_line "peak RSS of that update" "$(awk -v k="$peak" 'BEGIN { printf "%.1f", k / 1024 }')" MiB \
    "<= 16 MiB" "$((peak <= 16384))"
  dl_anon_line "$data" "that update"
}

dl_case_many() {
  TOOL_DL=$1
  local data=$2/many count=256 size=1048576
  dl_make_data "$1" "$data" "$count" "$size"
  dl_nginx "$data"
  cat "$data"/tree/downloads/duskmoore-update/objects/* >/dev/null
  say "download: $count objects of $size bytes, $RUNS runs each"
  local ours ref url i=0
  mkdir -p "$data/curl"
  : >"$data/curl.conf"
  while read -r url; do
    printf 'url = "%s"\noutput = "%s/curl/%d"\n' "$url" "$data" "$i" >>"$data/curl.conf"
    i=$((i + 1))
  done < <(dl_object_urls "$data/tree" "$dl_cdn")
  ours=$(dl_best_update "$data")
  ref=$(best_seconds curl -sS --fail --cacert "$DATA/download/tls/ca.pem" --parallel --parallel-max 4 -K "$data/curl.conf")
  rm -rf "$data/curl"
  nginx_stop "$dl_state"
  report "kestrova update, 256 x 1 MiB" "$((count * size))" "$ours" "curl --parallel-max 4" "$ref" 0.8
  printf '%-28s %9s %-6s\n' "peak RSS of that update" "$(awk -v k="$(cat "$data/peak.txt")" 'BEGIN { printf "%.1f", k / 1024 }')" MiB
  dl_anon_line "$data" "that update"
}

dl_case_resume() {
  TOOL_DL=$1
  local data=$2/resume size=268435456
  dl_make_data "$1" "$data" 1 "$size"
  # A link of about 400 Mbit/s, so that half way is a moment one can aim at.
  dl_nginx "$data" 50m
  local client=$data/Клиент digest
  digest=$(basename "$(dl_object_urls "$data/tree" "$dl_cdn")")
  dl_fresh_client "$client"
  local partial=$client/.kestrova-updater/partial/$digest
  say "download: $size bytes, killed half way, then run again"
  # The tool itself in the background, so that the kill reaches it.
  "$TOOL_DL" update --lang en --pub "$data/bench.pub" --base "https://localhost:$dl_origin/" \
    --cdn "https://localhost:$dl_cdn/" --ca "$DATA/download/tls/ca.pem" "$client" >"$data/out1.txt" 2>&1 &
  local pid=$! kept=0
  while kill -0 "$pid" 2>/dev/null; do
    kept=$(stat -c %s "$partial" 2>/dev/null || echo 0)
    ((kept >= size / 2)) && break
    sleep 0.02
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  kept=$(stat -c %s "$partial" 2>/dev/null || echo 0)
  local start end code
  start=$(now_ns)
  dl_update "$data" "$client" >"$data/out2.txt" 2>&1
  code=$?
  end=$(now_ns)
  nginx_stop "$dl_state"
  local sent ranged
  sent=$(dl_object_bytes "$dl_state/access.log")
  ranged=$(grep -c '"GET [^"]*/objects/[0-9a-f]* HTTP/1.1" 206 ' "$dl_state/access.log")
  rm -rf "$client"
  ((code == 0)) || { warn "the second run did not end ready: $(cat "$data/out2.txt")"; missed=$((missed + 1)); }
  say "download: kept $kept bytes at the kill; second run $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", (b - a) / 1e9 }') s; $ranged Range answer(s)"
  local ratio ok
  ratio=$(awk -v s="$sent" -v z="$size" 'BEGIN { printf "%.3f", s / z }')
  ok=$(awk -v r="$ratio" -v n="$ranged" 'BEGIN { print (r <= 1.05 && n >= 1) ? 1 : 0 }')
  dl_target_line "resume: bytes sent / object" "$ratio" x "<= 1.05, rest by Range" "$ok"
}

# dl_timed DATA CLIENT ORIGIN CDN WANT_CODE NAME: one update, timed, held to
# the 60 s bound and the exit code wanted.
dl_timed() {
  local data=$1 client=$2 origin=$3 cdn=$4 want=$5 name=$6 start end code seconds
  start=$(now_ns)
  timeout 300 "$TOOL_DL" update --lang en --pub "$data/bench.pub" --base "$origin" --cdn "$cdn" \
    --ca "$DATA/download/tls/ca.pem" "$client" >"$data/out.txt" 2>&1
  code=$?
  end=$(now_ns)
  seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", (b - a) / 1e9 }')
  ((code == want)) || warn "$name: exit $code, wanted $want: $(tail -n 3 "$data/out.txt")"
  dl_target_line "$name" "$seconds" s "<= 60 s" \
    "$(awk -v s="$seconds" -v c="$code" -v w="$want" 'BEGIN { print (c == w && s <= 60) ? 1 : 0 }')"
}

dl_case_silent() {
  TOOL_DL=$1
  local data=$2/silent
  dl_make_data "$1" "$data" 20 1048576
  dl_nginx "$data"
  local port listener client=$data/Клиент
  port=$(free_port $((dl_cdn + 1)))
  listener=$(dl_silent_listener "$port")
  dl_fresh_client "$client"
  say "download: 20 objects, the CDN accepts and never answers"
  dl_timed "$data" "$client" "https://localhost:$dl_origin/" "https://localhost:$port/" 0 "silent CDN: 20 objects ready"
  kill "$listener" 2>/dev/null
  nginx_stop "$dl_state"
  rm -rf "$client"
}

dl_case_stalled() {
  TOOL_DL=$1
  local data=$2/silent
  dl_make_data "$1" "$data" 20 1048576
  dl_nginx "$data"
  local client=$data/Клиент
  dl_fresh_client "$client"
  dl_update "$data" "$client" >"$data/out.txt" 2>&1 || { nginx_stop "$dl_state"; die "update failed"; }
  nginx_stop "$dl_state"
  # An origin that completes TLS and then never says a word.
  local port server
  port=$(free_port $((dl_origin + 2)))
  server=$(dl_silent_listener "$port" "$DATA/download/tls/server.pem" "$DATA/download/tls/server.key")
  say "download: the catalog request meets a server that never answers"
  dl_timed "$data" "$client" "https://localhost:$port/" "https://localhost:$port/" 3 "stalled catalog: offline"
  kill "$server" 2>/dev/null
  rm -rf "$client"
}
