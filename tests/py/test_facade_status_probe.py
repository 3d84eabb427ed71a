"""The facade's readers of the progress block from the shell: lists written
by one process and read by the next through the shared "progress.shmem",
the stalled-paths checksum against a CRC-64 of our own, and change
summaries over remote rows stored with state-remote-put."""
import json
import os
import sqlite3
import unittest

from proberun import ProbeCase

# CRC-64 as the engine keys its rows: reflected polynomial 0x95AC9329AC4BC9B5
# (0xAD93D23594C935A9), no inversion before or after.
POLY = 0x95AC9329AC4BC9B5


def crc64(data, crc=0):
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ POLY if crc & 1 else crc >> 1
    return crc


class FacadeStatusProbeTest(ProbeCase):
    def setUp(self):
        super().setUp()
        info = dict(l.split("=", 1) for l in self.ok("init").splitlines())
        self.cfgdir = info["cfgdir"]
        self.syncdir = dict(l.split("=", 1) for l in self.ok("gui-config", "get").splitlines())["share_folder"]

    def stalled(self, *args):
        lines = self.ok("gui-stalled", *args).splitlines()
        head = dict(kv.split("=") for kv in lines[0].split())
        return head, [l[len("entry="):] for l in lines[1:]]

    def test_overfull_list_across_processes_with_its_checksum(self):
        head, entries = self.stalled()
        self.assertEqual({"result": "0", "checksum": "0"}, head)
        self.assertEqual([], entries)
        self.assertEqual("result=1\n", self.ok("gui-stalled", "--buflen=8191"))
        self.assertEqual("result=0\n", self.ok("gui-overfull", "replace", self.syncdir + "/big", "/else/where"))
        self.assertEqual("result=0\n", self.ok("gui-overfull", "add", "/else/where", "/more"))
        self.assertEqual("result=0\n", self.ok("gui-overfull", "remove", "/more"))
        head, entries = self.stalled()
        self.assertEqual(["50#big", "50#/else/where"], entries)
        buf = "\0".join(entries).encode() + b"\0"
        buf += bytes(8192 - len(buf))
        want = crc64(buf) & 0xFFFFFFFF & 0xEFFFFFFF
        self.assertEqual(want - (1 << 32) if want >= 1 << 31 else want, int(head["checksum"]))
        self.assertEqual("result=0 code=50 path=big\n", self.ok("gui-delayed-first"))
        self.assertEqual("result=0 code=0 path=big\n", self.ok("gui-delayed-first"), "reported before")
        self.assertEqual("count=0\n", self.ok("gui-delay-count"))
        self.assertIn(0x80, [int(self.ok("gui-syncing").split("=")[1], 16) & 0x80])
        self.assertEqual("result=1 proxy=\n", self.ok("gui-autoproxy", "get"))
        self.assertEqual("result=0\n", self.ok("gui-autoproxy", "set", "http://p:3128"))
        self.assertEqual("result=0 proxy=http://p:3128\n", self.ok("gui-autoproxy", "get"))
        self.assertEqual("result=0\n", self.ok("gui-shm-clear"))
        self.assertEqual("result=1 proxy=\n", self.ok("gui-autoproxy", "get"))
        self.assertEqual([], self.stalled()[1])
        # A quiet block: the icon turns for the first second after start only.
        self.assertEqual("syncing=0x4\n", self.ok("gui-syncing"))
        self.assertEqual("syncing=0x0\n", self.ok("gui-syncing", "--after=1.1"))
        self.assertEqual("usage=0 limit=0\n", self.ok("gui-diskusage"))
        self.assertEqual("alarm=0x0\n", self.ok("gui-netalarm"))
        self.assertEqual("up=0 down=0\n", self.ok("gui-activity", "20", "20"))
        est = dict(kv.split("=") for kv in self.ok("gui-estimate").split())
        self.assertEqual("0", est["dkbps"])
        self.assertEqual(24, len(est))
        msgs = dict(l.split("=", 1) for l in self.ok("gui-progress-msgs").splitlines())
        self.assertEqual("0", msgs["reconitems"])

    def test_recent_changes_clear_empties_the_restore_log(self):
        with sqlite3.connect(os.path.join(self.cfgdir, "stats.db")) as db:
            db.execute("INSERT INTO restorelog VALUES ('a/b', datetime('now'))")
        db.close()
        self.assertEqual("", self.ok("gui-recent"))
        self.assertEqual("result=0\n", self.ok("gui-recent-clear"))
        with sqlite3.connect(os.path.join(self.cfgdir, "stats.db")) as db:
            self.assertEqual(0, db.execute("SELECT count(*) FROM restorelog").fetchone()[0])
        db.close()

    def put(self, rows):
        path = os.path.join(self.base, "page.json")
        with open(path, "w") as f:
            json.dump(rows, f)
        r = self.probe("state-remote-put", path)
        self.assertEqual(0, r.returncode, r.stderr[-2000:])

    def summarize(self, *args):
        lines = self.ok("gui-summarize", *args).splitlines()
        out = {}
        for l in lines:
            kind, _, rest = l.partition(" ")
            if kind.startswith("last"):
                out.update(kv.split("=") for kv in l.split())
            else:
                out[kind] = rest
        return out

    def test_change_summaries_of_other_devices(self):
        self.ok("gui-pref", "set", "deviceid", "3")
        self.ok("gui-pref", "set", "rootsyncid", "1")
        with sqlite3.connect(os.path.join(self.cfgdir, "state.db")) as db:
            for blobid in (5, 6):
                db.execute("INSERT INTO blobs (blobid, cachekey, datakey, digest, shortdigest, shareid, shareseq, "
                           "pending, blobsize) VALUES (?, 'c', 'k', ?, 0, 0, 0, 0, 3)", (blobid, "%040x" % blobid))
        db.close()
        self.put([
            {"id": 1, "pid": 0, "label": "", "filetype": 2, "active": 1},
            {"id": 100, "pid": 1, "label": "Docs", "filetype": 2, "active": 1, "histid": 10, "eventdeviceid": 7},
            {"id": 101, "pid": 100, "label": "a.txt", "filetype": 1, "active": 1, "blobid": 5, "histid": 11,
             "eventdeviceid": 7},
            {"id": 102, "pid": 100, "label": "mine.txt", "filetype": 1, "active": 1, "blobid": 6, "histid": 12,
             "eventdeviceid": 3},
        ])
        s = self.summarize("10", "0")
        self.assertEqual("count=1 id=101 device=7 path=Docs/a.txt", s["added"])
        self.assertEqual("count=0 id=0 device=0 path=", s["deleted"])
        self.assertEqual(("12", "102"), (s["lasthistid"], s["lastsyncid"]))
        r = self.probe("gui-summarize", "0", "0")
        self.assertIn("suppressing notifications since orig histid was 0", r.stderr)
        for line in r.stdout.splitlines()[:5]:
            self.assertTrue(line.endswith("count=0 id=0 device=0 path="), line)
        self.assertEqual({"lasthistid": "12", "lastsyncid": "102"}, self.summarize("init"))
        self.assertEqual("result=1 text=\n", self.ok("gui-tosync", "0"), "nothing waits for sync")


if __name__ == "__main__":
    unittest.main()
