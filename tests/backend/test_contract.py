"""Contract tests of the stand-in backend, run as a real child process."""

import json
import os
import signal
import socket
import sqlite3
import time
import unittest

from standin import BOOT, PYTHON, ClassScope, StandIn


class ApiAccessTests(unittest.TestCase):
    """Only the bearer token opens the API; the page and its files need none."""

    @classmethod
    def setUpClass(cls):
        cls.service = StandIn(ClassScope(cls))
        cls.service.wait_ready()

    def test_api_refuses_every_other_authorization(self):
        token = self.service.token
        refused = [
            ("no header", None),
            ("wrong token", "Bearer " + "0" * 64),
            ("token cut short", "Bearer " + token[:-1]),
            ("token with one more character", "Bearer " + token + "0"),
            ("token without the scheme", token),
            ("another scheme", "Basic " + token),
            ("scheme without a token", "Bearer"),
            ("token after two words", "Bearer x " + token),
            ("two headers, one right", ["Bearer " + token, "Bearer wrong"]),
            ("empty header", ""),
        ]
        for path in ("/api/health", "/api/modules", "/api/tasks", "/api/unknown"):
            for label, header in refused:
                with self.subTest(path=path, case=label):
                    answer = self.service.request(path, auth=header)
                    self.assertEqual(answer.status, 401)
                    self.assertEqual(answer.body, b"", "a refused request gets no data")
                    self.assertEqual(answer.headers["WWW-Authenticate"], "Bearer")

    def test_api_answers_the_token(self):
        token = self.service.token
        for label, header in [("Bearer", "Bearer " + token), ("scheme in lower case", "bearer " + token)]:
            with self.subTest(case=label):
                answer = self.service.request("/api/health", auth=header)
                self.assertEqual(answer.status, 200)
                self.assertIs(answer.json()["ok"], True)
        unknown = self.service.request("/api/unknown")
        self.assertEqual(unknown.status, 404)
        wrong_method = self.service.request("/api/health", method="POST", body=b"")
        self.assertEqual(wrong_method.status, 405)

    def test_page_and_its_files_are_served_without_token(self):
        cases = [
            ("/", 200, "text/html"),
            ("/index.html", 200, "text/html"),
            ("/assets/app.js", 200, "text/javascript"),
            ("/assets/app.css", 200, "text/css"),
            ("/assets/../service.py", 404, None),
            ("/service.py", 404, None),
            ("/web/index.html", 404, None),
        ]
        for path, status, kind in cases:
            with self.subTest(path=path):
                answer = self.service.request(path, auth=None)
                self.assertEqual(answer.status, status)
                if kind:
                    self.assertTrue(answer.headers["Content-Type"].startswith(kind), answer.headers["Content-Type"])
                    self.assertGreater(len(answer.body), 100)
        head = self.service.request("/", method="HEAD", auth=None)
        self.assertEqual((head.status, head.body), (200, b""))
        self.assertGreater(int(head.headers["Content-Length"]), 100)

    def test_page_offers_every_route_and_command(self):
        page = self.service.request("/", auth=None).body.decode()
        script = self.service.request("/assets/app.js", auth=None).body.decode()
        for route in ("#/home", "#/settings", "#/help", "#/tasks"):
            self.assertIn(f'href="{route}"', page)
        for command in ("openConfig", "revealConfig", "revealData", "revealLog", "restartBackend", "importData"):
            self.assertIn(f'data-command="{command}"', page)
        for event in ("larkspire:show-route", "larkspire:setup-wizard", "larkspire:sync-market"):
            self.assertIn(event, script)
        self.assertIn('class="sidebar"', page)
        self.assertIn('class="topbar"', page)

    def test_log_shows_requests_but_no_secret(self):
        token = self.service.token
        self.service.request("/api/health?token=" + token)
        self.service.request("/", auth=None, headers={"Cookie": "larkspire_token=" + token + "; other=cookie-value-7"})
        self.service.request("/api/modules", auth="Bearer not-the-token-" + "9" * 20)
        with socket.create_connection(("127.0.0.1", self.service.port), timeout=5) as raw:
            raw.sendall(b"BREW /raw-line-" + token.encode() + b" HTTP/1.1\r\n\r\n")
            self.assertIn(b" 501 ", raw.recv(4096))
        self.service.wait_for_log("request refused with 501")
        log = self.service.log()
        self.assertIn("GET /api/health?… 200", log)
        self.assertIn("GET / 200", log)
        self.assertIn("GET /api/modules 401", log)
        for secret in (token, "cookie-value-7", "not-the-token-", "Authorization", "Cookie"):
            self.assertNotIn(secret, log)


