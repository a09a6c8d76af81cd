"""The commands of the import program and their command line."""

import contextlib
import datetime
import errno
import json
import os
import shutil
import signal
import sqlite3
import sys
import time
import traceback

from . import support, terminal
from .support import Failure, Places, UNCHANGED, checkpoint, emit, note, phase, progress, shown, term_blocked

USAGE = ("用法：python -m larkspire.datamove detect|inspect|prepare|commit|finish|rollback|recover "
         "--target 数据文件夹 [--source 终端版文件夹] [--env-template 文件] [--own-port 端口] [--with-secrets]")

# The options each command takes; --target is always required.
OPTIONS = {
    "detect": {"--target"},
    "inspect": {"--target", "--source", "--own-port"},
    "prepare": {"--target", "--source", "--env-template", "--own-port", "--with-secrets"},
    "commit": {"--target"},
    "finish": {"--target"},
    "rollback": {"--target"},
    "recover": {"--target"},
}
FLAGS = {"--with-secrets"}
CANCELLED = Failure("cancelled", "导入已取消，" + UNCHANGED)


def parse(argv):
    if not argv or argv[0] not in OPTIONS:
        raise Failure("usage", USAGE)
    command, allowed, options = argv[0], OPTIONS[argv[0]], {}
    i = 1
    while i < len(argv):
        name = argv[i]
        value = None
        if "=" in name and name.startswith("--"):
            name, value = name.split("=", 1)
        if name not in allowed or name in options:
            raise Failure("usage", USAGE)
        if name in FLAGS:
            if value is not None:
                raise Failure("usage", USAGE)
            options[name] = True
            i += 1
            continue
        if value is None:
            if i + 1 >= len(argv):
                raise Failure("usage", USAGE)
            value = argv[i + 1]
            i += 2
        else:
            i += 1
        options[name] = value
    if not options.get("--target") or (command in ("inspect", "prepare") and not options.get("--source")):
        raise Failure("usage", USAGE)
    if "--own-port" in options:
        try:
            options["--own-port"] = int(options["--own-port"])
        except ValueError:
            raise Failure("usage", USAGE)
    if not os.path.isabs(options["--target"]):
        raise Failure("usage", USAGE)
    return command, options


# --- detect ---------------------------------------------------------------

def detect(options):
    target = support.standardized(options["--target"])
    home = os.environ.get("HOME") or os.path.expanduser("~")
    roots = [os.path.join(home, name) for name in ("Downloads", "Documents", "Desktop", "下载", "文档", "桌面")] + [home]
    found, seen = [], set()

    def consider(folder):
        real = os.path.realpath(folder)
        if real in seen:
            return
        if os.path.isfile(os.path.join(folder, "run.sh")) and os.path.isfile(os.path.join(folder, "var", terminal.MAIN_DB)):
            seen.add(real)
            if terminal.same_or_inside(os.path.join(folder, "var"), target):
                return
            db = os.path.join(folder, "var", terminal.MAIN_DB)
            found.append((os.stat(db).st_mtime, {
                "path": folder, "shown": shown(folder), "modified": terminal.modified_text(db),
                "db_bytes": terminal.db_bytes(os.path.join(folder, "var")),
            }))

    for root in roots:
        with contextlib.suppress(OSError):
            for entry in sorted(os.scandir(root), key=lambda e: e.name):
                if entry.name.startswith(".") or not entry.is_dir(follow_symlinks=False):
                    continue
                consider(entry.path)
                if root != home:
                    with contextlib.suppress(OSError):
                        for inner in sorted(os.scandir(entry.path), key=lambda e: e.name):
                            if not inner.name.startswith(".") and inner.is_dir(follow_symlinks=False):
                                consider(inner.path)
        if len(found) >= 50:
            break
    found.sort(key=lambda item: -item[0])
    return {"candidates": [candidate for _, candidate in found[:50]]}


# --- inspect ----------------------------------------------------------------

def target_secrets(target):
    _, secrets = terminal.split_env(terminal.read_env(os.path.join(target, "larkspire.env")))
    return [s["category"] for s in secrets]


