"""Put round trip and history: change items and their per-item errors,
pages with their blob records and share keys, from_put, rejection, and
the tree fixtures; zcrypto plays the client."""
import base64
import hashlib
import http.client
import json
import random
import socket
import time
import unittest

from svc import Service

import zcrypto as z


class Put(Service):
    def call(self, command, body, label="api1"):
        st, raw = self.post(label, command, body if isinstance(body, bytes) else json.dumps(body).encode())
        assert st == 200, (command, st, raw)
        return json.loads(raw)

    def dump(self, sig, position=0, limit=10000, changes=None, get_pid=-1, command="dump", raw=False):
        """One page, with the request formatted as the client formats it."""
        text = ('{"device_sig_b64":"%s", "show_dump_count":0, "limit":%d, "last_hist_id":%d, "dirtyin":{ }, '
                '"dirtyout":[ ], "get_pid":%d, "changes":%s}' % (
                    sig, limit, position, get_pid, json.dumps(changes) if changes is not None else "[]  "))
        st, body = self.post("api2", command, text.encode())
        assert st == 200, (st, body)
        return (json.loads(body), len(body)) if raw else json.loads(body)

    def pages(self, sig, limit, position=0):
        """Pages as the client asks for them, until one is empty in every
        respect and says no more."""
        out = []
        while True:
            page, size = self.dump(sig, position, limit, raw=True)
            out.append((page, size))
            position = page["last_hist_id"]
            assert len(out) < 500
            if not page["more"] and not (page["entries"] or page["blobs"] or page["share_keys"]):
                return out

    def tree(self, email, plain=False):
        return self.admin("GET", f"/_admin/tree?email={email}" + ("&plain=1" if plain else ""))["items"]

    def changes(self, device_id, items):
        return self.admin("POST", "/_admin/changes", {"device_id": device_id, "changes": items})


class Account:
    """A fixture account and the client's item builders."""

    def __init__(self, svc, email):
        self.svc, self.email = svc, email
        a = svc.admin("POST", "/_admin/fixture/account", {"email": email})
        self.a = a
        self.meta, self.share_key, self.share_id = a["meta_key"], a["share_key"], a["share_id"]
        self.root, self.sig, self.device_id = a["sync_id"], a["device_sig_b64"], a["device_id"]

    def name(self, plain):
        return z.name_seal(self.meta, plain)

    def shares(self, plain, data_key=None):
        s = {"share_id": self.share_id, "share_sequence": 1, "sharename": z.name_seal(self.share_key, plain)}
        if data_key is not None:
            s["datakey"] = z.seal2(self.share_key, z.key_bytes(data_key))
        return [s]

    def blob(self, content=None):
        content = content if content is not None else random.randbytes(random.randint(0, 3000))
        b = self.svc.admin("POST", "/_admin/fixture/blob", {"email": self.email,
                                                           "content_b64": base64.b64encode(content).decode()})
        b["content"] = content
        return b

    def mkdir(self, pid, plain, local_id=1):
        return {"local_id": local_id, "sync_pid": pid, "root_share_id": self.share_id, "name": self.name(plain),
                "type": "dir", "active": 1, "shares": self.shares(plain)}

    def file(self, pid, plain, blob, usertime=1600000000000000, local_id=2, datakey=True):
        return {"local_id": local_id, "sync_pid": pid, "name": self.name(plain), "type": "file", "active": 1,
                "blobs": [{"cachekey": blob["cachekey"], "size_bytes": blob["size"], "piece_size_bytes": blob["size"],
                           "enc_piece_size_bytes": blob["blob_size"], "enc_bytes": blob["blob_size"],
                           "usertime": usertime, "file_digest": blob["file_digest"],
                           "piece_digest": blob["file_digest"], "blobtype": "btFILE"}],
                "shares": self.shares(plain, blob["data_key"] if datakey else None)}

    def dupe(self, pid, plain, blob, local_id=3, agent_blobid=None):
        return {"local_id": local_id, "sync_pid": pid, "name": self.name(plain), "type": "dupe", "active": 1,
                "blobs": [{"cachekey": blob["cachekey"], "usertime": 1600000000000001,
                           "file_digest": blob["file_digest"], "blobtype": "btFILE"}],
                "shares": self.shares(plain, blob["data_key"]),
                "agent_blobid": blob["blob_id"] if agent_blobid is None else agent_blobid,
                "agent_encdigest": z.seal_digest(self.meta, blob["content"]), "agent_encfullpath": self.name("a/b")}

    def delete(self, pid, plain, is_dir, local_id=4):
        return {"sync_pid": pid, "name": self.name(plain), "type": "dir" if is_dir else "file", "active": -1,
                "local_id": local_id}