class HealthTests(unittest.TestCase):
    def test_health_before_and_after_ready(self):
        service = StandIn(self, control={"ready_delay": 1.5})
        service.wait_listening()
        early = service.health()
        self.assertEqual(early.status, 200)
        self.assertEqual(early.json(), {"ok": False, "status": "starting"})
        modules = service.request("/api/modules").json()["items"]
        self.assertTrue(modules and not any(item["ready"] for item in modules))
        ready = service.wait_ready().json()
        self.assertIs(ready["ok"], True)
        self.assertIn("tools", ready)
        self.assertEqual(ready["desktop"], "1.0.0")
        self.assertTrue(all(item["ready"] for item in service.request("/api/modules").json()["items"]))

    def test_answer_keys_shape_health(self):
        # (control, status, "ok", has "tools")
        cases = [
            ({}, 200, True, True),
            ({"never_ready": True}, 200, False, False),
            ({"no_tools": True}, 200, True, False),
            ({"health_status": 500}, 500, True, True),
            ({"health_status": 503, "never_ready": True}, 503, False, False),
            ({"health_status": 204}, 204, None, None),
        ]
        for control, status, ok, tools in cases:
            with self.subTest(control=control):
                service = StandIn(self, control=control)
                service.wait_listening()
                service.wait_for_log("ready (data in")
                answer = service.health()
                self.assertEqual(answer.status, status)
                if ok is None:
                    self.assertEqual(answer.body, b"", "a status without a body")
                else:
                    body = answer.json()
                    self.assertIs(body["ok"], ok)
                    self.assertEqual("tools" in body, tools, body)
                service.stop()

    def test_answer_keys_are_read_for_every_request(self):
        service = StandIn(self)
        service.wait_ready()
        service.write_control({"never_ready": True})
        self.assertIs(service.health().json()["ok"], False)
        service.write_control({"health_status": 503})
        self.assertEqual(service.health().status, 503)
        service.write_control("{ not json")
        self.assertEqual(service.health().status, 503, "an unreadable file keeps the last good settings")
        service.remove_control()
        answer = service.health()
        self.assertEqual(answer.status, 200)
        self.assertIs(answer.json()["ok"], True)

    def test_hang_accepts_and_never_answers(self):
        service = StandIn(self)
        service.wait_ready()
        service.write_control({"hang": True})
        for path in ("/api/health", "/"):
            with self.subTest(path=path):
                with self.assertRaises(socket.timeout):
                    service.request(path, timeout=1)
        self.assertIsNone(service.process.poll())
        service.remove_control()
        self.assertEqual(service.health().status, 200, "requests after the hang are answered again")

    def test_tools_report_parchex(self):
        service = StandIn(self)
        tools = service.wait_ready().json()["tools"]
        self.assertIs(tools["parchex"]["available"], False)

        service = StandIn(self)
        folder = service.data_dir.parent / "ocr-bin"
        folder.mkdir()
        parchex = folder / "parchex"
        parchex.write_text("#!/bin/sh\n")
        parchex.chmod(0o755)
        tools = service.wait_ready().json()["tools"]
        self.assertEqual(tools["parchex"], {"path": str(parchex), "available": True})


class ModulesTests(unittest.TestCase):
    def test_modules_list(self):
        service = StandIn(self)
        service.wait_ready()
        items = service.request("/api/modules").json()["items"]
        self.assertGreaterEqual(len(items), 1)
        keys = [item["key"] for item in items]
        self.assertEqual(len(keys), len(set(keys)), "module keys are unique")
        for item in items:
            with self.subTest(key=item["key"]):
                self.assertIsInstance(item["key"], str)
                self.assertIs(item["enabled"], True)
                self.assertIs(item["ready"], True)
                self.assertEqual(item["errors"], [])

    def test_module_problem(self):
        for key in ("market", "vision"):
            with self.subTest(module_problem=key):
                service = StandIn(self, control={"module_problem": key})
                service.wait_ready()
                items = {item["key"]: item for item in service.request("/api/modules").json()["items"]}
                self.assertIn(key, items)
                self.assertIs(items[key]["ready"], False)
                self.assertEqual(len(items[key]["errors"]), 1)
                self.assertIsInstance(items[key]["errors"][0], str)
                others = [item for name, item in items.items() if name != key]
                self.assertTrue(others and all(item["errors"] == [] and item["ready"] for item in others))
                service.stop()


