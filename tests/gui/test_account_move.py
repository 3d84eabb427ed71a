"""The control panel's Account page and the move of the sync folder, in
zelvo-hookhost --controlpanel: the password change against the service
emulator with a provisioned fixture account, the local password checks,
the uninstall question, and "Change" on the Options page with the hook
answering the folder chooser, on one file system and (as root, in a private
mount namespace) onto a tmpfs, with a copy program of the test's own."""
import json
import os
import shutil
import stat
import sys
import unittest

from desk import ANSWER, HERE, HOOKHOST, Desk, main

sys.path.insert(0, os.path.join(os.path.dirname(HERE), "..", "tools", "service", "tests"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "..", "tools", "service"))
from proberun import run_probe  # noqa: E402
from svc import Service  # noqa: E402

PASSWD1, PASSWD2, SUBMIT, GENERATE, UNINSTALL = 10020, 10004, 10022, 10021, 10050
SHAREFOLDER, CHANGE = 10018, 10019
ACCOUNT = 10005
STATIC = 5105
PREFERENCES = 20401
TITLE = "Zelvo Control Panel"
BOM = "\ufeff"
BAD_TARGET = ("Target folder_ _  {chosen}_ _is inside your current Zelvo folder. Please select a folder that is "
              "outside_ _  {current}")


def records(windows):
    for w in windows:
        yield w
        yield from records(w["kids"])


class PanelCase(unittest.TestCase):
    svc = None

    def open(self, folder=None, program=HOOKHOST, prefix=(), env=None, prefs=None, page=None):
        """The host with its panel opened; the sync folder is folder (made
        here) or <base>/a/Zelvo; page: the notebook page to open on."""
        env = dict(env or {})
        if self.svc:
            env.update(self.svc.ready["env"], ZELVO_CAINFO=self.svc.ready["ca"])
        desk = Desk(self, **env)
        desk.__enter__()
        self.addCleanup(desk.close)
        self.folder = folder or os.path.join(desk.base, "t", "a", "Zelvo")
        os.makedirs(self.folder, exist_ok=True)
        tmp = os.path.join(desk.base, "tmp")
        os.makedirs(tmp)
        if page is not None:
            with open(os.path.join(tmp, "currtab.orvane.cp"), "w") as f:
                f.write(str(page))
        if prefs is not None:
            self.assertEqual(0, run_probe("init", env=desk.env).returncode)
            for k, v in dict(prefs, isready="1", sharedfolder=self.folder).items():
                r = run_probe("opt-set", k, str(v), env=desk.env)
                self.assertEqual(0, r.returncode, r.stderr)
            extra = {}
        else:
            extra = dict(OVERRIDE_isready="1", OVERRIDE_sharedfolder=self.folder)
        if "PREPEND_PATH" in env:
            extra["PATH"] = env["PREPEND_PATH"] + os.pathsep + desk.env["PATH"]
        p = desk.start(*prefix, *(["--controlpanel"] if not prefix else []), program=program, TMPDIR=tmp,
                       **extra)
        desk.wait_until(lambda: "host ready" in desk.output(p) or p.poll() is not None, what="the host's start")
        self.assertIsNone(p.poll(), desk.output(p))
        desk.wait_hook(p)
        desk.click(PREFERENCES)
        desk.window(TITLE)
        desk.wait_until(lambda: self.panel(desk) and self.panel(desk)["visible"], what="the panel on the screen")
        return desk, p

    @staticmethod
    def panel(desk):
        found = [w for w in desk.dumpall() if w["class"] == "ControlPanel"]
        return found[-1] if found else None

    def w(self, desk):
        return {w["id"]: w for w in records([self.panel(desk)])}

    def ask(self, desk, answer=None):
        """The pending question (its modal record); answered when told."""
        q = desk.question()["modal"]
        if answer is not None:
            self.reply(desk, answer)
        return q

    @staticmethod
    def reply(desk, answer):
        """Answers and waits until the program took the answer (the next
        question may follow at once under the same name)."""
        desk.answer(answer)
        path = os.path.join(desk.env["ZELVO_LOG_DIR"], ANSWER)
        desk.wait_until(lambda: not os.path.exists(path), what="the answer taken")

    def no_question(self, desk, p):
        """Nothing asked: a round trip through the host's queue first."""
        before = desk.output(p).count("owner: raise panel")
        desk.click(PREFERENCES)
        desk.wait_until(lambda: desk.output(p).count("owner: raise panel") > before, what="the round trip")
        self.assertFalse(os.path.exists(desk.question_path()), desk.output(p)[-1500:])

    @staticmethod
    def owner_calls(desk, p):
        return [line[7:] for line in desk.output(p).splitlines() if line.startswith("owner: ")]


