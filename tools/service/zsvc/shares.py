"""Shares and re-encryption work (`dirty`), and public links.

Work units live in `dirty_work`: scripted pages (kind `page`, handed out
verbatim), dirty-in batches of offered items (kind `in`) and dirty-out
requests of generated shares (kind `out`). A `dirty` request first applies
the answers it carries, then hands out the oldest offerable units: not
answered, and not offered within the last `dirty_reoffer_s` seconds, so that
unanswered work cannot loop a round trip but comes back later.

Answers are matched to generated units by what they name (share, batch,
item, action). A scripted page has no such names: the answers of the
request that follows the page on the same device are its answers; a request
that starts a round trip (its `dirtyin` without `list`) leaves the page
unanswered, to be offered again.

Public links: `linknew` makes a link share of one item, `keysneedencbyshare`
lists the linked subtree's names and data keys in batches, `keyssetenc`
stores them under the link's key. Link shares are never memberships."""
import base64
import json

from . import put
from .account import authenticate, now_us
from .blobs import fixture_content
from .wire import ApiError, Reply, json_command, member

import zcrypto

SYNCTYPE_SHARE_ROOT = 147
SHARETYPE_MEMBER, SHARETYPE_ROOT = 1, 33
E_SHARE = (112, "unknown share or share not of this account")
IDLE_DIRTYIN = {"share_id": 0, "batch_hist_id": 0, "items": []}


class ShareError(ValueError):
    """A refused admin request about shares."""


# ---- keys the emulator knows ----

def share_key(db, user_id, share_id):
    """The plain key of a share when the emulator knows it: generated shares,
    and the account's shares after fixture/account or fixture/unlock."""
    row = db.execute("SELECT share_key FROM share_plain WHERE share_id = ?", (share_id,)).fetchone()
    if row is not None:
        return row["share_key"]
    row = db.execute("SELECT share_keys FROM fixture_secrets WHERE user_id = ?", (user_id,)).fetchone()
    if row is not None and row["share_keys"]:
        return json.loads(row["share_keys"]).get(str(share_id))
    return None


def _secrets(db, user_id):
    row = db.execute("SELECT meta_key, priv_key_pem FROM fixture_secrets WHERE user_id = ?", (user_id,)).fetchone()
    return dict(row) if row is not None and row["meta_key"] else None


def _opens(fn, key, text):
    """Whether text opens under key; None when the key is unknown."""
    if key is None:
        return None
    try:
        fn(key, text)
        return True
    except (ValueError, TypeError):
        return False


# ---- dirty work ----

def _queue(db, user_id, kind, share_id, seq, payload, batch_hist_id=None):
    db.execute("INSERT INTO dirty_work (user_id, kind, share_id, share_seq, payload, batch_hist_id) "
               "VALUES (?,?,?,?,?,?)", (user_id, kind, share_id, seq, json.dumps(payload), batch_hist_id))


def _descendants(db, user_id, root):
    """The active, visible items below root (root excluded), level by level."""
    out, level = [], [root]
    while level:
        level = [r["sync_id"] for pid in level for r in db.execute(
            "SELECT sync_id FROM items WHERE sync_pid = ? AND user_id = ? AND active = 1 AND hidden = 0 "
            "ORDER BY sync_id", (pid, user_id))]
        out += level
    return out