class LifecycleTests(unittest.TestCase):
    def test_exits_when_stdin_reaches_its_end(self):
        for control in ({}, {"start_delay": 30}):
            with self.subTest(control=control):
                service = StandIn(self, control=control)
                if control:
                    service.wait_for_log("listening in 30 s")
                else:
                    service.wait_ready()
                self.assertIsNone(service.process.poll(), "stdin stays open, the service stays")
                service.close_stdin()
                self.assertEqual(service.wait_exit(5), 0)
                self.assertIn("standard input closed", service.log())

    def test_sigterm_and_ignore_sigterm(self):
        service = StandIn(self)
        service.wait_ready()
        service.process.send_signal(signal.SIGTERM)
        self.assertEqual(service.wait_exit(5), 0)

        stubborn = StandIn(self, control={"ignore_sigterm": True})
        stubborn.wait_ready()
        stubborn.process.send_signal(signal.SIGTERM)
        time.sleep(1)
        self.assertIsNone(stubborn.process.poll(), "SIGTERM is ignored")
        self.assertEqual(stubborn.health().status, 200)
        stubborn.process.send_signal(signal.SIGKILL)
        self.assertEqual(stubborn.wait_exit(5), -signal.SIGKILL)

    def test_exit_status(self):
        for status in (7, 0, 255):
            with self.subTest(exit_status=status):
                service = StandIn(self, control={"exit_status": status})
                self.assertEqual(service.wait_exit(5), status)
                self.assertFalse(service.is_listening())
                self.assertEqual(service.record()["token_sha256"], service.token_sha256())

    def test_start_delay(self):
        service = StandIn(self, control={"start_delay": 1.5})
        started = time.monotonic()
        service.wait_for_log("listening in 1.5 s")
        self.assertFalse(service.is_listening())
        service.wait_ready()
        self.assertGreaterEqual(time.monotonic() - started, 1.2)

    def test_port_taken(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            service = StandIn(self, port=holder.getsockname()[1])
            status = service.wait_exit(10)
        self.assertNotEqual(status, 0)
        self.assertIn("address already in use", service.log())

    def test_refuses_to_start_without_what_it_needs(self):
        # (label, arguments of StandIn, close stdin after the line, exit status, text in the log)
        cases = [
            ("stdin ends before a token", {"token_line": b""}, True, 2, "no access token"),
            ("token line without line feed", {"token_line": b"abc"}, True, 2, "no access token"),
            ("empty token line", {"token_line": b"\n"}, False, 2, "no access token"),
            ("blank token line", {"token_line": b"  \r\n"}, False, 2, "no access token"),
            ("no port", {"drop_env": ["LARKSPIRE_PORT"]}, False, 2, "LARKSPIRE_PORT must be a port number"),
            ("port out of range", {"port": 70000}, False, 2, "LARKSPIRE_PORT must be a port number"),
            ("payload not on the path", {"drop_env": ["PYTHONPATH"]}, False, 3, "cannot load the backend package"),
        ]
        for label, arguments, close_stdin, status, text in cases:
            with self.subTest(case=label):
                service = StandIn(self, **arguments)
                if close_stdin:
                    service.close_stdin()
                self.assertEqual(service.wait_exit(5), status)
                self.assertIn(text, service.log())

    def test_bad_control_file_is_reported_and_ignored(self):
        cases = [
            ("[1, 2]", "not a JSON object"),
            ("{ nope", "not valid JSON"),
            ('{"start_delay": "soon", "no_tools": 1}', "'start_delay' must be a number of seconds"),
            ('{"exit_status": 300}', "'exit_status' must be an integer from 0 to 255"),
            ('{"health_status": 100}', "'health_status' must be an HTTP status from 200 to 599"),
            ('{"hang_forever": true}', "unknown key 'hang_forever'"),
        ]
        for text, report in cases:
            with self.subTest(control=text):
                service = StandIn(self, control=text)
                body = service.wait_ready().json()
                self.assertIn("tools", body, "defaults apply")
                self.assertIn(report, service.log())
                service.stop()


class RecordTests(unittest.TestCase):
    def test_record_of_the_start(self):
        service = StandIn(self, env={"MY_API_KEY": "k-1", "GITHUB_TOKEN": "t-1", "client_secret": "s-1",
                                     "DB_PASSWORD": "p-1", "PLAIN_VALUE": "visible"})
        service.wait_ready()
        record = service.record()
        self.assertEqual(record["argv"], [PYTHON, "-s", "-B", str(BOOT)])
        self.assertEqual(os.path.realpath(record["cwd"]), os.path.realpath(service.data_dir))
        expected_env = dict(service.env)
        for name in ("MY_API_KEY", "GITHUB_TOKEN", "client_secret", "DB_PASSWORD"):
            expected_env[name] = "<hidden>"
        self.assertEqual(record["env"], expected_env, "exactly the environment given, secrets hidden")
        self.assertEqual(record["token_sha256"], service.token_sha256())
        self.assertIs(record["stdin_open"], True)
        self.assertEqual(record["python_flags"], {"no_user_site": True, "dont_write_bytecode": True})
        text = service.record_text()
        for secret in (service.token, "k-1", "t-1", "s-1", "p-1"):
            self.assertNotIn(secret, text)
        self.assertEqual([p.name for p in service.data_dir.iterdir() if p.name.endswith(".tmp")], [])

    def test_signals_at_start(self):
        def ignore_hup_block_usr1():
            signal.signal(signal.SIGHUP, signal.SIG_IGN)
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})

        def block_term():
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})

        # (preexec_fn, signals that must be ignored, that must not be, blocked signals)
        cases = [
            (None, [], [1, 2, 15], []),
            (ignore_hup_block_usr1, [1], [2, 15], [10]),
            (block_term, [], [1, 2, 15], [2, 15]),
        ]
        for preexec, ignored, not_ignored, blocked in cases:
            with self.subTest(preexec=preexec and preexec.__name__):
                service = StandIn(self, preexec_fn=preexec, control={"exit_status": 0})
                service.wait_exit(5)
                record = service.record()
                for number in ignored:
                    self.assertIn(number, record["ignored_signals"])
                for number in not_ignored:
                    self.assertNotIn(number, record["ignored_signals"])
                self.assertEqual(record["blocked_signals"], blocked)

    def test_open_fds_at_start(self):
        service = StandIn(self, control={"exit_status": 0})
        service.wait_exit(5)
        self.assertEqual(service.record()["open_fds"], [0, 1, 2])

        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        self.addCleanup(os.close, write_end)
        leaky = StandIn(self, pass_fds=(write_end,), control={"exit_status": 0})
        leaky.wait_exit(5)
        self.assertEqual(leaky.record()["open_fds"], sorted([0, 1, 2, write_end]))

    def test_page_request_cookies_and_user_agent(self):
        service = StandIn(self)
        service.wait_ready()
        token = service.token
        before = service.record()
        self.assertEqual((before["cookies_seen"], before["token_cookie_matches"], before["user_agents_seen"]),
                         ([], False, []))
        # (cookie header or None, user agent, names seen, token matches, session marker in the page)
        cases = [
            (f"a=1; larkspire_token={token}; b=2", "LarkspireDesktop/1.0.0 (Linux)",
             ["a", "larkspire_token", "b"], True, f'<meta name="larkspire-token" content="{token}">'),
            ("larkspire_token=wrong-value-123", "Mozilla/5.0", ["larkspire_token"], False,
             '<meta name="larkspire-token-state" content="rejected">'),
            (f'larkspire_token="{token}"', "Quoted/1", ["larkspire_token"], True,
             f'<meta name="larkspire-token" content="{token}">'),
            (None, "NoCookie/1", [], False, '<meta name="larkspire-token-state" content="missing">'),
        ]
        agents = []
        for cookie, agent, names, matches, marker in cases:
            with self.subTest(cookie=cookie):
                headers = {"User-Agent": agent}
                if cookie is not None:
                    headers["Cookie"] = cookie
                page = service.request("/", auth=None, headers=headers)
                self.assertEqual(page.headers["Cache-Control"], "no-store")
                self.assertIn(marker, page.body.decode())
                if not matches:
                    self.assertNotIn(token, page.body.decode())
                record = service.record()
                agents.append(agent)
                self.assertEqual(record["cookies_seen"], names)
                self.assertIs(record["token_cookie_matches"], matches)
                self.assertEqual(record["user_agents_seen"], agents)
        text = service.record_text()
        self.assertNotIn("wrong-value-123", text)
        self.assertNotIn(token, text)


