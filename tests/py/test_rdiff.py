"""rsync signatures, deltas and patches of zelvo-probe against Debian's rdiff."""
import os
import random
import subprocess
import sys
import unittest

from proberun import ProbeCase


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)


def rdiff_signature(blocklen, src, out):
    run("rdiff", "signature", "-b", str(blocklen), "-S", "8", "-H", "md4", "-R", "rollsum", src, out)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class RdiffTest(ProbeCase):
    def setUp(self):
        super().setUp()
        self.rng = random.Random(7)

    def path(self, name):
        return os.path.join(self.base, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def test_signatures_are_byte_identical(self):
        cases = [
            ("empty", b"", 2048),
            ("one-block", self.rng.randbytes(2048), 2048),
            ("partial-block", self.rng.randbytes(100), 4096),
            ("many-blocks", self.rng.randbytes(300000) + b"\0" * 50000, 2048),
            ("odd-blocklen", self.rng.randbytes(100001), 777),
            ("stage-crossing", self.rng.randbytes(3 * 32768 + 5), 4096),
        ]
        for name, data, blocklen in cases:
            with self.subTest(name):
                src = self.write(name, data)
                self.ok("signature", str(blocklen), src, src + ".sig")
                rdiff_signature(blocklen, src, src + ".rsig")
                ours = read(src + ".sig")
                self.assertEqual(ours, read(src + ".rsig"))
                # MD4 magic, block length, strong sum length 8, then 12 bytes a block.
                self.assertEqual(ours[:4], bytes.fromhex("72730136"))
                self.assertEqual(int.from_bytes(ours[4:8], "big"), blocklen)
                self.assertEqual(int.from_bytes(ours[8:12], "big"), 8)
                self.assertEqual(len(ours), 12 + 12 * -(-len(data) // blocklen))

    def test_large_sparse_input(self):
        # Just past the size where the signature outgrows its 262156-byte
        # target: 21846 blocks of 4096 make 262164 bytes.
        src = self.path("large")
        with open(src, "wb") as f:
            f.truncate(89477121)
            for pos in (0, 12345678, 50000000, 89477100):
                f.seek(pos)
                f.write(self.rng.randbytes(21))
        self.ok("signature", "4096", src, src + ".sig")
        rdiff_signature(4096, src, src + ".rsig")
        ours = read(src + ".sig")
        self.assertEqual(262164, len(ours))
        self.assertEqual(ours, read(src + ".rsig"))

    def test_deltas_cross_both_ways(self):
        old = self.rng.randbytes(200000)
        cases = [
            ("edited", old[:50000] + b"inserted text" + old[60000:150000] + self.rng.randbytes(7000)),
            ("same", old),
            ("to-empty", b""),
            ("unrelated", self.rng.randbytes(70000)),
        ]
        basis = self.write("old", old)
        rdiff_signature(2048, basis, basis + ".rsig")
        self.ok("signature", "2048", basis, basis + ".sig")
        for name, new in cases:
            with self.subTest(name):
                newf = self.write(name, new)
                # Our delta, applied by rdiff.
                self.ok("delta", basis + ".sig", newf, newf + ".delta")
                run("rdiff", "patch", basis, newf + ".delta", newf + ".rpatched")
                self.assertEqual(new, read(newf + ".rpatched"))
                # rdiff's delta, applied by our patch filter.
                run("rdiff", "delta", basis + ".rsig", newf, newf + ".rdelta")
                self.ok("patch", basis, newf + ".rdelta", newf + ".patched")
                self.assertEqual(new, read(newf + ".patched"))

    def test_empty_basis(self):
        basis = self.write("empty", b"")
        new = self.write("new", self.rng.randbytes(5000))
        self.ok("signature", "2048", basis, basis + ".sig")
        self.ok("delta", basis + ".sig", new, new + ".delta")
        self.ok("patch", basis, new + ".delta", new + ".patched")
        self.assertEqual(read(new), read(new + ".patched"))

    def test_bad_inputs_fail(self):
        basis = self.write("basis", self.rng.randbytes(10000))
        new = self.write("new", self.rng.randbytes(10000))
        rdiff_signature(2048, basis, basis + ".rsig")
        run("rdiff", "delta", basis + ".rsig", new, new + ".rdelta")
        delta = read(new + ".rdelta")
        cut = self.write("cut.delta", delta[: len(delta) // 2])
        notsig = self.write("notsig", b"not a signature at all")
        for args in (
            ("patch", basis, cut, self.path("out1")),
            ("delta", notsig, new, self.path("out2")),
            ("patch", self.path("missing"), new + ".rdelta", self.path("out3")),
        ):
            with self.subTest(args[0]):
                self.assertNotEqual(0, self.probe(*args).returncode)


if __name__ == "__main__":
    unittest.main(verbosity=2)
