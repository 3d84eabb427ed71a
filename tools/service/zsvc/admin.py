"""Admin API on its own plain-HTTP loopback listener: ready file, faults,
knobs, request log, statistics, hosts up and down, reset, quit; accounts,
devices, refresh items and web login deposits; the account and device
fixtures, and the tree fixtures (mkdir, file, delete, and rename, which
renames or moves an item in place: a state no change item makes)."""
import base64
import hashlib
import json
import os
import random
import urllib.parse

import zcrypto

from . import account, blobs, misc, put, shares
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
    # A blob named in an accepted change refuses later steps (109); off, a
    # late step cuts and rewrites it as any other.
    "item_blobs_complete": True,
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


def _prefs(rand, int_name, int_value, secrets, user, device_id, device_sig):
    """The client's cfg.db values of a provisioned device: the three secret
    options as "30:" envelopes under the internal key value."""
    z = zcrypto
    return {
        "privkey": z.seal30(int_value, secrets["priv_key_pem"], rand),
        "metakey": z.seal30(int_value, secrets["meta_key"], rand),
        "devicesig": z.seal30(int_value, device_sig, rand),
        "pubkey": user["pub_key"], "intkeyname": int_name, "rootsyncid": str(user["sync_id"]),
        "websyncid": str(user["web_sync_id"]), "userid": str(user["user_id"]), "deviceid": str(device_id),
        "username": user["email"],
    }


def _user(db, email):
    user = account.user_by_email(db, email)
    if user is None:
        raise AdminError(f"no account {email!r}")
    return user


def secrets_of(db, user_id):
    """The plain secrets the emulator knows of an account (fixture accounts,
    and client accounts after fixture/unlock), or None."""
    row = db.execute("SELECT * FROM fixture_secrets WHERE user_id = ?", (user_id,)).fetchone()
    if row is None or not row["meta_key"]:
        return None
    out = dict(row)
    out["share_keys"] = json.loads(row["share_keys"] or "{}")
    return out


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
    with app.store.tx() as db:
        if account.user_by_email(db, email) is not None:
            raise AdminError(f"account {email!r} exists")
        ids = account.sign_up(app, db, email, login_hash, signup, FIXTURE_DEVICE, int_name, int_value)
        db.execute("UPDATE users SET disklimit = ? WHERE user_id = ?", (int(args.get("disklimit", 0)), ids["user_id"]))
        db.execute("INSERT INTO fixture_secrets VALUES (?,?,?,?,?,?)",
                   (ids["user_id"], password, meta_key, priv, int_value, json.dumps({str(ids["share_id"]): share_key})))
        user = account.user_by_email(db, email)
        secrets = secrets_of(db, ids["user_id"])
    prefs = _prefs(rand, int_name, int_value, secrets, user, ids["device_id"], ids["device_sig_b64"])
    return Reply.json({
        "success": 1, **ids, "password": password, "meta_key": meta_key, "priv_key": priv, "pub_key": pub,
        "share_key": share_key, "internalkey_name": int_name, "internalkey_value": int_value, "prefs": prefs,
    })


FIXTURE_DEVICE = {"name_b64": "", "version": "fixture", "devicetype_id": 2}


def fixture_device(app, req):
    """Another device of an account, with its own internal key; `prefs` as
    for fixture/account when the emulator knows the account's secrets."""
    args, rand = _json_body(req), app.rand
    int_name, int_value = rand(16).hex(), zcrypto.rand_key(32, rand)
    with app.store.tx() as db:
        user = _user(db, args["email"])
        device_id, sig = account.add_device(app, db, user["user_id"], FIXTURE_DEVICE, int_name, int_value)
        secrets = secrets_of(db, user["user_id"])
    out = {"success": 1, "user_id": user["user_id"], "device_id": device_id, "device_sig_b64": sig,
           "internalkey_name": int_name, "internalkey_value": int_value}
    if secrets is not None:
        out["prefs"] = _prefs(rand, int_name, int_value, secrets, user, device_id, sig)
    return Reply.json(out)


