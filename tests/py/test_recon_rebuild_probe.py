"""zelvo-probe rebuild-local from the shell: the rows of new files against
sha1sum and the probe's own path CRC, the excluded-paths lines, and the
entries that only an unprivileged user fails to read (setpriv; skipped
visibly elsewhere): their rows stay as they were."""
import os
import shutil
import sqlite3
import subprocess
import unittest

from stateprobe import StateProbeCase
from proberun import NOBODY_UID



def sh(cwd, script):
    subprocess.run(["sh", "-c", script], cwd=cwd, check=True)


class RebuildProbeTest(StateProbeCase):
    UNPRIVILEGED = True

    def setUp(self):
        super().setUp()
        self.sync = os.path.join(self.base, "sync")
        os.mkdir(self.sync)
        self.env["OVERRIDE_sharedfolder"] = self.sync
        self.env["OVERRIDE_blurlogs"] = "0"
        self.ok("state-size")  # makes the configuration directory

    def log(self):
        logs = os.path.join(self.base, "logs")
        text = ""
        for name in os.listdir(logs):
            if name.endswith(".log"):
                with open(os.path.join(logs, name), encoding="utf-8", errors="replace") as f:
                    text += f.read()
        return text

    def rows(self, sql, *args):
        c = sqlite3.connect(self.db)
        try:
            return c.execute(sql, args).fetchall()
        finally:
            c.close()

    def row(self, pid, name, cols="id, filetype, dirty"):
        r = self.rows(f"SELECT {cols} FROM localpaths l JOIN labels b USING (labelid) WHERE l.pid = ? AND b.label = ?",
                      pid, name)
        return r[0] if r else None

    def test_new_file_rows_and_report(self):
        sh(self.sync, "mkdir -p docs Zelvo.Cache && printf 'some text' > docs/a.txt"
                      " && printf b > \"$(printf 'bad\\377.txt')\" && printf c > Zelvo.Cache/blob")
        out = self.ok("rebuild-local")
        # The cache folder is excluded, but not listed as an item out of sync.
        self.assertEqual(["excluded = `bad\\xff.txt`", "result=0"], out.splitlines())
        docs = self.row(0, "docs", "id, pathcrc")
        fields = self.row(docs[0], "a.txt", "dirty, perms, pid, pathcrc, shortdigest")
        crc = int(self.ok("pathcrc", str(docs[1]), "a.txt"))
        sha = subprocess.run(["sha1sum", "docs/a.txt"], cwd=self.sync, capture_output=True, text=True,
                             check=True).stdout.split()[0]
        self.assertEqual((1, 0, docs[0], crc, int(sha[:15], 16)), fields)
        # A second run changes nothing, in every mode.
        before = self.rows("SELECT id, timestamp, dirty FROM localpaths ORDER BY id")
        for mode in ("0", "1", "-1"):
            self.ok("rebuild-local", "docs", f"--mode={mode}")
        self.assertEqual(before, self.rows("SELECT id, timestamp, dirty FROM localpaths ORDER BY id"))
        self.assertEqual(2, self.probe("rebuild-local", "--mode=2").returncode)

    def test_entries_without_rights_keep_their_rows(self):
        prefix = self.drop_rights()
        sh(self.sync, "mkdir locked closed && printf x > locked/f && printf y > closed/g")
        subprocess.run(["chown", "-R", f"{NOBODY_UID}:{NOBODY_UID}", self.base], check=True)
        r = self.probe("rebuild-local", prefix=prefix)
        self.assertEqual(0, r.returncode, r.stderr)
        c = sqlite3.connect(self.db)
        with c:
            c.execute("UPDATE localpaths SET dirty = 0")
        c.close()
        before = self.rows("SELECT id, dirty, filetype FROM localpaths ORDER BY id")
        # Readable but not searchable: the names are there, yet cannot be examined.
        shutil.chown(os.path.join(self.sync, "locked"), 0, 0)
        os.chmod(os.path.join(self.sync, "locked"), 0o744)
        for _ in range(3):
            r = self.probe("rebuild-local", prefix=prefix)
            self.assertEqual(0, r.returncode, r.stderr)
            self.assertIn("excluded = `locked/f`", r.stdout.splitlines())
        self.assertEqual(before, self.rows("SELECT id, dirty, filetype FROM localpaths ORDER BY id"))
        # Once per process: each run of the probe is one.
        self.assertEqual(3, self.log().count("left out `locked/f`: it cannot be examined"))
        # A folder that cannot be read fails the rebuild, with rows or
        # without (its entries cannot even be counted); the rows stay.
        shutil.chown(os.path.join(self.sync, "closed"), 0, 0)
        os.chmod(os.path.join(self.sync, "closed"), 0o700)
        r = self.probe("rebuild-local", prefix=prefix)
        self.assertEqual(1, r.returncode, r.stdout)
        self.assertIn("apr_dir_open `closed` failed", self.log())
        self.assertEqual(before, self.rows("SELECT id, dirty, filetype FROM localpaths ORDER BY id"))
        sh(self.sync, "mkdir fresh && printf z > fresh/h && chmod 700 fresh")
        os.chmod(os.path.join(self.sync, "closed"), 0o755)
        r = self.probe("rebuild-local", prefix=prefix)
        self.assertEqual(1, r.returncode, r.stdout)
        self.assertIn("apr_dir_open `fresh` failed", self.log())
        self.assertEqual(before, self.rows("SELECT id, dirty, filetype FROM localpaths ORDER BY id"))


if __name__ == "__main__":
    unittest.main()
