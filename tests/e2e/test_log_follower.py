"""The harness's log reader that takes only what a log gained since its last
read: after writes, rotations between two reads, a file that fell off the
end, and bytes cut inside a character or a line end, it gives what reading
every file whole gives."""
import os
import tempfile
import unittest

from harness import TMP, LogFollower


def whole(path):
    """The log read whole: the rotated files, oldest first, then the log."""
    text = []
    for name in [f"{path}.{n}" for n in range(LogFollower.ROTATED, 0, -1)] + [path]:
        try:
            with open(name, errors="replace") as f:
                text.append(f.read())
        except FileNotFoundError:
            pass
    return "".join(text)


def rotate(path):
    """As the program rotates: each file one up (the oldest dropped), then a
    new, empty log."""
    for n in range(LogFollower.ROTATED - 1, 0, -1):
        if os.path.exists(f"{path}.{n}"):
            os.replace(f"{path}.{n}", f"{path}.{n + 1}")
    os.replace(path, f"{path}.1")
    open(path, "wb").close()


class Cut(bytes):
    """Bytes that end inside a character: read, the character waits."""


class LogFollowerTest(unittest.TestCase):
    def setUp(self):
        os.makedirs(TMP, exist_ok=True)
        self.dir = tempfile.TemporaryDirectory(dir=TMP)
        self.addCleanup(self.dir.cleanup)
        self.path = os.path.join(self.dir.name, "zelvo-worker.log")

    def write(self, data):
        with open(self.path, "ab") as f:
            f.write(data)

    def test_reads_as_whole_files_do(self):
        e = "\u00e9".encode()
        # Steps between two reads: bytes to add, or "rotate".
        cases = {
            "appends": [b"one\n", b"two\n", b"", b"three\n"],
            "rotation between reads": [b"one\n", b"two\n", "rotate", b"three\n"],
            "rotation before the rest is read": [b"one\n", (b"two\n", "rotate", b"three\n")],
            "two rotations between reads": [b"one\n", (b"two\n", "rotate", b"three\n", "rotate", b"four\n")],
            "a character cut in two": [Cut(b"caf" + e[:1]), e[1:] + b"\n", b"end\n"],
            "a line end cut in two": [b"one\r", b"\ntwo\r\n", b"three\r", "rotate", b"four\n"],
            "a line end after a cut one": [b"one\r", b"\n", b"\n", b"two\r", b"\r\n"],
            "a bad byte": [b"bad \xff\n", b"fine\n"],
            "the file read last falls off": [b"first\n", tuple(x for k in range(LogFollower.ROTATED + 1)
                                                                 for x in (f"{k}\n".encode(), "rotate")), b"last\n"],
        }
        for name, steps in cases.items():
            with self.subTest(name):
                for f in os.listdir(self.dir.name):
                    os.unlink(os.path.join(self.dir.name, f))
                log = LogFollower(self.path)
                self.assertEqual("", log.read())
                for step in steps:
                    for part in step if isinstance(step, tuple) else (step,):
                        if part == "rotate":
                            rotate(self.path)
                        else:
                            self.write(part)
                    if isinstance(step, Cut):
                        got = log.read()
                        self.assertEqual(whole(self.path)[:-1], got)
                        continue
                    self.assertEqual(whole(self.path), log.read())
                    # Nothing new: the same text.
                    self.assertEqual(whole(self.path), log.read())

    def test_offsets_stay_valid_across_a_rotation(self):
        log = LogFollower(self.path)
        self.write(b"before\n")
        start = len(log.read())
        rotate(self.path)
        self.write(b"after\n")
        self.assertEqual("after\n", log.read()[start:])


if __name__ == "__main__":
    unittest.main()
