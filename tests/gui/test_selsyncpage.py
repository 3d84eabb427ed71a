"""The control panel's Advanced page in zelvo-hookhost --controlpanel=tray:
the panel over a real tray icon whose worker is the stand-in
(fakeworker.py), remote folders stored with zelvo-probe state-remote-put
and folders made on disk, the tree read with dumpall and driven with the
hook's treelist commands, Apply and Reset clicked with xdotool, and cfg.db
read back."""
import json
import os
import sqlite3
import sys
import unittest

import standin
from desk import BUILD, HERE, HOOKHOST, Desk
from test_controlpanel import ControlPanelCase

sys.path.insert(0, os.path.join(os.path.dirname(HERE), "py"))
from proberun import run_probe  # noqa: E402

FAKEWORKER = os.path.join(HERE, "fakeworker.py")
BIN = os.path.join(BUILD, "bin")
TITLE = "Zelvo Control Panel"
TOP = "Home Files"
NOTEBOOK, SELSYNC, TREE, APPLY, RESET = 10003, 10016, 10043, 10044, 5111
STATIC = 5105
PREFERENCES = 20401
NOTICE = "These settings may have changed after the upgrade. Please verify them and then click Apply."
WORKER = "zelvo-worker.exe"
UN, ON, MID = 0, 1, 2


class SelSyncPageCase(ControlPanelCase):
    def open(self, remote=(), dirs=(), excluded=(), included=()):
        """The host with its tray icon (the stand-in worker running) and the
        panel opened on the Advanced page. remote: rows below the sync root
        {"id", "pid", "label", "filetype"}; excluded, included: the lists an
        earlier Apply or an older version stored."""
        desk = Desk(self, tray=True, OVERRIDE_isready="1", OVERRIDE_helpercmd=os.path.relpath(FAKEWORKER, BIN),
                    OVERRIDE_defaultfoldername=TOP)
        desk.__enter__()
        self.addCleanup(desk.close)
        self.addCleanup(standin.kill_all, desk.env["ZELVO_LOG_DIR"])
        desk.sync = os.path.join(desk.base, "Zelvo")
        desk.env["OVERRIDE_sharedfolder"] = desk.sync
        for d in ("", *dirs):
            os.makedirs(os.path.join(desk.sync, d), exist_ok=True)
        rows = [{"id": 1, "pid": 0, "label": "", "filetype": 2, "active": 1}]
        rows += [dict(active=1, **r) for r in remote]
        page = os.path.join(desk.base, "remote.json")
        with open(page, "w") as f:
            json.dump(rows, f)
        r = run_probe("state-remote-put", page, env=desk.env)
        self.assertEqual(0, r.returncode, r.stderr[-2000:])
        db = sqlite3.connect(self.cfgdb(desk))
        with db:
            for table, paths in (("selsyncexcpaths", excluded), ("selsyncincpaths", included)):
                db.execute(f"DELETE FROM {table}")
                db.executemany(f"INSERT INTO {table} (path) VALUES (?)", [(p,) for p in paths])
        db.close()
        # The panel remembers the Advanced page.
        tmp = os.path.join(desk.base, "tmp")
        os.makedirs(tmp)
        with open(os.path.join(tmp, "currtab.orvane.cp"), "w") as f:
            f.write("4")
        p = desk.start("--controlpanel=tray", program=HOOKHOST, TMPDIR=tmp)
        desk.wait_until(lambda: "host ready" in desk.output(p) or p.poll() is not None, what="the host's start")
        self.assertIsNone(p.poll(), desk.output(p))
        desk.wait_hook(p)
        desk.wait_until(lambda: self.workers(desk), what="the stand-in worker")
        desk.click(PREFERENCES)
        desk.window(TITLE)
        desk.wait_until(lambda: self.control(desk, TREE).get("visible"), what="the tree on the screen")
        return desk, p

    def stored(self, desk, table="selsyncexcpaths"):
        db = sqlite3.connect("file:%s?mode=ro" % self.cfgdb(desk), uri=True)
        try:
            return sorted(row[0] for row in db.execute(f"SELECT path FROM {table}"))
        finally:
            db.close()

    @staticmethod
    def workers(desk):
        return standin.of(desk.env["ZELVO_LOG_DIR"], WORKER)

    def control(self, desk, wid):
        """The record of the panel's window wid; {} while there is no panel."""
        panel = self.panel(desk)
        return self.by_id(panel).get(wid, {}) if panel else {}

    def items(self, desk):
        return [tuple(i) for i in self.control(desk, TREE)["items"]]

    def hook_ok(self, desk, *cmd):
        self.assertEqual("OK", desk.hook(*cmd), cmd)

    @staticmethod
    def owner_calls(desk, p):
        return [line for line in desk.output(p).splitlines() if line.startswith("owner: ")]

    @staticmethod
    def owner_times(desk, p, call):
        return [float(line.split()[1]) for line in desk.output(p).splitlines()
                if line.startswith("owner-at: ") and line.split()[2] == call]

    @staticmethod
    def log(desk):
        """The text of the log files."""
        logdir, text = desk.env["ZELVO_LOG_DIR"], ""
        for name in sorted(n for n in os.listdir(logdir) if n.endswith(".log")):
            with open(os.path.join(logdir, name), errors="replace") as f:
                text += f.read()
        return text

    def apply(self, desk):
        """A real click on Apply, once it is enabled; returns when the page
        disabled it again."""
        self.assertEqual(1, self.control(desk, APPLY)["enabled"], "Apply is enabled")
        desk.click(APPLY)
        desk.wait_until(lambda: self.control(desk, APPLY)["enabled"] == 0, what="Apply done")


