"""The request log: one JSON line per request in `requests.jsonl`, for tests
to check what the client sent and what it was answered. It holds test
credentials (device signatures, keys in bodies) and lives only in the test
run's temporary directory."""
import hashlib
import json
import re
import threading
import time

PROGRESS_RE = re.compile(r"^2(,-?\d+){15}$")
LOGGED_HEADERS = ("X-Zelvo-Progress", "Expect", "Content-Type", "Content-Length", "Accept-Encoding")


def body_summary(req):
    """Parsed JSON, or length and SHA-1 of any other body."""
    if not req.body:
        return None
    try:
        return req.json()
    except ValueError:
        return {"len": len(req.body), "sha1": hashlib.sha1(req.body).hexdigest()}


class RequestLog:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.seq = 0
        open(path, "a").close()

    def record(self, req, reply, reply_len, rule, t0):
        """Logs one request; reply is None when no reply was sent."""
        progress = req.headers.get("X-Zelvo-Progress")
        self.append({
            "t": int(time.time()), "host": req.label, "method": req.method, "path": req.path,
            "command": req.command, "query": req.query,
            "headers": {h: req.headers.get(h) for h in LOGGED_HEADERS if req.headers.get(h) is not None},
            "progress_ok": None if progress is None else bool(PROGRESS_RE.match(progress)),
            "body": body_summary(req),
            "status": reply.status if reply else None, "reply_len": reply_len,
            "fault": rule["id"] if rule else None, "ms": int((time.time() - t0) * 1000),
            "error": reply.error if reply else None,
        })

    def append(self, entry):
        with self.lock:
            self.seq += 1
            entry = {"seq": self.seq, **entry}
            with open(self.path, "a") as f:
                f.write(json.dumps(entry, separators=(",", ":")) + "\n")

    def truncate(self):
        with self.lock:
            open(self.path, "w").close()

    def read(self, since=0, command=None, host=None, limit=None):
        out = []
        with self.lock, open(self.path) as f:
            for line in f:
                e = json.loads(line)
                if e["seq"] <= since:
                    continue
                if command and e.get("command", "").lower() != command.lower():
                    continue
                if host and e.get("host") != host:
                    continue
                out.append(e)
        return out[-limit:] if limit else out
