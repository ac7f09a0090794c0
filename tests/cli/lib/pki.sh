# A code-signing PKI for the tool's tests, made with openssl:
#   pki_setup DIR   makes in DIR: ca.pem/.key (a private CA), other-ca.pem,
#                   code.pem/.key (the operators' code-signing certificate),
#                   tsa.pem/.key (a time-stamp unit, with tsa.serial and the
#                   [tsa] section of openssl.cnf), подпись.p12 under the
#                   password in пароль.txt, and неверный.txt (a wrong one).
#                   Returns non-zero when openssl fails.

# shellcheck source=../../../scripts/lib/pki.sh
source "$repo/scripts/lib/pki.sh"

pki_setup() {
  local pki=$1
  mkdir -p "$pki" || return 1
  pki_config "$pki"
  pki_make "$pki" ca "/CN=Kestrova Test Code Signing CA" ca_ext 2 &&
    pki_make "$pki" other-ca "/CN=Some Other CA" ca_ext 2 &&
    pki_make "$pki" code "/CN=Kestrova Duskmoore Operators" code_ext 2 ca &&
    pki_make "$pki" tsa "/CN=Kestrova Test Time Stamps" tsa_ext 2 ca || return 1
  echo 01 >"$pki/tsa.serial"
  printf 'пароль сертификата' >"$pki/пароль.txt"
  printf 'не тот\n' >"$pki/неверный.txt"
  openssl pkcs12 -export -inkey "$pki/code.key" -in "$pki/code.pem" -certfile "$pki/ca.pem" \
    -passout "file:$pki/пароль.txt" -out "$pki/подпись.p12"
}
