"""The backend service: start-up, the HTTP API and the web interface.

Contract with the desktop application:
- the token arrives as the first line of standard input (read by boot.py);
  the service exits when standard input reaches its end (the app is gone);
- it listens on LARKSPIRE_HOST:LARKSPIRE_PORT and says "address already in
  use" on standard error, then exits non-zero, when the port is taken;
- "api/…" answers only requests with "Authorization: Bearer <token>";
- "api/health" answers "ok": true with "tools" once the start-up work is done;
- "/" is the single-page web interface.
Requests are logged to standard output without headers, cookies or query.
"""

import errno
import hmac
import http.server
import json
import os
import signal
import socket
import socketserver
import sqlite3
import sys
import threading
import time
from urllib.parse import urlsplit

from . import VERSION, control, record, storage, web

MODULES = [
    ("market", "行情数据"),
    ("research", "研究助手"),
    ("news", "资讯"),
    ("scheduler", "定时任务"),
    ("documents", "文档解析"),
]
BODY_LIMIT = 1 << 20


class Log:
    """One write per line, so lines of concurrent requests never mix."""

    def __init__(self):
        self._lock = threading.Lock()

    def info(self, text):
        self._write(sys.stdout, text)

    def error(self, text):
        self._write(sys.stderr, text)

    def _write(self, stream, text):
        with self._lock:
            try:
                stream.write(f"[larkspire] {text}\n")
                stream.flush()
            except (OSError, ValueError):
                pass


class Lifecycle:
    """The request to stop; set from signal handlers, so it takes no lock."""

    def __init__(self):
        self.status = None
        self.reason = None

    def request_stop(self, status, reason):
        if self.status is None:
            self.reason = reason
            self.status = status

    def wait(self, seconds=None):
        """Sleep until a stop is requested or the seconds have passed; True when stopping."""
        deadline = None if seconds is None else time.monotonic() + seconds
        while self.status is None:
            if deadline is not None and time.monotonic() >= deadline:
                return False
            time.sleep(0.05)
        return True


class Service:
    def __init__(self, token, controls, recorder, store, log):
        self.token = token.encode("utf-8")
        self.controls = controls
        self.recorder = recorder
        self.storage = store
        self.log = log
        self._lock = threading.Lock()
        self._ready = False
        self._failure = None

    # Start-up work, on its own thread while the server already answers.
    def start_up(self, ready_delay):
        try:
            self.storage.prepare()
        except storage.StorageError as error:
            with self._lock:
                self._failure = str(error)
            self.log.error(f"start-up failed: {error}")
            return
        if ready_delay:
            self.log.info(f"data ready; answering as ready in {ready_delay:g} s (ready_delay)")
            time.sleep(ready_delay)
        with self._lock:
            self._ready = True
        self.log.info(f"ready (data in {self.storage.data_dir})")

    def state(self):
        with self._lock:
            return self._ready, self._failure

    def authorized(self, values):
        if not values or len(values) != 1:
            return False
        scheme, _, credential = values[0].strip().partition(" ")
        if scheme.lower() != "bearer":
            return False
        return hmac.compare_digest(credential.strip().encode("utf-8"), self.token)

    @staticmethod
    def tools():
        folder = os.environ.get("LARKSPIRE_OCR_BIN_DIR")
        parchex = os.path.join(folder, "parchex") if folder else None
        return {
            "parchex": {
                "path": parchex,
                "available": bool(parchex) and os.path.isfile(parchex) and os.access(parchex, os.X_OK),
            },
            "sqlite": sqlite3.sqlite_version,
        }

    def health(self, settings):
        ready, failure = self.state()
        if ready and not settings.never_ready:
            body = {"ok": True, "status": "ready", "version": VERSION,
                    "desktop": os.environ.get("LARKSPIRE_DESKTOP")}
            if not settings.no_tools:
                body["tools"] = self.tools()
        elif failure:
            body = {"ok": False, "status": "failed", "error": failure}
        else:
            body = {"ok": False, "status": "starting"}
        return settings.health_status or 200, body

    def modules(self, settings):
        ready, failure = self.state()
        ready = ready and not settings.never_ready
        items = [{"key": key, "name": name, "enabled": True, "ready": ready,
                  "errors": [failure] if failure else []} for key, name in MODULES]
        problem = settings.module_problem
        if problem:
            item = next((item for item in items if item["key"] == problem), None)
            if item is None:
                item = {"key": problem, "name": problem, "enabled": True, "ready": False, "errors": []}
                items.append(item)
            item["ready"] = False
            item["errors"].append("模块自检失败（由测试控制文件设定）")
        return 200, {"items": items}

    def tasks(self, settings):
        if not self.state()[0]:
            return 503, {"error": "服务正在启动"}
        try:
            return 200, self.storage.tasks()
        except sqlite3.Error as error:
            return 500, {"error": f"{storage.HARNESS_DB}: {error}"}

    def sync_market(self, settings):
        if not self.state()[0]:
            return 503, {"error": "服务正在启动"}
        try:
            return 200, {"run": self.storage.record_run("market-sync", "done")}
        except sqlite3.Error as error:
            return 500, {"error": f"{storage.HARNESS_DB}: {error}"}


