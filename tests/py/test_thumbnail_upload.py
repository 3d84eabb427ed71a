"""Uploads with the real thumbnail helper against the service emulator: the
thumbnail blobs, opened with zcrypto, are JPEGs within their bounds."""
import io
import os
import shutil
import sqlite3
import sys
import tempfile
import unittest
import urllib.request

from PIL import Image

SRC = os.environ.get("ZELVO_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
sys.path.insert(0, os.path.join(SRC, "tools", "service", "tests"))
sys.path.insert(0, os.path.join(SRC, "tools", "service"))
from svc import Service  # noqa: E402

import zcrypto as z  # noqa: E402
from proberun import TMP, probe_env, run_probe  # noqa: E402
from test_upload_probe import Record, fields  # noqa: E402


class ThumbnailUpload(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service()
        cls.acct = cls.svc.admin("POST", "/_admin/fixture/account", {"email": "thumbs@example.org"})
        cls.home = tempfile.mkdtemp(prefix="thumbup-", dir=TMP)
        cls.sync = os.path.join(cls.home, "sync")
        os.makedirs(cls.sync)
        cls.env = probe_env(cls.home, ZELVO_CAINFO=cls.svc.ready["ca"])
        cls.env.update(cls.svc.ready["env"])
        cls.env["OVERRIDE_sharedfolder"] = cls.sync
        cls.env["OVERRIDE_isready"] = "1"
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

    def upload(self, name):
        since = self.svc.last_seq()
        rec = os.path.join(self.home, "record.bin")
        if os.path.exists(rec):
            os.remove(rec)
        r = run_probe("upload", os.path.join(self.sync, name), f"--record={rec}", "--helper", env=self.env,
                      timeout=120)
        self.assertEqual(0, r.returncode, r.stderr[-3000:])
        self.assertEqual("0", fields(r.stdout.splitlines()[0])["result"])
        with open(rec, "rb") as f:
            record = Record(f.read())
        types = [c["object_type"] for req in self.svc.log(since=since, command="uploadmultichunk")
                 for c in req["body"]["json"]["chunks"]]
        return record.whole(), types

    def stored(self, key):
        with urllib.request.urlopen(self.svc.ready["admin"] + "/_admin/blob/" + key, timeout=30) as r:
            return r.read()

    def test_picture_gets_both_thumbnails(self):
        Image.effect_noise((1600, 1200), 50).convert("RGB").save(os.path.join(self.sync, "pic.jpg"), quality=85)
        w, types = self.upload("pic.jpg")
        self.assertEqual(["btFILE", "btSIG", "btTHUMB1", "btTHUMB2"], sorted(types))
        for slot, bound in (("thumb1", 200), ("thumb2", 1024)):
            with self.subTest(slot):
                data = z.stream_open(w["datakey"], self.stored(w[slot]["cachekey"]))
                img = Image.open(io.BytesIO(data))
                self.assertEqual("JPEG", img.format)
                self.assertEqual(bound, max(img.size))
                self.assertEqual(len(self.stored(w[slot]["cachekey"])), w[slot]["encsize"])

    def test_listed_type_the_helper_refuses_has_no_thumbnails(self):
        Image.new("RGB", (50, 50), (1, 2, 3)).save(os.path.join(self.sync, "scan.tiff"), "TIFF")
        w, types = self.upload("scan.tiff")
        self.assertEqual(["btFILE", "btSIG"], sorted(types))
        self.assertEqual("", w["thumb1"]["cachekey"])


if __name__ == "__main__":
    unittest.main()
