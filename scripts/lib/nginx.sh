# An nginx instance of our own (never the system service): its own
# configuration, pid file, logs and temporary folders under STATE_DIR,
# serving a published tree over TLS on loopback only. Source after common.sh.
#
#   nginx_start STATE_DIR OUT_DIR TLS_DIR ORIGIN_PORT CDN_PORT [RATE]
#       origin https://localhost:ORIGIN_PORT/ serves OUT_DIR/
#       CDN    https://localhost:CDN_PORT/    serves OUT_DIR/downloads/
#       RATE   optional bytes per second per response (nginx limit_rate
#              syntax, e.g. 8m), so that a download takes visible time
#       KESTROVA_NGINX_CONNECTIONS  connections per worker [256] (load tests)
#       KESTROVA_PORT_VARIABLES     the caller's variables that choose the
#              ports, named when one is taken [the end-to-end tests' ones]
#   nginx_stop STATE_DIR      stop it by the id in STATE_DIR/nginx.pid
#   nginx_running STATE_DIR   true while that instance runs

_nginx_listen() {
  local port=$1
  echo "    listen 127.0.0.1:$port ssl;"
  # localhost may resolve to ::1 first: answer there too when loopback has it.
  if grep -qi '^0\{31\}1 .* lo$' /proc/net/if_inet6 2>/dev/null; then
    echo "    listen [::1]:$port ssl;"
  fi
}

_nginx_conf() {
  local state=$1 out=$2 tls=$3 origin=$4 cdn=$5 rate=${6:-0}
  if [[ $(id -u) -eq 0 ]]; then
    # Workers drop root when an unprivileged user can read the tree; a tree
    # below a private home folder (/root) is served as its owner instead.
    if runuser -u nobody -- test -r "$out/downloads" -a -x "$out/downloads" 2>/dev/null; then
      echo "user nobody nogroup;"
    else
      echo "user $(stat -c '%U %G' "$out");"
    fi
  fi
  cat <<CONF
worker_processes 1;
daemon off;
pid $state/nginx.pid;
error_log $state/error.log warn;
events { worker_connections ${KESTROVA_NGINX_CONNECTIONS:-256}; }
http {
  access_log $state/access.log;
  client_body_temp_path $state/tmp/body;
  proxy_temp_path $state/tmp/proxy;
  fastcgi_temp_path $state/tmp/fastcgi;
  uwsgi_temp_path $state/tmp/uwsgi;
  scgi_temp_path $state/tmp/scgi;
  types {
    text/html html;
    application/json json;
    application/octet-stream exe;
  }
  default_type application/octet-stream;
  sendfile on;
  server_tokens off;
  autoindex off;
  limit_rate $rate;
  ssl_certificate $tls/server.pem;
  ssl_certificate_key $tls/server.key;
  ssl_protocols TLSv1.2 TLSv1.3;
  server {
$(_nginx_listen "$origin")
    server_name localhost;
    root $out;
  }
  server {
$(_nginx_listen "$cdn")
    server_name localhost;
    root $out/downloads;
  }
}
CONF
}

nginx_running() {
  local state=$1
  [[ -f $state/nginx.pid ]] && kill -0 "$(cat "$state/nginx.pid")" 2>/dev/null
}

nginx_start() {
  local state=$1 out=$2 tls=$3 origin=$4 cdn=$5 rate=${6:-0}
  if nginx_running "$state"; then
    nginx_stop "$state"
  fi
  mkdir -p "$state/tmp" "$out/downloads"
  _nginx_conf "$state" "$out" "$tls" "$origin" "$cdn" "$rate" >"$state/nginx.conf"
  local p
  for p in "$origin" "$cdn"; do
    if port_open "$p"; then
      warn "port $p is taken already; choose others (${KESTROVA_PORT_VARIABLES:-KESTROVA_E2E_ORIGIN_PORT / KESTROVA_E2E_CDN_PORT})"
      return 1
    fi
  done
  : >"$state/error.log"
  nginx -p "$state" -c "$state/nginx.conf" -e "$state/error.log" </dev/null >>"$state/error.log" 2>&1 &
  local pid=$!
  echo "$pid" >"$state/nginx.master"
  if ! retry_for 10 port_open "$origin" || ! retry_for 5 port_open "$cdn"; then
    stop_pid "$pid"
    warn "nginx did not start; see $state/error.log:"
    tail -n 5 "$state/error.log" >&2
    return 1
  fi
}

nginx_stop() {
  local state=$1 pid=
  [[ -f $state/nginx.master ]] && pid=$(cat "$state/nginx.master")
  [[ -z $pid && -f $state/nginx.pid ]] && pid=$(cat "$state/nginx.pid")
  [[ -n $pid ]] || return 0
  # QUIT lets the workers finish; the master is ours, started above.
  kill -QUIT "$pid" 2>/dev/null || true
  stop_pid "$pid" 5
  rm -f "$state/nginx.master" "$state/nginx.pid"
}
