#!/usr/bin/env python3
"""A token service for Debian's registry on loopback: Bearer sign-in for the engine's tests.

  token_server.py cert <folder>                       makes key.pem and cert.pem in the folder
  token_server.py serve <port> <folder> <user> <password>

A request with the right Basic credentials gets every action it asks for; anyone else gets a token
that grants nothing, so the registry refuses them as it would refuse a stranger.
"""
import base64
import datetime
import json
import sys
import time
import urllib.parse
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import jwt
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

ISSUER = "brisel-test-issuer"
SERVICE = "brisel-registry"


def make_cert(folder):
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "brisel token service")])
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    with open(folder + "/key.pem", "wb") as out:
        out.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    with open(folder + "/cert.pem", "wb") as out:
        out.write(cert.public_bytes(serialization.Encoding.PEM))


def serve(port, folder, user, password):
    with open(folder + "/key.pem", "rb") as handle:
        key = serialization.load_pem_private_key(handle.read(), None)
    with open(folder + "/cert.pem", "rb") as handle:
        cert = x509.load_pem_x509_certificate(handle.read())
    chain = [base64.b64encode(cert.public_bytes(serialization.Encoding.DER)).decode()]
    expected = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *arguments):
            pass

        def do_GET(self):
            query = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query)
            known = self.headers.get("Authorization") == expected
            access = []
            if known:
                for scope in query.get("scope", []):
                    for item in scope.split(" "):
                        kind, name, actions = item.split(":", 2)
                        access.append({"type": kind, "name": name, "actions": actions.split(",")})
            now = int(time.time())
            claims = {"iss": ISSUER, "sub": user if known else "", "aud": query.get("service", [SERVICE])[0],
                      "exp": now + 600, "nbf": now - 10, "iat": now, "jti": str(uuid.uuid4()), "access": access}
            token = jwt.encode(claims, key, algorithm="RS256", headers={"x5c": chain})
            body = json.dumps({"token": token, "access_token": "not-this-one"}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()


if __name__ == "__main__":
    if sys.argv[1] == "cert":
        make_cert(sys.argv[2])
    else:
        serve(int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5])