def make_share(app, db, user, sync_id):
    """Share S of a folder: its key, and the units that move the folder's
    names and data keys under it."""
    user_id = user["user_id"]
    folder = db.execute("SELECT * FROM items WHERE sync_id = ? AND user_id = ? AND active = 1 AND hidden = 0",
                        (sync_id, user_id)).fetchone()
    if folder is None or not folder["is_dir"] or sync_id in (user["sync_id"], user["web_sync_id"]):
        raise ShareError(f"{sync_id} is no active folder of the account below its roots")
    if folder["synctype"] == SYNCTYPE_SHARE_ROOT:
        raise ShareError(f"{sync_id} is a share root already")
    share_id = app.store.next_id()
    key = zcrypto.rand_key(64, app.rand)
    db.execute("INSERT INTO shares VALUES (?,?,?,?,?)", (share_id, user_id, "folder", sync_id, 1))
    db.execute("INSERT INTO sharekeys VALUES (?,?,?,?,?)",
               (share_id, 1, user_id, zcrypto.rsa_encrypt(user["pub_key"], key), f"k{share_id}.1"))
    db.execute("INSERT INTO share_plain VALUES (?,?)", (share_id, key))
    units, contents = 0, set()
    for item_id in [sync_id] + _descendants(db, user_id, sync_id):
        row = db.execute("SELECT * FROM items WHERE sync_id = ?", (item_id,)).fetchone()
        _queue(db, user_id, "out", share_id, 1, {"sync_id": item_id, "share_id": share_id, "share_sequence": 1,
                                                 "action": "encnameshare", "enc_share_name": row["metaname"]})
        units += 1
        if row["is_dir"] or not row["blob_id"] or row["blob_id"] in contents:
            continue
        contents.add(row["blob_id"])
        shares = [{"share_id": m["share_id"]} for m in db.execute(
            "SELECT share_id FROM memberships WHERE sync_id = ?", (item_id,))]
        content = db.execute("SELECT * FROM blobs WHERE blob_id = ?", (row["blob_id"],)).fetchone()
        rec = put._blob_record(db, user, content, shares)
        if rec is None:
            continue  # no data key held: nothing to move
        _queue(db, user_id, "out", share_id, 1, {
            "sync_id": item_id, "share_id": share_id, "share_sequence": 1, "action": "encdatakey",
            "blob_id": row["blob_id"], "keys": [{"old_share_id": rec["share_id"],
                                                 "old_share_sequence": rec["share_sequence"],
                                                 "data_key": rec["enc_data_key"], "blob_id": row["blob_id"]}]})
        units += 1
    return {"share_id": share_id, "share_key": key, "units": units}


def offer(app, db, user, args):
    """A hidden item under a folder of share S, named under S's key, and the
    dirty-in batch that asks for its name under the meta key."""
    user_id, share_id = user["user_id"], int(args["share_id"])
    share = db.execute("SELECT * FROM shares WHERE share_id = ? AND user_id = ? AND kind = 'folder'",
                       (share_id, user_id)).fetchone()
    key = share_key(db, user_id, share_id)
    if share is None or key is None:
        raise ShareError(f"no generated share {share_id} of this account")
    parent = int(args["parent"])
    inside = db.execute("SELECT 1 FROM memberships m JOIN items i ON i.sync_id = m.sync_id WHERE m.sync_id = ? "
                        "AND m.share_id = ? AND i.active = 1 AND i.is_dir = 1", (parent, share_id)).fetchone()
    if inside is None and parent != share["root_item"]:
        raise ShareError(f"{parent} is no folder of share {share_id}")
    enc = zcrypto.name_seal(key, args["name"])
    if "content_b64" in args:
        content = base64.b64decode(args["content_b64"], validate=True)
        blob = fixture_content(app, db, user, key, content)
        # the data key is held under S only
        db.execute("UPDATE datakeys SET share_id = ?, share_seq = 1 WHERE blob_id = ?", (share_id, blob["blob_id"]))
        sync_id = put._create(app, db, user_id, parent, enc, False, blob_id=blob["blob_id"], size_bytes=len(content),
                              mtime_us=now_us())
    else:
        sync_id = put._create(app, db, user_id, parent, enc, True)
    if parent == share["root_item"] and inside is None:
        db.execute("INSERT OR REPLACE INTO memberships VALUES (?,?,?)", (sync_id, share_id, SHARETYPE_MEMBER))
    batch = app.store.next_hist()
    db.execute("UPDATE items SET hidden = 1, hist_id = ?, servtime_us = ? WHERE sync_id = ?", (batch, now_us(), sync_id))
    item = {"id": sync_id, "pid": parent, "enc_share_name": enc}
    if args.get("conflict_num") is not None:
        item["share_conflict_num"] = int(args["conflict_num"])
    if args.get("conflict_name") is not None:
        item["share_conflict_name"] = args["conflict_name"]
    item.update(share_id=share_id, share_sequence=1)
    _queue(db, user_id, "in", share_id, 1, {"share_id": share_id, "batch_hist_id": batch, "items": [item]}, batch)
    return {"sync_id": sync_id, "batch_hist_id": batch, "share_id": share_id}


