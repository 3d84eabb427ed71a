"""Admin API on its own plain-HTTP loopback listener (§7): ready file, faults,
knobs, request log, reset, quit, and the account fixture."""
import json
import os
import time

import zcrypto

from .wire import Reply

DEFAULT_KNOBS = {"max_body": 64 << 20, "id_base": 100001, "hist_base": 1}


def _json_body(req):
    return json.loads(req.body.decode() or "{}")


def fixture_account(app, req):
    args = _json_body(req)
    email = args["email"].lower()
    password = args.get("password", "secret-" + zcrypto.rand_key(6))
    priv, pub = zcrypto.rsa_pair()
    meta_key = zcrypto.rand_key(64)
    share_key = zcrypto.rand_key(64)
    int_value = zcrypto.rand_key(32)
    int_name = os.urandom(16).hex()
    devsig = zcrypto.rand_key(48)
    lhash = zcrypto.login_hash(password)
    now = int(time.time() * 1e6)
    with app.store.tx() as db:
        user_id, device_id = app.store.next_id(), app.store.next_id()
        sync_id, web_sync_id, share_id = app.store.next_id(), app.store.next_id(), app.store.next_id()
        db.execute("INSERT INTO users (user_id, email, login_hash, salt, enc_meta_key, enc_priv_key, pub_key, "
                   "sync_id, web_sync_id, root_share_id, disklimit, created_us) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
                   (user_id, email, lhash, lhash[:29], zcrypto.seal30(password, meta_key),
                    zcrypto.seal30(password, priv), pub, sync_id, web_sync_id, share_id,
                    int(args.get("disklimit", 0)), now))
        db.execute("INSERT INTO devices (device_id, user_id, device_sig, name_b64, version, devicetype_id, "
                   "created_us) VALUES (?,?,?,?,?,?,?)", (device_id, user_id, devsig, "", "fixture", 2, now))
        db.execute("INSERT INTO intkeys VALUES (?,?,?,?)", (int_name, int_value, user_id, device_id))
        db.execute("INSERT INTO shares VALUES (?,?,?,?,1)", (share_id, user_id, "root", sync_id))
        db.execute("INSERT INTO fixture_secrets VALUES (?,?,?,?,?,?)",
                   (user_id, password, meta_key, priv, int_value, json.dumps({str(share_id): share_key})))
    prefs = {
        "privkey": zcrypto.seal30(int_value, priv),
        "metakey": zcrypto.seal30(int_value, meta_key),
        "devicesig": zcrypto.seal30(int_value, devsig),
        "pubkey": pub, "intkeyname": int_name, "rootsyncid": str(sync_id), "websyncid": str(web_sync_id),
        "userid": str(user_id), "deviceid": str(device_id), "username": email,
    }
    return Reply.json({
        "success": 1, "user_id": user_id, "device_id": device_id, "sync_id": sync_id,
        "web_sync_id": web_sync_id, "share_id": share_id, "device_sig_b64": devsig, "password": password,
        "meta_key": meta_key, "priv_key": priv, "pub_key": pub, "share_key": share_key,
        "internalkey_name": int_name, "internalkey_value": int_value, "prefs": prefs,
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
    app.knobs.update(_json_body(req))
    return knobs_get(app, req)


def log(app, req):
    q = req.query
    lines = app.reqlog.read(int(q.get("since") or 0), q.get("command"), q.get("host"),
                            int(q["limit"]) if q.get("limit") else None)
    return Reply.json({"success": 1, "lines": lines})


def reset(app, req):
    app.store.reset()
    app.faults.clear()
    app.knobs.clear()
    app.knobs.update(DEFAULT_KNOBS)
    app.knobs.update(_json_body(req).get("knobs", {}))
    app.reqlog.truncate()
    return Reply.json({"success": 1})


def quit_(app, req):
    app.stop_soon()
    return Reply.json({"success": 1})


def refuse(status, text):
    return Reply.json({"success": 0, "error": text}, status)


ROUTES = [
    ("GET", "/_admin/ready", None, ready),
    ("POST", "/_admin/faults", None, faults_add),
    ("GET", "/_admin/faults", None, faults_list),
    ("DELETE", "/_admin/faults", None, faults_clear),
    ("GET", "/_admin/knobs", None, knobs_get),
    ("POST", "/_admin/knobs", None, knobs_set),
    ("GET", "/_admin/log", None, log),
    ("POST", "/_admin/reset", None, reset),
    ("POST", "/_admin/fixture/account", None, fixture_account),
    ("POST", "/_admin/quit", None, quit_),
]
