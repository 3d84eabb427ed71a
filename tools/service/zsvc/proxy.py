"""The CONNECT proxy (`--proxy`): tunnels to the emulator's own listeners
only, so test traffic never leaves loopback. With the knob `proxy_auth`
("user:pass") a CONNECT without that Basic `Proxy-Authorization` gets 407.
Each CONNECT is logged as a request of host `proxy`; the credentials are
never logged."""
import base64
import select
import socket
import time
from http.server import BaseHTTPRequestHandler

from .wire import Reply, Request

TUNNEL_IDLE_S = 60


class ProxyHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "zelvo-proxy"

    def log_message(self, fmt, *args):
        pass

    def _refuse(self, status, text, headers=None):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(text)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(text.encode())
        self.close_connection = True

    def _allowed_target(self, target):
        app = self.server.app
        host, _, port = target.rpartition(":")
        if host != "127.0.0.1" or not port.isdigit():
            return None
        ports = {app.port(label) for label in list(app.listeners) if label != "proxy"}
        return int(port) if int(port) in ports else None

    def _authorised(self):
        want = self.server.app.knobs.get("proxy_auth")
        if not want:
            return True
        got = self.headers.get("Proxy-Authorization") or ""
        scheme, _, value = got.partition(" ")
        if scheme.lower() != "basic":
            return False
        try:
            return base64.b64decode(value.strip(), validate=True).decode("utf-8") == want
        except (ValueError, UnicodeDecodeError):
            return False

    def do_CONNECT(self):
        app, t0 = self.server.app, time.time()
        req = Request("proxy", "CONNECT", self.path, {}, "", self.headers, b"")
        port = self._allowed_target(self.path)
        if port is None:
            reply = Reply.text("only the emulator's own listeners", 403)
        elif not self._authorised():
            reply = Reply.text("proxy authentication required", 407)
        else:
            reply = Reply.text("", 200)
        app.reqlog.record(req, reply, 0, None, t0)
        app.stats.count(req, reply.status, 0)
        if reply.status == 407:
            self._refuse(407, reply.body.decode(), {"Proxy-Authenticate": 'Basic realm="zelvo-proxy"'})
            return
        if reply.status != 200:
            self._refuse(reply.status, reply.body.decode())
            return
        try:
            upstream = socket.create_connection(("127.0.0.1", port), timeout=10)
        except OSError:
            self._refuse(502, "bad gateway")
            return
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        self._tunnel(upstream)
        self.close_connection = True

    def _tunnel(self, upstream):
        """Bytes both ways until one side closes, the tunnel idles too long
        or the emulator stops."""
        client = self.connection
        stop = self.server.app.stop
        idle = time.time()
        try:
            upstream.settimeout(None)
            while not stop.is_set() and time.time() - idle < TUNNEL_IDLE_S:
                readable, _, _ = select.select([client, upstream], [], [], 0.5)
                for s in readable:
                    data = s.recv(65536)
                    if not data:
                        return
                    (upstream if s is client else client).sendall(data)
                    idle = time.time()
        except OSError:
            pass
        finally:
            upstream.close()

    def _not_connect(self):
        self._refuse(405, "CONNECT only")

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _not_connect
