"""Admin API on its own plain-HTTP loopback listener: ready file, faults,
knobs, request log, statistics, hosts up and down, reset, quit, and the
account fixture."""
import json

import zcrypto

from . import account
from .wire import Reply

# Every knob with its default. Knobs of commands that come with later stages
# are kept and reported already; they take effect when their command lands.
DEFAULT_KNOBS = {
    "page_max": 10000,
    "sleep_hold_s": 15,
    "sleep_respect_timeout": True,
    "download_piece_max": 0,  # 0: the whole range
    "cachekey_len": 64,
    "dirty_reoffer_s": 30,
    "dirty_batch_max": 100,
    "keys_batch_max": 200,
    "keys_ids_as_strings": False,
    "reject_changes": False,
    "quota_enforce": True,
    "transfer_cap": None,  # or {"up_bytes": N, "down_bytes": N}
    "max_inflight": 0,  # 0: no load shedding
    "shed_status": 521,
    "changepassword_enabled": True,
    "autologin_ttl_s": 300,
    "auto_sha1": True,
    "max_changes": 2000,
    "max_body": 64 << 20,
    "id_base": 100001,  # read on an empty state only
    "hist_base": 1,  # read on an empty state only
    "gzip_replies": False,  # compress replies to requests that accept gzip
    "proxy_auth": None,  # "user:pass" for the CONNECT proxy
}


class AdminError(Exception):
    pass


def check_knobs(changes):
    unknown = sorted(set(changes) - set(DEFAULT_KNOBS))
    if unknown:
        raise AdminError("unknown knob: " + ", ".join(unknown))
    return changes


def _json_body(req):
    try:
        obj = json.loads(req.body.decode() or "{}")
    except ValueError:
        raise AdminError("body is not JSON") from None
    if not isinstance(obj, dict):
        raise AdminError("body is not a JSON object")
    return obj


def fixture_account(app, req):
    """An account made as a client's sign-up would make it, with the plain
    secrets returned and the client's cfg.db values (`prefs`)."""
    args = _json_body(req)
    email = args["email"].lower()
    z, rand = zcrypto, app.rand
    password = args.get("password") or "secret-" + z.rand_key(6, rand)
    priv, pub = z.rsa_pair()
    meta_key, share_key = z.rand_key(64, rand), z.rand_key(64, rand)
    int_name, int_value = rand(16).hex(), z.rand_key(32, rand)
    login_hash = z.login_hash(password, rand=rand)
    signup = {
        "enc_sync_root_name": z.name_seal(meta_key, "Zelvo"),
        "first_name_b64": "", "last_name_b64": "",
        "enc_password": z.rsa_encrypt(pub, password),
        "enc_share_key": z.rsa_encrypt(pub, share_key),
        "enc_meta_key": z.seal30(password, meta_key, rand),
        "enc_priv_key": z.seal30(password, priv, rand),
        "pub_key": pub,
    }
    device = {"name_b64": "", "version": "fixture", "devicetype_id": 2}
    with app.store.tx() as db:
        ids = account.sign_up(app, db, email, login_hash, signup, device, int_name, int_value)
        db.execute("UPDATE users SET disklimit = ? WHERE user_id = ?", (int(args.get("disklimit", 0)), ids["user_id"]))
        db.execute("INSERT INTO fixture_secrets VALUES (?,?,?,?,?,?)",
                   (ids["user_id"], password, meta_key, priv, int_value, json.dumps({str(ids["share_id"]): share_key})))
    prefs = {
        "privkey": z.seal30(int_value, priv, rand),
        "metakey": z.seal30(int_value, meta_key, rand),
        "devicesig": z.seal30(int_value, ids["device_sig_b64"], rand),
        "pubkey": pub, "intkeyname": int_name, "rootsyncid": str(ids["sync_id"]),
        "websyncid": str(ids["web_sync_id"]), "userid": str(ids["user_id"]), "deviceid": str(ids["device_id"]),
        "username": email,
    }
    return Reply.json({
        "success": 1, **ids, "password": password, "meta_key": meta_key, "priv_key": priv, "pub_key": pub,
        "share_key": share_key, "internalkey_name": int_name, "internalkey_value": int_value, "prefs": prefs,
    })


def ready(app, req):
    return Reply.json(app.ready)


def faults_add(app, req):
    return Reply.json({"success": 1, "ids": app.faults.add(_json_body(req).get("rules", []))})


def faults_list(app, req):
    return Reply.json({"success": 1, "rules": app.faults.list()})


def faults_clear(app, req):
    app.faults.clear()
    return Reply.json({"success": 1})


def knobs_get(app, req):
    return Reply.json({"success": 1, "knobs": app.knobs})


def knobs_set(app, req):
    app.set_knobs(check_knobs(_json_body(req)))
    return knobs_get(app, req)


def log(app, req):
    q = req.query
    lines = app.reqlog.read(int(q.get("since") or 0), q.get("command"), q.get("host"),
                            int(q["limit"]) if q.get("limit") else None)
    return Reply.json({"success": 1, "lines": lines})


def stats(app, req):
    return Reply.json({"success": 1, "calls": app.stats.snapshot(), "transfer": {}})


def hosts(app, req):
    label, up = req.subpath, _json_body(req).get("up")
    if not isinstance(up, bool):
        raise AdminError('"up" must be true or false')
    if label not in app.listeners or label == "admin":
        raise AdminError(f"no host {label!r}")
    app.set_host_up(label, up)
    return Reply.json({"success": 1, "label": label, "up": up, "port": app.port(label)})


def reset(app, req):
    knobs = check_knobs(_json_body(req).get("knobs", {}))
    app.faults.clear()
    app.knobs.clear()
    app.knobs.update(DEFAULT_KNOBS)
    app.store.reset()
    app.set_knobs(knobs)
    app.reqlog.truncate()
    app.stats.clear()
    return Reply.json({"success": 1})


def quit_(app, req):
    app.stop_soon()
    return Reply.json({"success": 1})


def refuse(status, text):
    return Reply.json({"success": 0, "error": text}, status)


def _guarded(fn):
    def run(app, req):
        try:
            return fn(app, req)
        except (AdminError, KeyError, TypeError, ValueError) as e:
            return refuse(400, f"{type(e).__name__}: {e}" if not isinstance(e, AdminError) else str(e))
    return run


ROUTES = [(m, path, None, _guarded(fn)) for m, path, fn in [
    ("GET", "/_admin/ready", ready),
    ("POST", "/_admin/faults", faults_add),
    ("GET", "/_admin/faults", faults_list),
    ("DELETE", "/_admin/faults", faults_clear),
    ("GET", "/_admin/knobs", knobs_get),
    ("POST", "/_admin/knobs", knobs_set),
    ("GET", "/_admin/log", log),
    ("GET", "/_admin/stats", stats),
    ("POST", "/_admin/hosts/*", hosts),
    ("POST", "/_admin/reset", reset),
    ("POST", "/_admin/fixture/account", fixture_account),
    ("POST", "/_admin/quit", quit_),
]]