def examine(source, places, own_port, scratch):
    """Everything the review needs, read from copies made in scratch."""
    if terminal.same_or_inside(source.var, places.real) or terminal.same_or_inside(places.real, source.var):
        raise Failure("same_dir", "选择的文件夹就是桌面版自己的数据文件夹，不能导入到它自己。请选择终端版的文件夹。" + UNCHANGED)
    reasons = terminal.running_reasons(source, own_port)
    copies = {}
    for db in terminal.DATABASES:
        path = terminal.snapshot_database(source.var, db, scratch)
        if path:
            copies[db] = path
    target_copies = {}
    has_data = any(os.path.exists(os.path.join(places.target, m)) for m in terminal.DATABASES)
    if has_data:
        os.makedirs(os.path.join(scratch, "target"), exist_ok=True)
        for db in terminal.DATABASES:
            with contextlib.suppress(Failure):
                path = terminal.snapshot_database(places.target, db, os.path.join(scratch, "target"))
                if path:
                    target_copies[db] = path
    settings, secrets = terminal.split_env(source.env())
    files = terminal.data_files(source.var)
    file_bytes = sum(size for _, size, cache in files if not cache)
    cache_bytes = sum(size for _, size, cache in files if cache)
    databases = terminal.db_bytes(source.var)
    need = file_bytes + cache_bytes + databases + 1048576
    probe = places.parent if os.path.isdir(places.parent) else "/"
    free = terminal.free_bytes(probe)
    warnings = []
    if not os.path.isfile(os.path.join(source.var, terminal.HARNESS_DB)):
        warnings.append("终端版里没有自动任务的数据库（harness.db），自动任务不会导入。")
    report = {
        "source": source.record(),
        "blocked": bool(reasons),
        "reasons": reasons,
        "how_to_stop": terminal.HOW_TO_STOP if reasons else [],
        "target": {
            "path": places.target, "has_data": has_data,
            "counts": terminal.count_records(target_copies),
            "secrets": target_secrets(places.target),
        },
        "settings": settings,
        "secrets": secrets,
        "files": {"count": sum(1 for _, _, cache in files if not cache), "bytes": file_bytes,
                  "cache_bytes": cache_bytes, "db_bytes": databases},
        "disk": {"free": free, "need": need, "enough": free >= need,
                 "enough_without_cache": free >= need - cache_bytes},
        "counts": terminal.count_records(copies),
        "warnings": warnings,
    }
    return report, copies


def fresh_dir(path):
    support.remove_tree(path)
    os.mkdir(path, 0o700)
    return path


def inspect(options):
    places = Places(options["--target"])
    source = terminal.Source(options["--source"])
    # The inspection scratch is shared with prepare: never both at once.
    with support.import_lock(places):
        scratch = fresh_dir(places.inspect)
        try:
            report, _ = examine(source, places, options.get("--own-port"), scratch)
        finally:
            support.remove_tree(places.inspect)
    return report


# --- prepare ----------------------------------------------------------------

def copy_file(src, dst, counter):
    """Copies one file in chunks, reporting progress and stopping at SIGTERM."""
    if os.path.islink(src):
        os.symlink(os.readlink(src), dst)
        counter.file_done()
        return
    with open(src, "rb") as fin, open(dst, "wb") as fout:
        while True:
            support.raise_if_cancelled()
            chunk = fin.read(1048576)
            if not chunk:
                break
            fout.write(chunk)
            counter.add(len(chunk))
        fout.flush()
        os.fsync(fout.fileno())
    shutil.copystat(src, dst, follow_symlinks=False)
    counter.file_done()


class Counter:
    def __init__(self, total, files_total):
        self.done, self.total, self.files, self.files_total = 0, total, 0, files_total
        self.last = 0.0

    def add(self, n):
        self.done += n
        now = time.monotonic()
        if now - self.last >= 0.05:
            self.last = now
            progress(self.done, self.total, self.files, self.files_total)

    def file_done(self):
        self.files += 1
        progress(self.done, self.total, self.files, self.files_total)


