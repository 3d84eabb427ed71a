"""The control panel's Network page in zelvo-hookhost --controlpanel, read
with the test hook's dumpall and driven with real typing and clicks
(xdotool): the speed and limit boxes with what they store in cfg.db, the
values a new window opens with, the cache life, Clear Now with the worker
stopped around it, the cache folder on a right double-click, the
certificate box, and the proxy dialog opened on the panel (its choice
driven with wxChoice.select) saving through the emulator's CONNECT
proxy."""
import os
import sys
import unittest

import test_controlpanel
from desk import HERE
from test_controlpanel import ControlPanelCase, records

sys.path.insert(0, os.path.join(os.path.dirname(HERE), "..", "tools", "service", "tests"))
from svc import Service  # noqa: E402

NETWORK_PAGE = 2
UP_SPEED, DOWN_SPEED, UP_LIMIT, DOWN_LIMIT = 10026, 10027, 10007, 10008
CACHELIFE, CLEAR_CACHE, CONFIGURE, ALLOW_SSL = 10049, 10052, 10053, 10039
# The proxy dialog's ids.
PROXYSETTINGS, PROXY_TYPE, PROXY_SERVER, PROXY_PORT = 10064, 10060, 10061, 10062
PROXY_APPLY, PROXY_CLOSE = 10059, 10066
PREFS = {UP_SPEED: "uploadspeedkbps", DOWN_SPEED: "downloadspeedkbps", UP_LIMIT: "uploadlimitmb",
         DOWN_LIMIT: "downloadlimitmb"}
SPEEDS = ["Automatic", "50 KB/s", "100 KB/s", "1 MB/s ", "2 MB/s", "5 MB/s"]
LIMITS = ["100 MB", "1 GB", "2 GB", "5 GB", "10 GB", "Unlimited"]
SSL_HELP = ("Enabling this may help Zelvo work behind corporate firewalls or antivirus software that monitors SSL "
            "traffic.")
SAVED = "Successfully saved proxy settings."


def proxy_dialogs(desk):
    """The proxy settings dialogs on the screen, oldest first."""
    return [w for w in desk.dumpall() if w["class"] == "ProxySettings" and w["visible"]]


