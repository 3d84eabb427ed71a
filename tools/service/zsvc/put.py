"""The put family: change items applied to the account's tree, history
kept as one current hist id per item, and the pages of `dump` and
`dumpdir`; leaving a share. Re-encryption work (`dirty`) is in shares.

Identity of an item is (parent, encrypted name) among the account's active
items. Every change made for a device D gives each item it touches
`event_device_id` D, `servtime` now, a new hist id and an own-pending row,
so that D's first delivery of that hist id carries `from_put` 1. A page
lists the items above the position in hist-id order, with the blob records
and share keys their files need."""
import json
import threading
import time

from . import faults
from .account import authenticate, now_us
from .blobs import BLOB_TYPES, disk_usage, fixture_content
from .wire import ApiError, Reply, json_command, member

import zcrypto

SYNCTYPE_FILE = 2
SYNCTYPE_DIR = 3
SYNCTYPE_LINK = 32
SHARETYPE_ROOT_BIT = 32
BLOBTYPE_FILE, BLOBTYPE_THUMB1, BLOBTYPE_THUMB2 = 128, 4, 8
PUT_REJECTED = 161
PAGE_SLACK = 64 * 1024
MIN_REPLY_BUDGET = 20 * 1024 * 1024

MESSAGES = {
    151: "blob not accepted for dedup",
    152: "parent missing, inactive or not a folder",
    153: "name already used by an item of the other kind",
    154: "blob unknown, of the wrong type or of another size",
    156: "not a root of that share",
    157: "malformed change item",
    158: "no data key for the file",
}


class ItemError(Exception):
    def __init__(self, code, detail=""):
        super().__init__(detail)
        self.code, self.detail = code, detail


def highest_hist(db, user_id):
    return db.execute("SELECT COALESCE(MAX(hist_id), 0) FROM items WHERE user_id = ?", (user_id,)).fetchone()[0]


def touch(app, db, sync_id, device_id, **sets):
    """One change of an item made for a device: a new hist id, the device
    and time of the event, and the device's own-pending row. sets: further
    columns (names from the callers' code) written by the same statement."""
    hist = app.store.next_hist()
    extra = "".join(f", {column} = ?" for column in sets)
    db.execute(f"UPDATE items SET hist_id = ?, event_device_id = ?, servtime_us = ?{extra} WHERE sync_id = ?",
               (hist, device_id, now_us(), *sets.values(), sync_id))
    db.execute("INSERT OR REPLACE INTO own_pending VALUES (?,?,?)", (device_id, sync_id, hist))
    return hist


def _active(db, user_id, pid, name):
    return db.execute("SELECT * FROM items WHERE user_id = ? AND sync_pid = ? AND metaname = ? AND active = 1 "
                      "AND hidden = 0", (user_id, pid, name)).fetchone()


def _int(item, name):
    v = item.get(name)
    if not isinstance(v, (int, float)) or isinstance(v, bool) or v != int(v):
        raise ItemError(157, f'"{name}" missing or not a number')
    return int(v)


def _str(item, name):
    v = item.get(name)
    if not isinstance(v, str):
        raise ItemError(157, f'"{name}" missing or not a string')
    return v


def _parent(db, user_id, item):
    pid = _int(item, "sync_pid")
    row = db.execute("SELECT is_dir, active FROM items WHERE sync_id = ? AND user_id = ?", (pid, user_id)).fetchone()
    if pid == 0 or row is None or not row["is_dir"] or row["active"] != 1:
        raise ItemError(152, f"parent {pid}")
    return pid


def _create(app, db, user_id, pid, name, is_dir, device_id=None, **fields):
    """A new item under pid, with the parent's memberships (the share-root
    bit cleared). With device_id, touched for that device as it is made."""
    sync_id = app.store.next_id()
    hist, servtime = (app.store.next_hist(), now_us()) if device_id is not None else (None, None)
    db.execute("INSERT INTO items (sync_id, user_id, sync_pid, metaname, is_dir, synctype, active, blob_id, "
               "size_bytes, mtime_us, hist_id, event_device_id, servtime_us) VALUES (?,?,?,?,?,?,1,?,?,?,?,?,?)",
               (sync_id, user_id, pid, name, int(is_dir), SYNCTYPE_DIR if is_dir else SYNCTYPE_FILE,
                fields.get("blob_id", 0), fields.get("size_bytes", 0), fields.get("mtime_us", 0), hist, device_id,
                servtime))
    db.execute("INSERT INTO memberships SELECT ?, share_id, sharetype & ? FROM memberships WHERE sync_id = ?",
               (sync_id, ~SHARETYPE_ROOT_BIT, pid))
    if device_id is not None:
        db.execute("INSERT OR REPLACE INTO own_pending VALUES (?,?,?)", (device_id, sync_id, hist))
    return sync_id