def script(db, user_id, pages):
    for page in pages:
        _queue(db, user_id, "page", 0, 0, page)
    return len(pages)


def _unanswered(db, user_id, kind, share_id=None):
    q = "SELECT * FROM dirty_work WHERE user_id = ? AND kind = ? AND answered_us IS NULL"
    args = [user_id, kind]
    if share_id is not None:
        q += " AND share_id = ?"
        args.append(share_id)
    return db.execute(q + " ORDER BY work_id", args).fetchall()


def _answered(db, unit, answer):
    db.execute("UPDATE dirty_work SET answered_us = ?, answer = ? WHERE work_id = ?",
               (now_us(), json.dumps(answer), unit["work_id"]))


def _apply_dirtyin(app, db, user_id, din, verdict):
    """The names of an offered batch: each answered item becomes visible
    under its name; one left out stays hidden."""
    unit = None
    if isinstance(din.get("share_id"), int) and isinstance(din.get("batch_hist_id"), int):
        unit = db.execute("SELECT * FROM dirty_work WHERE user_id = ? AND kind = 'in' AND share_id = ? AND "
                          "batch_hist_id = ? AND answered_us IS NULL", (user_id, din["share_id"],
                                                                       din["batch_hist_id"])).fetchone()
    secrets = _secrets(db, user_id)
    for el in din["list"]:
        name = None
        if secrets is not None and isinstance(el, dict) and isinstance(el.get("enc_name"), str):
            try:
                name = zcrypto.name_open(secrets["meta_key"], el["enc_name"])
            except (ValueError, TypeError, UnicodeDecodeError):
                pass
        verdict.append({"matched": unit is not None, "name": name})
    if unit is None:
        return []
    offered = {i["id"]: i for i in json.loads(unit["payload"])["items"]}
    for el in din["list"]:
        if isinstance(el, dict) and el.get("id") in offered and isinstance(el.get("enc_name"), str):
            db.execute("UPDATE items SET metaname = ?, hidden = 0, hist_id = ?, servtime_us = ? WHERE sync_id = ?",
                       (el["enc_name"], app.store.next_hist(), now_us(), el["id"]))
    _answered(db, unit, din)
    return [unit["work_id"]]


def _out_unit(db, user_id, el, action):
    for unit in _unanswered(db, user_id, "out", el.get("share_id")):
        p = json.loads(unit["payload"])
        if p["sync_id"] != el.get("sync_id") or p["action"] != action:
            continue
        if action == "encdatakey" and p["blob_id"] not in [k.get("blob_id") for k in el["keys"] if isinstance(k, dict)]:
            continue
        return unit
    return None


def _apply_dirtyout(app, db, user_id, dout, verdict):
    """Names and data keys of generated shares under the share's key."""
    done, shares = [], set()
    for el in dout:
        v = {"matched": False, "decrypts_under_share_key": None}
        verdict.append(v)
        if not isinstance(el, dict) or not isinstance(el.get("action"), str):
            continue
        action = el["action"].lower()
        key = share_key(db, user_id, el.get("share_id")) if isinstance(el.get("share_id"), int) else None
        if action == "encnameshare" and isinstance(el.get("enc_share_name"), str):
            v["decrypts_under_share_key"] = _opens(zcrypto.name_open, key, el["enc_share_name"])
        elif action == "encdatakey" and isinstance(el.get("keys"), list):
            oks = [_opens(zcrypto.open2, key, k.get("enc_data_key")) if isinstance(k, dict) else False
                   for k in el["keys"]]
            v["decrypts_under_share_key"] = None if key is None else all(oks)
        else:
            continue
        unit = _out_unit(db, user_id, el, action)
        if unit is None:
            continue
        v["matched"] = True
        seq = unit["share_seq"]
        if action == "encnameshare":
            db.execute("INSERT OR REPLACE INTO sharenames VALUES (?,?,?,?)",
                       (el["sync_id"], unit["share_id"], seq, el["enc_share_name"]))
        else:
            for k in el["keys"]:
                if isinstance(k, dict) and isinstance(k.get("enc_data_key"), str) and isinstance(k.get("blob_id"), int):
                    db.execute("INSERT OR REPLACE INTO datakeys VALUES (?,?,?,?)",
                               (k["blob_id"], unit["share_id"], seq, k["enc_data_key"]))
        _answered(db, unit, el)
        done.append(unit["work_id"])
        shares.add(unit["share_id"])
    for share_id in shares:
        _complete(app, db, user_id, share_id)
    return done


