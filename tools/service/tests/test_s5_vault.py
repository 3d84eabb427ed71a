"""The vault: ordinary items below the account's web root. A copy's chain of
folders and its files land below web_sync_id in the tree, and a vault dedup
against a blob flagged rejected fails with 151 while the other items of the
request apply."""
import unittest

import test_s4 as s4


class S5Vault(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = s4.Put()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def setUp(self):
        self.svc.admin("DELETE", "/_admin/faults")
        self.svc.admin("POST", "/_admin/knobs", {"page_max": 10000, "reject_changes": False})

    def chain(self, acct, labels):
        """Folders one below the other from the web root, one request each,
        as the client's folder chain sends them; the id of the last."""
        pid = acct.a["web_sync_id"]
        for label in labels:
            page = self.svc.dump(acct.sig, changes=[acct.mkdir(pid, label)])
            self.assertEqual([], page.get("errors") or [])
            ids = [i["sync_id"] for i in self.svc.tree(acct.email, plain=True)
                   if i["sync_pid"] == pid and i["name"] == label]
            self.assertEqual(1, len(ids), label)
            pid = ids[0]
        return pid

    def test_vault_tree_below_the_web_root(self):
        acct = s4.Account(self.svc, "vault-tree@example.org")
        web = acct.a["web_sync_id"]
        pid = self.chain(acct, ["Test Box", "home", "me", "Photos"])
        blob = acct.blob(b"vault content")
        page = self.svc.dump(acct.sig, changes=[acct.file(pid, "a.jpg", blob)])
        self.assertEqual([], page.get("errors") or [])
        # The same chain again changes nothing.
        before = self.svc.tree(acct.email)
        self.assertEqual(pid, self.chain(acct, ["Test Box", "home", "me", "Photos"]))
        self.assertEqual(len(before), len(self.svc.tree(acct.email)))
        items = {i["sync_id"]: i for i in self.svc.tree(acct.email, plain=True)}

        def path(i):
            parts = []
            while i["sync_id"] != web:
                parts.append(i["name"])
                i = items.get(i["sync_pid"])
                if i is None:
                    return None
            return "/".join(reversed(parts))

        paths = sorted(p for p in (path(i) for i in items.values()) if p)
        self.assertEqual(["Test Box", "Test Box/home", "Test Box/home/me", "Test Box/home/me/Photos",
                          "Test Box/home/me/Photos/a.jpg"], paths)
        self.assertNotIn(acct.root, [i["sync_pid"] for i in items.values() if path(i)])

    def test_vault_dedup_of_a_rejected_blob_gets_151(self):
        acct = s4.Account(self.svc, "vault-151@example.org")
        pid = self.chain(acct, ["Test Box", "src"])
        good, lost = acct.blob(b"kept"), acct.blob(b"lost at the service")
        self.svc.admin("POST", f"/_admin/blob/{lost['cachekey']}", {"rejected": True})
        page = self.svc.dump(acct.sig, changes=[acct.dupe(pid, "lost.txt", lost, local_id=41),
                                                acct.dupe(pid, "kept.txt", good, local_id=42)])
        errors = page.get("errors") or []
        self.assertEqual([(151, 41)], [(e["error_code"], e["local_id"]) for e in errors])
        # The error carries what the client needs to park the item.
        self.assertEqual(lost["blob_id"], errors[0]["agent_blobid"])
        self.assertTrue(errors[0]["agent_encfullpath"])
        names = [i["name"] for i in self.svc.tree(acct.email, plain=True) if i["sync_pid"] == pid]
        self.assertEqual(["kept.txt"], names)


if __name__ == "__main__":
    unittest.main()
