"""The service's databases and data-version file in the data directory.

"larkspire.db" holds the user's research data, "harness.db" the scheduler's
jobs and runs; both use SQLite's write-ahead log.  "data_version.json" names
the layout version of the data.  Existing files are opened as they are and
never replaced: a database that cannot be opened is reported, not recreated.
"""

import contextlib
import datetime
import json
import os
import sqlite3

from .files import write_atomically

DATA_VERSION = 1
MAIN_DB = "larkspire.db"
HARNESS_DB = "harness.db"
DATA_VERSION_FILE = "data_version.json"

_MAIN_SCHEMA = """
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS watchlist (
    symbol TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    note TEXT NOT NULL DEFAULT '',
    added_at TEXT NOT NULL
);
"""

_HARNESS_SCHEMA = """
CREATE TABLE IF NOT EXISTS jobs (
    name TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    schedule TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS runs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job TEXT NOT NULL,
    started_at TEXT NOT NULL,
    finished_at TEXT,
    status TEXT NOT NULL
);
"""

_DEFAULT_JOBS = [
    ("market-sync", "同步行情", "交易日 15:30"),
    ("news-digest", "资讯摘要", "每天 08:00"),
]


class StorageError(Exception):
    pass


def _now():
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")


@contextlib.contextmanager
def _connect(path):
    connection = sqlite3.connect(path, timeout=10, isolation_level=None)
    try:
        connection.row_factory = sqlite3.Row
        yield connection
    finally:
        connection.close()


class Storage:
    def __init__(self, data_dir):
        self.data_dir = data_dir
        self.main_path = os.path.join(data_dir, MAIN_DB)
        self.harness_path = os.path.join(data_dir, HARNESS_DB)

    def prepare(self):
        """Create what is missing; raises StorageError with a readable reason."""
        try:
            os.makedirs(self.data_dir, mode=0o700, exist_ok=True)
        except OSError as error:
            raise StorageError(f"cannot create the data directory: {error}") from error
        for path, schema in ((self.main_path, _MAIN_SCHEMA), (self.harness_path, _HARNESS_SCHEMA)):
            self._prepare_database(path, schema)
        try:
            with _connect(self.harness_path) as connection:
                connection.executemany(
                    "INSERT OR IGNORE INTO jobs (name, title, schedule) VALUES (?, ?, ?)", _DEFAULT_JOBS)
        except sqlite3.Error as error:
            raise StorageError(f"{HARNESS_DB}: {error}") from error
        self._prepare_data_version()

    def _prepare_database(self, path, schema):
        name = os.path.basename(path)
        try:
            with _connect(path) as connection:
                mode = connection.execute("PRAGMA journal_mode=WAL").fetchone()[0]
                if str(mode).lower() != "wal":
                    raise StorageError(f"{name}: the write-ahead log cannot be turned on (journal mode {mode})")
                connection.executescript(schema)
                if connection.execute("PRAGMA user_version").fetchone()[0] == 0:
                    connection.execute(f"PRAGMA user_version = {DATA_VERSION}")
        except sqlite3.Error as error:
            raise StorageError(f"{name}: {error}") from error

    def _prepare_data_version(self):
        path = os.path.join(self.data_dir, DATA_VERSION_FILE)
        if os.path.lexists(path):
            return
        data = (json.dumps({"data_version": DATA_VERSION}) + "\n").encode("utf-8")
        try:
            write_atomically(path, data)
        except OSError as error:
            raise StorageError(f"{DATA_VERSION_FILE}: {error}") from error

    def record_run(self, job, status):
        """Add a finished run of a job and answer it as a dictionary."""
        now = _now()
        with _connect(self.harness_path) as connection:
            cursor = connection.execute(
                "INSERT INTO runs (job, started_at, finished_at, status) VALUES (?, ?, ?, ?)",
                (job, now, now, status))
            row = connection.execute("SELECT * FROM runs WHERE id = ?", (cursor.lastrowid,)).fetchone()
        return dict(row)

    def tasks(self, run_limit=20):
        with _connect(self.harness_path) as connection:
            jobs = [dict(row) for row in connection.execute(
                "SELECT name, title, schedule, enabled FROM jobs ORDER BY name")]
            runs = [dict(row) for row in connection.execute(
                "SELECT id, job, started_at, finished_at, status FROM runs ORDER BY id DESC LIMIT ?",
                (run_limit,))]
        for job in jobs:
            job["enabled"] = bool(job["enabled"])
        return {"jobs": jobs, "runs": runs}
