"""The task engine's refills and flush through zelvo-probe: tasks-refill
over queue rows written with sqlite3 (no transfer threads, so the worker
queues keep what the refill put there), tasks-flush against the service
emulator with the requests checked in its log, and shm set with several
fields in one call."""
import json
import os
import shutil
import sqlite3
import struct
import sys
import tempfile
import unittest

SRC = os.environ.get("ZELVO_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
sys.path.insert(0, os.path.join(SRC, "tools", "service", "tests"))
sys.path.insert(0, os.path.join(SRC, "tools", "service"))
from svc import Service  # noqa: E402

from proberun import TMP, probe_env, run_probe  # noqa: E402

NO_THREADS = {"OVERRIDE_numsmalluploadthreads": "0", "OVERRIDE_numlargeuploadthreads": "0",
              "OVERRIDE_numsmalldownloadthreads": "0", "OVERRIDE_numlargedownloadthreads": "0"}


class TasksFlushProbe(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service()
        cls.acct = cls.svc.admin("POST", "/_admin/fixture/account", {"email": "flush@example.org"})
        cls.home = tempfile.mkdtemp(prefix="flushprobe-", dir=TMP)
        cls.sync = os.path.join(cls.home, "sync")
        os.makedirs(cls.sync)
        cls.env = probe_env(cls.home, ZELVO_CAINFO=cls.svc.ready["ca"], OVERRIDE_sharedfolder=cls.sync,
                            OVERRIDE_blurlogs="0", **NO_THREADS)
        cls.env.update(cls.svc.ready["env"])
        r = run_probe("opt-dump", env=cls.env)
        assert r.returncode == 0, r.stderr
        db = sqlite3.connect(cls.home + "/conf/1.1/cfg.db")
        with db:
            for k, v in cls.acct["prefs"].items():
                db.execute("UPDATE prefs SET val = ? WHERE name = ?", (v, k))
        db.close()
        r = run_probe("put-sync", env=cls.env)  # state.db and the two roots
        assert r.returncode == 0, r.stderr

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        shutil.rmtree(cls.home, ignore_errors=True)

    def run_ok(self, *args, env=None):
        r = run_probe(*args, env=env or self.env, timeout=120)
        self.assertEqual(0, r.returncode, r.stderr[-3000:])
        return r.stdout

    def items(self, *names):
        return [json.loads(self.run_ok("put-item", "mkdir", "", n)) for n in names]

    def flush(self, items, **env):
        path = os.path.join(self.home, "items.json")
        with open(path, "w") as f:
            json.dump(items, f)
        return self.run_ok("tasks-flush", path, env=dict(self.env, **env)).strip()

    def dumps_with_changes(self, since):
        return [len(r["body"]["changes"]) for r in self.svc.log(since=since, command="dump") if r["body"]["changes"]]

    def test_flush_sends_one_request_per_slot(self):
        since = self.svc.last_seq()
        self.assertEqual("slots=0 total=0 sent=0 msg1=-", self.flush([]))
        self.assertEqual([], self.svc.log(since=since, command="dump"))

        since = self.svc.last_seq()
        out = self.flush(self.items("one", "two", "three"), OVERRIDE_putsendlimit="2")
        self.assertEqual("slots=2 total=3 sent=3 msg1=-", out)
        self.assertEqual([2, 1], self.dumps_with_changes(since))
        tree = self.svc.admin("GET", "/_admin/tree?plain=1&email=flush@example.org")
        names = {i["name"] for i in tree["items"] if i["active"] == 1}
        self.assertTrue({"one", "two", "three"} <= names, names)

    def test_flush_goes_on_after_a_failed_slot(self):
        since = self.svc.last_seq()
        self.svc.admin("POST", "/_admin/faults", {"rules": [
            {"command": "dump", "action": "put_code", "error_code": 160, "with_changes": True}]})
        out = self.flush(self.items("f1", "f2"), OVERRIDE_putsendlimit="1")
        self.assertEqual("slots=2 total=2 sent=2 msg1=-", out)
        self.assertEqual([1, 1], self.dumps_with_changes(since))

    def test_refill_queues_by_size_and_publishes_totals(self):
        db = sqlite3.connect(self.home + "/conf/1.1/state.db")
        with db:
            db.execute("DELETE FROM upqueue")
            db.execute("INSERT OR IGNORE INTO labels (labelid, label) VALUES (901, 'q')")
            db.execute("INSERT OR IGNORE INTO localpaths (id, pid, filetype, labelid) VALUES (900, 0, 2, 901)")
            for i, size in enumerate((10, 5000000, 60000000)):
                db.execute("INSERT OR IGNORE INTO labels (labelid, label) VALUES (?, ?)", (910 + i, "f%d" % i))
                db.execute("INSERT INTO localpaths (id, pid, filetype, labelid, size, shortdigest) "
                           "VALUES (?, 900, 1, ?, ?, ?)", (910 + i, 910 + i, size, 7000 + i))
                db.execute("INSERT INTO upqueue (shortdigest, id, size) VALUES (?, ?, ?)", (7000 + i, 910 + i, size))
        db.close()
        out = self.run_ok("tasks-refill", "both", "--cycles=2").splitlines()
        self.assertEqual(["up: filerem=3 bytesrem=65000010 filespeak=3 bytespeak=65000010 queued_s=1 queued_l=2",
                          "down: filerem=0 bytesrem=0 filespeak=0 bytespeak=0 queued_s=0 queued_l=0"], out)
        db = sqlite3.connect(self.home + "/conf/1.1/state.db")
        self.assertEqual([(1, 1)] * 3, db.execute("SELECT queuestatus, pausedcount FROM upqueue").fetchall())
        db.close()
        # A later process sees them scheduled and queues nothing.
        out = self.run_ok("tasks-refill", "up", "--until-empty=0.5").splitlines()
        self.assertEqual(["up: filerem=3 bytesrem=65000010 filespeak=3 bytespeak=65000010 queued_s=0 queued_l=0"],
                         out)
        for bad in (("sideways",), ("up", "--cycles=0"), ("up", "--until-empty=x"), ("up", "--what")):
            self.assertEqual(2, run_probe("tasks-refill", *bad, env=self.env).returncode, bad)

    def test_shm_set_takes_several_fields(self):
        env = probe_env(tempfile.mkdtemp(prefix="shm-", dir=TMP))
        r = run_probe("shm", "set", "uptotals.filerem=12", "indexremote.msg1=batch 1 of 2", "cpupercent=7.5",
                      env=env)
        self.assertEqual(0, r.returncode, r.stderr)
        r = run_probe("shm", "get", "uptotals.filerem", "indexremote.msg1", "cpupercent", env=env)
        self.assertEqual("uptotals.filerem=12\nindexremote.msg1=batch 1 of 2\ncpupercent=8\n", r.stdout)
        with open(os.path.join(env["ZELVO_CONF_DIR"], "progress.shmem"), "rb") as f:
            block = f.read()
        self.assertEqual(12, struct.unpack_from("<q", block, 0)[0])
        # One bad pair: nothing is written.
        r = run_probe("shm", "set", "uptotals.filerem=13", "nosuch=1", env=env)
        self.assertEqual(2, r.returncode)
        r = run_probe("shm", "set", "uptotals.filerem=x", env=env)
        self.assertEqual(2, r.returncode)
        r = run_probe("shm", "get", "uptotals.filerem", env=env)
        self.assertEqual("uptotals.filerem=12\n", r.stdout)
        # The two-word form still works, with a value that holds '='.
        self.assertEqual(0, run_probe("shm", "set", "indexremote.msg2", "a=b", env=env).returncode)
        r = run_probe("shm", "get", "indexremote.msg2", env=env)
        self.assertEqual("indexremote.msg2=a=b\n", r.stdout)
        # Several plain pairs, in order: the later write of a field wins.
        r = run_probe("shm", "set", "uptotals.filerem", "20", "indexremote.msg1", "x=1 y", "uptotals.filerem", "21",
                      env=env)
        self.assertEqual(0, r.returncode, r.stderr)
        r = run_probe("shm", "get", "uptotals.filerem", "indexremote.msg1", env=env)
        self.assertEqual("uptotals.filerem=21\nindexremote.msg1=x=1 y\n", r.stdout)
        # A field without its value, or a bad pair anywhere: usage or error, nothing written.
        for bad in (("uptotals.filerem", "30", "cpupercent"), ("uptotals.filerem", "30", "nosuch", "1"),
                    ("uptotals.filerem",)):
            self.assertEqual(2, run_probe("shm", "set", *bad, env=env).returncode, bad)
        r = run_probe("shm", "get", "uptotals.filerem", env=env)
        self.assertEqual("uptotals.filerem=21\n", r.stdout)
        shutil.rmtree(os.path.dirname(env["ZELVO_CONF_DIR"]), ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
