"""The setup wizard's computer page against the service emulator: a blank
device name, a folder in the way whose question is cancelled, the test veto
after the folder passed, a refusal of the service and the retry that
provisions (the wizard and its helpers: test_setup_pages.py)."""
import os
import unittest

from test_setup_pages import (ACCTINFO, BACK, COMPINFO, DEVICE, EMAIL, NEXT, PASSWD1, PASSWD2, SetupPagesBase,
                              Wizard, b64)


class ComputerPageTest(SetupPagesBase):
    def test_computer_page_refusals_and_retries(self):
        w = Wizard(self, self.svc)
        self.to_account_page(w)
        w.type(EMAIL, "NO-PROVISION@test.example")
        w.type(PASSWD1, "Abcdefg1")
        w.type(PASSWD2, "Abcdefg1")
        w.go(NEXT, COMPINFO)

        w.type(DEVICE, "   ")
        self.assertEqual(("Computer Name", "Please provide a name for this computer.", ["ok"]), w.box())
        self.assertTrue(w.settled_on(COMPINFO))
        w.type(DEVICE, " desk-1 ")

        # A folder in the way: its question cancelled keeps the page, with
        # nothing more said.
        folder = os.path.join(w.home, "Zelvo")
        os.makedirs(folder)
        stray = os.path.join(folder, "stray.txt")
        with open(stray, "w") as f:
            f.write("mine")
        title, _, _ = w.box("no")
        self.assertEqual("Move Stray Folder", title)
        self.assertTrue(w.settled_on(COMPINFO))
        self.assertTrue(os.path.exists(stray))
        os.unlink(stray)

        # The test veto, after the folder passed.
        sent = len(w.commands("provision2"))
        w.click_until(NEXT, lambda: "veto since EMAIL contains NO-PROVISION" in w.out(), "the test veto")
        self.assertTrue(w.settled_on(COMPINFO))
        self.assertEqual(sent, len(w.commands("provision2")))
        self.assertTrue(os.path.isdir(folder))

        # Small letters provision; a refusal keeps the page and Next tries
        # again.
        w.go(BACK, ACCTINFO)
        w.type(EMAIL, "no-provision@test.example")
        w.go(NEXT, COMPINFO)
        self.svc.fault(command="provision2", action="body", count=1,
                       json={"success": 0, "errors": [{"error_msg": "X"}]})
        self.assertEqual(("Signup Error", "X", ["ok"]), w.box())
        self.assertTrue(w.settled_on(COMPINFO))
        self.assertEqual(sent + 1, len(w.commands("provision2")))
        w.provision_next()
        last = w.commands("provision2")
        self.assertEqual(sent + 2, len(last))
        self.assertEqual("no-provision@test.example", b64(last[-1]["body"]["username_b64"]))
        self.assertEqual("desk-1", w.prefs().get("devicename"))


if __name__ == "__main__":
    unittest.main()
