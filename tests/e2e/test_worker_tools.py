"""The worker program's maintenance and diagnostic tools, run as processes
against the emulator: the name tools (checked with zcrypto), the one-file
uploads, the tree tools over state.db (read with sqlite3), the anomaly
check and the application folder."""
import fcntl
import os
import re
import sqlite3
import subprocess
import sys
import unittest

from harness import SRC, WORKER, Client, E2ECase

sys.path.insert(0, os.path.join(SRC, "tools", "service"))
import zcrypto  # noqa: E402

TOOL_TIMEOUT = 180


class Tools(E2ECase):
    # One client of a fresh account, with its own home.
    def client(self):
        self._accounts += 1
        tag = re.sub(r"[^a-z0-9]", "", self._testMethodName.lower())[:40]
        self.email = f"{tag}-{self._accounts}-{os.getpid()}@example.org"
        self.account = self.svc.admin("POST", "/_admin/fixture/account", {"email": self.email})
        return Client(self.svc, "A", self.account["prefs"], os.path.join(self.home, f"a{self._accounts}"))

    def tool(self, c, name, *args, data=b"", argv0=None):
        """zelvo-worker.exe NAME ARGS as client c: the completed process (bytes)."""
        return subprocess.run([argv0 or WORKER, name, *args], executable=WORKER, env=c.env, input=data,
                              capture_output=True, timeout=TOOL_TIMEOUT, cwd=c.home)

    def ok(self, c, name, *args, data=b""):
        r = self.tool(c, name, *args, data=data)
        self.assertEqual(0, r.returncode, f"{name}: {r.stderr[-2000:]!r}\n{self.tool_log(c, name)[-3000:]}")
        return r

    @staticmethod
    def tool_log(c, name):
        path = os.path.join(c.logs, name.split(".")[0] + ".log")
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as f:
            return f.read()

    @staticmethod
    def sql_dump(c):
        db = sqlite3.connect(c.state_db())
        try:
            return "\n".join(db.iterdump())
        finally:
            db.close()

    def remote_rows(self, c):
        """{name: (dirty, pid)} of the remote rows under the sync root, names
        from the labels table."""
        rows = c.state("SELECT l.label, r.dirty, r.pid FROM remotepaths r JOIN labels l ON l.labelid = r.labelid "
                       "WHERE r.pid = ? AND r.id != r.pid", (self.account["sync_id"],))
        return {name: (dirty, pid) for name, dirty, pid in rows}

    def dumps(self, since):
        return [e for e in self.requests(since, "dump")]

    # ---- name tools ----

    def test_names_both_ways(self):
        c = self.client()
        key = self.account["meta_key"]
        lines = [b"a/b/c", b"/a//b/", b"", b"x\\y", b"p/q\r"]
        r = self.ok(c, "encfname.exe", data=b"\n".join(lines) + b"\n")
        out = r.stdout.decode().split("\n")
        self.assertEqual("", out.pop())
        # (input, components)
        want = [("a/b/c", ["a", "b", "c"]), ("/a//b/", ["a", "b"]), ("", []), ("x\\y", ["x", "y"]),
                ("p/q\\r", ["p", "q"])]
        self.assertEqual(len(want), len(out))
        for (line, parts), got in zip(want, out):
            with self.subTest(line=line):
                envs = got.split(",") if got else []
                self.assertEqual(parts, [zcrypto.name_open(key, e) for e in envs])
        back = self.ok(c, "decfname.exe", data=r.stdout).stdout.decode()
        self.assertEqual("a/b/c\na/b\n\nx/y\np/q\n", back)

        # A long line is handled in pieces of 1023 characters; the last
        # line may lack its line feed.
        r = self.ok(c, "encfname.exe", data=b"n" * 2000 + b"\nlast/one")
        out = r.stdout.decode().split("\n")
        self.assertEqual(["n" * 1023, "n" * 977], [zcrypto.name_open(key, e) for e in out[:2]])
        self.assertEqual(["last", "one"], [zcrypto.name_open(key, e) for e in out[2].split(",")])
        self.assertEqual("", out[3])

        # The key appears nowhere; the envelopes may.
        for name in ("encfname.exe", "decfname.exe"):
            self.assertNotIn(key, self.tool_log(c, name))

    def test_decfname_stops_at_a_foreign_envelope(self):
        c = self.client()
        good = zcrypto.name_seal(self.account["meta_key"], "a")
        other = zcrypto.name_seal(zcrypto.rand_key(64), "a")
        # (input, standard output up to the failure)
        cases = [(b"1:AAAA\n", b""), (f"{good},1:AAAA\nnever\n".encode(), b"a/"),
                 (f"{good}\n{other}\n".encode(), b"a\n")]
        for data, out in cases:
            with self.subTest(data=data):
                before = len(self.tool_log(c, "decfname.exe"))
                r = self.tool(c, "decfname.exe", data=data)
                self.assertEqual(1, r.returncode)
                self.assertEqual(out, r.stdout)
                self.assertIn("util_decrypt_filename(&res, p, OPT->metakey, mp) failed",
                              self.tool_log(c, "decfname.exe")[before:])

    def test_names_need_the_keys(self):
        c = self.client()
        self.svc.fault(command="getintkey", action="drop", count=-1)
        self.svc.admin("POST", "/_admin/hosts/emerg", {"up": False})
        self.addCleanup(self.svc.admin, "POST", "/_admin/hosts/emerg", {"up": True})
        for name in ("encfname.exe", "decfname.exe"):
            with self.subTest(name=name):
                r = self.tool(c, name, data=b"a/b\n")
                self.assertEqual(1, r.returncode)
                self.assertEqual(b"", r.stdout)
                self.assertIn("opt_decrypt_global_options(NULL, NULL, pool) failed", self.tool_log(c, name))
                self.assertIn(f"{name}: getting the account's keys: the service cannot be reached".encode(),
                              r.stderr)

    # ---- uploads, dumps, verify ----

    def test_uploads_and_the_remote_tree(self):
        c = self.client()
        key = self.account["meta_key"]
        seq = self.svc.last_seq()
        # Refused before anything reaches the service, with a sentence for
        # the user besides the log's line.
        os.makedirs(os.path.join(c.home, "dir"))
        for name in ("testupload.exe", "uploadfile.exe"):
            for path, said in (("dir", "`dir` is not a regular file"),
                               ("dir/missing.txt", "no such file: `dir/missing.txt`")):
                with self.subTest(name=name, path=path):
                    r = self.tool(c, name, path)
                    self.assertEqual(1, r.returncode)
                    self.assertIn(f"{name}: {said}\n".encode(), r.stderr)
        self.assertIn("`dir` is not a regular file", self.tool_log(c, "uploadfile.exe"))
        self.assertEqual([], self.requests(seq))

        # The file goes up under its base name, with one round trip (its
        # first request carries the change; a page with entries asks for
        # the next). The root's share keys come from the history first.
        self.ok(c, "updateremote.exe")
        content = b"a picture, nearly\n" * 100
        with open(os.path.join(c.home, "dir", "pic.txt"), "wb") as f:
            f.write(content)
        seq = self.svc.last_seq()
        self.ok(c, "testupload.exe", "dir/pic.txt")
        self.assertIn("iteration #0", self.tool_log(c, "testupload.exe"))
        dumps = self.dumps(seq)
        self.assertEqual([True] + [False] * (len(dumps) - 1), [bool(e["body"].get("changes")) for e in dumps])
        changes = dumps[0]["body"]["changes"]
        self.assertEqual(1, len(changes))
        self.assertEqual("pic.txt", zcrypto.name_open(key, changes[0]["name"]))
        self.assertEqual(self.account["sync_id"], changes[0]["sync_pid"])
        self.assertEqual({"pic.txt": len(content)}, self.service_tree())
        self.assertEqual(self.account["sync_id"], self.remote_rows(c)["pic.txt"][1])
        self.assertIn("pic.txt", self.ok(c, "dumpremote.exe").stdout.decode())

        # The same content again: a duplicate, three round trips.
        seq = self.svc.last_seq()
        self.ok(c, "uploadfile.exe", os.path.join(c.home, "dir", "pic.txt"))
        self.assertNotIn("iteration", self.tool_log(c, "uploadfile.exe"))
        log = self.requests(seq)
        self.assertEqual([], [e["command"] for e in log if "upload" in (e["command"] or "")])
        carries = [bool((e["body"] or {}).get("changes")) for e in log if e["command"] == "dump"]
        self.assertEqual(1, carries.count(True), carries)
        self.assertTrue(0 < carries.index(True) < len(carries) - 1, carries)
        self.assertEqual({"pic.txt": len(content)}, self.service_tree())

        # verify prints the remote file missing locally and exits 1; only
        # y or yes (any case) marks it dirty, and the mark climbs to the root.
        self.ok(c, "buildlocal.exe")
        self.assertEqual(0, self.remote_rows(c)["pic.txt"][0])
        for args in (("n",), ()):
            with self.subTest(verify=args):
                before = self.sql_dump(c)
                r = self.tool(c, "verify.exe", *args)
                self.assertEqual((1, b"only remote: pic.txt\n"), (r.returncode, r.stdout))
                self.assertEqual(before, self.sql_dump(c))
        r = self.tool(c, "verify.exe", "YeS")
        self.assertEqual((1, b"only remote: pic.txt\n1 marked for the next sync pass\n"), (r.returncode, r.stdout))
        self.assertNotEqual(0, self.remote_rows(c)["pic.txt"][0])
        # Marked items are left to the next sync pass: nothing more to say.
        self.assertEqual(b"", self.ok(c, "verify.exe").stdout)
        root = self.account["sync_id"]
        self.assertEqual([(1,)], [(d != 0,) for (d,) in c.state("SELECT dirty FROM remotepaths WHERE id = ?", (root,))])

        # testcheck repairs from the sync folder.
        self.ok(c, "testcheck.exe")

    # ---- tree tools ----

    def test_a_damaged_or_read_only_configuration_is_said_plainly(self):
        c = self.client()
        folder = os.path.dirname(c.state_db())
        cfg = os.path.join(folder, "cfg.db")
        with open(cfg, "rb") as f:
            sound = f.read()
        # Random bytes over cfg.db: named as damaged, and left as they are.
        damaged = os.urandom(len(sound))
        with open(cfg, "wb") as f:
            f.write(damaged)
        for name in ("zelvo-worker.exe", "dumplocal.exe"):
            with self.subTest(name=name):
                r = self.tool(c, name)
                self.assertEqual(1, r.returncode)
                self.assertIn(f"{name}: the configuration `{cfg}` is damaged: it is not a database; it is left as "
                              f"it is".encode(), r.stderr)
                self.assertNotIn(b"no account is set up", r.stderr)
                with open(cfg, "rb") as f:
                    self.assertEqual(damaged, f.read())
        with open(cfg, "wb") as f:
            f.write(sound)
        # A configuration folder that cannot be written: one sentence says
        # so after the checked calls' lines. As root a read-only bind mount
        # in a mount namespace of the tool's own; else the folder's mode.
        if os.geteuid() == 0:
            mount = 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"'
            probe = subprocess.run(["unshare", "-m", "sh", "-c", mount, folder, "true"], capture_output=True)
            if probe.returncode != 0:
                self.skipTest(f"no read-only mount here: {probe.stderr!r}")
            argv = ["unshare", "-m", "sh", "-c", mount, folder, WORKER, "dumplocal.exe"]
            said = b"dumplocal.exe: the configuration folder `" + folder.encode() + \
                b"` cannot be written: it is on a read-only file system\n"
        else:
            os.chmod(folder, 0o500)
            self.addCleanup(os.chmod, folder, 0o700)
            argv = [WORKER, "dumplocal.exe"]
            said = b"dumplocal.exe: the configuration folder `" + folder.encode() + b"` cannot be written: "
        r = subprocess.run(argv, env=c.env, capture_output=True, timeout=TOOL_TIMEOUT, cwd=c.home)
        self.assertEqual(1, r.returncode)
        self.assertIn(said, r.stderr)
        with open(cfg, "rb") as f:
            self.assertEqual(sound, f.read())

    def test_buildlocal_and_dumplocal(self):
        c = self.client()
        c.write("keep.txt", b"kept\n")
        c.write("._junk", b"left out\n")
        c.write("grüße.txt", b"names in any script\n")
        self.ok(c, "buildlocal.exe")
        log = self.tool_log(c, "buildlocal.exe")
        self.assertRegex(log, r"\[" + re.escape(c.sync) + r" avail:\d+ used:\d+\]")
        self.assertIn("excluded = `._junk`", log)
        out = self.ok(c, "dumplocal.exe").stdout.decode()
        self.assertIn("keep.txt", out)
        self.assertIn(" grüße.txt ", out)
        self.assertNotIn("._junk", out)
        labels = {n for (n,) in c.state("SELECT l.label FROM localpaths p JOIN labels l ON l.labelid = p.labelid")}
        self.assertIn("keep.txt", labels)

        # A missing sync folder: nothing changes.
        os.rename(c.sync, c.sync + ".away")
        before = self.sql_dump(c)
        for name in ("buildlocal.exe", "testcheck.exe"):
            with self.subTest(name=name):
                r = self.tool(c, name)
                self.assertEqual(1, r.returncode)
                self.assertIn("(chdir(iv.defaults->sharedfolder)) failed, ret=", self.tool_log(c, name))
                self.assertIn(f"{name}: the sync folder `{c.sync}` does not exist\n".encode(), r.stderr)
        self.assertEqual(before, self.sql_dump(c))

    def test_updateremote_and_rebuildremote(self):
        c = self.client()
        for k in range(3):
            self.svc.admin("POST", "/_admin/fixture/file", {
                "email": self.email, "parent": self.account["sync_id"], "name": f"f{k}.txt",
                "content_b64": "aGVsbG8K"})
        seq = self.svc.last_seq()
        self.ok(c, "updateremote.exe")
        # Five round trips, each of one request once the history is in.
        log = self.tool_log(c, "updateremote.exe")
        self.assertEqual(5, log.count("\n\n\n\n"))
        dumps = self.dumps(seq)
        self.assertGreaterEqual(len(dumps), 5)
        self.assertEqual(1, len({e["body"]["last_hist_id"] for e in dumps[-4:]}))
        self.assertRegex(log, re.compile(r"\.cpp\(\d+\): \d+/\d+$", re.M))
        self.assertEqual({"f0.txt", "f1.txt", "f2.txt"}, set(self.remote_rows(c)))

        db = sqlite3.connect(c.state_db())
        db.execute("UPDATE remotepaths SET dirty = 0")
        db.commit()
        db.close()
        seq = self.svc.last_seq()
        # Beside a running sync worker (its lock held) the rebuild says so
        # and goes on.
        os.makedirs(c.logs, exist_ok=True)
        with open(os.path.join(c.logs, "worker.lock"), "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            self.ok(c, "rebuildremote.exe")
        log = self.tool_log(c, "rebuildremote.exe")
        self.assertIn("a sync worker is running; its next pass sees the rebuilt tree", log)
        heads = [log.find("\n\n== purging remote =="), log.find("\n\n== fetching remote =="),
                 log.find("\n\n== marking all dirty ==")]
        self.assertTrue(0 <= heads[0] < heads[1] < heads[2], heads)
        dumps = self.dumps(seq)
        self.assertEqual(0, dumps[0]["body"]["last_hist_id"])
        self.assertEqual({"f0.txt", "f1.txt", "f2.txt"}, set(self.remote_rows(c)))
        self.assertEqual([(0,)], c.state("SELECT count(*) FROM remotepaths WHERE dirty = 0 AND id != 0"))

        # The fetch fails: the remote table stays empty but for the roots.
        self.svc.fault(command="dump", action="api_error", count=-1)
        r = self.tool(c, "rebuildremote.exe")
        self.assertEqual(1, r.returncode)
        self.assertIn(b"rebuildremote.exe: the rebuild from the service: the service refused the request\n", r.stderr)
        self.assertEqual({}, self.remote_rows(c))

        # Not marked ready: the ready check fails and nothing changes.
        self.svc.admin("DELETE", "/_admin/faults")
        c.run("opt-set", "isready", "0")
        before = self.sql_dump(c)
        seq = self.svc.last_seq()
        for name in ("updateremote.exe", "rebuildremote.exe"):
            with self.subTest(name=name):
                self.assertEqual(1, self.tool(c, name).returncode)
                self.assertIn("! (initvals.defaults->isready == 1) failed", self.tool_log(c, name))
        self.assertEqual(before, self.sql_dump(c))
        self.assertEqual([], self.requests(seq))

    # ---- the application folder and the entry ----

    def test_printappdir_and_names_in_other_case(self):
        c = self.client()
        r = self.ok(c, "printappdir.exe")
        self.assertEqual((c.conf + "\n").encode(), r.stdout)
        for name, near in (("BuildLocal.exe", "buildlocal.exe"), ("PRINTAPPDIR.EXE", "printappdir.exe"),
                           ("verify", "verify.exe")):
            with self.subTest(name=name):
                r = self.tool(c, name)
                self.assertEqual(2, r.returncode)
                self.assertIn(f"unknown program `{name}`; did you mean `{near}`?\n".encode(), r.stderr)


if __name__ == "__main__":
    unittest.main()
