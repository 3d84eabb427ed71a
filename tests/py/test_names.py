"""Name handling of zelvo-probe against Python's own Unicode tables:
NFC against unicodedata.normalize('NFC'), case-blind comparison against
str.casefold(), and the conflict names."""

import re
import shutil
import sys
import tempfile
import time
import unicodedata
import unittest

from proberun import TMP, probe_env, run_probe

# Characters old enough to mean the same in every Unicode version in use.
NFC_CASES = [
    "e\u0301",            # decomposed e acute
    "\u00e9",             # precomposed e acute
    "Stra\u00dfe",
    "A\u030a",            # A + ring -> U+00C5
    "\u212b",             # ANGSTROM SIGN, a singleton -> U+00C5
    "a\u0302\u0323",      # marks in non-canonical order
    "\u1100\u1161\u11a8",  # Hangul jamo -> one syllable
    "\ufb01le",           # the fi ligature stays (only NFKC splits it)
    "plain/ascii name.txt",
    "",
]

CASE_PAIRS = [
    ("Stra\u00dfe", "STRASSE"),
    ("\u00e9", "\u00c9"),
    ("\u00e9", "e\u0301"),    # precomposed against decomposed: unequal
    ("e\u0301", "E\u0301"),
    ("\u03a3\u0391\u03a3", "\u03c3\u03b1\u03c2"),  # final sigma folds to sigma
    ("\ufb01", "FI"),
    ("\u0130", "i\u0307"),
    ("\u01c5", "\u01c6"),
    ("abc", "abd"),
    ("Zebra", "apple"),
    ("", "a"),
    ("\u00c5ngstr\u00f6m", "\u212bNGSTR\u00d6M"),  # folding does not normalise
]

# Not UTF-8: the comparison falls back to ASCII case-blindness and logs it.
INVALID_PAIRS = [
    (b"caf\xe9", b"CAF\xe9"),
    (b"a\xff", b"A\xfe"),
    (b"\xc3", b"x"),
    (b"ABC\xc3(", b"abc\xc3("),
]


def sign(x):
    return (x > 0) - (x < 0)


def cmp(a, b):
    return sign((a > b) - (a < b))


class NamesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(prefix="names-", dir=TMP)
        cls.env = probe_env(cls.base)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.base, ignore_errors=True)

    def probe(self, *args):
        # Bytes: some names are not UTF-8.
        return run_probe(*args, env=self.env, timeout=30, text=False)

    def test_nfc_agrees_with_unicodedata(self):
        for text in NFC_CASES:
            with self.subTest(text=ascii(text)):
                r = self.probe("nfc", text.encode())
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, unicodedata.normalize("NFC", text).encode() + b"\n")

    def test_nfc_of_invalid_utf8_fails(self):
        for raw in (b"bad\xff", b"\xc3", b"\xed\xa0\x80"):
            with self.subTest(raw=raw):
                r = self.probe("nfc", raw)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, b"")
                self.assertIn(b"tmp = utf8proc_NFC(name) returned NULL", r.stderr)

    def test_casecmp_agrees_with_casefold(self):
        for a, b in CASE_PAIRS:
            for x, y in ((a, b), (b, a)):
                with self.subTest(a=ascii(x), b=ascii(y)):
                    r = self.probe("casecmp", x.encode(), y.encode())
                    self.assertEqual(r.returncode, 0, r.stderr)
                    want = cmp(x.casefold().encode(), y.casefold().encode())
                    self.assertEqual(int(r.stdout), want)
                    self.assertNotIn(b"falling back", r.stderr)

    def test_casecmp_of_invalid_utf8_falls_back(self):
        for a, b in INVALID_PAIRS:
            with self.subTest(a=a, b=b):
                r = self.probe("casecmp", a, b)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(int(r.stdout), cmp(a.lower(), b.lower()))
                self.assertEqual(r.stderr.count(b"falling back to strcasecmp for `"), 1, r.stderr)

    def test_conflict_names(self):
        table = [
            ("report.txt", "1", None, "report-CONFLICT-1.txt"),
            ("report.txt", "2", None, "report-CONFLICT-2.txt"),
            ("report.txt", "99", None, "report-CONFLICT-99.txt"),
            ("report.txt", "0", None, "report.txt"),
            ("report-CONFLICT-1.txt", "2", None, "report-CONFLICT-2.txt"),
            ("report.txt", "1", "bob", "report-CONFLICT-1-(bob).txt"),
            ("report-CONFLICT-1-(bob).txt", "1", "bob", "report-CONFLICT-1-(bob).txt"),
            ("report.txt", "1", "", "report-CONFLICT-1.txt"),
            ("archive.tar.gz", "1", None, "archive.tar-CONFLICT-1.gz"),
            ("Makefile", "1", None, "Makefile-CONFLICT-1"),
            (".profile", "1", None, "-CONFLICT-1.profile"),
            ("a-CONFLICT-3-CONFLICT-4", "5", None, "a-CONFLICT-5"),
            ("caf\u00e9.doc", "7", "dev 12:00", "caf\u00e9-CONFLICT-7-(dev 12:00).doc"),
        ]
        for name, i, extra, want in table:
            with self.subTest(name=name, i=i, extra=extra):
                args = ["altname", name, i] + ([extra] if extra is not None else [])
                r = self.probe(*args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout.decode(), want + "\n")

    def test_try_100_is_local_time_of_day(self):
        for i in ("100", "250"):
            before = time.time()
            r = self.probe("altname", "report.txt", i)
            after = time.time()
            self.assertEqual(r.returncode, 0, r.stderr)
            m = re.fullmatch(r"report-CONFLICT-(\d{6})\.txt\n", r.stdout.decode())
            self.assertIsNotNone(m, r.stdout)
            allowed = {time.strftime("%H%M%S", time.localtime(t))
                       for t in range(int(before), int(after) + 1)}
            self.assertIn(m.group(1), allowed)


if __name__ == "__main__":
    unittest.main(verbosity=1, argv=sys.argv[:1])
