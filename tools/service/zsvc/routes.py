"""The route table: path and method to handler, and per command where the
path carries commands in its query (`/api.php?command=...`).

Each module lists what it serves in a `ROUTES` list of
(methods, path, command, handler) rows:
- methods: one method or a tuple of them;
- path: exact, or ending in "/*" for everything below it (the handler finds
  the rest in `req.subpath`);
- command: a command name (compared without regard to case), or None when the
  path alone selects the handler.
Two rows claiming the same path, method and command make start-up fail, so a
module can never shadow another one's command by being loaded later."""


class RouteConflict(Exception):
    pass


class Routes:
    def __init__(self, modules, refuse):
        """modules: (name, rows) pairs. refuse(status, text) builds the reply
        for an unknown path (404), method (405) or command (404)."""
        self.refuse = refuse
        self.paths = {}    # path -> {method: handler | {command: handler}}
        self.prefixes = {}  # "/dir/" -> the same
        self.owner = {}    # (path, method, command or None) -> module name
        for name, rows in modules:
            for methods, path, command, fn in rows:
                for m in (methods,) if isinstance(methods, str) else methods:
                    self._add(name, m.upper(), path, command, fn)

    def _add(self, module, method, path, command, fn):
        table = self.prefixes if path.endswith("/*") else self.paths
        by_method = table.setdefault(path[:-1] if path.endswith("/*") else path, {})
        slot = by_method.get(method)
        cmd = command.lower() if command is not None else None
        # A path and method either carry commands or are one handler, never both.
        if slot is not None and (cmd is None or not isinstance(slot, dict) or cmd in slot):
            rival = self.owner.get((path, method, cmd)) or ", ".join(
                sorted({m for (p, mm, _), m in self.owner.items() if (p, mm) == (path, method)}))
            raise RouteConflict(f"{method} {path} command {cmd}: claimed by {rival} and by {module}")
        self.owner[(path, method, cmd)] = module
        if cmd is None:
            by_method[method] = fn
        else:
            by_method.setdefault(method, {})[cmd] = fn

    def _find(self, req):
        by_method = self.paths.get(req.path)
        if by_method is not None:
            req.subpath = ""
            return by_method
        best = None
        for prefix in self.prefixes:
            if req.path.startswith(prefix) and (best is None or len(prefix) > len(best)):
                best = prefix
        if best is None:
            return None
        req.subpath = req.path[len(best):]
        return self.prefixes[best]

    def dispatch(self, app, req):
        by_method = self._find(req)
        if by_method is None:
            return self.refuse(404, "not found")
        fn = by_method.get(req.method)
        if fn is None:
            return self.refuse(405, "method not allowed")
        if isinstance(fn, dict):
            fn = fn.get(req.command.lower())
            if fn is None:
                return self.refuse(404, "unknown command")
        return fn(app, req)
