#!/bin/sh
# Test CA and server certificates of the service emulator, made once per test
# run under the build tree and reused. Usage: mkcerts.sh DIR
# Made in a private directory and renamed into place, so tests that start at
# the same time never see a half-written set.
set -eu
dir=$1
[ -s "$dir/ca.pem" ] && [ -s "$dir/untrusted.pem" ] && exit 0
mkdir -p "$(dirname "$dir")"
tmp=$(mktemp -d "$dir.tmp.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
q() { "$@" >/dev/null 2>&1; }
q openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Zelvo Test CA" -keyout ca.key -out ca.pem \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
mkleaf() {  # name subjectAltName
  q openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$1.key" -out "$1.csr"
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' "$2" > "$1.ext"
  q openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -sha256 -extfile "$1.ext" -out "$1.pem"
}
mkleaf server "IP:127.0.0.1,DNS:localhost"
mkleaf wronghost "DNS:wrong.invalid"
q openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=127.0.0.1" -keyout untrusted.key -out untrusted.pem \
  -addext "subjectAltName=IP:127.0.0.1"
chmod 700 "$tmp"
# Loses quietly to a concurrent run that renamed its set first.
mv -T "$tmp" "$dir" 2>/dev/null || true
