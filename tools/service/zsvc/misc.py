"""Small commands: health and the availability test."""
from .net import Reply

ISUP_MARKER = "zelvo-isup-marker"


def health(app, req):
    return Reply.json({"success": 1})


def isup(app, req):
    return Reply.text(ISUP_MARKER + "\n")


COMMANDS = {"health": health}
