"""Downloads and the cache folder through zelvo-probe, checked from outside:
contents made by the emulator (fixture/blob) come back whole by sha1sum
and hashlib, the progress of a ranged download goes to the log (never to
standard output), and the cache's files are looked at directly. Offline
copies, the streamed downloads and single thumbnails too."""
import base64
import hashlib
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

SRC = os.environ.get("ZELVO_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
sys.path.insert(0, os.path.join(SRC, "tools", "service", "tests"))
sys.path.insert(0, os.path.join(SRC, "tools", "service"))
from svc import Service  # noqa: E402

import zcrypto as z  # noqa: E402
from proberun import TMP, probe_env, run_probe  # noqa: E402

EMAIL = "dl@example.org"


def fields(line):
    """The name=value fields of a result line."""
    return dict(f.split("=", 1) for f in line.split())


class Download(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service()
        cls.acct = cls.svc.admin("POST", "/_admin/fixture/account", {"email": EMAIL})
        cls.home = tempfile.mkdtemp(prefix="download-", dir=TMP)
        cls.sync = os.path.join(cls.home, "sync")
        os.makedirs(cls.sync)
        cls.cache = os.path.join(cls.sync, "Zelvo.Cache")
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
        # The share key as rows carry it: sealed for the account's key pair.
        cls.sharekey = z.rsa_encrypt(cls.acct["pub_key"], cls.acct["share_key"])
        cls.next_id = 9000

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        shutil.rmtree(cls.home, ignore_errors=True)

    def setUp(self):
        self.svc.admin("DELETE", "/_admin/faults")
        self.svc.admin("POST", "/_admin/knobs", {"download_piece_max": 0})
        for sub in ("restored", "blobs", "trash"):
            shutil.rmtree(os.path.join(self.cache, sub), ignore_errors=True)
        self.since = self.svc.last_seq()

    # ---- helpers

    def blob(self, **args):
        return self.svc.admin("POST", "/_admin/fixture/blob", {"email": EMAIL, **args})

    def row(self, b, mtime_us=1700000000123456):
        Download.next_id += 1
        return {"id": Download.next_id, "blobid": b["blob_id"], "digest": b["digest"], "label": "f.bin",
                "mtime": mtime_us, "size": b["size"], "blobsize": b["blob_size"], "cachekey": b["cachekey"],
                "datakey": b["enc_data_key"], "sharekey": self.sharekey}

    def probe(self, *args, env=None):
        return run_probe(*args, env=env or self.env, timeout=120)

    def logs(self):
        d = os.path.join(self.home, "logs")
        out = ""
        for name in sorted(os.listdir(d)) if os.path.isdir(d) else []:
            with open(os.path.join(d, name), errors="replace") as f:
                out += f.read()
        return out

    def progress(self, row, before):
        """The progress lines of the download of row logged after before."""
        return re.findall(r"download of id %d at (\d+%%)" % row["id"], self.logs()[len(before):])

    def rows_file(self, rows):
        path = os.path.join(self.home, "rows.json")
        with open(path, "w") as f:
            json.dump(rows, f)
        return path

    # ---- tests

    def test_restore_logs_progress_and_verifies(self):
        b = self.blob(size=500000, seed=4)
        row = self.row(b)
        before = self.logs()
        r = self.probe("download", self.rows_file(row), env=dict(self.env, OVERRIDE_verbose=str(0x40)))
        self.assertEqual(0, r.returncode, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(1, len(lines), r.stdout)
        self.assertEqual(["0%"], self.progress(row, before))
        result = fields(lines[-1])
        self.assertEqual("0", result["result"])
        path = result["path"]
        self.assertEqual(os.path.join(self.cache, "restored", b["digest"]), path)
        out = subprocess.run(["sha1sum", path], capture_output=True, text=True).stdout
        self.assertEqual(b["digest"], out.split()[0])
        self.assertEqual(1700000000123456 // 1000, os.stat(path).st_mtime_ns // 1000000)
        self.assertFalse(os.path.exists(os.path.join(self.cache, "blobs", f"{row['id']}.{b['blob_id']}")))

    def test_short_replies_log_the_share_already_on_disk(self):
        self.svc.admin("POST", "/_admin/knobs", {"download_piece_max": 262144})
        b = self.blob(size=1000000, seed=5)
        row = self.row(b)
        before = self.logs()
        r = self.probe("download", self.rows_file(row), env=dict(self.env, OVERRIDE_verbose=str(0x40)))
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual(1, len(r.stdout.splitlines()), r.stdout)
        self.assertEqual(["0%", "26%", "52%", "79%"], self.progress(row, before))
        # without the verbose bit the log stays quiet about it
        before = self.logs()
        row = self.row(b)
        self.assertEqual(0, self.probe("download", self.rows_file(row)).returncode)
        self.assertEqual([], self.progress(row, before))

    def test_a_damaged_blob_is_its_own_result(self):
        b = self.blob(size=200000, seed=6)
        self.svc.admin("POST", f"/_admin/blob/{b['cachekey']}", {"corrupt_offset": 1000})
        r = self.probe("download", self.rows_file(self.row(b)))
        self.assertEqual(2, r.returncode)
        self.assertEqual({"result": "2", "path": ""}, fields(r.stdout.splitlines()[-1]))
        self.assertEqual([], os.listdir(os.path.join(self.cache, "restored")))

    def test_batch_lines_per_item(self):
        good = [self.blob(size=3000 + i, seed=10 + i) for i in range(2)]
        unknown = dict(good[0], cachekey="f" * 64, digest="6" * 40)
        rows = [self.row(good[0]), self.row(unknown), self.row(good[1])]
        r = self.probe("download-batch", self.rows_file(rows))
        self.assertEqual(0, r.returncode, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual("i=1 failed", lines[1])
        self.assertEqual("result=0", lines[-1])
        for i in (0, 2):
            path = fields(lines[i])["path"]
            with open(path, "rb") as f:
                self.assertEqual(rows[i]["digest"], hashlib.sha1(f.read()).hexdigest())
        body = self.svc.log(since=self.since, command="downloadmulti")[0]["body"]
        self.assertEqual([r["cachekey"] for r in rows], [i["cachekey"] for i in body["items"]])

    def test_cache_commands(self):
        data = b"a file that leaves the sync folder"
        digest = hashlib.sha1(data).hexdigest()
        path = os.path.join(self.sync, "gone.txt")
        with open(path, "wb") as f:
            f.write(data)
        self.assertEqual("result=0", self.probe("cache-move", path, digest).stdout.strip())
        entry = os.path.join(self.cache, "trash", digest[0], digest)
        self.assertEqual(0, subprocess.run(["cmp", "-s", entry, "/dev/stdin"], input=data).returncode)
        with open(entry + ".info") as f:
            self.assertEqual(path, f.read())

        located = fields(self.probe("cache-locate", digest).stdout)
        self.assertEqual({"result": "0", "path": entry, "candel": "1"}, located)
        self.assertEqual("1", fields(self.probe("cache-locate", "").stdout)["result"])

        os.makedirs(os.path.join(self.cache, "restored"), exist_ok=True)
        other = b"a finished download"
        with open(os.path.join(self.cache, "restored", hashlib.sha1(other).hexdigest()), "wb") as f:
            f.write(other)
        lines = self.probe("cache-restored").stdout.splitlines()
        self.assertEqual("result=0", lines[0])
        self.assertEqual(hashlib.sha1(other).hexdigest(), fields(lines[1])["digest"])

        tmp = fields(self.probe("cache-tmpfile").stdout)
        self.assertEqual("0", tmp["result"])
        self.assertEqual(0, os.path.getsize(tmp["path"]))

        # An entry 8 days old goes with a cache life of 7 days, not of 30.
        old = time.time() - 8 * 86400
        os.utime(entry + ".info", (old, old))
        self.assertEqual("result=0", self.probe("cache-trim").stdout.strip())
        self.assertTrue(os.path.exists(entry))
        self.assertEqual("result=0", self.probe("cache-trim", "--cachelife=7").stdout.strip())
        self.assertFalse(os.path.exists(entry))

        lines = self.probe("cache-purge").stdout.splitlines()
        self.assertEqual("result=0", lines[0])
        self.assertEqual(16 + 7, len(lines) - 1)
        self.assertEqual([], os.listdir(os.path.join(self.cache, "tmp")))


    # ---- offline copies, streamed downloads, single thumbnails

    def test_offline_copies(self):
        rid = 424242
        folder = os.path.join(self.cache, "offline", str(rid))
        self.assertEqual({"result": "0", "path": ""}, fields(self.probe("offline", "get", rid).stdout))
        self.assertEqual({"result": "0"}, fields(self.probe("offline", "remove", rid).stdout))
        os.makedirs(folder)
        for name in ("one.txt", "two.txt"):
            with open(os.path.join(folder, name), "w") as f:
                f.write(name)
        os.utime(os.path.join(folder, "one.txt"), (1700000000, 1700000000))
        last = os.path.join(folder, os.listdir(folder)[-1])  # the order the directory lists
        self.assertEqual({"result": "0", "path": last}, fields(self.probe("offline", "get", rid).stdout))
        check = fields(self.probe("offline", "check", rid).stdout)
        self.assertEqual(last, check["path"])
        self.assertEqual(os.stat(last).st_mtime_ns // 1000, int(check["mtime"]))
        self.assertEqual({"result": "0"}, fields(self.probe("offline", "remove", rid).stdout))
        self.assertFalse(os.path.exists(folder))
        self.assertTrue(os.path.isdir(os.path.join(self.cache, "offline")))

    def stream_row(self, b):
        """A row that carries the plain data key, as the streamed downloads take it."""
        return dict(self.row(b), datakey=b["data_key"])

    def test_streamed_downloads_give_the_content(self):
        size = 33554432 + 300000
        b = self.blob(size=size, seed=21, thumbs=True)
        row = self.stream_row(b)
        out = os.path.join(self.home, "stream.out")
        r = self.probe("download-stream", self.rows_file(row), out)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual("result=0", r.stdout.strip())
        self.assertEqual(size, os.path.getsize(out))
        digest = subprocess.run(["sha1sum", out], capture_output=True, text=True).stdout.split()[0]
        self.assertEqual(b["digest"], digest)
        os.remove(out)
        asks = [(int(e["query"]["offset"]), int(e["query"]["length"]))
                for e in self.svc.log(since=self.since, command="download")]
        self.assertEqual([(0, 33554432), (33554432, b["blob_size"] - 33554432)], asks)

        # into a temporary file beside the content's place in restored/
        since = self.svc.last_seq()
        small = self.blob(size=300000, seed=22)
        row = self.stream_row(small)
        result = fields(self.probe("download-server", self.rows_file(row)).stdout)
        self.assertEqual("0", result["result"])
        self.assertRegex(result["path"], re.escape(os.path.join(self.cache, "restored", small["digest"])) +
                         r"\.\d+\.tmp$")
        with open(result["path"], "rb") as f:
            self.assertEqual(small["digest"], hashlib.sha1(f.read()).hexdigest())
        asks = [int(e["query"]["length"]) for e in self.svc.log(since=since, command="download")]
        self.assertEqual([small["blob_size"]], asks)

    def test_streamed_downloads_refuse_an_envelope_before_asking(self):
        b = self.blob(size=1000, seed=23)
        since = self.svc.last_seq()
        for cmd, args in (("download-stream", [os.path.join(self.home, "never.out")]), ("download-server", [])):
            r = self.probe(cmd, self.rows_file(self.row(b)), *args)  # the row's own "2:" envelope
            self.assertEqual(1, r.returncode, cmd)
            self.assertEqual("1", fields(r.stdout)["result"])
        self.assertIn("is an envelope of type 2, not the plain data key", self.logs())
        self.assertEqual([], self.svc.log(since=since, command="download"))
        self.assertFalse([n for n in os.listdir(os.path.join(self.cache, "restored")) if n.endswith(".tmp")]
                         if os.path.isdir(os.path.join(self.cache, "restored")) else [])

    def test_single_thumbnails(self):
        b = self.blob(size=5000, seed=24, thumbs=True)
        row = self.row(b)
        since = self.svc.last_seq()
        result = fields(self.probe("download-thumb", self.rows_file(row), 2).stdout)
        self.assertEqual("0", result["result"])
        want = os.path.join(self.cache, "%d-2-%s.jpg" % (row["id"], b["digest"]))
        self.assertEqual(want, result["path"])
        with open(want, "rb") as f:
            self.assertEqual(base64.b64decode(b["thumb2_b64"]), f.read())
        self.assertFalse(os.path.exists(want + ".tmp"))
        (ask,) = self.svc.log(since=since, command="download")
        self.assertEqual("btTHUMB2", ask["query"]["blobtype"])
        self.assertEqual(b["cachekey"], ask["query"]["cachekey"])
        self.assertNotIn("offset", ask["query"])
        self.assertNotIn("length", ask["query"])

        # refused before a request: a thumbnail number other than 1 or 2, a
        # cache key that is not one
        since = self.svc.last_seq()
        for kind, r in ((3, row), (0, row), (1, dict(row, cachekey="../" + "a" * 64))):
            self.assertEqual("1", fields(self.probe("download-thumb", self.rows_file(r), kind).stdout)["result"])
        self.assertEqual([], self.svc.log(since=since, command="download"))

        # no thumbnail attached: 404, and neither file stays
        plain = self.blob(size=5000, seed=25)
        row = self.row(plain)
        self.assertEqual("1", fields(self.probe("download-thumb", self.rows_file(row), 1).stdout)["result"])
        left = [n for n in os.listdir(self.cache) if n.startswith("%d-1-" % row["id"])]
        self.assertEqual([], left)


if __name__ == "__main__":
    unittest.main()
