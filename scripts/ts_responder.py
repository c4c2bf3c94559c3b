#!/usr/bin/env python3
"""Legacy Authenticode time-stamp responder for development signing and the
test fixtures.

osslsigncode -t URL posts the base64 of a DER request whose last OCTET STRING
is the signature's encrypted digest; the answer is the base64 of a DER CMS
SignedData over exactly those bytes, whose signer info osslsigncode puts into
the counter-signature attribute. The signing time is chosen by the request
path: /UNIX_SECONDS stamps at that second (openssl run under faketime),
/nosigningtime makes a signer info without any signed attribute.

  ts_responder.py TSA_CERT TSA_KEY PORT_FILE
Serves on 127.0.0.1 (port chosen by the system, written to PORT_FILE) until
killed.
"""
import base64
import datetime
import http.server
import os
import subprocess
import sys
import tempfile


def der_items(data, pos, end, found):
    """Appends the content of every primitive OCTET STRING, in order."""
    while pos < end:
        tag = data[pos]
        pos += 1
        length = data[pos]
        pos += 1
        if length & 0x80:
            count = length & 0x7F
            length = int.from_bytes(data[pos:pos + count], "big")
            pos += count
        if tag == 0x04:
            found.append(data[pos:pos + length])
        elif tag & 0x20:
            der_items(data, pos, pos + length, found)
        pos += length


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        request = base64.b64decode(body)
        octets = []
        der_items(request, 0, len(request), octets)
        if not octets:
            self.send_error(400, "no digest in request")
            return
        with tempfile.TemporaryDirectory() as tmp:
            digest = os.path.join(tmp, "digest")
            with open(digest, "wb") as f:
                f.write(octets[-1])
            cmd = ["openssl", "cms", "-sign", "-binary", "-nodetach", "-nosmimecap", "-md", "sha256",
                   "-in", digest, "-signer", self.server.tsa_cert, "-inkey", self.server.tsa_key,
                   "-outform", "DER"]
            env = dict(os.environ, TZ="UTC")
            when = self.path.strip("/")
            if when == "nosigningtime":
                cmd.append("-noattr")
            else:
                stamp = datetime.datetime.fromtimestamp(int(when), datetime.timezone.utc)
                cmd = ["faketime", "-f", stamp.strftime("%Y-%m-%d %H:%M:%S")] + cmd
            out = subprocess.run(cmd, env=env, capture_output=True)
        if out.returncode != 0:
            sys.stderr.write(out.stderr.decode(errors="replace"))
            self.send_error(500, "openssl cms failed")
            return
        answer = base64.b64encode(out.stdout)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, fmt, *args):
        pass


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: ts_responder.py TSA_CERT TSA_KEY PORT_FILE")
    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    server.tsa_cert, server.tsa_key = sys.argv[1], sys.argv[2]
    tmp = sys.argv[3] + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, sys.argv[3])
    server.serve_forever()


if __name__ == "__main__":
    main()
