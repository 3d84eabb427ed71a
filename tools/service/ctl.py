#!/usr/bin/python3
"""Command-line client of the emulator's admin API, for shell tests and the
demo. Prints the admin reply; exits 1 when the reply is an HTTP error.

  ctl.py --ready D/ready.json METHOD PATH [JSON]
  ctl.py --ready D/ready.json fault add JSON     (one rule or a list of rules)
  ctl.py --ready D/ready.json fault clear
  ctl.py --ready D/ready.json fault release ID   (requests a hold rule keeps)
  ctl.py --ready D/ready.json fault remove ID    (one rule, the others kept)
  ctl.py --ready D/ready.json knobs JSON
  ctl.py --ready D/ready.json reset [JSON]
  ctl.py --ready D/ready.json log [--command C]"""
import json
import sys
import urllib.error
import urllib.parse
import urllib.request


def request(admin, method, path, body=None):
    data = None if body is None else json.dumps(json.loads(body) if isinstance(body, str) else body).encode()
    req = urllib.request.Request(admin + path, data=data, method=method.upper())
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def short_form(args):
    """(method, path, body) of a short form, or None."""
    match args:
        case ["fault", "add", rules]:
            rules = json.loads(rules)
            return "POST", "/_admin/faults", {"rules": rules if isinstance(rules, list) else [rules]}
        case ["fault", "clear"]:
            return "DELETE", "/_admin/faults", None
        case ["fault", "release", rid]:
            return "POST", "/_admin/faults/release", {"id": int(rid)}
        case ["fault", "remove", rid]:
            return "POST", "/_admin/faults/remove", {"id": int(rid)}
        case ["knobs", knobs]:
            return "POST", "/_admin/knobs", knobs
        case ["reset", *body] if len(body) <= 1:
            return "POST", "/_admin/reset", body[0] if body else "{}"
        case ["log"]:
            return "GET", "/_admin/log", None
        case ["log", "--command", command]:
            return "GET", "/_admin/log?" + urllib.parse.urlencode({"command": command}), None
        case ["debugdumps"]:
            return "GET", "/_admin/debugdumps", None
        case [method, path, *body] if path.startswith("/") and len(body) <= 1:
            return method, path, body[0] if body else None
    return None


def main(argv):
    if len(argv) < 3 or argv[0] != "--ready":
        print(__doc__, file=sys.stderr)
        return 2
    call = short_form(argv[2:])
    if call is None:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1]) as f:
        admin = json.load(f)["admin"]
    try:
        status, text = request(admin, *call)
    except ValueError as e:
        print(f"ctl.py: bad JSON: {e}", file=sys.stderr)
        return 2
    print(text)
    return 0 if status < 400 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