# (path under "api/", method) → Service operation; HEAD follows GET.
API = {
    ("health", "GET"): Service.health,
    ("modules", "GET"): Service.modules,
    ("tasks", "GET"): Service.tasks,
    ("tasks/sync-market", "POST"): Service.sync_market,
}
PAGE_PATHS = ("/", "/index.html")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = f"Larkspire/{VERSION}"
    sys_version = ""
    timeout = 120  # an idle keep-alive connection ends after this

    def do_GET(self):
        self._handle()

    do_HEAD = do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = do_GET

    # The base class would write the request line and headers to stderr.
    def log_message(self, format, *args):
        pass

    def log_error(self, format, *args):
        # Idle keep-alive connections end quietly; the text of other errors
        # may quote the raw request line, so only the status is logged.
        if format.startswith("code ") and args:
            self.server.service.log.info(f"request refused with {args[0]} (malformed or unsupported)")

    def send_response(self, code, message=None):
        self._status = code
        super().send_response(code, message)

    def _shown_path(self):
        parts = urlsplit(self.path)
        return parts.path + ("?…" if parts.query else "")

    def _handle(self):
        service = self.server.service
        started = time.monotonic()
        self._status = None
        settings = service.controls.read()
        if settings.hang:
            service.log.info(f"{self.command} {self._shown_path()} held without an answer (hang)")
            threading.Event().wait()
        try:
            if not self._read_body():
                return
            self._route(service, settings, urlsplit(self.path).path)
        finally:
            elapsed = (time.monotonic() - started) * 1000
            service.log.info(f"{self.command} {self._shown_path()} {self._status} {elapsed:.1f} ms")

    def _read_body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            self.close_connection = True
            self._send(411, b"", "text/plain; charset=utf-8")
            return False
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            length = -1
        if length < 0 or length > BODY_LIMIT:
            self.close_connection = True
            self._send(413 if length > 0 else 400, b"", "text/plain; charset=utf-8")
            return False
        while length > 0:
            chunk = self.rfile.read(min(length, 65536))
            if not chunk:
                self.close_connection = True
                return False
            length -= len(chunk)
        return True

    def _route(self, service, settings, path):
        method = "GET" if self.command == "HEAD" else self.command
        if path == "/api" or path.startswith("/api/"):
            if not service.authorized(self.headers.get_all("Authorization")):
                self._send(401, b"", None, {"WWW-Authenticate": "Bearer"})
                return
            endpoint = path[len("/api/"):]
            operation = API.get((endpoint, method))
            if operation is None:
                allowed = sorted(m for (e, m) in API if e == endpoint)
                if allowed:
                    self._send_json(405, {"error": "method not allowed"},
                                    {"Allow": ", ".join(allowed + (["HEAD"] if "GET" in allowed else []))})
                else:
                    self._send_json(404, {"error": "not found"})
                return
            status, body = operation(service, settings)
            self._send_json(status, body)
        elif path in PAGE_PATHS or path in web.ASSETS:
            if method != "GET":
                self._send(405, b"", "text/plain; charset=utf-8", {"Allow": "GET, HEAD"})
            elif path in PAGE_PATHS:
                self._send_page(service)
            else:
                data, kind = web.asset(path)
                self._send(200, data, kind, {"Cache-Control": "no-cache"})
        else:
            self._send(404, "未找到\n".encode("utf-8"), "text/plain; charset=utf-8")

    def _send_page(self, service):
        cookies = web.parse_cookies(self.headers.get_all("Cookie") or [])
        names = list(dict.fromkeys(name for name, _ in cookies))
        offered = [value for name, value in cookies if name == web.TOKEN_COOKIE]
        matches = any(hmac.compare_digest(value.encode("utf-8"), service.token) for value in offered)
        service.recorder.page_request(names, matches, self.headers.get("User-Agent"))
        if matches:
            body = web.page(service.token.decode("utf-8"), "ok")
        else:
            body = web.page(None, "rejected" if offered else "missing")
        # The page carries the token: it must not be kept in any cache.
        self._send(200, body, "text/html; charset=utf-8",
                   {"Cache-Control": "no-store", "Referrer-Policy": "no-referrer"})

    def _send_json(self, status, body, headers=None):
        data = (json.dumps(body, ensure_ascii=False) + "\n").encode("utf-8")
        self._send(status, data, "application/json; charset=utf-8", {"Cache-Control": "no-store", **(headers or {})})

    def _send(self, status, data, content_type, headers=None):
        if status in (204, 304):
            data = b""  # these statuses carry no body
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("X-Content-Type-Options", "nosniff")
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD" and data:
            self.wfile.write(data)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False  # held ("hang") requests must not block the exit

    def __init__(self, address, handler, service):
        if ":" in address[0]:
            self.address_family = socket.AF_INET6
        self.service = service
        super().__init__(address, handler)

    def server_bind(self):
        # HTTPServer.server_bind would look the host name up in DNS.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def handle_error(self, request, client_address):
        error = sys.exc_info()[1]
        if not isinstance(error, (ConnectionError, TimeoutError)):
            self.service.log.error(f"request failed: {type(error).__name__}: {error}")


