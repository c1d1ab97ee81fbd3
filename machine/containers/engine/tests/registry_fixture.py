#!/usr/bin/env python3
"""Builds small busybox images for the engine's tests and pushes them to a registry on loopback.

Layers are deterministic tar files (fixed times and owners) compressed with gzip without a name or
time, so the same run gives the same digests. Prints one JSON object with what it pushed.

  registry_fixture.py push <host:port> <repository> <tag> [--index] [--user U --password P]
"""
import argparse
import base64
import gzip
import hashlib
import io
import json
import os
import shutil
import sys
import tarfile
import urllib.error
import urllib.parse
import urllib.request


def layer_tar(files):
    """files: list of (path, bytes, mode); directories end in '/'; a mode of None makes a symbolic link
    to the text of bytes."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for path, data, mode in files:
            info = tarfile.TarInfo(path.rstrip("/"))
            info.mtime = 0
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            info.mode = mode
            if mode is None:
                info.type = tarfile.SYMTYPE
                info.mode = 0o777
                info.linkname = data.decode()
                tar.addfile(info)
            elif path.endswith("/"):
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            else:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


# The static BusyBox (scripts/setup unpacks it) runs in a container without any library.
APPLETS = ["sh", "echo", "cat", "id", "sleep", "ls", "true", "false", "hostname", "env", "pwd", "ps", "touch", "rm",
           "mkdir", "wc", "sha256sum", "head", "tr", "kill", "grep", "stty", "date", "whoami", "printf"]


def busybox_bytes():
    for candidate in (os.environ.get("BRISEL_STATIC_BUSYBOX", ""), "/bin/busybox", "/usr/bin/busybox"):
        if candidate and os.path.exists(candidate):
            with open(candidate, "rb") as handle:
                return handle.read()
    raise SystemExit("busybox is missing")


def sha256(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()


class Client:
    def __init__(self, host, user=None, password=None):
        self.base = "http://" + host
        self.headers = {}
        if user is not None:
            token = base64.b64encode(f"{user}:{password}".encode()).decode()
            self.headers["Authorization"] = "Basic " + token
        self.basic = self.headers.get("Authorization")

    def call(self, method, url, data=None, headers=None, retry=True):
        request = urllib.request.Request(url if url.startswith("http") else self.base + url, data=data, method=method)
        for key, value in {**self.headers, **(headers or {})}.items():
            request.add_header(key, value)
        try:
            with urllib.request.urlopen(request) as answer:
                return answer.status, dict(answer.headers), answer.read()
        except urllib.error.HTTPError as error:
            challenge = error.headers.get("WWW-Authenticate", "")
            if error.code != 401 or not retry or not challenge.startswith("Bearer "):
                raise
            self.sign_in(challenge)
            return self.call(method, url, data, headers, False)

    def sign_in(self, challenge):
        import re
        parameters = dict(re.findall(r'(\w+)="([^"]*)"', challenge))
        query = urllib.parse.urlencode({"service": parameters.get("service", ""), "scope": parameters.get("scope", "")})
        request = urllib.request.Request(parameters["realm"] + "?" + query)
        if self.basic:
            request.add_header("Authorization", self.basic)
        with urllib.request.urlopen(request) as answer:
            token = json.load(answer)["token"]
        self.headers["Authorization"] = "Bearer " + token

    def push_blob(self, repository, data):
        digest = sha256(data)
        try:
            self.call("HEAD", f"/v2/{repository}/blobs/{digest}")
            return digest
        except urllib.error.HTTPError:
            pass
        _, headers, _ = self.call("POST", f"/v2/{repository}/blobs/uploads/")
        location = headers["Location"]
        separator = "&" if "?" in location else "?"
        self.call("PUT", f"{location}{separator}digest={digest}", data, {"Content-Type": "application/octet-stream"})
        return digest

    def push_manifest(self, repository, reference, document, media_type):
        data = json.dumps(document, separators=(",", ":")).encode()
        self.call("PUT", f"/v2/{repository}/manifests/{reference}", data, {"Content-Type": media_type})
        return sha256(data), len(data)


def image(client, repository, architecture, extra, big=0):
    base = layer_tar([("bin/", b"", 0o755), ("bin/busybox", busybox_bytes(), 0o755)] +
                     [("bin/" + applet, b"busybox", None) for applet in APPLETS if applet != "trap"] +
                     [("etc/", b"", 0o755), ("etc/passwd", b"root:x:0:0:root:/root:/bin/sh\nuser:x:1000:1000::/home/user:/bin/sh\n", 0o644),
                      ("etc/group", b"root:x:0:\nuser:x:1000:\nstaff:x:50:user\n", 0o644)])
    second = layer_tar([("etc/brisel-fixture", (architecture + extra).encode(), 0o644)])
    layers = [gzip.compress(base, mtime=0), gzip.compress(second, mtime=0)]
    if big:
        # Incompressible bytes: what a large layer costs on the wire.
        layers.append(os.urandom(big << 20))
    config = {
        "architecture": architecture, "os": "linux", "created": "2024-01-02T03:04:05.123456789Z",
        "config": {"Cmd": ["sh"], "Env": ["PATH=/bin"], "Labels": {"fixture": "yes"}},
        "rootfs": {"type": "layers", "diff_ids": [sha256(base), sha256(second)] + ([sha256(layers[2])] if big else [])},
        "history": [{"created": "2024-01-02T03:04:05Z", "created_by": "ADD busybox"},
                    {"created": "2024-01-02T03:04:06Z", "created_by": "ADD fixture"}],
    }
    config_data = json.dumps(config, separators=(",", ":")).encode()
    manifest = {
        "schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",
        "config": {"mediaType": "application/vnd.oci.image.config.v1+json", "digest": client.push_blob(repository, config_data),
                   "size": len(config_data)},
        "layers": [{"mediaType": "application/vnd.oci.image.layer.v1.tar+gzip", "digest": client.push_blob(repository, layer),
                    "size": len(layer)} for layer in layers],
    }
    return manifest, sha256(config_data), [sha256(layer) for layer in layers]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("command")
    parser.add_argument("host")
    parser.add_argument("repository")
    parser.add_argument("tag")
    parser.add_argument("--index", action="store_true")
    parser.add_argument("--extra", default="")
    parser.add_argument("--big", type=int, default=0, help="a third layer of this many MiB")
    parser.add_argument("--user")
    parser.add_argument("--password")
    options = parser.parse_args()
    client = Client(options.host, options.user, options.password)
    oci = "application/vnd.oci.image.manifest.v1+json"
    result = {}
    if options.index:
        entries = []
        for architecture in ("amd64", "arm64"):
            manifest, config, layers = image(client, options.repository, architecture, options.extra)
            digest, size = client.push_manifest(options.repository, sha256(json.dumps(manifest, separators=(",", ":")).encode()),
                                                manifest, oci)
            entries.append({"mediaType": oci, "digest": digest, "size": size,
                            "platform": {"os": "linux", "architecture": architecture}})
            result[architecture] = {"manifest": digest, "id": config, "layers": layers}
        index = {"schemaVersion": 2, "mediaType": "application/vnd.oci.image.index.v1+json", "manifests": entries}
        result["digest"], _ = client.push_manifest(options.repository, options.tag, index,
                                                   "application/vnd.oci.image.index.v1+json")
    else:
        manifest, config, layers = image(client, options.repository, "amd64", options.extra, options.big)
        result["digest"], _ = client.push_manifest(options.repository, options.tag, manifest, oci)
        result["amd64"] = {"manifest": result["digest"], "id": config, "layers": layers}
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
