"""Shares, re-encryption work, left shares and public links; zcrypto plays
the client."""
import base64
import hashlib
import json
import unittest
import urllib.error
import urllib.request

from svc import Service
from test_s4 import Account, Put

import zcrypto as z


def dirty_body(sig, dirtyin=None, dirtyout=None):
    return {"device_sig_b64": sig, "show_dump_count": 0, "limit": 1000, "last_hist_id": 0,
            "dirtyin": dirtyin if dirtyin is not None else {}, "dirtyout": dirtyout or [], "get_pid": -1,
            "changes": []}


class S5(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Put()
        cls.n = 0

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def setUp(self):
        self.svc.admin("DELETE", "/_admin/faults")
        self.svc.admin("POST", "/_admin/knobs", {"dirty_reoffer_s": 30, "dirty_batch_max": 100,
                                                 "keys_batch_max": 200, "keys_ids_as_strings": False})
        S5.n += 1
        self.acct = Account(self.svc, f"s5-{S5.n}@example.org")
        self.priv = self.acct.a["priv_key"]

    def folder_with_files(self):
        """A folder "team" with a sub-folder and two files; their ids."""
        a = self.acct
        fid = self.svc.admin("POST", "/_admin/fixture/mkdir", {"email": a.email, "parent": a.root,
                                                                "name": "team"})["sync_id"]
        ids = [fid]
        for name, data in (("a.txt", b"alpha"), ("b.txt", b"beta")):
            ids.append(self.svc.admin("POST", "/_admin/fixture/file", {
                "email": a.email, "parent": fid, "name": name,
                "content_b64": base64.b64encode(data).decode()})["sync_id"])
        return ids

    def answer(self, page):
        """The client's answers to a dirty page, made with zcrypto."""
        keys = {(k["share_id"], k["share_sequence"]): z.rsa_decrypt(self.priv, k["enc_share_key"]).decode()
                for k in page["share_keys"]}
        out = []
        for d in page["dirtyout"]:
            o = {k: d[k] for k in ("action", "share_id", "share_sequence", "sync_id")}
            new = keys[(d["share_id"], d["share_sequence"])]
            if d["action"] == "encnameshare":
                o["enc_share_name"] = z.name_seal(new, z.name_open(self.acct.meta, d["enc_share_name"]))
            else:
                o["keys"] = [{"enc_data_key": z.seal2(new, z.open2(keys[(k["old_share_id"], k["old_share_sequence"])],
                                                                   k["data_key"])), "blob_id": k["blob_id"]}
                             for k in d["keys"]]
            out.append(o)
        din = page["dirtyin"]
        lst = []
        for it in din["items"]:
            name = z.name_open(keys[(it["share_id"], it["share_sequence"])], it["enc_share_name"])
            if it.get("share_conflict_num", 0) > 0:
                stem, dot, ext = name.rpartition(".")
                name = f"{stem}-{it.get('share_conflict_name', 'SHARE-CONFLICT')}-{it['share_conflict_num']}.{ext}"
            lst.append({"id": it["id"], "pid": it["pid"], "enc_name": z.name_seal(self.acct.meta, name)})
        return {"share_id": din["share_id"], "batch_hist_id": din["batch_hist_id"], "list": lst}, out

    def dirty(self, dirtyin=None, dirtyout=None):
        return self.svc.call("dirty", dirty_body(self.acct.sig, dirtyin, dirtyout))

    def entries(self):
        return {e["sync_id"]: e for page, _ in self.svc.pages(self.acct.sig, 1000) for e in page["entries"]}

    def test_generated_share_then_offered_item(self):
        ids = self.folder_with_files()
        made = self.svc.admin("POST", "/_admin/share", {"email": self.acct.email, "sync_id": ids[0]})
        share, key = made["share_id"], made["share_key"]
        page = self.dirty()
        self.assertEqual([], page["dirtyin"]["items"])
        actions = sorted(d["action"] for d in page["dirtyout"])
        self.assertEqual(["encdatakey"] * 2 + ["encnameshare"] * 3, actions)
        self.assertIn(share, {k["share_id"] for k in page["share_keys"]})
        din, dout = self.answer(page)
        self.assertEqual(0, self.dirty(din, dout)["more"])
        verdicts = self.svc.admin("GET", f"/_admin/dirty/answers?email={self.acct.email}")["answers"][-1]["verdict"]
        self.assertEqual([True] * 5, [v["decrypts_under_share_key"] for v in verdicts["dirtyout"]])
        # the folder is the share's root, the rest members; pages carry S's key
        entries = self.entries()
        self.assertEqual(147, entries[ids[0]]["synctype"])
        self.assertIn({"sharetype": 33, "share_id": share}, entries[ids[0]]["shares"])
        for sync_id in ids[1:]:
            self.assertIn({"sharetype": 1, "share_id": share}, entries[sync_id]["shares"])
        page = self.svc.dump(self.acct.sig)
        self.assertIn(share, {k["share_id"] for k in page["share_keys"]})

        # an offered item stays hidden until its name is answered
        offered = self.svc.admin("POST", "/_admin/share/offer", {
            "email": self.acct.email, "share_id": share, "parent": ids[0], "name": "plan.txt", "conflict_num": 2,
            "content_b64": base64.b64encode(b"the plan").decode()})
        self.assertNotIn(offered["sync_id"], self.entries())
        page = self.dirty()
        item = page["dirtyin"]["items"][0]
        self.assertEqual((offered["sync_id"], 2, share), (item["id"], item["share_conflict_num"], item["share_id"]))
        self.assertEqual("plan.txt", z.name_open(key, item["enc_share_name"]))
        din, dout = self.answer(page)
        self.dirty(din, dout)
        e = self.entries()[offered["sync_id"]]
        self.assertEqual("plan-SHARE-CONFLICT-2.txt", z.name_open(self.acct.meta, e["metaname"]))
        self.assertEqual(0, e["from_put"])

    def test_unanswered_work_comes_back_after_the_reoffer_time(self):
        ids = self.folder_with_files()
        self.svc.admin("POST", "/_admin/share", {"email": self.acct.email, "sync_id": ids[0]})
        self.svc.admin("POST", "/_admin/knobs", {"dirty_batch_max": 2})
        first = self.dirty()
        self.assertEqual((2, 1), (len(first["dirtyout"]), first["more"]))
        # a new round trip without answers: the rest, then nothing until the time has passed
        self.assertEqual(2, len(self.dirty()["dirtyout"]))
        self.assertEqual(1, len(self.dirty()["dirtyout"]))
        self.assertEqual([], self.dirty()["dirtyout"])
        self.svc.admin("POST", "/_admin/knobs", {"dirty_reoffer_s": 0})
        self.assertEqual(2, len(self.dirty()["dirtyout"]))

    def test_scripted_pages_are_handed_out_verbatim_and_answers_kept(self):
        pages = [{"share_keys": [], "dirtyin": {"share_id": 0, "batch_hist_id": 0, "items": []},
                  "dirtyout": [{"action": "Frob", "share_id": 9, "share_sequence": 1, "sync_id": 3}]}]
        self.svc.admin("POST", "/_admin/dirty", {"email": self.acct.email, "pages": pages})
        page = self.dirty()
        self.assertEqual(pages[0]["dirtyout"], page["dirtyout"])
        answer = [{"action": "Frob", "share_id": 9, "share_sequence": 1, "sync_id": 3}]
        self.dirty({"share_id": 0, "batch_hist_id": 0, "list": []}, answer)
        got = self.svc.admin("GET", f"/_admin/dirty/answers?email={self.acct.email}")["answers"]
        self.assertEqual(answer, got[-1]["answer"]["dirtyout"])
        self.assertEqual(1, len(got[-1]["work_ids"]))
        self.assertEqual([], self.dirty()["dirtyout"])  # answered: never again

    def test_left_share(self):
        ids = self.folder_with_files()
        made = self.svc.admin("POST", "/_admin/share", {"email": self.acct.email, "sync_id": ids[0]})
        self.dirty(*self.answer(self.dirty()))
        leave = {"type": "leaveshare", "share_id": made["share_id"], "sync_pid": self.acct.root,
                 "name": self.acct.name("team")}
        other = self.svc.admin("POST", "/_admin/fixture/mkdir", {"email": self.acct.email, "parent": self.acct.root,
                                                                  "name": "plain"})["sync_id"]
        cases = [("not a share root", dict(leave, name=self.acct.name("plain")), [156], {other: 1}),
                 ("wrong share", dict(leave, share_id=self.acct.share_id), [156], {ids[0]: 1}),
                 ("the root", leave, [], {i: -1 for i in ids})]
        for what, item, errors, active in cases:
            with self.subTest(what):
                got = self.svc.changes(self.acct.device_id, [item])
                self.assertEqual(errors, [e["error_code"] for e in got["errors"]])
                tree = {i["sync_id"]: i["active"] for i in self.svc.tree(self.acct.email)}
                self.assertEqual(active, {k: tree[k] for k in active})

    def test_links(self):
        ids = self.folder_with_files()
        pub = self.acct.a["pub_key"]
        password = "abcdefgh-jkmnpqrs-tuvwxyz2-3456789a"
        salt = bytes(range(16))
        link_key = base64.b64encode(hashlib.pbkdf2_hmac("sha256", password.encode(), salt, 60000, 64)).decode()
        body = {"sync_id": ids[0], "iterations": 60000, "salt": salt.hex(), "compat": 1,
                "enc_password": "50:" + z.rsa_encrypt(pub, base64.b64encode(password.encode()).decode()),
                "enc_share_key": z.rsa_encrypt(pub, link_key), "device_sig_b64": self.acct.sig}
        # refused for an item of another account: nothing stored
        stranger = Account(self.svc, f"stranger-{S5.n}@example.org")
        st, _ = self.svc.post("api1", "linknew", json.dumps(dict(body, sync_id=stranger.root)).encode())
        self.assertEqual(403, st)
        self.assertEqual([], self.svc.admin("GET", f"/_admin/links?email={self.acct.email}")["links"])
        link = self.svc.call("linknew", body)
        self.assertRegex(link["cachekey"], "^[0-9a-f]{40}$")
        for key, status in ((link["cachekey"], 200), (link["cachekey"] + "/pw", 200), ("0" * 40, 404)):
            try:
                with urllib.request.urlopen(self.svc.url("api2", f"/dl/{key}"), context=self.svc.ctx) as r:
                    self.assertEqual(status, r.status)
            except urllib.error.HTTPError as e:
                self.assertEqual(status, e.code)
        self.svc.admin("POST", "/_admin/knobs", {"keys_batch_max": 2, "keys_ids_as_strings": True})
        rounds = []
        while True:
            r = self.svc.call("keysneedencbyshare", {"share_id": link["share_id"], "device_sig_b64": self.acct.sig})
            rounds.append(len(r["items"]))
            if not r["items"]:
                self.assertEqual({}, r["sharekeys"])
                break
            items = []
            for it in r["items"]:
                self.assertIsInstance(it["sync_id"], str)
                new = z.rsa_decrypt(self.priv, r["sharekeys"][it["new_key_id"]]).decode()
                self.assertEqual(link_key, new)
                dks = [{"enc_data_key": z.seal2(new, z.open2(z.rsa_decrypt(self.priv, r["sharekeys"][d["sharekey_id"]])
                                                             .decode(), d["enc_data_key"])),
                        "blob_id": int(d["blob_id"]), "sync_id": int(it["sync_id"])} for d in it["data_keys"]]
                items.append({"enc_share_name": z.name_seal(new, z.name_open(self.acct.meta, it["metaname"])),
                              "sharekey_id": it["new_key_id"], "sync_id": int(it["sync_id"]),
                              "share_id": int(it["share_id"]), "data_keys": dks})
            self.svc.call("keyssetenc", {"items": items, "device_sig_b64": self.acct.sig})
        self.assertEqual([2, 1, 0], rounds)
        got = self.svc.admin("GET", f"/_admin/links?email={self.acct.email}")["links"]
        self.assertEqual(1, len(got))
        self.assertTrue(got[0]["done"])
        self.assertEqual([True] * 3, [i["name_opens"] for i in got[0]["items"]])
        self.assertEqual([True] * 3, [i["data_keys_open"] for i in got[0]["items"]])
        entry = self.entries()[ids[0]]
        self.assertEqual((32, link["cachekey"], 1), (entry["synctype"] & 32, entry["link_cachekey"],
                                                     entry["link_features"]))


if __name__ == "__main__":
    unittest.main()
