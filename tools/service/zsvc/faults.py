"""The fault engine: rules that match requests, and the actions they apply.

A rule matches by listener label, path, command (case-blind), method and a
query substring; `skip` lets that many matches pass first and `count` (1; -1
for until cleared) limits how many it hits. The first rule that matches and
has count left applies; the others wait for later requests. `delay_s` waits
before everything else.

An action works in one or more of three phases, each a table of small
functions keyed by the action's name:
- BEFORE the handler: returns the reply that replaces the handler's, NO_REPLY
  to skip both handler and reply, or None to let the handler run;
- AFTER the handler: returns the reply to send instead of the handler's;
- SEND: writes the reply (or hangs up) in place of the plain write, and
  returns the number of body bytes written."""
import json
import threading

from .wire import Reply, api_error

NO_REPLY = object()


class Faults:
    def __init__(self):
        self.lock = threading.Lock()
        self.rules = []
        self.next_id = 1

    def add(self, rules):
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
            return [dict(r) for r in self.rules]

    def clear(self):
        with self.lock:
            self.rules = []

    @staticmethod
    def _matches(r, req):
        return (r.get("host", "*") in ("*", req.label)
                and r.get("path", req.path) == req.path
                and r.get("command", req.command).lower() == req.command.lower()
                and r.get("method", req.method).upper() == req.method
                and r.get("query_has", "") in req.raw_query)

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


def _is_2xx(rule):
    return 200 <= int(rule["code"]) < 300


def _replacement_body(rule):
    status = int(rule.get("status", 200))
    if "json" in rule:
        return Reply.json(rule["json"], status)
    if "b64" in rule:
        import base64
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
    return reply


def _after_malformed(app, rule, req, reply):
    return Reply(200, reply.body[: len(reply.body) // 2], "application/json")


BEFORE = {
    "drop": lambda app, rule, req: NO_REPLY,
    "api_error": _before_api_error,
    "body": lambda app, rule, req: None if rule.get("run_handler") else _replacement_body(rule),
    "status": _before_status,
}

AFTER = {
    "status": _after_status,
    "body": lambda app, rule, req, reply: _replacement_body(rule),
    "malformed": _after_malformed,
}


def _send_drop(conn, rule, reply):
    conn.hang_up()
    return 0


def _send_cut(conn, rule, reply):
    conn.send_head(reply, close=True)
    return conn.write(reply.body[: int(rule["bytes"])])


SEND = {
    "drop": _send_drop,
    "cut": _send_cut,
}


def _action(rule):
    return rule.get("action") if rule else None


def before(app, rule, req):
    fn = BEFORE.get(_action(rule))
    return fn(app, rule, req) if fn else None


def after(app, rule, req, reply):
    fn = AFTER.get(_action(rule))
    return fn(app, rule, req, reply) if fn else reply


def send(conn, rule, reply):
    fn = SEND.get(_action(rule))
    if fn:
        return fn(conn, rule, reply)
    conn.send_head(reply)
    return conn.write(reply.body)
