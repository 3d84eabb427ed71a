"""Listeners, TLS, HTTP parsing and routing, the fault engine and the request log."""
import hashlib
import json
import re
import socket
import ssl
import threading
import time
import traceback
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PROGRESS_RE = re.compile(r"^2(,-?\d+){15}$")
LOGGED_HEADERS = ("X-Zelvo-Progress", "Expect", "Content-Type", "Content-Length", "Accept-Encoding")


class Reply:
    """What a handler answers: status, body bytes, content type, extra headers."""

    def __init__(self, status=200, body=b"", ctype="application/json", headers=None, error=None):
        self.status, self.body, self.ctype = status, body, ctype
        self.headers = headers or {}
        self.error = error  # the API error_code sent, for the log

    @staticmethod
    def json(obj, status=200):
        return Reply(status, json.dumps(obj, separators=(",", ":")).encode(), "application/json",
                     error=obj.get("error_code") if isinstance(obj, dict) and obj.get("success") == 0 else None)

    @staticmethod
    def text(text, status=200, ctype="text/plain"):
        return Reply(status, text.encode(), ctype)


def api_error(code, msg, long_msg=None, **extra):
    obj = {"success": 0, "error_code": code,
           "errors": [{"error_msg": msg, "error_long_msg": long_msg or msg, "error_display": 1}]}
    obj.update(extra)
    return Reply.json(obj)


class Request:
    def __init__(self, label, method, path, query, headers, body):
        self.label, self.method, self.path, self.query = label, method, path, query
        self.headers, self.body = headers, body
        self.command = query.get("command", "")
        self._json = None

    def json(self):
        if self._json is None:
            self._json = json.loads(self.body.decode("utf-8"))
        return self._json


class Faults:
    """Fault rules (§7.1): the first matching rule with count left applies."""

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
        if r.get("host", "*") not in ("*", req.label):
            return False
        if "path" in r and r["path"] != req.path:
            return False
        if "command" in r and r["command"].lower() != req.command.lower():
            return False
        if "method" in r and r["method"].upper() != req.method:
            return False
        if "query_has" in r and r["query_has"] not in req.raw_query:
            return False
        return True

    def take(self, req):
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


class RequestLog:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.seq = 0
        open(path, "a").close()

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


def _body_summary(req):
    if not req.body:
        return None
    try:
        return req.json()
    except ValueError:
        return {"len": len(req.body), "sha1": hashlib.sha1(req.body).hexdigest()}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "zelvo-service"

    def log_message(self, fmt, *args):  # diagnostics go to service.log instead
        pass

    def _serve(self):
        srv = self.server
        t0 = time.time()
        parsed = urllib.parse.urlsplit(self.path)
        path = re.sub(r"/+", "/", parsed.path)
        query = dict(urllib.parse.parse_qsl(parsed.query, keep_blank_values=True))
        length = int(self.headers.get("Content-Length") or 0)
        if length > srv.app.knobs.get("max_body", 64 << 20):
            self.close_connection = True
            return self._send(Reply.text("too large", 413), None, t0, None)
        body = self.rfile.read(length) if length else b""
        req = Request(srv.label, self.command, path, query, self.headers, body)
        req.raw_query = parsed.query
        fault = srv.app.faults.take(req) if not srv.admin else None
        if fault and fault.get("delay_s"):
            time.sleep(float(fault["delay_s"]))
        action = fault.get("action") if fault else None
        if action == "drop":
            self.close_connection = True
            self._log(req, None, 0, fault, t0)
            return
        reply = None
        if action == "api_error":
            reply = api_error(fault.get("error_code", 100), "injected error")
            if "errors" in fault:
                obj = json.loads(reply.body)
                obj["errors"] = fault["errors"]
                reply = Reply.json(obj)
        elif action == "body" and not fault.get("run_handler"):
            reply = self._fault_body(fault)
        elif action == "status" and not 200 <= int(fault["code"]) < 300:
            reply = Reply(int(fault["code"]), fault.get("body", "").encode(), "text/plain",
                          headers=fault.get("headers"))
        if reply is None:
            try:
                reply = srv.app.route(req, srv.admin)
            except Exception:
                srv.app.diag("handler failed:\n" + traceback.format_exc())
                reply = Reply.text("internal error", 500)
            if action == "body":
                reply = self._fault_body(fault)
            elif action == "status":
                reply.status = int(fault["code"])
            elif action == "malformed":
                reply = Reply(200, reply.body[: len(reply.body) // 2], "application/json")
        cut = int(fault["bytes"]) if action == "cut" else None
        self._send(reply, req, t0, fault, cut)

    @staticmethod
    def _fault_body(fault):
        status = int(fault.get("status", 200))
        if "json" in fault:
            return Reply.json(fault["json"], status)
        if "b64" in fault:
            import base64
            return Reply(status, base64.b64decode(fault["b64"]), "application/octet-stream")
        return Reply(status, fault.get("text", "").encode(), "text/plain")

    def _send(self, reply, req, t0, fault, cut=None):
        try:
            self.send_response(reply.status)
            self.send_header("Content-Type", reply.ctype)
            self.send_header("Content-Length", str(len(reply.body)))
            for k, v in reply.headers.items():
                self.send_header(k, v)
            if cut is not None:
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            self.wfile.write(reply.body if cut is None else reply.body[:cut])
            self.wfile.flush()
        except OSError:
            self.close_connection = True
        if req is not None:
            self._log(req, reply, len(reply.body), fault, t0)

    def _log(self, req, reply, reply_len, fault, t0):
        if self.server.admin:
            return
        progress = req.headers.get("X-Zelvo-Progress")
        entry = {
            "t": int(time.time()), "host": req.label, "method": req.method, "path": req.path,
            "command": req.command, "query": req.query,
            "headers": {h: req.headers.get(h) for h in LOGGED_HEADERS if req.headers.get(h) is not None},
            "progress_ok": None if progress is None else bool(PROGRESS_RE.match(progress)),
            "body": _body_summary(req),
            "status": reply.status if reply else None, "reply_len": reply_len,
            "fault": fault["id"] if fault else None, "ms": int((time.time() - t0) * 1000),
            "error": reply.error if reply else None,
        }
        self.server.app.reqlog.append(entry)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _serve


class Listener(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, app, label, tls_ctx=None, admin=False, port=0):
        self.app, self.label, self.tls_ctx, self.admin = app, label, tls_ctx, admin
        super().__init__(("127.0.0.1", port), Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs in the connection's own thread, so a client
        # that never completes it cannot hold up the accept loop.
        if self.tls_ctx is not None:
            request.settimeout(10)
            try:
                request = self.tls_ctx.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                try:
                    request.close()
                except OSError:
                    pass
                return
            request.settimeout(None)
        super().finish_request(request, client_address)

    def start(self):
        t = threading.Thread(target=self.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
        t.start()
        return self


def tls_context(certdir, name):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(f"{certdir}/{name}.pem", f"{certdir}/{name}.key")
    return ctx


def free_port_of(listener):
    return listener.server_address[1]


__all__ = ["Reply", "Request", "Faults", "RequestLog", "Listener", "tls_context", "api_error", "socket"]
