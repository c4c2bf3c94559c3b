#!/usr/bin/env python3
"""Gives a signed PE file a counter-signature (legacy Authenticode time stamp)
of one's own, as anyone can without the signer's key: the counter-signature
is an unsigned attribute of the file's signature and the certificates that
come with it are an unsigned bag, so only those are rewritten. The file's own
signature, and what it signs, stay as they were.

  forge_stamp.py IN OUT --cert TSA.crt --key TSA.key --time UNIX [--time UNIX]
                 [--values] [--md sha256|sha1] [--bag CERT]... [--ahead]

Each --time is a signing-time attribute, in the order given (with --values,
the values of one attribute instead). The counter-signature is made by the
TSA certificate and key over the signature's encrypted digest. --bag adds
certificates to the signature's bag (the TSA certificate is always added).
The new counter-signature replaces the file's, or with --ahead goes before it.
"""
import argparse
import base64
import datetime
import hashlib
import os
import struct
import subprocess
import sys
import tempfile

OID_COUNTER_SIGNATURE = "1.2.840.113549.1.9.6"
OID_SIGNING_TIME = "1.2.840.113549.1.9.5"
OID_CONTENT_TYPE = "1.2.840.113549.1.9.3"
OID_MESSAGE_DIGEST = "1.2.840.113549.1.9.4"
OID_DATA = "1.2.840.113549.1.7.1"
OID_RSA = "1.2.840.113549.1.1.1"
OID_DIGESTS = {"sha256": "2.16.840.1.101.3.4.2.1", "sha1": "1.3.14.3.2.26"}


def fail(text):
    sys.exit("forge_stamp: " + text)


def element(data, pos):
    """(tag, content start, end) of the DER element at pos."""
    tag, length = data[pos], data[pos + 1]
    start = pos + 2
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(data[start:start + count], "big")
        start += count
    if start + length > len(data):
        fail("truncated DER element")
    return tag, start, start + length


def children(data):
    """The raw elements in a constructed element's content."""
    out, pos = [], 0
    while pos < len(data):
        _, _, end = element(data, pos)
        out.append(data[pos:end])
        pos = end
    return out


def content(raw):
    _, start, end = element(raw, 0)
    return raw[start:end]


def encode(tag, body):
    n = len(body)
    if n < 0x80:
        head = bytes([n])
    else:
        size = n.to_bytes((n.bit_length() + 7) // 8, "big")
        head = bytes([0x80 | len(size)]) + size
    return bytes([tag]) + head + body


def oid(text):
    parts = [int(p) for p in text.split(".")]
    body = bytearray([40 * parts[0] + parts[1]])
    for p in parts[2:]:
        chunk = [p & 0x7F]
        p >>= 7
        while p:
            chunk.append(0x80 | (p & 0x7F))
            p >>= 7
        body += bytes(reversed(chunk))
    return encode(0x06, bytes(body))


def seq(*items):
    return encode(0x30, b"".join(items))


def set_of(*items):
    return encode(0x31, b"".join(items))


def utc_time(unix):
    t = datetime.datetime.fromtimestamp(unix, datetime.timezone.utc)
    return encode(0x17, t.strftime("%y%m%d%H%M%SZ").encode())


def certificate_der(path):
    text = open(path, "rb").read()
    if b"-----BEGIN" not in text:
        return text
    body = text.split(b"-----BEGIN CERTIFICATE-----")[1].split(b"-----END CERTIFICATE-----")[0]
    return base64.b64decode(b"".join(body.split()))


def issuer_and_serial(cert):
    tbs = children(content(cert))[0]
    fields = children(content(tbs))
    if fields[0][0] == 0xA0:
        fields = fields[1:]
    return seq(fields[2], fields[0])  # issuer, serial number


def counter_signature(encrypted_digest, args):
    cert = certificate_der(args.cert)
    digest = hashlib.new(args.md, encrypted_digest).digest()
    times = [utc_time(t) for t in args.time]
    signing = ([seq(oid(OID_SIGNING_TIME), set_of(*times))] if args.values
               else [seq(oid(OID_SIGNING_TIME), set_of(t)) for t in times])
    # In the order given, not sorted: the order is what a reader meets.
    attributes = [seq(oid(OID_CONTENT_TYPE), set_of(oid(OID_DATA)))] + signing + \
        [seq(oid(OID_MESSAGE_DIGEST), set_of(encode(0x04, digest)))]
    signed = set_of(*attributes)
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "attributes")
        with open(data, "wb") as f:
            f.write(signed)
        sig = subprocess.run(["openssl", "dgst", "-" + args.md, "-sign", args.key, data], capture_output=True)
    if sig.returncode != 0:
        fail("openssl dgst -sign: " + sig.stderr.decode(errors="replace"))
    null = encode(0x05, b"")
    return seq(encode(0x02, b"\x01"), issuer_and_serial(cert), seq(oid(OID_DIGESTS[args.md]), null),
               encode(0xA0, content(signed)), seq(oid(OID_RSA), null), encode(0x04, sig.stdout)), cert


