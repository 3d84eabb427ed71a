"""zelvo-probe's blob, share-key, share and public-link sub-commands against
Python's sqlite3 and flock(1)."""
import json
import os
import sqlite3
import subprocess
import sys
import time
import unittest

from stateprobe import StateProbeCase, records

PLAIN = "89abcdef0123456789abcdef0123456789abcdef"


class ShareProbeTest(StateProbeCase):
    PROBE_TIMEOUT = 30

    def setUp(self):
        super().setUp()
        self.assertEqual(0, self.probe("state-size").returncode)  # makes the configuration directory
        # Share 7 with its key; folder 10 in it; file 11 uses blob 501.
        self.sql("INSERT INTO sharekeys (shareid, shareseq, sharekey) VALUES (7, 1, 'SK7-SECRET');"
                 "INSERT INTO shares (id, shareid, sharetype) VALUES (10, 7, 1);"
                 "INSERT INTO labels (labelid, label) VALUES (100, 'Root'), (101, 'a.txt');"
                 "INSERT INTO remotepaths (id, pid, filetype, labelid, blobid, active, pathcrc)"
                 " VALUES (10, 0, 2, 100, 0, 1, 10), (11, 10, 1, 101, 501, 1, 11);")

    def sql(self, script):
        with sqlite3.connect(self.db) as c:
            c.executescript(script)

    def rows(self, query):
        with sqlite3.connect(self.db) as c:
            return c.execute(query).fetchall()

    def put_blobs(self, blobs, *opts):
        path = os.path.join(self.base, "blobs.json")
        with open(path, "w") as f:
            json.dump(blobs, f)
        return self.probe("state-blob", "put", path, *opts)

    @staticmethod
    def blob(blobid, cachekey="ck", shareseq=1):
        return {"blobid": blobid, "cachekey": cachekey, "datakey": f"DK{blobid}-SECRET", "digest": "ENC",
                "shareid": 7, "shareseq": shareseq, "shortdigest": 0, "blobsize": 5, "pending": 1}

    def test_blob_put_decrypts_new_blobs_and_retries_pending_ones(self):
        r = self.put_blobs([self.blob(501), self.blob(501, "second"), self.blob(502)], f"--decrypt={PLAIN}")
        self.assertEqual((0, "calls=2\n"), (r.returncode, r.stdout))
        self.assertEqual([(501, "ck", PLAIN, int(PLAIN[:15], 16), 0), (502, "ck", PLAIN, int(PLAIN[:15], 16), 0)],
                         self.rows("SELECT blobid, cachekey, digest, shortdigest, pending FROM blobs"
                                   " WHERE blobid > 0 ORDER BY blobid"))

        # A failed decryption stores the record pending; a later store retries it.
        self.assertEqual("calls=1\n", self.put_blobs([self.blob(503)], "--decrypt=fail").stdout)
        self.assertEqual([("ENC", 0, 1)], self.rows("SELECT digest, shortdigest, pending FROM blobs WHERE blobid = 503"))
        self.assertEqual("calls=0\n", self.put_blobs([self.blob(501)], f"--decrypt={PLAIN}").stdout)
        self.assertEqual("calls=1\n", self.put_blobs([self.blob(503)], f"--decrypt={PLAIN}").stdout)
        self.assertEqual([(0,)], self.rows("SELECT pending FROM blobs WHERE blobid = 503"))

        found = records(self.probe("state-blob", "by-digest", PLAIN).stdout)
        self.assertEqual({"501", "502", "503"}, {b["blobid"] for b in found})
        self.assertEqual({"(set)"}, {b["sharekey"] for b in found} | {b["datakey"] for b in found})

        self.assertEqual(0, self.probe("state-blob", "purge", 501, 999).returncode)
        self.assertEqual([(502,), (503,)], self.rows("SELECT blobid FROM blobs WHERE blobid > 0 ORDER BY blobid"))
        self.assertEqual(2, self.probe("state-blob", "put", os.path.join(self.base, "missing.json")).returncode)
        self.assertEqual(2, self.put_blobs([dict(self.blob(504), label="x")]).returncode)  # not a blob's field
        self.assertEqual(2, self.probe("state-blob", "purge", "x").returncode)

    def test_pending_pass_follows_skiperrors(self):
        self.put_blobs([self.blob(501)], "--decrypt=fail")
        env = dict(self.env, OVERRIDE_skiperrors="0")
        r = self.probe("state-blob", "pending", "--decrypt=fail", env=env)
        self.assertEqual((1, "calls=1\n"), (r.returncode, r.stdout))
        self.assertEqual([(1,)], self.rows("SELECT pending FROM blobs WHERE blobid = 501"))
        self.assertEqual(0, self.probe("state-blob", "pending", f"--decrypt={PLAIN}").returncode)
        self.assertEqual([(PLAIN, 0)], self.rows("SELECT digest, pending FROM blobs WHERE blobid = 501"))
        self.put_blobs([self.blob(502)], "--decrypt=fail")
        self.assertEqual(0, self.probe("state-blob", "pending", "--decrypt=fail").returncode)  # default 1: skip
        self.assertEqual([], self.rows("SELECT * FROM blobs WHERE blobid = 502"))
        self.assertEqual(1, self.probe("state-blob", "pending").returncode)  # no callback

    def test_share_keys_shares_and_root_share(self):
        self.assertEqual(0, self.probe("state-sharekey", "put", 7, 2, "SK7-TWO").returncode)
        self.assertEqual([(7, 1, "SK7-SECRET", 2), (7, 2, "SK7-TWO", 2)],
                         self.rows("SELECT * FROM sharekeys WHERE shareid = 7 ORDER BY shareseq"))
        got = self.probe("state-sharekey", "get", 7, 2)
        self.assertEqual((0, [{"shareid": "7", "shareseq": "2", "sharekey": "(set)"}]),
                         (got.returncode, records(got.stdout)))
        self.assertEqual(1, self.probe("state-sharekey", "get", 7, 3).returncode)
        # A new name under 10 gets 10's current key.
        keys = records(self.probe("state-sharekey", "for-item", 10, "new.txt").stdout)
        self.assertEqual([("10", "7", "2")], [(k["id"], k["shareid"], k["shareseq"]) for k in keys])

        self.assertEqual(0, self.probe("state-share", "put", 42, 7, 32, 42, 9, 1).returncode)
        self.assertEqual([(42, 7, 32), (42, 9, 1)], self.rows("SELECT * FROM shares WHERE id = 42 ORDER BY shareid"))
        self.assertEqual("shareid=7\n", self.probe("state-rootshare", 42).stdout)
        self.assertEqual(1, self.probe("state-rootshare", 43).returncode)
        self.assertEqual(2, self.probe("state-share", "put", 42, 7).returncode)

    def test_public_link_is_read_while_another_process_holds_the_lock(self):
        self.assertEqual(0, self.probe("state-publink", "mark", 10, "LINKCK", "PW-SECRET", 1).returncode)
        self.assertEqual([(32,)], self.rows("SELECT synctype & 32 FROM remotepaths WHERE id = 10"))
        # Held until killed below: one process, no child left holding it.
        hold = subprocess.Popen([sys.executable, "-c", "import fcntl, sys, time\n"
                                 "f = open(sys.argv[1], 'a')\nfcntl.flock(f, fcntl.LOCK_EX)\ntime.sleep(600)\n",
                                 self.db + ".lock"])
        try:
            while subprocess.run(["flock", "-n", self.db + ".lock", "true"]).returncode == 0:
                time.sleep(0.01)
            r = self.probe("state-publink", "get", 10)
            self.assertIsNone(hold.poll(), "the lock was released before the lookup answered")
        finally:
            hold.kill()
            hold.wait()
            hold.wait()
        self.assertEqual((0, [{"id": "10", "cachekey": "(set)", "password": "(set)", "linkfeatures": "1"}]),
                         (r.returncode, records(r.stdout)))
        self.assertEqual([(10, "PW-SECRET", "LINKCK", 1)], self.rows("SELECT * FROM publinks"))
        self.assertEqual(1, self.probe("state-publink", "get", 11).returncode)  # blob not stored: not in the view


if __name__ == "__main__":
    unittest.main()
