"""The refresh helper's package work and cache trim against the emulator:
the Desktop version file, the update package fetched once and checked, and
the trim in every tenth round that finds the sync folder."""
import base64
import hashlib
import os
import time
import unittest

from harness import E2ECase
from refresh_support import Refresh, refresh_log

OWN_VERSION = "1.3.14"
PKG_NAME = "latest.tar.gz"


class RefreshPackage(E2ECase):
    def client(self, **opts):
        a, _ = self.pair()
        for k, v in dict({"refreshmaxsleep": 0}, **opts).items():
            a.run("opt-set", k, str(v))
        return a

    def one_round(self, a, status=0, **env):
        r = Refresh(a, **env)
        self.assertEqual(status, r.wait_exit(120), r.log()[-3000:])
        return r

    # ---- the Desktop version file and the package ----

    def place_package(self, version, sha1="auto"):
        content = f"package {version}".encode() * 100
        self.svc.admin("POST", "/_admin/packages", {"path": f"zelvo-packages/linux/{version}/cur/{PKG_NAME}",
                                                    "content_b64": base64.b64encode(content).decode(),
                                                    "sha1": sha1})
        return content

    def package_gets(self, since, version):
        return [e for e in self.requests(since) if f"/{version}/cur/{PKG_NAME}" in e.get("path", "")
                and not e["path"].endswith(".sha1")]

    def test_version_file_and_package(self):
        a = self.client()
        desktop = os.path.join(a.env["HOME"], "Desktop")
        os.makedirs(desktop)
        vfile = os.path.join(desktop, "zelvoversion.txt")
        content = self.place_package("1.4.0")
        with open(vfile, "w") as f:
            f.write("  1.4.0 extra words\nsecond line\n")
        pkg = os.path.join(a.logs, f"1.4.0-{PKG_NAME}")
        seq = self.svc.last_seq()
        r = self.one_round(a)
        self.assertIn(f"using version '1.4.0' from file '{vfile}'", r.log())
        self.assertEqual("1.4.0", a.run("opt-get", "latestversion").stdout.strip())
        with open(pkg, "rb") as f:
            self.assertEqual(hashlib.sha1(content).hexdigest(), hashlib.sha1(f.read()).hexdigest())
        self.assertEqual(1, len(self.package_gets(seq, "1.4.0")))
        # There already: not fetched again.
        seq = self.svc.last_seq()
        self.one_round(a)
        self.assertEqual([], self.package_gets(seq, "1.4.0"))

        # A wrong published digest removes it; the next round fetches again.
        os.remove(pkg)
        self.place_package("1.4.0", sha1="0" * 40 + "  " + PKG_NAME + "\n")
        r = self.one_round(a)
        self.assertIn("DELETING PACKAGE FILE!", r.log())
        self.assertFalse(os.path.exists(pkg))
        self.place_package("1.4.0")
        seq = self.svc.last_seq()
        self.one_round(a)
        self.assertTrue(os.path.exists(pkg))
        self.assertEqual(1, len(self.package_gets(seq, "1.4.0")))

        # Texts that could name any package change nothing.
        for text in ("../x\n", "1.4.0;rm\n", "a" * 60 + "\n"):
            with self.subTest(text=text[:20]):
                with open(vfile, "w") as f:
                    f.write(text)
                start = len(refresh_log(a))
                seq = self.svc.last_seq()
                r = self.one_round(a)
                self.assertIn("is not valid, ignored", r.log()[start:])
                self.assertEqual("1.4.0", a.run("opt-get", "latestversion").stdout.strip())
                self.assertEqual([], [e for e in self.requests(seq) if "/download/" in e.get("path", "")])
        # The program's own version: nothing to fetch.
        with open(vfile, "w") as f:
            f.write(OWN_VERSION + "\n")
        seq = self.svc.last_seq()
        self.one_round(a)
        self.assertEqual(OWN_VERSION, a.run("opt-get", "latestversion").stdout.strip())
        self.assertEqual([], [e for e in self.requests(seq) if "/download/" in e.get("path", "")])
        self.assertFalse(os.path.exists(os.path.join(a.logs, f"{OWN_VERSION}-{PKG_NAME}")))

    # ---- the cache trim ----

    def test_cache_trim_every_tenth_round_with_a_sync_folder(self):
        a = self.client()
        entries = {}
        for name, age_days in (("old.txt", 31), ("new.txt", 1)):
            data = f"{name} left the sync folder".encode()
            digest = hashlib.sha1(data).hexdigest()
            with open(a.path(name), "wb") as f:
                f.write(data)
            a.run("cache-move", a.path(name), digest)
            entries[name] = os.path.join(a.sync, "Zelvo.Cache", "trash", digest[0], digest)
            t = time.time() - age_days * 86400
            os.utime(entries[name] + ".info", (t, t))

        def rounds(n, *args):
            out = a.run("refresh-rounds", n, *args).stdout.splitlines()
            self.assertEqual(["0"] * n, [line.split()[1].partition("=")[2] for line in out], out)
            return [int(line.split()[2].partition("=")[2]) for line in out]

        # Three rounds without a sync folder do not count: nine that do.
        self.assertEqual([0, 0, 0] + list(range(1, 10)), rounds(12, "--hide-sync=3"))
        self.assertTrue(os.path.exists(entries["old.txt"]))
        # A new process: its tenth round trims.
        self.assertEqual(list(range(1, 11)), rounds(10))
        self.assertFalse(os.path.exists(entries["old.txt"]))
        self.assertTrue(os.path.exists(entries["new.txt"]))


if __name__ == "__main__":
    unittest.main()
