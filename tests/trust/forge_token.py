#!/usr/bin/env python3
"""Gives a signed PE file an RFC 3161 time-stamp token of one's own (the
unsigned attribute 1.3.6.1.4.1.311.3.3.1 of the file's signature), as anyone
can without the signer's key: a TSTInfo made here, signed as CMS by the given
certificate and key with openssl, the certificate (and --bag ones) carried in
the token. The file's own signature, and what it signs, stay as they were.

  forge_token.py IN OUT --cert TSA.crt --key TSA.key --time UNIX
                 [--imprint sha256|sha1] [--imprint-of FILE] [--bag CERT]...
                 [--ahead] [--bad-signature]

The message imprint is the digest (--imprint, default sha256) of the file's
signature value, or with --imprint-of of another signed file's. The token
replaces the file's tokens, or with --ahead goes before them. With
--bad-signature the token's signature value (its last bytes) has one bit
flipped, all else left.
"""
import argparse
import datetime
import hashlib
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from forge_stamp import (OID_DIGESTS, encode, encrypted_digest, fail, oid, pe_signature, put_unsigned,  # noqa: E402
                         reassemble, seq, set_of, signer_fields, with_signature)

OID_TOKEN = "1.3.6.1.4.1.311.3.3.1"
OID_TST_INFO = "1.2.840.113549.1.9.16.1.4"


def other_encrypted_digest(path):
    data = open(path, "rb").read()
    return encrypted_digest(signer_fields(pe_signature(data, path)[3])[4])


def token(signature_value, args):
    gen = datetime.datetime.fromtimestamp(args.time, datetime.timezone.utc).strftime("%Y%m%d%H%M%SZ").encode()
    imprint = seq(seq(oid(OID_DIGESTS[args.imprint]), encode(0x05, b"")),
                  encode(0x04, hashlib.new(args.imprint, signature_value).digest()))
    tst = seq(encode(0x02, b"\x01"), oid("1.2.3.4.1"), imprint, encode(0x02, b"\x2a"), encode(0x18, gen))
    with tempfile.TemporaryDirectory() as tmp:
        path, bag = os.path.join(tmp, "tst"), os.path.join(tmp, "bag")
        open(path, "wb").write(tst)
        cmd = ["openssl", "cms", "-sign", "-binary", "-nodetach", "-nosmimecap", "-md", "sha256",
               "-econtent_type", OID_TST_INFO, "-in", path, "-signer", args.cert, "-inkey", args.key,
               "-outform", "DER"]
        if args.bag:
            open(bag, "wb").write(b"".join(open(p, "rb").read() for p in args.bag))
            cmd += ["-certfile", bag]
        out = subprocess.run(cmd, capture_output=True)
    if out.returncode != 0:
        fail("openssl cms -sign: " + out.stderr.decode(errors="replace"))
    return out.stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("input")
    ap.add_argument("output")
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--time", type=int, required=True)
    ap.add_argument("--imprint", choices=sorted(OID_DIGESTS), default="sha256")
    ap.add_argument("--imprint-of")
    ap.add_argument("--bag", action="append", default=[])
    ap.add_argument("--ahead", action="store_true")
    ap.add_argument("--bad-signature", action="store_true")
    args = ap.parse_args()

    data = open(args.input, "rb").read()
    optional, directory, table, pkcs7 = pe_signature(data, args.input)
    top, parts, signer_set, signers, fields = signer_fields(pkcs7)
    value = other_encrypted_digest(args.imprint_of) if args.imprint_of else encrypted_digest(fields)
    made = bytearray(token(value, args))
    if args.bad_signature:
        made[-1] ^= 0x01
    put_unsigned(fields, seq(oid(OID_TOKEN), set_of(bytes(made))), OID_TOKEN, args.ahead)
    pkcs7 = reassemble(top, parts, signer_set, signers, fields)
    open(args.output, "wb").write(with_signature(data, (optional, directory, table), pkcs7))


if __name__ == "__main__":
    main()
