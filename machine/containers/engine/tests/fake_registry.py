#!/usr/bin/env python3
"""A registry on loopback that misbehaves on purpose, one repository per fault:

  wrongconfig  the config blob's bytes don't match its digest
  wronglayer   the layer's bytes don't match its digest
  swapped      the index names a manifest digest whose bytes are another manifest
  oversize     the layer is longer than the manifest says
  slow         the layer trickles out, for a client that gives up half-way
  limited      every manifest request answers 429
  down         every manifest request answers 503

  fake_registry.py <port>
"""
import hashlib
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def sha(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()


CONFIG = json.dumps({"architecture": "amd64", "os": "linux", "config": {}, "rootfs": {"type": "layers", "diff_ids": []}}).encode()
LAYER = bytes(range(256)) * 4096  # 1 MiB, not even gzip: the engine only checks digests here
OTHER_LAYER = b"x" * 1000


def manifest(config_digest, layer_digest, layer_size):
    return json.dumps({"schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",
                       "config": {"mediaType": "application/vnd.oci.image.config.v1+json", "digest": config_digest, "size": len(CONFIG)},
                       "layers": [{"mediaType": "application/vnd.oci.image.layer.v1.tar", "digest": layer_digest,
                                   "size": layer_size}]}).encode()


GOOD = manifest(sha(CONFIG), sha(LAYER), len(LAYER))
OTHER = manifest(sha(CONFIG), sha(OTHER_LAYER), len(OTHER_LAYER))
WRONG_CONFIG = manifest(sha(b"another config"), sha(LAYER), len(LAYER))
WRONG_LAYER = manifest(sha(CONFIG), sha(b"another layer"), len(LAYER))
OVERSIZE = manifest(sha(CONFIG), sha(LAYER), 1000)
INDEX = json.dumps({"schemaVersion": 2, "mediaType": "application/vnd.oci.image.index.v1+json",
                    "manifests": [{"mediaType": "application/vnd.oci.image.manifest.v1+json", "digest": sha(GOOD), "size": len(GOOD),
                                   "platform": {"os": "linux", "architecture": "amd64"}}]}).encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *arguments):
        pass

    def answer(self, status, body=b"", content_type="application/json", trickle=False):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command == "HEAD":
            return
        if not trickle:
            self.wfile.write(body)
            return
        for start in range(0, len(body), 4096):
            self.wfile.write(body[start:start + 4096])
            self.wfile.flush()
            time.sleep(0.05)

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        parts = self.path.split("/")
        if self.path in ("/v2/", "/v2"):
            return self.answer(200, b"{}")
        if len(parts) < 5:
            return self.answer(404)
        repository, kind, reference = parts[2], parts[3], parts[4]
        if kind == "manifests":
            if repository == "limited":
                return self.answer(429)
            if repository == "down":
                return self.answer(503)
            documents = {"wrongconfig": WRONG_CONFIG, "wronglayer": WRONG_LAYER, "oversize": OVERSIZE, "slow": GOOD}
            if repository == "swapped":
                body = INDEX if reference == "latest" else OTHER
                return self.answer(200, body, "application/vnd.oci.image.index.v1+json" if reference == "latest" else
                                   "application/vnd.oci.image.manifest.v1+json")
            if repository in documents:
                return self.answer(200, documents[repository], "application/vnd.oci.image.manifest.v1+json")
            return self.answer(404)
        if kind == "blobs":
            if reference == sha(CONFIG) or (repository == "wrongconfig" and reference == sha(b"another config")):
                return self.answer(200, CONFIG, "application/octet-stream")
            if repository == "wronglayer":
                return self.answer(200, LAYER, "application/octet-stream")
            if reference == sha(LAYER):
                return self.answer(200, LAYER, "application/octet-stream", trickle=repository == "slow")
            return self.answer(404)
        return self.answer(404)


class Server(ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # clients that hang up on purpose are the point here


if __name__ == "__main__":
    Server(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
