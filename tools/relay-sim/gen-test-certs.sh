#!/bin/sh
# Generates throw-away TLS material for the relay simulator and the tests:
#   ca.pem                         test CA (clients trust it through SSL_CERT_FILE)
#   server.pem, server.key         leaf for localhost, 127.0.0.1 and ::1 (leaf, then the CA)
#   wrong-host.pem, wrong-host.key leaf for wrong.example, signed by the test CA
#   untrusted-ca.pem               a second CA that nobody trusts
#   untrusted.pem, untrusted.key   leaf for localhost and 127.0.0.1 signed by it
#   client-only.pem, client-only.key  leaf for localhost and 127.0.0.1 signed by the test CA
#                                  whose only extended key usage is clientAuth (no server may use it)
# Usage: gen-test-certs.sh OUTDIR
set -eu
out=$1
tmp=$(mktemp -d "${out%/}.tmp.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

ca() {  # name subject
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 -days 3650 \
    -keyout "$1.key" -out "$1.pem" -subj "/CN=$2" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

leaf() {  # name ca subjectAltName [extendedKeyUsage]
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 \
    -keyout "$1.key" -out "$1.csr" -subj "/CN=relay-sim" 2>/dev/null
  printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=%s\nsubjectAltName=%s\n' \
    "${4:-serverAuth}" "$3" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -set_serial "0x$(openssl rand -hex 8)" \
    -days 825 -sha256 -extfile "$1.ext" -out "$1.leaf" 2>/dev/null
  cat "$1.leaf" "$2.pem" >"$1.pem"
}

ca ca "Kestrix Test CA"
ca untrusted-ca "Untrusted Test CA"
leaf server ca "DNS:localhost,IP:127.0.0.1,IP:::1"
leaf wrong-host ca "DNS:wrong.example"
leaf untrusted untrusted-ca "DNS:localhost,IP:127.0.0.1,IP:::1"
leaf client-only ca "DNS:localhost,IP:127.0.0.1,IP:::1" clientAuth

mkdir -p "$out"
for f in ca.pem server.pem server.key wrong-host.pem wrong-host.key untrusted-ca.pem untrusted.pem untrusted.key \
  client-only.pem client-only.key; do
  cp "$f" "$out/$f"
done
chmod 600 "$out"/*.key
