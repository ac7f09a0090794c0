# A code-signing PKI for the tool's tests, made with openssl:
#   pki_setup DIR   makes in DIR: ca.pem/.key (a private CA), other-ca.pem,
#                   code.pem/.key (the operators' code-signing certificate),
#                   tsa.pem/.key (a time-stamp unit, with tsa.serial and the
#                   [tsa] section of openssl.cnf), подпись.p12 under the
#                   password in пароль.txt, and неверный.txt (a wrong one).
#                   Returns non-zero when openssl fails.

# pki_make DIR NAME CN EXTENSION [CA]: a key and certificate, self-signed or by CA.
pki_make() {
  local pki=$1 name=$2 cn=$3 ext=$4 ca=${5:-}
  if [ -z "$ca" ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj "/CN=$cn" -config "$pki/openssl.cnf" \
      -extensions "$ext" -keyout "$pki/$name.key" -out "$pki/$name.pem" 2>/dev/null
  else
    openssl req -new -newkey rsa:2048 -nodes -sha256 -subj "/CN=$cn" -config "$pki/openssl.cnf" \
      -keyout "$pki/$name.key" -out "$pki/$name.csr" 2>/dev/null &&
      openssl x509 -req -in "$pki/$name.csr" -CA "$pki/$ca.pem" -CAkey "$pki/$ca.key" -CAcreateserial -days 2 \
        -sha256 -extfile "$pki/openssl.cnf" -extensions "$ext" -out "$pki/$name.pem" 2>/dev/null
  fi
}

pki_setup() {
  local pki=$1
  mkdir -p "$pki" || return 1
cat >"$pki/openssl.cnf" <<'CNF'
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
  pki_make "$pki" ca "Kestrova Test Code Signing CA" ca_ext &&
    pki_make "$pki" other-ca "Some Other CA" ca_ext &&
    pki_make "$pki" code "Kestrova Duskmoore Operators" code_ext ca &&
    pki_make "$pki" tsa "Kestrova Test Time Stamps" tsa_ext ca || return 1
  echo 01 >"$pki/tsa.serial"
  printf 'пароль сертификата' >"$pki/пароль.txt"
  printf 'не тот\n' >"$pki/неверный.txt"
  openssl pkcs12 -export -inkey "$pki/code.key" -in "$pki/code.pem" -certfile "$pki/ca.pem" \
    -passout "file:$pki/пароль.txt" -out "$pki/подпись.p12"
}