def fixture_unlock(app, req):
    """Recovers the plain meta key, private key and root share key of an
    account from its envelopes under the password, so that the fixtures
    that need them work for an account a client provisioned."""
    args = _json_body(req)
    password = args["password"]
    with app.store.tx() as db:
        user = _user(db, args["email"])
        try:
            meta_key = zcrypto.open30(password, user["enc_meta_key"])
            priv = zcrypto.open30(password, user["enc_priv_key"])
        except (ValueError, TypeError):
            raise AdminError("the password does not open the account's keys") from None
        share_keys = {}
        for row in db.execute("SELECT share_id, enc_share_key FROM sharekeys WHERE user_id = ? AND share_seq = "
                              "(SELECT cur_seq FROM shares WHERE shares.share_id = sharekeys.share_id)",
                              (user["user_id"],)):
            try:
                share_keys[str(row["share_id"])] = zcrypto.rsa_decrypt(priv, row["enc_share_key"]).decode()
            except (ValueError, UnicodeDecodeError):
                pass  # not under this account's public key
        old = db.execute("SELECT int_key_value FROM fixture_secrets WHERE user_id = ?", (user["user_id"],)).fetchone()
        db.execute("INSERT OR REPLACE INTO fixture_secrets VALUES (?,?,?,?,?,?)",
                   (user["user_id"], password, meta_key, priv, old["int_key_value"] if old else None,
                    json.dumps(share_keys)))
    return Reply.json({"success": 1, "user_id": user["user_id"], "meta_key": meta_key, "priv_key": priv,
                       "share_key": share_keys.get(str(user["root_share_id"]), ""), "share_keys": share_keys})


def account_change(app, req):
    """Changes an account's disk limit and whether it has keys. An unknown
    address with a `password` makes a bare account without keys or roots
    (what getuserkeys answers with user_provisioned 0)."""
    args = _json_body(req)
    email = args["email"].lower()
    with app.store.tx() as db:
        user = account.user_by_email(db, email)
        if user is None:
            if "password" not in args:
                raise AdminError(f"no account {email!r} (give a password to make one)")
            login_hash = zcrypto.login_hash(args["password"], rand=app.rand)
            db.execute("INSERT INTO users (user_id, email, login_hash, salt, keys_present, created_us) "
                       "VALUES (?,?,?,?,0,?)", (app.store.next_id(), email, login_hash, login_hash[:29],
                                                account.now_us()))
        for k in ("disklimit", "keys_present"):
            if k in args:
                db.execute(f"UPDATE users SET {k} = ? WHERE email = ?", (int(args[k]), email))  # k: fixed list
        user = account.user_by_email(db, email)
    return Reply.json({"success": 1, "user_id": user["user_id"], "disklimit": user["disklimit"],
                       "keys_present": user["keys_present"]})


def device_change(app, req):
    revoked = _json_body(req).get("revoked")
    if not isinstance(revoked, bool):
        raise AdminError('"revoked" must be true or false')
    with app.store.tx() as db:
        n = db.execute("UPDATE devices SET revoked = ? WHERE device_id = ?", (int(revoked), int(req.subpath))).rowcount
    if not n:
        raise AdminError(f"no device {req.subpath}")
    return Reply.json({"success": 1, "device_id": int(req.subpath), "revoked": revoked})


def devices(app, req):
    with app.store.tx() as db:
        user = _user(db, req.query.get("email", ""))
        rows = db.execute("SELECT * FROM devices WHERE user_id = ? ORDER BY device_id", (user["user_id"],)).fetchall()
    return Reply.json({"success": 1, "devices": [{
        "device_id": r["device_id"], "device_sig_b64": r["device_sig"], "name_b64": r["name_b64"],
        "version": r["version"], "devicetype_id": r["devicetype_id"], "revoked": bool(r["revoked"]),
        "last_progress_header": r["last_progress_header"],
        "last_refresh": json.loads(r["last_refresh"]) if r["last_refresh"] else None,
    } for r in rows]})


