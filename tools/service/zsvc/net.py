"""Listeners, TLS and the HTTP request cycle: read the request, let a fault
rule act, route, send, log. Routing lives in routes.py, faults in faults.py,
the log in reqlog.py."""
import ctypes
import errno
import fcntl
import os
import random
import re
import select
import socket
import ssl
import struct
import sys
import threading
import time
import traceback
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from . import blobs, faults, filebody
from .wire import _BOUNDARY_RE, MultipartError, Reply, Request


BODY_TIMEOUT_S = 30
REUSE_BODY_MIN = 1 << 20  # bytes from which a body is read into a kept buffer
BODY_POOL_MAX = 4  # kept buffers
STREAM_PIECE = 1 << 20  # bytes read at a time while a step's payload is streamed to its blob
STREAMED = ("uploadmultichunk", "vaultuploadmultichunk")

# Large bodies (upload steps) are read into buffers kept from one request to
# the next, whatever their connection: memory touched for the first time
# costs far more here than the copy into it.
_BODY_POOL, _BODY_POOL_LOCK = [], threading.Lock()


def _take_buffer(length):
    with _BODY_POOL_LOCK:
        for i, b in enumerate(_BODY_POOL):
            if len(b) >= length:
                return _BODY_POOL.pop(i)
        if _BODY_POOL:
            _BODY_POOL.pop(0)  # too small: dropped for a larger one
    # Room to spare: the steps of one upload differ by a few bytes.
    return bytearray(length + (length >> 3))


def _give_buffer(buf):
    with _BODY_POOL_LOCK:
        if len(_BODY_POOL) < BODY_POOL_MAX:
            _BODY_POOL.append(buf)
TRANSFER_PATHS = ("/upload.fcgi", "/proxyapi.fcgi")


