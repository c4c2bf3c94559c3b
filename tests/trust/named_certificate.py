#!/usr/bin/env python3
"""Issues a code-signing certificate whose common name no openssl -subj can
give: one with an embedded NUL ("NAME\\0TAIL"), as a crafted request may
carry. Signed by the test root, valid as the other fixtures' certificates.

  named_certificate.py ROOT_CRT ROOT_KEY NAME TAIL SERIAL OUT_CRT OUT_KEY
"""
import datetime
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


def main():
    root_crt, root_key, name, tail, serial, out_crt, out_key = sys.argv[1:8]
    root = x509.load_pem_x509_certificate(open(root_crt, "rb").read())
    signer = serialization.load_pem_private_key(open(root_key, "rb").read(), None)
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name + "\0" + tail),
                         x509.NameAttribute(NameOID.ORGANIZATION_NAME, "somebody else")])
    usage = x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                          data_encipherment=False, key_agreement=False, key_cert_sign=False, crl_sign=False,
                          encipher_only=False, decipher_only=False)
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(root.subject)
            .public_key(key.public_key()).serial_number(int(serial))
            .not_valid_before(datetime.datetime(1970, 1, 2, tzinfo=datetime.timezone.utc))
            .not_valid_after(datetime.datetime(2049, 1, 1, tzinfo=datetime.timezone.utc))
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=False)
            .add_extension(usage, critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CODE_SIGNING]), critical=False)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(signer.public_key()), critical=False)
            .sign(signer, hashes.SHA256()))
    old = os.umask(0o077)
    try:
        open(out_key, "wb").write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                    serialization.NoEncryption()))
    finally:
        os.umask(old)
    open(out_crt, "wb").write(cert.public_bytes(serialization.Encoding.PEM))


if __name__ == "__main__":
    main()