def _sharenames(db, sync_id, item):
    rows = [(sync_id, s["share_id"], s.get("share_sequence", 1), s["sharename"])
            for s in (item.get("shares") if isinstance(item.get("shares"), list) else ())
            if isinstance(s, dict) and isinstance(s.get("sharename"), str) and isinstance(s.get("share_id"), int)]
    if rows:
        db.executemany("INSERT OR REPLACE INTO sharenames VALUES (?,?,?,?)", rows)


def _datakeys(item):
    """(share_id, sequence, envelope) of every `shares` element with a data key."""
    out = []
    for s in item.get("shares") if isinstance(item.get("shares"), list) else ():
        if isinstance(s, dict) and isinstance(s.get("datakey"), str) and isinstance(s.get("share_id"), int):
            out.append((s["share_id"], s.get("share_sequence", 1), s["datakey"]))
    if not out:
        raise ItemError(158)
    return out


def _blob_objects(item):
    blobs = item.get("blobs")
    if not isinstance(blobs, list) or not all(isinstance(b, dict) for b in blobs):
        raise ItemError(157, '"blobs" missing or not a list of objects')
    by_type = {}
    for b in blobs:
        if b.get("blobtype") not in BLOB_TYPES or not isinstance(b.get("cachekey"), str):
            raise ItemError(157, "blob object without a known blobtype and a cache key")
        by_type[b["blobtype"]] = b
    if "btFILE" not in by_type:
        raise ItemError(157, "no btFILE blob")
    return by_type


def _own_blob(db, user_id, obj, btype):
    """The account's blob of that type named by a blob object, whose length
    is the object's enc_bytes; else 154."""
    row = db.execute("SELECT * FROM blobs WHERE cachekey = ? AND user_id = ? AND btype = ?",
                     (obj["cachekey"], user_id, btype)).fetchone()
    if row is None or obj.get("enc_bytes") != row["enc_size"]:
        raise ItemError(154, f"{btype} {obj['cachekey']}")
    return row


def mark_in_item(db, content_id, attached_keys):
    """The blobs of an accepted change are complete from now on: later
    multichunk steps for them are refused."""
    if content_id is not None:
        db.execute("UPDATE blobs SET in_item = 1 WHERE blob_id = ?", (content_id,))
    keys = list(attached_keys)
    if keys:
        db.execute(f"UPDATE blobs SET in_item = 1 WHERE cachekey IN ({','.join('?' * len(keys))})", keys)


def _put_file(app, db, user_id, device_id, item, pid, name, content, attach, size, usertime, digest):
    """Stores a file version whose content blob passed its checks: 153, 158,
    the attachments, the data keys, then a new item or a new version."""
    other = _active(db, user_id, pid, name)
    if other is not None and other["is_dir"]:
        raise ItemError(153)
    keys = _datakeys(item)
    # The content's attachments (columns from a fixed list: sig_key,
    # thumb1_key, thumb2_key), its mark and its plain facts in one statement.
    sets = "".join(f"{column} = ?, " for column in attach)
    db.execute(f"UPDATE blobs SET {sets}in_item = 1, file_digest = COALESCE(file_digest, ?), plain_size = ? "
               "WHERE blob_id = ?", (*attach.values(), digest, size, content["blob_id"]))
    mark_in_item(db, None, attach.values())
    db.executemany("INSERT OR IGNORE INTO datakeys VALUES (?,?,?,?)",
                   [(content["blob_id"], share_id, seq, env) for share_id, seq, env in keys])
    if other is not None:
        if other["blob_id"] == content["blob_id"] and other["mtime_us"] == usertime and not attach:
            return other["sync_id"]  # sent again: no change
        sync_id = other["sync_id"]
        _sharenames(db, sync_id, item)
        touch(app, db, sync_id, device_id, blob_id=content["blob_id"], size_bytes=size, mtime_us=usertime)
    else:
        sync_id = _create(app, db, user_id, pid, name, False, device_id, blob_id=content["blob_id"], size_bytes=size,
                          mtime_us=usertime)
        _sharenames(db, sync_id, item)
    return sync_id