def signer_fields(pkcs7):
    """(top, signed-data parts, index of the signer set, signers, the first
    signer's fields) of a PKCS#7 signature."""
    top = children(content(pkcs7))  # contentType, [0] signed data
    parts = children(content(content(top[1])))
    signer_set = next(i for i, p in enumerate(parts) if p[0] == 0x31 and i > 2)
    signers = children(content(parts[signer_set]))
    return top, parts, signer_set, signers, children(content(signers[0]))


def encrypted_digest(fields):
    return content(next(f for f in fields if f[0] == 0x04))


def put_unsigned(fields, attribute, kind, ahead):
    """The first signer's fields with attribute among its unsigned ones: in
    place of those of type kind, or with ahead before them all."""
    unsigned = [i for i, f in enumerate(fields) if f[0] == 0xA1]
    old = children(content(fields[unsigned[0]])) if unsigned else []
    new = [attribute] + old if ahead else [a for a in old if children(content(a))[0] != oid(kind)] + [attribute]
    if unsigned:
        fields[unsigned[0]] = encode(0xA1, b"".join(new))
    else:
        fields.append(encode(0xA1, b"".join(new)))


def reassemble(top, parts, signer_set, signers, fields):
    signers[0] = seq(*fields)
    parts[signer_set] = set_of(*signers)
    return seq(top[0], encode(0xA0, seq(*parts)))


def rewrite_signature(pkcs7, args):
    top, parts, signer_set, signers, fields = signer_fields(pkcs7)
    counter, tsa_cert = counter_signature(encrypted_digest(fields), args)
    put_unsigned(fields, seq(oid(OID_COUNTER_SIGNATURE), set_of(counter)), OID_COUNTER_SIGNATURE, args.ahead)
    bag = [tsa_cert] + [certificate_der(p) for p in args.bag]
    if parts[3][0] == 0xA0:
        parts[3] = encode(0xA0, content(parts[3]) + b"".join(bag))
    else:
        parts.insert(3, encode(0xA0, b"".join(bag)))
    return reassemble(top, parts, signer_set, signers, fields)


def pe_checksum(data):
    """The PE checksum of data whose checksum field is 0."""
    total = 0
    for (word,) in struct.iter_unpack("<H", data + b"\0" * (len(data) & 1)):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def pe_signature(data, name):
    """(where the optional header is, where its certificate-table entry is,
    where the table is, the PKCS#7 signature it holds) of a PE file whose
    signature is at its end."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directory = optional + (96 if magic == 0x10B else 112) + 4 * 8
    table, size = struct.unpack_from("<II", data, directory)
    if not table or table + size != len(data):
        fail("%s: no signature at the end of the file" % name)
    _, _, end = element(data, table + 8)
    return optional, directory, table, bytes(data[table + 8:end])


def with_signature(data, where, pkcs7):
    """data (as pe_signature found it at where) with pkcs7 as its signature,
    padded, in the one certificate-table entry, with the checksum again."""
    optional, directory, table = where
    pkcs7 += b"\0" * (-len(pkcs7) % 8)
    entry = struct.pack("<IHH", 8 + len(pkcs7), 0x0200, 0x0002) + pkcs7
    out = bytearray(data[:table]) + entry
    struct.pack_into("<II", out, directory, table, len(entry))
    struct.pack_into("<I", out, optional + 64, 0)
    struct.pack_into("<I", out, optional + 64, pe_checksum(bytes(out)))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("input")
    ap.add_argument("output")
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--time", type=int, action="append", required=True)
    ap.add_argument("--values", action="store_true")
    ap.add_argument("--md", choices=sorted(OID_DIGESTS), default="sha256")
    ap.add_argument("--bag", action="append", default=[])
    ap.add_argument("--ahead", action="store_true")
    args = ap.parse_args()

    data = open(args.input, "rb").read()
    optional, directory, table, signature = pe_signature(data, args.input)
    out = with_signature(data, (optional, directory, table), rewrite_signature(signature, args))
    open(args.output, "wb").write(out)


if __name__ == "__main__":
    main()
