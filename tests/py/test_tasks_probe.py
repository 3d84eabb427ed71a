"""zelvo-probe over the status block and the task engine: shm get/set by
field name (checked against the byte layout with struct), the thread layout
of tasks-threads under option overrides, the speed average of tasks-bps and
the process-dirty thread of tasks-dirty."""
import os
import struct
import unittest

from proberun import ProbeCase


class TasksProbeTest(ProbeCase):
    def setUp(self):
        super().setUp()
        self.sync = os.path.join(self.base, "sync")
        os.mkdir(self.sync)
        self.env["OVERRIDE_sharedfolder"] = self.sync
        self.env["OVERRIDE_blurlogs"] = "0"
        self.shm = os.path.join(self.base, "conf", "progress.shmem")

    def test_shm_set_and_get_follow_the_layout(self):
        self.ok("shm", "set", "uploads[3].name", "a\nb")
        self.ok("shm", "set", "uptotals.filespeak", "123456789012")
        self.ok("shm", "set", "cpupercent", "42.6")
        self.ok("shm", "set", "indexdirty.msg1", "3/10")
        self.ok("shm", "set", "upqueuesize_l", "-4")
        with open(self.shm, "rb") as f:
            block = f.read()
        self.assertEqual(b"a\nb\0", block[176 + 3 * 1164 + 8:176 + 3 * 1164 + 12])
        self.assertEqual(123456789012, struct.unpack_from("<q", block, 8)[0])
        self.assertEqual(42.6, struct.unpack_from("<d", block, 73540)[0])
        self.assertEqual(b"3/10\0", block[61932 + 8:61932 + 13])
        self.assertEqual(-4, struct.unpack_from("<i", block, 73476)[0])
        out = self.ok("shm", "get", "uploads[3].name", "uptotals.filespeak", "cpupercent", "indexdirty.msg1",
                      "upqueuesize_l", "downloads[19].abort")
        self.assertEqual("uploads[3].name=a\\nb\nuptotals.filespeak=123456789012\ncpupercent=43\n"
                         "indexdirty.msg1=3/10\nupqueuesize_l=-4\ndownloads[19].abort=0\n", out)
        for bad in ("uploads[20].name", "uploads.name", "uptotals", "nosuch", "cpupercent.x"):
            self.assertEqual(2, self.probe("shm", "get", bad).returncode, bad)

    def test_threads_follow_the_counts(self):
        out = self.ok("tasks-threads")
        self.assertEqual([
            "thread=0 kind=small-up entry=uploads[0]", "thread=1 kind=small-up entry=uploads[1]",
            "thread=2 kind=large-up entry=uploads[2]", "thread=3 kind=large-up entry=uploads[3]",
            "thread=4 kind=small-down entry=downloads[4]", "thread=5 kind=small-down entry=downloads[5]",
            "thread=6 kind=large-down entry=downloads[6]", "thread=7 kind=large-down entry=downloads[7]",
        ], out.splitlines())
        env = dict(self.env, OVERRIDE_numsmalluploadthreads="21", OVERRIDE_numlargeuploadthreads="0",
                   OVERRIDE_numsmalldownloadthreads="0", OVERRIDE_numlargedownloadthreads="1")
        lines = self.ok("tasks-threads", env=env).splitlines()
        self.assertEqual(22, len(lines))
        self.assertEqual("thread=20 kind=small-up entry=uploads[0]", lines[20])
        self.assertEqual("thread=21 kind=large-down entry=downloads[1]", lines[21])

    def test_bps_average(self):
        cases = [
            (["0@0", "0@1", "100@2"], "bps=25000"),
            (["0@0", "0@1", "0@2", "0@3", "0@4", "90000@5"], "bps=0"),
            (["60000@0", "0@1", "0@2", "0@3", "0@4", "0@5", "90000@6"], "bps=60000"),
            (["90000@120", "90000@200"], "bps=0"),
            (["30000@0", "59000@1"], "bps=%.0f" % ((30000 * 30 + 59000 * 29) / 59)),
        ]
        for samples, want in cases:
            with self.subTest(samples=samples):
                self.assertEqual(want, self.ok("tasks-bps", *samples).strip())
        self.assertEqual(2, self.probe("tasks-bps", "100").returncode)

    def test_dirty_round_trips_without_a_service_back_off(self):
        # Without a put round trip in the build or a reachable service, every
        # round trip fails: one try, then the back-off of two seconds.
        out = self.ok("tasks-dirty", "3", "1.5")
        self.assertEqual("roundtrips=1 failures=1 reconflag=0x00", out.strip())


if __name__ == "__main__":
    unittest.main()