def _file(app, db, user_id, device_id, item, pid, name):
    objs = _blob_objects(item)
    f = objs["btFILE"]
    content = _own_blob(db, user_id, f, "btFILE")
    size = f.get("size_bytes")
    if size != zcrypto.gcmdec_len(content["enc_size"]):
        raise ItemError(154, f"size_bytes {size} against a blob of {content['enc_size']} bytes")
    attach = {}
    for btype, column in (("btSIG", "sig_key"), ("btTHUMB1", "thumb1_key"), ("btTHUMB2", "thumb2_key")):
        if btype in objs:
            row = _own_blob(db, user_id, objs[btype], btype)
            if content[column] != row["cachekey"]:
                attach[column] = row["cachekey"]
    usertime = _int(f, "usertime")
    digest = f.get("file_digest") if isinstance(f.get("file_digest"), str) else None
    return _put_file(app, db, user_id, device_id, item, pid, name, content, attach, size, usertime, digest)


def _dupe(app, db, user_id, device_id, item, pid, name):
    objs = _blob_objects(item)
    f = objs["btFILE"]
    content = db.execute("SELECT * FROM blobs WHERE cachekey = ? AND btype = 'btFILE'", (f["cachekey"],)).fetchone()
    if content is None or content["rejected"]:
        raise ItemError(151, "unknown or rejected blob")
    if "agent_blobid" in item and item["agent_blobid"] != content["blob_id"]:
        raise ItemError(151, f"agent_blobid {item['agent_blobid']} is not the blob's {content['blob_id']}")
    size = content["plain_size"] if content["plain_size"] is not None else zcrypto.gcmdec_len(content["enc_size"])
    usertime = _int(f, "usertime")
    digest = f.get("file_digest") if isinstance(f.get("file_digest"), str) else None
    return _put_file(app, db, user_id, device_id, item, pid, name, content, {}, size, usertime, digest)


def _mkdir(app, db, user_id, device_id, item, pid, name):
    other = _active(db, user_id, pid, name)
    if other is not None:
        if not other["is_dir"]:
            raise ItemError(153)
        return other["sync_id"]  # exists: no entry
    sync_id = _create(app, db, user_id, pid, name, True, device_id)
    _sharenames(db, sync_id, item)
    return sync_id


def _delete(app, db, user_id, device_id, item, pid, name, is_dir):
    row = _active(db, user_id, pid, name)
    if row is None:
        return 0  # gone already
    if bool(row["is_dir"]) != is_dir:
        raise ItemError(153)
    deactivate(app, db, user_id, device_id, row["sync_id"])
    return row["sync_id"]


def deactivate(app, db, user_id, device_id, root):
    """The item and its active descendants become inactive, parent first,
    each with a new hist id."""
    level = [root]
    while level:
        below = []
        for sync_id in level:
            db.execute("UPDATE items SET active = -1 WHERE sync_id = ?", (sync_id,))
            touch(app, db, sync_id, device_id)
            below += [r[0] for r in db.execute("SELECT sync_id FROM items WHERE sync_pid = ? AND user_id = ? AND "
                                               "active = 1 ORDER BY sync_id", (sync_id, user_id))]
        level = below


def _leaveshare(app, db, user_id, device_id, item):
    """The account leaves a share at its root: the root and its subtree go
    inactive for the account, and the share's memberships go."""
    share_id = _int(item, "share_id")
    row = _active(db, user_id, _int(item, "sync_pid"), _str(item, "name"))
    m = None if row is None else db.execute("SELECT sharetype FROM memberships WHERE sync_id = ? AND share_id = ?",
                                            (row["sync_id"], share_id)).fetchone()
    if m is None or not m["sharetype"] & SHARETYPE_ROOT_BIT:
        raise ItemError(156, f"share {share_id}")
    deactivate(app, db, user_id, device_id, row["sync_id"])
    db.execute("DELETE FROM memberships WHERE share_id = ?", (share_id,))
    return row["sync_id"]


