"""zelvo-probe reads every number of its command line by one rule: decimal
or 0x hexadecimal, signed or up to 2^64-1, a leading zero still decimal."""
import sys
import unittest

from proberun import ProbeCase


class NumberRuleTest(ProbeCase):
    # pathcrc prints the path CRC of a name under the parent number it reads.
    def test_spellings_of_one_value_agree(self):
        for canonical, spellings in [
            ("10", ["010", "0x0a", "0XA", "0x000A"]),
            ("-1", ["0xffffffffffffffff", "18446744073709551615", "-0x1"]),
            ("-9223372036854775808", ["9223372036854775808", "0x8000000000000000", "-0x8000000000000000"]),
            ("0", ["-0", "00"]),
        ]:
            want = self.ok("pathcrc", canonical, "a")
            for text in spellings:
                with self.subTest(text=text):
                    self.assertEqual(want, self.ok("pathcrc", text, "a"))

    def test_anything_else_is_refused(self):
        for text in ["", "-", "0x", "12x", " 12", "12 ", "+12", "1e3", "0x1g", "--1", "1.5",
                     "18446744073709551616", "-9223372036854775809", "0x10000000000000000"]:
            with self.subTest(text=text):
                r = self.probe("pathcrc", text, "a")
                self.assertEqual((2, ""), (r.returncode, r.stdout))
                self.assertIn(f"bad number '{text}'", r.stderr)

    def test_a_count_must_fit_an_int(self):
        r = self.probe("altname", "report.txt", "2147483648")
        self.assertEqual((2, ""), (r.returncode, r.stdout))
        self.assertIn("bad number '2147483648'", r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2, argv=sys.argv[:1])
