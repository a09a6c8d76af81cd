"""Runs the stand-in backend as a real child, the way the desktop app does.

Python runtime with "-s -B" on boot.py, the data directory as working
directory, an explicit environment, the token as the first line of standard
input (kept open), standard output and standard error in one log file.
"""

import hashlib
import http.client
import json
import os
import secrets
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
# LARKSPIRE_STANDIN_RESOURCES names an assembled bundle's Resources folder: the
# tests then run the payload and the Python runtime copied into it.
RESOURCES = os.environ.get("LARKSPIRE_STANDIN_RESOURCES")
if RESOURCES:
    BOOT = Path(RESOURCES) / "desktop" / "boot.py"
    PAYLOAD = Path(RESOURCES) / "app"
    PYTHON = str(Path(RESOURCES) / "python" / "bin" / "python3.13")
    PYTHON_HOME = str(Path(RESOURCES) / "python")
else:
    BOOT = ROOT / "backend" / "desktop" / "boot.py"
    PAYLOAD = ROOT / "backend" / "app"
    # The bundle carries a copy of Debian's interpreter; run the same one here.
    PYTHON = "/usr/bin/python3"
    PYTHON_HOME = "/usr"

CONTROL_FILE = "larkspire-standin.json"
RECORD_FILE = "larkspire-standin-record.json"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def base_environment(data_dir, port):
    """What the app's whitelist gives the child, with the service's own variables."""
    return {
        "HOME": os.environ.get("HOME") or "/root",
        "LANG": "zh_CN.UTF-8",
        "PATH": "/usr/bin:/bin:/usr/sbin:/sbin",
        "PYTHONHOME": PYTHON_HOME,
        "PYTHONPATH": str(PAYLOAD),
        "PYTHONDONTWRITEBYTECODE": "1",
        "PYTHONNOUSERSITE": "1",
        "PYTHONUNBUFFERED": "1",
        "PYTHONUTF8": "1",
        "LARKSPIRE_HOST": "127.0.0.1",
        "LARKSPIRE_PORT": str(port),
        "LARKSPIRE_DATA_DIR": str(data_dir),
        "LARKSPIRE_DESKTOP": "1.0.0",
        "LARKSPIRE_OCR_BIN_DIR": str(data_dir.parent / "ocr-bin"),
    }


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body.decode("utf-8"))


class ClassScope:
    """Lets a StandIn live for a whole test class (clean-up at class end)."""

    def __init__(self, cls):
        self.addCleanup = cls.addClassCleanup

    def fail(self, message):
        raise AssertionError(message)


class StandIn:
    """One child service in a private temporary folder; stopped at test clean-up."""

    def __init__(self, test, control=None, env=None, drop_env=(), port=None, token=None,
                 token_line=None, preexec_fn=None, pass_fds=(), data_files=None):
        self.test = test
        self.root = Path(tempfile.mkdtemp(prefix="larkspire-standin-"))
        test.addCleanup(shutil.rmtree, self.root, True)
        self.data_dir = self.root / "data"
        self.data_dir.mkdir(mode=0o700)
        self.log_path = self.root / "backend.log"
        self.port = port or free_port()
        self.token = token or secrets.token_hex(32)
        self.token_line = token_line if token_line is not None else (self.token + "\n").encode()
        for name, data in (data_files or {}).items():
            (self.data_dir / name).write_bytes(data)
        if control is not None:
            self.write_control(control)
        self.env = base_environment(self.data_dir, self.port)
        self.env.update(env or {})
        for name in drop_env:
            self.env.pop(name, None)
        self.argv = [PYTHON, "-s", "-B", str(BOOT)]
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                self.argv, cwd=self.data_dir, env=self.env, stdin=subprocess.PIPE,
                stdout=log, stderr=subprocess.STDOUT, close_fds=True, pass_fds=pass_fds,
                preexec_fn=preexec_fn)
        test.addCleanup(self.stop)
        try:
            self.process.stdin.write(self.token_line)
            self.process.stdin.flush()
        except BrokenPipeError:
            pass

    # -- steering ---------------------------------------------------------

    def write_control(self, control):
        """Replace the control file whole, as a test that steers a running service must."""
        text = control if isinstance(control, str) else json.dumps(control)
        temporary = self.data_dir / (CONTROL_FILE + ".tmp")
        temporary.write_text(text, encoding="utf-8")
        os.replace(temporary, self.data_dir / CONTROL_FILE)

    def remove_control(self):
        (self.data_dir / CONTROL_FILE).unlink(missing_ok=True)

    def close_stdin(self):
        if not self.process.stdin.closed:
            try:
                self.process.stdin.close()
            except BrokenPipeError:
                pass

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(10)
        self.close_stdin()

    def wait_exit(self, timeout=10):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.test.fail(f"the stand-in did not exit within {timeout} s; log:\n{self.log()}")

    # -- observing --------------------------------------------------------

    def log(self):
        return self.log_path.read_text(encoding="utf-8", errors="replace")

    def record(self):
        return json.loads((self.data_dir / RECORD_FILE).read_text(encoding="utf-8"))

    def record_text(self):
        return (self.data_dir / RECORD_FILE).read_text(encoding="utf-8")

    def token_sha256(self):
        return hashlib.sha256(self.token.encode()).hexdigest()

    def request(self, path, method="GET", headers=None, auth=True, timeout=5, body=None):
        """One request; auth=True sends the right bearer token, a string sends that header value."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            connection.putrequest(method, path, skip_accept_encoding=True)
            if auth is True:
                connection.putheader("Authorization", "Bearer " + self.token)
            elif isinstance(auth, str):
                connection.putheader("Authorization", auth)
            elif isinstance(auth, (list, tuple)):
                for value in auth:
                    connection.putheader("Authorization", value)
            for name, value in (headers or {}).items():
                connection.putheader(name, value)
            if body is not None:
                connection.putheader("Content-Length", str(len(body)))
            connection.endheaders(body)
            response = connection.getresponse()
            return Answer(response.status, response.headers, response.read())
        finally:
            connection.close()

    def is_listening(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                return True
        except OSError:
            return False

    def wait_listening(self, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.is_listening():
                return
            if self.process.poll() is not None:
                self.test.fail(f"the stand-in exited with {self.process.returncode}; log:\n{self.log()}")
            time.sleep(0.05)
        self.test.fail(f"the stand-in did not listen within {timeout} s; log:\n{self.log()}")

    def health(self):
        return self.request("/api/health")

    def wait_ready(self, timeout=10):
        self.wait_listening(timeout)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            answer = self.health()
            if answer.status == 200 and answer.json().get("ok") is True:
                return answer
            time.sleep(0.05)
        self.test.fail(f"the stand-in did not become ready within {timeout} s; log:\n{self.log()}")

    def wait_for_log(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return
            time.sleep(0.05)
        self.test.fail(f"{text!r} did not appear in the log within {timeout} s; log:\n{self.log()}")
