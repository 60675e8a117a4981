#!/usr/bin/python3
# A stand-in relay service for the relay client's tests, on 127.0.0.1 only.
#   test_relay.py <folder>
# Makes a test CA and a certificate for localhost / 127.0.0.1 in <folder> with
# openssl (ca.pem is what the tests trust through SSL_CERT_FILE; other.pem is
# a CA nobody trusts; wrong-host.pem is signed by ca.pem for another name),
# serves HTTPS on an ephemeral port and writes that port to <folder>/port.
# Endpoints: POST /devices, POST /devices/<id>/pair and /revoke (bearer
# checked), GET /health. Every request is logged as one JSON line to
# <folder>/requests (method, path, authorization present or not).
# Tests script answers by writing <folder>/script: a JSON object mapping
# "METHOD path" to {"status": N, "body": "text", "headers": {...}}.
import json
import os
import secrets
import ssl
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

FOLDER = sys.argv[1]
DEVICES = {}
LOCK = threading.Lock()


def sh(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certs():
    f = lambda n: os.path.join(FOLDER, n)
    if os.path.exists(f("server.pem")):
        return
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for ca in ("ca", "other"):
        sh("openssl", "req", "-x509", *ec, "-keyout", f(ca + ".key"), "-out", f(ca + ".pem"), "-days", "2",
           "-subj", "/CN=zub test " + ca)
    for name, san in (("server", "DNS:localhost,IP:127.0.0.1"), ("wrong-host", "DNS:elsewhere.invalid")):
        with open(f(name + ".ext"), "w") as e:
            e.write("subjectAltName=" + san + "\n")
        sh("openssl", "req", *ec, "-keyout", f(name + ".key"), "-out", f(name + ".csr"), "-subj", "/CN=" + name)
        sh("openssl", "x509", "-req", "-in", f(name + ".csr"), "-CA", f("ca.pem"), "-CAkey", f("ca.key"),
           "-CAcreateserial", "-out", f(name + ".pem"), "-days", "2", "-extfile", f(name + ".ext"))


def scripted(key):
    try:
        with open(os.path.join(FOLDER, "script")) as s:
            return json.load(s).get(key)
    except (OSError, ValueError):
        return None


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def answer(self, status, body, headers=None):
        data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self, method):
        auth = self.headers.get("Authorization")
        with LOCK:
            with open(os.path.join(FOLDER, "requests"), "a") as log:
                log.write(json.dumps({"method": method, "path": self.path, "auth": auth is not None}) + "\n")
        script = scripted(method + " " + self.path)
        if script is not None:
            return self.answer(script.get("status", 200), script.get("body", ""), script.get("headers"))
        parts = self.path.strip("/").split("/")
        if method == "GET" and self.path == "/health":
            return self.answer(200, {"ok": True, "enrollment_open": True})
        if method == "POST" and parts == ["devices"]:
            if auth is not None:
                return self.answer(400, {"code": "unexpected_auth"})
            device = "dev-" + secrets.token_hex(4)
            secret = "sec-" + secrets.token_hex(16)
            with LOCK:
                DEVICES[device] = secret
            return self.answer(200, {"device_id": device, "device_secret": secret})
        if method == "POST" and len(parts) == 3 and parts[0] == "devices" and parts[2] in ("pair", "revoke"):
            with LOCK:
                secret = DEVICES.get(parts[1])
            if secret is None or auth != "Bearer " + secret:
                return self.answer(401, {"code": "unauthorized"})
            if parts[2] == "pair":
                return self.answer(200, {"mcp_url": "https://127.0.0.1/mcp/" + parts[1], "code": "123-456"})
            return self.answer(200, {"revoked": True})
        return self.answer(404, {"code": "not_found"})

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")


def main():
    make_certs()
    cert = os.environ.get("TEST_RELAY_CERT", "server")
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(FOLDER, cert + ".pem"), os.path.join(FOLDER, cert + ".key"))
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    tmp = os.path.join(FOLDER, "port.new")
    with open(tmp, "w") as p:
        p.write(str(server.server_address[1]))
    os.rename(tmp, os.path.join(FOLDER, "port"))
    server.serve_forever()


if __name__ == "__main__":
    main()
