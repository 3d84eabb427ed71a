"""The fault engine: rules that match requests, and the actions they apply.

A rule matches by listener label, path, command (case-blind), method, a
query substring and, with `with_changes`, whether a put request carries
change items; `skip` lets that many matches pass first and `count` (1; -1
for until cleared) limits how many it hits. The first rule that matches and
has count left applies; the others wait for later requests. `delay_s` waits
before everything else. A rule names one action, or a list of actions of
different phases that work together. `hold` keeps a matching request, its
body read, until the admin API releases the rule (or its `seconds`, 300,
run out), then lets it through: a test decides when a late request lands,
also after its client is gone (the service had it). `delay_s` stands for a
slow link instead: a request whose client hung up during the delay never
arrives (it is not handled, and gets no reply).
`hold_reply` lets the handler run at once and keeps its reply the same way:
the client learns late what the service held when the request came, as
when a reply is on its way while another device's change lands.

An action works in one or more of three phases, each a table of small
functions keyed by the action's name:
- BEFORE the handler: returns the reply that replaces the handler's, NO_REPLY
  to skip both handler and reply, or None to let the handler run;
- AFTER the handler (when it ran): returns the reply to send instead;
- SEND: writes the reply (or hangs up) in place of the plain write, and
  returns the number of body bytes written.
A fourth kind acts inside the handler, which asks for it by name with
in_handler(): `resume` (the value a resume query answers), `put_code` and
`item_error` (the put family), and `page_upto` (a history page as it stood
at `hist_id`: a client that has not yet taken later changes in)."""
import base64
import gzip
import json
import threading
import time

from . import filebody
from .wire import Reply, api_error

NO_REPLY = object()


HOLD_LIMIT_S = 300


class Faults:
    def __init__(self):
        self.lock = threading.Lock()
        self.rules = []
        self.next_id = 1
        # Requests a `hold` rule keeps: how many per rule id, and a release
        # count per id that a held request waits to see change.
        self.changed = threading.Condition(self.lock)
        self.held = {}
        self.releases = {}

    def add(self, rules):
        for r in rules:
            check(r)
        ids = []
        with self.lock:
            for r in rules:
                r = dict(r)
                r["id"] = self.next_id
                r.setdefault("skip", 0)
                r.setdefault("count", 1)
                r["hits"] = 0
                self.next_id += 1
                self.rules.append(r)
                ids.append(r["id"])
        return ids

    def list(self):
        with self.lock:
            return [dict(r, held=self.held.get(r["id"], 0)) for r in self.rules]

    def clear(self):
        """Drops the rules; requests held by them stay held until released
        by id (or their limit), so a test can clear a rule and still choose
        when its held request lands."""
        with self.lock:
            self.rules = []

    def remove(self, rid):
        """Drops one rule, the others staying as they are (what it holds
        stays held, as with clear); whether it was there."""
        with self.lock:
            n = len(self.rules)
            self.rules = [r for r in self.rules if r["id"] != rid]
            return len(self.rules) != n

    def hold(self, rule, stop):
        """Keeps the calling request until its rule is released, the
        rule's `seconds` pass or the emulator stops."""
        rid = rule["id"]
        deadline = time.monotonic() + float(rule.get("seconds", HOLD_LIMIT_S))
        with self.changed:
            seen = self.releases.get(rid, 0)
            self.held[rid] = self.held.get(rid, 0) + 1
            try:
                while self.releases.get(rid, 0) == seen and not stop.is_set():
                    left = deadline - time.monotonic()
                    if left <= 0:
                        break
                    self.changed.wait(min(left, 0.5))
            finally:
                self.held[rid] -= 1

    def release(self, rid):
        """Lets every request held by rule rid go on; returns their number."""
        with self.changed:
            n = self.held.get(rid, 0)
            self.releases[rid] = self.releases.get(rid, 0) + 1
            self.changed.notify_all()
            return n

    def release_all(self):
        with self.changed:
            for rid in list(self.held):
                self.releases[rid] = self.releases.get(rid, 0) + 1
            self.changed.notify_all()

    @staticmethod
    def _matches(r, req):
        return (r.get("host", "*") in ("*", req.label)
                and r.get("path", req.path) == req.path
                and r.get("command", req.command).lower() == req.command.lower()
                and r.get("method", req.method).upper() == req.method
                and r.get("query_has", "") in req.raw_query
                and ("with_changes" not in r or bool(r["with_changes"]) == _carries_changes(req)))

    def take(self, req):
        """The rule that applies to this request (a copy), counted as hit."""
        with self.lock:
            for r in self.rules:
                if r["count"] == 0 or not self._matches(r, req):
                    continue
                if r["skip"] > 0:
                    r["skip"] -= 1
                    continue
                if r["count"] > 0:
                    r["count"] -= 1
                r["hits"] += 1
                return dict(r)
        return None


def _carries_changes(req):
    """Whether a put request's body holds a non-empty `changes` array."""
    try:
        body = req.json()
    except (ValueError, UnicodeDecodeError):
        return False
    return isinstance(body, dict) and isinstance(body.get("changes"), list) and len(body["changes"]) > 0


def _is_2xx(rule):
    return 200 <= int(rule["code"]) < 300


def _replacement_body(rule):
    status = int(rule.get("status", 200))
    if "json" in rule:
        return Reply.json(rule["json"], status)
    if "b64" in rule:
        return Reply(status, base64.b64decode(rule["b64"]), "application/octet-stream")
    return Reply(status, rule.get("text", "").encode(), "text/plain")


