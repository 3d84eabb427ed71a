"""zelvo-probe parse-reply: a reply read prints "ok" and its array counts, a
refused one the reader's first message alone, with exit status 1."""
import os
import sys
import tempfile
import unittest

from proberun import TMP, probe_env, run_probe


class ParseReplyTest(unittest.TestCase):
    def parse(self, kind, text):
        with tempfile.TemporaryDirectory(dir=TMP) as d:
            path = os.path.join(d, "reply.json")
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            return run_probe("parse-reply", kind, path, env=probe_env(d))

    def test_replies(self):
        dirty = ('{"mode":"dirty","share_keys":[{"enc_share_key":"s","share_id":1,"share_sequence":2}],'
                 '"dirtyin":{"share_id":1,"batch_hist_id":2,"items":[]},"dirtyout":[],"more":0}')
        cases = [
            ("put", dirty, 0, "ok\nentries=0 blobs=0 errors=0 share_keys=1 dirtyin_items=0 dirtyout=0\n"),
            ("put", dirty.replace('"dirty"', '"dump"'), 1, "failed: node is NULL and optional is false\n"),
            ("emailexists", '{"exists":0}', 0, "ok\n\n"),
            ("getuserkeys", '{"user_provisioned":null}', 1,
             "failed: json type mismatch, want=cJSON_Number got=cJSON_NULL\n"),
            ("keysneedencbyshare", '{"items":[{"share_id":"12a","sync_id":1,"new_key_id":"k","metaname":"m"}]}', 1,
             'failed: cannot coerce node "12a" to number\n'),
            ("keysneedencbyshare", '{"items":[{"share_id":"12","sync_id":1,"new_key_id":"k","metaname":"m",'
             '"data_keys":[{"enc_data_key":"e","sharekey_id":"s","blob_id":"3"}]}]}', 0, "ok\nitems=1 data_keys=1\n"),
            ("uploadmultichunk", '{"success":1,"chunks":[{"cachekey":"a"},{"cachekey":"b"}]}', 0, "ok\nchunks=2\n"),
            ("backfill", '{"entries":[]}', 0, "ok\nentries=0\n"),
            ("linknew", '{"cachekey":"c"}', 1, "failed: node is NULL and optional is false\n"),
            ("provision", "[]", 1, "failed: json type mismatch, want=cJSON_Object got=cJSON_Array\n"),
            ("backfill", "{", 1, "failed: not JSON\n"),
        ]
        for kind, text, rc, out in cases:
            with self.subTest(kind=kind, text=text):
                r = self.parse(kind, text)
                self.assertEqual(rc, r.returncode, r.stderr)
                self.assertEqual(out, r.stdout)

    def test_unknown_kind_is_a_usage_error(self):
        r = self.parse("dump", "{}")
        self.assertEqual(2, r.returncode)


if __name__ == "__main__":
    unittest.main(verbosity=2, argv=sys.argv[:1])
