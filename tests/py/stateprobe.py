"""Set-up shared by the state probe tests: the probe runner's private
directories (proberun.py) with the path of their state.db, and the reader of
the records the probe prints."""
import os

from proberun import ProbeCase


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


class StateProbeCase(ProbeCase):
    """A ProbeCase whose state.db is self.db (made by the first state
    sub-command)."""

    def setUp(self):
        super().setUp()
        self.db = os.path.join(self.base, "conf", "1.1", "state.db")
