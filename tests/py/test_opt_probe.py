"""`zelvo-probe opt-set` stores what it is told or fails: an existing row
changes, an option without a row gets one with its default's flags, and a
name that is no option fails with a message, leaving cfg.db as it was.
Several pairs go in one run, in order, up to the first that fails."""
import sqlite3
import unittest

from proberun import ProbeCase


class OptSet(ProbeCase):
    def setUp(self):
        super().setUp()
        self.ok("opt-dump")  # the configuration directory with its rows
        self.db = self.env["ZELVO_CONF_DIR"] + "/1.1/cfg.db"

    def rows(self):
        con = sqlite3.connect(self.db)
        out = {n: (v, e, p) for n, v, e, p in con.execute("SELECT name, val, editable, preserved FROM prefs")}
        con.close()
        return out

    def test_sets_inserts_or_fails(self):
        con = sqlite3.connect(self.db)
        with con:
            # options outside the record: no fill brings their rows back
            con.execute("DELETE FROM prefs WHERE name IN ('watchflushcount', 'statslockfile')")
        con.close()
        cases = [
            # (what, name, value, exit status, row afterwards or None, text in stderr)
            ("existing row", "bgscaninterval", "1300", 0, ("1300", 0, 1), ""),
            ("row made, preserved", "watchflushcount", "77", 0, ("77", 0, 1), ""),
            ("row made", "statslockfile", "other.lock", 0, ("other.lock", 0, 0), ""),
            ("no such option", "zelvonosuch", "1", 1, None, "no option 'zelvonosuch'"),
            # the setter's names match exactly; a lookup's spelling is not enough
            ("another spelling", "BGSCANINTERVAL", "5", 1, None, "no option 'BGSCANINTERVAL'"),
        ]
        for what, name, value, status, row, message in cases:
            with self.subTest(what):
                before = self.rows()
                r = self.probe("opt-set", name, value)
                self.assertEqual(status, r.returncode, r.stderr[-2000:])
                self.assertIn(message, r.stderr)
                after = self.rows()
                if row is None:
                    self.assertEqual(before, after)
                else:
                    self.assertEqual(row, after[name])
                    self.assertEqual(value, self.ok("opt-get", name).strip())
                    before.pop(name, None)
                    del after[name]
                    self.assertEqual(before, after)

    def test_several_pairs(self):
        cases = [
            # (what, arguments, exit status, rows afterwards {name: value}, text in stderr)
            ("all stored", ["bgscaninterval", "1301", "statslockfile", "x.lock"], 0,
             {"bgscaninterval": "1301", "statslockfile": "x.lock"}, ""),
            ("a bad name ends it", ["bgscaninterval", "1302", "zelvonosuch", "1", "statslockfile", "y.lock"], 1,
             {"bgscaninterval": "1302"}, "no option 'zelvonosuch'"),
            ("a name without a value", ["bgscaninterval", "1303", "statslockfile"], 2, {}, "usage:"),
            ("an option after the pairs", ["bgscaninterval", "1304", "statslockfile", "z.lock",
                                           "--cfgdb=" + self.db], 0,
             {"bgscaninterval": "1304", "statslockfile": "z.lock"}, ""),
        ]
        for what, args, status, changed, message in cases:
            with self.subTest(what):
                before = self.rows()
                r = self.probe("opt-set", *args)
                self.assertEqual(status, r.returncode, r.stderr[-2000:])
                self.assertIn(message, r.stderr)
                after = self.rows()
                self.assertEqual(changed, {n: after[n][0] for n in after if after[n] != before.get(n)})


if __name__ == "__main__":
    unittest.main()