def _apply_one(app, db, user_id, device_id, item):
    if not isinstance(item, dict):
        raise ItemError(157, "not an object")
    kind = item.get("type")
    if kind == "leaveshare":
        return _leaveshare(app, db, user_id, device_id, item)
    if kind not in ("dir", "file", "dupe"):
        raise ItemError(157, f"unknown kind {kind!r}")
    name = _str(item, "name")
    active = _int(item, "active")
    pid = _parent(db, user_id, item)
    if active == -1 and kind in ("dir", "file"):
        return _delete(app, db, user_id, device_id, item, pid, name, kind == "dir")
    if active != 1:
        raise ItemError(157, f"active {active}")
    return {"dir": _mkdir, "file": _file, "dupe": _dupe}[kind](app, db, user_id, device_id, item, pid, name)


def _item_error(code, item, detail=""):
    err = {}
    if isinstance(item, dict) and "local_id" in item:
        err["local_id"] = item["local_id"]
    err["error_code"] = code
    err["error_msg"] = MESSAGES.get(code, "change refused") + (f": {detail}" if detail else "")
    if isinstance(item, dict) and item.get("type") == "dupe":
        for k in ("agent_blobid", "agent_encdigest", "agent_encfullpath"):
            if k in item:
                err[k] = item[k]
    return err


def apply_changes(app, db, user_id, device_id, changes, forced=None):
    """Applies change items in order, each on its own; returns the per-item
    errors and the sync id each item landed on (0 for none). forced: a
    fault rule that fails matching items with its code, unapplied."""
    errors, ids = [], []
    for item in changes:
        if forced and forced.get("type", "*") in ("*", item.get("type") if isinstance(item, dict) else None):
            errors.append(_item_error(int(forced["error_code"]), item, "injected"))
            ids.append(0)
            continue
        db.execute("SAVEPOINT item")
        try:
            ids.append(_apply_one(app, db, user_id, device_id, item))
            db.execute("RELEASE item")
        except ItemError as e:
            db.execute("ROLLBACK TO item")
            db.execute("RELEASE item")
            errors.append(_item_error(e.code, item, e.detail))
            ids.append(0)
    return errors, ids


def _subtree(db, user_id, root):
    ids, level = {root}, [root]
    while level:
        level = [r[0] for pid in level for r in db.execute(
            "SELECT sync_id FROM items WHERE sync_pid = ? AND user_id = ?", (pid, user_id))]
        ids.update(level)
    return ids


def _entry(db, row, from_put, thumbs):
    is_dir = bool(row["is_dir"])
    blobtype = 0
    if not is_dir and row["blob_id"]:
        blobtype = BLOBTYPE_FILE | (BLOBTYPE_THUMB1 if thumbs[0] else 0) | (BLOBTYPE_THUMB2 if thumbs[1] else 0)
    shares = [{"sharetype": m["sharetype"], "share_id": m["share_id"]} for m in db.execute(
        "SELECT share_id, sharetype FROM memberships WHERE sync_id = ? ORDER BY share_id", (row["sync_id"],))]
    e = {"sync_id": row["sync_id"], "sync_pid": row["sync_pid"], "synctype": row["synctype"], "blobtype": blobtype,
         "active": row["active"], "mtime": 0 if is_dir else row["mtime_us"], "blob_id": 0 if is_dir else row["blob_id"],
         "event_device_id": row["event_device_id"] or 0, "hist_id": row["hist_id"],
         "size_bytes": 0 if is_dir else row["size_bytes"], "metaname": row["metaname"],
         "servtime": row["servtime_us"] or 0, "from_put": int(from_put), "shares": shares}
    if row["synctype"] & SYNCTYPE_LINK:
        e.update(link_cachekey=row["link_cachekey"] or "", link_enc_password=row["link_enc_password"] or "",
                 link_features=row["link_features"] or 0)
    return e


def _blob_record(db, user, content, shares):
    """The record of a content for a page, under one of the item's
    memberships for which a data key is held, the root share first; None
    when no such key is held."""
    order = sorted({s["share_id"] for s in shares}, key=lambda s: (s != user["root_share_id"], s))
    for share_id in order:
        dk = db.execute("SELECT share_seq, enc_data_key FROM datakeys WHERE blob_id = ? AND share_id = ? "
                        "ORDER BY share_seq DESC", (content["blob_id"], share_id)).fetchone()
        if dk is not None:
            return {"file_digest": content["file_digest"] or "", "enc_data_key": dk["enc_data_key"],
                    "cachekey": content["cachekey"], "share_id": share_id, "share_sequence": dk["share_seq"],
                    "blob_id": content["blob_id"], "blob_size": content["enc_size"]}
    return None


