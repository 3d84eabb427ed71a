"""What handlers see of HTTP: the request, the reply, and the API's error
convention."""
import json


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


class Request:
    def __init__(self, label, method, path, query, raw_query, headers, body):
        self.label, self.method, self.path, self.query = label, method, path, query
        self.raw_query, self.headers, self.body = raw_query, headers, body
        self.command = query.get("command", "")
        self.subpath = ""
        self._json = None

    def json(self):
        if self._json is None:
            self._json = json.loads(self.body.decode("utf-8"))
        return self._json
