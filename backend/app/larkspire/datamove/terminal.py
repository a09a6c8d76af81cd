"""Reading a terminal edition: its folders, settings and secrets, databases
and whether it still runs.  Nothing here writes into the terminal edition."""

import contextlib
import datetime
import hashlib
import os
import shutil
import socket
import sqlite3
import stat

from .support import Failure, UNCHANGED, raise_if_cancelled, shown

MAIN_DB = "larkspire.db"
HARNESS_DB = "harness.db"
DATABASES = (MAIN_DB, HARNESS_DB)
DB_SUFFIXES = ("", "-wal", "-shm", "-journal")
PID_FILES = ("larkspire.pid", "run.pid")
DEFAULT_PORT = 8000

# Which table of which database holds which kind of record.
COUNTED = (
    (MAIN_DB, "watchlist", "自选"),
    (MAIN_DB, "reports", "报告"),
    (MAIN_DB, "conversations", "对话"),
    (MAIN_DB, "broker_views", "卖方观点"),
    (HARNESS_DB, "jobs", "自动任务"),
)

SECRET_WORDS = ("KEY", "TOKEN", "SECRET", "PASSWORD", "COOKIE")
CATEGORIES = (
    ("OPENAI", "模型（OpenAI）"),
    ("DEEPSEEK", "模型（DeepSeek）"),
    ("ANTHROPIC", "模型（Anthropic）"),
    ("QWEN", "模型（通义千问）"),
    ("DASHSCOPE", "模型（通义千问）"),
    ("MOONSHOT", "模型（Kimi）"),
    ("BARK", "消息推送（Bark）"),
    ("SERVERCHAN", "消息推送（Server 酱）"),
    ("TELEGRAM", "消息推送（Telegram）"),
    ("ZSXQ", "知识星球"),
    ("NOTION", "知识库与集成（Notion）"),
    ("TUSHARE", "行情数据（Tushare）"),
)
MODEL_KEYS = ("LARKSPIRE_MODEL", "MODEL_PROVIDER", "LLM_PROVIDER")
# Settings of the desktop edition's own that an imported file never overrides.
DESKTOP_ONLY = ("LARKSPIRE_HOST", "LARKSPIRE_PORT", "LARKSPIRE_DATA_DIR", "LARKSPIRE_DESKTOP",
                "LARKSPIRE_OCR_BIN_DIR")


# --- .env files -----------------------------------------------------------

def read_env(path):
    """The entries of a .env file in order: (name, value, line).  Missing
    file: no entries."""
    entries = []
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return entries
    except PermissionError:
        raise Failure("permission", "没有权限读取 " + shown(path) + "。请检查这个文件夹的权限后再试。" + UNCHANGED)
    for line in lines:
        text = line.strip()
        if not text or text.startswith("#"):
            continue
        if text.startswith("export "):
            text = text[len("export "):].lstrip()
        name, sep, value = text.partition("=")
        name = name.strip()
        if not sep or not name or not all(c.isalnum() or c == "_" for c in name):
            continue
        value = value.strip()
        if len(value) >= 2 and value[0] == value[-1] and value[0] in "\"'":
            value = value[1:-1]
        entries.append((name, value, line))
    return entries


def is_secret(name):
    upper = name.upper()
    return any(word in upper for word in SECRET_WORDS)


def category(name):
    upper = name.upper()
    for word, label in CATEGORIES:
        if word in upper:
            return label
    return "其他"


def split_env(entries):
    """Settings (names) and secrets (name, category) of a .env file; secrets
    only when they hold a value.  Values are never returned."""
    settings, secrets, seen = [], [], set()
    for name, value, _ in entries:
        if name in seen or name in DESKTOP_ONLY:
            continue
        seen.add(name)
        if is_secret(name):
            if value:
                secrets.append({"name": name, "category": category(name)})
        else:
            settings.append(name)
    return settings, secrets


# --- the terminal-edition folder -----------------------------------------