def _size(obj):
    return len(json.dumps(obj, separators=(",", ":"))) + 1


def build_page(app, db, user, device_id, position, limit, get_pid=-1, upto=None):
    """(entries, blobs, share_keys, more, last_hist_id) of one page; with
    upto, the page as it stood at that hist id (later changes left out)."""
    user_id = user["user_id"]
    count = limit if 0 < limit <= app.knobs["page_max"] else app.knobs["page_max"]
    budget = max(limit * 2048, MIN_REPLY_BUDGET) - PAGE_SLACK
    scope = _subtree(db, user_id, get_pid) if get_pid != -1 else None
    # The item's content and the device's own-pending mark come with the
    # row (the content's columns prefixed "b_").
    rows = db.execute("SELECT items.*, own_pending.hist_id AS pending_hist, blobs.blob_id AS b_blob_id, "
                      "blobs.cachekey AS b_cachekey, blobs.enc_size AS b_enc_size, "
                      "blobs.file_digest AS b_file_digest, blobs.thumb1_key AS b_thumb1_key, "
                      "blobs.thumb2_key AS b_thumb2_key FROM items "
                      "LEFT JOIN own_pending ON own_pending.device_id = ? AND own_pending.sync_id = items.sync_id "
                      "LEFT JOIN blobs ON items.is_dir = 0 AND items.blob_id <> 0 AND blobs.blob_id = items.blob_id "
                      "WHERE items.user_id = ? AND items.hidden = 0 AND items.hist_id > ? AND items.hist_id <= ? "
                      "ORDER BY items.hist_id",
                      (device_id, user_id, position, upto if upto is not None else 2 ** 62))
    entries, blobs, keys, seen_blobs, seen_keys = [], [], [], set(), set()
    used, more, delivered, cur_seqs = 1024, 0, [], {}
    for row in rows:
        if scope is not None and row["sync_id"] not in scope:
            continue
        if len(entries) >= count:
            more = 1
            break
        content = None
        if row["b_blob_id"] is not None:
            content = {k: row["b_" + k] for k in ("blob_id", "cachekey", "enc_size", "file_digest", "thumb1_key",
                                                  "thumb2_key")}
        thumbs = (content["thumb1_key"], content["thumb2_key"]) if content is not None else (None, None)
        entry = _entry(db, row, row["pending_hist"] is not None and row["pending_hist"] == row["hist_id"], thumbs)
        new_blobs, new_keys = [], []
        if content is not None and content["blob_id"] not in seen_blobs:
            rec = _blob_record(db, user, content, entry["shares"])
            if rec is not None:
                new_blobs.append(rec)
        wanted = [(b["share_id"], b["share_sequence"]) for b in new_blobs]
        for s in entry["shares"]:
            if s["share_id"] not in cur_seqs:
                cur = db.execute("SELECT cur_seq FROM shares WHERE share_id = ?", (s["share_id"],)).fetchone()
                cur_seqs[s["share_id"]] = None if cur is None else cur["cur_seq"]
            if cur_seqs[s["share_id"]] is not None:
                wanted.append((s["share_id"], cur_seqs[s["share_id"]]))
        for share_id, seq in wanted:
            if (share_id, seq) in seen_keys or (share_id, seq) in [(k["share_id"], k["share_sequence"])
                                                                   for k in new_keys]:
                continue
            k = db.execute("SELECT enc_share_key FROM sharekeys WHERE share_id = ? AND share_seq = ? AND user_id = ?",
                           (share_id, seq, user_id)).fetchone()
            if k is not None:
                new_keys.append({"enc_share_key": k["enc_share_key"], "share_id": share_id, "share_sequence": seq})
        cost = _size(entry) + sum(map(_size, new_blobs)) + sum(map(_size, new_keys))
        if entries and used + cost > budget:
            more = 1
            break
        used += cost
        entries.append(entry)
        blobs += new_blobs
        keys += new_keys
        seen_blobs.update(b["blob_id"] for b in new_blobs)
        seen_keys.update((k["share_id"], k["share_sequence"]) for k in new_keys)
        if entry["from_put"]:
            delivered.append(row["sync_id"])
    # Each item is on a page once: its mark goes after the page is made.
    for s in range(0, len(delivered), 500):
        part = delivered[s:s + 500]
        db.execute(f"DELETE FROM own_pending WHERE device_id = ? AND sync_id IN ({','.join('?' * len(part))})",
                   (device_id, *part))
    highest = highest_hist(db, user_id) if upto is None else min(upto, highest_hist(db, user_id))
    last = entries[-1]["hist_id"] if entries else max(position, highest)
    return entries, blobs, keys, more, last