class TreeTest(SelSyncPageCase):
    def test_remote_and_local_folders_make_one_sorted_tree(self):
        remote = [
            {"id": 40, "pid": 1, "label": "Foo", "filetype": 2},
            {"id": 41, "pid": 40, "label": "inner", "filetype": 2},
            {"id": 42, "pid": 1, "label": "docs", "filetype": 2},
            {"id": 43, "pid": 1, "label": "Photos", "filetype": 2},
            {"id": 44, "pid": 43, "label": "2019", "filetype": 2},
            {"id": 45, "pid": 1, "label": "file.txt", "filetype": 1},
        ]
        desk, p = self.open(remote, dirs=("foo", "Bar", "apple/core", "Empty", "Zelvo.Cache/blobs"))
        # The top item is the folder's name, checked; below it, sorted
        # ignoring case, remote "Foo" and local "foo" as one item, and a
        # subfolder already there wherever there are subfolders (an
        # expander, before any expansion).
        self.assertEqual([(0, TOP, ON), (1, "apple", ON), (2, "core", ON), (1, "Bar", ON), (1, "docs", ON),
                          (1, "Empty", ON), (1, "Foo", ON), (2, "inner", ON), (1, "Photos", ON), (2, "2019", ON)],
                         self.items(desk))
        self.assertEqual((0, 1, 1), (self.control(desk, APPLY)["enabled"], self.control(desk, APPLY)["visible"],
                                     self.control(desk, RESET)["enabled"]))
        self.assertEqual(4, self.control(desk, NOTEBOOK)["selection"])
        notice = [w for w in self.control(desk, SELSYNC)["kids"] if w["id"] == STATIC]
        self.assertEqual([0], [w["visible"] for w in notice], "the upgrade notice is hidden")

        # The top item's box changes nothing.
        before = self.items(desk)
        self.hook_ok(desk, "treelist.check", str(TREE), "0")
        self.assertEqual(before, self.items(desk))
        self.assertEqual(0, self.control(desk, APPLY)["enabled"])

        # A folder without subfolders expands to nothing; once it has one,
        # the next expansion fetches it (it was never built).
        self.hook_ok(desk, "treelist.expand", str(TREE), "Empty/")
        self.assertEqual(before, self.items(desk))
        os.makedirs(os.path.join(desk.sync, "Empty", "New", "deeper"))
        self.hook_ok(desk, "treelist.expand", str(TREE), "Empty/")
        after = self.items(desk)
        at = after.index((1, "Empty", ON))
        self.assertEqual([(2, "New", ON), (3, "deeper", ON)], after[at + 1:at + 3])
        desk.shot("tree")


