"""The put sub-commands of zelvo-probe against the service emulator: a
round trip without changes, change items printed from the state rows, a
change array sent and found in the emulator's tree, per-item errors, and
conflict names."""
import json
import os
import sqlite3
import struct
import sys
import tempfile
import unittest

SRC = os.environ.get("ZELVO_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
sys.path.insert(0, os.path.join(SRC, "tools", "service", "tests"))
sys.path.insert(0, os.path.join(SRC, "tools", "service"))
from svc import Service  # noqa: E402
import zcrypto  # noqa: E402

from proberun import TMP, probe_env, run_probe  # noqa: E402


class PutProbe(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service()
        cls.acct = cls.svc.admin("POST", "/_admin/fixture/account", {"email": "p@example.org"})
        cls.home = tempfile.mkdtemp(prefix="putprobe-", dir=TMP)
        cls.env = probe_env(cls.home, ZELVO_CAINFO=cls.svc.ready["ca"])
        cls.env.update(cls.svc.ready["env"])
        run_probe("opt-dump", env=cls.env)  # the configuration directory and its default rows
        os.makedirs(os.path.join(cls.home, "Zelvo"))  # the sync folder, whose disk the uploads check
        db = sqlite3.connect(cls.home + "/conf/1.1/cfg.db")
        with db:
            for k, v in cls.acct["prefs"].items():
                db.execute("UPDATE prefs SET val = ? WHERE name = ?", (v, k))
        db.close()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def probe(self, *args):
        r = run_probe(*args, env=self.env)
        return r.returncode, r.stdout

    def ok(self, *args):
        rc, out = self.probe(*args)
        self.assertEqual(0, rc, out)
        return out

    def tree_names(self):
        t = self.svc.admin("GET", "/_admin/tree?plain=1&email=p@example.org")
        return {i["name"]: i for i in t["items"] if i["active"] == 1}

    def test_a_sync_item_send(self):
        # the two roots, then the empty page
        self.assertEqual("result=0 rejected=0 pages=2 entries=2\n", self.ok("put-sync"))
        item = json.loads(self.ok("put-item", "mkdir", "", "from probe"))
        self.assertEqual(["local_id", "sync_pid", "root_share_id", "name", "type", "active", "shares"], list(item))
        self.assertEqual(self.acct["sync_id"], item["sync_pid"])
        self.assertEqual("from probe", zcrypto.name_open(self.acct["meta_key"], item["name"]))
        self.assertEqual("from probe", zcrypto.name_open(self.acct["share_key"], item["shares"][0]["sharename"]))
        path = os.path.join(self.home, "changes.json")
        with open(path, "w") as f:
            json.dump([item], f)
        self.assertEqual("result=0 rejected=0\n", self.ok("put-send", path))
        self.assertIn("from probe", self.tree_names())
        # the client's own change came back: its row is there
        self.assertEqual("result=0 rejected=0 pages=1 entries=0\n", self.ok("put-sync"))
        delete = json.loads(self.ok("put-item", "delete", "from probe"))
        self.assertEqual({"sync_pid": self.acct["sync_id"], "name": item["name"], "type": "dir", "active": -1}, delete)

    def test_b_per_item_errors_are_printed(self):
        item = json.loads(self.ok("put-item", "mkdir", "", "refused"))
        path = os.path.join(self.home, "refused.json")
        with open(path, "w") as f:
            json.dump([item], f)
        self.svc.admin("POST", "/_admin/faults",
                       {"rules": [{"command": "dump", "action": "item_error", "error_code": 151, "type": "*"}]})
        out = self.ok("put-send", path).splitlines()
        self.assertEqual(["result=0 rejected=0", "error code=151 localid=0 blobid=0 digest= fullpath="], out)
        self.assertNotIn("refused", self.tree_names())

    def test_c_dupe_item_from_a_record_file(self):
        self.ok("put-sync")
        datakey, digest = zcrypto.rand_key(32), "ab" * 20
        rec = bytearray(2052)
        struct.pack_into("<iq", rec, 0, 2, 77)
        rec[12:12 + len(datakey)] = datakey.encode()
        rec[77:77 + 64] = b"c" * 64
        rec[206:246] = digest.encode()
        struct.pack_into("<q", rec, 248 + 60, 1600000000000000)
        struct.pack_into("<qqq", rec, 336, 5, 1036, 4242)
        path = os.path.join(self.home, "dupe.rec")
        with open(path, "wb") as f:
            f.write(rec)
        item = json.loads(self.ok("put-item", "dupe", "", "same.txt", path))
        self.assertEqual(["local_id", "sync_pid", "name", "type", "active", "blobs", "shares", "agent_blobid",
                          "agent_encdigest"], list(item))
        self.assertEqual((77, "dupe", 4242), (item["local_id"], item["type"], item["agent_blobid"]))
        blob = item["blobs"][0]
        self.assertEqual(("c" * 64, 1600000000000000, "btFILE"), (blob["cachekey"], blob["usertime"], blob["blobtype"]))
        self.assertEqual(digest, zcrypto.open2(datakey, blob["file_digest"]).hex())
        self.assertEqual(digest, zcrypto.open2(self.acct["meta_key"], item["agent_encdigest"]).hex())
        self.assertEqual(zcrypto.key_bytes(datakey), zcrypto.open2(self.acct["share_key"], item["shares"][0]["datakey"]))
        # a record of another kind or size is refused
        self.assertEqual(1, self.probe("put-item", "file", "", "same.txt", path)[0])
        with open(path, "ab") as f:
            f.write(b"x")
        self.assertEqual(1, self.probe("put-item", "dupe", "", "same.txt", path)[0])

    def test_d_tree_copies_folders_then_files_with_dedup(self):
        src = os.path.join(self.home, "src")
        os.makedirs(os.path.join(src, "a", "b"))
        for rel, data in [("a/b/c.txt", b"one"), ("d.txt", b"two"), ("e.txt", b"two"), ("a/e\u0301.txt", b"x")]:
            with open(os.path.join(src, rel), "wb") as f:
                f.write(data)
        out = self.ok("put-tree", src, "backup/x")
        self.assertEqual("result=0 folders=4 uploaded=2 dedup=1 errors=0\n", out)
        names = self.tree_names()
        for n in ("backup", "x", "a", "b", "c.txt", "d.txt", "e.txt"):
            self.assertIn(n, names)
        self.assertNotIn("e\u0301.txt", names)

    def test_conflict_names(self):
        cases = [
            (("report.pdf", "2", "laptop"), 0, "result=0 name=report-laptop-2.pdf\n"),
            (("report-laptop-1.pdf", "2", "laptop"), 0, "result=0 name=report-laptop-2.pdf\n"),
            (("x", "1", "a" * 31), 1, "result=1 name=\n"),
        ]
        for args, rc, out in cases:
            with self.subTest(args=args):
                self.assertEqual((rc, out), self.probe("conflict-name", *args))


    def test_e_bounded_paging(self):
        self.ok("put-sync")
        box = self.svc.admin("POST", "/_admin/fixture/mkdir",
                             {"email": "p@example.org", "parent": self.acct["sync_id"], "name": "paged"})["sync_id"]
        for i in range(3):
            self.svc.admin("POST", "/_admin/fixture/mkdir", {"email": "p@example.org", "parent": box, "name": f"in{i}"})
        self.svc.admin("POST", "/_admin/knobs", {"page_max": 1})
        try:
            since = self.svc.last_seq()
            self.assertEqual("result=0 remaining=1\n", self.ok("put-dumpdir", box, 2))
            self.assertEqual("result=0 remaining=0\n", self.ok("put-dumpdir", box, 0))
            bodies = [e["body"] for e in self.svc.log(since=since, command="dumpdir")]
            self.assertEqual(4, len(bodies))  # one page each for the folder and its three
            self.assertTrue(all(b["get_pid"] == box and b["changes"] == [] for b in bodies))
            db = sqlite3.connect(self.home + "/conf/1.1/state.db")
            stored = db.execute("SELECT histid FROM lasthistids WHERE pid = ?", (box,)).fetchone()
            db.close()
            self.assertIsNotNone(stored)
            self.assertEqual("result=0\n", self.ok("put-dirtyonly", box, 3))
            self.assertEqual(1, len(self.svc.log(since=since, command="dirty")))
        finally:
            self.svc.admin("POST", "/_admin/knobs", {"page_max": 10000})

    def test_f_saved_put_part(self):
        import email
        import email.policy
        path = os.path.join(self.home, "saved.mime")
        open(path, "wb").close()
        arrays = [[{"type": "dir", "name": "1:first"}], [{"type": "file", "name": "1:second", "active": -1}]]
        for k, arr in enumerate(arrays):
            changes = os.path.join(self.home, f"changes{k}.json")
            with open(changes, "w") as f:
                json.dump(arr, f)
            self.assertEqual("result=0\n", self.ok("mime-add-changes", path, changes))
        with open(path, "rb") as f:
            data = f.read()
        boundary = b"----HcugCKAwZ9BAGmAt3Vifkp3nruIfY7bbnOXF"
        self.assertTrue(data.endswith(b"--" + boundary + b"--\r\n"))
        head = b"Content-Type: multipart/form-data; boundary=\"" + boundary + b"\"\r\n\r\n"
        msg = email.message_from_bytes(head + data, policy=email.policy.HTTP)
        parts = list(msg.iter_parts())
        self.assertEqual(["json", "putjson", "putjson"], [p.get_param("name", header="content-disposition")
                                                          for p in parts])
        first = json.loads(parts[0].get_payload(decode=True))
        self.assertEqual({"device_sig_b64": self.acct["device_sig_b64"], "chunks": []}, first)
        self.assertEqual(arrays, [json.loads(p.get_payload(decode=True)) for p in parts[1:]])
        # a file made here holds the device signature: its owner's only
        made = os.path.join(self.home, "made.mime")
        self.assertEqual("result=0\n", self.ok("mime-add-changes", made, os.path.join(self.home, "changes0.json")))
        self.assertEqual(0o600, os.stat(made).st_mode & 0o777)
        # a file of another form is appended to all the same: its last four bytes go
        other = os.path.join(self.home, "other.mime")
        with open(other, "wb") as f:
            f.write(b"no multipart here")
        self.assertEqual("result=0\n", self.ok("mime-add-changes", other, os.path.join(self.home, "changes0.json")))
        with open(other, "rb") as f:
            self.assertTrue(f.read().startswith(b"no multipart \r\nContent-Disposition: form-data; name=\"putjson\""))


if __name__ == "__main__":
    unittest.main()