def merged_env(places, source, template, with_secrets):
    """The desktop configuration after the import: the desktop's own file (or
    the template) kept as it is, with the terminal edition's settings that it
    does not set yet added below, and its secrets too when asked.  Answers the
    text, the imported setting names and the desktop's own kept secrets."""
    own_path = os.path.join(places.target, "larkspire.env")
    if os.path.isfile(own_path):
        with open(own_path, encoding="utf-8", errors="replace") as f:
            base = f.read()
    elif template and os.path.isfile(template):
        with open(template, encoding="utf-8", errors="replace") as f:
            base = f.read()
    else:
        base = ("# Larkspire 高级配置（桌面版）——写法与终端版的 .env 相同：一行一项「名称=值」，# 开头的行不生效。\n"
                "# 修改后在「设置 → 高级配置」里点「重新启动后台服务」生效。\n")
    own = terminal.read_env(own_path)
    own_names = {name for name, value, _ in own if value or not terminal.is_secret(name)}
    kept_secrets = [terminal.category(name) for name, value, _ in own if terminal.is_secret(name) and value]
    kept_model = any(name in terminal.MODEL_KEYS and value for name, value, _ in own)
    added, imported_settings, seen = [], [], set()
    for name, value, line in source.env():
        if name in seen or name in terminal.DESKTOP_ONLY:
            continue
        seen.add(name)
        secret = terminal.is_secret(name)
        if secret and (not with_secrets or not value):
            continue
        if name in own_names or (not secret and kept_model and name in terminal.MODEL_KEYS):
            continue
        added.append(line.strip())
        if not secret:
            imported_settings.append(name)
    text = base
    if added:
        if text and not text.endswith("\n"):
            text += "\n"
        text += "\n# 从终端版导入（%s）\n" % datetime.datetime.now().strftime("%Y-%m-%d %H:%M") + "\n".join(added) + "\n"
    return text, imported_settings, kept_secrets, kept_model


def pause_automation(db_path):
    """The emergency stop: automatic tasks and fetching stay off until the
    user lifts it, so the two editions never fetch at once."""
    with contextlib.closing(sqlite3.connect(db_path, isolation_level=None)) as c:
        c.execute("CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at TEXT NOT NULL)")
        c.execute("INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES ('emergency_stop', '1', ?)",
                  (datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),))


