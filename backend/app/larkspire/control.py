"""The control file through which tests steer the stand-in service.

"larkspire-standin.json" in the working directory holds a JSON object with
optional keys.  The start-up keys are read once when the service starts; the
answer keys are read again for every request, so a test can change how a
running service answers.  A file that cannot be read or parsed keeps the last
good settings, and a key with a value of the wrong kind is left out; both are
reported once on standard error.
"""

import json
import math
import sys
import threading
from dataclasses import dataclass, fields

FILE_NAME = "larkspire-standin.json"


@dataclass(frozen=True)
class Control:
    # Read at start.
    start_delay: float = 0.0      # seconds before the service listens
    ready_delay: float = 0.0      # seconds after listening before it is ready
    exit_status: int | None = None  # exit with this status right after the token
    ignore_sigterm: bool = False
    # Read for every request.
    never_ready: bool = False     # health keeps answering "ok": false
    no_tools: bool = False        # a ready health answer without "tools"
    health_status: int | None = None  # HTTP status of the health answer (body unchanged)
    hang: bool = False            # accept requests and never answer them
    module_problem: str | None = None  # this module key reports an error


def _seconds(value):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    if not math.isfinite(value) or value < 0:
        return None
    return float(value)


def _flag(value):
    return value if isinstance(value, bool) else None


def _int_between(low, high):
    def check(value):
        if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
            return None
        return value
    return check


def _key(value):
    return value if isinstance(value, str) and value.strip() else None


_CHECKS = {
    "start_delay": (_seconds, "a number of seconds, 0 or more"),
    "ready_delay": (_seconds, "a number of seconds, 0 or more"),
    "exit_status": (_int_between(0, 255), "an integer from 0 to 255"),
    "ignore_sigterm": (_flag, "true or false"),
    "never_ready": (_flag, "true or false"),
    "no_tools": (_flag, "true or false"),
    "health_status": (_int_between(200, 599), "an HTTP status from 200 to 599"),
    "hang": (_flag, "true or false"),
    "module_problem": (_key, "a module key"),
}
assert set(_CHECKS) == {f.name for f in fields(Control)}


def parse(text):
    """The settings in the text of a control file, and the problems found."""
    try:
        data = json.loads(text)
    except ValueError as error:
        return None, [f"not valid JSON ({error})"]
    if not isinstance(data, dict):
        return None, ["not a JSON object"]
    values, problems = {}, []
    for name, value in data.items():
        if name not in _CHECKS:
            problems.append(f"unknown key {name!r} ignored")
            continue
        check, expected = _CHECKS[name]
        checked = check(value)
        if checked is None:
            problems.append(f"{name!r} must be {expected}; ignored")
        else:
            values[name] = checked
    return Control(**values), problems


class ControlFile:
    def __init__(self, path):
        self._path = path
        self._lock = threading.Lock()
        self._last_good = Control()
        self._last_report = None

    def read(self):
        """The current settings; missing file means the defaults."""
        try:
            with open(self._path, encoding="utf-8") as file:
                text = file.read()
        except FileNotFoundError:
            with self._lock:
                self._last_good = Control()
                self._last_report = None
            return Control()
        except (OSError, UnicodeDecodeError) as error:
            control, problems = None, [f"cannot be read ({error})"]
        else:
            control, problems = parse(text)
        with self._lock:
            if control is not None:
                self._last_good = control
            self._report(problems)
            return self._last_good

    def _report(self, problems):
        report = "; ".join(problems) or None
        if report and report != self._last_report:
            sys.stderr.write(f"[larkspire] control file {FILE_NAME}: {report}\n")
            sys.stderr.flush()
        self._last_report = report