def _complete(app, db, user_id, share_id):
    """Once every unit of a generated share is answered, its folder becomes
    the share's root and everything below it a member, each with a new hist
    id (delivered as another device's change)."""
    if _unanswered(db, user_id, "out", share_id):
        return
    root = db.execute("SELECT root_item FROM shares WHERE share_id = ?", (share_id,)).fetchone()["root_item"]
    row = db.execute("SELECT synctype, active FROM items WHERE sync_id = ?", (root,)).fetchone()
    if row is None or row["synctype"] == SYNCTYPE_SHARE_ROOT or row["active"] != 1:
        return
    db.execute("UPDATE items SET synctype = ? WHERE sync_id = ?", (SYNCTYPE_SHARE_ROOT, root))
    db.execute("INSERT OR REPLACE INTO memberships VALUES (?,?,?)", (root, share_id, SHARETYPE_ROOT))
    below = _descendants(db, user_id, root)
    for sync_id in below:
        db.execute("INSERT OR REPLACE INTO memberships VALUES (?,?,?)", (sync_id, share_id, SHARETYPE_MEMBER))
    for sync_id in [root] + below:
        db.execute("UPDATE items SET hist_id = ?, servtime_us = ? WHERE sync_id = ?",
                   (app.store.next_hist(), now_us(), sync_id))


def _apply_answers(app, db, user_id, device_id, body):
    din, dout = body.get("dirtyin"), body.get("dirtyout")
    answer_form = isinstance(din, dict) and isinstance(din.get("list"), list)
    last = db.execute("SELECT work_ids FROM dirty_last WHERE device_id = ?", (device_id,)).fetchone()
    db.execute("DELETE FROM dirty_last WHERE device_id = ?", (device_id,))
    pages = [] if last is None else [w for w in json.loads(last["work_ids"]) if db.execute(
        "SELECT 1 FROM dirty_work WHERE work_id = ? AND kind = 'page' AND answered_us IS NULL", (w,)).fetchone()]
    if not answer_form and not (isinstance(dout, list) and dout):
        return
    verdict = {"dirtyin": [], "dirtyout": []}
    done = []
    if answer_form and din["list"]:
        done += _apply_dirtyin(app, db, user_id, din, verdict["dirtyin"])
    if isinstance(dout, list) and dout:
        done += _apply_dirtyout(app, db, user_id, dout, verdict["dirtyout"])
    if answer_form:
        for w in pages:
            _answered(db, {"work_id": w}, {"dirtyin": din, "dirtyout": dout})
            done.append(w)
    db.execute("INSERT INTO dirty_answers (user_id, device_id, work_ids, answer, verdict, received_us) "
               "VALUES (?,?,?,?,?,?)", (user_id, device_id, json.dumps(done),
                                         json.dumps({"dirtyin": din, "dirtyout": dout}), json.dumps(verdict),
                                         now_us()))


def _keys_of(db, user_id, named):
    out = []
    for share_id, seq in named:
        k = db.execute("SELECT enc_share_key FROM sharekeys WHERE share_id = ? AND share_seq = ? AND user_id = ?",
                       (share_id, seq, user_id)).fetchone()
        if k is not None:
            out.append({"enc_share_key": k["enc_share_key"], "share_id": share_id, "share_sequence": seq})
    return out


