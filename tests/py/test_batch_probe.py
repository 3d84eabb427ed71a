"""Batch uploads and the backfill pass through zelvo-probe against the
service emulator: the lines it prints, the one request on the wire, and
the stored blobs opened with zcrypto."""
import os
import shutil
import sqlite3
import sys
import tempfile
import unittest
import urllib.request

SRC = os.environ.get("ZELVO_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
sys.path.insert(0, os.path.join(SRC, "tools", "service", "tests"))
sys.path.insert(0, os.path.join(SRC, "tools", "service"))
from svc import Service  # noqa: E402

import zcrypto  # noqa: E402
from proberun import TMP, probe_env, run_probe  # noqa: E402


class BatchProbe(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service()
        cls.acct = cls.svc.admin("POST", "/_admin/fixture/account", {"email": "batch@example.org"})
        cls.home = tempfile.mkdtemp(prefix="batch-", dir=TMP)
        cls.sync = os.path.join(cls.home, "sync")
        os.makedirs(cls.sync)
        cls.env = probe_env(cls.home, ZELVO_CAINFO=cls.svc.ready["ca"])
        cls.env.update(cls.svc.ready["env"])
        cls.env["OVERRIDE_sharedfolder"] = cls.sync
        r = run_probe("opt-dump", env=cls.env)
        assert r.returncode == 0, r.stderr
        db = sqlite3.connect(cls.home + "/conf/1.1/cfg.db")
        with db:
            for k, v in cls.acct["prefs"].items():
                db.execute("UPDATE prefs SET val = ? WHERE name = ?", (v, k))
        db.close()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        shutil.rmtree(cls.home, ignore_errors=True)

    def write(self, name, data):
        path = os.path.join(self.sync, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_one_request_for_the_batch(self):
        since = self.svc.last_seq()
        files = [self.write("a.txt", os.urandom(700)), self.write("big.bin", os.urandom(3000)),
                 self.write("c.jpg", os.urandom(900))]
        small, large = self.write("small.thumb", b"small"), self.write("large.thumb", b"large picture")
        env = dict(self.env, OVERRIDE_largeuploadfilesize="2000")
        r = run_probe("upload-batch", *files, f"--thumbs={small},{large}", env=env, timeout=120)
        self.assertEqual(0, r.returncode, r.stderr[-3000:])
        self.assertEqual(["a.txt type=1", "big.bin type=0", "c.jpg type=1", "result=0 rejected=0"], r.stdout.splitlines())
        # The log blurs names in paths; the size and the limit stand as they are.
        self.assertIn("(3000b) since it is larger than 2000", r.stderr)
        reqs = self.svc.log(since=since, command="uploadmultichunk")
        self.assertEqual(1, len(reqs))
        types = [c["object_type"] for c in reqs[0]["body"]["json"]["chunks"]]
        self.assertEqual(["btFILE", "btFILE", "btTHUMB1", "btTHUMB2"], types)

    def tree(self):
        items = self.svc.admin("GET", "/_admin/tree?email=batch@example.org&plain=1")["items"]
        return {i["name"]: i for i in items if i["active"] == 1}

    def opened(self, blob_id):
        """The content of a stored file blob, opened with the data key the
        service holds for the root share."""
        db = sqlite3.connect(os.path.join(self.svc.dir, "state.sqlite"))
        try:
            key, = db.execute("SELECT cachekey FROM blobs WHERE blob_id = ?", (blob_id,)).fetchone()
            enc, = db.execute("SELECT enc_data_key FROM datakeys WHERE blob_id = ?", (blob_id,)).fetchone()
        finally:
            db.close()
        datakey = zcrypto.open2(self.acct["share_key"], enc)
        with urllib.request.urlopen(self.svc.ready["admin"] + "/_admin/blob/" + key, timeout=30) as r:
            return zcrypto.stream_open(datakey, r.read())

    def test_items_make_remote_files_and_a_copy_deduplicates(self):
        one, two = os.urandom(1500), os.urandom(2500)
        files = [self.write("e2e-one.txt", one), self.write("e2e-two.txt", two)]
        since = self.svc.last_seq()
        r = run_probe("upload-batch", *files, env=self.env, timeout=120)
        self.assertEqual(0, r.returncode, r.stderr[-3000:])
        self.assertEqual(["e2e-one.txt type=1", "e2e-two.txt type=1", "result=0 rejected=0"], r.stdout.splitlines())
        types = [c["object_type"] for q in self.svc.log(since=since, command="uploadmultichunk")
                 for c in q["body"]["json"]["chunks"]]
        self.assertEqual(["btFILE", "btFILE"], types)
        tree = self.tree()
        self.assertEqual(one, self.opened(tree["e2e-one.txt"]["blob_id"]))
        self.assertEqual(two, self.opened(tree["e2e-two.txt"]["blob_id"]))

        # a later batch with a copy: a dedup item, no content on the wire
        copy = self.write("e2e-copy.txt", one)
        since = self.svc.last_seq()
        r = run_probe("upload-batch", copy, env=self.env, timeout=120)
        self.assertEqual(0, r.returncode, r.stderr[-3000:])
        self.assertEqual(["e2e-copy.txt type=2", "result=0 rejected=0"], r.stdout.splitlines())
        self.assertEqual([], self.svc.log(since=since, command="uploadmultichunk"))
        tree = self.tree()
        self.assertEqual(tree["e2e-one.txt"]["blob_id"], tree["e2e-copy.txt"]["blob_id"])

    def test_a_refused_batch_sends_no_items(self):
        path = self.write("refused.txt", os.urandom(1200))
        cases = [("quota", None), ("drop on every host", dict(action="drop", count=-1))]
        for what, rule in cases:
            with self.subTest(what):
                if rule:
                    self.svc.fault(command="uploadmultichunk", **rule)
                else:
                    self.svc.admin("POST", "/_admin/account", {"email": "batch@example.org", "disklimit": 1000})
                since = self.svc.last_seq()
                try:
                    r = run_probe("upload-batch", path, env=self.env, timeout=120)
                finally:
                    self.svc.admin("DELETE", "/_admin/faults")
                    self.svc.admin("POST", "/_admin/account", {"email": "batch@example.org", "disklimit": 10 ** 12})
                self.assertEqual(1, r.returncode)
                self.assertEqual("result=1 rejected=0", r.stdout.splitlines()[-1])
                self.assertEqual([], self.svc.log(since=since, command="dump"))
                self.assertNotIn("refused.txt", self.tree())

    def test_backfill_without_pictures(self):
        r = run_probe("backfill", env=self.env, timeout=120)
        self.assertEqual(0, r.returncode, r.stderr[-3000:])
        self.assertEqual("result=0 records=0 chunks=0", r.stdout.splitlines()[-1])


if __name__ == "__main__":
    unittest.main()