def _has_changes(body):
    return isinstance(body.get("changes"), list) and len(body["changes"]) > 0


def _dump(app, req, body):
    """dump and dumpdir alike: a `get_pid` other than -1 restricts the page
    to that folder and its descendants."""
    position = member(body, "last_hist_id", int, 0)
    limit = member(body, "limit", int, 0)
    get_pid = member(body, "get_pid", int, -1)
    changes = member(body, "changes", list, [])
    if len(changes) > app.knobs["max_changes"]:
        raise ApiError(100, f"malformed request: more than {app.knobs['max_changes']} changes")
    code, errors = 0, []
    with app.store.tx() as db:
        user_id, device_id = authenticate(app, db, body, req)
        user = db.execute("SELECT * FROM users WHERE user_id = ?", (user_id,)).fetchone()
        if changes:
            rule = faults.in_handler(req, "put_code")
            if rule is not None:
                code = int(rule["error_code"])
            elif app.knobs["reject_changes"]:
                code = PUT_REJECTED
            else:
                errors, _ = apply_changes(app, db, user_id, device_id, changes, faults.in_handler(req, "item_error"))
        behind = faults.in_handler(req, "page_upto")
        entries, blobs, keys, more, last = build_page(app, db, user, device_id, position, limit, get_pid,
                                                      int(behind["hist_id"]) if behind else None)
        usage = disk_usage(db, user_id)
    return Reply.json({"success": 1, "mode": "dump", "error_code": code, "last_hist_id": last, "more": more,
                       "entries": entries, "blobs": blobs, "share_keys": keys, "errors": errors,
                       "diskusage": usage, "disklimit": user["disklimit"] or 0})


@json_command
def dump(app, req, body):
    return _dump(app, req, body)


@json_command
def dumpdir(app, req, body):
    return _dump(app, req, body)


def _offerable_dirty(app, db, user_id):
    """Whether a `dirty` request of the account would be handed work now."""
    cutoff = now_us() - int(app.knobs["dirty_reoffer_s"] * 1_000_000)
    return db.execute("SELECT 1 FROM dirty_work WHERE user_id = ? AND answered_us IS NULL AND "
                      "(offered_us IS NULL OR offered_us <= ?) LIMIT 1", (user_id, cutoff)).fetchone() is not None


def _sleep_hold(app, req):
    """Seconds a `sleep` may be held: the knob, capped at the query's
    datatimeout - 2 while sleep_respect_timeout is set, so the client's
    no-traffic watchdog never fires."""
    hold = float(app.knobs["sleep_hold_s"])
    if app.knobs["sleep_respect_timeout"]:
        try:
            hold = min(hold, int(req.query.get("datatimeout", "")) - 2)
        except ValueError:
            pass
    return max(hold, 0.0)


# Held `sleep` requests per emulator, so that they are answered before it exits.
_HELD = {}
_HELD_LOCK = threading.Lock()


def _held(app, delta):
    with _HELD_LOCK:
        _HELD[id(app)] = _HELD.get(id(app), 0) + delta
        return _HELD[id(app)]


def held_count(app):
    """Held `sleep` requests now: what a test waits for before it acts."""
    return _held(app, 0)


def release_held(app, timeout=30.0):
    """Ends every held `sleep` and waits (up to timeout) until each got its
    reply: called before the listeners close. app.stop must be set."""
    with app.store.cond:
        app.store.cond.notify_all()
    deadline = time.monotonic() + timeout
    while _held(app, 0) > 0 and time.monotonic() < deadline:
        time.sleep(0.02)


