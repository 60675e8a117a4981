# A fault-injecting S3 stand-in on 127.0.0.1 for the tests: it answers from a
# script of answers the test posts, and once the script is used up it keeps
# objects in memory like a plain server (no signature check).
#   python3 s3_stub.py PORT_FILE [CERT_FILE KEY_FILE]
# Control: POST /__script (JSON list of answers, appended), POST /__options
# (JSON: {"ignore_if_none_match": bool}), GET /__log (JSON list of requests).
# An answer: {"status", "body", "headers", "cut": bytes sent of the body before
# the connection is closed, "delay": seconds, "store": apply the request to
# the objects first}.
import json, sys, threading, time, urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
script, log, objects = [], [], {}
options = {"ignore_if_none_match": False}


def apply(handler, method, key, query, body):
    """The plain server's answer: (status, body bytes, headers)."""
    if method == "GET" and "list-type" in query:
        prefix = query.get("prefix", [""])[0]
        items = "".join(
            f"<Contents><Key>{k}</Key><Size>{len(v)}</Size>"
            f"<LastModified>2024-05-01T12:34:56.000Z</LastModified></Contents>"
            for k, v in sorted(objects.items()) if k.startswith(prefix))
        return 200, f"<ListBucketResult><IsTruncated>false</IsTruncated>{items}</ListBucketResult>".encode(), {}
    if method == "PUT":
        if handler.headers.get("if-none-match") == "*" and key in objects and not options["ignore_if_none_match"]:
            return 412, b"<Error><Message>exists</Message></Error>", {}
        objects[key] = body
        return 200, b"", {}
    if method == "DELETE":
        return (204 if objects.pop(key, None) is not None else 404), b"", {}
    if key not in objects:
        return 404, b"<Error><Message>no such key</Message></Error>", {}
    data = objects[key]
    rng = handler.headers.get("range")
    if rng and rng.startswith("bytes="):
        first, last = rng[6:].split("-")
        first, last = int(first), min(int(last), len(data) - 1)
        if first >= len(data):
            return 416, b"<Error><Message>range</Message></Error>", {}
        return 206, data[first:last + 1], {}
    return 200, data, {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length) if length else b""
        if url.path == "/__script":
            with lock:
                script.extend(json.loads(body))
            return self.answer(200, b"", {})
        if url.path == "/__options":
            with lock:
                options.update(json.loads(body))
            return self.answer(200, b"", {})
        if url.path == "/__log":
            with lock:
                data = json.dumps(log).encode()
            return self.answer(200, data, {})
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        # the object key: the path after the bucket, decoded
        key = urllib.parse.unquote(url.path.split("/", 2)[2] if url.path.count("/") >= 2 else "")
        with lock:
            log.append({"method": self.command, "path": url.path, "query": url.query, "time": time.monotonic(),
                        "headers": {k.lower(): v for k, v in self.headers.items()}, "length": len(body)})
            step = script.pop(0) if script else None
            if step is None or step.get("store"):
                status, data, headers = apply(self, self.command, key, query, body)
        if step is not None:
            time.sleep(step.get("delay", 0))
            status = step.get("status", 200)
            data = step.get("body", "").encode()
            headers = step.get("headers", {})
            if "cut" in step:
                self.send_response(status)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data[:step["cut"]])
                self.wfile.flush()
                self.close_connection = True
                return
        self.answer(status, data, headers)

    def answer(self, status, data, headers):
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    do_GET = do_PUT = do_DELETE = do_POST = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if len(sys.argv) > 3:  # TLS: certificate chain and key files
    import ssl
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
server.serve_forever()
