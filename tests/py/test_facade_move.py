"""Moving the sync folder and the folder checks through zelvo-probe, each
case on a configuration, HOME and XDG_CONFIG_HOME of its own. Trees are
compared with Python's own walk (not with cp), and the other file system of
the copy case is a tmpfs (/dev/shm)."""
import fcntl
import os
import shutil
import sqlite3
import stat
import tempfile
import unittest

from proberun import ProbeCase, probe_env, TMP

SHM = "/dev/shm"


def walk(root):
    """Every entry below root: relative path -> (kind, mode, mtime_ns, data)."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            rel = os.path.relpath(p, root)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", None, None, os.readlink(p))
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir", stat.S_IMODE(st.st_mode), st.st_mtime_ns, None)
            else:
                with open(p, "rb") as f:
                    out[rel] = ("file", stat.S_IMODE(st.st_mode), st.st_mtime_ns, f.read())
    return out


def make_tree(root):
    """A small sync folder: plain and hidden files, modes, a nested folder,
    a link, odd names, set times."""
    os.makedirs(os.path.join(root, "sub", "deeper"))
    files = {"a.txt": b"alpha", ".hidden": b"secret", "sub/b.bin": bytes(range(256)) * 40,
             "sub/deeper/c d 'e'": b"quoted", "sub/.dotdir_file": b"", "x;rm -rf y": b"name"}
    for rel, data in files.items():
        with open(os.path.join(root, rel), "wb") as f:
            f.write(data)
    os.chmod(os.path.join(root, "a.txt"), 0o640)
    os.chmod(os.path.join(root, "sub", "b.bin"), 0o751)
    os.symlink("a.txt", os.path.join(root, "link"))
    for i, rel in enumerate(sorted(files) + ["sub/deeper", "sub"]):
        os.utime(os.path.join(root, rel), ns=(1_500_000_000_123_456_789 + i, 1_500_000_000_123_456_789 + i))


class MoveCase(ProbeCase):
    def setUp(self):
        super().setUp()
        self.worlds = 0

    def world(self):
        """A fresh configuration: its env, base, sync folder (with a tree) and
        a stand-in `gio` first on PATH, so no session metadata is touched."""
        self.worlds += 1
        base = os.path.join(self.base, "w%d" % self.worlds)
        os.makedirs(os.path.join(base, "bin"))
        os.makedirs(os.path.join(base, "Desktop"))
        with open(os.path.join(base, "bin", "gio"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(base, "bin", "gio"), 0o755)
        env = probe_env(base, XDG_CONFIG_HOME=os.path.join(base, "config"),
                        PATH=os.path.join(base, "bin") + ":" + os.environ["PATH"])
        info = dict(l.split("=", 1) for l in self.ok("init", env=env).splitlines())
        w = {"env": env, "base": base, "cfgdir": info["cfgdir"], "sync": os.path.join(base, "Zelvo"),
             "logs": os.path.join(base, "logs")}
        make_tree(w["sync"])
        self.assertEqual("result=0\n", self.ok("gui-pref", "set", "sharedfolder", w["sync"], env=env))
        return w

    def pref(self, w, name):
        with sqlite3.connect(os.path.join(w["cfgdir"], "cfg.db")) as db:
            row = db.execute("SELECT val FROM prefs WHERE name = ?", (name,)).fetchone()
        return row[0] if row else None

    def stashes(self, w):
        app = os.path.dirname(w["cfgdir"])
        return sorted(e for e in os.listdir(app) if e.endswith(".stash"))

    def log(self, w):
        text = ""
        for name in os.listdir(w["logs"]):
            p = os.path.join(w["logs"], name)
            if os.path.isfile(p) and name.endswith(".log"):
                with open(p, errors="replace") as f:
                    text += f.read()
        return text

    def move(self, w, parent, *opts):
        out = self.ok("gui-move", parent, *opts, env=w["env"]).strip()
        rc, err = out.split(" ", 1)
        self.assertTrue(err.startswith("error="), out)
        return int(rc.split("=")[1]), err[len("error="):]

    def shm_parent(self):
        if not os.path.isdir(SHM) or os.stat(SHM).st_dev == os.stat(self.base).st_dev:
            self.skipTest("no second file system at " + SHM)
        d = tempfile.mkdtemp(dir=SHM, prefix="zelvo-move-")
        self.addCleanup(shutil.rmtree, d, ignore_errors=True)
        return d

    def assert_untouched(self, w, before):
        self.assertEqual(before, walk(w["sync"]))
        self.assertEqual(w["sync"], self.pref(w, "sharedfolder"))

    def cmdtext(self, w, dst):
        return "cp -a -v -- %s/. %s " % (w["sync"], dst)


class MoveTest(MoveCase):
    def test_same_file_system_renames_once_whatever_the_trailing_slashes(self):
        for suffix in ("", "/", "///"):
            with self.subTest(suffix=suffix):
                w = self.world()
                before, stashes = walk(w["sync"]), self.stashes(w)
                parent = os.path.join(w["base"], "elsewhere")
                os.makedirs(parent)
                dst = os.path.join(parent, "Zelvo")
                self.assertEqual((0, ""), self.move(w, parent + suffix))
                self.assertFalse(os.path.exists(w["sync"]))
                self.assertEqual(before, walk(dst))
                self.assertEqual(dst, self.pref(w, "sharedfolder"))
                self.assertIn("renamed '%s' to '%s'" % (w["sync"], dst), self.log(w))
                self.assertFalse(os.path.exists(os.path.join(w["base"], "Desktop", "zelvo-move-log.txt")))
                self.assertGreater(len(self.stashes(w)), len(stashes))

    def test_copy_to_another_file_system_keeps_everything(self):
        w = self.world()
        before = walk(w["sync"])
        os.makedirs(w["sync"] + " (old)")  # taken: the old folder becomes " (old 1)"
        parent = self.shm_parent()
        dst = os.path.join(parent, "Zelvo")
        self.assertEqual((0, ""), self.move(w, parent + "/"))
        self.assertEqual(before, walk(dst))
        self.assertEqual(before, walk(w["sync"] + " (old 1)"))
        self.assertEqual({}, walk(w["sync"] + " (old)"))
        self.assertFalse(os.path.exists(w["sync"]))
        self.assertEqual(dst, self.pref(w, "sharedfolder"))
        with open(os.path.join(w["base"], "Desktop", "zelvo-move-log.txt"), "rb") as f:
            movelog = f.read().decode()
        head = self.cmdtext(w, dst) + "\r\n\r\n"
        self.assertTrue(movelog.startswith(head), movelog[:300])
        lines = movelog[len(head):].splitlines()
        self.assertGreaterEqual(len(lines), len(before))
        for rel in before:
            if "'" not in rel:  # cp quotes such names in its own way
                self.assertEqual(1, sum(1 for l in lines if l.endswith("/%s'" % rel)), rel)

    def test_abort_on_the_first_line_leaves_the_old_folder(self):
        w = self.world()
        before = walk(w["sync"])
        parent = self.shm_parent()
        rc, err = self.move(w, parent, "--abort-after=1")
        self.assertEqual(1, rc)
        self.assertEqual("Command: %s\\nError: unexpected abort" % self.cmdtext(w, parent + "/Zelvo"), err)
        self.assert_untouched(w, before)

    def test_a_failing_copy_program(self):
        for accept in (False, True):
            with self.subTest(accept=accept):
                w = self.world()
                with open(os.path.join(w["base"], "bin", "cp"), "w") as f:
                    f.write("#!/bin/sh\necho 'cannot copy' >&2\nexit 1\n")
                os.chmod(os.path.join(w["base"], "bin", "cp"), 0o755)
                before = walk(w["sync"])
                parent = self.shm_parent()
                dst = os.path.join(parent, "Zelvo")
                rc, err = self.move(w, parent, *(["--accept-errors"] if accept else []))
                self.assertEqual("Command: %s\\nError: 1" % self.cmdtext(w, dst), err)
                if not accept:
                    self.assertEqual(1, rc)
                    self.assert_untouched(w, before)
                else:
                    # The caller accepted the error: nothing is lost, the old
                    # folder only stands aside.
                    self.assertEqual(0, rc)
                    self.assertEqual(before, walk(w["sync"] + " (old)"))
                    self.assertEqual(dst, self.pref(w, "sharedfolder"))

    def fake_cp(self, w, script):
        with open(os.path.join(w["base"], "bin", "cp"), "w") as f:
            f.write("#!/bin/sh\n" + script)
        os.chmod(os.path.join(w["base"], "bin", "cp"), 0o755)

    def test_a_copy_that_does_not_complete_leaves_nothing_behind(self):
        # Each case: the copy program's script (none: the real one) and the
        # probe's options. The new folder goes again, links inside it are
        # removed and not followed, and the same place can be chosen again.
        cases = [
            ("stopped by the user", None, ("--abort-after=2",)),
            ("failed, not accepted", '/bin/cp "$@"\nexit 1\n', ()),
            ("killed half way", '/bin/cp "$@"\nkill -9 $$\n', ()),
            ("an empty folder waiting there", '/bin/cp "$@"\nexit 1\n', ()),
        ]
        for name, script, opts in cases:
            with self.subTest(name):
                w = self.world()
                os.symlink(w["sync"], os.path.join(w["sync"], "back"))
                os.symlink("/", os.path.join(w["sync"], "sub", "root"))
                before = walk(w["sync"])
                parent = self.shm_parent()
                dst = os.path.join(parent, "Zelvo")
                if name.startswith("an empty"):
                    os.makedirs(dst)
                if script:
                    self.fake_cp(w, script)
                rc, err = self.move(w, parent, *opts)
                self.assertEqual(1, rc, err)
                self.assertTrue(err.startswith("Command: "), err)
                self.assert_untouched(w, before)
                self.assertEqual([], os.listdir(parent))
                self.assertIn("removed the unfinished copy `", self.log(w))
                if script:
                    os.unlink(os.path.join(w["base"], "bin", "cp"))
                self.assertEqual((0, ""), self.move(w, parent))
                self.assertEqual(before, walk(dst))

    def test_a_destination_that_is_not_an_empty_folder_is_refused(self):
        for kind in ("folder with a file", "file", "link to a folder"):
            with self.subTest(kind):
                w = self.world()
                before = walk(w["sync"])
                parent = self.shm_parent()
                dst = os.path.join(parent, "Zelvo")
                if kind == "file":
                    with open(dst, "w") as f:
                        f.write("mine")
                elif kind == "link to a folder":
                    os.makedirs(os.path.join(parent, "elsewhere"))
                    os.symlink("elsewhere", dst)
                else:
                    os.makedirs(dst)
                    with open(os.path.join(dst, "mine.txt"), "w") as f:
                        f.write("mine")
                there = sorted(os.listdir(parent))
                self.assertEqual((1, ""), self.move(w, parent))
                self.assert_untouched(w, before)
                self.assertEqual(there, sorted(os.listdir(parent)))
                if kind != "file":
                    self.assertEqual(["mine.txt"] if kind.startswith("folder") else [], os.listdir(dst))
                self.assertIn("for the copy (only a missing or empty folder is taken)", self.log(w))

    def test_an_accepted_copy_error_keeps_only_complete_files_and_restores(self):
        # The copy ends in error with one file cut short and one missing;
        # the caller goes on. Neither may reach the new folder as it is, and
        # the state is set so that the worker fetches them again: the local
        # table emptied, every remote row dirty.
        w = self.world()
        before = walk(w["sync"])
        self.ok("gui-empty", env=w["env"])  # makes state.db
        db = os.path.join(w["cfgdir"], "state.db")
        with sqlite3.connect(db) as con:
            for i, ft in enumerate((1, 1, 2), start=1):
                con.execute("INSERT INTO localpaths (id, pid, filetype, labelid) VALUES (?, 0, ?, ?)", (i, ft, i))
                con.execute("INSERT INTO remotepaths (id, pid, filetype, labelid, dirty) VALUES (?, 0, ?, ?, 0)",
                            (i, ft, i))
        self.fake_cp(w, '/bin/cp "$@"\ntruncate -s 100 "$5/sub/b.bin"\n: > "$5/a.txt"\nrm "$5/.hidden"\n'
                        'echo "cp: error writing" >&2\nexit 1\n')
        parent = self.shm_parent()
        dst = os.path.join(parent, "Zelvo")
        rc, err = self.move(w, parent, "--accept-errors")
        self.assertEqual((0, "Command: %s\\nError: 1" % self.cmdtext(w, dst)), (rc, err))
        self.assertEqual(dst, self.pref(w, "sharedfolder"))
        self.assertEqual(before, walk(w["sync"] + " (old)"))
        moved = walk(dst)
        # Only complete copies stay; the empty file copied as empty stays
        # ("sub" changed its time when the cut file went).
        self.assertEqual({k: v for k, v in before.items() if k not in ("sub/b.bin", "a.txt", ".hidden", "sub")},
                         {k: v for k, v in moved.items() if k != "sub"})
        self.assertIn("sub/.dotdir_file", moved)
        self.assertIn("copy error accepted: 2 incomplete file(s) removed", self.log(w))
        with sqlite3.connect(db) as con:
            self.assertEqual(0, con.execute("SELECT count(*) FROM localpaths WHERE id > 0").fetchone()[0])
            self.assertEqual(0, con.execute("SELECT count(*) FROM remotepaths WHERE id > 0 AND dirty = 0").fetchone()[0])

    def test_refusals_touch_nothing(self):
        w = self.world()
        before = walk(w["sync"])
        parent = os.path.join(w["base"], "elsewhere")
        os.makedirs(parent)
        with open(os.path.join(w["logs"], "worker.lock"), "a") as holder:
            fcntl.flock(holder, fcntl.LOCK_EX)
            self.assertEqual((1, ""), self.move(w, parent))
        self.assertIn("worker is running? worker.lock is locked", self.log(w))
        self.assert_untouched(w, before)
        for inside in (w["sync"], os.path.join(w["sync"], "sub"), os.path.join(w["sync"], "sub", "..", "sub/")):
            with self.subTest(inside=inside):
                self.assertEqual((1, "cannot move `%s` into itself" % w["sync"]), self.move(w, inside))
                self.assert_untouched(w, before)
        self.assertEqual(1, self.move(w, os.path.join(w["base"], "missing"))[0])
        self.assert_untouched(w, before)

    def test_recreation_with_the_old_folder_missing(self):
        w = self.world()
        shutil.rmtree(w["sync"])
        db = os.path.join(w["cfgdir"], "state.db")
        self.ok("gui-empty", env=w["env"])  # makes state.db
        with sqlite3.connect(db) as con:
            for i, ft in enumerate((1, 1, 2), start=1):
                con.execute("INSERT INTO localpaths (id, pid, filetype, labelid) VALUES (?, 0, ?, ?)", (i, ft, i))
                con.execute("INSERT INTO remotepaths (id, pid, filetype, labelid, dirty) VALUES (?, 0, ?, ?, 0)",
                            (i, ft, i))
        with sqlite3.connect(os.path.join(w["cfgdir"], "cfg.db")) as con:
            con.execute("DELETE FROM prefs WHERE name = 'sharedfolder'")
        parent = os.path.join(w["base"], "elsewhere")
        os.makedirs(parent)
        dst = os.path.join(parent, "Zelvo")
        self.assertEqual((0, ""), self.move(w, parent, "--restore"))
        self.assertEqual({}, walk(dst))
        self.assertEqual(dst, self.pref(w, "sharedfolder"))
        with sqlite3.connect(db) as con:
            self.assertEqual(0, con.execute("SELECT count(*) FROM localpaths WHERE id > 0").fetchone()[0])
            self.assertEqual(0, con.execute("SELECT count(*) FROM remotepaths WHERE id > 0 AND dirty = 0").fetchone()[0])
            self.assertEqual(3, con.execute("SELECT count(*) FROM remotepaths WHERE id > 0").fetchone()[0])

    def test_plain_move_of_a_missing_folder_is_refused(self):
        w = self.world()
        shutil.rmtree(w["sync"])
        parent = os.path.join(w["base"], "elsewhere")
        os.makedirs(parent)
        self.assertEqual((1, ""), self.move(w, parent))
        self.assertIn("cannot relocate since needrestore=0 origexists=0", self.log(w))
        self.assertEqual(w["sync"], self.pref(w, "sharedfolder"))

    def test_the_move_log_follows_the_desktop_folder(self):
        w = self.world()
        os.makedirs(os.path.join(w["base"], "config"), exist_ok=True)
        with open(os.path.join(w["base"], "config", "user-dirs.dirs"), "w") as f:
            f.write('# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR="$HOME/Schreibtisch"\n')
        os.makedirs(os.path.join(w["base"], "Schreibtisch"))
        parent = self.shm_parent()
        self.assertEqual((0, ""), self.move(w, parent))
        self.assertTrue(os.path.exists(os.path.join(w["base"], "Schreibtisch", "zelvo-move-log.txt")))
        self.assertFalse(os.path.exists(os.path.join(w["base"], "Desktop", "zelvo-move-log.txt")))
        # No desktop folder at all: the copy goes on without its log.
        w = self.world()
        shutil.rmtree(os.path.join(w["base"], "Desktop"))
        before = walk(w["sync"])
        parent = self.shm_parent()
        self.assertEqual((0, ""), self.move(w, parent))
        self.assertEqual(before, walk(os.path.join(parent, "Zelvo")))
        self.assertIn("cannot open the move log", self.log(w))


class FolderCheckTest(MoveCase):
    def test_unexpectedly_empty(self):
        w = self.world()
        shutil.rmtree(w["sync"])
        os.makedirs(os.path.join(w["sync"], "Zelvo.Cache"))
        open(os.path.join(w["sync"], "._junk"), "w").close()
        self.ok("gui-empty", env=w["env"])
        with sqlite3.connect(os.path.join(w["cfgdir"], "state.db")) as con:
            for i, ft in enumerate((1, 1, 1, 2, 2), start=1):
                con.execute("INSERT INTO localpaths (id, pid, filetype, labelid) VALUES (?, 0, ?, ?)", (i, ft, i))
        self.assertEqual("result=0 count=5\n", self.ok("gui-empty", env=w["env"]))
        self.assertIn("dbnum1=3 dbnum2=2 numtoplevel=0 nelts=2", self.log(w))
        open(os.path.join(w["sync"], "plain.txt"), "w").close()
        self.assertEqual("result=0 count=0\n", self.ok("gui-empty", env=w["env"]))

    def test_existence_inode_support_and_consistency(self):
        w = self.world()
        for rel, want in (("a.txt", 1), ("sub/deeper", 1), ("nothing", 0), ("/.hidden", 1)):
            with self.subTest(rel=rel):
                self.assertEqual("result=0 exists=%d visible=%d\n" % (want, want),
                                 self.ok("gui-exists", rel, env=w["env"]))
        for path, want in ((w["base"], 1), (SHM, 1), (os.path.join(w["base"], "missing"), 0)):
            with self.subTest(path=path):
                self.assertEqual("supported=%d\n" % want, self.ok("gui-inode", path, env=w["env"]))
        self.assertEqual("result=0 consistent=1 path=\n", self.ok("gui-consistency", env=w["env"]))


if __name__ == "__main__":
    unittest.main()
