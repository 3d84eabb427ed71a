"""Small commands: health, the availability test, the update packages
under `/download/` with their published digests, and the web panel's pages
(one line each; the `/dl/` page of links lives with the links)."""
import binascii
import hashlib
import json
import os
import time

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


def _dump_name(name):
    """A base name to store a payload under, or None: never a path."""
    if not isinstance(name, str) or not name or "/" in name or "\0" in name or name in (".", ".."):
        return None
    return name


def debugdump(app, req):
    """A debug report: parts payload<i> (gzip files) and json, the array of
    their base names. Stored under debugdumps/<n>/<name>; a name that is a
    path, or a count that does not match, gets 400 and stores nothing."""
    if req.parts is None:
        return Reply.text("not a multipart body", 400)
    part = req.part("json")
    try:
        names = json.loads(part.data) if part is not None else None
    except (ValueError, UnicodeDecodeError):
        names = None
    if not isinstance(names, list) or any(_dump_name(n) is None for n in names) or len(set(names)) != len(names):
        return Reply.text("json part is not an array of distinct base names", 400)
    payloads = {p.name: p.data for p in req.parts if p.name != "json"}
    if sorted(payloads) != sorted(f"payload{i}" for i in range(len(names))):
        return Reply.text("payload parts do not match the names", 400)

    def num(key):
        v = req.query.get(key)
        return int(v) if v and v.lstrip("-").isdigit() else None

    with app.store.tx() as db:
        cur = db.execute("INSERT INTO debugdumps (user_id, device_id, names, created_us) VALUES (?, ?, ?, ?)",
                         (num("userid"), num("deviceid"), json.dumps(names), int(time.time() * 1e6)))
        d = os.path.join(app.store.debugdump_dir, str(cur.lastrowid))
        os.makedirs(d, exist_ok=True)
        for i, name in enumerate(names):
            with open(os.path.join(d, name), "wb") as f:
                f.write(payloads[f"payload{i}"])
        db.execute("UPDATE debugdumps SET dir = ? WHERE id = ?", (os.path.abspath(d), cur.lastrowid))
    return Reply.json({"success": 1})


ROUTES = [
    ("POST", "/api.php", "health", health),
    ("POST", "/upload.fcgi", "debugdump", debugdump),
    (("GET", "POST"), "/isup", None, isup),
    ("GET", "/download/*", None, download),
] + [("GET", page, None, web_page) for page in WEB_PAGES]

# What the plain-HTTP listener serves.
HTTP_ROUTES = [("GET", "/download/*", None, download)]
