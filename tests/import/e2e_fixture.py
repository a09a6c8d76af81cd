"""Folders for the import's end-to-end tests: a terminal edition, a desktop
data directory, digests of folder trees, and a change to a database.

    e2e_fixture.py terminal DIR [PORT]   a terminal edition in DIR
    e2e_fixture.py desktop DIR           desktop data in DIR
    e2e_fixture.py digest DIR            a digest of every file, link and folder
    e2e_fixture.py count DIR TABLE       rows of TABLE in DIR/larkspire.db
    e2e_fixture.py touch DIR             a new watchlist row in DIR/larkspire.db
"""
import hashlib
import os
import sqlite3
import sys


def make_db(path, watchlist, reports=0, wal=False):
    c = sqlite3.connect(path)
    if wal:
        c.execute("PRAGMA journal_mode=WAL")
    c.execute("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at TEXT NOT NULL)")
    c.execute("CREATE TABLE watchlist (symbol TEXT PRIMARY KEY, name TEXT NOT NULL, note TEXT NOT NULL DEFAULT '', added_at TEXT NOT NULL)")
    c.executemany("INSERT INTO watchlist (symbol, name, added_at) VALUES (?, ?, '2024-01-01')", watchlist)
    c.execute("CREATE TABLE reports (id INTEGER PRIMARY KEY, title TEXT)")
    c.executemany("INSERT INTO reports (title) VALUES (?)", [("报告 %d" % i,) for i in range(reports)])
    c.commit()
    c.close()


def make_harness(path, jobs):
    c = sqlite3.connect(path)
    c.execute("CREATE TABLE jobs (name TEXT PRIMARY KEY, title TEXT NOT NULL, schedule TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1)")
    c.executemany("INSERT INTO jobs (name, title, schedule) VALUES (?, ?, 'daily')", jobs)
    c.commit()
    c.close()


def terminal(folder, port):
    var = os.path.join(folder, "var")
    os.makedirs(os.path.join(var, "cache"), exist_ok=True)
    os.makedirs(os.path.join(var, "files", "notes"), exist_ok=True)
    with open(os.path.join(folder, "run.sh"), "w") as f:
        f.write("#!/bin/sh\nexec python3 -m larkspire\n")
    with open(os.path.join(folder, ".env"), "w") as f:
        f.write("# terminal settings\nLARKSPIRE_PORT=%s\nREFRESH_MINUTES=15\nexport LANGUAGE_STYLE='concise'\n"
                "OPENAI_API_KEY=sk-test-secret-0123456789\nBARK_KEY=bark-secret\n" % port)
    make_db(os.path.join(var, "larkspire.db"), [("600519", "贵州茅台"), ("000001", "平安银行"), ("300750", "宁德时代")],
            reports=4, wal=True)
    make_harness(os.path.join(var, "harness.db"), [("market-sync", "同步行情"), ("digest", "摘要")])
    with open(os.path.join(var, "files", "notes", "读书笔记.md"), "w", encoding="utf-8") as f:
        f.write("# 笔记\n" * 200)
    with open(os.path.join(var, "files", "big.bin"), "wb") as f:
        f.write(os.urandom(3 * 1048576))
    with open(os.path.join(var, "cache", "quotes.json"), "w") as f:
        f.write("{}" * 1000)
    os.symlink("files/notes", os.path.join(var, "notes-link"))


def desktop(folder):
    os.makedirs(folder, exist_ok=True)
    make_db(os.path.join(folder, "larkspire.db"), [("AAPL", "Apple")])
    make_harness(os.path.join(folder, "harness.db"), [("news-digest", "资讯摘要")])
    with open(os.path.join(folder, "larkspire.env"), "w") as f:
        f.write("# desktop\nDEEPSEEK_API_KEY=desk-secret\nLARKSPIRE_MODEL=deepseek\n")
    with open(os.path.join(folder, "desktop.port"), "w") as f:
        f.write("8123\n")
    os.makedirs(os.path.join(folder, "desktop-update"), exist_ok=True)
    with open(os.path.join(folder, "desktop-update", "state.json"), "w") as f:
        f.write("{}\n")


def digest(folder):
    h = hashlib.sha256()
    for dirpath, dirnames, filenames in os.walk(folder):
        dirnames.sort()
        for name in sorted(dirnames + filenames):
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, folder)
            st = os.lstat(full)
            if os.path.islink(full):
                h.update(("L %s -> %s\n" % (rel, os.readlink(full))).encode())
            elif os.path.isdir(full):
                h.update(("D %s\n" % rel).encode())
            else:
                with open(full, "rb") as f:
                    h.update(("F %s %o " % (rel, st.st_mode & 0o7777)).encode() + hashlib.sha256(f.read()).digest() + b"\n")
    return h.hexdigest()


def main(argv):
    command, folder = argv[0], argv[1]
    if command == "terminal":
        terminal(folder, argv[2] if len(argv) > 2 else "47999")
    elif command == "desktop":
        desktop(folder)
    elif command == "digest":
        print(digest(folder))
    elif command == "count":
        c = sqlite3.connect("file:%s?mode=ro" % os.path.join(folder, "larkspire.db"), uri=True)
        print(c.execute('SELECT COUNT(*) FROM "%s"' % argv[2]).fetchone()[0])
    elif command == "touch":
        c = sqlite3.connect(os.path.join(folder, "larkspire.db"))
        c.execute("INSERT INTO watchlist (symbol, name, added_at) VALUES ('NEW', '新的', '2025-01-01')")
        c.commit()
        c.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