def _hand_out(app, db, user_id, device_id):
    """The next dirty page: a scripted page alone, or one dirty-in batch and
    up to dirty_batch_max dirty-out requests, with the share keys they name."""
    now = now_us()
    cutoff = now - int(app.knobs["dirty_reoffer_s"] * 1_000_000)
    units = db.execute("SELECT * FROM dirty_work WHERE user_id = ? AND answered_us IS NULL AND "
                       "(offered_us IS NULL OR offered_us <= ?) ORDER BY work_id", (user_id, cutoff)).fetchall()
    page = {"success": 1, "mode": "dirty", "share_keys": [], "dirtyin": dict(IDLE_DIRTYIN), "dirtyout": []}
    taken = []
    if units and units[0]["kind"] == "page":
        script_page = json.loads(units[0]["payload"])
        for k in ("share_keys", "dirtyin", "dirtyout"):
            if isinstance(script_page, dict) and k in script_page:
                page[k] = script_page[k]
        taken = [units[0]]
    elif units:
        named = []
        din = next((u for u in units if u["kind"] == "in"), None)
        if din is not None:
            page["dirtyin"] = json.loads(din["payload"])
            taken.append(din)
            named.append((din["share_id"], din["share_seq"]))
        for u in [u for u in units if u["kind"] == "out"][:int(app.knobs["dirty_batch_max"])]:
            p = json.loads(u["payload"])
            page["dirtyout"].append(p)
            taken.append(u)
            named.append((u["share_id"], u["share_seq"]))
            named += [(k["old_share_id"], k["old_share_sequence"]) for k in p.get("keys", [])]
        page["share_keys"] = _keys_of(db, user_id, list(dict.fromkeys(named)))
    for u in taken:
        db.execute("UPDATE dirty_work SET offered_us = ? WHERE work_id = ?", (now, u["work_id"]))
    if taken:
        db.execute("INSERT OR REPLACE INTO dirty_last VALUES (?,?)", (device_id, json.dumps([u["work_id"] for u in taken])))
    page["more"] = int(len(units) > len(taken))
    return page


@json_command
def dirty(app, req, body):
    """Applies the answers the request carries, then hands out work. Change
    items are ignored here (the request log has them)."""
    with app.store.tx() as db:
        user_id, device_id = authenticate(app, db, body, req)
        _apply_answers(app, db, user_id, device_id, body)
        page = _hand_out(app, db, user_id, device_id)
    return Reply.json(page)


def answers(db, user_id):
    return [{"id": r["id"], "device_id": r["device_id"], "work_ids": json.loads(r["work_ids"]),
             "answer": json.loads(r["answer"]), "verdict": json.loads(r["verdict"])}
            for r in db.execute("SELECT * FROM dirty_answers WHERE user_id = ? ORDER BY id", (user_id,))]


# ---- public links ----

class Forbidden(Exception):
    pass


@json_command
def linknew(app, req, body):
    """A link share of one active item of the account; anything else is
    refused with HTTP 403 before anything is stored."""
    sync_id = member(body, "sync_id", int)
    iterations = member(body, "iterations", int)
    salt = member(body, "salt")
    compat = member(body, "compat", int)
    enc_password = member(body, "enc_password")
    enc_share_key = member(body, "enc_share_key")
    with app.store.tx() as db:
        user_id, device_id = authenticate(app, db, body, req)
        item = db.execute("SELECT * FROM items WHERE sync_id = ? AND user_id = ? AND active = 1 AND hidden = 0",
                          (sync_id, user_id)).fetchone()
        if item is None:
            return Reply.json({"success": 0, "error_code": 403, "errors": [{
                "error_msg": "not an item of this account", "error_long_msg": "not an item of this account",
                "error_display": 1}]}, 403)
        old = db.execute("SELECT link_share_id FROM links WHERE sync_id = ?", (sync_id,)).fetchall()
        for r in old:  # a second link replaces the first
            db.execute("DELETE FROM links WHERE link_share_id = ?", (r[0],))
            db.execute("DELETE FROM link_done WHERE link_share_id = ?", (r[0],))
        share_id = app.store.next_id()
        cachekey = app.rand(20).hex()
        db.execute("INSERT INTO shares VALUES (?,?,?,?,?)", (share_id, user_id, "link", sync_id, 1))
        db.execute("INSERT INTO sharekeys VALUES (?,?,?,?,?)", (share_id, 1, user_id, enc_share_key, f"k{share_id}.1"))
        db.execute("INSERT INTO links VALUES (?,?,?,?,?,?,?,?)",
                   (share_id, sync_id, user_id, cachekey, enc_password, iterations, salt, compat))
        db.execute("UPDATE items SET synctype = synctype | ?, link_share_id = ?, link_cachekey = ?, "
                   "link_enc_password = ?, link_features = ? WHERE sync_id = ?",
                   (put.SYNCTYPE_LINK, share_id, cachekey, enc_password, 1 if compat else 0, sync_id))
        put.touch(app, db, sync_id, device_id)
    return Reply.json({"success": 1, "cachekey": cachekey, "share_id": share_id})


