#!/usr/bin/env python3
"""Loopback HTTP(S) server for the download tests.

Serves the files of --root with byte ranges (206, 416 with "bytes */N", If-Range). Each request
first takes the next action from <root>/.script (a JSON list, consumed one per request) to misbehave
on purpose: close without a byte, a literal answer, a body cut short, a full answer to a ranged
request, a redirect. Every request's method, path and headers are appended to <root>/.log as one
JSON line. Prints "port N" once it listens. Listens on 127.0.0.1 only.
"""
import argparse
import email.utils
import hashlib
import http.server
import json
import os
import socket
import ssl
import sys
import threading

LOCK = threading.Lock()


def take_action(root):
    path = os.path.join(root, ".script")
    with LOCK:
        try:
            with open(path) as f:
                script = json.load(f)
        except (OSError, ValueError):
            return {}
        if not script:
            return {}
        action = script.pop(0)
        with open(path + ".tmp", "w") as f:
            json.dump(script, f)
        os.replace(path + ".tmp", path)
        return action


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle(self):
        try:
            super().handle()
        except (ConnectionResetError, BrokenPipeError):
            pass

    def record(self):
        entry = {"method": self.command, "path": self.path, "headers": {k: v for k, v in self.headers.items()}}
        with LOCK:
            with open(os.path.join(self.server.root, ".log"), "a") as f:
                f.write(json.dumps(entry) + "\n")

    def do_HEAD(self):
        self.do_GET(head=True)

    def do_GET(self, head=False):
        self.record()
        action = take_action(self.server.root)
        if action.get("close"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if "redirect" in action:
            self.send_response(action.get("status", 302))
            self.send_header("Location", action["redirect"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "status" in action and not action.get("serve"):
            body = action.get("body", "").encode()
            self.send_response(action["status"])
            for key, value in action.get("headers", {}).items():
                self.send_header(key, value)
            if "Content-Length" not in action.get("headers", {}):
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if not head:
                self.wfile.write(body)
            return
        self.serve(action, head)

    def serve(self, action, head):
        name = self.path.split("?")[0].lstrip("/")
        if name.endswith("/") or name == "":
            name += "index"
        path = os.path.realpath(os.path.join(self.server.root, name))
        if not path.startswith(os.path.realpath(self.server.root) + os.sep) or not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        size = os.path.getsize(path)
        stat = os.stat(path)
        etag = action.get("etag") or '"%x-%x"' % (int(stat.st_mtime_ns), size)
        modified = email.utils.formatdate(stat.st_mtime, usegmt=True)
        start, end = 0, size - 1
        partial = False
        wanted = self.headers.get("Range")
        condition = self.headers.get("If-Range")
        if condition is not None and condition not in (etag, modified) and not action.get("ignore_if_range"):
            wanted = None
        if wanted and not action.get("ignore_range"):
            spec = wanted.replace("bytes=", "", 1)
            first, _, last = spec.partition("-")
            try:
                start = int(first)
                end = int(last) if last else size - 1
            except ValueError:
                start, end = 0, size - 1
            if start >= size:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            end = min(end, size - 1)
            partial = True
        length = end - start + 1
        self.send_response(206 if partial else 200)
        if partial:
            self.send_header("Content-Range", action.get("content_range", "bytes %d-%d/%d" % (start, end, size)))
        self.send_header("Content-Length", str(length))
        self.send_header("ETag", etag)
        self.send_header("Last-Modified", modified)
        self.send_header("Accept-Ranges", "bytes")
        self.end_headers()
        if head:
            return
        limit = action.get("drop_after")
        send = length if limit is None else min(length, limit)
        with open(path, "rb") as f:
            f.seek(start)
            left = send
            while left > 0:
                chunk = f.read(min(left, 1 << 20))
                if not chunk:
                    break
                self.wfile.write(chunk)
                left -= len(chunk)
        if limit is not None:
            self.wfile.flush()
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    arguments = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.root = arguments.root
    if arguments.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(arguments.cert, arguments.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("port %d" % server.server_address[1], flush=True)
    # Ends with its parent: the test closes our standard input.
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