def refresh_queue(app, req):
    """Queues refresh items for an account (every device) or one device.
    Items are kept exactly as given, malformed ones included."""
    args = _json_body(req)
    items = args["items"]
    if not isinstance(items, list):
        raise AdminError('"items" must be a list')
    with app.store.tx() as db:
        if "device_id" in args:
            scope, scope_id = "device", int(args["device_id"])
            if not db.execute("SELECT 1 FROM devices WHERE device_id = ?", (scope_id,)).fetchone():
                raise AdminError(f"no device {scope_id}")
        else:
            scope, scope_id = "user", _user(db, args["email"])["user_id"]
        for item in items:
            db.execute("INSERT INTO refresh_updates (scope, scope_id, item, standing) VALUES (?,?,?,?)",
                       (scope, scope_id, json.dumps(item), int(bool(args.get("standing")))))
    return Reply.json({"success": 1, "queued": len(items)})


def refresh_last(app, req):
    with app.store.tx() as db:
        row = db.execute("SELECT last_refresh FROM devices WHERE device_id = ?",
                         (int(req.query["device_id"]),)).fetchone()
    if row is None:
        raise AdminError("no such device")
    return Reply.json({"success": 1, "refresh": json.loads(row["last_refresh"]) if row["last_refresh"] else None})


def autologin(app, req):
    """The web login deposit under a lookup key (a base64 text, in the path
    as it is or percent-encoded), consumed by this read."""
    found = account.take_autologin(app, urllib.parse.unquote(req.subpath))
    if found is None:
        return refuse(404, "no deposit under this key")
    return Reply.json({"success": 1, **found})


def fixture_blob(app, req):
    """Encrypted content (and thumbnails) of an account whose secrets the
    emulator knows, under a fresh data key held for the root share."""
    args = _json_body(req)
    if "content_b64" in args:
        content = base64.b64decode(args["content_b64"], validate=True)
    else:
        content = random.Random(args.get("seed", 0)).randbytes(int(args["size"]))
    with app.store.tx() as db:
        user = _user(db, args["email"])
        secrets = secrets_of(db, user["user_id"])
        share_key = (secrets or {}).get("share_keys", {}).get(str(user["root_share_id"]))
        if not share_key:
            raise AdminError("the account's root share key is unknown: fixture/unlock first")
        out = blobs.fixture_content(app, db, user, share_key, content, bool(args.get("thumbs")))
    return Reply.json({"success": 1, **out})


def _blob_row(db, key):
    row = db.execute("SELECT * FROM blobs WHERE cachekey = ?", (key,)).fetchone()
    if row is None:
        raise AdminError(f"no blob {key!r}")
    return row


def blob_get(app, req):
    """The raw bytes of a blob; with ?meta=1 its record."""
    with app.store.tx() as db:
        row = db.execute("SELECT * FROM blobs WHERE cachekey = ?", (req.subpath,)).fetchone()
    if row is None:
        return refuse(404, "no such blob")
    if req.query.get("meta"):
        return Reply.json({"success": 1, **dict(row)})
    return Reply(200, blobs.blob_body(app, req.subpath), "application/octet-stream")


def blob_set(app, req):
    """Flags a blob rejected (dedup against it fails with 151), or flips
    one stored byte (XOR 0x01) at corrupt_offset."""
    args = _json_body(req)
    with app.store.tx() as db:
        row = _blob_row(db, req.subpath)
        if "rejected" in args:
            db.execute("UPDATE blobs SET rejected = ? WHERE blob_id = ?", (int(bool(args["rejected"])), row["blob_id"]))
        if "corrupt_offset" in args:
            off = int(args["corrupt_offset"])
            if not 0 <= off < row["enc_size"]:
                raise AdminError(f"corrupt_offset {off} outside the blob's {row['enc_size']} bytes")
            with open(blobs.blob_path(app, row["cachekey"]), "r+b") as f:
                f.seek(off)
                byte = f.read(1)[0]
                f.seek(off)
                f.write(bytes([byte ^ 0x01]))
        row = _blob_row(db, req.subpath)
    return Reply.json({"success": 1, **dict(row)})


