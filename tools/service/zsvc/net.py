"""Listeners, TLS and the HTTP request cycle: read the request, let a fault
rule act, route, send, log. Routing lives in routes.py, faults in faults.py,
the log in reqlog.py."""
import re
import ssl
import threading
import time
import traceback
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from . import faults
from .wire import Reply, Request


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "zelvo-service"

    def log_message(self, fmt, *args):  # diagnostics go to service.log instead
        pass

    def _serve(self):
        srv, app, t0 = self.server, self.server.app, time.time()
        req = self._read_request()
        if req is None:
            return
        rule = None if srv.admin else app.faults.take(req)
        if rule and rule.get("delay_s"):
            time.sleep(float(rule["delay_s"]))
        reply = faults.before(app, rule, req)
        if reply is None:
            reply = self._dispatch(req)
            reply = faults.after(app, rule, req, reply)
        if reply is faults.NO_REPLY:
            reply = None
        sent = faults.send(self, rule, reply)
        if not srv.admin:
            app.reqlog.record(req, reply, len(reply.body) if reply else 0, rule, t0)
        return sent

    def _read_request(self):
        parsed = urllib.parse.urlsplit(self.path)
        path = re.sub(r"/+", "/", parsed.path)
        query = dict(urllib.parse.parse_qsl(parsed.query, keep_blank_values=True))
        length = int(self.headers.get("Content-Length") or 0)
        if length > self.server.app.knobs.get("max_body", 64 << 20):
            self.send_head(Reply.text("too large", 413), close=True)
            self.write(b"too large")
            return None
        body = self.rfile.read(length) if length else b""
        return Request(self.server.label, self.command, path, query, parsed.query, self.headers, body)

    def _dispatch(self, req):
        try:
            return self.server.routes.dispatch(self.server.app, req)
        except Exception:
            self.server.app.diag("handler failed:\n" + traceback.format_exc())
            return Reply.text("internal error", 500)

    # The writing interface the fault actions use.
    def send_head(self, reply, close=False):
        try:
            self.send_response(reply.status)
            self.send_header("Content-Type", reply.ctype)
            self.send_header("Content-Length", str(len(reply.body)))
            for k, v in reply.headers.items():
                self.send_header(k, v)
            if close:
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
        except OSError:
            self.close_connection = True

    def write(self, data):
        """Writes body bytes; a vanished client ends the connection quietly."""
        try:
            self.wfile.write(data)
            self.wfile.flush()
            return len(data)
        except OSError:
            self.close_connection = True
            return 0

    def hang_up(self):
        self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _serve


class Listener(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, app, label, routes, tls_ctx=None, admin=False, port=0):
        self.app, self.label, self.routes, self.tls_ctx, self.admin = app, label, routes, tls_ctx, admin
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
