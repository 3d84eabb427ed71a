"""The sync passes through zelvo-probe: one client brought to a full sync
against the service emulator pass by pass, and the folder-scale safety
rules, each in a probe process of its own."""
import base64
import os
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

from proberun import TMP, probe_env, run_probe, start_probe  # noqa: E402

CACHE = "Zelvo.Cache"


def write_text(path, text):
    with open(path, "w") as f:
        f.write(text)


class Client:
    """One client home: configuration, logs and a sync folder, provisioned
    for a fixture account of the emulator (or for none)."""

    def __init__(self, svc=None, email=None, excludes=()):
        self.home = tempfile.mkdtemp(prefix="syncpass-", dir=TMP)
        self.sync = os.path.join(self.home, "sync")
        os.makedirs(self.sync)
        self.env = probe_env(self.home, OVERRIDE_sharedfolder=self.sync, OVERRIDE_blurlogs="0")
        if svc:
            self.env["ZELVO_CAINFO"] = svc.ready["ca"]
            self.env.update(svc.ready["env"])
        r = run_probe("opt-dump", env=self.env)
        assert r.returncode == 0, r.stderr
        self.acct = None
        db = sqlite3.connect(os.path.join(self.home, "conf", "1.1", "cfg.db"))
        with db:
            if svc:
                acct = self.acct = svc.admin("POST", "/_admin/fixture/account", {"email": email})
                for k, v in acct["prefs"].items():
                    db.execute("UPDATE prefs SET val = ? WHERE name = ?", (v, k))
            for p in excludes:
                db.execute("INSERT OR IGNORE INTO excludepatterns (pattern) VALUES (?)", (p,))
        db.close()

    def close(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def write(self, rel, data):
        path = os.path.join(self.sync, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def probe(self, *args, timeout=120):
        return run_probe(*args, env=self.env, timeout=timeout)

    def log(self):
        path = os.path.join(self.home, "logs", "zelvo-probe.log")
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as f:
            return f.read()

    def state(self, sql):
        db = sqlite3.connect(os.path.join(self.home, "conf", "1.1", "state.db"))
        try:
            return db.execute(sql).fetchall()
        finally:
            db.close()


class SyncPassService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def client(self, email, **kw):
        c = Client(self.svc, email, **kw)
        self.addCleanup(c.close)
        return c

    def other_device(self, email):
        """A second device of the account: its changes reach the client as
        another device's (the client's own come back clean)."""
        return self.svc.admin("POST", "/_admin/fixture/device", {"email": email})["device_id"]

    def sync_pass(self, c, timeout):
        """sync-pass in c: (exit status, output, errors). Skips the test while
        a pass still calls a stand-in of something not built yet."""
        with start_probe("sync-pass", f"--timeout={timeout}", env=c.env, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True) as p:
            deadline = time.monotonic() + timeout + 60
            while p.poll() is None and time.monotonic() < deadline:
                if "not built yet" in c.log():
                    p.kill()
                    p.communicate()
                    self.skipTest("the reconcile walk or the flush of the put slots is not built yet")
                time.sleep(0.5)
            if p.poll() is None:
                p.kill()
            out, err = p.communicate()
            return p.returncode, out, err

    def tree_paths(self, c, email):
        """The paths of the account's live files at the service, relative to
        the client's sync root."""
        items = self.svc.admin("GET", f"/_admin/tree?email={email}&plain=1")["items"]
        by_id = {i["sync_id"]: i for i in items}
        root = c.acct["sync_id"]

        def path(i):
            parts = []
            while i is not None and i["sync_id"] != root:
                parts.append(i["name"])
                i = by_id.get(i["sync_pid"])
            return "/".join(reversed(parts)) if i is not None else None
        return sorted(p for p in (path(i) for i in items if not i["is_dir"] and i["active"] > 0) if p is not None)

    def test_one_client_reaches_a_full_sync(self):
        email = "syncpass@example.org"
        c = self.client(email, excludes=["*.tmp"])
        files = [f"d{k % 4}/sub{k % 2}/f{k:02d}.txt" for k in range(20)]
        for k, rel in enumerate(files):
            c.write(rel, os.urandom(100 + 37 * k))
        c.write("d1/scratch.tmp", b"left out")
        code, out, err = self.sync_pass(c, 90)
        self.assertEqual(0, code, err[-3000:])
        self.assertRegex(out, r"^localdirty=0 remotedirty=0 cycles=\d+$")
        self.assertEqual([(0,)], c.state("SELECT count(*) FROM upqueue"))
        self.assertEqual([(0,)], c.state("SELECT count(*) FROM downqueue"))
        self.assertEqual(sorted(files), self.tree_paths(c, email))
        with open(os.path.join(c.home, "logs", "excludeditems.txt"), "rb") as f:
            self.assertIn(b"d1/scratch.tmp", f.read().split(b"\0"))

        # In sync: a second pass sends no change and uploads nothing.
        since = self.svc.last_seq()
        code, out, err = self.sync_pass(c, 60)
        self.assertEqual(0, code, err[-3000:])
        dumps = self.svc.log(since=since, command="dump")
        self.assertTrue(dumps)
        self.assertEqual([], [d for d in dumps if (d["body"] or {}).get("changes")])
        self.assertEqual([], self.svc.log(since=since, command="uploadmultichunk"))

    def test_items_this_client_cannot_hold_are_listed_not_retried(self):
        """Remote names and paths the file system cannot hold, and the older
        of a folder and a file of one name, are left out and listed in the
        excluded-items file; the files behind them arrive and the pass ends
        in sync."""
        email = "leftout@example.org"
        c = self.client(email)
        root = c.acct["sync_id"]

        other = self.other_device(email)

        def mk(parent, name):
            return self.svc.admin("POST", "/_admin/fixture/mkdir",
                                  {"email": email, "parent": parent, "name": name, "device_id": other})["sync_id"]

        def put(parent, name, data):
            return self.svc.admin("POST", "/_admin/fixture/file", {
                "email": email, "parent": parent, "name": name, "content_b64": base64.b64encode(data).decode(),
                "device_id": other})

        d = mk(root, "d")
        deep = mk(d, "x" * 250)
        deep = mk(deep, "y" * 250)
        cases = [  # (what, parent, name, is it listed as)
            ("a name of 400 bytes", d, "\u00e9" * 200, "d/" + "\u00e9" * 200),
            ("a name of 1,900 bytes", d, "n" * 1900, "d/" + "n" * 1900),
        ]
        for what, parent, name, _ in cases:
            put(parent, name, what.encode())
        big = mk(d, "f" * 300)  # a folder: its contents stay out with it
        put(big, "inside.txt", b"inside")
        # A path over 2,046 bytes built of names that each fit.
        chain, rel = deep, "d/" + "x" * 250 + "/" + "y" * 250
        for k in range(7):
            chain = mk(chain, f"{k}" * 250)
            rel += "/" + f"{k}" * 250
        put(chain, "deep.txt", b"deep")
        # The service keeps names apart by their bytes: a folder and a file
        # whose names differ only in case are one name here.
        twin = mk(root, "Twin")
        put(twin, "in-twin.txt", b"in the left-out folder")
        put(root, "twin", b"the file of the same name")
        files = {f"d/f{k:02d}.txt": os.urandom(50 + k) for k in range(20)}
        for rel_, data in files.items():
            put(d, rel_.split("/")[1], data)

        code, out, err = self.sync_pass(c, 120)
        self.assertEqual(0, code, err[-3000:] + c.log()[-3000:])
        self.assertRegex(out, r"^localdirty=0 remotedirty=0 cycles=\d+$")
        for rel_, data in files.items():
            with open(os.path.join(c.sync, rel_), "rb") as f:
                self.assertEqual(data, f.read(), rel_)
        with open(os.path.join(c.sync, "twin"), "rb") as f:
            self.assertEqual(b"the file of the same name", f.read())
        with open(os.path.join(c.home, "logs", "excludeditems.txt"), "rb") as f:
            listed = [p.decode() for p in f.read().split(b"\0") if p]
        for what, _, _, path in cases:
            self.assertIn(path, listed, what)
        self.assertIn("d/" + "f" * 300, listed)
        self.assertIn(rel, listed)  # the first folder whose path is too long
        self.assertIn("Twin", listed)
        self.assertFalse(os.path.exists(os.path.join(c.sync, "Twin")))
        log = c.log()
        self.assertEqual(1, log.count("`d/" + "n" * 1900 + "`: its name is too long"), "logged once")

        # Listed across a restart, while the service has them, also after a
        # full rescan rewrote the file.
        code, out, err = self.sync_pass(c, 60)
        self.assertEqual(0, code, err[-3000:])
        with open(os.path.join(c.home, "logs", "excludeditems.txt"), "rb") as f:
            again = [p.decode() for p in f.read().split(b"\0") if p]
        for what, _, _, path in cases:
            self.assertIn(path, again, what)
        # The folder that lost the name clash is still missing, so still
        # listed: the walk forgot its row and does not meet it again.
        self.assertIn("Twin", again)
        self.assertFalse(os.path.exists(os.path.join(c.sync, "Twin")))

    def listed(self, c):
        with open(os.path.join(c.home, "logs", "excludeditems.txt"), "rb") as f:
            return [p.decode() for p in f.read().split(b"\0") if p]

    def test_trees_deeper_than_the_walk_are_listed_not_retried(self):
        """A local tree of 120 folders and a remote one of 150 sync down to
        the walk's 100 levels; what lies deeper is left out on both sides,
        listed (also after a restart) and not retried, and the pass ends in
        sync. Both sides already hold the upper 100 levels, so the walk pairs
        them in one round instead of placing one level a round."""
        email = "deep@example.org"
        c = self.client(email)
        other = self.other_device(email)

        def chain(name, levels):
            parent, ids = c.acct["sync_id"], []
            for _ in range(levels):
                parent = self.svc.admin("POST", "/_admin/fixture/mkdir",
                                        {"email": email, "parent": parent, "name": name, "device_id": other})["sync_id"]
                ids.append(parent)
            return ids

        def put(parent, name, data):
            self.svc.admin("POST", "/_admin/fixture/file", {
                "email": email, "parent": parent, "name": name, "device_id": other,
                "content_b64": base64.b64encode(data).decode()})

        def path(name, levels, leaf=None):
            return "/".join([name] * levels + ([leaf] if leaf else []))

        chain("d", 100)
        r = chain("r", 150)
        put(r[-1], "deep.txt", b"far below")
        put(r[98], "rmid.txt", b"the deepest that fits, from the service")
        c.write(path("d", 120, "bottom.txt"), b"at the bottom")
        c.write(path("d", 99, "mid.txt"), b"the deepest that fits, from here")
        os.makedirs(os.path.join(c.sync, path("r", 100)))

        code, out, err = self.sync_pass(c, 120)
        self.assertEqual(0, code, err[-3000:])
        self.assertRegex(out, r"^localdirty=0 remotedirty=0 cycles=\d+$")
        log = c.log() or err
        self.assertNotIn("recursion depth", log)
        self.assertEqual(sorted([path("d", 99, "mid.txt"), path("r", 99, "rmid.txt"), path("r", 150, "deep.txt")]),
                         self.tree_paths(c, email))
        with open(os.path.join(c.sync, path("r", 99, "rmid.txt")), "rb") as f:
            self.assertEqual(b"the deepest that fits, from the service", f.read())
        self.assertFalse(os.path.exists(os.path.join(c.sync, path("r", 101))))
        items = self.svc.admin("GET", f"/_admin/tree?email={email}&plain=1")["items"]
        self.assertEqual(100, sum(1 for i in items if i["is_dir"] and i["name"] == "d" and i["active"] > 0))
        listed = self.listed(c)
        self.assertIn(path("d", 101), listed)
        self.assertIn(path("r", 101), listed)
        self.assertEqual(1, log.count("`" + path("d", 100) + "/d`: it lies more than 100 folders deep"), "logged once")
        with open(os.path.join(c.sync, path("d", 120, "bottom.txt")), "rb") as f:
            self.assertEqual(b"at the bottom", f.read())

        # After a restart: still listed, nothing sent again, in sync at once.
        # A second cycle is the history check's page arriving while the
        # first ran; a deep tree retried would never settle.
        since = self.svc.last_seq()
        code, out, err = self.sync_pass(c, 60)
        self.assertEqual(0, code, err[-3000:])
        self.assertRegex(out, r"^localdirty=0 remotedirty=0 cycles=[12]$")
        again = self.listed(c)
        self.assertIn(path("d", 101), again)
        self.assertIn(path("r", 101), again)
        self.assertEqual([], self.svc.log(since=since, command="uploadmultichunk"))

    def test_over_full_folder_is_listed_and_the_rest_in_sync(self):
        """A folder with more entries than the limit (lowered to 30 here) is
        left out on both sides and listed, the sync folder itself as ".";
        the rest syncs and the pass ends in sync, also when the folder held
        rows from before it filled up and the service has items in it."""
        for where in ("big", ""):
            with self.subTest(where or "the sync folder"):
                email = f"full{len(where)}@example.org"
                c = self.client(email)
                c.env["OVERRIDE_maxfilesindir"] = "30"
                other = self.other_device(email)
                rel = (lambda n: f"{where}/{n}") if where else (lambda n: n)
                for k in range(20):
                    c.write(rel(f"f{k:02d}.txt"), b"before %d" % k)
                r = c.probe("sync-initial")  # rows for the folder under the limit, not synced yet
                self.assertRegex(r.stdout, r"^result=0 ", r.stderr[-3000:])
                for k in range(20, 40):
                    c.write(rel(f"f{k:02d}.txt"), b"after %d" % k)
                if where:
                    c.write("doc/a.txt", b"the rest")
                    parent = self.svc.admin("POST", "/_admin/fixture/mkdir", {
                        "email": email, "parent": c.acct["sync_id"], "name": where, "device_id": other})["sync_id"]
                else:
                    parent = c.acct["sync_id"]
                self.svc.admin("POST", "/_admin/fixture/file", {
                    "email": email, "parent": parent, "name": "remote.txt", "device_id": other,
                    "content_b64": base64.b64encode(b"from the service").decode()})

                code, out, err = self.sync_pass(c, 90)
                self.assertEqual(0, code, err[-3000:])
                self.assertRegex(out, r"^localdirty=0 remotedirty=0 cycles=\d+$")
                self.assertIn(where or ".", self.listed(c))
                log = c.log() or err
                self.assertNotIn("aborting", log)
                self.assertEqual(1, log.count(f"left out `{where or '.'}`: number of files in directory"), "logged once")
                # Nothing written into the left-out folder, nothing of it sent.
                self.assertFalse(os.path.exists(os.path.join(c.sync, rel("remote.txt"))))
                self.assertEqual(sorted(["doc/a.txt", rel("remote.txt")]) if where else ["remote.txt"],
                                 self.tree_paths(c, email))
                self.assertEqual(40, len([n for n in os.listdir(os.path.join(c.sync, where)) if n.startswith("f")]))

    def test_service_changes_never_touch_files_behind_a_link_out_of_the_folder(self):
        """Files behind a link to an outside folder are uploaded. Changes made
        elsewhere below the link (a deletion, a change, a new file) are not
        applied there: the link is no longer followed (listed as left out,
        also after a restart), the outside files stay as they are and nothing
        behind the link comes back to the service. The deletion of the link's
        folder itself removes the link only."""
        cases = [  # (what, the other device's changes, the service's files after, link kept)
            ("changes below the link", "below", ["ext/edit.txt", "ext/new.txt", "inside.txt", "inside2.txt"], True),
            ("the link's folder deleted", "folder", ["inside.txt", "inside2.txt"], False),
        ]
        for k, (what, change, tree, held) in enumerate(cases):
            with self.subTest(what):
                email = f"outlink{k}@example.org"
                c = self.client(email)
                outside = os.path.join(c.home, "outside")
                os.makedirs(outside)
                for name in ("keep.txt", "edit.txt"):
                    with open(os.path.join(outside, name), "wb") as f:
                        f.write(b"outside " + name.encode())
                os.symlink(outside, os.path.join(c.sync, "ext"))
                c.write("inside.txt", b"inside")
                code, out, err = self.sync_pass(c, 90)
                self.assertEqual(0, code, err[-3000:])
                self.assertEqual(["ext/edit.txt", "ext/keep.txt", "inside.txt"], self.tree_paths(c, email))

                items = self.svc.admin("GET", f"/_admin/tree?email={email}&plain=1")["items"]
                ext = [i for i in items if i["name"] == "ext" and i["sync_pid"] == c.acct["sync_id"] and i["active"] > 0]
                self.assertEqual(1, len(ext))
                ext = ext[0]["sync_id"]
                other = self.other_device(email)
                if change == "folder":
                    self.svc.admin("POST", "/_admin/fixture/delete",
                                   {"email": email, "parent": c.acct["sync_id"], "name": "ext", "device_id": other})
                else:
                    self.svc.admin("POST", "/_admin/fixture/delete",
                                   {"email": email, "parent": ext, "name": "keep.txt", "device_id": other})
                    for name, data in (("edit.txt", b"from elsewhere"), ("new.txt", b"new")):
                        self.svc.admin("POST", "/_admin/fixture/file", {
                            "email": email, "parent": ext, "name": name,
                            "content_b64": base64.b64encode(data).decode(), "device_id": other})
                code, out, err = self.sync_pass(c, 90)
                self.assertEqual(0, code, err[-3000:] + c.log()[-3000:])
                self.assertRegex(out, r"^localdirty=0 remotedirty=0 cycles=\d+$")
                self.assertEqual(held, "`ext` is no longer followed" in c.log())
                # A later local change behind the link is not uploaded either;
                # the next process (a full scan) still holds the link.
                with open(os.path.join(outside, "later.txt"), "wb") as f:
                    f.write(b"later")
                c.write("inside2.txt", b"inside too")
                code, out, err = self.sync_pass(c, 90)
                self.assertEqual(0, code, err[-3000:] + c.log()[-3000:])
                self.assertRegex(out, r"^localdirty=0 remotedirty=0 cycles=\d+$")

                self.assertEqual(["edit.txt", "keep.txt", "later.txt"], sorted(os.listdir(outside)))
                for name in ("keep.txt", "edit.txt"):
                    with open(os.path.join(outside, name), "rb") as f:
                        self.assertEqual(b"outside " + name.encode(), f.read())
                self.assertEqual(held, os.path.islink(os.path.join(c.sync, "ext")))
                # The service keeps what the other device did; nothing came back.
                self.assertEqual(tree, self.tree_paths(c, email))
                with open(os.path.join(c.home, "logs", "excludeditems.txt"), "rb") as f:
                    self.assertEqual(held, b"ext" in f.read().split(b"\0"))

    def test_emptied_sync_folder_is_not_scanned_without_consent(self):
        c = self.client("emptied@example.org")
        c.write("a.txt", b"one")
        c.write("b/c.txt", b"two")
        r = c.probe("sync-initial")
        self.assertEqual(0, r.returncode, r.stderr[-3000:])
        self.assertRegex(r.stdout, r"^result=0 ")
        rows = "SELECT id, filetype, dirty FROM localpaths ORDER BY id"
        before = c.state(rows)
        self.assertEqual(4, len(before))  # the root, a.txt, b, b/c.txt

        shutil.rmtree(os.path.join(c.sync, "b"))
        os.unlink(os.path.join(c.sync, "a.txt"))
        r = c.probe("sync-initial")
        self.assertEqual(0, r.returncode, r.stderr[-3000:])
        self.assertRegex(r.stdout, r"^result=1 ")
        self.assertIn(f"sync folder `{c.sync}` is empty but 3 items are recorded (not scanning)", c.log())
        self.assertEqual(before, c.state(rows))

        marker = os.path.join(c.home, "logs", "allowemptysyncfolder")
        with open(marker, "w"):
            pass
        os.chmod(marker, 0o600)
        r = c.probe("sync-initial")
        self.assertRegex(r.stdout, r"^result=0 ")
        self.assertFalse(os.path.exists(marker))
        self.assertEqual([], c.state("SELECT l.id FROM localpaths l JOIN labels USING (labelid) "
                                     "WHERE l.pid = 0 AND l.id > 0 AND l.filetype != 99"))


class SyncFolderSafety(unittest.TestCase):
    """A local pass in a sync folder that is no longer the one the tables
    describe ends the probe with status 1 before it scans."""

    def test_broken_folder_ends_the_process(self):
        cases = [
            ("its cache folder is gone", lambda c: shutil.rmtree(os.path.join(c.sync, CACHE))),
            ("its device number differs", lambda c: write_text(os.path.join(c.sync, CACHE, "diskdeviceid.txt"), "12345")),
        ]
        for what, breakit in cases:
            with self.subTest(what):
                c = Client()
                self.addCleanup(c.close)
                c.write("a.txt", b"one")
                os.makedirs(os.path.join(c.sync, CACHE), mode=0o700)
                write_text(os.path.join(c.sync, CACHE, "diskdeviceid.txt"), str(os.stat(os.path.join(c.sync, CACHE)).st_dev))
                r = c.probe("sync-local", "--mode=1")
                self.assertEqual(0, r.returncode, r.stderr[-3000:])
                self.assertEqual("result=0\n", r.stdout)
                rows = c.state("SELECT count(*) FROM localpaths")
                breakit(c)
                r = c.probe("sync-local", "--mode=1")
                self.assertEqual(1, r.returncode)
                self.assertEqual("", r.stdout)
                self.assertIn(f"sync folder '{c.sync}' is missing (exiting)", c.log())
                self.assertEqual(rows, c.state("SELECT count(*) FROM localpaths"))


if __name__ == "__main__":
    unittest.main()
