#!/usr/bin/env bash
# Known answers from Debian's openssl command for the crypto tests: an RSA
# 4096-bit key pair (the public half in SubjectPublicKeyInfo PEM form), and
# AES-256-CBC ciphertexts of texts of several lengths under one key and IV.
# Nothing made here is kept in the source tree.
#   make_vectors.sh OUT_DIR
set -euo pipefail
OUT=$1
command -v openssl >/dev/null || { echo "make_vectors: openssl not found" >&2; exit 1; }
rm -rf "$OUT"
mkdir -p "$OUT"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096 -out "$OUT/rsa_private.pem" 2>/dev/null
openssl pkey -in "$OUT/rsa_private.pem" -pubout -out "$OUT/rsa_public.pem"
# Other private keys, which open no header of this build: one of another
# size, and one of the same size.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$OUT/other_private.pem" 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096 -out "$OUT/other4096_private.pem" 2>/dev/null
# A 2048-bit key for the size that follows from the key.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 2>/dev/null | openssl pkey -pubout -out "$OUT/rsa2048_public.pem"

# The tests make the same texts: byte i is (7 i + 3) mod 256.
KEY=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
IV=f0e0d0c0b0a090807060504030201000
for n in 1 5 15 16 17 4096; do
  python3 -c 'import sys; n = int(sys.argv[1]); sys.stdout.buffer.write(bytes((7 * i + 3) % 256 for i in range(n)))' "$n" \
    > "$OUT/plain_$n.bin"
  openssl enc -aes-256-cbc -K "$KEY" -iv "$IV" -in "$OUT/plain_$n.bin" -out "$OUT/aes_$n.bin"
done
echo "vectors in $OUT"
