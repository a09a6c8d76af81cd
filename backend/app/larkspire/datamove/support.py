"""Files, locks, the journal, signals and the test controls of the import."""

import contextlib
import datetime
import errno
import fcntl
import json
import os
import shutil
import signal
import stat
import sys
import time


class Failure(Exception):
    """A failure answered to the application: a short code and the Chinese text
    shown to the user."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


UNCHANGED = "原来的数据没有改动。"


# --- output ---------------------------------------------------------------

def emit(obj):
    sys.stdout.buffer.write((json.dumps(obj, ensure_ascii=False) + "\n").encode("utf-8"))
    sys.stdout.flush()


def emit_text(text):
    sys.stdout.buffer.write((text + "\n").encode("utf-8", "replace"))
    sys.stdout.flush()


def phase(text):
    emit({"event": "phase", "text": text})


def progress(done, total, files, files_total):
    emit({"event": "progress", "done": done, "total": total, "files": files,
          "files_total": files_total})
    delay = controls().get("progress_delay")
    if isinstance(delay, (int, float)) and delay > 0:
        time.sleep(delay)
    gate = controls().get("progress_gate")
    if isinstance(gate, str) and gate:
        # A test acts in the middle of the copy and then makes this file.
        deadline = time.monotonic() + 300
        while not os.path.exists(gate) and time.monotonic() < deadline:
            time.sleep(0.01)


def note(text):
    sys.stderr.buffer.write((text + "\n").encode("utf-8", "replace"))
    sys.stderr.flush()


# --- test controls --------------------------------------------------------
# The application hands its child a whitelisted environment, so tests steer
# this program through a file in HOME.

CONTROL_FILE = ".larkspire-datamove-test.json"
_controls = None


def controls():
    global _controls
    if _controls is None:
        _controls = {}
        home = os.environ.get("HOME")
        if home:
            try:
                with open(os.path.join(home, CONTROL_FILE), encoding="utf-8") as f:
                    value = json.load(f)
                if isinstance(value, dict):
                    _controls = value
            except (OSError, ValueError):
                pass
    return _controls


def command_controls(command):
    value = controls().get(command)
    return value if isinstance(value, dict) else {}


def checkpoint(name):
    """A named point where a test may have the program die at once."""
    if controls().get("kill_at") == name:
        note("test control: killed at " + name)
        os.kill(os.getpid(), signal.SIGKILL)


# --- signals --------------------------------------------------------------

_term_requested = False


def _on_term(signum, frame):
    global _term_requested
    _term_requested = True


def install_term_handler(ignore=False):
    signal.signal(signal.SIGTERM, signal.SIG_IGN if ignore else _on_term)


def term_requested():
    return _term_requested


class Cancelled(Exception):
    pass


def raise_if_cancelled():
    if _term_requested:
        raise Cancelled()


@contextlib.contextmanager
def term_blocked():
    """SIGTERM waits until the block ends: a rename and the journal write that
    records it are never separated by a stop."""
    old = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)


# --- paths ----------------------------------------------------------------

def standardized(path):
    return os.path.normpath(os.path.abspath(path))


class Places:
    """The entries beside a data directory D (named after D as given) and the
    real folder behind it when D is a symbolic link."""

    def __init__(self, target):
        self.target = standardized(target)
        parent, name = os.path.split(self.target)
        self.name = name
        self.parent = parent
        self.journal = os.path.join(parent, "." + name + ".import-journal.json")
        self.staging = os.path.join(parent, "." + name + ".import-staging")
        self.inspect = os.path.join(parent, "." + name + ".import-inspect")
        self.lock = os.path.join(parent, "." + name + ".import.lock")
        self.real = os.path.realpath(self.target)
        self.real_parent = os.path.dirname(self.real)

    def beside_real(self, suffix):
        """A new name beside the real data folder: N + suffix + time stamp."""
        stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
        base = os.path.join(self.real_parent, self.name + suffix + stamp)
        candidate, n = base, 2
        while os.path.lexists(candidate):
            candidate = "%s-%d" % (base, n)
            n += 1
        return candidate


def shown(path):
    home = os.environ.get("HOME")
    if home:
        home = standardized(home)
        if path == home:
            return "~"
        if path.startswith(home + os.sep):
            return "~" + path[len(home):]
    return path


def fsync_dir(path):
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def rename(src, dst):
    """Renames and makes the change durable in both folders."""
    os.rename(src, dst)
    fsync_dir(os.path.dirname(dst))
    if os.path.dirname(src) != os.path.dirname(dst):
        fsync_dir(os.path.dirname(src))


def remove_tree(path):
    """Removes a file, a link or a folder tree; links are never followed."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return
    if stat.S_ISDIR(st.st_mode):
        shutil.rmtree(path)
    else:
        os.unlink(path)


def write_atomically(path, data, mode=0o600):
    tmp = os.path.join(os.path.dirname(path), "." + os.path.basename(path) + ".tmp")
    with contextlib.suppress(FileNotFoundError):
        os.unlink(tmp)
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, mode)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise
    os.rename(tmp, path)
    fsync_dir(os.path.dirname(path))


# --- the import lock ------------------------------------------------------

@contextlib.contextmanager
def import_lock(places, wait=60.0):
    """Every command that changes the entries beside D holds this lock, so a
    recover at the next launch waits for a commit that is still finishing."""
    # The folder that holds D may not exist yet on a first run; like the
    # folder of the application's own lock file it gets ordinary permissions.
    os.makedirs(places.parent, exist_ok=True)
    fd = os.open(places.lock, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        deadline = time.monotonic() + wait
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except OSError as error:
                if error.errno not in (errno.EWOULDBLOCK, errno.EAGAIN):
                    raise
                if time.monotonic() >= deadline:
                    raise Failure("busy", "另一个导入操作还在进行，请稍后再试。" + UNCHANGED)
                time.sleep(0.05)
        yield
    finally:
        os.close(fd)


# --- the journal ----------------------------------------------------------
# States: preparing → prepared → committing → committed; "restoring" while an
# import is being undone.

def read_journal(places):
    try:
        with open(places.journal, "rb") as f:
            value = json.loads(f.read().decode("utf-8"))
    except FileNotFoundError:
        return None
    except (OSError, ValueError, UnicodeDecodeError):
        raise Failure("journal", "导入日志无法读取（" + shown(places.journal) + "），没有做任何改动。")
    if not isinstance(value, dict) or not isinstance(value.get("state"), str):
        raise Failure("journal", "导入日志无法读取（" + shown(places.journal) + "），没有做任何改动。")
    return value


def write_journal(places, journal):
    write_atomically(places.journal, (json.dumps(journal, ensure_ascii=False, indent=1) + "\n").encode("utf-8"))


def remove_journal(places):
    with contextlib.suppress(FileNotFoundError):
        os.unlink(places.journal)
    fsync_dir(places.parent)