def _link(db, user_id, share_id):
    row = db.execute("SELECT l.*, s.cur_seq FROM links l JOIN shares s ON s.share_id = l.link_share_id "
                     "WHERE l.link_share_id = ? AND l.user_id = ? AND s.kind = 'link'", (share_id, user_id)).fetchone()
    if row is None:
        raise ApiError(*E_SHARE)
    return row


def _subtree_items(db, user_id, root):
    return [root] + _descendants(db, user_id, root)


@json_command
def keysneedencbyshare(app, req, body):
    share_id = member(body, "share_id", int)
    as_text = app.knobs["keys_ids_as_strings"]

    def num(v):
        return str(v) if as_text else v

    with app.store.tx() as db:
        user_id, _ = authenticate(app, db, body, req)
        link = _link(db, user_id, share_id)
        user = db.execute("SELECT * FROM users WHERE user_id = ?", (user_id,)).fetchone()
        key_id = f"k{share_id}.{link['cur_seq']}"
        items, named = [], {}
        for sync_id in _subtree_items(db, user_id, link["sync_id"]):
            if len(items) >= int(app.knobs["keys_batch_max"]):
                break
            if db.execute("SELECT 1 FROM link_done WHERE link_share_id = ? AND sync_id = ?",
                          (share_id, sync_id)).fetchone():
                continue
            row = db.execute("SELECT * FROM items WHERE sync_id = ?", (sync_id,)).fetchone()
            item = {"share_id": num(share_id), "sync_id": num(sync_id), "new_key_id": key_id,
                    "metaname": row["metaname"], "data_keys": []}
            named[key_id] = (share_id, link["cur_seq"])
            if not row["is_dir"] and row["blob_id"]:
                content = db.execute("SELECT * FROM blobs WHERE blob_id = ?", (row["blob_id"],)).fetchone()
                shares = [{"share_id": m["share_id"]} for m in db.execute(
                    "SELECT share_id FROM memberships WHERE sync_id = ?", (sync_id,))]
                rec = put._blob_record(db, user, content, shares)
                if rec is not None:
                    kid = f"k{rec['share_id']}.{rec['share_sequence']}"
                    item["data_keys"].append({"enc_data_key": rec["enc_data_key"], "sharekey_id": kid,
                                              "blob_id": num(rec["blob_id"])})
                    named[kid] = (rec["share_id"], rec["share_sequence"])
            items.append(item)
        sharekeys = {}
        for kid, (s, seq) in named.items():
            k = db.execute("SELECT enc_share_key FROM sharekeys WHERE share_id = ? AND share_seq = ? AND user_id = ?",
                           (s, seq, user_id)).fetchone()
            if k is not None:
                sharekeys[kid] = k["enc_share_key"]
    return Reply.json({"success": 1, "items": items, "sharekeys": sharekeys})


