# Test TLS material: a CA of our own and a server certificate for the DNS
# name localhost (Wine checks DNS names only, never IP addresses). Source
# after common.sh.
#
#   tls_make DIR   makes (or keeps, while valid for another day) in DIR:
#                  ca.pem, ca.key, server.pem (leaf + CA), server.key
#
# The keys are throw-away test keys, made on this machine, kept in the build
# tree with owner-only permissions and never committed.

# shellcheck source=pki.sh
source "$(dirname "${BASH_SOURCE[0]}")/pki.sh"

tls_make() {
  local dir=$1
  mkdir -p "$dir"
  chmod 700 "$dir"
  if [[ -f $dir/ca.pem && -f $dir/server.pem && -f $dir/server.key ]] &&
     openssl x509 -in "$dir/ca.pem" -noout -checkend 86400 >/dev/null 2>&1 &&
     openssl x509 -in "$dir/server.pem" -noout -checkend 86400 >/dev/null 2>&1; then
    return 0
  fi
  say "making test CA and localhost certificate in $dir"
  local old_umask
  old_umask=$(umask)
  umask 077
  rm -f "$dir"/ca.* "$dir"/server.*
  pki_config "$dir"
  if ! pki_make "$dir" ca "/CN=Kestrova Duskmoore Test CA/O=Kestrova test" ca_ext 30 ||
     ! pki_make "$dir" server "/CN=localhost" server_ext 30 ca; then
    umask "$old_umask"
    warn "openssl could not make the test certificates in $dir"
    return 1
  fi
  mv "$dir/server.pem" "$dir/server.leaf.pem"
  cat "$dir/server.leaf.pem" "$dir/ca.pem" >"$dir/server.pem"
  rm -f "$dir/ca.srl"
  # The CA certificate itself is public; Wine and the test clients read it.
  chmod 644 "$dir/ca.pem" "$dir/server.pem" "$dir/server.leaf.pem"
  umask "$old_umask"
}
