"""zelvo-probe api-call against the service emulator: the reply convention
through the body fault, the size limits through the pad fault (also under
gzip), a reply that does not parse, and refused replies whose secret members
never reach the log."""
import json
import os
import sys
import tempfile
import unittest

SRC = os.environ.get("ZELVO_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
sys.path.insert(0, os.path.join(SRC, "tools", "service", "tests"))
from svc import Service  # noqa: E402

from proberun import TMP, probe_env, run_probe  # noqa: E402


def fields(line):
    """result=R errword=W errbuf=TEXT: the error buffer is the rest of the line."""
    head, _, errbuf = line.partition(" errbuf=")
    out = dict(f.split("=", 1) for f in head.split())
    out["errbuf"] = errbuf
    return out


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


class ApiCallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service()
        cls.home = tempfile.mkdtemp(prefix="apicall-", dir=TMP)
        cls.env = probe_env(cls.home, ZELVO_CAINFO=cls.svc.ready["ca"], OVERRIDE_verbose="65535")
        cls.env.update(cls.svc.ready["env"])

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def setUp(self):
        self.svc.admin("DELETE", "/_admin/faults")
        self.svc.admin("POST", "/_admin/knobs", {"gzip_replies": False})

    def call(self, command, *args):
        """(fields of the result line, the reply line or None, stderr)."""
        r = run_probe("api-call", command, *args, env=self.env)
        self.assertEqual(0, r.returncode, r.stderr[-2000:])
        lines = r.stdout.splitlines()
        reply = lines[1][len("reply="):] if len(lines) > 1 else None
        return fields(lines[0]), reply, r.stderr

    def logs(self):
        d = os.path.join(self.home, "logs")
        return "".join(read(os.path.join(d, f)) for f in sorted(os.listdir(d)))

    def fault(self, **rule):
        # every alternative host, so failover cannot hide the fault
        self.svc.admin("DELETE", "/_admin/faults")
        self.svc.fault(host="*", count=-1, **rule)

    def test_reply_convention(self):
        cases = [
            ({"success": 1}, "0", "0x00000000", ""),
            ({"Success": 1}, "0", "0x00000000", ""),
            ({"success": 1.5}, "1", "0x00000000", ""),  # not an integer: a malformed reply
            ([1], "0", "0x00000000", ""),
            ({"exists": 1}, "0", "0x00000000", ""),
            ({"success": True}, "1", "0x00000000", ""),
            ({"success": "1"}, "1", "0x00000000", ""),
            ({"success": 0}, "1", "0x00000000", ""),
            ({"success": 0, "error_code": 7, "errors": [{"error_msg": "x"}]}, "1", "0x23000007",
             '[{"error_msg":"x"}]'),
            ({"success": 0, "error_code": "7"}, "1", "0x00000000", ""),
        ]
        for body, rc, errword, errbuf in cases:
            with self.subTest(body=body):
                self.fault(command="health", action="body", json=body)
                f, reply, err = self.call("health")
                self.assertEqual((rc, errword, errbuf), (f["result"], f["errword"], f["errbuf"]), err[-2000:])
                if rc == "0":
                    self.assertEqual(body, json.loads(reply))
                else:
                    self.assertIsNone(reply)

    def test_error_text_too_long_for_the_buffer(self):
        self.fault(command="health", action="body",
                   json={"success": 0, "error_code": 7, "errors": [{"error_msg": "x"}]})
        f, _, err = self.call("health", "--errbuf=5")
        self.assertEqual(("1", "0x23000007", ""), (f["result"], f["errword"], f["errbuf"]))
        self.assertIn("buf too small, want 20 got 5", err)

    def test_reply_limits(self):
        # (command, limit, padded size, gzip, result, error word, error buffer size, error buffer)
        cases = [
            ("health", 0, 8191, False, "0", "0x00000000", 1024, ""),
            ("health", 0, 8192, False, "1", "0x21000017", 21, "networkfail"),
            ("health", 0, 8192, False, "1", "0x21000017", 20, ""),
            # the limit counts the decoded bytes
            ("health", 0, 8191, True, "0", "0x00000000", 1024, ""),
            ("health", 0, 8192, True, "1", "0x21000017", 1024, "networkfail"),
            ("getintkey", 4096, 4096, False, "0", "0x00000000", 1024, ""),
            ("getintkey", 4096, 4097, False, "1", "0x21000017", 1024, "networkfail"),
        ]
        for command, limit, size, gz, rc, errword, errlen, errbuf in cases:
            with self.subTest(command=command, size=size, gzip=gz, errbuf=errlen):
                actions = ["body", "pad", "gzip"] if gz else ["body", "pad"]
                self.fault(command=command, action=actions, size=size, json={"success": 1, "value": "v"},
                           run_handler=True)
                f, _, err = self.call(command, f"--max={limit}", f"--errbuf={errlen}")
                self.assertEqual((rc, errword, errbuf), (f["result"], f["errword"], f["errbuf"]), err[-2000:])
                lines = self.svc.log(command=command)
                if gz:
                    self.assertLess(lines[-1]["reply_len"], 1000)
                else:
                    self.assertEqual(size, lines[-1]["reply_len"])

    def test_malformed_reply(self):
        self.fault(command="health", action="malformed")
        f, reply, err = self.call("health")
        self.assertEqual(("1", "0x00000000", ""), (f["result"], f["errword"], f["errbuf"]))
        self.assertIsNone(reply)
        self.assertIn("parse failed at '", err)

    def test_refused_reply_keeps_secrets_out_of_the_log(self):
        sig, value = "U2lnbmF0dXJlT2ZUaGlzRGV2aWNl", "SW50ZXJuYWxLZXlWYWx1ZQ=="
        self.fault(command="health", action="body", json={"success": 0, "device_sig_b64": sig, "value": value})
        f, _, err = self.call("health")
        self.assertEqual("1", f["result"])
        logs = self.logs()
        self.assertTrue("(success!=1)" in logs)
        for secret in (sig, value):
            self.assertFalse(secret in logs or secret in err)


if __name__ == "__main__":
    unittest.main(verbosity=2, argv=sys.argv[:1])