def _device_of(db, user, args):
    """The device a fixture change is made as: the given one, else the
    account's first (the fixture device)."""
    if "device_id" in args:
        row = db.execute("SELECT device_id FROM devices WHERE device_id = ? AND user_id = ?",
                         (int(args["device_id"]), user["user_id"])).fetchone()
        if row is None:
            raise AdminError(f"no device {args['device_id']} of this account")
        return row["device_id"]
    return db.execute("SELECT MIN(device_id) FROM devices WHERE user_id = ?", (user["user_id"],)).fetchone()[0]


def _fixture_change(kind):
    def run(app, req):
        args = _json_body(req)
        content = base64.b64decode(args.get("content_b64", ""), validate=True)
        with app.store.tx() as db:
            user = _user(db, args["email"])
            secrets = secrets_of(db, user["user_id"])
            if secrets is None:
                raise AdminError("the account's keys are unknown: fixture/unlock first")
            by_id = int(args["sync_id"]) if kind == "delete" and "sync_id" in args else None
            sync_id, hist = put.fixture_change(app, db, user, secrets, _device_of(db, user, args), kind,
                                               int(args.get("parent", 0)) if by_id else int(args["parent"]),
                                               args.get("name", "") if by_id else args["name"], content,
                                               args.get("mtime_us"), by_id)
        return Reply.json({"success": 1, "sync_id": sync_id, "hist_id": hist})
    run.__name__ = "fixture_" + kind
    return run


def fixture_rename(app, req):
    """Renames or moves an item in place, keeping its id (◆): {email,
    sync_id, name?, parent?, device_id?}. The change items refuse the states
    it can make (two items of one folder with byte for byte the same name,
    an item that keeps its id under a new name or parent); a real service
    can hold them, and tests of a client need them."""
    args = _json_body(req)
    with app.store.tx() as db:
        user = _user(db, args["email"])
        secrets = secrets_of(db, user["user_id"])
        if secrets is None:
            raise AdminError("the account's keys are unknown: fixture/unlock first")
        parent = int(args["parent"]) if "parent" in args else None
        sync_id, hist = put.fixture_rename(app, db, user, secrets, _device_of(db, user, args), int(args["sync_id"]),
                                           args.get("name"), parent)
    return Reply.json({"success": 1, "sync_id": sync_id, "hist_id": hist})


def changes(app, req):
    """Applies raw change items as a device; answers their errors."""
    args = _json_body(req)
    items = args["changes"]
    if not isinstance(items, list):
        raise AdminError('"changes" must be a list')
    with app.store.tx() as db:
        row = db.execute("SELECT user_id FROM devices WHERE device_id = ?", (int(args["device_id"]),)).fetchone()
        if row is None:
            raise AdminError(f"no device {args['device_id']}")
        errors, ids = put.apply_changes(app, db, row["user_id"], int(args["device_id"]), items)
    return Reply.json({"success": 1, "errors": errors, "sync_ids": ids})


def tree(app, req):
    """The account's items in sync_id order; with plain=1 the names opened
    where the emulator knows the meta key; with sha1=1 (and plain=1) every
    file item also carries `sha1`, the digest of its plain content as the
    emulator opens it (None where it cannot)."""
    digests = {}
    with app.store.tx() as db:
        user = _user(db, req.query.get("email", ""))
        secrets = secrets_of(db, user["user_id"]) if req.query.get("plain") else None
        rows = db.execute("SELECT * FROM items WHERE user_id = ? AND hidden = 0 ORDER BY sync_id",
                          (user["user_id"],)).fetchall()
        if secrets is not None and req.query.get("sha1"):
            for r in rows:
                if not r["is_dir"] and r["blob_id"] and r["blob_id"] not in digests:
                    key = db.execute("SELECT cachekey FROM blobs WHERE blob_id = ?", (r["blob_id"],)).fetchone()
                    digests[r["blob_id"]] = (key["cachekey"] if key else None, blobs.data_keys(db, r["blob_id"]))
    # The blob files are read outside the transaction: a blob an item names
    # takes no later step (knob item_blobs_complete).
    digests = {b: (blobs.plain_sha1(app, key, envs, secrets["share_keys"]) if key else None)
               for b, (key, envs) in digests.items()}
    items = []
    for r in rows:
        name = r["metaname"]
        if secrets is not None and name.startswith("1:"):
            try:
                name = zcrypto.name_open(secrets["meta_key"], name)
            except ValueError:
                pass  # not under the meta key: left as stored
        items.append({"sync_id": r["sync_id"], "sync_pid": r["sync_pid"], "name": name, "is_dir": r["is_dir"],
                      "synctype": r["synctype"], "active": r["active"], "hist_id": r["hist_id"],
                      "blob_id": r["blob_id"], "size_bytes": r["size_bytes"], "servtime_us": r["servtime_us"]})
        if digests and not r["is_dir"]:
            items[-1]["sha1"] = digests.get(r["blob_id"])
    return Reply.json({"success": 1, "items": items})