def watch_stdin(lifecycle):
    """Read standard input to its end; the end means the desktop app is gone."""
    while True:
        try:
            chunk = os.read(0, 4096)
        except OSError:
            chunk = b""
        if not chunk:
            lifecycle.request_stop(0, "standard input closed (the desktop app is gone); exiting")
            return


def parse_port(text):
    try:
        port = int(text.strip(), 10)
    except (AttributeError, ValueError):
        return None
    return port if 1 <= port <= 65535 else None


def run(token, facts):
    """Run the service; answers the process's exit status."""
    log = Log()
    cwd = os.getcwd()
    controls = control.ControlFile(os.path.join(cwd, control.FILE_NAME))
    settings = controls.read()
    recorder = record.Recorder(os.path.join(cwd, record.FILE_NAME), record.start_record(token, facts, cwd))
    recorder.write()
    log.info(f"Larkspire backend stand-in {VERSION} starting (pid {os.getpid()})")
    if settings.exit_status is not None:
        log.info(f"exiting with status {settings.exit_status} (exit_status)")
        return settings.exit_status

    host = os.environ.get("LARKSPIRE_HOST") or "127.0.0.1"
    port = parse_port(os.environ.get("LARKSPIRE_PORT"))
    if port is None:
        log.error(f"LARKSPIRE_PORT must be a port number from 1 to 65535, not {os.environ.get('LARKSPIRE_PORT')!r}")
        return 2
    data_dir = os.environ.get("LARKSPIRE_DATA_DIR") or cwd

    lifecycle = Lifecycle()
    if settings.ignore_sigterm:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        log.info("ignoring SIGTERM (ignore_sigterm)")
    else:
        signal.signal(signal.SIGTERM, lambda *_: lifecycle.request_stop(0, "SIGTERM received; stopping"))
    signal.signal(signal.SIGINT, lambda *_: lifecycle.request_stop(0, "SIGINT received; stopping"))
    threading.Thread(target=watch_stdin, args=(lifecycle,), name="stdin", daemon=True).start()

    if settings.start_delay:
        log.info(f"listening in {settings.start_delay:g} s (start_delay)")
        if lifecycle.wait(settings.start_delay):
            log.info(lifecycle.reason)
            return lifecycle.status

    service = Service(token, controls, recorder, storage.Storage(data_dir), log)
    try:
        server = Server((host, port), Handler, service)
    except OSError as error:
        reason = "address already in use" if error.errno == errno.EADDRINUSE else (error.strerror or str(error))
        log.error(f"cannot listen on {host}:{port}: {reason}")
        return 1
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2},
                     name="http", daemon=True).start()
    log.info(f"listening on http://{host}:{port}/")
    threading.Thread(target=service.start_up, args=(settings.ready_delay,), name="start-up", daemon=True).start()

    lifecycle.wait()
    log.info(lifecycle.reason)
    server.shutdown()
    server.server_close()
    return lifecycle.status