class Inflight:
    """Transfers in flight per listener label, against the knob
    `max_inflight` (0: no limit)."""

    def __init__(self, knobs):
        self.knobs, self.lock, self.count = knobs, threading.Lock(), {}

    def enter(self, label):
        """Counts one in; True when that puts the label over the limit."""
        with self.lock:
            n = self.count[label] = self.count.get(label, 0) + 1
        limit = self.knobs["max_inflight"]
        return bool(limit) and n > limit

    def leave(self, label):
        with self.lock:
            self.count[label] -= 1


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "zelvo-service"

    def log_message(self, fmt, *args):  # diagnostics go to service.log instead
        pass

    def _serve(self):
        srv, app, t0 = self.server, self.server.app, time.time()
        # Transfers count as in flight from their first byte to the end of
        # their reply, so that load shedding sees uploads that overlap.
        transfer = not srv.admin and urllib.parse.urlsplit(self.path).path.endswith(TRANSFER_PATHS)
        over = transfer and app.inflight.enter(srv.label)
        try:
            req, refusal = self._read_request()
            if req is None:
                return
            if over and refusal is None:
                refusal = Reply.text("too many transfers in flight", app.knobs["shed_status"])
            req.rule = rule = None if srv.admin or refusal else app.faults.take(req)
            reply = refusal or self._reply(req, rule)
            # What a streamed step wrote and its handler did not claim is cut
            # before the client can have its reply.
            self._close_stream()
            # Logged and counted before sending: a client that has its reply
            # finds it in the log.
            if not srv.admin:
                size = len(reply.body) if reply else 0
                app.reqlog.record(req, reply, size, rule, t0)
                app.stats.count(req, reply.status if reply else None, size)
            if reply is not None or not self.close_connection:
                faults.send(self, rule, reply)
            if reply is not None and reply.status == 200:
                self._step_guess = req.next_step
        finally:
            if transfer:
                app.inflight.leave(srv.label)
            self._close_stream()
            buf, self._body_buf = getattr(self, "_body_buf", None), None
            if buf is not None:
                _give_buffer(buf)

    def _reply(self, req, rule):
        """The reply to send, or None for none at all."""
        app = self.server.app
        if rule and rule.get("delay_s"):
            self.wait(float(rule["delay_s"]))
        reply = faults.before(app, rule, req)
        if reply is None and faults.delays(rule) and self._hung_up():
            # A slow link delivers nothing of a request whose sender gave up
            # before it got through: it is never handled.
            app.diag(f"{self.server.label}: the client hung up while its request was delayed: not handled: {self.path}")
            self.hang_up()
            return None
        if reply is None:
            reply = faults.after(app, rule, req, self._dispatch(req))
            if (app.knobs["gzip_replies"] and not self.server.admin and reply.body
                    and "Content-Encoding" not in reply.headers
                    and "gzip" in (req.headers.get("Accept-Encoding") or "")):
                faults.gzip_reply(reply)
        return None if reply is faults.NO_REPLY else reply

    def _read_request(self):
        """(request, None); (request, reply) when the request is refused
        before routing; (None, None) when the connection is closed without
        a reply."""
        parsed = urllib.parse.urlsplit(self.path)
        # The admin paths are the emulator's own and may carry base64 keys,
        # whose "//" must stay.
        path = parsed.path if self.server.admin else re.sub(r"/+", "/", parsed.path)
        query = dict(urllib.parse.parse_qsl(parsed.query, keep_blank_values=True))
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            length = -1
        if length < 0 or length > self.server.app.knobs["max_body"]:
            # The body is not read: the connection cannot be used again.
            status, text = (400, "bad Content-Length") if length < 0 else (413, "too large")
            self.send_head(Reply.text(text, status), close=True)
            self.write(text.encode())
            return None, None
        body = self._read_body(length, path, query)
        if body is None:
            return None, None
        req = Request(self.server.label, self.command, path, query, parsed.query, self.headers, body)
        req.stream = getattr(self, "_stream", None)
        try:
            req.parse_parts()
        except MultipartError as e:
            return req, Reply.text(f"malformed multipart body: {e}", 400)
        if req.stream is not None and req.parts:
            req.stream.crc_head(req.parts[0])
        return req, None

    def _read_body(self, length, path, query):
        """The whole body, or None (connection closed) when it cannot be read
        to its end, so keep-alive never sees stray bytes."""
        if not length:
            return b""
        try:
            self.connection.settimeout(BODY_TIMEOUT_S)
            if length >= REUSE_BODY_MIN and not self.server.admin:
                self._body_buf = _take_buffer(length)  # given back after the reply
                body = memoryview(self._body_buf)[:length]
                got = self._read_into(body, path, query)
                body = body.toreadonly()
            else:
                body = self.rfile.read(length)
                got = len(body)
            self.connection.settimeout(None)
        except OSError:
            got = 0
        if got != length:
            self._close_stream()
            self.server.app.diag(f"{self.server.label}: body cut at {got} of {length} bytes: {self.path}")
            self.close_connection = True
            return None
        return body

    def _close_stream(self):
        stream, self._stream = getattr(self, "_stream", None), None
        if stream is not None:
            stream.close()

    def _read_into(self, body, path, query):
        """Reads the body into the kept buffer; an upload step's payload is
        written to its blob as it comes (blobs.StepStream) when its place can
        be guessed from the step before."""
        guess, self._step_guess = getattr(self, "_step_guess", None), None
        m = _BOUNDARY_RE.search(self.headers.get("Content-Type") or "")
        if guess is None or m is None or path != "/upload.fcgi" or query.get("command") not in STREAMED:
            return self.rfile.readinto(body)
        self._stream = blobs.StepStream.open(self.server.app, guess, len(body),
                                             b"--" + (m.group(1) or m.group(2)).encode())
        if self._stream is None:
            return self.rfile.readinto(body)
        got = 0
        while got < len(body):
            n = self.rfile.readinto(body[got:got + STREAM_PIECE])
            if not n:
                break
            got += n
            self._stream.feed(body, got)
        return got

    def _dispatch(self, req):
        try:
            return self.server.routes.dispatch(self.server.app, req)
        except Exception as e:
            self.server.app.diag("handler failed:\n" + traceback.format_exc())
            # The admin port serves only tests, which then show why.
            detail = f": {type(e).__name__}: {e}" if self.server.admin else ""
            return Reply.text("internal error" + detail, 500)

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
        """Writes body bytes (or a file body, in pieces); a vanished client
        ends the connection quietly."""
        try:
            if isinstance(data, filebody.FileBody):
                self.wfile.flush()
                data.send(self.connection)
            else:
                self.wfile.write(data)
                self.wfile.flush()
            return len(data)
        except filebody.ShortFile as e:
            self.server.app.diag(f"{self.server.label}: reply cut: {e}")
            self.close_connection = True
            return 0
        except OSError:
            self.close_connection = True
            return 0

    def flush(self):
        try:
            self.wfile.flush()
        except OSError:
            self.close_connection = True

    def wait(self, seconds):
        """Sleeps, ending early when the emulator stops."""
        if seconds > 0:
            self.server.app.stop.wait(seconds)

    def _hung_up(self):
        """Whether the client has closed (or reset) its end: after a whole
        request it sends nothing until its reply, so anything to read is
        its close."""
        try:
            return bool(select.select([self.connection], [], [], 0)[0])
        except (OSError, ValueError):
            return True

    def hang_up(self, reset=False):
        """Closes without a reply; with reset, by a TCP reset (SO_LINGER 0)."""
        self.close_connection = True
        if reset:
            try:
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.server.resets.add(self.connection)
            except OSError:
                pass

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _serve


