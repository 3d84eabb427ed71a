"""Uploads through zelvo-probe against the service emulator, checked from
outside: what the emulator stored opens with zcrypto to the file, the
signature blob to rdiff's own signature, the saved record is read with
struct, and the request log shows what went over the wire."""
import hashlib
import json
import os
import shutil
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request
import zlib

SRC = os.environ.get("ZELVO_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
sys.path.insert(0, os.path.join(SRC, "tools", "service", "tests"))
sys.path.insert(0, os.path.join(SRC, "tools", "service"))
from svc import Service  # noqa: E402

import zcrypto as z  # noqa: E402
from proberun import TMP, probe_env, run_probe  # noqa: E402

RECORD = 2052


def fields(line):
    """The name=value fields of a result line."""
    return dict(f.split("=", 1) for f in line.split())


class Record:
    """A saved upload record read with struct at the fixed offsets."""

    def __init__(self, raw):
        assert len(raw) == RECORD, len(raw)
        self.raw = raw
        self.type = struct.unpack_from("<i", raw, 0)[0]

    def text(self, at, width):
        return self.raw[at:at + width].split(b"\0", 1)[0].decode()

    def blob(self, at):
        return {"cachekey": self.text(at, 129), "digest": self.text(at + 129, 41),
                "size": struct.unpack_from("<q", self.raw, at + 172)[0],
                "encsize": struct.unpack_from("<q", self.raw, at + 180)[0]}

    def whole(self):
        return {"datakey": self.text(4, 65), "id": struct.unpack_from("<q", self.raw, 72)[0],
                "finfo_size": struct.unpack_from("<q", self.raw, 80 + 36)[0],
                "file": self.blob(168), "sig": self.blob(356), "thumb1": self.blob(544), "thumb2": self.blob(732)}

    def dedup(self):
        return {"id": struct.unpack_from("<q", self.raw, 4)[0], "datakey": self.text(12, 65),
                "cachekey": self.text(77, 129), "digest": self.text(206, 41),
                "size": struct.unpack_from("<q", self.raw, 336)[0],
                "blobsize": struct.unpack_from("<q", self.raw, 344)[0],
                "blobid": struct.unpack_from("<q", self.raw, 352)[0]}


class Upload(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service()
        cls.acct = cls.svc.admin("POST", "/_admin/fixture/account", {"email": "up@example.org"})
        cls.home = tempfile.mkdtemp(prefix="upload-", dir=TMP)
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

    def setUp(self):
        self.svc.admin("DELETE", "/_admin/faults")
        self.svc.admin("POST", "/_admin/knobs", {"quota_enforce": True, "transfer_cap": None, "max_inflight": 0})
        self.svc.admin("POST", "/_admin/account", {"email": "up@example.org", "disklimit": 0})
        self.since = self.svc.last_seq()

    # ---- helpers

    def write(self, name, data):
        path = os.path.join(self.sync, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def upload(self, path, *args, env=None, timeout=120):
        """(result fields, record or None, completed process)."""
        rec = os.path.join(self.home, "record.bin")
        if os.path.exists(rec):
            os.remove(rec)
        r = run_probe("upload", path, f"--record={rec}", *args, env=env or self.env, timeout=timeout)
        line = r.stdout.splitlines()[0] if r.stdout else ""
        record = None
        if os.path.exists(rec):
            with open(rec, "rb") as f:
                record = Record(f.read())
        return fields(line), record, r

    def requests(self, command="uploadmultichunk"):
        return self.svc.log(since=self.since, command=command)

    def stored(self, key):
        with urllib.request.urlopen(self.svc.ready["admin"] + "/_admin/blob/" + key, timeout=30) as r:
            return r.read()

    def blob_count(self):
        return len(os.listdir(os.path.join(self.svc.dir, "blobs")))

    def logs(self):
        d, text = os.path.join(self.home, "logs"), ""
        for name in os.listdir(d):
            with open(os.path.join(d, name), errors="replace") as f:
                text += f.read()
        return text

    def rdiff_signature(self, path):
        out = os.path.join(self.home, "sig.rdiff")
        subprocess.run(["rdiff", "-H", "md4", "-R", "rollsum", "-b", "4096", "-S", "8", "signature", path, out],
                       check=True)
        with open(out, "rb") as f:
            return f.read()

    # ---- cases

    def test_small_file_one_request_opened_independently(self):
        content = os.urandom(1000)
        path = self.write("notes.txt", content)
        env = dict(self.env, OVERRIDE_verbose=str(0xffff))
        res, rec, r = self.upload(path, "--id=5", env=env)
        self.assertEqual("0", res.get("result"), r.stderr[-3000:])
        self.assertEqual("1", res["type"])

        reqs = self.requests()
        self.assertEqual(1, len(reqs))
        req = reqs[0]
        self.assertEqual("1", req["query"].get("canbackoff"))
        self.assertNotIn("100-continue", req["headers"].get("Expect", ""))
        parts = req["body"]["parts"]
        self.assertEqual([("payload0", "payload0.data"), ("payload1", "payload1.data"), ("json", None)],
                         [(p["name"], p.get("filename")) for p in parts])
        chunks = req["body"]["json"]["chunks"]
        self.assertEqual({"cachekey": "", "payload_len": 1036, "enc_chunk_size_bytes": 1036, "enc_offset_byte": 0,
                          "object_type": "btFILE"},
                         {k: chunks[0][k] for k in ("cachekey", "payload_len", "enc_chunk_size_bytes",
                                                    "enc_offset_byte", "object_type")})
        self.assertEqual("btSIG", chunks[1]["object_type"])
        for part, chunk in zip(parts, chunks):
            self.assertEqual(part["crc32"], chunk["payload_crc32"])
            self.assertEqual(part["len"], chunk["payload_len"])

        # The record at its fixed offsets, and what the emulator stored.
        self.assertEqual(1, rec.type)
        w = rec.whole()
        self.assertEqual(5, w["id"])
        self.assertEqual(res["cachekey"], w["file"]["cachekey"])
        self.assertEqual(res["sig"], w["sig"]["cachekey"])
        self.assertEqual(bytes(RECORD - 920), rec.raw[920:])
        self.assertEqual(hashlib.sha1(content).hexdigest(), w["file"]["digest"])
        self.assertEqual((1000, 1036), (w["file"]["size"], w["file"]["encsize"]))
        self.assertEqual(content, z.stream_open(w["datakey"], self.stored(w["file"]["cachekey"])))
        signature = self.rdiff_signature(path)
        self.assertEqual(signature, z.stream_open(w["datakey"], self.stored(w["sig"]["cachekey"])))
        self.assertEqual(hashlib.sha1(signature).hexdigest(), w["sig"]["digest"])
        self.assertEqual(len(signature), w["sig"]["size"])

        # The data key reaches neither the output nor the log, even at full verbosity.
        self.assertNotIn(w["datakey"], r.stdout + r.stderr + self.logs())
        dump = run_probe("upload-record", os.path.join(self.home, "record.bin"), env=self.env).stdout
        self.assertIn("datakey=(set)\n", dump)
        self.assertIn(f"file.cachekey={w['file']['cachekey']}\n", dump)
        self.assertNotIn(w["datakey"], dump)

    def test_saved_as_the_task_engine_saves_it(self):
        content = os.urandom(3000)
        path = self.write("saved.bin", content)
        digest = hashlib.sha1(content).hexdigest()
        for args in (("state-digest", "put", path, digest), ("state-put-local", "0", "saved.bin", path)):
            r = run_probe(*args, env=self.env)
            self.assertEqual(0, r.returncode, r.stderr[-2000:])
        row = dict(line.split("=", 1) for line in run_probe("state-lookup", "local", "saved.bin", env=self.env).stdout.split())
        res, rec, r = self.upload(path, f"--id={row['id']}", "--save")
        self.assertEqual("0", res.get("result"), r.stderr[-3000:])
        saved = os.path.join(self.sync, "Zelvo.Cache", "upload", str(int(digest[:15], 16)))
        with open(saved, "rb") as f:
            self.assertEqual(rec.raw, f.read())
        self.assertEqual(0o600, os.stat(saved).st_mode & 0o777)
        # Saved for another row: nothing is written.
        os.remove(saved)
        res, rec, r = self.upload(path, "--id=999999", "--save")
        self.assertIn("unexpected id mismatch 999999!=" + row["id"], r.stderr)
        self.assertFalse(os.path.exists(saved))

    def test_vault_context_uses_the_vault_command(self):
        path = self.write("v.bin", b"vault content")
        res, rec, r = self.upload(path, "--vault")
        self.assertEqual("0", res.get("result"), r.stderr[-3000:])
        self.assertEqual([], self.requests())
        self.assertEqual(1, len(self.requests("vaultuploadmultichunk")))

    def test_thumbnails(self):
        small, large = os.urandom(10000), os.urandom(10000)
        sp, lp = self.write("pics/small.raw", small), self.write("pics/large.raw", large)
        cases = [
            ("photo.JPG", f"{sp},{lp}", ["btFILE", "btTHUMB1", "btTHUMB2", "btSIG"]),
            ("archive.tar.gz", f"{sp},{lp}", ["btFILE", "btSIG"]),
            ("noext", f"{sp},{lp}", ["btFILE", "btSIG"]),
            ("dir.jpg/file", f"{sp},{lp}", ["btFILE", "btSIG"]),
            ("half.png", f"{sp},{self.home}/missing", ["btFILE", "btTHUMB1", "btSIG"]),
        ]
        for name, thumbs, types in cases:
            with self.subTest(name):
                self.setUp()
                path = self.write(name, os.urandom(3000))
                res, rec, r = self.upload(path, f"--thumbs={thumbs}")
                self.assertEqual("0", res.get("result"), r.stderr[-3000:])
                chunks = self.requests()[-1]["body"]["json"]["chunks"]
                self.assertEqual(types, [c["object_type"] for c in chunks])
                w = rec.whole()
                for n, picture in ((1, small), (2, large)):
                    slot = w[f"thumb{n}"]
                    if f"btTHUMB{n}" not in types:
                        self.assertEqual({"cachekey": "", "digest": "", "size": 0, "encsize": 0}, slot)
                        continue
                    c = chunks[types.index(f"btTHUMB{n}")]
                    self.assertEqual((10036, 0), (c["payload_len"], c["enc_offset_byte"]))
                    self.assertEqual(10036, slot["encsize"])
                    self.assertEqual(picture, z.stream_open(w["datakey"], self.stored(slot["cachekey"])))

    def test_dedup_against_a_known_blob(self):
        content = os.urandom(5000)
        fx = self.svc.admin("POST", "/_admin/fixture/blob", {"email": "up@example.org",
                                                             "content_b64": z.b64(content)})
        blobs = os.path.join(self.home, "blobs.json")
        with open(blobs, "w") as f:
            json.dump([{"blobid": fx["blob_id"], "cachekey": fx["cachekey"], "datakey": fx["enc_data_key"],
                        "digest": fx["digest"], "shareid": fx["share_id"], "shareseq": fx["share_sequence"],
                        "shortdigest": str(int(fx["digest"][:15], 16)), "blobsize": fx["blob_size"], "pending": 0}], f)
        enc_share = z.rsa_encrypt(self.acct["pub_key"], self.acct["share_key"])
        for args in (("state-blob", "put", blobs),
                     ("state-sharekey", "put", str(fx["share_id"]), str(fx["share_sequence"]), enc_share)):
            r = run_probe(*args, env=self.env)
            self.assertEqual(0, r.returncode, r.stderr[-2000:])
        path = self.write("copy.bin", content)

        res, rec, r = self.upload(path, "--id=9")
        self.assertEqual("0", res.get("result"), r.stderr[-3000:])
        self.assertEqual(("2", fx["cachekey"]), (res["type"], res["cachekey"]))
        self.assertEqual([], self.requests())
        d = rec.dedup()
        self.assertEqual((9, 5000, fx["blob_size"], fx["blob_id"], fx["digest"]),
                         (d["id"], d["size"], d["blobsize"], d["blobid"], d["digest"]))
        self.assertEqual(content, z.stream_open(d["datakey"], self.stored(d["cachekey"])))
        self.assertEqual(bytes(RECORD - 360), rec.raw[360:])

        res, rec, r = self.upload(path, env=dict(self.env, OVERRIDE_skipdedup="1"))
        self.assertEqual(("0", "1"), (res.get("result"), res.get("type")), r.stderr[-3000:])
        self.assertIn("deliberately suppressing DEDUP", r.stderr)
        self.assertEqual(1, len(self.requests()))

    def test_refusals_store_nothing(self):
        path = self.write("refused.txt", os.urandom(2000))
        key = lambda n: "k" * n  # noqa: E731
        cases = [
            ("63-character key", dict(action="body", json={"success": 1, "chunks": [{"cachekey": key(63)}] * 2}),
             None, "bad cachekey '%s' (63)" % key(63)),
            ("129-character key", dict(action="body", json={"success": 1, "chunks": [{"cachekey": key(129)}] * 2}),
             None, "(129)"),
            ("quote in a key", dict(action="body", json={"success": 1, "chunks": [{"cachekey": key(70) + '"'}] * 2}),
             None, "bad cachekey"),
            ("ampersand in a key", dict(action="body", json={"success": 1, "chunks": [{"cachekey": key(70) + "&"}] * 2}),
             None, "bad cachekey"),
            ("chunk mismatch", dict(action="body", json={"success": 1, "chunks": [{"cachekey": key(64)}]}),
             None, "chunk mismatch wanted 2 got 1"),
            ("quota", None, 1000, "did not return success=1"),
        ]
        for what, rule, disklimit, message in cases:
            with self.subTest(what):
                self.setUp()
                before = self.blob_count()
                if rule:
                    self.svc.fault(command="uploadmultichunk", **rule)
                if disklimit:
                    # The account uses nothing yet: the request's own bytes pass the limit.
                    self.svc.admin("POST", "/_admin/account", {"email": "up@example.org", "disklimit": disklimit})
                res, rec, r = self.upload(path)
                self.assertEqual("1", res.get("result"), r.stdout)
                self.assertIn(message, r.stderr)
                self.assertIsNone(rec)
                self.assertEqual(before, self.blob_count())

    def test_speed_limit_and_transfer_counter(self):
        path = self.write("slow.bin", os.urandom(512000))
        before = self.svc.admin("GET", "/_admin/stats")
        t0 = time.monotonic()
        res, rec, r = self.upload(path, env=dict(self.env, OVERRIDE_uploadspeedkbps="100"))
        elapsed = time.monotonic() - t0
        self.assertEqual("0", res.get("result"), r.stderr[-3000:])
        self.assertGreaterEqual(elapsed, 4.8)
        after = self.svc.admin("GET", "/_admin/stats")
        sent = sum(p["len"] for p in self.requests()[0]["body"]["parts"] if p["name"] != "json")
        self.assertEqual(sent, self.up_bytes(after) - self.up_bytes(before))

    def up_bytes(self, stats):
        return sum(v.get("up_bytes", 0) for v in stats.get("transfer", {}).values())

    def test_load_shedding_waits_and_retries_the_same_host(self):
        port = self.svc.ready["hosts"]["xfer1"]
        env = dict(self.env, OVERRIDE_uploadbaseurl=f"https://127.0.0.1:{port}/upload.fcgi?command=")
        self.svc.admin("POST", "/_admin/knobs", {"max_inflight": 1})
        # A delayed reply keeps the first request in flight while the second arrives.
        self.svc.fault(command="uploadmultichunk", delay_s=2, action="status", code=200, count=1)
        paths = [self.write(f"shed{i}.bin", os.urandom(200000)) for i in range(2)]
        results = [None, None]

        def run(i):
            results[i] = self.upload_to(paths[i], env, f"rec{i}.bin")

        threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for res, rec, r in results:
            self.assertEqual("0", res.get("result"), r.stderr[-3000:])
        statuses = [e["status"] for e in self.requests()]
        self.assertIn(521, statuses)
        self.assertEqual({"xfer1"}, {e["host"] for e in self.requests()})
        self.assertIn("backoff due to response code 521", "".join(r.stderr for _, _, r in results))
        for (res, rec, r), path in zip(results, paths):
            w = rec.whole()
            with open(path, "rb") as f:
                self.assertEqual(f.read(), z.stream_open(w["datakey"], self.stored(w["file"]["cachekey"])))

    def upload_to(self, path, env, recname):
        rec = os.path.join(self.home, recname)
        r = run_probe("upload", path, f"--record={rec}", env=dict(env, OVERRIDE_verbose=str(0x2)), timeout=120)
        line = r.stdout.splitlines()[0] if r.stdout else ""
        record = None
        if os.path.exists(rec):
            with open(rec, "rb") as f:
                record = Record(f.read())
        return fields(line), record, r


if __name__ == "__main__":
    unittest.main()
