"""Set-up shared by the state probe tests: a private configuration, log and
data directory per test, zelvo-probe run in it, and readers of its output."""
import os
import shutil
import subprocess
import tempfile
import unittest

PROBE = os.environ["ZELVO_PROBE"]


def crc64_jones(data):
    """Label id: reflected CRC-64 (Jones), start 0, no final inversion, signed."""
    poly = 0x95AC9329AC4BC9B5
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ poly if crc & 1 else crc >> 1
    return crc - (1 << 64) if crc >= 1 << 63 else crc


def records(text):
    """The probe's records: blocks of key=value lines, separated by empty lines."""
    out = []
    for block in text.split("\n\n"):
        if block.strip():
            out.append(dict(line.split("=", 1) for line in block.strip().split("\n")))
    return out


class StateProbeCase(unittest.TestCase):
    """Each test in its own directories, without the caller's OVERRIDE_ variables;
    EXTRA_ENV is set on top. Nothing is created beyond the base directory."""

    EXTRA_ENV = {}
    PROBE_TIMEOUT = None

    def setUp(self):
        self.base = tempfile.mkdtemp(dir=os.environ.get("ZELVO_TEST_TMP"))
        self.env = dict(os.environ, ZELVO_CONF_DIR=os.path.join(self.base, "conf"),
                        ZELVO_LOG_DIR=os.path.join(self.base, "logs"),
                        XDG_DATA_HOME=os.path.join(self.base, "data"), HOME=self.base)
        for k in list(self.env):
            if k.startswith("OVERRIDE_"):
                del self.env[k]
        self.env.update(self.EXTRA_ENV)
        self.db = os.path.join(self.base, "conf", "1.1", "state.db")

    def tearDown(self):
        shutil.rmtree(self.base)

    def probe(self, *args, env=None):
        return subprocess.run([PROBE, *map(str, args)], capture_output=True, text=True, env=env or self.env,
                              timeout=self.PROBE_TIMEOUT)
