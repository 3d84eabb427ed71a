"""Account and device commands: the internal key, and the state a sign-up
makes (used by the account fixture now, by provisioning later)."""
import time

from .wire import Reply, api_error

SYNCTYPE_SYNC_ROOT = 135
SYNCTYPE_WEB_ROOT = 139
SHARETYPE_MEMBER = 1


def now_us():
    return int(time.time() * 1e6)


def sign_up(app, db, email, login_hash, signup, device, intkey_name, intkey_value):
    """Makes a new account inside the caller's transaction, as a sign-up
    does: the account, its sync root and web root (each with a history id
    and root-share membership), the root share with the account's key row,
    the device with a fresh signature, own-pending rows so that the device
    gets both roots back as its own, and the internal key.
    signup: the client's sign-up members (enc_sync_root_name, first_name_b64,
    last_name_b64, enc_password, enc_share_key, enc_meta_key, enc_priv_key,
    pub_key). device: name_b64, version, devicetype_id."""
    s, now = app.store, now_us()
    user_id, device_id = s.next_id(), s.next_id()
    sync_id, web_sync_id, share_id = s.next_id(), s.next_id(), s.next_id()
    device_sig = app.rand_b64(48)
    db.execute("INSERT INTO users (user_id, email, login_hash, salt, enc_meta_key, enc_priv_key, pub_key, "
               "enc_password, first_name_b64, last_name_b64, sync_id, web_sync_id, root_share_id, created_us) "
               "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
               (user_id, email.lower(), login_hash, login_hash[:29], signup["enc_meta_key"], signup["enc_priv_key"],
                signup["pub_key"], signup["enc_password"], signup["first_name_b64"], signup["last_name_b64"],
                sync_id, web_sync_id, share_id, now))
    db.execute("INSERT INTO devices (device_id, user_id, device_sig, name_b64, version, devicetype_id, created_us) "
               "VALUES (?,?,?,?,?,?,?)",
               (device_id, user_id, device_sig, device["name_b64"], device["version"], device["devicetype_id"], now))
    db.execute("INSERT INTO intkeys VALUES (?,?,?,?)", (intkey_name, intkey_value, user_id, device_id))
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


def getintkey(app, req):
    try:
        name = req.json()["internalkey_name"]
    except (ValueError, KeyError, TypeError):
        return api_error(100, "malformed request")
    if not isinstance(name, str):
        return api_error(100, "malformed request")
    with app.store.tx() as db:
        row = db.execute("SELECT value FROM intkeys WHERE name = ?", (name,)).fetchone()
    if row is None:
        return api_error(110, "unknown internal key name")
    return Reply.json({"success": 1, "value": row["value"]})


ROUTES = [("POST", "/api.php", "getintkey", getintkey)]
