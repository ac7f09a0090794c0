#!/bin/bash
# The origin configuration of the operator guide (docs/examples/nginx-origin.conf),
# run for real on loopback with a test certificate: the caching headers of
# each kind of file, nothing else served below downloads/, and a headless
# update of a fresh client folder through it.
# usage: origin_example_test.sh PATH-TO-KESTROVA
source "$(dirname "$0")/lib/preamble.sh" "$@"
source "$repo/scripts/lib/tls.sh"
example="$repo/docs/examples/nginx-origin.conf"
nginx_pid=
on_exit '[ -n "$nginx_pid" ] && { kill -QUIT "$nginx_pid" 2>/dev/null; stop_pid "$nginx_pid" 5; }'
chmod 755 "$work"
tls_make "$work/tls" 2>/dev/null || { echo "FAIL: no test certificate" >&2; exit 1; }
chmod 755 "$work/tls"
chmod 644 "$work/tls/server.key"  # a throw-away key; the workers read it as nobody

# A published tree: a patch and a launcher build.
key="$work/ключ.key"
pub=$("$tool" keygen --no-passphrase --out "$key" 2>/dev/null) || { echo "FAIL: keygen" >&2; exit 1; }
patch="$work/патч"
mkdir -p "$patch/System-ru" "$patch/System-eu" "$patch/Sounds"
for folder in System-ru System-eu; do
  for name in l2.exe engine.dll interface.u interface.xdat l2.ini plugins.ini; do
    echo "$folder/$name" >"$patch/$folder/$name"
  done
done
echo "звук" >"$patch/Sounds/Голос.uax"
site="$work/сайт"
"$tool" publish --key "$key" --release r1 "$patch" "$site" >/dev/null || fail "publish"
make_exe "$work/launcher.exe" 1.0.9.0
"$tool" release --key "$key" --version 1.0.9.0 "$work/launcher.exe" "$site" >/dev/null || fail "release"
touch "$site/downloads/duskmoore-update/objects/.unfinished.partial"
chmod -R a+rX "$site"

# The example, pointed at this tree, the test certificate and loopback ports.
port=$(free_port $((20000 + RANDOM % 12000)))
plain=$(free_port $((port + 1)))
sed -e "s|listen 443 ssl http2;|listen 127.0.0.1:$port ssl http2;|" -e '/listen \[::\]:443/d' \
  -e "s|listen 80;|listen 127.0.0.1:$plain;|" -e '/listen \[::\]:80/d' \
  -e 's|www\.duskmoore\.example;|localhost;|' \
  -e "s|ssl_certificate .*|ssl_certificate $work/tls/server.pem;|" \
  -e "s|ssl_certificate_key .*|ssl_certificate_key $work/tls/server.key;|" \
  -e "s|root /srv/kestrova/site;.*|root $site;|" "$example" >"$work/site.conf"
grep -q "CHANGE" "$work/site.conf" && ! grep -q "$site" "$work/site.conf" && fail "the example was not adapted"
mkdir -p "$work/state/tmp"
{
  [ "$(id -u)" -eq 0 ] && echo "user nobody nogroup;"
  cat <<CONF
worker_processes 1;
daemon off;
pid $work/state/nginx.pid;
error_log $work/state/error.log warn;
events { worker_connections 64; }
http {
  access_log $work/state/access.log;
  client_body_temp_path $work/state/tmp;
  proxy_temp_path $work/state/tmp;
  fastcgi_temp_path $work/state/tmp;
  uwsgi_temp_path $work/state/tmp;
  scgi_temp_path $work/state/tmp;
  include /etc/nginx/mime.types;
  include $work/site.conf;
}
CONF
} >"$work/nginx.conf"
nginx -t -p "$work/state" -c "$work/nginx.conf" >"$work/nginx-t.log" 2>&1 || {
  cat "$work/nginx-t.log" >&2
  echo "FAIL: nginx refuses the example configuration" >&2
  exit 1
}
nginx -p "$work/state" -c "$work/nginx.conf" </dev/null >>"$work/state/error.log" 2>&1 &
nginx_pid=$!
retry_for 10 port_open "$port" || { echo "FAIL: nginx did not start" >&2; exit 1; }

# header URL-PATH: the status line and the Cache-Control value, one line.
header() {
  curl -sS --max-time 20 -o /dev/null -D - --cacert "$work/tls/ca.pem" "https://localhost:$port/$1" | tr -d '\r' |
    awk 'NR == 1 { status = $2 } tolower($1) == "cache-control:" { $1 = ""; cc = substr($0, 2) } END { print status " " cc }'
}
tree=downloads/duskmoore-update
object=$(ls "$site/$tree/objects" | grep -v '^\.' | head -n 1)
while IFS='|' read -r path want; do
  got=$(header "$path")
  [ "$got" = "$want" ] || fail "$path: [$got], expected [$want]"
done <<CASES
$tree/objects/$object|200 public, max-age=31536000, immutable
$tree/client-manifest.json|200 no-cache
$tree/launcher-manifest.json|200 no-cache
downloads/Kestrova-Updater-1.0.9.0.exe|200 public, max-age=86400
$tree/objects/.unfinished.partial|404 
$tree/objects/0000000000000000000000000000000000000000000000000000000000000000|404 
$tree/objects/|404 
downloads/|403 
CASES
got=$(curl -sS --max-time 20 -o /dev/null -w '%{http_code} %{redirect_url}' "http://127.0.0.1:$plain/downloads/x")
[ "$got" = "301 https://127.0.0.1/downloads/x" ] || fail "plain http: [$got]"
# Byte for byte, also when a client offers compression.
curl -sS --max-time 20 -H 'Accept-Encoding: gzip' --cacert "$work/tls/ca.pem" \
  "https://localhost:$port/$tree/client-manifest.json" -o "$work/fetched.json"
cmp -s "$work/fetched.json" "$site/$tree/client-manifest.json" || fail "the catalog was not served byte for byte"

# A player's first update through this origin, with no CDN at all: every
# object is asked of the origin once.
client="$work/Клиент игры"
mkdir -p "$client"/{System-ru,System-eu,Maps,Animations,SysTextures,Sounds}
for folder in System-ru System-eu; do
  echo core >"$client/$folder/Core.dll"
  echo steam >"$client/$folder/steam_api.dll"
done
expect 0 "Ready to play: 13 created, 0 replaced, 0 removed, [0-9.]+ B downloaded, [0-9]+s" "" -- \
  "$tool" update --pub "$pub" --base "https://localhost:$port/" --cdn none --ca "$work/tls/ca.pem" --lang en "$client"
cmp -s "$client/Sounds/Голос.uax" "$patch/Sounds/Голос.uax" || fail "the update did not install the patch"
[ "$(grep "GET /$tree/objects/" "$work/state/access.log" | grep -c Kestrova-Duskmoore-Updater)" = 13 ] ||
  fail "objects were not asked of the origin once each: $(grep "GET /$tree/objects/" "$work/state/access.log")"

finish "origin example"
