"""The request log: one JSON line per request in `requests.jsonl`, for tests
to check what the client sent and what it was answered. It holds test
credentials (device signatures, keys in bodies) and lives only in the test
run's temporary directory. Also the per-listener call counters. Both are
written before the reply is sent, so a client that has its reply finds it
counted and logged; `ms` is the time until the reply was ready."""
import hashlib
import json
import re
import threading
import time

PROGRESS_RE = re.compile(r"^2(,-?\d+){15}$")
LOGGED_HEADERS = ("X-Zelvo-Progress", "Expect", "Content-Type", "Content-Length", "Accept-Encoding")


def body_summary(req):
    """Parsed JSON; for multipart bodies each part's name, file name, length
    and CRC-32, plus the parsed `json` part; length and SHA-1 of any other."""
    if req.parts is not None:
        out = {"parts": []}
        for p in req.parts:
            entry = {"name": p.name, "len": len(p.view), "crc32": "%08x" % p.crc32()}
            if p.filename is not None:
                entry["filename"] = p.filename
            out["parts"].append(entry)
        try:
            out["json"] = json.loads(req.part("json").data)
        except (AttributeError, ValueError):
            pass  # no json part, or one that does not parse
        return out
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
            **({"loc_text": req.loc_text} if hasattr(req, "loc_text") else {}),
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


class Stats:
    """Calls per listener label and command: requests, statuses, and the body
    bytes of requests and replies."""

    def __init__(self):
        self.lock = threading.Lock()
        self.calls = {}

    def count(self, req, status, bytes_out):
        key = req.command.lower() if req.command else req.path
        with self.lock:
            c = self.calls.setdefault(req.label, {}).setdefault(
                key, {"requests": 0, "statuses": {}, "bytes_in": 0, "bytes_out": 0})
            c["requests"] += 1
            if status is not None:
                c["statuses"][str(status)] = c["statuses"].get(str(status), 0) + 1
            c["bytes_in"] += len(req.body)
            c["bytes_out"] += bytes_out

    def snapshot(self):
        with self.lock:
            return json.loads(json.dumps(self.calls))

    def clear(self):
        with self.lock:
            self.calls = {}
