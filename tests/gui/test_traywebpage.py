"""Web pages and public links of the running tray against the service
emulator: the page opens through a private redirect file that holds the
address the facade built, the browser's login deposit under the address's
lookup key is at the service, and neither the opener's argument vector nor
the log carries the keys; "showpublink" builds the link through the facade
and puts it on the clipboard."""
import os
import sqlite3
import subprocess
import sys
import unittest
import urllib.error
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "service", "tests"))
import test_traymessages as messages  # noqa: E402
from test_trayicon import RUNNING  # noqa: E402
from proberun import run_probe  # noqa: E402
from svc import Service  # noqa: E402

EMAIL = "grace@example.test"
PASSWORD = "hopper compiler cobol"


class WebPageTest(messages.TrayCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def desk(self, **env):
        # The account's setup makes the sync folder; the log is not blurred,
        # so a key in it would show.
        env = dict(self.svc.ready["env"], ZELVO_CAINFO=self.svc.ready["ca"], OVERRIDE_blurlogs="0", **env)
        return super().desk(sync=False, **env)

    def probe(self, desk, *args, stdin=None):
        # As a program of the same user, not the tray: the configuration as
        # stored.
        env = {k: v for k, v in desk.env.items() if k not in ("OVERRIDE_isready", "OVERRIDE_sharedfolder")}
        r = run_probe(*args, env=env, input=stdin, timeout=300)
        self.assertEqual(0, r.returncode, f"zelvo-probe {args[0]}: {r.stdout}{r.stderr[-2000:]}")
        return r.stdout

    def test_page_and_link(self):
        desk = self.desk()
        out = self.probe(desk, "gui-provision", "new", EMAIL, "laptop", desk.sync, "Grace", "Hopper",
                         stdin=PASSWORD + "\n").strip()
        self.assertEqual("result=0", out)
        p = self.start(desk)
        self.wait_icon(desk, p, lambda s: s["timers"] == RUNNING, "the running timers")

        # "Go to Zelvo Web Panel".
        self.assertEqual("OK", desk.hook("menu.select", "6001"))
        argv = self.wait_opened(desk, 1)
        path = self.assert_private_page(desk, argv)
        target = self.redirect_target(path)
        sso = self.svc.ready["env"]["OVERRIDE_autologinurl"]
        self.assertTrue(target.startswith(sso + "?"), target)
        lookup, enc = target.split("#", 1)[1].split(",")
        deposit = self.svc.admin("GET", "/_admin/autologin/" + urllib.parse.quote(lookup, safe=""))
        self.assertEqual(3, len(deposit["val"].split(",")))
        for seen in desk.opened():
            self.assertFalse([a for a in seen if "#" in a], seen)
        log = ""
        for name in os.listdir(desk.logdir):
            if ".log" in name:
                with open(os.path.join(desk.logdir, name), errors="replace") as f:
                    log += f.read()
        self.assertIn("opened a web page (action 0)", log)
        self.assertNotIn(lookup, log)
        self.assertNotIn(enc, log)
        desk.wait_until(lambda: not os.path.exists(os.path.dirname(path)), what="the redirect file removed")

        # A public link the facade builds for a folder that has one.
        self.svc.admin("POST", "/_admin/fixture/unlock", {"email": EMAIL, "password": PASSWORD})
        with sqlite3.connect(self.confdb(desk, "cfg.db")) as db:
            (root,) = db.execute("SELECT val FROM prefs WHERE name = 'rootsyncid'").fetchone()
        made = self.svc.admin("POST", "/_admin/fixture/mkdir", {"email": EMAIL, "parent": int(root),
                                                                "name": "pub"})["sync_id"]
        self.probe(desk, "put-sync")
        self.assertTrue(self.probe(desk, "link", "pub", "compat").startswith("result=0 "))
        self.probe(desk, "put-sync")
        want = self.probe(desk, "gui-publink-url", str(made)).rstrip("\n").split(" url=", 1)[1]
        self.assertTrue(want.startswith(self.svc.ready["env"]["OVERRIDE_publinkurl"]), want)
        self.send(desk, f"showpublink,{made}")
        self.wait_notice(desk, "Zelvo Link", "Your Zelvo Link has been copied to your clipboard.")
        clip = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=desk.env, capture_output=True,
                              timeout=60, check=True)
        self.assertEqual(want, clip.stdout.decode())
        # No link for that id: said so, the clipboard as it was.
        self.send(desk, "showpublink,999999")
        self.wait_notice(desk, "Zelvo Link Error", "Zelvo Link cannot be displayed. (Internal Error)")



def load_tests(loader, tests, pattern):
    """Only this file's tests (the base classes' run in their own files)."""
    return unittest.TestSuite(WebPageTest(n) for n in loader.getTestCaseNames(WebPageTest)
                              if n in WebPageTest.__dict__)


if __name__ == "__main__":
    unittest.main()
