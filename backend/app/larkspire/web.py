"""The web interface's files and the page with its session marker."""

import html
import os

_FOLDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "web")
_SESSION_MARK = "<!--larkspire-session-->"

# Everything the page loads; nothing outside this table is served.
ASSETS = {
    "/assets/app.js": ("app.js", "text/javascript; charset=utf-8"),
    "/assets/app.css": ("app.css", "text/css; charset=utf-8"),
    # Only shown inside the page's test frame (see app.js, "lk-frame-test").
    "/assets/frame-test.html": ("frame-test.html", "text/html; charset=utf-8"),
}

TOKEN_COOKIE = "larkspire_token"


def _read(name):
    with open(os.path.join(_FOLDER, name), "rb") as file:
        return file.read()


_PAGE = _read("index.html").decode("utf-8")
if _SESSION_MARK not in _PAGE:
    raise RuntimeError("index.html lacks its session marker")
_ASSET_BYTES = {path: (_read(name), kind) for path, (name, kind) in ASSETS.items()}


def asset(path):
    """(bytes, content type) of a served file, or None."""
    return _ASSET_BYTES.get(path)


def page(token, state):
    """The page; the token is handed over only when the request's cookie carried it.

    The cookie is HttpOnly, so the page's script cannot read it; the service
    checks it and gives the page the token it needs for its API requests.
    state is "ok" (token given), "missing" or "rejected".
    """
    if token is not None:
        mark = f'<meta name="larkspire-token" content="{html.escape(token, quote=True)}">'
    else:
        mark = f'<meta name="larkspire-token-state" content="{html.escape(state, quote=True)}">'
    return _PAGE.replace(_SESSION_MARK, mark, 1).encode("utf-8")


def parse_cookies(headers):
    """(name, value) pairs of Cookie header values, in order."""
    pairs = []
    for header in headers:
        for part in header.split(";"):
            name, sep, value = part.strip().partition("=")
            name = name.strip()
            if not sep or not name:
                continue
            value = value.strip()
            if len(value) >= 2 and value[0] == value[-1] == '"':
                value = value[1:-1]
            pairs.append((name, value))
    return pairs