@json_command
def keyssetenc(app, req, body):
    """Items whose key id is their link's current one are done, with their
    name and data keys under the link key; the others are kept aside."""
    items = member(body, "items", list)
    with app.store.tx() as db:
        user_id, _ = authenticate(app, db, body, req)
        for item in items:
            share_id = item.get("share_id") if isinstance(item, dict) else None
            if not isinstance(share_id, int):
                raise ApiError(100, 'malformed request: an item without a numeric "share_id"')
            link = _link(db, user_id, share_id)
            reason = None
            if item.get("sharekey_id") != f"k{share_id}.{link['cur_seq']}":
                reason = "not the link's current key"
            elif item.get("sync_id") not in _subtree_items(db, user_id, link["sync_id"]):
                reason = "not in the linked subtree"
            elif not isinstance(item.get("enc_share_name"), str) or not isinstance(item.get("data_keys"), list):
                reason = "malformed item"
            if reason:
                db.execute("INSERT INTO link_ignored (link_share_id, user_id, item, reason) VALUES (?,?,?,?)",
                           (share_id, user_id, json.dumps(item), reason))
                continue
            db.execute("INSERT OR REPLACE INTO link_done VALUES (?,?,?,?)",
                       (share_id, item["sync_id"], item["enc_share_name"], json.dumps(item["data_keys"])))
    return Reply.json({"success": 1})


def links(db, user):
    """Every link of the account with its re-key progress; where the
    emulator knows the private key, whether what was sent opens under the
    link's key."""
    user_id = user["user_id"]
    secrets = _secrets(db, user_id)
    out = []
    for l in db.execute("SELECT * FROM links WHERE user_id = ? ORDER BY link_share_id", (user_id,)).fetchall():
        link_key = None
        if secrets is not None and secrets.get("priv_key_pem"):
            enc = db.execute("SELECT enc_share_key FROM sharekeys WHERE share_id = ? AND user_id = ?",
                             (l["link_share_id"], user_id)).fetchone()
            try:
                link_key = zcrypto.rsa_decrypt(secrets["priv_key_pem"], enc["enc_share_key"]).decode()
            except (ValueError, TypeError, UnicodeDecodeError):
                link_key = None
        items = []
        for sync_id in _subtree_items(db, user_id, l["sync_id"]):
            d = db.execute("SELECT * FROM link_done WHERE link_share_id = ? AND sync_id = ?",
                           (l["link_share_id"], sync_id)).fetchone()
            e = {"sync_id": sync_id, "done": d is not None}
            if d is not None:
                keys = json.loads(d["data_keys"])
                e.update(enc_share_name=d["enc_share_name"], data_keys=keys,
                         name_opens=_opens(zcrypto.name_open, link_key, d["enc_share_name"]),
                         data_keys_open=None if link_key is None else all(
                             _opens(zcrypto.open2, link_key, k.get("enc_data_key")) for k in keys if isinstance(k, dict)))
            items.append(e)
        ignored = [{"item": json.loads(r["item"]), "reason": r["reason"]} for r in db.execute(
            "SELECT * FROM link_ignored WHERE link_share_id = ? ORDER BY id", (l["link_share_id"],))]
        out.append({"share_id": l["link_share_id"], "sync_id": l["sync_id"], "cachekey": l["cachekey"],
                    "enc_password": l["enc_password"], "iterations": l["iterations"], "salt": l["salt_hex"],
                    "compat": l["compat"], "items": items, "ignored": ignored,
                    "done": all(i["done"] for i in items)})
    return out


def dl(app, req):
    """The public page of a link: one line, or 404 for an unknown key."""
    key = req.subpath.split("/")[0]
    with app.store.tx() as db:
        row = db.execute("SELECT 1 FROM links WHERE cachekey = ?", (key,)).fetchone()
    if row is None:
        return Reply.text("no such link\n", 404, "text/html")
    return Reply.text("public link page\n", 200, "text/html")


ROUTES = [("POST", "/api.php", name, fn) for name, fn in [
    ("dirty", dirty),
    ("linknew", linknew),
    ("keysneedencbyshare", keysneedencbyshare),
    ("keyssetenc", keyssetenc),
]] + [("GET", "/dl/*", None, dl)]
