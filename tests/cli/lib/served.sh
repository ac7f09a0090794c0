# A published tree served over TLS on loopback, and what a test updates from
# it; sourced after preamble.sh by the tests that run "kestrova update".
#   serve_site SITE      test certificates in $work/tls, nginx (state in
#                        $state) serving SITE; sets $origin and $cdn
#   fresh_client DIR     an unpacked game client with nothing of the patch
#   make_patch DIR TAG   a patch whose twelve system files say "TAG folder/name"
# shellcheck source=../../../scripts/lib/tls.sh
source "$repo/scripts/lib/tls.sh"
# shellcheck source=../../../scripts/lib/nginx.sh
source "$repo/scripts/lib/nginx.sh"
state="$work/nginx"
on_exit 'nginx_stop "$state" >/dev/null 2>&1'

serve_site() {
  tls_make "$work/tls" 2>/dev/null || fail "test certificates"
  chmod -R a+rX "$1" "$work/tls"
  chmod a+x "$work"
  origin=$(free_port $((20000 + RANDOM % 12000)))
  cdn=$(free_port $((origin + 1)))
  mkdir -p "$state"
  nginx_start "$state" "$1" "$work/tls" "$origin" "$cdn" || { fail "nginx did not start"; exit 1; }
}

fresh_client() {
  mkdir -p "$1"/{System-ru,System-eu,Maps,Animations,SysTextures,Sounds}
  local folder
  for folder in System-ru System-eu; do
    echo core > "$1/$folder/Core.dll"
    echo steam > "$1/$folder/steam_api.dll"
  done
}

make_patch() {
  mkdir -p "$1/System-ru" "$1/System-eu" "$1/SysTextures" "$1/Sounds"
  local folder name
  for folder in System-ru System-eu; do
    for name in l2.exe engine.dll interface.u interface.xdat l2.ini plugins.ini; do
      echo "$2 $folder/$name" > "$1/$folder/$name"
    done
  done
}
