"""Small commands: health and the availability test."""
from .wire import Reply

ISUP_MARKER = "zelvo-isup-marker"


def health(app, req):
    return Reply.json({"success": 1})


def isup(app, req):
    return Reply.text(ISUP_MARKER + "\n")


ROUTES = [
    ("POST", "/api.php", "health", health),
    (("GET", "POST"), "/isup", None, isup),
]