def dirty_script(app, req):
    """Scripted dirty pages, each handed out once (again after
    dirty_reoffer_s while unanswered), verbatim."""
    args = _json_body(req)
    if not isinstance(args.get("pages"), list):
        raise AdminError('"pages" must be a list')
    with app.store.tx() as db:
        n = shares.script(db, _user(db, args["email"])["user_id"], args["pages"])
    return Reply.json({"success": 1, "queued": n})


def dirty_answers(app, req):
    with app.store.tx() as db:
        out = shares.answers(db, _user(db, req.query.get("email", ""))["user_id"])
    return Reply.json({"success": 1, "answers": out})


def share_make(app, req):
    """A generated share of a folder: its key and the re-encryption work."""
    args = _json_body(req)
    with app.store.tx() as db:
        try:
            out = shares.make_share(app, db, _user(db, args["email"]), int(args["sync_id"]))
        except shares.ShareError as e:
            raise AdminError(str(e)) from None
    return Reply.json({"success": 1, **out})


def share_offer(app, req):
    args = _json_body(req)
    with app.store.tx() as db:
        try:
            out = shares.offer(app, db, _user(db, args["email"]), args)
        except shares.ShareError as e:
            raise AdminError(str(e)) from None
    return Reply.json({"success": 1, **out})


def links(app, req):
    with app.store.tx() as db:
        out = shares.links(db, _user(db, req.query.get("email", "")))
    return Reply.json({"success": 1, "links": out})


def debugdumps(app, req):
    """The received debug reports, oldest first."""
    with app.store.tx() as db:
        rows = db.execute("SELECT * FROM debugdumps ORDER BY id").fetchall()
    return Reply.json([{"id": r["id"], "user_id": r["user_id"], "device_id": r["device_id"],
                        "names": json.loads(r["names"]), "dir": r["dir"]} for r in rows])


def ready(app, req):
    return Reply.json(app.ready)


def faults_add(app, req):
    return Reply.json({"success": 1, "ids": app.faults.add(_json_body(req).get("rules", []))})


def faults_list(app, req):
    return Reply.json({"success": 1, "rules": app.faults.list()})


def faults_release(app, req):
    """Lets the requests a `hold` rule keeps go on (the rule may be cleared
    already)."""
    rid = _json_body(req).get("id")
    if not isinstance(rid, int):
        raise AdminError('"id" must be a rule id')
    return Reply.json({"success": 1, "released": app.faults.release(rid)})


def faults_remove(app, req):
    """Drops one rule by id: a test that armed several rules at different
    times ends one of them without touching the others."""
    rid = _json_body(req).get("id")
    if not isinstance(rid, int):
        raise AdminError('"id" must be a rule id')
    return Reply.json({"success": 1, "removed": int(app.faults.remove(rid))})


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
    """Calls per label and command, this month's transfer bytes per
    account (by address), and the `sleep` requests held now."""
    with app.store.tx() as db:
        rows = db.execute("SELECT u.email, t.up_bytes, t.down_bytes FROM transfer t JOIN users u "
                          "ON u.user_id = t.user_id WHERE t.month = ?", (blobs.month(),)).fetchall()
    return Reply.json({"success": 1, "calls": app.stats.snapshot(), "transfer": {
        r["email"]: {"month": blobs.month(), "up_bytes": r["up_bytes"], "down_bytes": r["down_bytes"]} for r in rows},
        "held": put.held_count(app)})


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
    app.faults.release_all()
    app.knobs.clear()
    app.knobs.update(DEFAULT_KNOBS)
    app.store.reset()
    app.set_knobs(knobs)
    app.reqlog.truncate()
    app.stats.clear()
    return Reply.json({"success": 1})


