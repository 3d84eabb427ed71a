"""zelvo-probe over the in-use check and the remote graft: inuse against
children that hold files open (and as an unprivileged caller through
setpriv, with root's processes out of sight), graft-remote on rows of the
state.db with the entries it prints, quick-digest and recent."""
import hashlib
import os
import sqlite3
import subprocess
import unittest

from stateprobe import StateProbeCase, crc64_jones
from proberun import NOBODY_UID



def sha1(data):
    return hashlib.sha1(data).hexdigest()


class GraftProbeTest(StateProbeCase):
    UNPRIVILEGED = True

    def setUp(self):
        super().setUp()
        self.sync = os.path.join(self.base, "sync")
        os.mkdir(self.sync)
        self.env.update(OVERRIDE_sharedfolder=self.sync, OVERRIDE_blurlogs="0", OVERRIDE_verbose="1026",
                        OVERRIDE_rootsyncid="10", OVERRIDE_numsmalluploadthreads="0",
                        OVERRIDE_numlargeuploadthreads="0", OVERRIDE_numsmalldownloadthreads="0",
                        OVERRIDE_numlargedownloadthreads="0")
        self.children = []

    def tearDown(self):
        for p in self.children:
            p.kill()
            p.wait()
        super().tearDown()

    def hold(self, path, prefix=()):
        """A child holding path open for reading until the test ends it."""
        with open(path, "rb") as f:
            p = subprocess.Popen([*prefix, "sleep", "60"], stdin=f)
        self.children.append(p)
        want = os.stat(path)
        for _ in range(1000):
            try:
                got = os.stat(f"/proc/{p.pid}/fd/0")
                if (got.st_ino, got.st_dev) == (want.st_ino, want.st_dev):
                    return p
            except OSError:
                pass
            subprocess.run(["sleep", "0.002"])
        self.fail(f"the child did not open {path}")

    def write(self, rel, data):
        path = os.path.join(self.sync, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def log(self):
        with open(os.path.join(self.base, "logs", "zelvo-probe.log"), errors="replace") as f:
            return f.read()

    def test_inuse_prints_one_answer_per_path(self):
        held = self.write("held.txt", b"h")
        free = self.write("free.txt", b"f")
        mine = self.write("mine.txt", b"m")
        self.hold(held)
        out = self.ok("inuse", "held.txt", free, "missing.txt", f"--hold={mine}")
        # --hold counts only first; a later one is a path.
        self.assertEqual("inuse=1\ninuse=0\ninuse=0\ninuse=0\n", out)
        self.assertEqual("inuse=1\ninuse=0\n", self.ok("inuse", f"--hold={mine}", mine, free))
        self.assertEqual(2, self.probe("inuse").returncode)

    def test_unprivileged_caller_answers_for_its_own_files(self):
        prefix = self.drop_rights()
        mine = self.write("mine.txt", b"nobody's")
        roots = self.write("roots.txt", b"root's")
        subprocess.run(["chown", "-R", f"{NOBODY_UID}:{NOBODY_UID}", self.base], check=True)
        self.hold(mine, prefix)
        self.hold(roots)
        r = self.probe("inuse", mine, roots, prefix=prefix)
        self.assertEqual(0, r.returncode, r.stderr)
        # Root's processes cannot be read: skipped, so its file looks free.
        self.assertEqual("inuse=1\ninuse=0\n", r.stdout)
        self.assertEqual("inuse=1\ninuse=1\n", self.ok("inuse", mine, roots))

    def rows(self, sql, *args):
        c = sqlite3.connect(self.db)
        with c:
            c.execute(sql, args)
        c.close()

    def label(self, name):
        self.rows("INSERT OR IGNORE INTO labels (labelid, label) VALUES (?, ?)", crc64_jones(name.encode()), name)

    def remote(self, rid, pid, ftype, name, content=None, active=1):
        self.label(name)
        blobid = 0
        if content is not None:
            blobid = 5000 + rid
            self.rows("INSERT INTO blobs (blobid, cachekey, datakey, digest, shortdigest, shareid, shareseq, pending, "
                      "blobsize) VALUES (?, 'ck', '1:k', ?, ?, 7, 1, 0, ?)",
                      blobid, sha1(content), int(sha1(content)[:15], 16), len(content))
        self.rows("INSERT INTO remotepaths (id, pid, filetype, labelid, blobid, active, size, mtime, dirty) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1)", rid, pid, ftype, crc64_jones(name.encode()), blobid, active,
                  len(content or b""), 1400000000000000)

    def local(self, lid, pid, ftype, name):
        self.label(name)
        self.rows("INSERT INTO localpaths (id, pid, filetype, labelid, dirty) VALUES (?, ?, ?, ?, 0)",
                  lid, pid, ftype, crc64_jones(name.encode()))

    def graft(self, rid):
        r = self.probe("graft-remote", rid)
        lines = r.stdout.splitlines()
        return r.returncode, lines

    def test_graft_remote_places_and_removes(self):
        self.ok("init")
        self.rows("INSERT INTO sharekeys (shareid, shareseq, sharekey) VALUES (7, 1, 'k')")
        self.remote(10, 0, 2, "")
        self.remote(11, 10, 2, "docs")
        self.remote(20, 11, 1, "a.txt", b"remote content")
        self.local(100, 0, 2, "docs")
        os.mkdir(os.path.join(self.sync, "docs"))
        # Nowhere at hand: a download is asked for.
        self.assertEqual((0, ["result=0", "push 256 20"]), self.graft(20))
        # In the trash store: placed, with the remote mtime, and recorded.
        d = sha1(b"remote content")
        self.write(f"Zelvo.Cache/trash/{d[0]}/{d}", b"remote content")
        self.assertEqual((0, ["result=0", "push 1 20", "push 32 100"]), self.graft(20))
        placed = os.path.join(self.sync, "docs", "a.txt")
        with open(placed, "rb") as f:
            self.assertEqual(b"remote content", f.read())
        self.assertEqual(1400000000, int(os.stat(placed).st_mtime))
        self.assertEqual("docs/a.txt\n", self.ok("recent"))
        # Its digest was noted as it was placed.
        self.assertEqual(f"digest={d} cached=1\n", self.ok("quick-digest", "docs/a.txt"))
        # A remote folder deleted while a file inside is open.
        self.remote(12, 10, 2, "gone", active=0)
        self.local(101, 0, 2, "gone")
        self.write("gone/open.txt", b"o")
        self.write("gone/.ds_store", b"x")
        self.hold(os.path.join(self.sync, "gone", "open.txt"))
        self.assertEqual((0, ["result=0", "push 131072 gone/open.txt", "push 262144 101"]), self.graft(12))
        self.assertFalse(os.path.exists(os.path.join(self.sync, "gone", ".ds_store")))
        self.assertIn("File is in use `gone/open.txt`", self.log())
        self.assertNotEqual(0, self.probe("graft-remote", 999).returncode)

    def test_quick_digest_uses_the_stored_record(self):
        self.ok("init")
        path = self.write("q.txt", b"quick")
        st = os.stat(path)
        self.local(100, 0, 1, "q.txt")
        self.rows("UPDATE localpaths SET size = ?, device = ?, inode = ?, mtime = ? WHERE id = 100",
                  st.st_size, st.st_dev, st.st_ino, st.st_mtime_ns // 1000)
        self.rows("INSERT INTO digestcache (device, inode, mtime, size, digest) VALUES (?, ?, ?, ?, ?)",
                  st.st_dev, st.st_ino, st.st_mtime_ns // 1000, st.st_size, sha1(b"stored"))
        # The stored digest is trusted while the file's identity matches.
        self.assertEqual(f"digest={sha1(b'stored')} cached=1\n", self.ok("quick-digest", "q.txt"))
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 1000))
        self.assertEqual(f"digest={sha1(b'quick')} cached=0\n", self.ok("quick-digest", "q.txt"))
        self.assertEqual(2, self.probe("quick-digest", "missing").returncode)


if __name__ == "__main__":
    unittest.main()