def prepare(options):
    places = Places(options["--target"])
    source = terminal.Source(options["--source"])
    with support.import_lock(places):
        if support.read_journal(places) is not None:
            raise Failure("unfinished", "上次的导入还没有收尾。请重新启动 Larkspire 让它先恢复，再导入。" + UNCHANGED)
        if os.path.lexists(places.target) and not os.path.isdir(places.target):
            raise Failure("target", "桌面版的数据位置 " + shown(places.target) + " 不是文件夹。" + UNCHANGED)
        if os.stat(places.parent).st_dev != os.stat(places.real_parent if os.path.isdir(places.real_parent) else places.parent).st_dev:
            raise Failure("cross_device", "桌面版的数据文件夹是指向另一个磁盘的链接（" + shown(places.real) +
                          "），暂时不能导入到那里。" + UNCHANGED)
        journal = {"version": 1, "state": "preparing", "target": places.target, "real": places.real,
                   "staging": places.staging, "source": source.root,
                   "started": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")}
        with term_blocked():
            support.remove_tree(places.staging)
            support.write_journal(places, journal)
        checkpoint("prepare:preparing")
        try:
            record = stage(options, places, source, journal)
        except BaseException:
            with term_blocked():
                support.remove_tree(places.staging)
                support.remove_tree(places.inspect)
                support.remove_journal(places)
            raise
        with term_blocked():
            journal["state"] = "prepared"
            journal["record"] = record
            support.write_journal(places, journal)
        checkpoint("prepare:prepared")
        return {}


def stage(options, places, source, journal):
    scratch = fresh_dir(places.inspect)
    try:
        phase("正在检查终端版的数据…")
        report, copies = examine(source, places, options.get("--own-port"), scratch)
        if report["blocked"]:
            raise Failure("blocked", "终端版 Larkspire 还在运行，请先退出它再导入。" + UNCHANGED)
        disk = report["disk"]
        if not disk["enough_without_cache"]:
            raise Failure("disk_full", "磁盘空间不足：导入约需 %d MB，可用空间只有 %d MB。请清理磁盘后再导入。%s"
                          % (disk["need"] // 1048576, disk["free"] // 1048576, UNCHANGED))
        with_cache = disk["enough"]
        os.mkdir(places.staging, 0o700)
        data = os.path.join(places.staging, "data")
        os.mkdir(data, 0o700)
        checkpoint("prepare:copying")

        files = [f for f in terminal.data_files(source.var) if with_cache or not f[2]]
        db_sizes = {db: os.path.getsize(path) for db, path in copies.items()}
        counter = Counter(sum(db_sizes.values()) + sum(size for _, size, _ in files), len(files) + len(copies))
        phase("正在复制数据库…")
        for db, path in copies.items():
            copy_file(path, os.path.join(data, db), counter)
        phase("正在复制文件…")
        for rel, _, _ in files:
            dst = os.path.join(data, rel)
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            copy_file(os.path.join(source.var, rel), dst, counter)

        checkpoint("prepare:copied")
        phase("正在写入设置…")
        support.raise_if_cancelled()
        text, settings, kept_secrets, kept_model = merged_env(places, source, options.get("--env-template"),
                                                              bool(options.get("--with-secrets")))
        support.write_atomically(os.path.join(data, "larkspire.env"), text.encode("utf-8"))
        # The desktop edition's own files move along with its configuration.
        for name in ("desktop.port",):
            own = os.path.join(places.target, name)
            if os.path.isfile(own) and not os.path.islink(own):
                shutil.copy2(own, os.path.join(data, name))
        own_update = os.path.join(places.target, "desktop-update")
        if os.path.isdir(own_update) and not os.path.islink(own_update):
            shutil.copytree(own_update, os.path.join(data, "desktop-update"), symlinks=True)
        if terminal.MAIN_DB in copies:
            pause_automation(os.path.join(data, terminal.MAIN_DB))
        support.fsync_dir(data)
        journal["fingerprint"] = terminal.fingerprint(data)
        record = {
            "source": shown(source.root),
            "counts": report["counts"],
            "settings": settings,
            "secrets_imported": bool(options.get("--with-secrets")) and bool(report["secrets"]),
            "secrets": report["secrets"],
            "warnings": report["warnings"],
            "paused": terminal.MAIN_DB in copies,
            "kept_secrets": kept_secrets,
            "kept_model": kept_model,
        }
        support.raise_if_cancelled()
        return record
    except support.Cancelled:
        raise CANCELLED
    except OSError as error:
        if error.errno == errno.ENOSPC:
            raise Failure("disk_full", "磁盘已满，导入没有完成。请清理磁盘后再导入。" + UNCHANGED)
        if error.errno in (errno.EACCES, errno.EPERM):
            raise Failure("permission", "没有权限读取或写入 " + shown(getattr(error, "filename", "") or "") +
                          "。请检查文件夹的权限后再试。" + UNCHANGED)
        if error.errno in (errno.ENOENT, errno.ENOTDIR) and not os.path.isdir(source.var):
            # The terminal folder went away while it was being copied.
            raise Failure("not_found", "复制时终端版的文件夹 " + shown(source.root) +
                          " 不见了（可能被移走了，或者它所在的磁盘断开了）。请确认它还在，再重新导入。" + UNCHANGED)
        raise
    finally:
        support.remove_tree(places.inspect)


# --- commit, finish, rollback, recover -------------------------------------

def commit(options):
    places = Places(options["--target"])
    with term_blocked(), support.import_lock(places):
        journal = support.read_journal(places)
        if journal is None or journal.get("state") != "prepared":
            raise Failure("not_prepared", "没有准备好的导入可以切换。" + UNCHANGED)
        incoming = os.path.join(places.staging, "data")
        if not os.path.isdir(incoming):
            raise Failure("not_prepared", "准备好的数据不见了，导入没有进行。" + UNCHANGED)
        real = journal.get("real") or places.real
        had_data = os.path.lexists(real)
        journal.update(state="committing", had_data=had_data,
                       backup=Places(places.target).beside_real(".before-import-") if had_data else None)
        support.write_journal(places, journal)
        checkpoint("commit:committing")
        try:
            if had_data:
                support.rename(real, journal["backup"])
            checkpoint("commit:after-backup")
            support.rename(incoming, real)
            checkpoint("commit:after-swap")
        except OSError as error:
            # Put everything back as it was before this command.
            note("commit failed: %s" % error)
            undo_partial_commit(places, journal)
            raise Failure("commit", "无法切换到导入的数据（%s）。%s" % (error.strerror or error, UNCHANGED))
        journal["state"] = "committed"
        support.write_journal(places, journal)
        checkpoint("commit:committed")
        support.remove_tree(places.staging)
        return {}


def undo_partial_commit(places, journal):
    """During a failed commit, before "committed" was written: the imported
    data goes back into staging and the old data back into place."""
    real = journal.get("real") or places.real
    incoming = os.path.join(places.staging, "data")
    backup = journal.get("backup")
    if not os.path.lexists(incoming) and os.path.lexists(real) and (not backup or os.path.lexists(backup)):
        support.rename(real, incoming)
    if backup and os.path.lexists(backup) and not os.path.lexists(real):
        support.rename(backup, real)
    journal.update(state="prepared", backup=None)
    support.write_journal(places, journal)


def finish(options):
    places = Places(options["--target"])
    with term_blocked(), support.import_lock(places):
        journal = support.read_journal(places)
        if journal is None or journal.get("state") != "committed":
            raise Failure("not_committed", "没有切换过的导入可以完成。")
        record = dict(journal.get("record") or {})
        if journal.get("backup"):
            record["backup"] = shown(journal["backup"])
        support.remove_journal(places)
        support.remove_tree(places.staging)
        return record


def swapped_in(places, journal):
    """Whether the imported data had been moved into the data folder."""
    if journal.get("state") == "restoring" and "swapped" in journal:
        return journal["swapped"]
    return journal.get("state") == "committed" or \
        not os.path.lexists(os.path.join(places.staging, "data"))


def restore(places, journal, keep_imported):
    """Undoes a committing or committed import: the imported data leaves the
    data folder (kept beside it, or removed) and the data from before comes
    back.  Each rename is recorded in the journal before the next one, so an
    interruption here is finished by the next recover.  Answers where the
    imported copy was kept, if it was."""
    real = journal.get("real") or places.real
    incoming = os.path.join(places.staging, "data")
    backup = journal.get("backup")
    kept = journal.get("kept")
    swapped = swapped_in(places, journal)
    if journal.get("state") != "restoring":
        journal["state"] = "restoring"
        journal["swapped"] = swapped
        support.write_journal(places, journal)
        checkpoint("restore:restoring")
    if swapped and os.path.lexists(real) and (not backup or os.path.lexists(backup)):
        # The data folder holds the imported data: move it out of the way.
        if keep_imported:
            kept = kept or places.beside_real(".import-unfinished-")
            journal["kept"] = kept
            support.write_journal(places, journal)
            checkpoint("restore:moving-imported")
            support.rename(real, kept)
        else:
            os.makedirs(places.staging, mode=0o700, exist_ok=True)
            if os.path.lexists(incoming):
                support.remove_tree(incoming)
            support.rename(real, incoming)
        checkpoint("restore:moved-imported")
    if backup and os.path.lexists(backup) and not os.path.lexists(real):
        support.rename(backup, real)
        checkpoint("restore:moved-back")
    support.remove_tree(places.staging)
    support.remove_journal(places)
    return kept if keep_imported and kept and os.path.lexists(kept) else None


def rollback(options):
    places = Places(options["--target"])
    with term_blocked(), support.import_lock(places):
        journal = support.read_journal(places)
        if journal is None:
            support.remove_tree(places.staging)
            return {}
        state = journal.get("state")
        if state in ("preparing", "prepared"):
            support.remove_tree(places.staging)
            support.remove_journal(places)
            return {}
        try:
            restore(places, journal, keep_imported=False)
        except OSError as error:
            raise Failure("rollback", "无法恢复导入前的数据（%s）。导入日志保留在 %s，下次启动时会再试。"
                          % (error.strerror or error, shown(places.journal)))
        return {}


def recover(options):
    places = Places(options["--target"])
    with term_blocked(), support.import_lock(places, wait=100.0):
        journal = support.read_journal(places)
        if journal is None:
            support.remove_tree(places.staging)
            support.remove_tree(places.inspect)
            return {"recovered": False}
        state = journal.get("state")
        support.remove_tree(places.inspect)
        if state in ("preparing", "prepared"):
            support.remove_tree(places.staging)
            support.remove_journal(places)
            return {"recovered": True}
        real = journal.get("real") or places.real
        switched = state == "committed" or (state == "committing" and swapped_in(places, journal))
        if switched and os.path.lexists(real) and \
                terminal.fingerprint(real) != journal.get("fingerprint"):
            # The imported data has been used since (also after a commit that
            # died once it had switched, when the backend started again on it):
            # swapping it away would hide new data. Both copies stay; the user
            # decides.
            support.remove_tree(places.staging)
            support.remove_journal(places)
            if not journal.get("backup"):
                return {"recovered": False}
            return {"recovered": True, "conflict": True, "backup_shown": shown(journal["backup"])}
        backup, kept = journal.get("backup"), journal.get("kept")
        kept = kept if kept and os.path.lexists(kept) else None
        if (not swapped_in(places, journal) or kept) and os.path.lexists(real) and \
                (kept or (backup and os.path.lexists(backup))):
            # The imported data is not in the data folder (never moved in, or
            # already moved out), yet a folder is there: a new one, made when
            # the backend started again after a failed commit or recovery.
            # Swapping it away would hide what it holds, so it stays; the old
            # data and the imported copy stay beside it, and the answer names
            # them. A copy still in staging is dropped: the source is unchanged.
            support.remove_tree(places.staging)
            support.remove_journal(places)
            answer = {"recovered": True}
            if backup and os.path.lexists(backup):
                answer.update(conflict=True, backup_shown=shown(backup))
            if kept:
                answer["kept_shown"] = shown(kept)
            return answer
        try:
            kept = restore(places, journal, keep_imported=True)
        except OSError as error:
            raise Failure("recover", "无法恢复导入前的数据（%s）。导入日志保留在 %s，下次启动时会再试。"
                          % (error.strerror or error, shown(places.journal)))
        answer = {"recovered": True}
        if kept:
            answer["kept_shown"] = shown(kept)
        return answer


COMMANDS = {"detect": detect, "inspect": inspect, "prepare": prepare, "commit": commit,
            "finish": finish, "rollback": rollback, "recover": recover}


def main(argv):
    command = argv[0] if argv else ""
    controls = support.command_controls(command)
    support.install_term_handler(ignore=bool(controls.get("ignore_sigterm")))
    try:
        for line in controls.get("lines_before", []) or []:
            support.emit_text(str(line))
        if isinstance(controls.get("hang"), (int, float)):
            # Hangs until the time is over or SIGTERM arrives (unless ignored).
            deadline = time.monotonic() + controls["hang"]
            while time.monotonic() < deadline:
                support.raise_if_cancelled()
                time.sleep(0.05)
        if isinstance(controls.get("exit"), int):
            return controls["exit"]
        fail = controls.get("fail")
        if isinstance(fail, dict):
            raise Failure(str(fail.get("error", "internal")), str(fail.get("message", "测试：失败")))
        name, options = parse(argv)
        answer = COMMANDS[name](options)
        answer = dict(answer)
        answer["ok"] = True
        emit(answer)
    except Failure as failure:
        emit({"ok": False, "error": failure.code, "message": failure.message})
    except support.Cancelled:
        emit({"ok": False, "error": CANCELLED.code, "message": CANCELLED.message})
    except Exception as error:  # an answer always comes, also for a fault of ours
        note("".join(traceback.format_exception(type(error), error, error.__traceback__)))
        emit({"ok": False, "error": "internal",
              "message": "导入程序出错（%s），原来的数据没有改动。请导出诊断信息联系我们。" % type(error).__name__})
    for line in controls.get("lines_after", []) or []:
        support.emit_text(str(line))
    return 0
