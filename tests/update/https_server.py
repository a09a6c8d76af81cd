"""A small HTTPS server on 127.0.0.1 for the update transfer tests.

Usage: https_server.py CERT KEY ROOT LOG
Prints the port on the first line of standard output, serves until its
standard input closes (the test process is gone) or 120 seconds have passed.
"""
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CERT, KEY, ROOT, LOG = sys.argv[1:5]
log_lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if not any(name.lower() == "content-length" for name, _ in headers):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def do_GET(self):
        with log_lock, open(LOG, "a") as log:
            log.write(self.path + "\n")
        url = urllib.parse.urlsplit(self.path)
        q = {k: v[0] for k, v in urllib.parse.parse_qs(url.query).items()}
        path = url.path
        n = int(q.get("n", "0"))
        try:
            if path == "/length":
                # Announces "announce" bytes and sends n of them, slowly enough
                # that a client which does not stop at the header is noticed.
                announce = int(q.get("announce", n))
                self.send_response(200)
                self.send_header("Content-Length", str(announce))
                self.end_headers()
                self.wfile.write(b"x" * n)
            elif path == "/chunked":
                self.send_response(200)
                self.send_header("Transfer-Encoding", "chunked")
                if q.get("trailer"):
                    self.send_header("Trailer", "X-Checksum")
                self.end_headers()
                left = n
                while left > 0:
                    part = min(left, 1000)
                    self.wfile.write(b"%x\r\n" % part + b"c" * part + b"\r\n")
                    left -= part
                if q.get("trailer"):
                    self.wfile.write(b"0\r\nX-Checksum: 1\r\n\r\n")
                else:
                    self.wfile.write(b"0\r\n\r\n")
            elif path == "/redirect-huge":
                self.send_response(302)
                self.send_header("Location", q["to"])
                self.send_header("Content-Length", "100000000000")
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
            elif path == "/redirect":
                self.send(302, b"", [("Location", q["to"])])
            elif path == "/stall":
                self.send_response(200)
                self.send_header("Content-Length", "20")
                self.end_headers()
                self.wfile.write(b"0123456789")
                self.wfile.flush()
                time.sleep(int(q["ms"]) / 1000)
                self.wfile.write(b"0123456789")
            elif path == "/trickle":
                self.send_response(200)
                self.send_header("Content-Length", str(n))
                self.end_headers()
                for _ in range(n):
                    self.wfile.write(b"t")
                    self.wfile.flush()
                    time.sleep(int(q["gap"]) / 1000)
            elif path == "/status":
                self.send(int(q["code"]), b"status body")
            elif path == "/echo":
                self.send(200, json.dumps(dict(self.headers.items())).encode())
            elif path.startswith("/files/"):
                name = os.path.join(ROOT, path[len("/files/"):])
                if os.path.isfile(name):
                    with open(name, "rb") as f:
                        self.send(200, f.read())
                else:
                    self.send(404, b"not found")
            elif path.startswith("/fail/"):
                self.send(503, b"<html>unavailable</html>", [("Content-Type", "text/html")])
            else:
                self.send(404, b"not found")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, KEY)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    deadline = threading.Timer(120, lambda: os._exit(0))
    deadline.daemon = True
    deadline.start()
    sys.stdin.read()  # EOF when the test process ends
    os._exit(0)


main()