def _before_api_error(app, rule, req):
    reply = api_error(rule.get("error_code", 100), "injected error")
    if "errors" in rule:
        obj = json.loads(reply.body)
        obj["errors"] = rule["errors"]
        reply = Reply.json(obj)
    return reply


def _before_status(app, rule, req):
    if _is_2xx(rule):
        return None  # the handler's reply is kept, under this status
    return Reply(int(rule["code"]), rule.get("body", "").encode(), "text/plain", headers=rule.get("headers"))


def _after_status(app, rule, req, reply):
    reply.status = int(rule["code"])
    reply.headers.update(rule.get("headers") or {})
    return reply


def _after_malformed(app, rule, req, reply):
    return Reply(200, reply.body[: len(reply.body) // 2], "application/json")


def _after_pad(app, rule, req, reply):
    # Blanks after a JSON text leave it valid JSON.
    reply.body += b" " * max(0, int(rule["size"]) - len(reply.body))
    return reply


def gzip_reply(reply):
    reply.body = gzip.compress(filebody.whole(reply.body))
    reply.headers["Content-Encoding"] = "gzip"
    return reply


def _before_hold(app, rule, req):
    app.faults.hold(rule, app.stop)
    return None


BEFORE = {
    "hold": _before_hold,
    "drop": lambda app, rule, req: NO_REPLY,
    "reset": lambda app, rule, req: NO_REPLY,
    "api_error": _before_api_error,
    "body": lambda app, rule, req: None if rule.get("run_handler") else _replacement_body(rule),
    "status": _before_status,
}

def _after_hold(app, rule, req, reply):
    app.faults.hold(rule, app.stop)
    return reply


def _after_flip(app, rule, req, reply):
    # Blob replies only: a JSON or text reply is left as it is.
    off = int(rule["offset"])
    if reply.ctype == "application/octet-stream" and 0 <= off < len(reply.body):
        body = bytearray(reply.body)
        body[off] ^= 0x01
        reply.body = bytes(body)
    return reply


FOOTER_LEN = 4096


def _after_footer(app, rule, req, reply):
    """The last 4,096 bytes of a batched download replaced by the given text,
    padded with blanks."""
    text = rule["text"].encode()
    if reply.ctype == "application/octet-stream" and len(reply.body) >= FOOTER_LEN:
        reply.body = reply.body[:-FOOTER_LEN] + text[:FOOTER_LEN].ljust(FOOTER_LEN, b" ")
    return reply


AFTER = {
    "hold_reply": _after_hold,
    "status": _after_status,
    "flip": _after_flip,
    "footer": _after_footer,
    "body": lambda app, rule, req, reply: _replacement_body(rule),
    "malformed": _after_malformed,
    "pad": _after_pad,
    "gzip": lambda app, rule, req, reply: gzip_reply(reply),
}


# Actions a handler applies itself.
HANDLER = ("resume", "put_code", "item_error", "page_upto")


def in_handler(req, action):
    """The request's fault rule when it names this handler-phase action."""
    return req.rule if action in _actions(req.rule) else None


def _send_drop(conn, rule, reply):
    conn.hang_up()
    return 0


def _send_reset(conn, rule, reply):
    conn.hang_up(reset=True)
    return 0


def _send_cut(conn, rule, reply):
    conn.send_head(reply, close=True)
    return conn.write(reply.body[: int(rule["bytes"])])


def _send_stall(conn, rule, reply):
    close = bool(rule.get("then_close"))
    conn.send_head(reply, close=close)
    conn.flush()
    conn.wait(float(rule["seconds"]))
    return 0 if close else conn.write(reply.body)


def _send_slow(conn, rule, reply):
    bps = max(1, int(rule["bps"]))
    step = max(1, bps // 20)  # twenty writes a second
    conn.send_head(reply)
    conn.flush()
    t0, sent = time.monotonic(), 0
    while sent < len(reply.body):
        n = conn.write(reply.body[sent:sent + step])
        if n == 0:
            break
        sent += n
        conn.wait(t0 + sent / bps - time.monotonic())
    return sent


SEND = {
    "drop": _send_drop,
    "reset": _send_reset,
    "cut": _send_cut,
    "stall": _send_stall,
    "slow": _send_slow,
}


def _actions(rule):
    """A rule's actions: one name, or a list of them for actions of
    different phases that work together (a padded reply sent slowly)."""
    a = rule.get("action") if rule else None
    return [] if a is None else [a] if isinstance(a, str) else list(a)


def delays(rule):
    """Whether the rule delays its request before the handler (`delay_s`):
    a slow link, on which a request whose client gives up meanwhile never
    arrives."""
    return bool(rule) and bool(rule.get("delay_s"))


def check(rule):
    unknown = [a for a in _actions(rule) if a not in BEFORE and a not in AFTER and a not in SEND
               and a not in HANDLER]
    if unknown:
        raise ValueError(f"unknown fault action {', '.join(map(str, unknown))}")
    if sum(a in SEND for a in _actions(rule)) > 1:
        raise ValueError("more than one action of the sending phase")


def before(app, rule, req):
    for a in _actions(rule):
        out = BEFORE[a](app, rule, req) if a in BEFORE else None
        if out is not None:
            return out
    return None


def after(app, rule, req, reply):
    for a in _actions(rule):
        if a in AFTER:
            if a != "status":  # the others change or replace the body: a blob's is read whole
                reply.body = filebody.whole(reply.body)
            reply = AFTER[a](app, rule, req, reply)
    return reply


def send(conn, rule, reply):
    for a in _actions(rule):
        if a in SEND:
            return SEND[a](conn, rule, reply)
    conn.send_head(reply)
    return conn.write(reply.body)
