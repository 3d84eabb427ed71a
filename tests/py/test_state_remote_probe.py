"""zelvo-probe's remote record sub-commands against the sqlite3 shell and Python."""
import json
import os
import sqlite3
import subprocess
import unittest

from stateprobe import StateProbeCase, crc64_jones, records

DIGEST = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b"


class RemoteProbeTest(StateProbeCase):
    def setUp(self):
        super().setUp()
        self.assertEqual(0, self.probe("state-size").returncode)  # makes the configuration directory
        with sqlite3.connect(self.db) as c:
            c.execute("INSERT INTO blobs (blobid, cachekey, datakey, digest, shortdigest, shareid, shareseq, "
                      "pending, blobsize) VALUES (501, 'c', 'k', ?, 0, 0, 0, 0, 3)", (DIGEST,))
        c.close()

    def put(self, page):
        path = os.path.join(self.base, "page.json")
        with open(path, "w") as f:
            json.dump(page, f)
        return self.probe("state-remote-put", path)

    def dump(self):
        return subprocess.run(["sqlite3", self.db, ".dump remotepaths"], capture_output=True, text=True,
                              check=True).stdout

    def sql(self, query, params=()):
        with sqlite3.connect(self.db) as c:
            rows = c.execute(query, params).fetchall()
        c.close()
        return rows

    PAGE = [
        {"id": 1, "pid": 0, "label": "", "filetype": 2, "active": 1, "synctype": 0x87},
        {"id": 100, "pid": 1, "label": "Docs", "filetype": 2, "active": 1, "dirty": 1, "histid": 10,
         "servtime": 1700000000},
        {"id": 101, "pid": 100, "label": "a.txt", "filetype": 1, "blobid": 501, "size": 3, "active": 1,
         "histid": 10, "mtime": 1700000000123456, "eventdeviceid": 4},
        {"id": 102, "pid": 100, "label": "old.txt", "filetype": 1, "blobid": 501, "active": -1, "histid": 10},
        {"id": "5000000000", "pid": 100, "label": "Sub", "filetype": 2, "active": 1, "histid": 10},
    ]

    def test_page_stored_twice_is_identical_with_labels_and_short_digest(self):
        self.assertEqual(0, self.put(self.PAGE).returncode)
        once = self.dump()
        r = self.put(self.PAGE)
        self.assertEqual((0, ""), (r.returncode, r.stdout))
        self.assertEqual(once, self.dump())
        names = ["Docs", "a.txt", "old.txt", "Sub"]
        rows = self.sql("SELECT labelid, label FROM labels WHERE label IN (?, ?, ?, ?) ORDER BY label", names)
        self.assertEqual(sorted((crc64_jones(n.encode()), n) for n in names), sorted(rows))
        self.assertEqual([(int(DIGEST[:15], 16),), (int(DIGEST[:15], 16),), (0,)],
                         self.sql("SELECT shortdigest FROM remotepaths WHERE id IN (101, 102, 100) ORDER BY id DESC"))
        self.assertEqual([(5000000000, 100, None, 0)],
                         self.sql("SELECT id, pid, pathcrc, dirty FROM remotepaths WHERE id = 5000000000"))

    def test_lookups_print_the_stored_records(self):
        self.put(self.PAGE)
        with sqlite3.connect(self.db) as c:
            c.execute("UPDATE remotepaths SET pathcrc = -42 WHERE id = 101")
        c.close()
        r = self.probe("state-remote", "by-id", 101)
        self.assertEqual(0, r.returncode, r.stderr)
        [rec] = records(r.stdout)
        self.assertEqual(("a.txt", "100", "1", DIGEST, "1700000000123456", "-42", "4"),
                         (rec["label"], rec["pid"], rec["filetype"], rec["digest"], rec["mtime"], rec["pathcrc"],
                          rec["eventdeviceid"]))
        [table] = records(self.probe("state-remote", "table-by-pathcrc", -42).stdout)
        self.assertEqual(("101", "501", None), (table["id"], table["blobid"], table.get("label")))
        self.assertEqual(1, self.probe("state-remote", "by-id", 0).returncode)

        r = self.probe("state-remote", "by-name", 100, "old.txt")
        self.assertEqual(0, r.returncode)
        self.assertTrue(r.stdout.startswith("exists=1\n"))
        self.assertEqual(("102", "99", "1"), tuple(records(r.stdout[len("exists=1\n"):])[0][k]
                                                   for k in ("id", "filetype", "origfiletype")))
        self.assertEqual("exists=0\n", self.probe("state-remote", "by-name", 100, "missing").stdout)
        r = self.probe("state-remote", "by-digest", 100, DIGEST)
        self.assertEqual("101", records(r.stdout[len("exists=1\n"):])[0]["id"])
        self.assertEqual(2, self.probe("state-remote", "by-colour", 1).returncode)

        self.env["OVERRIDE_rootsyncid"] = "1"
        self.assertEqual((0, "Docs/a.txt\n"), (lambda r: (r.returncode, r.stdout))(
            self.probe("state-pathcrc", "remote", -42)))
        self.assertEqual(1, self.probe("state-pathcrc", "remote", 43).returncode)

        with sqlite3.connect(self.db) as c:
            c.execute("INSERT INTO labels (labelid, label) VALUES (11, 'Music'), (12, 'x.mp3')")
            c.execute("INSERT INTO localpaths (id, pid, filetype, labelid, pathcrc) VALUES "
                      "(1, 0, 2, 11, 110), (2, 1, 1, 12, -120)")
        c.close()
        r = self.probe("state-pathcrc", "local", -120, 5, 110)
        self.assertEqual((0, "Music/x.mp3\nMusic\n"), (r.returncode, r.stdout))

    def test_refused_names_are_logged_and_skipped(self):
        page = self.PAGE + [{"id": 200, "pid": 100, "label": "..", "filetype": 2, "active": 1},
                            {"id": 201, "pid": 100, "label": "ok", "filetype": 2, "active": 1}]
        self.assertEqual(0, self.put(page).returncode)
        self.assertEqual([(201,)], self.sql("SELECT id FROM remotepaths WHERE id IN (200, 201)"))
        with open(os.path.join(self.base, "logs", "zelvo-probe.log"), errors="replace") as f:
            self.assertIn("refusing remote entry 200 with name `..`", f.read())
        self.assertEqual(2, self.put([{"id": 1, "colour": 3}]).returncode)

    def test_files_that_are_not_pages_are_refused_whole(self):
        self.assertEqual(0, self.put(self.PAGE).returncode)
        before = self.dump()
        path = os.path.join(self.base, "bad.json")
        for text in ['{"id": 7}', '[{"id": 7}, 2]', "not json", '[{"id": 7, "colour": 3}]',
                     '[{"id": 7, "cachekey": "k"}]', '[{"id": 7, "label": 5}]', '[{"id": "7x"}]', '[{"id": 7.5}]',
                     '[{"id": 7}, {"id": 8, "pid": null}]']:
            with self.subTest(text=text):
                with open(path, "w") as f:
                    f.write(text)
                r = self.probe("state-remote-put", path)
                self.assertEqual((2, ""), (r.returncode, r.stdout), r.stderr)
        self.assertEqual(2, self.probe("state-remote-put", os.path.join(self.base, "missing.json")).returncode)
        self.assertEqual(before, self.dump())


if __name__ == "__main__":
    unittest.main()
