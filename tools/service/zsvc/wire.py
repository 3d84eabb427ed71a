"""What handlers see of HTTP: the request with its multipart parts, the
reply, and the API's error convention."""
import json
import re
import zlib


class Reply:
    """What a handler answers: status, body bytes, content type, extra headers."""

    def __init__(self, status=200, body=b"", ctype="application/json", headers=None, error=None):
        self.status, self.body, self.ctype = status, body, ctype
        self.headers = dict(headers or {})
        self.error = error  # the API error_code sent, for the log

    @staticmethod
    def json(obj, status=200):
        return Reply(status, json.dumps(obj, separators=(",", ":")).encode(), "application/json",
                     error=obj.get("error_code") if isinstance(obj, dict) and obj.get("success") == 0 else None)

    @staticmethod
    def text(text, status=200, ctype="text/plain"):
        return Reply(status, text.encode(), ctype)


def api_error(code, msg, long_msg=None, **extra):
    """A refused API call: HTTP 200 with success 0 and the error code."""
    obj = {"success": 0, "error_code": code,
           "errors": [{"error_msg": msg, "error_long_msg": long_msg or msg, "error_display": 1}]}
    obj.update(extra)
    return Reply.json(obj)


class ApiError(Exception):
    """A refusal raised anywhere inside a command; `extra` holds members the
    client's reader requires even on failure (multichunk: "chunks")."""

    def __init__(self, code, msg, **extra):
        super().__init__(msg)
        self.code, self.msg, self.extra = code, msg, extra

    def reply(self):
        return api_error(self.code, self.msg, **self.extra)


def malformed(what):
    return ApiError(100, f"malformed request: {what}")


def json_command(fn=None, **extra):
    """Wraps a JSON command handler fn(app, req, body): the body must be a
    JSON object (else error 100), and an ApiError becomes the refusal."""
    def wrap(fn):
        def run(app, req):
            try:
                try:
                    body = req.json()
                except (ValueError, UnicodeDecodeError):
                    raise malformed("body is not JSON") from None
                if not isinstance(body, dict):
                    raise malformed("body is not a JSON object")
                return fn(app, req, body)
            except ApiError as e:
                e.extra = {**extra, **e.extra}
                return e.reply()
        run.__name__ = fn.__name__
        return run
    return wrap(fn) if fn else wrap


_TYPES = {str: "a string", int: "a number", dict: "an object", list: "an array"}


def member(obj, name, type_=str, default=...):
    """A required member of that JSON type (int: a JSON integer, not a
    boolean), else error 100; with a default, a missing member gives it."""
    if name not in obj:
        if default is not ...:
            return default
        raise malformed(f'"{name}" missing')
    v = obj[name]
    if not isinstance(v, type_) or (type_ is int and isinstance(v, bool)):
        raise malformed(f'"{name}" is not {_TYPES.get(type_, type_.__name__)}')
    return v


class MultipartError(ValueError):
    pass


class Part:
    """One part: `view` is a window on the request body (no copy: an
    upload's chunks are read, checked and written from it); `data` is
    the same bytes as an object of their own, made on first use."""

    def __init__(self, name, filename, view):
        self.name, self.filename, self.view = name, filename, view
        self._data = None
        self._crc32 = None
        self.crc_head = (0, 0)  # (n, CRC-32 of the first n bytes) when known before the parse

    @property
    def data(self):
        if self._data is None:
            self._data = bytes(self.view)
        return self._data

    def crc32(self):
        """The data's CRC-32, worked out once: the upload checks and the
        request log both read it."""
        if self._crc32 is None:
            n, crc = self.crc_head
            self._crc32 = zlib.crc32(self.view[n:], crc)
        return self._crc32


_BOUNDARY_RE = re.compile(r'boundary=(?:"([^"]+)"|([^;\s]+))', re.I)
_PARAM_RE = re.compile(r';\s*([A-Za-z]+)="([^"]*)"')


def is_multipart(ctype):
    return (ctype or "").lower().startswith("multipart/")


def parse_multipart(ctype, body):
    """The parts of a multipart body (bytes, or a memoryview from the start
    of a kept buffer), in the order sent; each part's data is a view on the
    body, not a copy. Only each part's Content-Disposition is read (its
    name, and its filename when present); anything that is not well-formed
    raises MultipartError."""
    m = _BOUNDARY_RE.search(ctype or "")
    if not m:
        raise MultipartError("no boundary in Content-Type")
    delim = b"--" + (m.group(1) or m.group(2)).encode()
    view = body if isinstance(body, memoryview) else memoryview(body)
    # Searches run on the underlying object, never past the body's end.
    buf, n = (view.obj, len(view)) if isinstance(body, memoryview) else (body, len(body))

    def at(i, k):
        return buf[i:min(i + k, n)]

    if buf.startswith(delim, 0, n):
        pos = 0
    else:  # a preamble ends with the line break before the first delimiter
        pos = buf.find(b"\r\n" + delim, 0, n)
        if pos < 0:
            raise MultipartError("no delimiter")
        pos += 2
    parts = []
    while True:
        pos += len(delim)
        if at(pos, 2) == b"--":
            return parts
        if at(pos, 2) != b"\r\n":
            raise MultipartError("bad delimiter line")
        head_end = buf.find(b"\r\n\r\n", pos, n)
        if at(pos, 4) == b"\r\n\r\n" or head_end < 0:
            raise MultipartError("part without headers")
        end = buf.find(b"\r\n" + delim, head_end + 4, n)
        if end < 0:
            raise MultipartError("part without closing delimiter")
        parts.append(_part(bytes(at(pos + 2, head_end - pos - 2)), view[head_end + 4:end]))
        pos = end + 2


def _part(head, data):
    for line in head.decode("utf-8", "replace").split("\r\n"):
        name, _, value = line.partition(":")
        if name.strip().lower() != "content-disposition":
            continue
        if value.strip().split(";")[0].strip().lower() != "form-data":
            break
        params = {k.lower(): v for k, v in _PARAM_RE.findall(value)}
        if "name" not in params:
            break
        return Part(params["name"], params.get("filename"), data)
    raise MultipartError("part without a form-data name")


class Request:
    def __init__(self, label, method, path, query, raw_query, headers, body):
        self.label, self.method, self.path, self.query = label, method, path, query
        self.raw_query, self.headers, self.body = raw_query, headers, body
        self.command = query.get("command", "")
        self.subpath = ""
        self.rule = None  # the fault rule applied to this request, if any
        self.stream = None  # an upload step's payload written while received (blobs.StepStream)
        self.next_step = None  # (cachekey, offset) where this connection's next step likely goes
        self._json = None
        self.parts = None

    def parse_parts(self):
        """Parses a multipart body into `parts`; done before routing, so a
        malformed body never reaches a handler."""
        ctype = self.headers.get("Content-Type")
        if is_multipart(ctype):
            self.parts = parse_multipart(ctype, self.body)

    def json(self):
        if self._json is None:
            self._json = json.loads(bytes(self.body).decode("utf-8"))
        return self._json

    def part(self, name):
        """The first part of that name, or None."""
        return next((p for p in self.parts or () if p.name == name), None)