class Source:
    """A terminal edition given as its folder (with run.sh) or as its data
    folder var."""

    def __init__(self, given):
        path = os.path.normpath(os.path.abspath(given))
        if not os.path.isdir(path):
            raise Failure("not_found", "找不到文件夹 " + shown(path) + "。" + UNCHANGED)
        if os.path.basename(path) == "var" and os.path.isfile(os.path.join(path, MAIN_DB)):
            self.root, self.var = os.path.dirname(path), path
        else:
            self.root, self.var = path, os.path.join(path, "var")
        self.via = "var" if self.var == path else "run.sh"
        if not os.access(self.root, os.R_OK | os.X_OK) or (os.path.isdir(self.var) and not os.access(self.var, os.R_OK | os.X_OK)):
            raise Failure("permission", "没有权限读取 " + shown(path) + "。请检查这个文件夹的权限后再试。" + UNCHANGED)
        if not os.path.isfile(os.path.join(self.var, MAIN_DB)):
            raise Failure("not_found", "在 " + shown(path) + " 里没有找到终端版 Larkspire 的数据（var/larkspire.db）。"
                          "请选择终端版的文件夹（里面有 run.sh）或它的 var 文件夹。" + UNCHANGED)
        self.env_path = os.path.join(self.root, ".env")
        self.real_var = os.path.realpath(self.var)

    def env(self):
        return read_env(self.env_path)

    def port(self):
        for name, value, _ in self.env():
            if name in ("LARKSPIRE_PORT", "PORT"):
                with contextlib.suppress(ValueError):
                    port = int(value)
                    if 1 <= port <= 65535:
                        return port
        return DEFAULT_PORT

    def record(self):
        return {"path": self.root, "shown": shown(self.root), "data_shown": shown(self.var), "via": self.via}


def same_or_inside(inner, outer):
    inner, outer = os.path.realpath(inner), os.path.realpath(outer)
    return inner == outer or inner.startswith(outer.rstrip(os.sep) + os.sep)


def pid_alive(pid):
    try:
        with open("/proc/%d/stat" % pid, encoding="ascii", errors="replace") as f:
            state = f.read().rpartition(")")[2].split()[0]
        return state not in ("Z", "X")
    except (OSError, IndexError):
        return False


def listening(port):
    with contextlib.suppress(OSError):
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    return False


def running_reasons(source, own_port):
    """Why the terminal edition counts as running: a live process in its pid
    file, or a listener on its port that is not the desktop backend."""
    reasons = []
    for name in PID_FILES:
        path = os.path.join(source.var, name)
        with contextlib.suppress(OSError, ValueError):
            with open(path, encoding="ascii") as f:
                pid = int(f.read().strip() or "0")
            if pid > 0 and pid != os.getpid() and pid_alive(pid):
                reasons.append({"kind": "process", "text": "终端版 Larkspire 正在运行（进程 %d）" % pid})
                break
    port = source.port()
    if port != own_port and listening(port):
        reasons.append({"kind": "port", "text": "端口 %d 上有程序在运行，多半是终端版 Larkspire" % port})
    return reasons


HOW_TO_STOP = [
    "回到运行 ./run.sh 的终端窗口，按 Ctrl+C 停止终端版",
    "等终端里出现命令提示符，确认它已经退出",
    "回到这里点「重新检查」",
]


# --- files and sizes ------------------------------------------------------

def is_db_file(name):
    return any(name == db + suffix for db in DATABASES for suffix in DB_SUFFIXES)


def data_files(var):
    """(relative path, size, is_cache) of every regular file and link under
    var that the import copies: not the databases, not pid files."""
    out = []
    for dirpath, dirnames, filenames in os.walk(var, followlinks=False):
        rel_dir = os.path.relpath(dirpath, var)
        in_cache = rel_dir == "cache" or rel_dir.startswith("cache" + os.sep)
        for name in list(dirnames):
            full = os.path.join(dirpath, name)
            if os.path.islink(full):
                out.append((os.path.normpath(os.path.join(rel_dir, name)), 0, in_cache or (rel_dir == "." and name == "cache")))
        for name in filenames:
            rel = os.path.normpath(os.path.join(rel_dir, name))
            if rel_dir == "." and (is_db_file(name) or name in PID_FILES):
                continue
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            if stat.S_ISREG(st.st_mode) or stat.S_ISLNK(st.st_mode):
                out.append((rel, st.st_size if stat.S_ISREG(st.st_mode) else 0, in_cache))
    return out


