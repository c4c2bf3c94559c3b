#!/usr/bin/env bash
# The RSA test's ciphertexts, decrypted with Debian's openssl command and the
# test's private key: each must give back the text the test encrypted.
#   check_oaep.sh VECTORS_DIR WINE_RUN TEST_PROGRAM
set -euo pipefail
DIR=$1 RUN=$2 PROGRAM=$3
rm -f "$DIR"/oaep_*.bin
"$RUN" "$PROGRAM" --gtest_filter='RsaOaep.WritesCiphertextsForTheCommandLine' --gtest_brief=1
found=0
for cipher in "$DIR"/oaep_cipher_*.bin; do
  [ -e "$cipher" ] || break
  plain=${cipher/oaep_cipher_/oaep_plain_}
  size=$(stat -c %s "$cipher")
  [ "$size" = 512 ] || { echo "check_oaep: $cipher has $size bytes, not 512" >&2; exit 1; }
  openssl pkeyutl -decrypt -inkey "$DIR/rsa_private.pem" -pkeyopt rsa_padding_mode:oaep -in "$cipher" \
    -out "$cipher.dec" || { echo "check_oaep: $cipher does not decrypt" >&2; exit 1; }
  cmp "$cipher.dec" "$plain" || { echo "check_oaep: $cipher decrypts to other bytes" >&2; exit 1; }
  found=$((found + 1))
done
[ "$found" -ge 2 ] || { echo "check_oaep: the test wrote $found ciphertexts" >&2; exit 1; }
cmp -s "$DIR/oaep_cipher_1.bin" "$DIR/oaep_cipher_2.bin" && { echo "check_oaep: two encryptions gave equal bytes" >&2; exit 1; }
rm -f "$DIR"/oaep_*.bin "$DIR"/oaep_*.dec
echo "check_oaep: $found ciphertexts decrypt to their texts"