class PasswordTest(PanelCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        shutil.rmtree(cls.svc.dir, ignore_errors=True)

    def account(self):
        email = "pw-%s@example.com" % self._testMethodName[-20:].replace("_", "-")
        fixture = self.svc.admin("POST", "/_admin/fixture/account", {"email": email, "password": "Old-passw0rd"})
        return email, fixture["prefs"]

    def fill(self, desk, p1, p2):
        for wid, value in ((PASSWD1, p1), (PASSWD2, p2)):
            self.assertEqual("OK", desk.hook("wxTextCtrl.overwrite", str(wid), value))

    def test_change_against_the_service(self):
        email, prefs = self.account()
        desk, p = self.open(prefs=prefs, page=1)
        w = self.w(desk)
        self.assertEqual(prefs["username"], self.username(w))
        self.assertIn("1.3.14 (1)", [k["label"] for k in records([w[ACCOUNT]])])
        since = self.svc.last_seq()
        for wid in (PASSWD1, PASSWD2):
            self.assertEqual("OK", desk.hook("wxTextCtrl.type", str(wid), "Abcdefg1"))
        self.assertEqual("Strong", self.strength(desk))
        before = set(desk.shown())
        desk.click(SUBMIT)
        # The busy window ("Contacting server ..." inside, no title) stays
        # at least half a second.
        desk.wait_until(lambda: [w for w in set(desk.shown()) - before if not desk.window_name(w).strip()],
                        what="the busy window")
        desk.shot("busy")
        q = self.ask(desk)
        self.assertEqual(("Success", "Your password has been changed."), (q["title"], q["msg"]))
        self.reply(desk, "ok")
        desk.wait_until(lambda: self.w(desk)[PASSWD1]["value"] == "" and self.w(desk)[PASSWD2]["value"] == "",
                        what="both fields emptied")
        self.assertEqual("", self.strength(desk))
        sent = [e for e in self.svc.log(since=since) if e.get("command") == "changepassword"]
        self.assertEqual(1, len(sent), sent)
        body = sent[0]["body"]
        self.assertEqual(["enc_password_b64", "enc_priv_key_b64", "enc_meta_key_b64", "device_sig_b64", "userpass"],
                         list(body))
        self.assertTrue(body["userpass"].startswith("$2a$"), body["userpass"][:4])
        self.svc.admin("POST", "/_admin/fixture/unlock", {"email": email, "password": "Abcdefg1"})

    @staticmethod
    def username(w):
        # The first label after "Username:".
        labels = [k for k in records([w[ACCOUNT]]) if k["id"] == STATIC]
        names = [k["label"] for k in labels]
        return labels[names.index("Username:") + 1]["label"]

    def strength(self, desk):
        labels = [k["label"] for k in records([self.w(desk)[ACCOUNT]])
                  if k["id"] == STATIC and k["class"] == "wxStaticText"]
        return labels[labels.index("Confirm New Password:") + 1]

    def test_local_checks_send_nothing_and_the_service_refusal_shows(self):
        email, prefs = self.account()
        desk, p = self.open(prefs=prefs, page=1)
        error = "Password Error"
        cases = [
            ("", "", "Password cannot be empty.", error),
            ("a" * 7, "a" * 7, "Password should be at least 8 characters long.", error),
            ("a" * 101, "a" * 101, "Password cannot be longer than 100 characters.", "Password is too long"),
            (BOM + "Abcdef1", BOM + "Abcdef1", "Password should be at least 8 characters long.", error),
            ("Abcdefg1", "Abcdefg2", "Repeated password does not match New password.", error),
        ]
        since = self.svc.last_seq()
        for p1, p2, msg, caption in cases:
            with self.subTest(p1=p1[:12], n=len(p1)):
                self.fill(desk, p1, p2)
                desk.click(SUBMIT)
                q = self.ask(desk, "ok")
                self.assertEqual((caption, msg), (q["title"], q["msg"]))
                w = self.w(desk)
                # The hook shows a password field's value masked.
                self.assertEqual(("*" * len(p1), "*" * len(p2)), (w[PASSWD1]["value"], w[PASSWD2]["value"]))
        self.assertEqual([], [e for e in self.svc.log(since=since) if e.get("command") == "changepassword"])

        # Refused by the service: its text, the fields kept.
        self.svc.admin("POST", "/_admin/knobs", {"changepassword_enabled": False})
        self.addCleanup(self.svc.admin, "POST", "/_admin/knobs", {"changepassword_enabled": True})
        self.fill(desk, BOM + "Abcdefg1", "Abcdefg1")
        desk.click(SUBMIT)
        q = self.ask(desk, "ok")
        self.assertEqual("Password Error", q["title"])
        self.assertTrue(q["msg"], q)
        self.assertEqual("*" * 9, self.w(desk)[PASSWD1]["value"])
        sent = [e for e in self.svc.log(since=since) if e.get("command") == "changepassword"]
        self.assertEqual(1, len(sent))

        # Exactly 8 and exactly 100 characters, and a mark before 8, pass
        # and are sent (the mark dropped).
        self.svc.admin("POST", "/_admin/knobs", {"changepassword_enabled": True})
        for value in ("Abcdefg1", "B" + "c" * 98 + "1"):
            with self.subTest(n=len(value)):
                self.fill(desk, value, value)
                desk.click(SUBMIT)
                q = self.ask(desk, "ok")
                self.assertEqual("Success", q["title"])
                self.svc.admin("POST", "/_admin/fixture/unlock", {"email": email, "password": value})
        self.fill(desk, BOM + "Zyxwvut9", "Zyxwvut9")
        desk.click(SUBMIT)
        self.assertEqual("Success", self.ask(desk, "ok")["title"])
        self.svc.admin("POST", "/_admin/fixture/unlock", {"email": email, "password": "Zyxwvut9"})


class ExportTest(PanelCase):
    ROOT, VAULT = 100, 105

    def open_with_rows(self, n):
        desk, p = self.open(prefs={"rootsyncid": self.ROOT, "websyncid": self.VAULT}, page=1)
        rows = [{"id": self.ROOT, "pid": 0, "label": "", "filetype": 2, "active": 1},
                {"id": self.VAULT, "pid": 0, "label": "vault", "filetype": 2, "active": 1}]
        rows += [{"id": 1000 + i, "pid": self.ROOT, "label": "f%03d.txt" % i, "filetype": 1, "active": 1,
                  "size": i} for i in range(n)]
        page = os.path.join(desk.base, "rows.json")
        with open(page, "w") as f:
            json.dump(rows, f)
        r = run_probe("state-remote-put", page, env=desk.env)
        self.assertEqual(0, r.returncode, r.stderr)
        return desk, p

    def reports(self):
        return sorted(n for n in os.listdir(self.folder) if n.startswith("zelvo-report-"))

    def test_generate_names_the_file_and_view_now_opens_it(self):
        desk, p = self.open_with_rows(300)
        desk.click(GENERATE)
        q = self.ask(desk)
        if q["title"] == "Incomplete Report":
            # The status block may still report the rows' arrival.
            self.reply(desk, "yes")
            q = self.ask(desk)
        self.reply(desk, "yes")
        self.assertEqual(1, len(self.reports()), (q, desk.output(p)[-1500:]))
        [name] = self.reports()
        self.assertRegex(name, r"^zelvo-report-\d{4}-\d{6}\.csv$")
        self.assertEqual(("Export Ready", "Report has been saved in__" + name), (q["title"], q["msg"]))
        with open(os.path.join(self.folder, name), "rb") as f:
            data = f.read()
        self.assertTrue(data.startswith(b"PATH,ID,SIZE,BASE"), data[:60])
        lines = data.split(b"\r\n")
        self.assertEqual(b"", lines[-1])
        self.assertEqual(300, len([line for line in lines if b"f" in line and b"Zelvo" in line]), lines[:3])
        self.assertNotIn(b"\n", b"".join(lines))
        desk.wait_until(lambda: desk.opened(), what="the report opened")
        self.assertEqual([["xdg-open", os.path.join(self.folder, name)]], desk.opened())

    def test_activity_asks_first_and_cancel_exports_nothing(self):
        desk, p = self.open_with_rows(3)
        r = run_probe("shm", "set", "localdirty", "1", env=desk.env)
        self.assertEqual(0, r.returncode, r.stderr)
        desk.click(GENERATE)
        q = self.ask(desk, "no")
        self.assertEqual("Incomplete Report", q["title"])
        self.assertTrue(q["msg"].startswith("Your Zelvo folder may not be up-to-date."), q)
        self.no_question(desk, p)
        self.assertEqual([], self.reports())
        # "Continue" exports; "Cancel" in the ready box opens nothing.
        desk.click(GENERATE)
        self.assertEqual("Incomplete Report", self.ask(desk, "yes")["title"])
        self.assertEqual("Export Ready", self.ask(desk, "no")["title"])
        self.assertEqual(1, len(self.reports()))
        self.no_question(desk, p)
        self.assertEqual([], desk.opened())


class UninstallTest(PanelCase):
    def test_no_changes_nothing_and_a_failed_hand_off_says_why_and_keeps_the_program(self):
        # A helper file the installation lacks: the hand-off fails, and a box
        # says which file.
        desk, p = self.open(env={"OVERRIDE_reinstallhelpercmds": "no-such-helper"}, page=1)
        missing = os.path.join(os.path.dirname(HOOKHOST), "no-such-helper")
        told = ("Uninstall Error", f"The uninstaller could not be started.__The file {missing} is missing.", ["ok"])
        for answer, box in (("no", None), ("yes", told)):
            with self.subTest(answer=answer):
                desk.click(UNINSTALL)
                q = self.ask(desk, answer)
                self.assertEqual(("Confirm Uninstall", "Are you sure you want to uninstall Zelvo from this computer?"),
                                 (q["title"], q["msg"]))
                if box:
                    q = self.ask(desk, "ok")
                    self.assertEqual(box, (q["title"], q["msg"], q["styledesc"]))
                self.no_question(desk, p)
                self.assertIsNone(p.poll())
                self.assertNotIn("stop", self.owner_calls(desk, p))

    def test_yes_hands_off_to_the_script_and_ends_the_program(self):
        # A copy of the installation, as the hand-off copies its files from
        # the program's own folder; the script records its argument.
        import tempfile
        base = tempfile.mkdtemp(prefix="inst-", dir=os.environ.get("ZELVO_TEST_TMP") or None)
        self.addCleanup(shutil.rmtree, base, True)
        inst = os.path.join(base, "bin")
        os.makedirs(inst)
        os.symlink(os.path.join(os.path.dirname(os.path.dirname(HOOKHOST)), "Resources"),
                   os.path.join(base, "Resources"))
        host = os.path.join(inst, "zelvo-hookhost")
        shutil.copy2(HOOKHOST, host)
        record = os.path.join(base, "record")
        with open(os.path.join(inst, "reinstall_apple.sh"), "w") as f:
            f.write('#!/bin/sh\necho "arg=$1" > "$RECORD.tmp"\nmv "$RECORD.tmp" "$RECORD"\n')
        os.chmod(os.path.join(inst, "reinstall_apple.sh"), 0o755)
        desk, p = self.open(program=host, env={"OVERRIDE_reinstallhelpercmds": "reinstall_apple.sh", "RECORD": record},
                            page=1)
        # The login item of this installation's tray program.
        tray = os.path.join(inst, "zelvo-taskbar.exe")
        open(tray, "w").close()
        os.chmod(tray, 0o755)
        entry = os.path.join(desk.env["XDG_CONFIG_HOME"], "autostart", "zelvo.desktop")
        os.makedirs(os.path.dirname(entry))
        with open(entry, "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Zelvo\nExec=%s\n" % tray)
        desk.click(UNINSTALL)
        self.assertEqual("Confirm Uninstall", self.ask(desk, "yes")["title"])
        self.assertEqual(0, desk.wait_exit(p), desk.output(p)[-1500:])
        self.assertEqual("stop", self.owner_calls(desk, p)[-1])
        desk.wait_until(lambda: os.path.exists(record), what="the script's record")
        with open(record) as f:
            self.assertEqual("arg=-", f.read().strip())
        self.assertFalse(os.path.exists(entry))


class MoveCase(PanelCase):
    def change(self, desk, answer):
        desk.click(CHANGE)
        q = self.ask(desk)
        self.assertEqual(("dirdialog", "Choose a new Zelvo folder"), (q["class"], q["title"]))
        self.reply(desk, answer)

    def move(self, desk, p, target_parent):
        self.change(desk, "ok:" + target_parent)
        q = self.ask(desk, "yes")
        self.assertEqual("Confirmation", q["title"])

    def pref(self, desk, name):
        r = run_probe("opt-get", name, env=desk.env)
        return r.stdout.strip() if r.returncode == 0 else None


class ChangeFolderTest(MoveCase):
    def test_choices_refused_or_dropped_before_anything_moves(self):
        desk, p = self.open(env={"OVERRIDE_defaultfoldername": "Zelvo"})
        t = os.path.dirname(os.path.dirname(self.folder))
        inside = os.path.join(self.folder, "sub")
        os.makedirs(inside)
        link = os.path.join(t, "link")
        os.symlink(inside, link)
        holder = os.path.join(t, "holder")
        os.makedirs(holder)
        with open(os.path.join(holder, "Zelvo"), "w") as f:
            f.write("a file")
        other = os.path.join(t, "b")
        os.makedirs(other)
        parent = os.path.dirname(self.folder)
        file_text = ('A file named _Zelvo_ exists within_ _  {0}_ _Either rename this file or choose a different '
                     'folder.').format(holder)
        cases = [
            ("cancel", None, None),
            ("ok:" + self.folder, None, None),
            ("ok:" + inside, "Bad Target Folder", BAD_TARGET.format(chosen=inside, current=self.folder)),
            ("ok:" + link, "Bad Target Folder", BAD_TARGET.format(chosen=link, current=self.folder)),
            ("ok:" + parent, "Folder Already Exists",
             'A folder named _Zelvo_ already exists within_ _  {0}_ _Either move this folder aside or choose a '
             'different one.'.format(parent)),
            ("ok:" + holder, "Bad Target Folder", file_text),
            ("ok:" + other, "Confirmation", "Do you want to move your Zelvo folder to_ _{0}?".format(
                os.path.join(other, "Zelvo"))),
        ]
        for answer, caption, msg in cases:
            with self.subTest(answer=answer):
                self.change(desk, answer)
                if caption is None:
                    self.no_question(desk, p)
                else:
                    q = self.ask(desk, "no" if caption == "Confirmation" else "ok")
                    self.assertEqual((caption, msg), (q["title"], q["msg"]))
                    self.no_question(desk, p)
                self.assertTrue(os.path.isdir(self.folder))
                self.assertEqual(self.folder, self.w(desk)[SHAREFOLDER]["value"])
                self.assertEqual(["new panel"], [c for c in self.owner_calls(desk, p) if c != "raise panel"])
        self.assertFalse(os.path.exists(os.path.join(other, "Zelvo")))

    def test_move_on_one_file_system(self):
        for worker in (True, False):
            with self.subTest(worker=worker):
                args = ("--controlpanel=worker",) if worker else ("--controlpanel",)
                desk, p = self.open(program=HOOKHOST, prefix=args, prefs={"defaultfoldername": "Zelvo"})
                with open(os.path.join(self.folder, "x.txt"), "w") as f:
                    f.write("kept")
                t = os.path.dirname(os.path.dirname(self.folder))
                os.makedirs(os.path.join(t, "b"))
                self.move(desk, p, os.path.join(t, "b"))
                moved = os.path.join(t, "b", "Zelvo")
                desk.wait_until(lambda: self.w(desk)[SHAREFOLDER]["value"] == moved, what="the field")
                self.assertFalse(os.path.exists(self.folder))
                with open(os.path.join(moved, "x.txt")) as f:
                    self.assertEqual("kept", f.read())
                self.assertEqual(moved, self.pref(desk, "sharedfolder"))
                calls = [c for c in self.owner_calls(desk, p) if c != "raise panel"]
                notify = "notify Zelvo Folder Moved|Your Zelvo folder has been moved."
                want = (["new panel", "running 1", "kill 0", notify, "spawn"] if worker
                        else ["new panel", "running 0", "kill 0", notify])
                self.assertEqual(want, calls)
                self.assertNotIn("Calculating", desk.output(p))
                self.assertEqual(1, self.w(desk)[CHANGE]["enabled"])


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "a tmpfs needs root and unshare")
class OtherFileSystemTest(MoveCase):
    """The target on a tmpfs that only the host's private mount namespace
    sees."""

    def start(self, size, cp_script=None, worker=True):
        import tempfile
        base = tempfile.mkdtemp(prefix="move-", dir=os.environ.get("ZELVO_TEST_TMP") or None)
        self.addCleanup(shutil.rmtree, base, True)
        folder = os.path.join(base, "a", "Zelvo")
        os.makedirs(folder)
        for i in range(40):
            with open(os.path.join(folder, "file-%02d-with-a-rather-long-name-for-the-label.bin" % i), "wb") as f:
                f.write(os.urandom(16384))
        os.makedirs(os.path.join(folder, "d", "e"))
        with open(os.path.join(folder, "d", "e", "deep.txt"), "w") as f:
            f.write("deep")
        mnt = os.path.join(base, "mnt")
        os.makedirs(mnt)
        env = {}
        if cp_script:
            bindir = os.path.join(base, "bin")
            os.makedirs(bindir)
            path = os.path.join(bindir, "cp")
            with open(path, "w") as f:
                f.write("#!/bin/sh\n" + cp_script)
            os.chmod(path, stat.S_IRWXU)
            env["PREPEND_PATH"] = bindir
        script = 'mount -t tmpfs -o size=%s zelvotest "$0" && exec "$@"' % size
        prefix = ("--propagation", "private", "-m", "sh", "-c", script, mnt, HOOKHOST,
                  "--controlpanel=worker" if worker else "--controlpanel")
        desk, p = self.open(folder=folder, program="unshare", prefix=prefix, env=env,
                            prefs={"defaultfoldername": "Zelvo"})
        return desk, p, folder, mnt

    def test_copy_to_a_tmpfs_with_its_dialogs_and_log(self):
        # The real copy, then a pause until the test has seen its dialog
        # (at most 60 s).
        go = os.path.join(os.environ.get("ZELVO_TEST_TMP") or "/tmp", "go-%d" % os.getpid())
        self.addCleanup(lambda: os.path.exists(go) and os.unlink(go))
        desk, p, folder, mnt = self.start("64m", '/bin/cp "$@" || exit $?\n'
                                                 'i=0; while [ ! -e "%s" ] && [ $i -lt 600 ]; do sleep 0.1; '
                                                 'i=$((i+1)); done\n' % go)
        os.makedirs(os.path.join(desk.env["HOME"], "Desktop"))
        self.move(desk, p, mnt)
        desk.window("Copying Zelvo Folder")
        desk.shot("copying")
        with open(go, "w"):
            pass
        moved = os.path.join(mnt, "Zelvo")
        desk.wait_until(lambda: self.w(desk)[SHAREFOLDER]["value"] == moved, what="the field")
        self.assertIn("notify Zelvo Folder Moved|Your Zelvo folder has been moved.", self.owner_calls(desk, p))
        self.assertEqual("spawn", self.owner_calls(desk, p)[-1])
        self.assertTrue(os.path.isdir(folder + " (old)"))
        self.assertFalse(os.path.exists(folder))
        # The tmpfs as the host sees it.
        seen = "/proc/%d/root%s" % (p.pid, moved)
        with open(os.path.join(seen, "d", "e", "deep.txt")) as f:
            self.assertEqual("deep", f.read())
        self.assertEqual(sorted(os.listdir(folder + " (old)")), sorted(os.listdir(seen)))
        logs = [os.path.join(d, "zelvo-move-log.txt") for d, _, names in os.walk(desk.base)
                if "zelvo-move-log.txt" in names]
        self.assertEqual([os.path.join(desk.env["HOME"], "Desktop", "zelvo-move-log.txt")], logs)
        with open(logs[0], errors="replace") as f:
            self.assertIn("deep.txt", f.read())

    def test_not_enough_space_no_abandons(self):
        desk, p, folder, mnt = self.start("128k")
        self.move(desk, p, mnt)
        q = self.ask(desk, "no")
        self.assertEqual("NOT ENOUGH SPACE", q["title"])
        self.assertIn('The directory you select _%s_ may not have enough space on disk. (Free: 128.0 KB, Shared '
                      'Folder: 640.' % mnt, q["msg"])
        desk.wait_until(lambda: self.owner_calls(desk, p)[-1] == "spawn", what="the worker restarted")
        self.assertEqual(1, self.w(desk)[CHANGE]["enabled"])
        self.assertEqual(folder, self.w(desk)[SHAREFOLDER]["value"])
        self.assertTrue(os.path.isdir(folder))

    def test_size_check_counts_links_as_links(self):
        # Links to a 5 MB folder, to the root, to the folder itself and to
        # nothing: the copy copies them as links, and so the size check
        # counts them (following them would count 5 MB, or the whole disk).
        desk, p, folder, mnt = self.start("128k")
        big = os.path.join(os.path.dirname(os.path.dirname(folder)), "big")
        os.makedirs(big)
        for i in range(5):
            with open(os.path.join(big, "part-%d.bin" % i), "wb") as f:
                f.write(os.urandom(1 << 20))
        os.symlink(big, os.path.join(folder, "to-big"))
        os.symlink("/", os.path.join(folder, "d", "to-root"))
        os.symlink("..", os.path.join(folder, "d", "e", "loop"))
        os.symlink("missing", os.path.join(folder, "dangling"))
        self.move(desk, p, mnt)
        q = self.ask(desk, "no")
        self.assertEqual("NOT ENOUGH SPACE", q["title"])
        self.assertRegex(q["msg"], r"Shared Folder: 640\.\d KB \)")
        desk.wait_until(lambda: self.owner_calls(desk, p)[-1] == "spawn", what="the worker restarted")
        self.assertEqual(folder, self.w(desk)[SHAREFOLDER]["value"])
        self.assertEqual([], os.listdir("/proc/%d/root%s" % (p.pid, mnt)))

    def test_copy_error_ignore_and_stop(self):
        for answer in ("yes", "no"):
            with self.subTest(answer=answer):
                desk, p, folder, mnt = self.start("64m", '/bin/cp "$@"\nexit 1\n')
                self.move(desk, p, mnt)
                q = self.ask(desk, answer)
                self.assertEqual(("Copy Error", "There was an error while copying your Zelvo folder."),
                                 (q["title"], q["msg"]))
                self.assertTrue(q["extmsg"].startswith("Command: "), q)
                self.assertTrue(q["extmsg"].endswith("_Error: 1"), q)
                if answer == "yes":
                    moved = os.path.join(mnt, "Zelvo")
                    desk.wait_until(lambda: self.w(desk)[SHAREFOLDER]["value"] == moved, what="the field")
                else:
                    f = self.ask(desk, "ok")
                    self.assertEqual(("Update Error", "Failed to change Zelvo folder.", q["extmsg"]),
                                     (f["title"], f["msg"], f["extmsg"]))
                    self.assertEqual(folder, self.w(desk)[SHAREFOLDER]["value"])
                    self.assertTrue(os.path.isdir(folder))
                desk.wait_until(lambda: self.owner_calls(desk, p)[-1] == "spawn", what="the worker restarted")

    def test_cancel_in_the_copy_dialog(self):
        # A copy that names one file and then waits (at most 60 s).
        desk, p, folder, mnt = self.start("64m", "echo \"'./a' -> '$5/a'\"\n"
                                                 "i=0; while [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n")
        self.move(desk, p, mnt)
        dialog = desk.window("Copying Zelvo Folder")
        desk.shot("copying")
        desk.key("Escape", window=dialog)
        f = self.ask(desk, "ok")
        self.assertEqual(("Update Error", "Failed to change Zelvo folder."), (f["title"], f["msg"]))
        self.assertTrue(f["extmsg"].endswith("_Error: unexpected abort"), f)
        self.assertEqual(folder, self.w(desk)[SHAREFOLDER]["value"])
        # Nothing of the stopped copy is left: the same place is offered
        # again rather than refused as taken.
        self.assertEqual([], os.listdir("/proc/%d/root%s" % (p.pid, mnt)))
        desk.wait_until(lambda: self.w(desk)[CHANGE]["enabled"] == 1, what="Change enabled again")
        self.move(desk, p, mnt)
        desk.window("Copying Zelvo Folder")
        desk.key("Escape", window=desk.window("Copying Zelvo Folder"))
        self.assertEqual("Update Error", self.ask(desk, "ok")["title"])
        self.assertTrue(os.path.isdir(folder))


if __name__ == "__main__":
    main()
