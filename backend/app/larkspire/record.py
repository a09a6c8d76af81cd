"""The record file: what the service was given, for the tests of its parent.

"larkspire-standin-record.json" in the working directory is rewritten whole
(through a temporary file and a rename) at start and after every page
request.  It never holds the token, a cookie value or the value of an
environment variable whose name looks like a secret.
"""

import hashlib
import json
import os
import select
import sys
import threading

from .files import write_atomically

FILE_NAME = "larkspire-standin-record.json"
HIDDEN = "<hidden>"
SECRET_WORDS = ("TOKEN", "SECRET", "KEY", "PASSWORD")
USER_AGENT_LIMIT = 20


def hide_secrets(environment):
    return {
        name: HIDDEN if any(word in name.upper() for word in SECRET_WORDS) else value
        for name, value in environment.items()
    }


def signal_numbers(mask):
    """Signal numbers of a hexadecimal mask from /proc/PID/status (bit n-1 is signal n)."""
    try:
        bits = int(mask, 16)
    except ValueError:
        return []
    return [bit + 1 for bit in range(bits.bit_length()) if bits >> bit & 1]


def signal_masks(proc_status):
    """The ignored and blocked signals named by the text of /proc/PID/status."""
    masks = {}
    for line in proc_status.splitlines():
        name, _, value = line.partition(":")
        if name in ("SigIgn", "SigBlk"):
            masks[name] = signal_numbers(value.strip())
    return masks.get("SigIgn", []), masks.get("SigBlk", [])


def stdin_is_open():
    """True while the writer of standard input has not closed it."""
    try:
        poller = select.poll()
        poller.register(0, select.POLLIN)
        events = poller.poll(0)
    except (OSError, ValueError):
        return False
    return not any(mask & (select.POLLHUP | select.POLLERR | select.POLLNVAL) for _, mask in events)


def start_record(token, facts, cwd):
    ignored, blocked = signal_masks(facts.get("proc_status", ""))
    try:
        executable = os.readlink("/proc/self/exe")
    except OSError:
        executable = sys.executable
    return {
        "pid": os.getpid(),
        "argv": list(getattr(sys, "orig_argv", sys.argv)),
        "executable": executable,
        "cwd": cwd,
        "env": hide_secrets(facts.get("environ", os.environ)),
        "python_flags": {
            "no_user_site": bool(sys.flags.no_user_site),
            "dont_write_bytecode": bool(sys.flags.dont_write_bytecode),
        },
        "token_sha256": hashlib.sha256(token.encode("utf-8")).hexdigest(),
        "stdin_open": stdin_is_open(),
        "ignored_signals": ignored,
        "blocked_signals": blocked,
        "open_fds": list(facts.get("open_fds", [])),
        "cookies_seen": [],
        "token_cookie_matches": False,
        "user_agents_seen": [],
    }


class Recorder:
    def __init__(self, path, record):
        self._path = path
        self._record = record
        self._lock = threading.Lock()

    def write(self):
        with self._lock:
            self._write_locked()

    def page_request(self, cookie_names, token_matches, user_agent):
        with self._lock:
            self._record["cookies_seen"] = list(cookie_names)
            self._record["token_cookie_matches"] = bool(token_matches)
            agents = [agent for agent in self._record["user_agents_seen"] if agent != user_agent]
            if user_agent is not None:
                agents.append(user_agent)
            self._record["user_agents_seen"] = agents[-USER_AGENT_LIMIT:]
            self._write_locked()

    def _write_locked(self):
        data = (json.dumps(self._record, indent=2, ensure_ascii=False) + "\n").encode("utf-8")
        try:
            write_atomically(self._path, data)
        except OSError as error:
            sys.stderr.write(f"[larkspire] cannot write {FILE_NAME}: {error}\n")
