"""The stand-in's web page in a real WebKitGTK view (needs a display).

A small shell stands in for the desktop app: it sets the token cookie,
registers the "desktop" message handler (or not, as a plain browser), and
optionally injects a `window.LarkspireDesktop` object like the app's
document-start script.
"""

import json
import time
import unittest

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Soup", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, Soup, WebKit2  # noqa: E402

from standin import ClassScope, StandIn  # noqa: E402

COMMANDS = ["openConfig", "revealConfig", "revealData", "revealLog", "restartBackend", "importData"]
WIDTH, HEIGHT = 1200, 800

# What the app's document-start script gives the page (shape only).
DESKTOP_OBJECT = """
window.LarkspireDesktop = Object.freeze({
  version: %s, build: "42", dataDir: "~/.local/share/Larkspire",
  configFile: "~/.local/share/Larkspire/larkspire.env", configName: "larkspire.env",
  logFile: "~/.local/state/Larkspire/logs/backend.log"
});
"""


def pump(seconds):
    """Run the GLib main loop for a while."""
    deadline = time.monotonic() + seconds
    context = GLib.MainContext.default()
    while time.monotonic() < deadline:
        context.iteration(False)
        time.sleep(0.005)


def spin(condition, timeout, what):
    """Run the GLib main loop until condition() is true."""
    deadline = time.monotonic() + timeout
    context = GLib.MainContext.default()
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        context.iteration(False)
        time.sleep(0.005)


class Shell:
    """One web view on the stand-in's page."""

    def __init__(self, test, service, cookie=None, handler=True, desktop_version=None, route="/home",
                 before_start=None):
        self.messages = []
        manager = WebKit2.UserContentManager()
        if before_start:
            manager.add_script(WebKit2.UserScript.new(
                before_start, WebKit2.UserContentInjectedFrames.TOP_FRAME,
                WebKit2.UserScriptInjectionTime.START, None, None))
        if handler:
            manager.register_script_message_handler("desktop")
            manager.connect("script-message-received::desktop", self._message)
        if desktop_version is not None:
            manager.add_script(WebKit2.UserScript.new(
                DESKTOP_OBJECT % json.dumps(desktop_version), WebKit2.UserContentInjectedFrames.TOP_FRAME,
                WebKit2.UserScriptInjectionTime.START, None, None))
        data = WebKit2.WebsiteDataManager.new_ephemeral()
        context = WebKit2.WebContext.new_with_website_data_manager(data)
        self.view = WebKit2.WebView(web_context=context, user_content_manager=manager)
        self.window = Gtk.OffscreenWindow()
        self.window.set_default_size(WIDTH, HEIGHT)
        self.view.set_size_request(WIDTH, HEIGHT)
        self.window.add(self.view)
        self.window.show_all()
        test.addCleanup(self.window.destroy)
        if cookie is not None:
            done = []
            made = Soup.Cookie.new("larkspire_token", cookie, "127.0.0.1", "/", -1)
            made.set_http_only(True)
            context.get_cookie_manager().add_cookie(made, None, lambda source, result: done.append(
                source.add_cookie_finish(result)))
            spin(lambda: done, 10, "the cookie store")
        finished = []
        self.view.connect("load-changed", lambda view, event: finished.append(True)
                          if event == WebKit2.LoadEvent.FINISHED else None)
        self.view.load_uri(f"http://127.0.0.1:{service.port}/" + (f"#{route}" if route else ""))
        spin(lambda: finished, 20, "the page load")
        self.wait_for("document.readyState === 'complete' && !!document.querySelector('.view:not([hidden])')")

    def _message(self, manager, result):
        self.messages.append(json.loads(result.get_js_value().to_json(0)))

    def js(self, script):
        """The JSON value of a script's completion value."""
        answer = []
        self.view.evaluate_javascript(script, -1, None, None, None,
                                      lambda view, result: answer.append(view.evaluate_javascript_finish(result)))
        spin(lambda: answer, 10, f"script {script!r}")
        text = answer[0].to_json(0)
        return None if text is None else json.loads(text)

    def wait_for(self, expression, timeout=10):
        spin(lambda: self.js(f"!!({expression})"), timeout, expression)

    def commands(self):
        return [m["type"] for m in self.messages if m.get("type") != "regions"]

    def regions(self):
        return [m for m in self.messages if m.get("type") == "regions"]

    def visible_view(self):
        return self.js("document.querySelector('.view:not([hidden])').getAttribute('data-view')")


class PageTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = StandIn(ClassScope(cls))
        cls.service.wait_ready()

    def test_commands_post_their_message_types(self):
        shell = Shell(self, self.service, cookie=self.service.token, route="/settings")
        self.assertEqual(shell.visible_view(), "/settings")
        for command in COMMANDS:
            with self.subTest(command=command):
                selector = f'.view[data-view="/settings"] [data-command="{command}"]'
                self.assertIs(shell.js(f"document.querySelector('{selector}').disabled"), False)
                before = shell.commands()
                shell.js(f"document.querySelector('{selector}').click(); true")
                spin(lambda: len(shell.commands()) > len(before), 5, f"the {command} message")
                self.assertEqual(shell.commands(), before + [command])
                self.assertIn({"type": command}, shell.messages)
        self.assertEqual(shell.commands(), COMMANDS, "one message per click, nothing else")

    def test_plain_browser_disables_commands(self):
        shell = Shell(self, self.service, cookie=self.service.token, handler=False, route="/settings")
        disabled = shell.js("Array.from(document.querySelectorAll('[data-command]')).map(b => b.disabled)")
        self.assertEqual(disabled, [True] * len(COMMANDS))
        self.assertIn("浏览器", shell.js("document.getElementById('desktop-note').textContent"))
        shell.js("location.hash = '#/home'; true")
        shell.wait_for("document.getElementById('service-state').dataset.state === 'ready'")

    def test_token_comes_from_the_cookie(self):
        # (cookie, state of the service pill, text in the banner or None)
        cases = [
            (self.service.token, "ready", None),
            (None, "error", "没有访问令牌"),
            ("0" * 64, "error", "访问令牌不正确"),
        ]
        for cookie, state, banner in cases:
            with self.subTest(cookie=cookie and cookie[:6]):
                shell = Shell(self, self.service, cookie=cookie)
                shell.wait_for(f"document.getElementById('service-state').dataset.state === '{state}'")
                self.assertIsNone(shell.js("document.querySelector('meta[name=\"larkspire-token\"]')"),
                                  "the token does not stay in the document")
                if banner is None:
                    self.assertIs(shell.js("document.getElementById('banner').hidden"), True)
                    modules = self.service.request("/api/modules").json()["items"]
                    shell.wait_for(f"document.querySelectorAll('#modules li').length === {len(modules)}")
                else:
                    self.assertIn(banner, shell.js("document.getElementById('banner').textContent"))
                    self.assertIs(shell.js("document.getElementById('banner').hidden"), False)

    def test_routes_and_show_route_event(self):
        shell = Shell(self, self.service, cookie=self.service.token)
        for route in ("/home", "/tasks", "/settings", "/help"):
            with self.subTest(route=route):
                shell.js(f"location.hash = '#{route}'; true")
                spin(lambda: shell.visible_view() == route, 5, route)
                active = shell.js("document.querySelector('.nav.active').getAttribute('data-route')")
                self.assertEqual(active, route)
        with self.subTest(route="unknown"):
            shell.js("location.hash = '#/nowhere'; true")
            spin(lambda: shell.js("location.hash") == "#/home", 5, "the fallback to #/home")
            self.assertEqual(shell.visible_view(), "/home")
        with self.subTest(route="event only"):
            shell.js("window.dispatchEvent(new CustomEvent('larkspire:show-route', {detail: '#/help'})); true")
            spin(lambda: shell.visible_view() == "/help", 5, "the routed view")
        with self.subTest(route="the shell's route script"):
            shell.js("(function (route) { window.larkspireRouteRequested = route;"
                     " try { window.dispatchEvent(new CustomEvent('larkspire:show-route', { detail: route })); }"
                     " catch (e) {} location.hash = route; })('#/tasks'); true")
            spin(lambda: shell.visible_view() == "/tasks", 5, "the routed view")
            shell.wait_for("document.querySelectorAll('#jobs li').length >= 1")

    def test_setup_wizard(self):
        shell = Shell(self, self.service, cookie=self.service.token)
        self.assertIsNone(shell.js("document.getElementById('setup-wizard')"))
        shell.js("window.dispatchEvent(new CustomEvent('larkspire:setup-wizard')); true")
        shell.wait_for("document.getElementById('setup-wizard')")
        shell.js("document.querySelector('#setup-wizard [data-command=\"importData\"]').click(); true")
        spin(lambda: shell.commands() == ["importData"], 5, "the importData message")
        shell.js("document.querySelector('[data-wizard-close]').click(); true")
        shell.wait_for("!document.getElementById('setup-wizard')")

    def test_requests_made_before_the_page_started(self):
        # The shell runs its scripts before the page's own script when the page was still loading.
        shell = Shell(self, self.service, cookie=self.service.token, route=None,
                      before_start="window.larkspireRouteRequested = '#/help'; window.larkspireSetupRequested = true;")
        shell.wait_for("document.getElementById('setup-wizard')")
        self.assertEqual(shell.visible_view(), "/help")
        self.assertEqual(shell.js("location.hash"), "#/help")

    def test_desktop_object_is_shown(self):
        version = '1.2.3 "beta" \\ 测试'
        shell = Shell(self, self.service, cookie=self.service.token, desktop_version=version, route="/settings")
        facts = shell.js("document.getElementById('desktop-facts').textContent")
        self.assertIn(version, facts)
        self.assertIn("~/.local/share/Larkspire", facts)
        self.assertIn("backend.log", facts)
        self.assertIn(version, shell.js("document.getElementById('edition').textContent"))

    def test_sync_market_event_records_a_run(self):
        shell = Shell(self, self.service, cookie=self.service.token, route="/tasks")
        before = len(self.service.request("/api/tasks").json()["runs"])
        shell.js("window.dispatchEvent(new Event('larkspire:sync-market')); void 0; true")
        shell.wait_for("document.getElementById('sync-note').textContent.indexOf('已同步') >= 0")
        self.assertEqual(len(self.service.request("/api/tasks").json()["runs"]), before + 1)
        shell.wait_for("document.getElementById('runs').textContent.indexOf('market-sync') >= 0")

    def test_drag_regions(self):
        shell = Shell(self, self.service, cookie=self.service.token)
        spin(lambda: shell.regions(), 5, "a regions message")
        width = shell.js("window.innerWidth")
        expected_holes = shell.js(
            "Array.from(document.querySelectorAll('.main > .topbar button')).map(b => { const r = b.getBoundingClientRect();"
            " return [Math.round(r.left) - 3, Math.round(r.top) - 3, Math.round(r.width) + 6, Math.round(r.height) + 6]; })")
        padding = shell.js("Math.round(parseFloat(getComputedStyle(document.querySelector('.sidebar')).paddingTop))")
        sidebar = shell.js("Math.round(document.querySelector('.sidebar').getBoundingClientRect().width)")

        def last():
            return {k: v for k, v in shell.regions()[-1].items() if k != "type"}

        normal = {"drag": [[0, 0, sidebar, padding], [sidebar, 0, width - sidebar, 58]], "hole": expected_holes,
                  "row": 58, "mainLeft": sidebar, "topbarBottom": 58}
        cases = [
            ("normal", "true", normal),
            ("setup wizard covers the window", "window.dispatchEvent(new CustomEvent('larkspire:setup-wizard')); true",
             {"drag": [[0, 0, width, 38]], "hole": [], "row": 0, "mainLeft": 0, "topbarBottom": 38}),
            ("full screen", "document.documentElement.classList.add('desk-fullscreen'); true",
             {"drag": [], "hole": [], "row": 0, "mainLeft": 0, "topbarBottom": 38}),
            ("wizard closed in full screen", "document.querySelector('[data-wizard-close]').click(); true",
             {"drag": [], "hole": [], "row": 0, "mainLeft": sidebar, "topbarBottom": 58}),
            ("back from full screen", "document.documentElement.classList.remove('desk-fullscreen'); true", normal),
        ]
        for label, script, expected in cases:
            with self.subTest(case=label):
                shell.js(script)
                spin(lambda: last() == expected, 5, f"regions {expected}, last {last()}")
        self.assertEqual(len(expected_holes), 1, "the refresh button is the top bar's one control")
        count = len(shell.regions())
        shell.js("window.dispatchEvent(new Event('resize')); true")
        pump(0.3)
        self.assertEqual(len(shell.regions()), count, "an unchanged layout posts nothing new")


if __name__ == "__main__":
    unittest.main()
