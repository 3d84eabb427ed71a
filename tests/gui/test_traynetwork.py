"""The Network page in the control panel the running tray opens: the month's
use beside the monthly limits as the panel's refresh shows it (stats.db
against the limits), and a proxy saved from "Configure..." restarting the
tray's worker (the stand-in fakeworker.py) with a pause between the old
one's end and the new one's start."""
import os
import sqlite3
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desk import HERE  # noqa: E402
from test_trayicon import RUNNING, alive  # noqa: E402
from test_traypanel import WORKER, TrayPanelCase  # noqa: E402
from test_networkpage import (CONFIGURE, DOWN_LIMIT, NETWORK_PAGE, PROXY_APPLY, PROXY_PORT, PROXY_SERVER,  # noqa: E402
                              PROXY_TYPE, SAVED, UP_LIMIT, proxy_dialogs)
from test_controlpanel import read_pref, records  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(HERE), "..", "tools", "service", "tests"))
from svc import Service  # noqa: E402

MB = 1048576
RED = "#ff0000"
UNLIMITED = 5  # the limit boxes' last entry


class TrayNetworkCase(TrayPanelCase):
    def open_network(self, desk):
        # The window opens on the page it remembers.
        with open(os.path.join(desk.env["TMPDIR"], "currtab.orvane.cp"), "w") as f:
            f.write(str(NETWORK_PAGE))
        panel = self.open_panel(desk)
        desk.wait_until(lambda: desk.find(CONFIGURE, self.panels(desk))["visible"], what="the Network page")
        return panel

    def panel_click(self, desk, wid):
        """A click on the panel's own window wid (a dialog may share ids)."""
        x, y, h, w = desk.find(wid, self.panels(desk))["pos"]
        desk.click_at(x + w // 2, y + h // 2)

    def pref(self, desk, name):
        return read_pref(self.confdb(desk, "cfg.db"), name)

    def wait_prefs(self, desk, want):
        desk.wait_until(lambda: {k: self.pref(desk, k) for k in want} == want,
                        what="prefs %r" % (want,))


class MonthlyUseTest(TrayNetworkCase):
    def used(self, desk):
        """The two value labels after the "Used: " labels (upload first), and
        the default colour those labels have."""
        rows = list(records(self.panels(desk)))
        at = [i for i, w in enumerate(rows) if w["label"] == "Used: "]
        self.assertEqual(2, len(at), "an upload and a download label")
        return rows[at[0] + 1], rows[at[1] + 1], rows[at[0]]["fg"]

    def set_io(self, desk, up, down):
        with sqlite3.connect(self.confdb(desk, "stats.db")) as db:
            db.execute("DELETE FROM networkio")
            db.execute("INSERT INTO networkio VALUES (date('now'), ?, ?)", (up, down))

    def wait_used(self, desk, want):
        """Waits until the labels show want: ((text, red, help) for upload,
        the same for download); help None: not looked at, "": none."""
        seen = []

        def shows():
            up, down, plain = self.used(desk)
            seen[:] = [(up.get("label"), up.get("fg"), up.get("help")),
                       (down.get("label"), down.get("fg"), down.get("help")), plain]
            for (text, red, help_), got in zip(want, seen[:2]):
                if got[0] != text or got[1] != (RED if red else plain) or (help_ is not None and (got[2] or "") != help_):
                    return False
            return True
        try:
            desk.wait_until(shows, what="the used labels %r" % (want,))
        except AssertionError:
            self.fail("the used labels: want %r, saw %r" % (want, seen))

    def test_use_against_the_limits(self):
        desk = self.desk()
        self.init_stats(desk, 0)  # the databases, with no traffic yet
        self.set_prefs(desk, uploadlimitmb=1000, downloadlimitmb=1000)
        p = self.start(desk)
        self.wait_icon(desk, p, lambda s: s["timers"] == RUNNING, "the running timers")
        self.open_network(desk)
        _, _, plain = self.used(desk)
        self.assertNotEqual(RED, plain)
        # uploaded, downloaded -> (text, red, help) of each label; the limits
        # are 1000 MB each. (A failed case ends the test: each wait is long.)
        for up, down, want in (
                (980 * MB, 950 * MB, (("98.0%", True, "980MB uploaded"), ("95.0%", False, "950MB downloaded"))),
                (950 * MB, 980 * MB, (("95.0%", False, "950MB uploaded"), ("98.0%", True, "980MB downloaded"))),
                (980 * MB, 980 * MB, (("98.0%", True, "980MB uploaded"), ("98.0%", True, "980MB downloaded")))):
            self.set_io(desk, up, down)
            self.wait_used(desk, want)
        desk.shot("tray-network-used")

        # Both limits removed in the panel: the amounts in the default
        # colour at the next tick, and no help text left from the limit.
        for box in (UP_LIMIT, DOWN_LIMIT):
            self.assertEqual("OK", desk.hook("wxChoice.select", str(box), str(UNLIMITED)))
        self.wait_used(desk, (("980.0 MB", False, ""), ("980.0 MB", False, "")))
        for up, down, want in ((0, 0, (("-", False, None), ("-", False, None))),
                               (1536, 0, (("1.5 KB", False, None), ("-", False, None))),
                               (0, 1536, (("-", False, None), ("1.5 KB", False, None)))):
            self.set_io(desk, up, down)
            self.wait_used(desk, want)
        self.assertFalse(os.path.exists(desk.question_path()), "no message")


class DeathWatch(threading.Thread):
    """Notes the first moment pid is seen ended (never before it ended)."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.ended, self.stop = pid, None, threading.Event()

    def run(self):
        while not self.stop.is_set():
            if not alive(self.pid):
                self.ended = time.time()
                return
            time.sleep(0.002)


class ProxyRestartTest(TrayNetworkCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service("--proxy")

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def dialogs(self, desk):
        return proxy_dialogs(desk)

    def in_dialog(self, desk, wid):
        return desk.find(wid, self.dialogs(desk)[-1:])

    def test_saved_proxy_restarts_the_worker(self):
        desk = self.desk(**dict(self.svc.ready["env"], ZELVO_CAINFO=self.svc.ready["ca"]))
        p = self.start(desk)
        self.wait_icon(desk, p, lambda s: s["timers"] == RUNNING, "the running timers")
        (old,) = self.running(desk, WORKER)
        self.open_network(desk)
        self.panel_click(desk, CONFIGURE)
        desk.wait_until(lambda: self.dialogs(desk), what="the proxy dialog")
        port = str(self.svc.ready["hosts"]["proxy"])
        self.assertEqual("OK", desk.hook("wxChoice.select", str(PROXY_TYPE), "2"))
        self.assertEqual("OK", desk.hook("wxTextCtrl.type", str(PROXY_SERVER), "127.0.0.1"))
        self.assertEqual("OK", desk.hook("wxTextCtrl.type", str(PROXY_PORT), port))
        watch = DeathWatch(old["pid"])
        watch.start()
        self.addCleanup(watch.stop.set)
        x, y, h, w = self.in_dialog(desk, PROXY_APPLY)["pos"]
        desk.click_at(x + w // 2, y + h // 2)
        desk.wait_until(lambda: SAVED in [r["label"] for r in records(self.dialogs(desk))], what="the saved status")
        self.wait_prefs(desk, {"proxytype": "http", "proxyhost": "127.0.0.1", "proxyport": port})
        desk.wait_until(lambda: len(self.of(desk, WORKER)) == 2, what="the new worker")
        (_, new) = self.of(desk, WORKER)
        self.assertFalse(alive(old["pid"]), "the old worker still runs")
        self.assertTrue(alive(new["pid"]), "the new worker runs")
        watch.join(10)
        self.assertIsNotNone(watch.ended)
        self.assertGreaterEqual(new["time"] - watch.ended, 0.5, "the new worker started too soon after the old end")
        self.assertEqual(0, self.in_dialog(desk, PROXY_APPLY)["enabled"], "Apply disabled again")
        self.assertEqual([new["pid"]], [r["pid"] for r in self.running(desk, WORKER)])


def load_tests(loader, tests, pattern):
    """Only this file's tests (the base classes' run in their own files)."""
    suite = unittest.TestSuite()
    for cls in (MonthlyUseTest, ProxyRestartTest):
        suite.addTests(cls(n) for n in loader.getTestCaseNames(cls) if n in cls.__dict__)
    return suite


if __name__ == "__main__":
    unittest.main()