class DataTests(unittest.TestCase):
    def test_creates_databases_and_data_version(self):
        service = StandIn(self)
        service.wait_ready()
        tables = {"larkspire.db": {"settings", "watchlist"}, "harness.db": {"jobs", "runs"}}
        for name, expected in tables.items():
            with self.subTest(database=name):
                connection = sqlite3.connect(service.data_dir / name)
                self.addCleanup(connection.close)
                self.assertEqual(connection.execute("PRAGMA journal_mode").fetchone()[0], "wal")
                found = {row[0] for row in connection.execute("SELECT name FROM sqlite_master WHERE type='table'")}
                self.assertLessEqual(expected, found)
        version = json.loads((service.data_dir / "data_version.json").read_text())
        self.assertEqual(version, {"data_version": 1})

    def test_existing_data_is_kept(self):
        first = StandIn(self)
        first.wait_ready()
        with sqlite3.connect(first.data_dir / "larkspire.db") as connection:
            connection.execute("INSERT INTO watchlist (symbol, name, added_at) VALUES ('600519', '贵州茅台', 'now')")
        connection.close()
        first.close_stdin()
        first.wait_exit(5)
        data = {name: (first.data_dir / name).read_bytes() for name in ("larkspire.db", "harness.db")}
        data["data_version.json"] = b'{"data_version": 3}\n'
        again = StandIn(self, data_files=data)
        again.wait_ready()
        self.assertEqual((again.data_dir / "data_version.json").read_bytes(), b'{"data_version": 3}\n')
        with sqlite3.connect(again.data_dir / "larkspire.db") as connection:
            rows = connection.execute("SELECT symbol, name FROM watchlist").fetchall()
        connection.close()
        self.assertEqual(rows, [("600519", "贵州茅台")])

    def test_unreadable_database_is_reported_and_left_alone(self):
        garbage = b"this is not a database file" * 100
        service = StandIn(self, data_files={"larkspire.db": garbage})
        service.wait_listening()
        service.wait_for_log("start-up failed")
        body = service.health().json()
        self.assertEqual(body["ok"], False)
        self.assertEqual(body["status"], "failed")
        self.assertIn("larkspire.db", body["error"])
        errors = [item["errors"] for item in service.request("/api/modules").json()["items"]]
        self.assertTrue(all(any("larkspire.db" in e for e in item) for item in errors))
        self.assertEqual((service.data_dir / "larkspire.db").read_bytes(), garbage)

    def test_tasks_and_market_sync(self):
        service = StandIn(self)
        service.wait_ready()
        tasks = service.request("/api/tasks").json()
        self.assertIn("market-sync", [job["name"] for job in tasks["jobs"]])
        self.assertEqual(tasks["runs"], [])
        synced = service.request("/api/tasks/sync-market", method="POST", body=b"")
        self.assertEqual(synced.status, 200)
        run = synced.json()["run"]
        self.assertEqual((run["job"], run["status"]), ("market-sync", "done"))
        self.assertEqual(service.request("/api/tasks").json()["runs"], [run])
        self.assertEqual(service.request("/api/tasks/sync-market", method="POST", body=b"", auth=None).status, 401)
        with sqlite3.connect(service.data_dir / "harness.db") as connection:
            stored = connection.execute("SELECT job FROM runs").fetchall()
        connection.close()
        self.assertEqual(stored, [("market-sync",)])


if __name__ == "__main__":
    unittest.main()