@json_command
def sleep(app, req, body):
    """Held until the account's highest hist id passes the request's
    last_hist_id, or dirty work can be offered, or the hold ends. Every
    commit notifies the store's condition; a wait also wakes every 0.5 s for
    work that becomes offerable again by time and for the emulator's end."""
    with app.store.tx() as db:
        user_id, _ = authenticate(app, db, body, req)
    since = body.get("last_hist_id", 0)
    if not isinstance(since, (int, float)) or isinstance(since, bool):
        since = 0
    deadline = time.monotonic() + _sleep_hold(app, req)
    store = app.store
    _held(app, 1)
    try:
        # Plain reads under the store's lock: a transaction's commit would
        # notify the other held requests, which would wake each other.
        with store.cond:
            while True:
                last = highest_hist(store.db, user_id)
                left = deadline - time.monotonic()
                if last > since or left <= 0 or app.stop.is_set() or _offerable_dirty(app, store.db, user_id):
                    break
                store.cond.wait(min(left, 0.5))
    finally:
        _held(app, -1)
    return Reply.json({"success": 1, "last_hist_id": last})


def _backfill_one(app, db, user_id, device_id, item):
    """Attaches the thumbnails a backfill item names to its content: the
    reply entry, or None for an item that matches nothing (left out, with
    nothing attached)."""
    if not isinstance(item, dict) or item.get("type") != "backfill" or not isinstance(item.get("name"), str):
        return None
    try:
        objs = _blob_objects(item)
        pid = _int(item, "sync_pid")
    except ItemError:
        return None
    content = db.execute("SELECT * FROM blobs WHERE cachekey = ? AND user_id = ? AND btype = 'btFILE'",
                         (objs["btFILE"]["cachekey"], user_id)).fetchone()
    if content is None:
        return None
    named = _active(db, user_id, pid, item["name"])
    if named is None or named["is_dir"] or named["blob_id"] != content["blob_id"]:
        return None
    attach = {}
    for btype, column in (("btTHUMB1", "thumb1_key"), ("btTHUMB2", "thumb2_key")):
        if btype in objs:
            try:
                attach[column] = _own_blob(db, user_id, objs[btype], btype)["cachekey"]
            except ItemError:
                return None
    if not attach:
        return None
    for column, key in attach.items():  # columns from the fixed pair above
        db.execute(f"UPDATE blobs SET {column} = ? WHERE blob_id = ?", (key, content["blob_id"]))
    mark_in_item(db, content["blob_id"], attach.values())
    row = db.execute("SELECT thumb1_key, thumb2_key FROM blobs WHERE blob_id = ?", (content["blob_id"],)).fetchone()
    blobtype = BLOBTYPE_FILE | (BLOBTYPE_THUMB1 if row["thumb1_key"] else 0) | (BLOBTYPE_THUMB2 if row["thumb2_key"] else 0)
    users = [r[0] for r in db.execute("SELECT sync_id FROM items WHERE blob_id = ? AND active = 1 AND hidden = 0 "
                                      "ORDER BY sync_id", (content["blob_id"],))]
    for sync_id in users:
        if sync_id == named["sync_id"]:
            touch(app, db, sync_id, device_id)
        else:
            db.execute("UPDATE items SET hist_id = ?, servtime_us = ? WHERE sync_id = ?",
                       (app.store.next_hist(), now_us(), sync_id))
    return {"sync_pid": pid, "blobtype": blobtype, "blob_id": content["blob_id"], "metaname": item["name"]}


@json_command
def backfill(app, req, body):
    """Thumbnails made afterwards for contents stored without them."""
    changes = member(body, "changes", list, [])
    if len(changes) > app.knobs["max_changes"]:
        raise ApiError(100, f"malformed request: more than {app.knobs['max_changes']} changes")
    entries = []
    with app.store.tx() as db:
        user_id, device_id = authenticate(app, db, body, req)
        for item in changes:
            db.execute("SAVEPOINT item")
            entry = _backfill_one(app, db, user_id, device_id, item)
            db.execute("RELEASE item" if entry is not None else "ROLLBACK TO item")
            if entry is None:
                db.execute("RELEASE item")
            else:
                entries.append(entry)
    return Reply.json({"success": 1, "mode": "backfill", "entries": entries})


