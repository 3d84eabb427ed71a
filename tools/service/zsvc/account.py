"""Account and device commands: address check and salt, login test,
provisioning (new and existing user), password change, internal key, web
login deposit, refresh; and the device check every authenticated command
starts with."""
import base64
import binascii
import json
import re
import time

from .wire import ApiError, Reply, json_command, malformed, member

SYNCTYPE_SYNC_ROOT = 135
SYNCTYPE_WEB_ROOT = 139
SHARETYPE_MEMBER = 1

LOGIN_HASH_RE = re.compile(r"^\$2a\$\d\d\$[./A-Za-z0-9]{53}$")
SIGNUP_MEMBERS = ("enc_sync_root_name", "first_name_b64", "last_name_b64", "enc_password", "enc_share_key",
                  "enc_meta_key", "enc_priv_key", "pub_key")

E_DEVICE = (101, "unknown or revoked device")
E_LOGIN = (102, "Could not authenticate")


def now_us():
    return int(time.time() * 1e6)


def b64decode_text(value, name):
    """The text under a base64 member, else error 100."""
    try:
        return base64.b64decode(value, validate=True).decode("utf-8", "replace")
    except (binascii.Error, ValueError):
        raise malformed(f'"{name}" is not base64') from None


def authenticate(app, db, body, req=None):
    """The (user_id, device_id) that the request's `device_sig_b64` names;
    error 101 for an unknown or revoked device. Records the device's last
    progress header."""
    sig = member(body, "device_sig_b64")
    row = db.execute("SELECT device_id, user_id, revoked FROM devices WHERE device_sig = ?", (sig,)).fetchone()
    if row is None or row["revoked"]:
        raise ApiError(*E_DEVICE)
    progress = req.headers.get("X-Zelvo-Progress") if req is not None else None
    if progress is not None:
        db.execute("UPDATE devices SET last_progress_header = ? WHERE device_id = ?", (progress, row["device_id"]))
    return row["user_id"], row["device_id"]


def user_by_email(db, email):
    return db.execute("SELECT * FROM users WHERE email = ?", (email.lower(),)).fetchone()


def add_device(app, db, user_id, device, intkey_name, intkey_value):
    """A new device of the account, with a fresh signature, and the internal
    key it registers. device: name_b64, version, devicetype_id."""
    device_id, device_sig = app.store.next_id(), app.rand_b64(48)
    db.execute("INSERT INTO devices (device_id, user_id, device_sig, name_b64, version, devicetype_id, created_us) "
               "VALUES (?,?,?,?,?,?,?)",
               (device_id, user_id, device_sig, device["name_b64"], device["version"], device["devicetype_id"],
                now_us()))
    db.execute("INSERT INTO intkeys VALUES (?,?,?,?)", (intkey_name, intkey_value, user_id, device_id))
    return device_id, device_sig


def sign_up(app, db, email, login_hash, signup, device, intkey_name, intkey_value):
    """Makes a new account inside the caller's transaction, as a sign-up
    does: the account, its sync root and web root (each with a history id
    and root-share membership), the root share with the account's key row,
    the device with a fresh signature, own-pending rows so that the device
    gets both roots back as its own, and the internal key.
    signup: the client's sign-up members (SIGNUP_MEMBERS). device: name_b64,
    version, devicetype_id."""
    s, now = app.store, now_us()
    user_id = s.next_id()
    sync_id, web_sync_id, share_id = s.next_id(), s.next_id(), s.next_id()
    db.execute("INSERT INTO users (user_id, email, login_hash, salt, enc_meta_key, enc_priv_key, pub_key, "
               "enc_password, first_name_b64, last_name_b64, sync_id, web_sync_id, root_share_id, created_us) "
               "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
               (user_id, email.lower(), login_hash, login_hash[:29], signup["enc_meta_key"], signup["enc_priv_key"],
                signup["pub_key"], signup["enc_password"], signup["first_name_b64"], signup["last_name_b64"],
                sync_id, web_sync_id, share_id, now))
    device_id, device_sig = add_device(app, db, user_id, device, intkey_name, intkey_value)
    db.execute("INSERT INTO shares VALUES (?,?,'root',?,1)", (share_id, user_id, sync_id))
    db.execute("INSERT INTO sharekeys VALUES (?,1,?,?,?)",
               (share_id, user_id, signup["enc_share_key"], f"k{share_id}.1"))
    for item, synctype, metaname in ((sync_id, SYNCTYPE_SYNC_ROOT, signup["enc_sync_root_name"]),
                                     (web_sync_id, SYNCTYPE_WEB_ROOT, "web")):
        hist = s.next_hist()
        db.execute("INSERT INTO items (sync_id, user_id, sync_pid, metaname, is_dir, synctype, active, servtime_us, "
                   "hist_id, event_device_id) VALUES (?,?,0,?,1,?,1,?,?,?)",
                   (item, user_id, metaname, synctype, now, hist, device_id))
        db.execute("INSERT INTO memberships VALUES (?,?,?)", (item, share_id, SHARETYPE_MEMBER))
        db.execute("INSERT INTO own_pending VALUES (?,?,?)", (device_id, item, hist))
    return {"user_id": user_id, "device_id": device_id, "sync_id": sync_id, "web_sync_id": web_sync_id,
            "share_id": share_id, "share_sequence": 1, "device_sig_b64": device_sig}


