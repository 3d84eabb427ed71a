"""Small commands: health, the availability test, and the update packages
under `/download/` with their published digests."""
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


ROUTES = [
    ("POST", "/api.php", "health", health),
    (("GET", "POST"), "/isup", None, isup),
    ("GET", "/download/*", None, download),
]

# What the plain-HTTP listener serves.
HTTP_ROUTES = [("GET", "/download/*", None, download)]