def packages(app, req):
    """Places a package below packages/ with its digest: `sha1` "auto" (the
    default) writes "<sha1>  <name>\n", "none" removes the digest file (the
    knob `auto_sha1` then decides), any other text is written as it is.
    `announce_version` queues the standing refresh item
    ["latestversion", v, 0] for every account."""
    args = _json_body(req)
    path = misc.package_file(app, args["path"])
    if path is None or path.endswith(".sha1"):
        raise AdminError(f"bad package path: {args['path']!r}")
    content = base64.b64decode(args.get("content_b64", ""), validate=True)
    sha1 = args.get("sha1", "auto")
    if not isinstance(sha1, str):
        raise AdminError('"sha1" must be a text')
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)
    if sha1 == "none":
        if os.path.exists(path + ".sha1"):
            os.remove(path + ".sha1")
    else:
        text = f"{hashlib.sha1(content).hexdigest()}  {os.path.basename(path)}\n" if sha1 == "auto" else sha1
        with open(path + ".sha1", "wb") as f:
            f.write(text.encode())
    version = args.get("announce_version")
    if version is not None:
        with app.store.tx() as db:
            db.execute("INSERT INTO refresh_updates (scope, scope_id, item, standing) VALUES ('all', 0, ?, 1)",
                       (json.dumps(["latestversion", str(version), 0]),))
    return Reply.json({"success": 1, "sha1": hashlib.sha1(content).hexdigest()})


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
    ("POST", "/_admin/faults/release", faults_release),
    ("POST", "/_admin/faults/remove", faults_remove),
    ("GET", "/_admin/knobs", knobs_get),
    ("POST", "/_admin/knobs", knobs_set),
    ("GET", "/_admin/log", log),
    ("GET", "/_admin/stats", stats),
    ("POST", "/_admin/hosts/*", hosts),
    ("POST", "/_admin/reset", reset),
    ("POST", "/_admin/fixture/account", fixture_account),
    ("POST", "/_admin/fixture/device", fixture_device),
    ("POST", "/_admin/fixture/unlock", fixture_unlock),
    ("POST", "/_admin/account", account_change),
    ("POST", "/_admin/device/*", device_change),
    ("GET", "/_admin/devices", devices),
    ("POST", "/_admin/refresh", refresh_queue),
    ("GET", "/_admin/refresh/last", refresh_last),
    ("GET", "/_admin/autologin/*", autologin),
    ("POST", "/_admin/fixture/blob", fixture_blob),
    ("GET", "/_admin/blob/*", blob_get),
    ("POST", "/_admin/fixture/mkdir", _fixture_change("mkdir")),
    ("POST", "/_admin/fixture/file", _fixture_change("file")),
    ("POST", "/_admin/fixture/delete", _fixture_change("delete")),
    ("POST", "/_admin/fixture/rename", fixture_rename),
    ("POST", "/_admin/changes", changes),
    ("GET", "/_admin/tree", tree),
    ("POST", "/_admin/blob/*", blob_set),
    ("POST", "/_admin/packages", packages),
    ("POST", "/_admin/quit", quit_),
    ("POST", "/_admin/dirty", dirty_script),
    ("GET", "/_admin/dirty/answers", dirty_answers),
    ("POST", "/_admin/share", share_make),
    ("POST", "/_admin/share/offer", share_offer),
    ("GET", "/_admin/links", links),
    ("GET", "/_admin/debugdumps", debugdumps),
]]
