# Certificates made with openssl for the tests and the demo: one
# configuration that holds every extension they use, and one maker.
#
#   pki_config DIR     writes DIR/openssl.cnf: the extension sections ca_ext,
#                      code_ext (code signing), tsa_ext (time stamping) and
#                      server_ext (TLS for the DNS name localhost), and a
#                      time-stamp unit [tsa] whose serial is ./tsa.serial
#   pki_make DIR NAME SUBJECT EXTENSION DAYS [CA]
#                      NAME.key and NAME.pem in DIR for SUBJECT ("/CN=..."),
#                      with the EXTENSION section of DIR/openssl.cnf, valid
#                      for DAYS, self-signed or signed by DIR/CA.pem and
#                      DIR/CA.key; quiet, non-zero when openssl fails

pki_config() {
  cat >"$1/openssl.cnf" <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = placeholder
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[code_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[tsa_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[tsa]
default_tsa = tsa_config
[tsa_config]
serial = ./tsa.serial
crypto_device = builtin
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512, sha1
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
CNF
}

pki_make() {
  local dir=$1 name=$2 subject=$3 ext=$4 days=$5 ca=${6:-}
  if [[ -z $ca ]]; then
    openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days "$days" -subj "$subject" -config "$dir/openssl.cnf" \
      -extensions "$ext" -keyout "$dir/$name.key" -out "$dir/$name.pem" >/dev/null 2>&1
    return
  fi
  openssl req -new -newkey rsa:2048 -nodes -sha256 -subj "$subject" -config "$dir/openssl.cnf" \
    -keyout "$dir/$name.key" -out "$dir/$name.csr" >/dev/null 2>&1 &&
    openssl x509 -req -in "$dir/$name.csr" -CA "$dir/$ca.pem" -CAkey "$dir/$ca.key" -CAcreateserial -days "$days" \
      -sha256 -extfile "$dir/openssl.cnf" -extensions "$ext" -out "$dir/$name.pem" >/dev/null 2>&1 &&
    rm -f "$dir/$name.csr"
}