def latest(pages):
    out = {}
    for page, _ in pages:
        for e in page["entries"]:
            if e["sync_id"] not in out or out[e["sync_id"]]["hist_id"] < e["hist_id"]:
                out[e["sync_id"]] = e
    return out


class S4(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Put()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def setUp(self):
        self.svc.admin("DELETE", "/_admin/faults")
        self.svc.admin("POST", "/_admin/knobs", {"page_max": 10000, "reject_changes": False, "max_changes": 2000})

    def account(self, email):
        return Account(self.svc, email)

    def highest(self, acct):
        return max(i["hist_id"] for i in self.svc.tree(acct.email))

    def test_property_random_tree_paged_with_small_limits(self):
        rng = random.Random(4242)
        random.seed(4242)
        acct = self.account("prop@example.org")
        other = self.svc.admin("POST", "/_admin/fixture/device", {"email": acct.email})["device_id"]
        folders, files, blobs = {acct.root: None}, {}, []
        for step in range(70):
            device = rng.choice((acct.device_id, other))
            pid = rng.choice(sorted(folders))
            op = rng.choice(("dir", "dir", "file", "file", "dupe", "delete"))
            name = f"n{rng.randint(0, 12)}"
            if op == "dir":
                item = acct.mkdir(pid, name)
            elif op == "file" or (op == "dupe" and not blobs):
                blobs.append(acct.blob(rng.randbytes(rng.randint(0, 2000))))
                item = acct.file(pid, name, blobs[-1], usertime=step)
            elif op == "dupe":
                item = acct.dupe(pid, name, rng.choice(blobs))
            else:
                victims = [v for v in list(folders.values()) + list(files.values()) if v is not None]
                if not victims:
                    continue
                p, n, d = rng.choice(victims)
                item = acct.delete(p, n, d)
            reply = self.svc.changes(device, [item])
            sync_id = reply["sync_ids"][0]
            if sync_id and not reply["errors"] and op != "delete":
                (folders if op == "dir" else files)[sync_id] = (pid, name, op == "dir")
            if op == "delete":  # keep the bookkeeping to what is active
                active = {i["sync_id"] for i in self.svc.tree(acct.email) if i["active"] == 1}
                folders = {k: v for k, v in folders.items() if k in active}
                files = {k: v for k, v in files.items() if k in active}
        tree = {i["sync_id"]: i for i in self.svc.tree(acct.email)}
        self.assertGreater(len(tree), 20)
        self.assertTrue(any(i["active"] == -1 for i in tree.values()))
        for what, limit, page_max in (("limit 1", 1, 10000), ("limit 3", 3, 10000), ("limit 50", 50, 10000),
                                      ("page_max 2", 50, 2)):
            with self.subTest(what):
                self.svc.admin("POST", "/_admin/knobs", {"page_max": page_max})
                pages = self.svc.pages(acct.sig, limit)
                last, _ = pages[-1]
                self.assertEqual((0, [], [], []), (last["more"], last["entries"], last["blobs"], last["share_keys"]))
                hist = 0
                for page, size in pages:
                    self.assertEqual((1, "dump", 0), (page["success"], page["mode"], page["error_code"]))
                    self.assertLessEqual(len(page["entries"]), min(limit, page_max))
                    self.assertLessEqual(size, max(limit * 2048, 20971520))
                    if page["more"]:
                        self.assertTrue(page["entries"])
                    for e in page["entries"]:
                        self.assertGreater(e["hist_id"], hist)
                        hist = e["hist_id"]
                    keys = {(k["share_id"], k["share_sequence"]) for k in page["share_keys"]}
                    records = {b["blob_id"]: b for b in page["blobs"]}
                    for e in page["entries"]:
                        for s in e["shares"]:
                            self.assertIn((s["share_id"], 1), keys)
                        if e["synctype"] & 1:
                            self.assertEqual((0, 0, 0, 0), (e["blob_id"], e["blobtype"], e["size_bytes"], e["mtime"]))
                            continue
                        rec = records[e["blob_id"]]
                        self.assertIn((rec["share_id"], rec["share_sequence"]), keys)
                        self.assertEqual(128, e["blobtype"])
                    if not page["entries"]:
                        self.assertEqual(([], []), (page["blobs"], page["share_keys"]))
                got = latest(pages)
                self.assertEqual(sorted(tree), sorted(got))
                for sync_id, item in tree.items():
                    e = got[sync_id]
                    self.assertEqual((item["sync_pid"], item["active"], item["hist_id"], item["blob_id"],
                                      item["size_bytes"], item["is_dir"]),
                                     (e["sync_pid"], e["active"], e["hist_id"], e["blob_id"], e["size_bytes"],
                                      e["synctype"] & 1))

    def test_from_put_marks_the_senders_first_delivery(self):
        acct = self.account("fromput@example.org")
        b = self.svc.admin("POST", "/_admin/fixture/device", {"email": acct.email})
        # The sign-up device gets both roots as its own.
        first = {e["sync_id"]: e["from_put"] for p, _ in self.svc.pages(acct.sig, 1) for e in p["entries"]}
        self.assertEqual({acct.root: 1, acct.a["web_sync_id"]: 1}, first)
        position = self.highest(acct)
        # Three folders by A, delivered one per page: each with from_put 1.
        sent = self.svc.dump(acct.sig, position, 1, [acct.mkdir(acct.root, f"d{i}") for i in range(3)])
        self.assertEqual([], sent["errors"])
        pages = [sent] + [p for p, _ in self.svc.pages(acct.sig, 1, sent["last_hist_id"])]
        self.assertEqual([1, 1, 1], [e["from_put"] for p in pages for e in p["entries"]])
        again = [e["from_put"] for p, _ in self.svc.pages(acct.sig, 50, position) for e in p["entries"]]
        self.assertEqual([0, 0, 0], again)
        self.assertEqual([0, 0, 0], [e["from_put"] for p, _ in self.svc.pages(b["device_sig_b64"], 50, position)
                                     for e in p["entries"]])
        # A puts a file, B puts a new version before A pages: A sees B's.
        position = self.highest(acct)
        blob1, blob2 = acct.blob(b"one"), acct.blob(b"two")
        self.svc.changes(acct.device_id, [acct.file(acct.root, "f", blob1)])
        self.svc.changes(b["device_id"], [acct.file(acct.root, "f", blob2)])
        entries = [e for p, _ in self.svc.pages(acct.sig, 50, position) for e in p["entries"]]
        self.assertEqual([(blob2["blob_id"], 0, b["device_id"])],
                         [(e["blob_id"], e["from_put"], e["event_device_id"]) for e in entries])

    def test_item_errors(self):
        acct = self.account("errors@example.org")
        root = acct.root
        blob = acct.blob(b"content")
        setup = self.svc.changes(acct.device_id, [acct.mkdir(root, "gone"), acct.file(root, "afile", blob),
                                                  acct.mkdir(root, "adir")])
        gone, afile, _ = setup["sync_ids"]
        self.svc.changes(acct.device_id, [acct.delete(root, "gone", True)])
        rejected = acct.blob(b"rejected")
        self.svc.admin("POST", f"/_admin/blob/{rejected['cachekey']}", {"rejected": True})
        thumb = self.svc.admin("POST", "/_admin/fixture/blob", {"email": acct.email, "size": 10, "thumbs": True})
        wrong_size = dict(blob, size=blob["size"] + 1)
        unknown = dict(blob, cachekey="f" * 64)
        cases = [
            ("dupe of an unknown blob", acct.dupe(root, "x", unknown), 151),
            ("dupe with another blob id", acct.dupe(root, "x", blob, agent_blobid=blob["blob_id"] + 1), 151),
            ("dupe of a rejected blob", acct.dupe(root, "x", rejected), 151),
            ("parent missing", acct.mkdir(999999999, "x"), 152),
            ("parent deleted", acct.mkdir(gone, "x"), 152),
            ("parent a file", acct.mkdir(afile, "x"), 152),
            ("parent 0", acct.mkdir(0, "x"), 152),
            ("folder where a file is", acct.mkdir(root, "afile"), 153),
            ("file where a folder is", acct.file(root, "adir", blob), 153),
            ("delete of the other kind", acct.delete(root, "afile", True), 153),
            ("file of an unknown blob", acct.file(root, "x", unknown), 154),
            ("size not of the blob", acct.file(root, "x", wrong_size), 154),
            ("blob of another type", acct.file(root, "x", dict(blob, cachekey=thumb["thumb1_cachekey"])), 154),
            ("no type", {k: v for k, v in acct.mkdir(root, "x").items() if k != "type"}, 157),
            ("unknown kind", dict(acct.mkdir(root, "x"), type="link"), 157),
            ("leaving a share at no root of it", {"type": "leaveshare", "share_id": acct.share_id,
                                                  "sync_pid": root, "name": acct.name("adir")}, 156),
            ("no data key", acct.file(root, "x", blob, datakey=False), 158),
        ]
        for i, (what, bad, code) in enumerate(cases):
            with self.subTest(what):
                before = self.svc.tree(acct.email)
                bad = dict(bad, local_id=77)
                reply = self.svc.dump(acct.sig, self.highest(acct), 50,
                                      [acct.mkdir(root, f"good{i}a"), bad, acct.mkdir(root, f"good{i}b")])
                self.assertEqual(0, reply["error_code"])
                self.assertEqual([(77, code)], [(e.get("local_id"), e["error_code"]) for e in reply["errors"]])
                err = reply["errors"][0]
                if bad.get("type") == "dupe":
                    self.assertEqual((bad["agent_blobid"], bad["agent_encdigest"], bad["agent_encfullpath"]),
                                     (err["agent_blobid"], err["agent_encdigest"], err["agent_encfullpath"]))
                after = self.svc.tree(acct.email)
                made = [i for i in after if i["sync_id"] not in {b["sync_id"] for b in before}]
                self.assertEqual([acct.name(f"good{i}a"), acct.name(f"good{i}b")], [m["name"] for m in made])
                self.assertEqual([(b["sync_id"], b["hist_id"]) for b in before],
                                 [(a["sync_id"], a["hist_id"]) for a in after if a["sync_id"] in
                                  {b["sync_id"] for b in before}])

    def test_rejection_keeps_serving_pages(self):
        acct = self.account("reject@example.org")
        cases = [
            ("knob", {"reject_changes": True}, None, 161),
            ("put_code 161", {}, {"action": "put_code", "error_code": 161, "with_changes": True}, 161),
            ("put_code 160", {}, {"action": "put_code", "error_code": 160, "with_changes": True}, 160),
        ]
        for what, knobs, rule, code in cases:
            with self.subTest(what):
                self.setUp()
                self.svc.admin("POST", "/_admin/knobs", knobs)
                if rule:
                    self.svc.fault(command="dump", **rule)
                    # A page without changes does not meet the rule.
                    self.assertEqual(0, self.svc.dump(acct.sig, 0, 50)["error_code"])
                before = self.svc.tree(acct.email)
                reply = self.svc.dump(acct.sig, 0, 50, [acct.mkdir(acct.root, "never")])
                self.assertEqual((1, code, []), (reply["success"], reply["error_code"], reply["errors"]))
                self.assertEqual(len(before), len(reply["entries"]))
                self.assertEqual(before, self.svc.tree(acct.email))

    def test_page_upto_answers_as_the_history_stood(self):
        """A page under `page_upto` leaves out what came after that hist id,
        and its position stays there; a put's own page is not touched."""
        acct = self.account("upto@example.org")
        at = self.highest(acct)
        self.svc.fault(command="dump", action="page_upto", hist_id=at, with_changes=False, count=-1)
        later = self.svc.admin("POST", "/_admin/fixture/mkdir", {"email": acct.email, "parent": acct.root,
                                                                 "name": "later"})
        page = self.svc.dump(acct.sig, 0, 50)
        self.assertNotIn(later["sync_id"], [e["sync_id"] for e in page["entries"]])
        self.assertEqual(at, page["last_hist_id"])
        self.assertEqual([], self.svc.dump(acct.sig, at, 50)["entries"])
        reply = self.svc.dump(acct.sig, at, 50, [acct.mkdir(acct.root, "mine")])
        self.assertIn(later["sync_id"], [e["sync_id"] for e in reply["entries"]])

    def test_a_put_whose_client_gave_up_during_a_delay_never_lands(self):
        """`delay_s` stands for a slow link: a put whose client hung up
        during the delay is not applied, one whose client waits is. A held
        put is one the service has: it lands when released, whoever waits."""
        acct = self.account("gaveup@example.org")
        for what, rule, lands in (("delay_s", {"delay_s": 1.5, "action": "status", "code": 200}, False),
                                  ("hold", {"action": "hold", "seconds": 30}, True)):
            with self.subTest(what):
                for gives_up in (True, False):
                    name = f"{what}-{gives_up}"
                    rid = self.svc.fault(command="dump", with_changes=True, **rule)
                    text = json.dumps({"device_sig_b64": acct.sig, "limit": 50, "last_hist_id": 0, "dirtyin": {},
                                       "dirtyout": [], "get_pid": -1, "changes": [acct.mkdir(acct.root, name)]})
                    conn = http.client.HTTPSConnection("127.0.0.1", self.svc.ready["hosts"]["api1"],
                                                       context=self.svc.ctx, timeout=0.5 if gives_up else 60)
                    conn.request("POST", "/api.php?command=dump", text.encode())
                    if "hold" in what:
                        deadline = time.monotonic() + 30
                        while not any(r["id"] == rid and r["held"] for r in self.svc.admin("GET", "/_admin/faults")[
                                "rules"]):
                            self.assertLess(time.monotonic(), deadline, "never held")
                            time.sleep(0.05)
                        if gives_up:
                            conn.close()
                        self.svc.admin("POST", "/_admin/faults/release", {"id": rid})
                    try:
                        conn.getresponse().read()
                    except (socket.timeout, OSError, http.client.HTTPException):
                        self.assertTrue(gives_up, "the patient client got its reply")
                    conn.close()
                    # The kept request is done with (logged) before the tree is read.
                    deadline = time.monotonic() + 30
                    while not [e for e in self.svc.log(command="dump") if e["fault"] == rid]:
                        self.assertLess(time.monotonic(), deadline, "the kept request never ended")
                        time.sleep(0.05)
                    names = [i["name"] for i in self.svc.tree(acct.email, plain=True)]
                    self.assertEqual(lands or not gives_up, name in names, names)

    def test_sending_again_changes_nothing(self):
        acct = self.account("resend@example.org")
        self.svc.changes(acct.device_id, [acct.mkdir(acct.root, "old")])
        blob = acct.blob(b"again")
        items = [acct.mkdir(acct.root, "new"), acct.file(acct.root, "f", blob), acct.delete(acct.root, "old", True)]
        self.assertEqual([], self.svc.dump(acct.sig, 0, 50, items)["errors"])
        tree, top = self.svc.tree(acct.email), self.highest(acct)
        self.assertEqual([], self.svc.dump(acct.sig, 0, 50, items)["errors"])
        self.assertEqual((tree, top), (self.svc.tree(acct.email), self.highest(acct)))

    def test_page_bytes(self):
        acct = self.account("bytes@example.org")
        # Entries of 3.5 MB each: fewer than the limit of 8 fit in one reply,
        # which stays within 20 MiB.
        self.svc.changes(acct.device_id, [dict(acct.mkdir(acct.root, "x"), name=f"{i}:" + "n" * 3500000)
                                          for i in range(7)])
        pages = self.svc.pages(acct.sig, 8)
        self.assertLess(len(pages[0][0]["entries"]), 8)
        for page, size in pages:
            self.assertLessEqual(size, 20971520)
            self.assertTrue(page["entries"] or not page["more"])
        got = latest(pages)
        self.assertEqual(9, len(got))
        # An empty page never goes back to 0.
        top = max(e["hist_id"] for e in got.values())
        for position in (0, top):
            empty = self.svc.dump(acct.sig, position, 50, get_pid=123456789)
            self.assertEqual((0, 0, top), (len(empty["entries"]), empty["more"], empty["last_hist_id"]))

    def test_disk_usage_and_limit(self):
        # Usage counts active files only; the limit follows the admin API.
        acct = self.account("usage@example.org")
        blobs = [acct.blob(b"u" * 1000), acct.blob(b"v" * 500)]
        self.svc.changes(acct.device_id, [acct.file(acct.root, "a", blobs[0]), acct.file(acct.root, "b", blobs[1])])
        self.assertEqual((1500, 0), tuple(self.svc.dump(acct.sig, 0)[k] for k in ("diskusage", "disklimit")))
        self.svc.admin("POST", "/_admin/account", {"email": acct.email, "disklimit": 4096})
        self.svc.changes(acct.device_id, [acct.delete(acct.root, "a", False)])
        page = self.svc.dump(acct.sig, self.highest(acct))
        self.assertEqual((500, 4096), (page["diskusage"], page["disklimit"]))

    def test_fixture_file_envelopes_and_subtree_pages(self):
        acct = self.account("fix@example.org")
        content = b"fixture content " * 1000
        d = self.svc.admin("POST", "/_admin/fixture/mkdir", {"email": acct.email, "parent": acct.root, "name": "dir"})
        f = self.svc.admin("POST", "/_admin/fixture/file", {"email": acct.email, "parent": d["sync_id"],
                                                           "name": "f.txt", "mtime_us": 123,
                                                           "content_b64": base64.b64encode(content).decode()})
        self.svc.admin("POST", "/_admin/fixture/file", {"email": acct.email, "parent": acct.root, "name": "top"})
        pages = self.svc.pages(acct.sig, 50)
        entry = latest(pages)[f["sync_id"]]
        self.assertEqual((f["hist_id"], 123, "f.txt"), (entry["hist_id"], entry["mtime"],
                                                        z.name_open(acct.meta, entry["metaname"])))
        rec = next(b for p, _ in pages for b in p["blobs"] if b["blob_id"] == entry["blob_id"])
        data_key = z.open2(acct.share_key, rec["enc_data_key"])
        self.assertEqual(content, z.stream_open(data_key, self.svc_blob(rec["cachekey"])))
        self.assertEqual(hashlib.sha1(content).digest(), z.open2(data_key, rec["file_digest"]))
        plain = {i["sync_id"]: i["name"] for i in self.svc.tree(acct.email, plain=True)}
        self.assertEqual(("Zelvo", "web", "dir", "f.txt"), (plain[acct.root], plain[acct.a["web_sync_id"]],
                                                             plain[d["sync_id"]], plain[f["sync_id"]]))
        for command in ("dumpdir", "dump"):
            with self.subTest(command):
                page = self.svc.dump(acct.sig, 0, 50, get_pid=d["sync_id"], command=command)
                self.assertEqual([d["sync_id"], f["sync_id"]], [e["sync_id"] for e in page["entries"]])
        deleted = self.svc.admin("POST", "/_admin/fixture/delete", {"email": acct.email, "parent": acct.root,
                                                                   "name": "dir"})
        states = {i["sync_id"]: i["active"] for i in self.svc.tree(acct.email)}
        self.assertEqual((-1, -1), (states[d["sync_id"]], states[f["sync_id"]]))
        self.assertEqual(d["sync_id"], deleted["sync_id"])

    def test_tree_digests_of_plain_contents(self):
        """sha1=1 gives each file item the digest of its content as the
        emulator opens it, also of an empty file and of one made from a
        client's change item; none for a folder; None for a stored blob
        that no longer opens."""
        acct = self.account("digests@example.org")
        contents = {"f.bin": random.randbytes(300_000), "empty": b""}
        ids = {name: self.svc.admin("POST", "/_admin/fixture/file", {
            "email": acct.email, "parent": acct.root, "name": name,
            "content_b64": base64.b64encode(data).decode()})["sync_id"] for name, data in contents.items()}
        folder = self.svc.admin("POST", "/_admin/fixture/mkdir", {"email": acct.email, "parent": acct.root,
                                                                 "name": "dir"})["sync_id"]
        blob = acct.blob(b"put by a client\n")
        ids["put.txt"] = self.svc.changes(acct.device_id, [acct.file(acct.root, "put.txt", blob)])["sync_ids"][0]
        contents["put.txt"] = blob["content"]

        def digests():
            return {i["sync_id"]: i for i in self.svc.admin(
                "GET", f"/_admin/tree?email={acct.email}&plain=1&sha1=1")["items"]}
        rows = digests()
        self.assertEqual({ids[n]: hashlib.sha1(d).hexdigest() for n, d in contents.items()},
                         {i: rows[i]["sha1"] for i in ids.values()})
        self.assertNotIn("sha1", rows[folder])
        self.assertNotIn("sha1", self.svc.tree(acct.email, plain=True)[-1])
        self.svc.admin("POST", f"/_admin/blob/{blob['cachekey']}", {"corrupt_offset": 40})
        self.assertIsNone(digests()[ids["put.txt"]]["sha1"])

    def test_fixture_rename_in_place(self):
        """Renames and moves in place keep the id; the stored name may then
        equal a sibling's byte for byte, which no change item can make."""
        acct = self.account("rename@example.org")
        fix = lambda kind, **kw: self.svc.admin("POST", "/_admin/fixture/" + kind,  # noqa: E731
                                                 {"email": acct.email, **kw})
        d = fix("mkdir", parent=acct.root, name="same")
        f = fix("file", parent=acct.root, name="other", content_b64="eA==")
        box = fix("mkdir", parent=acct.root, name="box")
        position = self.highest(acct)
        renamed = fix("rename", sync_id=f["sync_id"], name="same")
        self.assertEqual(f["sync_id"], renamed["sync_id"])
        self.assertGreater(renamed["hist_id"], position)
        page = self.svc.dump(acct.sig, position, 50)
        self.assertEqual([(f["sync_id"], acct.root, "same", 1)],
                         [(e["sync_id"], e["sync_pid"], z.name_open(acct.meta, e["metaname"]), e["from_put"])
                          for e in page["entries"]])
        names = [(i["sync_id"], i["name"]) for i in self.svc.tree(acct.email, plain=True)
                 if i["sync_pid"] == acct.root and i["name"] == "same"]
        self.assertEqual([(d["sync_id"], "same"), (f["sync_id"], "same")], names)
        # Of the two of one name, the one named by its id is deleted.
        gone = fix("delete", sync_id=d["sync_id"])
        states = {i["sync_id"]: i["active"] for i in self.svc.tree(acct.email)}
        self.assertEqual((d["sync_id"], -1, 1), (gone["sync_id"], states[d["sync_id"]], states[f["sync_id"]]))
        moved = fix("rename", sync_id=f["sync_id"], parent=box["sync_id"])
        item = {i["sync_id"]: i for i in self.svc.tree(acct.email, plain=True)}[f["sync_id"]]
        self.assertEqual((box["sync_id"], "same", moved["hist_id"]), (item["sync_pid"], item["name"], item["hist_id"]))
        for bad in ({"sync_id": 999999999, "name": "x"}, {"sync_id": f["sync_id"], "parent": f["sync_id"]}):
            with self.subTest(bad):
                with self.assertRaises(Exception):
                    fix("rename", **bad)

    def svc_blob(self, key):
        import urllib.request
        with urllib.request.urlopen(self.svc.ready["admin"] + "/_admin/blob/" + key, timeout=30) as r:
            return r.read()

    def test_dirty_sleep_and_refusals(self):
        acct = self.account("idle@example.org")
        body = {"device_sig_b64": acct.sig, "show_dump_count": 0, "limit": 50, "last_hist_id": 0, "dirtyin": {},
                "dirtyout": [], "get_pid": -1, "changes": [acct.mkdir(acct.root, "ignored")]}
        self.assertEqual({"success": 1, "mode": "dirty", "share_keys": [],
                          "dirtyin": {"share_id": 0, "batch_hist_id": 0, "items": []}, "dirtyout": [], "more": 0},
                         self.svc.call("dirty", body))
        self.assertEqual({"success": 1, "last_hist_id": self.highest(acct)},
                         self.svc.call("sleep", b'{\n "device_sig_b64" : "%s", \n "last_hist_id"   : 0    \n } \n'
                                       % acct.sig.encode()))
        self.assertEqual(2, len(self.svc.tree(acct.email)))
        for command in ("dump", "dumpdir", "dirty", "sleep"):
            with self.subTest(command):
                self.assertEqual(101, self.svc.call(command, dict(body, device_sig_b64="AAAA"))["error_code"])
        self.svc.admin("POST", "/_admin/knobs", {"max_changes": 2})
        reply = self.svc.call("dump", dict(body, changes=[acct.mkdir(acct.root, f"m{i}") for i in range(3)]))
        self.assertEqual((0, 100), (reply["success"], reply["error_code"]))


if __name__ == "__main__":
    unittest.main()


class Backfill(unittest.TestCase):
    """Thumbnails attached afterwards: checked against the content, shared by
    every item of that content, unmatched items left out."""

    @classmethod
    def setUpClass(cls):
        cls.svc = Put()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def thumbs(self, acct, data_key, pictures):
        """Uploads the pictures as btTHUMB1 and btTHUMB2 blobs under the
        content's data key: their (cachekey, encrypted length)."""
        from test_s3 import chunk, chunk_json, multipart, BOUNDARY
        import http.client
        chunks = [chunk(z.stream_seal(data_key, p), type_=f"btTHUMB{n}") for n, p in enumerate(pictures, 1)]
        parts = [(f"payload{i}", f"payload{i}.data", c["data"]) for i, c in enumerate(chunks)]
        parts.append(("json", None, chunk_json(acct.sig, chunks).encode()))
        conn = http.client.HTTPSConnection("127.0.0.1", self.svc.ready["hosts"]["xfer1"], context=self.svc.ctx,
                                           timeout=30)
        try:
            conn.request("POST", "/upload.fcgi?command=uploadmultichunk&canbackoff=1", multipart(parts),
                         {"Content-Type": f"multipart/form-data; boundary={BOUNDARY}", "Expect": ""})
            reply = json.loads(conn.getresponse().read())
        finally:
            conn.close()
        return [(r["cachekey"], c["len"]) for r, c in zip(reply["chunks"], chunks)]

    def item(self, acct, plain, blob, thumbs, local_id=7):
        return {"name": acct.name(plain), "local_id": local_id, "sync_pid": acct.root, "type": "backfill",
                "active": 1, "blobs": [{"cachekey": blob["cachekey"], "blobtype": "btFILE"}] + [
                    {"cachekey": k, "enc_bytes": n, "blobtype": f"btTHUMB{i}"} for i, (k, n) in enumerate(thumbs, 1)],
                "shares": {}}

    def backfill(self, acct, items):
        body = '{"device_sig_b64":"%s",  "changes":%s }' % (acct.sig, json.dumps(items, separators=(",", ":")))
        st, raw = self.svc.post("api1", "backfill", body.encode())
        self.assertEqual(200, st, raw)
        return json.loads(raw)

    def test_backfill(self):
        acct = Account(self.svc, "backfill@example.org")
        pic, other = acct.blob(b"picture bytes " * 50), acct.blob(b"another picture")
        page = self.svc.dump(acct.sig, 0, 10000, [acct.file(acct.root, "a.jpg", pic, local_id=1),
                                                  acct.file(acct.root, "b.jpg", pic, local_id=2),
                                                  acct.file(acct.root, "c.jpg", other, local_id=3)])
        self.assertEqual([], page["errors"])
        position = page["last_hist_id"]
        before = {i["sync_id"]: i["hist_id"] for i in self.svc.tree(acct.email)}
        good = self.thumbs(acct, pic["data_key"], [b"small one", b"large one" * 9])
        bad = self.thumbs(acct, other["data_key"], [b"small two", b"large two"])
        unknown = dict(pic, cachekey="x" * 64)
        reply = self.backfill(acct, [
            self.item(acct, "a.jpg", pic, good),
            self.item(acct, "c.jpg", other, [bad[1], bad[0]]),                   # types swapped
            self.item(acct, "c.jpg", other, [(bad[0][0], bad[0][1] + 1)]),       # wrong length
            self.item(acct, "a.jpg", unknown, good),                             # no such content
            self.item(acct, "nothing.jpg", pic, good),                           # no such item
        ])
        self.assertEqual({"success": 1, "mode": "backfill", "entries": [
            {"sync_pid": acct.root, "blobtype": 140, "blob_id": pic["blob_id"], "metaname": acct.name("a.jpg")}]},
            reply)
        # Every item of the content has the new blobtype and a new hist id;
        # only the named one is the device's own change.
        entries = {z.name_open(acct.meta, e["metaname"]): e for p, _ in self.svc.pages(acct.sig, 50, position)
                   for e in p["entries"]}
        self.assertEqual({"a.jpg": (140, 1), "b.jpg": (140, 0)},
                         {k: (e["blobtype"], e["from_put"]) for k, e in entries.items()})
        after = {i["sync_id"]: i["hist_id"] for i in self.svc.tree(acct.email)}
        changed = {k for k in after if after[k] != before[k]}
        self.assertEqual({e["sync_id"] for e in entries.values()}, changed)
        # (A page's blobtype comes from the thumbnails attached to the content.)
        # Nothing was attached to the other content.
        self.assertEqual(128, [e for p, _ in self.svc.pages(acct.sig, 50, 0) for e in p["entries"]
                               if e["blob_id"] == other["blob_id"]][-1]["blobtype"])
        # Sent again: the same entry, nothing broken.
        self.assertEqual(1, len(self.backfill(acct, [self.item(acct, "a.jpg", pic, good)])["entries"]))
        self.assertEqual([], self.backfill(acct, [])["entries"])