class NetworkCase(ControlPanelCase):
    def preferences(self, desk):
        # The window opens on the page it remembers.
        with open(os.path.join(self.tmp, "currtab.orvane.cp"), "w") as f:
            f.write(str(NETWORK_PAGE))
        super().preferences(desk)

    def open_network(self, *host_args, **env):
        desk, p = self.open(*host_args, **env)
        desk.wait_until(lambda: self.w(desk, CLEAR_CACHE)["visible"], what="the page on the screen")
        return desk, p

    def w(self, desk, wid):
        return self.by_id(self.panel(desk))[wid]

    def type_into(self, desk, wid, text):
        """Real typing into a box's text: a click in it, everything
        selected, the text, Return."""
        x, y, h, wd = self.w(desk, wid)["pos"]
        desk.click_at(x + wd // 4, y + h // 2)
        desk.key("ctrl+a")
        desk._x("xdotool", "type", "--delay", "20", text)
        desk.key("Return")

    def cache_dir(self, desk):
        return os.path.join(self.folder, "Zelvo.Cache")

    def log(self, desk):
        return test_controlpanel.OptionsTest.log(self, desk)

    def owner_calls(self, desk, p):
        return [line for line in desk.output(p).splitlines() if line.startswith("owner: ")]


class BoxesTest(NetworkCase):
    def test_layout_and_first_values(self):
        desk, p = self.open_network(OVERRIDE_uploadspeedkbps="1536", OVERRIDE_downloadlimitmb="10240",
                                    OVERRIDE_cachelife="60", OVERRIDE_ignoresslcheck="1")
        w = self.by_id(self.panel(desk))
        for wid, name in ((UP_SPEED, "ID_UPLOAD_SPEED_COMBOBOX"), (DOWN_SPEED, "ID_DOWNLOAD_SPEED_COMBOBOX"),
                          (UP_LIMIT, "ID_UPLOAD_LIMIT_COMBOBOX"), (DOWN_LIMIT, "ID_DOWNLOAD_LIMIT_COMBOBOX"),
                          (CACHELIFE, "ID_CACHELIFE_CHOICE"), (CLEAR_CACHE, "ID_CLEAR_CACHE_BTN"),
                          (CONFIGURE, "ID_PROXY_CONFIGURE_BUTTON"), (ALLOW_SSL, "ID_ALLOW_BAD_SSL_CHECKBOX")):
            self.assertEqual((name, 1), (w[wid]["name"], w[wid]["visible"]))
        self.assertEqual(SPEEDS, w[UP_SPEED]["items"])
        self.assertEqual(SPEEDS, w[DOWN_SPEED]["items"])
        self.assertEqual(LIMITS, w[UP_LIMIT]["items"])
        self.assertEqual(["2", "3", "7", "15", "30"], w[CACHELIFE]["items"])
        # A stored speed no entry names, the others as stored.
        self.assertEqual(["1.5 MB/s", "Automatic", "Unlimited", "10 GB"],
                         [w[wid]["value"] for wid in (UP_SPEED, DOWN_SPEED, UP_LIMIT, DOWN_LIMIT)])
        self.assertEqual(-1, w[CACHELIFE]["selection"], "60 days: no entry")
        self.assertEqual(("Allow third-party SSL certificates", 1), (w[ALLOW_SSL]["label"], w[ALLOW_SSL]["checked"]))
        labels = [k["label"] for k in records([w[10017]])]
        for text in ("Upload Speed", "Download Speed", "Monthly Upload", "Monthly Download", "Used: ",
                     "Keep cached files for", "days", "Clear Now", "Configure network proxy", "Configure..."):
            self.assertIn(text, labels)
        desk.shot("network")

    def test_typed_and_chosen_amounts(self):
        desk, p = self.open_network()
        # box, typed text, what the box then reads, what is stored
        typed = [
            (UP_SPEED, "300k", "300 KB/s", "300"),
            (UP_SPEED, "1 MB/s", "1 MB/s", "1024"),
            (DOWN_SPEED, "100", "Automatic", "0"),
            (DOWN_SPEED, "1.5 mb", "1.5 MB/s", "1536"),
            (UP_LIMIT, "100", "Unlimited", "0"),
            (UP_LIMIT, "500 KB", "Unlimited", "0"),
            (DOWN_LIMIT, "1.5 gb", "1.5 GB", "1536"),
            (DOWN_LIMIT, "kb 50", "Unlimited", "0"),
        ]
        for wid, text, shown, stored in typed:
            with self.subTest(box=PREFS[wid], typed=text):
                self.type_into(desk, wid, text)
                desk.wait_until(lambda: self.w(desk, wid)["value"] == shown,
                                what="%r in the box (saw %r)" % (shown, self.w(desk, wid)["value"]))
                self.wait_prefs(desk, {PREFS[wid]: stored})
        # box, list entry, stored; the box keeps the entry as listed.
        chosen = [
            (UP_SPEED, 3, "1024"),  # "1 MB/s " with its blank
            (UP_SPEED, 0, "0"),
            (DOWN_LIMIT, 1, "1024"),
            (DOWN_LIMIT, 5, "0"),
        ]
        for wid, index, stored in chosen:
            with self.subTest(box=PREFS[wid], entry=index):
                self.assertEqual("OK", desk.hook("wxChoice.select", str(wid), str(index)))
                self.wait_prefs(desk, {PREFS[wid]: stored})
                entry = self.w(desk, wid)["items"][index]
                self.assertEqual(entry, self.w(desk, wid)["value"])
        self.assertFalse(os.path.exists(desk.question_path()), "no box ever shows a message")

    def test_cache_life(self):
        # (An override of the option would hide what is stored.)
        desk, p = self.open_network()
        self.assertEqual((4, "30"), (self.w(desk, CACHELIFE)["selection"], self.w(desk, CACHELIFE)["value"]))
        for index, days in ((2, "7"), (1, "3"), (0, "2")):
            with self.subTest(days=days):
                self.assertEqual("OK", desk.hook("wxChoice.select", str(CACHELIFE), str(index)))
                self.wait_prefs(desk, {"cachelife": days})
        # The hook's refusals name what is wrong.
        for args, reply in (((str(CACHELIFE), "5"), "ERROR - no entry 5"),
                            ((str(CACHELIFE), "-1"), "ERROR - no entry -1"),
                            ((str(CACHELIFE), "x"), "ERROR - no entry x"),
                            ((str(ALLOW_SSL), "0"), "ERROR - could not cast window %d to choice" % ALLOW_SSL)):
            with self.subTest(args=args):
                self.assertEqual(reply, desk.hook("wxChoice.select", *args))
        self.assertEqual("2", self.pref(desk, "cachelife"))

    def test_certificate_box(self):
        desk, p = self.open_network()
        self.assertEqual(0, self.checked(desk, ALLOW_SSL))
        for want in ("1", "0", "1"):
            with self.subTest(want=want):
                self.assertEqual(int(want), self.click_box(desk, ALLOW_SSL))
                self.wait_prefs(desk, {"ignoresslcheck": want})


class CacheTest(NetworkCase):
    def fill_cache(self, desk):
        cache = self.cache_dir(desk)
        files = [os.path.join(cache, "blobs", "b1"), os.path.join(cache, "trash", "a", "t1"),
                 os.path.join(desk.env["ZELVO_LOG_DIR"], "x.tar.gz")]
        for f in files:
            os.makedirs(os.path.dirname(f), exist_ok=True)
            with open(f, "w") as out:
                out.write("cached")
        return files

    def test_clear_now_empties_the_cache_around_a_stopped_worker(self):
        for worker, calls in ((True, ["owner: running 1", "owner: kill 0", "owner: spawn"]),
                              (False, ["owner: running 0"])):
            with self.subTest(worker=worker):
                desk, p = self.open_network(*(["--controlpanel=worker"] if worker else []))
                files = self.fill_cache(desk)
                desk.click(CLEAR_CACHE)
                desk.wait_until(lambda: not any(os.path.exists(f) for f in files)
                                and len(self.owner_calls(desk, p)) == 1 + len(calls)
                                and not [w for w in desk.dumpall() if w["label"] == "Purging Cache"],
                                what="the purge's end (%r)" % self.owner_calls(desk, p))
                self.assertEqual(["owner: new panel"] + calls, self.owner_calls(desk, p))
                self.assertIn("removing '%s'" % files[2], self.log(desk))
                self.assertTrue(os.path.isdir(os.path.join(self.cache_dir(desk), "blobs")),
                                "the folders stay, emptied")
                self.assertFalse(os.path.exists(desk.question_path()), "a purge shows no message")
                desk.close()

    def test_right_double_click_opens_the_cache_folder(self):
        desk, p = self.open_network()
        x, y, h, w = self.w(desk, CLEAR_CACHE)["pos"]
        desk._x("xdotool", "mousemove", "--sync", str(x + w // 2), str(y + h // 2), "click", "--repeat", "2",
                "--delay", "50", "3")
        desk.wait_until(lambda: desk.opened(), what="the file manager")
        self.assertEqual([["xdg-open", self.cache_dir(desk)]], desk.opened())
        self.assertEqual(["owner: new panel"], self.owner_calls(desk, p), "no purge")


class ProxyTest(NetworkCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service("--proxy")

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def dialogs(self, desk):
        return proxy_dialogs(desk)

    def dialog(self, desk):
        return self.by_id(self.dialogs(desk)[-1])

    def click_in_dialog(self, desk, wid):
        """A click on the dialog's own window wid: the panel's pages use
        some of the same ids."""
        x, y, h, w = desk.find(wid, self.dialogs(desk)[-1:])["pos"]
        desk.click_at(x + w // 2, y + h // 2)

    def test_configure_opens_the_dialog_and_a_good_proxy_is_saved(self):
        env = dict(self.svc.ready["env"], ZELVO_CAINFO=self.svc.ready["ca"])
        desk, p = self.open_network(**env)
        desk.click(CONFIGURE)
        desk.wait_until(lambda: self.dialogs(desk), what="the proxy dialog")
        d = self.dialogs(desk)[-1]
        self.assertEqual(("ProxySettings", "ID_PROXYSETTINGS", "Proxy Settings"), (d["class"], d["name"], d["label"]))
        # The dialog's ids come first: its choice, not a label of the panel.
        self.assertEqual("ERROR - could not cast window %d to choice" % PROXY_SERVER,
                         desk.hook("wxChoice.select", str(PROXY_SERVER), "0"))
        self.assertEqual("ERROR - no entry 5", desk.hook("wxChoice.select", str(PROXY_TYPE), "5"))
        self.assertEqual("OK", desk.hook("wxChoice.select", str(PROXY_TYPE), "2"))
        self.assertEqual("http", self.dialog(desk)[PROXY_TYPE]["value"])
        port = str(self.svc.ready["hosts"]["proxy"])
        self.assertEqual("OK", desk.hook("wxTextCtrl.type", str(PROXY_SERVER), "127.0.0.1"))
        self.assertEqual("OK", desk.hook("wxTextCtrl.type", str(PROXY_PORT), port))
        self.click_in_dialog(desk, PROXY_APPLY)
        desk.wait_until(lambda: SAVED in [w["label"] for w in self.dialog(desk).values()], what="the saved status")
        self.wait_prefs(desk, {"proxytype": "http", "proxyhost": "127.0.0.1", "proxyport": port,
                               "ignoresslcheck": "0"})
        # The certificate setting the test ran with reached the panel's box.
        self.assertEqual(0, self.checked(desk, ALLOW_SSL))
        self.click_in_dialog(desk, PROXY_CLOSE)
        desk.wait_until(lambda: not [w for w in desk.dumpall() if w["class"] == "ProxySettings"],
                        what="the dialog destroyed")
        # Opened again: a fresh dialog with the stored settings.
        desk.click(CONFIGURE)
        desk.wait_until(lambda: self.dialogs(desk), what="the proxy dialog again")
        self.assertEqual(("http", "127.0.0.1"), (self.dialog(desk)[PROXY_TYPE]["value"],
                                                 self.dialog(desk)[PROXY_SERVER]["value"]))
        self.assertEqual(1, len([w for w in desk.dumpall() if w["class"] == "ProxySettings"]))


if __name__ == "__main__":
    unittest.main()