_PORTS = random.SystemRandom()
# Every emulator on this machine picks its ports from the same range. A port
# is claimed by a lock file held for the life of the process, so no other
# emulator takes it while this one's host is down and its socket closed.
# A fixed place, not $TMPDIR: tests give programs private temporary folders.
_CLAIM_DIR = f"/tmp/zelvo-emulator-ports-{os.getuid()}"
_CLAIMS = {}


def _claim_port(port):
    try:
        os.makedirs(_CLAIM_DIR, mode=0o700, exist_ok=True)
        fd = os.open(os.path.join(_CLAIM_DIR, str(port)), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    except OSError:
        return True  # no claim possible: the bind alone decides, as before
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _CLAIMS[port] = fd
    return True


def _release_port(port):
    fd = _CLAIMS.pop(port, None)
    if fd is not None:
        os.close(fd)


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


class Listener(ThreadingHTTPServer):
    """One labelled port. stop() closes the listening socket and every open
    connection, so the host looks down; a new Listener on the same port
    brings it back."""
    daemon_threads = True
    allow_reuse_address = True
    # Tests open many connections at once (side-by-side cases, parallel
    # workers); socketserver's default backlog of 5 overflows on a loaded
    # machine and the kernel then resets connections.
    request_queue_size = 128

    def __init__(self, app, label, routes, tls_ctx=None, admin=False, port=0, handler=None):
        self.app, self.label, self.routes, self.tls_ctx, self.admin = app, label, routes, tls_ctx, admin
        self.conns, self.conns_lock, self.stopped = set(), threading.Lock(), False
        self.resets = set()
        self.handler = handler or Handler
        if port:
            # The old listener's port comes back. A connection it had may
            # still be closing; the port is ours, so the wait is short.
            deadline = time.monotonic() + 10
            while True:
                try:
                    super().__init__(("127.0.0.1", port), self.handler)
                    return
                except OSError as e:
                    if e.errno != errno.EADDRINUSE or time.monotonic() > deadline:
                        raise
                time.sleep(0.05)
        # A port the kernel picks comes from the range it also hands to every
        # other program's outgoing connections and listeners, so while a host
        # is down (its socket closed) another process may take its port and
        # the host could not come back. Ports below that range are never
        # handed out by the kernel.
        low = _ephemeral_low()
        for _ in range(200):
            candidate = _PORTS.randrange(max(1024, low - 12000), low)
            if candidate in _CLAIMS or not _claim_port(candidate):
                continue
            try:
                super().__init__(("127.0.0.1", candidate), self.handler)
                return
            except OSError as e:
                _release_port(candidate)
                if e.errno != errno.EADDRINUSE:
                    raise
        super().__init__(("127.0.0.1", 0), self.handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs in the connection's own thread, so a client
        # that never completes it cannot hold up the accept loop.
        conn = request
        # Headers and body leave in separate writes: without this, Nagle's
        # algorithm holds the body until the client's delayed ACK (about
        # 40 ms), which would dwarf every cost the client has.
        try:
            request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass
        if self.tls_ctx is not None:
            request.settimeout(10)
            try:
                conn = self.tls_ctx.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                try:
                    request.close()
                except OSError:
                    pass
                return
            conn.settimeout(None)
        # A connection whose handshake ends after the host went down would
        # escape the shutdown of the open ones: it is refused here.
        with self.conns_lock:
            refused = self.stopped
            if not refused:
                self.conns.add(conn)
        if refused:
            try:
                socket.socket.shutdown(conn, socket.SHUT_RDWR)
            except OSError:
                pass
            if conn is not request:
                self.shutdown_request(conn)
            return
        try:
            super().finish_request(conn, client_address)
        finally:
            with self.conns_lock:
                self.conns.discard(conn)
            if conn is not request:  # the TLS socket replaced the one the caller closes
                self.shutdown_request(conn)

    def shutdown_request(self, request):
        # A connection to reset is closed without the usual shutdown, whose
        # FIN would reach the client before the reset.
        if request in self.resets:
            self.resets.discard(request)
            self.close_request(request)
        else:
            super().shutdown_request(request)

    def start(self):
        t = threading.Thread(target=self.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
        t.start()
        return self

    def stop(self):
        if self.stopped:
            return
        self.stopped = True
        self.shutdown()
        self.server_close()
        with self.conns_lock:
            conns = list(self.conns)
        for c in conns:
            try:  # the plain socket call: TLS state belongs to the connection's thread
                socket.socket.shutdown(c, socket.SHUT_RDWR)
            except OSError:
                pass


TLS_READ_BUFFER = 256 << 10  # bytes OpenSSL reads from the socket at once


def tls_context(certdir, name):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(f"{certdir}/{name}.pem", f"{certdir}/{name}.key")
    _read_ahead(ctx)
    return ctx


def _read_ahead(ctx):
    """Lets OpenSSL read the socket ahead in large reads. By default it
    reads each TLS record's header and then its body, two system calls for
    every 16 KiB of an upload (a quarter to a third of the emulator's CPU
    on a 1 GiB one). Python offers no setting for it, so it is set on the
    context's SSL_CTX (the first member after the object header in
    CPython), and only when that pointer proves to be one: the options
    OpenSSL reports for it must be the context's."""
    try:
        libssl = ctypes.CDLL("libssl.so.3")
        get_options = libssl.SSL_CTX_get_options
        get_options.restype, get_options.argtypes = ctypes.c_uint64, [ctypes.c_void_p]
        ctrl = libssl.SSL_CTX_ctrl
        ctrl.restype, ctrl.argtypes = ctypes.c_long, [ctypes.c_void_p, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        set_len = libssl.SSL_CTX_set_default_read_buffer_len
        set_len.restype, set_len.argtypes = None, [ctypes.c_void_p, ctypes.c_size_t]
    except (OSError, AttributeError):
        return  # another OpenSSL: its defaults stay
    if sys.implementation.name != "cpython" or not ssl.OPENSSL_VERSION.startswith("OpenSSL 3."):
        return
    ptr = ctypes.c_void_p.from_address(id(ctx) + object.__basicsize__).value
    if not ptr or get_options(ptr) != ctx.options:
        return
    ssl_ctrl_set_read_ahead = 41
    ctrl(ptr, ssl_ctrl_set_read_ahead, 1, None)
    set_len(ptr, TLS_READ_BUFFER)