def root_share_key(db, user):
    """(share_id, sequence, enc_share_key) of the account's root share."""
    row = db.execute("SELECT s.share_id, s.cur_seq, k.enc_share_key FROM shares s JOIN sharekeys k "
                     "ON k.share_id = s.share_id AND k.share_seq = s.cur_seq AND k.user_id = ? "
                     "WHERE s.share_id = ?", (user["user_id"], user["root_share_id"])).fetchone()
    return (row["share_id"], row["cur_seq"], row["enc_share_key"]) if row else (0, 0, "")


@json_command
def emailexists(app, req, body):
    email = b64decode_text(member(body, "email_b64"), "email_b64")
    with app.store.tx() as db:
        user = user_by_email(db, email)
    if user is None:
        return Reply.json({"success": 1, "exists": 0})
    return Reply.json({"success": 1, "exists": 1, "salt": user["salt"]})


@json_command
def getuserkeys(app, req, body):
    username, password = member(body, "username"), member(body, "password")
    with app.store.tx() as db:
        user = user_by_email(db, username)
        if user is None and "username_b64" in body:
            user = user_by_email(db, b64decode_text(member(body, "username_b64"), "username_b64"))
    if user is None or user["login_hash"] != password:
        raise ApiError(*E_LOGIN)
    if not user["keys_present"]:
        return Reply.json({"success": 1, "user_provisioned": 0})
    return Reply.json({"success": 1, "user_provisioned": 1, "enc_meta_key": user["enc_meta_key"],
                       "enc_priv_key": user["enc_priv_key"], "pub_key": user["pub_key"]})


@json_command
def provision2(app, req, body):
    email = b64decode_text(member(body, "username_b64"), "username_b64")
    login_hash = member(body, "password")
    if not LOGIN_HASH_RE.match(login_hash):
        raise malformed('"password" is not a login hash')
    int_name, int_value = member(body, "internalkey_name"), member(body, "internalkey_value")
    dev = member(body, "device", dict)
    device = {"name_b64": member(dev, "device_name_b64"), "version": member(dev, "version"),
              "devicetype_id": dev.get("devicetype_id")}
    signup = member(body, "signup", dict, None)
    if signup is not None:
        signup = {k: member(signup, k) for k in SIGNUP_MEMBERS}
    with app.store.tx() as db:
        if db.execute("SELECT 1 FROM intkeys WHERE name = ?", (int_name,)).fetchone():
            raise ApiError(105, "internal key name already registered")
        user = user_by_email(db, email)
        if signup is not None:
            if user is not None:
                raise ApiError(104, "an account with this email address already exists")
            ids = sign_up(app, db, email, login_hash, signup, device, int_name, int_value)
            user = user_by_email(db, email)
        else:
            if user is None or user["login_hash"] != login_hash:
                raise ApiError(*E_LOGIN)
            device_id, sig = add_device(app, db, user["user_id"], device, int_name, int_value)
            ids = {"user_id": user["user_id"], "device_id": device_id, "device_sig_b64": sig}
        share_id, seq, enc_share_key = root_share_key(db, user)
    return Reply.json({"success": 1, "device_sig_b64": ids["device_sig_b64"], "user_id": user["user_id"],
                       "device_id": ids["device_id"], "sync_id": user["sync_id"] or 0,
                       "web_sync_id": user["web_sync_id"] or 0, "share_id": share_id, "share_sequence": seq,
                       "sharetype": SHARETYPE_MEMBER, "enc_share_key": enc_share_key})