class ApplyTest(SelSyncPageCase):
    def test_apply_stores_the_exclusion_and_restarts_the_worker(self):
        desk, p = self.open(dirs=("Photos/2019", "Photos2", "Docs"))
        (old,) = self.workers(desk)
        self.hook_ok(desk, "treelist.check", str(TREE), "Photos/", "0")
        items = self.items(desk)
        self.assertIn((1, "Photos", UN), items)
        self.assertIn((2, "2019", UN), items)
        self.assertIn((1, "Photos2", ON), items)
        self.assertEqual([], self.stored(desk), "nothing stored before Apply")
        self.apply(desk)
        self.assertEqual(["Photos/"], self.stored(desk))
        desk.wait_until(lambda: len(self.workers(desk)) == 2, what="a new stand-in worker")
        new = self.workers(desk)[1]
        self.assertNotEqual(old["pid"], new["pid"])
        self.assertFalse(standin.alive(old["pid"]), "the old worker was stopped")
        self.assertTrue(standin.alive(new["pid"]))
        self.assertEqual(["owner: new panel", "owner: running 1", "owner: kill 0", "owner: kill 0", "owner: spawn"],
                         self.owner_calls(desk, p))
        (first, _), (spawn,) = self.owner_times(desk, p, "kill"), self.owner_times(desk, p, "spawn")
        self.assertGreaterEqual(spawn - first, 1.99, "two pauses of a second before the new worker")
        self.assertIn("kill worker process", self.log(desk))
        self.assertIn((1, "Photos", UN), self.items(desk), "Apply keeps the tree as it is")

    def test_checking_inside_an_excluded_folder_then_reset(self):
        desk, p = self.open(dirs=("A/B/x", "A/C", "D"), excluded=("A/",))
        self.assertEqual([(0, TOP, ON), (1, "A", UN), (2, "B", UN), (2, "C", UN), (1, "D", ON)], self.items(desk))
        self.hook_ok(desk, "treelist.expand", str(TREE), "A/")
        self.hook_ok(desk, "treelist.check", str(TREE), "A/B/", "1")
        self.assertEqual([(0, TOP, ON), (1, "A", MID), (2, "B", ON), (3, "x", ON), (2, "C", UN), (1, "D", ON)],
                         self.items(desk))
        self.apply(desk)
        self.assertEqual(["A/C/"], self.stored(desk))

        # Unchecking the last checked subfolder leaves the folder
        # undetermined: its own files still sync.
        self.hook_ok(desk, "treelist.check", str(TREE), "A/B/", "0")
        self.assertEqual([(0, TOP, ON), (1, "A", MID), (2, "B", UN), (3, "x", UN), (2, "C", UN), (1, "D", ON)],
                         self.items(desk))
        self.assertEqual(1, self.control(desk, APPLY)["enabled"])
        # Reset goes back to what is stored, and to nothing to apply.
        desk.click(RESET)
        desk.wait_until(lambda: self.control(desk, APPLY)["enabled"] == 0, what="Reset done")
        self.assertEqual([(0, TOP, ON), (1, "A", MID), (2, "B", ON), (2, "C", UN), (1, "D", ON)], self.items(desk))
        self.assertEqual(["A/C/"], self.stored(desk))

    def test_an_older_include_list_shows_the_notice_until_applied(self):
        desk, p = self.open(dirs=("Docs/A", "Music"), excluded=("Music/",), included=("Docs/",))
        (notice,) = [w for w in self.control(desk, SELSYNC)["kids"] if w["id"] == STATIC]
        self.assertEqual((1, "#ff0000"), (notice["visible"], notice["fg"]))
        # Wrapped: the line breaks show as "_" in the dump.
        self.assertEqual(NOTICE, notice["label"].replace("_", " "))
        self.assertNotEqual(NOTICE, notice["label"])
        self.assertEqual(1, self.control(desk, APPLY)["enabled"], "Apply asks to be clicked at once")
        self.assertEqual([(0, TOP, ON), (1, "Docs", ON), (2, "A", ON), (1, "Music", UN)], self.items(desk))
        desk.shot("notice")
        self.apply(desk)
        self.assertEqual(["Music/"], self.stored(desk))
        self.assertEqual([], self.stored(desk, "selsyncincpaths"))
        (notice,) = [w for w in self.control(desk, SELSYNC)["kids"] if w["id"] == STATIC]
        self.assertEqual(0, notice["visible"])
        desk.wait_until(lambda: len(self.workers(desk)) == 2, what="a new stand-in worker")

    def test_a_refused_save_says_why(self):
        # A folder name with a line break is listed but can never be stored;
        # it reaches the list as the unchecked sibling of a checked folder.
        desk, p = self.open(dirs=("P/ok", "P/a\nb", "Q"))
        self.hook_ok(desk, "treelist.check", str(TREE), "P/", "0")
        self.hook_ok(desk, "treelist.expand", str(TREE), "P/")
        self.hook_ok(desk, "treelist.check", str(TREE), "P/ok/", "1")
        desk.click(APPLY)
        q = desk.question()["modal"]
        desk.shot("not-saved")
        self.assertEqual(("Selective Sync", "Your selective sync choice was not saved."), (q["title"], q["msg"]))
        # The question shows quotes and line breaks as "_".
        self.assertIn("folder _P/a?b_ cannot be stored", q["extmsg"])
        self.assertIn("Rename the folder, then click Apply again.", q["extmsg"])
        desk.answer("ok")
        desk.wait_until(lambda: not os.path.exists(desk.question_path()), what="the message answered")
        self.assertEqual([], self.stored(desk))
        self.assertEqual(1, self.control(desk, APPLY)["enabled"], "Apply stays enabled: nothing was stored")
        desk.wait_until(lambda: len(self.workers(desk)) == 2, what="the worker started again")

    def test_apply_while_paused_leaves_the_worker_alone(self):
        desk, p = self.open(dirs=("Docs", "Music"))
        (old,) = self.workers(desk)
        self.assertEqual("OK", desk.hook("icon.pause"))
        desk.wait_until(lambda: not standin.alive(old["pid"]), what="the paused worker gone")
        self.hook_ok(desk, "treelist.check", str(TREE), "Docs/", "0")
        self.apply(desk)
        self.assertEqual(["Docs/"], self.stored(desk))
        self.assertEqual(["owner: new panel", "owner: running 0"], self.owner_calls(desk, p))
        self.assertEqual([old], self.workers(desk), "no worker started")
        self.assertNotIn("kill worker process", self.log(desk))


if __name__ == "__main__":
    unittest.main()