def db_bytes(folder):
    total = 0
    for db in DATABASES:
        for suffix in DB_SUFFIXES:
            with contextlib.suppress(OSError):
                total += os.stat(os.path.join(folder, db + suffix)).st_size
    return total


def free_bytes(path):
    from .support import controls
    forced = controls().get("free_bytes")
    if isinstance(forced, int) and not isinstance(forced, bool):
        return forced
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


# --- databases -------------------------------------------------------------

def snapshot_database(folder, name, scratch):
    """A consistent copy of one database of folder in scratch, made without
    writing to folder: its files are copied as they are and SQLite replays the
    write-ahead log in the copy.  Missing database: None."""
    src = os.path.join(folder, name)
    if not os.path.isfile(src):
        return None
    raw = os.path.join(scratch, "raw-" + name)
    try:
        for suffix in ("", "-wal"):
            if os.path.isfile(src + suffix):
                shutil.copyfile(src + suffix, raw + suffix)
    except PermissionError:
        raise Failure("permission", "没有权限读取 " + shown(src) + "。请检查这个文件夹的权限后再试。" + UNCHANGED)
    out = os.path.join(scratch, name)
    try:
        with contextlib.closing(sqlite3.connect(raw, isolation_level=None)) as source:
            check = source.execute("PRAGMA quick_check").fetchone()
            if not check or check[0] != "ok":
                raise sqlite3.DatabaseError("quick_check: %s" % (check,))
            with contextlib.closing(sqlite3.connect(out, isolation_level=None)) as copy:
                source.backup(copy, pages=256, progress=lambda *a: raise_if_cancelled())
    except sqlite3.DatabaseError as error:
        from .support import note
        note("database %s is unreadable: %s" % (name, error))
        raise Failure("corrupt", "终端版的数据库 " + shown(src) + " 已损坏或不是 Larkspire 的数据库，无法导入。" + UNCHANGED)
    finally:
        for suffix in ("", "-wal", "-shm"):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(raw + suffix)
    return out


def count_records(databases):
    """The records by kind, from the copies {name: path}."""
    counts = []
    for db, table, label in COUNTED:
        n = 0
        path = databases.get(db)
        if path:
            with contextlib.suppress(sqlite3.DatabaseError):
                with contextlib.closing(sqlite3.connect("file:%s?mode=ro" % path, uri=True)) as c:
                    if c.execute("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", (table,)).fetchone():
                        n = c.execute('SELECT COUNT(*) FROM "%s"' % table).fetchone()[0]
        counts.append({"label": label, "n": n})
    return counts


def fingerprint(folder):
    """A digest of the content of the databases in folder (rows, not bytes,
    so a checkpoint does not count as a change).  Reads through SQLite, which
    sees the write-ahead log; writes nothing into folder."""
    digest = hashlib.sha256()
    for db in DATABASES:
        path = os.path.join(folder, db)
        digest.update(db.encode() + b"\0")
        if not os.path.isfile(path):
            digest.update(b"missing\0")
            continue
        try:
            with contextlib.closing(sqlite3.connect("file:%s?mode=ro" % path, uri=True)) as c:
                tables = [r[0] for r in c.execute(
                    "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name")]
                for table in tables:
                    digest.update(table.encode() + b"\0")
                    for row in c.execute('SELECT * FROM "%s" ORDER BY rowid' % table):
                        digest.update(repr(row).encode() + b"\n")
        except sqlite3.DatabaseError:
            with open(path, "rb") as f:
                digest.update(hashlib.sha256(f.read()).digest())
    return digest.hexdigest()


def modified_text(path):
    with contextlib.suppress(OSError):
        return datetime.datetime.fromtimestamp(os.stat(path).st_mtime).strftime("%Y-%m-%d %H:%M")
    return "未知"