def fixture_change(app, db, user, secrets, device_id, kind, parent, name, content=None, mtime_us=None, sync_id=None):
    """Builds a change item as a client would, with real envelopes, and
    applies it as that device: (sync_id, hist_id). `kind`: mkdir, file or
    delete. A delete with sync_id deletes that item (and its subtree)
    whatever its name: of two items with byte for byte the same name (made
    by fixture_rename, ◆) a change item could name only one."""
    if kind == "delete" and sync_id is not None:
        row = db.execute("SELECT active FROM items WHERE sync_id = ? AND user_id = ?",
                         (sync_id, user["user_id"])).fetchone()
        if row is None:
            raise ValueError(f"no item {sync_id} of this account")
        if row["active"] == 1:
            deactivate(app, db, user["user_id"], device_id, sync_id)
        row = db.execute("SELECT hist_id FROM items WHERE sync_id = ?", (sync_id,)).fetchone()
        return sync_id, row["hist_id"]
    meta_key = secrets["meta_key"]
    enc_name = zcrypto.name_seal(meta_key, name)
    known = [(s, k) for s, k in secrets["share_keys"].items() if db.execute(
        "SELECT 1 FROM memberships WHERE sync_id = ? AND share_id = ?", (parent, int(s))).fetchone()]
    shares = []
    for share_id, share_key in known:
        seq = db.execute("SELECT cur_seq FROM shares WHERE share_id = ?", (int(share_id),)).fetchone()[0]
        shares.append({"share_id": int(share_id), "share_sequence": seq,
                       "sharename": zcrypto.name_seal(share_key, name)})
    if kind == "mkdir":
        item = {"local_id": 0, "sync_pid": parent, "root_share_id": user["root_share_id"], "name": enc_name,
                "type": "dir", "active": 1, "shares": shares}
    elif kind == "file":
        root_key = secrets["share_keys"].get(str(user["root_share_id"]))
        blob = fixture_content(app, db, user, root_key, content or b"")
        for s, (_, share_key) in zip(shares, known):
            s["datakey"] = zcrypto.seal2(share_key, zcrypto.key_bytes(blob["data_key"]), app.rand)
        usertime = mtime_us if mtime_us is not None else now_us()
        item = {"local_id": 0, "sync_pid": parent, "name": enc_name, "type": "file", "active": 1,
                "blobs": [{"cachekey": blob["cachekey"], "size_bytes": blob["size"],
                           "piece_size_bytes": blob["size"], "enc_piece_size_bytes": blob["blob_size"],
                           "enc_bytes": blob["blob_size"], "usertime": usertime, "file_digest": blob["file_digest"],
                           "piece_digest": blob["file_digest"], "blobtype": "btFILE"}],
                "shares": shares}
    else:
        row = _active(db, user["user_id"], parent, enc_name)
        item = {"sync_pid": parent, "name": enc_name, "type": "dir" if row is not None and row["is_dir"] else "file",
                "active": -1}
    errors, ids = apply_changes(app, db, user["user_id"], device_id, [item])
    if errors:
        raise ValueError(f"change refused: {errors[0]}")
    row = db.execute("SELECT hist_id FROM items WHERE sync_id = ?", (ids[0],)).fetchone()
    return ids[0], row["hist_id"] if row else 0


def fixture_rename(app, db, user, secrets, device_id, sync_id, name=None, parent=None):
    """A state the change items cannot make (◆, a fixture of its own): the
    item sync_id of the account gets the stored name of `name` (under the
    meta key) and the parent `parent` in place, keeping its id, as that
    device's change (a new hist id and its own-pending row). No name check
    is made, so two items of one folder may end with byte for byte the same
    name, as a real service can hold them; a new parent must be an active
    folder of the account. The item's memberships stay as they are.
    (sync_id, hist_id)."""
    row = db.execute("SELECT * FROM items WHERE sync_id = ? AND user_id = ?", (sync_id, user["user_id"])).fetchone()
    if row is None:
        raise ValueError(f"no item {sync_id} of this account")
    sets = {}
    if name is not None:
        sets["metaname"] = zcrypto.name_seal(secrets["meta_key"], name)
    if parent is not None:
        folder = db.execute("SELECT is_dir, active FROM items WHERE sync_id = ? AND user_id = ?",
                            (parent, user["user_id"])).fetchone()
        if folder is None or not folder["is_dir"] or folder["active"] != 1 or parent == sync_id:
            raise ValueError(f"parent {parent} is no active folder")
        sets["sync_pid"] = parent
    return sync_id, touch(app, db, sync_id, device_id, **sets)


ROUTES = [("POST", "/api.php", name, fn) for name, fn in [
    ("dump", dump),
    ("dumpdir", dumpdir),
    ("sleep", sleep),
    ("backfill", backfill),
]]
