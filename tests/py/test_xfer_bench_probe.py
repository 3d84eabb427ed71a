"""zelvo-probe xfer-bench, the bound of the transfer benchmarks, on a few
files against the emulator: what one client sends with `up`, a second
client of the same account fetches into its cache with `down`, byte for
byte (checked with hashlib)."""
import glob
import hashlib
import json
import os
import re
import sqlite3
import sys
import unittest

SRC = os.environ.get("ZELVO_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
sys.path.insert(0, os.path.join(SRC, "tools", "service", "tests"))
from svc import Service  # noqa: E402

from test_sync_pass_probe import Client  # noqa: E402

LINE = re.compile(r"^files=(\d+) seconds=[0-9.]+ files_per_s=[0-9.]+ mb_per_s=[0-9.]+$")


def sha1(path):
    with open(path, "rb") as f:
        return hashlib.sha1(f.read()).hexdigest()


class XferBenchTest(unittest.TestCase):
    def test_up_then_down_on_another_client(self):
        svc = Service()
        self.addCleanup(svc.stop)
        a = Client(svc, "xfer@example.org")
        self.addCleanup(a.close)
        # Small files go in batches, the one above largeuploadfilesize alone.
        sizes = {"s/one": 1, "s/two": 3000, "s/deep/three": 70000, "big": 6_000_000}
        for rel, n in sizes.items():
            a.write(rel, os.urandom(n))
        manifest = os.path.join(a.home, "manifest.json")
        r = a.probe("xfer-bench", "up", a.sync, manifest)
        self.assertEqual(0, r.returncode, r.stderr[-2000:])
        self.assertRegex(r.stdout.strip(), LINE)
        self.assertEqual("files=4", r.stdout.split()[0])
        with open(manifest) as f:
            self.assertEqual(sorted(sizes), sorted(e["label"] for e in json.load(f)))

        b = Client()
        self.addCleanup(b.close)
        db = sqlite3.connect(os.path.join(b.home, "conf", "1.1", "cfg.db"))
        with db:
            for k, v in a.acct["prefs"].items():
                db.execute("UPDATE prefs SET val = ? WHERE name = ?", (v, k))
        db.close()
        b.env["ZELVO_CAINFO"] = svc.ready["ca"]
        b.env.update(svc.ready["env"])
        r = b.probe("xfer-bench", "down", manifest)
        self.assertEqual(0, r.returncode, r.stderr[-2000:])
        # The ranged download of a large file prints its percentages first.
        self.assertRegex(r.stdout.strip().splitlines()[-1], LINE)
        self.assertEqual("files=4", r.stdout.splitlines()[-1].split()[0])
        got = {sha1(p) for p in glob.glob(os.path.join(b.sync, "Zelvo.Cache", "**", "*"), recursive=True)
               if os.path.isfile(p)}
        for rel in sizes:
            self.assertIn(sha1(os.path.join(a.sync, rel)), got, rel)


if __name__ == "__main__":
    unittest.main()
