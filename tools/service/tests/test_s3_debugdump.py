"""Debug reports: the multipart upload on the upload hosts, stored under
debugdumps/<n>/<name>, the names that are refused, and the admin listing."""
import gzip
import json
import os
import unittest

from test_s3 import Blobs, multipart


class DebugDump(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Blobs()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def setUp(self):
        self.svc.admin("POST", "/_admin/reset", {})

    def send(self, names, payloads, query="&userid=7&deviceid=9"):
        parts = [(f"payload{i}", f"payload{i}.data", p) for i, p in enumerate(payloads)]
        parts.append(("json", None, json.dumps(names).encode()))
        return self.svc.send(multipart(parts), "xfer1", "debugdump" + query)

    def dumps(self):
        return self.svc.admin("GET", "/_admin/debugdumps")

    def test_stored_under_base_names_oldest_first(self):
        a, b = gzip.compress(b"log one\n"), gzip.compress(b"db")
        st, reply = self.send(["zelvo-worker.log.gz", "state.db.gz"], [a, b])
        self.assertEqual((200, {"success": 1}), (st, json.loads(reply)))
        st, _ = self.send(["x.gz"], [a], query="")
        self.assertEqual(200, st)
        first, second = self.dumps()
        self.assertEqual((7, 9, ["zelvo-worker.log.gz", "state.db.gz"]),
                         (first["user_id"], first["device_id"], first["names"]))
        self.assertTrue(os.path.isabs(first["dir"]))
        with open(os.path.join(first["dir"], "zelvo-worker.log.gz"), "rb") as f:
            self.assertEqual(b"log one\n", gzip.decompress(f.read()))
        with open(os.path.join(first["dir"], "state.db.gz"), "rb") as f:
            self.assertEqual(b, f.read())
        self.assertEqual((None, ["x.gz"]), (second["user_id"], second["names"]))
        self.assertNotEqual(first["dir"], second["dir"])

    def test_refused_bodies_store_nothing(self):
        p = gzip.compress(b"x")
        cases = [
            ("a name with a slash", ["../evil.gz"], [p]),
            ("a dot", ["."], [p]),
            ("two dots", [".."], [p]),
            ("an empty name", [""], [p]),
            ("a name that is not text", [3], [p]),
            ("fewer names than payloads", ["a.gz"], [p, p]),
            ("more names than payloads", ["a.gz", "b.gz"], [p]),
            ("the same name twice", ["a.gz", "a.gz"], [p, p]),
            ("json not an array", {"a": 1}, [p]),
        ]
        for what, names, payloads in cases:
            with self.subTest(what):
                st, _ = self.send(names, payloads)
                self.assertEqual(400, st)
        st, _ = self.svc.send(b"not multipart", "xfer1", "debugdump", ctype="text/plain")
        self.assertEqual(400, st)
        self.assertEqual([], self.dumps())
        self.assertFalse(os.path.exists(os.path.join(self.svc.dir, "debugdumps", "..", "evil.gz")))


if __name__ == "__main__":
    unittest.main()
