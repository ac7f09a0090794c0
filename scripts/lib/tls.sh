# Test TLS material: a CA of our own and a server certificate for the DNS
# name localhost (Wine checks DNS names only, never IP addresses). Source
# after common.sh.
#
#   tls_make DIR   makes (or keeps, while valid for another day) in DIR:
#                  ca.pem, ca.key, server.pem (leaf + CA), server.key
#
# The keys are throw-away test keys, made on this machine, kept in the build
# tree with owner-only permissions and never committed.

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
  cat >"$dir/ca.cnf" <<'CNF'
[req]
distinguished_name = dn
prompt = no
x509_extensions = ca_ext
[dn]
CN = Kestrova Duskmoore Test CA
O = Kestrova test
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
CNF
  cat >"$dir/server.cnf" <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = localhost
[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF
  if ! openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 \
         -keyout "$dir/ca.key" -out "$dir/ca.pem" -config "$dir/ca.cnf" >/dev/null 2>&1 ||
     ! openssl req -new -newkey rsa:2048 -nodes -sha256 \
         -keyout "$dir/server.key" -out "$dir/server.csr" -config "$dir/server.cnf" >/dev/null 2>&1 ||
     ! openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
         -CAcreateserial -days 30 -sha256 -extfile "$dir/server.cnf" -extensions server_ext \
         -out "$dir/server.leaf.pem" >/dev/null 2>&1; then
    umask "$old_umask"
    warn "openssl could not make the test certificates in $dir"
    return 1
  fi
  cat "$dir/server.leaf.pem" "$dir/ca.pem" >"$dir/server.pem"
  rm -f "$dir/server.csr" "$dir/ca.srl"
  # The CA certificate itself is public; Wine and the test clients read it.
  chmod 644 "$dir/ca.pem" "$dir/server.pem" "$dir/server.leaf.pem"
  umask "$old_umask"
}