@json_command
def changepassword(app, req, body):
    with app.store.tx() as db:
        user_id, _ = authenticate(app, db, body, req)
        if not app.knobs["changepassword_enabled"]:
            raise ApiError(111, "password change disabled")
        userpass = member(body, "userpass")
        if not LOGIN_HASH_RE.match(userpass):
            raise malformed('"userpass" is not a login hash')
        new = [member(body, k) for k in ("enc_password_b64", "enc_priv_key_b64", "enc_meta_key_b64")]
        db.execute("UPDATE users SET login_hash = ?, salt = ?, enc_password = ?, enc_priv_key = ?, enc_meta_key = ? "
                   "WHERE user_id = ?", (userpass, userpass[:29], *new, user_id))
        # The keys stay; only the password a fixture knew is no longer right.
        db.execute("UPDATE fixture_secrets SET password = NULL WHERE user_id = ?", (user_id,))
    return Reply.json({"success": 1})


@json_command
def getintkey(app, req, body):
    name = member(body, "internalkey_name")
    with app.store.tx() as db:
        row = db.execute("SELECT value FROM intkeys WHERE name = ?", (name,)).fetchone()
    if row is None:
        raise ApiError(110, "unknown internal key name")
    return Reply.json({"success": 1, "value": row["value"]})


@json_command
def autologinput(app, req, body):
    with app.store.tx() as db:
        _, device_id = authenticate(app, db, body, req)
        key, val = member(body, "key"), member(body, "val")
        db.execute("INSERT OR REPLACE INTO autologin VALUES (?,?,?,?,NULL)", (key, device_id, val, now_us()))
    return Reply.json({"success": 1})


def take_autologin(app, lookup_key):
    """The deposit under that key, consumed; None when there is none, it
    was read already, or it expired."""
    with app.store.tx() as db:
        row = db.execute("SELECT device_id, val, created_us FROM autologin WHERE lookup_key = ? "
                         "AND consumed_us IS NULL", (lookup_key,)).fetchone()
        if row is None:
            return None
        db.execute("UPDATE autologin SET consumed_us = ? WHERE lookup_key = ?", (now_us(), lookup_key))
    if now_us() - row["created_us"] > app.knobs["autologin_ttl_s"] * 1e6:
        return None
    return {"device_id": row["device_id"], "val": row["val"]}


def refresh_items(db, user_id, device_id, consume):
    """Queued refresh items for the device, standing ones first, each group
    in the order queued; one-shot items are marked consumed when asked."""
    rows = db.execute("SELECT id, item, standing FROM refresh_updates WHERE consumed = 0 AND "
                      "((scope = 'user' AND scope_id = ?) OR (scope = 'device' AND scope_id = ?) OR scope = 'all') "
                      "ORDER BY standing DESC, id", (user_id, device_id)).fetchall()
    if consume:
        for r in rows:
            if not r["standing"]:
                db.execute("UPDATE refresh_updates SET consumed = 1 WHERE id = ?", (r["id"],))
    return [json.loads(r["item"]) for r in rows]


@json_command
def refresh(app, req, body):
    with app.store.tx() as db:
        user_id, device_id = authenticate(app, db, body, req)
        email = db.execute("SELECT email FROM users WHERE user_id = ?", (user_id,)).fetchone()["email"]
        # The user-name query carries no sync folder, and its reply is not
        # applied: it gets the user name alone and consumes nothing.
        full = "syncdir_b64" in body
        record = {k: v for k, v in body.items() if k != "device_sig_b64"}
        record.update(host=req.label, t=int(time.time()), username_query=not full)
        if full and isinstance(body["syncdir_b64"], str):
            try:
                record["syncdir"] = base64.b64decode(body["syncdir_b64"], validate=True).decode("utf-8", "replace")
            except (binascii.Error, ValueError):
                pass  # kept as sent
        db.execute("UPDATE devices SET last_refresh = ? WHERE device_id = ?", (json.dumps(record), device_id))
        updates = [["username", base64.b64encode(email.encode()).decode(), 1]]
        if full:
            updates += refresh_items(db, user_id, device_id, consume=True)
    return Reply.json({"success": 1, "updates": updates})


ROUTES = [("POST", "/api.php", name, fn) for name, fn in [
    ("emailexists", emailexists),
    ("getuserkeys", getuserkeys),
    ("provision2", provision2),
    ("changepassword", changepassword),
    ("getintkey", getintkey),
    ("autologinput", autologinput),
    ("refresh", refresh),
]]
