"""Entry point of the Larkspire backend service.

The desktop application runs this file with its bundled Python runtime
("python3.13 -s -B boot.py"), with the data directory as working directory,
an explicit environment and the access token as the first line of standard
input.  Standard input stays open for as long as the application lives; the
service reads it to the end and exits when it closes.
"""

import os
import sys

TOKEN_LINE_LIMIT = 64 * 1024


def take_start_facts():
    """What the parent handed over, taken before this process opens anything."""
    open_fds = []
    for name in os.listdir("/proc/self/fd"):
        # The descriptor that listed the folder is closed by now, so its
        # entry no longer resolves and drops out here.
        try:
            os.readlink("/proc/self/fd/" + name)
        except OSError:
            continue
        open_fds.append(int(name))
    try:
        with open("/proc/self/status", encoding="ascii", errors="replace") as status:
            proc_status = status.read()
    except OSError:
        proc_status = ""
    # The environment as the parent passed it: the interpreter may already
    # have added to os.environ (locale coercion sets LC_CTYPE).
    try:
        with open("/proc/self/environ", "rb") as environ:
            entries = environ.read().split(b"\0")
        environment = {}
        for entry in entries:
            name, sep, value = entry.partition(b"=")
            if sep and name:
                environment.setdefault(os.fsdecode(name), os.fsdecode(value))
    except OSError:
        environment = dict(os.environ)
    return {"open_fds": sorted(open_fds), "proc_status": proc_status, "environ": environment}


def read_token_line():
    """The first line of standard input, or None when it ends before one."""
    data = b""
    while b"\n" not in data:
        try:
            chunk = os.read(0, 4096)
        except OSError:
            chunk = b""
        if not chunk or len(data) + len(chunk) > TOKEN_LINE_LIMIT:
            return None
        data += chunk
    return data.partition(b"\n")[0]


def main():
    facts = take_start_facts()
    line = read_token_line()
    if line is None:
        sys.stderr.write("[larkspire] no access token: standard input ended before the first line\n")
        return 2
    try:
        token = line.decode("utf-8").strip()
    except UnicodeDecodeError:
        token = ""
    if not token:
        sys.stderr.write("[larkspire] no access token: the first line of standard input is empty or not UTF-8\n")
        return 2
    try:
        from larkspire import service
    except ImportError as error:
        hint = " (is PYTHONPATH the payload folder?)" if error.name == "larkspire" else ""
        sys.stderr.write(f"[larkspire] cannot load the backend package{hint}: {error}\n")
        return 3
    return service.run(token, facts)


if __name__ == "__main__":
    status = main()
    sys.stdout.flush()
    sys.stderr.flush()
    # Leave at once: helper threads may still block on standard input or on
    # held requests, and nothing of theirs needs finishing.
    os._exit(status)
