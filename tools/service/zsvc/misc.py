"""Small commands: health, the availability test, the update packages
under `/download/` with their published digests, and the web panel's pages
(one line each; the `/dl/` page of links lives with the links)."""
import binascii
import hashlib
import os

from .wire import Reply

ISUP_MARKER = "zelvo-isup-marker"


def health(app, req):
    return Reply.json({"success": 1})


def isup(app, req):
    return Reply.text(ISUP_MARKER + "\n")


def package_file(app, rel):
    """The file below packages/ that a path names, or None when the path
    would leave that folder."""
    rel = rel.lstrip("/")
    parts = rel.split("/")
    if not rel or any(p in ("", ".", "..") for p in parts):
        return None
    return os.path.join(app.store.package_dir, *parts)


def download(app, req):
    """A package, or its digest: a placed `.sha1` file, else with the knob
    `auto_sha1` "<sha1 hex>  <base name>\n" of the package beside it.
    Redirects come only from faults."""
    path = package_file(app, req.subpath)
    if path is None:
        return Reply.text("not found", 404)
    if os.path.isfile(path):
        with open(path, "rb") as f:
            return Reply(200, f.read(), "application/octet-stream")
    if path.endswith(".sha1") and app.knobs["auto_sha1"] and os.path.isfile(path[:-5]):
        with open(path[:-5], "rb") as f:
            digest = hashlib.sha1(f.read()).hexdigest()
        return Reply.text(f"{digest}  {os.path.basename(path[:-5])}\n")
    return Reply.text("not found", 404)


# The web panel's pages that the client's addresses open.
WEB_PAGES = {"/": "web panel", "/sso": "automatic login", "/login": "login", "/main/login": "login page",
             "/terms": "terms"}


def web_page(app, req):
    """One line naming the page. The `loc` query value (the hex of the
    action the client asks for) goes into the request log decoded, as
    `loc_text`; a fragment never reaches a server."""
    loc = req.query.get("loc")
    if loc is not None:
        try:
            req.loc_text = binascii.unhexlify(loc).decode("utf-8", "replace")
        except (binascii.Error, ValueError):
            req.loc_text = None  # not hex: logged as null
    return Reply.text(WEB_PAGES[req.path] + "\n", 200, "text/html")


ROUTES = [
    ("POST", "/api.php", "health", health),
    (("GET", "POST"), "/isup", None, isup),
    ("GET", "/download/*", None, download),
] + [("GET", page, None, web_page) for page in WEB_PAGES]

# What the plain-HTTP listener serves.
HTTP_ROUTES = [("GET", "/download/*", None, download)]
