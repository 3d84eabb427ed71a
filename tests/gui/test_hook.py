"""The GUI test hook against zelvo-hookhost: every command, the dumps and the
message-box answers."""
import json
import os
import socket
import struct
import subprocess
import tempfile
import unittest

from desk import HOOKCTL, HOOKHOST, WAIT_LIMIT, Desk, HookError, free_port

EMPTY = '{  "windows": []}'
# The host's window ids.
PANEL, TEXT, PASSWORD, RADIO_A, RADIO_B, CHECK, BUTTON, GAUGE, LIST, HIDDEN, COLOURED, LABEL = range(20001, 20013)
FRAME = 20100
SECOND = 20200
HIDDEN_FRAME, CHOICE, LINK, TREE = range(20300, 20304)
# What the hook logs of a client it refused.
REFUSED = "a client without the hook's token was refused"
# The events the host logs.
TEXT_EVENT_PREFIX = "command event "


def token_path(desk, port=None):
    return os.path.join(desk.env["ZELVO_LOG_DIR"], f"zelvo-taskbar.hook.{port or desk.hook_port}.token")


def hook_token(desk):
    """The token the running hook wrote (bytes, without the line end)."""
    with open(token_path(desk), "rb") as f:
        return f.read().strip()


def records(windows):
    for w in windows:
        yield w
        yield from records(w["kids"])


class HookCase(unittest.TestCase):
    def desk(self, **env):
        desk = Desk(self, OVERRIDE_isready="1", **env)
        desk.__enter__()
        self.addCleanup(desk.close)
        return desk

    def host(self, *args, **desk_args):
        desk = self.desk(**desk_args)
        p = desk.start(*args, program=HOOKHOST)
        desk.wait_until(lambda: "host ready" in desk.output(p) or p.poll() is not None, what="the host's start")
        self.assertIsNone(p.poll(), desk.output(p))
        desk.wait_hook(p)
        return desk, p

    def events(self, desk, p):
        return [line for line in desk.output(p).splitlines() if line.startswith(TEXT_EVENT_PREFIX)]


class HookTest(HookCase):
    def test_statusitem(self):
        # The status item's backend: an X11 tray when one runs, else none.
        for tray, backend in ((True, "xembed"), (False, "none")):
            with self.subTest(tray=tray):
                desk, p = self.host(tray=tray)
                self.assertEqual(backend, desk.hook("statusitem"))
                self.assertIn("status item: " + backend, desk.output(p))

    def test_topic_and_hello(self):
        # The toolkit's client (zelvo-hookctl) with the hook's token, then a
        # client of the framing with each topic: each connection says hello,
        # and only the topic with the token is taken.
        desk, p = self.host()
        before = desk.output(p).count("HELLO in OnAcceptConnection")
        self.assertIn('"class":"HostFrame"', desk.hookctl("dump"))
        token = hook_token(desk)
        cases = ((b"TESTING " + token, b"\x0a"), (b"testing " + token, b"\x09"), (b"TESTING", b"\x09"),
                 (b"TESTING " + b"0" * len(token), b"\x09"))
        for topic, reply in cases:
            with self.subTest(topic=topic):
                with socket.create_connection(("127.0.0.1", desk.hook_port), timeout=WAIT_LIMIT) as s:
                    s.sendall(b"\x0a" + struct.pack("<I", len(topic)) + topic)
                    self.assertEqual(reply, s.recv(1))
                    if reply == b"\x09":
                        self.assertEqual(b"", s.recv(1), "a refused connection stays open")
        desk.wait_until(lambda: desk.output(p).count("HELLO in OnAcceptConnection") == before + 1 + len(cases),
                        what="a hello per connection")

    def test_desk_keeps_its_connection(self):
        # The desk's client asks many questions over one connection (one
        # hello), and connects again once the program ended.
        desk, p = self.host()
        for _ in range(5):
            self.assertIn('"class":"HostFrame"', desk.hook("dump"))
        self.assertEqual(1, desk.output(p).count("HELLO in OnAcceptConnection"))
        desk.end(p)
        q = desk.start(program=HOOKHOST)
        desk.wait_hook(q)
        self.assertEqual("OK", desk.hook("wxTextCtrl.type", str(TEXT), "typed"))
        self.assertIn('"class":"HostFrame"', desk.hook("dump"))
        self.assertEqual(1, desk.output(q).count("HELLO in OnAcceptConnection"))

    def test_token_file_is_private_and_new_each_start(self):
        # Only this user reads it, and a new start writes a new one, which
        # the client then needs: an old token no longer gets in.
        desk, p = self.host()
        path = token_path(desk)
        self.assertEqual(0o600, os.stat(path).st_mode & 0o7777)
        old = hook_token(desk)
        desk.end(p)
        q = desk.start(program=HOOKHOST)
        desk.wait_hook(q)
        self.assertNotEqual(old, hook_token(desk))
        with open(path, "wb") as f:
            f.write(old + b"\n")
        with self.assertRaises(HookError):
            desk.hook("dump")
        with self.assertRaises(HookError):
            desk.hookctl("dump")
        self.assertIn(REFUSED, desk.output(q))

    def test_hookctl_says_why_it_got_no_connection(self):
        # A token the running hook refuses, and a port no hook listens on:
        # each said as it is, with a status that is no success; the hook
        # logs the one refusal once.
        desk, p = self.host()
        token = hook_token(desk)
        idle = free_port()
        cases = (("a token the hook refuses", desk.hook_port, b"0" * len(token),
                  f"the hook on port {desk.hook_port} refused the token", 1),
                 ("no hook on the port", idle, token, f"no connection to port {idle}", 0))
        for what, port, written, said, logged in cases:
            with self.subTest(what):
                before = desk.output(p).count(REFUSED)
                with open(token_path(desk, port), "wb") as f:
                    f.write(written + b"\n")
                r = subprocess.run([HOOKCTL, str(port), "dump"], env=desk.env, capture_output=True, timeout=WAIT_LIMIT)
                self.assertEqual((2, b""), (r.returncode, r.stdout))
                self.assertIn(said, r.stderr.decode())
                # A reply to a later client comes after all the hook heard before it.
                with open(token_path(desk), "wb") as f:
                    f.write(token + b"\n")
                self.assertIn('"class":"HostFrame"', desk.hookctl("dump"))
                self.assertEqual(before + logged, desk.output(p).count(REFUSED), desk.output(p))

    def test_hookctl_status_by_reply(self):
        # The reply on standard output with status 0, an error reply of a
        # known command included; a command the hook does not know is a
        # failure, said on standard error.
        desk, p = self.host()
        cases = ((("dump",), 0, '"class":"HostFrame"', ""),
                 (("wxCheckBox.toggle", "999"), 0, "ERROR - could not find window id 999", ""),
                 (("frob", "1"), 1, "", f"the hook on port {desk.hook_port} knows no command 'frob'"))
        for args, code, out, err in cases:
            with self.subTest(args):
                r = subprocess.run([HOOKCTL, str(desk.hook_port), *args], env=desk.env, capture_output=True,
                                   timeout=WAIT_LIMIT)
                self.assertEqual(code, r.returncode, r.stderr)
                self.assertIn(out, r.stdout.decode())
                self.assertIn(err, r.stderr.decode())
                if not out:
                    self.assertEqual(b"", r.stdout)

    def test_a_starting_hook_removes_the_token_files_of_hooks_gone(self):
        # Hooks sharing a log folder, each on a port of its own: a killed
        # one leaves its token file, which the next hook's start removes;
        # the file of a hook still running stays.
        desk, live = self.host()
        gone_port, new_port = free_port(), free_port()
        gone = desk.start(program=HOOKHOST, ZELVO_TEST_HOOK_PORT=str(gone_port))
        desk.wait_until(lambda: os.path.exists(token_path(desk, gone_port)) or gone.poll() is not None,
                        what="the token of the hook to be killed")
        gone.kill()
        desk.end(gone)
        self.assertTrue(os.path.exists(token_path(desk, gone_port)))
        new = desk.start(program=HOOKHOST, ZELVO_TEST_HOOK_PORT=str(new_port))
        desk.wait_until(lambda: os.path.exists(token_path(desk, new_port)) or new.poll() is not None,
                        what="the new hook's token")
        self.assertIsNone(new.poll(), desk.output(new))
        self.assertFalse(os.path.exists(token_path(desk, gone_port)), "a dead hook's token file stays")
        self.assertTrue(os.path.exists(token_path(desk)), "a running hook's token file went")
        self.assertIn('"class":"HostFrame"', desk.hookctl("dump"))

    def test_bytes_of_no_request_end_only_their_connection(self):
        desk, p = self.host()
        topic = b"TESTING " + hook_token(desk)
        connect = b"\x0a" + struct.pack("<I", len(topic)) + topic
        for what, data in (("request before connect", b"\x02\x04\x00\x00\x00dump\x01"),
                           ("unknown code", connect + b"\x63"),
                           ("item of 4 GiB", connect + b"\x02\xff\xff\xff\xff")):
            with self.subTest(what):
                with socket.create_connection(("127.0.0.1", desk.hook_port), timeout=WAIT_LIMIT) as s:
                    s.sendall(data)
                    got = b""
                    while True:
                        chunk = s.recv(64)
                        if not chunk:
                            break
                        got += chunk
                    self.assertIn(got, (b"", b"\x0a"))
                self.assertIn('"class":"HostFrame"', desk.hook("dump"))

    def test_dump(self):
        desk, p = self.host()
        dump = json.loads(desk.hook("dump"))
        root = dump["windows"][0]
        self.assertEqual(("HostFrame", "ID_HOST_FRAME", 0), (root["class"], root["name"], root["depth"]))
        by_id = {w["id"]: w for w in records(dump["windows"])}
        self.assertEqual("", by_id[LABEL]["name"])
        self.assertEqual("ID_CHECK", by_id[CHECK]["name"])
        self.assertEqual("q_ b_ n_ t_", by_id[LABEL]["label"])
        self.assertEqual(0, by_id[HIDDEN]["visible"])
        self.assertEqual(1, by_id[TEXT]["visible"])
        self.assertEqual((1, 0, 0), (by_id[RADIO_A]["checked"], by_id[RADIO_B]["checked"], by_id[CHECK]["checked"]))
        self.assertEqual(("first", "******"), (by_id[TEXT]["value"], by_id[PASSWORD]["value"]))
        x, y, h, w = root["pos"]
        gx, gy, gw, gh = desk.geometry(desk.window("Hook host"))
        self.assertEqual((gx, gy, gw, gh), (x, y, w, h))

    def test_control_commands(self):
        desk, p = self.host()

        def value(i):
            return desk.find(i, json.loads(desk.hook("dump"))["windows"])
        steps = (
            (("wxTextCtrl.overwrite", str(TEXT), "new text"), TEXT, "value", "new text"),
            (("wxTextCtrl.overwrite", str(TEXT)), TEXT, "value", ""),
            (("wxRadioButton.select", str(RADIO_B)), RADIO_B, "checked", 1),
            (("wxCheckBox.toggle", str(CHECK)), CHECK, "checked", 1),
            (("wxCheckBox.toggle", str(CHECK)), CHECK, "checked", 0),
        )
        for args, wid, key, want in steps:
            with self.subTest(args):
                self.assertEqual("OK", desk.hook(*args))
                self.assertEqual(want, value(wid)[key])
        self.assertEqual(0, value(RADIO_A)["checked"])
        self.assertEqual([], self.events(desk, p))
        self.assertEqual("OK", desk.hook("wxTextCtrl.type", str(TEXT), "typed"))
        desk.wait_until(lambda: self.events(desk, p), what="the text event")
        self.assertEqual("typed", value(TEXT)["value"])
        self.assertEqual(1, len(self.events(desk, p)), self.events(desk, p))

    def test_replies(self):
        desk, p = self.host()
        cases = (
            (("wxTextCtrl.overwrite", "12abc", "x"), "ERROR - could not convert '12abc' to num"),
            (("wxCheckBox.toggle", "999"), "ERROR - could not find window id 999"),
            (("wxTextCtrl.overwrite", str(BUTTON), "x"), f"ERROR - could not cast window {BUTTON} to textctrl"),
            (("wxRadioButton.select", str(CHECK)), f"ERROR - could not cast window {CHECK} to radiobutton"),
            (("wxCheckBox.toggle", str(TEXT)), f"ERROR - could not cast window {TEXT} to checkbox"),
            (("frob",), "ERROR - unknown command string \n'frob'"),
        )
        for args, want in cases:
            with self.subTest(args):
                self.assertEqual(want, desk.hook(*args))

    def test_no_root_and_second_window(self):
        desk, p = self.host("--noroot", "--second")
        self.assertEqual(EMPTY, desk.hook("dump"))
        windows = desk.dumpall()
        self.assertEqual([(FRAME, 1), (SECOND, 1), (HIDDEN_FRAME, 0)], [(w["id"], w["visible"]) for w in windows])
        hidden = {w["id"]: w for w in records(windows[2:])}
        self.assertEqual(("beta", 1, ["alpha", "beta"]),
                         tuple(hidden[CHOICE][k] for k in ("value", "selection", "items")))
        # The link's colour is the theme's.
        self.assertRegex(hidden[LINK]["fg"], r"^#[0-9a-f]{6}$")
        self.assertEqual("https://example.invalid/x", hidden[LINK]["url"])
        self.assertEqual([[0, "top", 2], [1, "leaf", 1], [0, "other", 0]], hidden[TREE]["items"])
        by_id = {w["id"]: w for w in records(windows[:1])}
        self.assertEqual((1, "ID_HOST_FRAME"), (windows[0]["enabled"], windows[0]["name"]))
        self.assertEqual(42, by_id[GAUGE]["value"])
        self.assertEqual(["one", "two"], by_id[LIST]["items"])
        self.assertRegex(by_id[LABEL]["fg"], r"^#[0-9a-f]{6}$")
        # A shared id: the newest window's control is driven.
        self.assertEqual("OK", desk.hook("wxTextCtrl.overwrite", str(TEXT), "to second"))
        second = {w["id"]: w for w in records(desk.dumpall()[1:2])}
        first = {w["id"]: w for w in records(desk.dumpall()[:1])}
        self.assertEqual(("to second", "first"), (second[TEXT]["value"], first[TEXT]["value"]))

    def test_message_box_answers(self):
        shared_tmp = tempfile.gettempdir()
        for box, answer, rc in (("yesno", "yes", 5103), ("yesno", "no", 5104),
                                ("okcancel", "ok", 5100), ("okcancel", "cancel", 5101)):
            with self.subTest(box=box, answer=answer):
                desk, p = self.host(f"--box={box}")
                desk.click(BUTTON)
                q = desk.question()
                self.assertEqual(["title", "msg", "name", "id", "class", "extmsg", "style", "styledesc", "procid"],
                                 list(q["modal"]))
                self.assertEqual(("Host question", "Keep _it_?", "more_lines", p.pid),
                                 tuple(q["modal"][k] for k in ("title", "msg", "extmsg", "procid")))
                self.assertEqual(["yes_no"] if box == "yesno" else ["ok", "cancel"], q["modal"]["styledesc"])
                self.assertFalse(os.path.exists(os.path.join(shared_tmp, "zelvo-taskbar.modal.question")))
                desk.answer(answer)
                desk.wait_until(lambda: f"box returned {rc}" in desk.output(p), what=f"box returned {rc}")
                self.assertFalse(os.path.exists(desk.question_path()))
                self.assertEqual([], [n for n in os.listdir(desk.env["ZELVO_LOG_DIR"]) if ".modal." in n])
                desk.end(p)

    def test_unrecognised_answer_and_other_dialogs_show(self):
        for box, answer, title in (("yesno", "ok\n", "Host question"), ("dialog", None, "Plain dialog")):
            with self.subTest(box=box):
                desk, p = self.host(f"--box={box}")
                desk.click(BUTTON)
                if answer is not None:
                    desk.question()
                    desk.answer(answer)
                wid = desk.window(title)
                desk.key("Return", window=wid)
                desk.wait_until(lambda: "box returned" in desk.output(p), what="the box's end")
                self.assertEqual([], [n for n in os.listdir(desk.env["ZELVO_LOG_DIR"]) if ".modal." in n])
                desk.end(p)

    def test_directory_chooser_answers(self):
        """The directory chooser asks through the same files: "cancel",
        "ok:" and an absolute path; any other answer shows the real one."""
        chosen = "/srv/Zelvo \u00e9t\u00e9"
        for answer, rc, path in (("cancel", 5101, "unchanged"), ("ok:" + chosen, 5100, chosen)):
            with self.subTest(answer=answer):
                desk, p = self.host("--box=dirdialog")
                desk.click(BUTTON)
                q = desk.question()
                self.assertEqual({"title": "Pick _a_ folder", "msg": "Pick _a_ folder", "name": "ID_MODAL", "id": -1,
                                  "class": "dirdialog", "extmsg": "", "styledesc": [], "procid": p.pid},
                                 {k: v for k, v in q["modal"].items() if k != "style"})
                desk.answer(answer)
                desk.wait_until(lambda: f"box returned {rc}" in desk.output(p), what=f"box returned {rc}")
                self.assertIn(f"chosen path: {path}\n", desk.output(p))
                self.assertEqual([], [n for n in os.listdir(desk.env["ZELVO_LOG_DIR"]) if ".modal." in n])
                desk.end(p)

    def test_directory_chooser_shows_for_other_answers(self):
        desk, p = self.host("--box=dirdialog")
        desk.click(BUTTON)
        desk.question()
        desk.answer("ok:relative/path")
        wid = desk.window("Pick \"a\" folder")
        # The toolkit's chooser gets its name before it is on the screen.
        desk.wait_until(lambda: wid in desk.shown(), what="the chooser on the screen")
        desk.key("Escape", window=wid)
        desk.wait_until(lambda: "box returned" in desk.output(p), what="the chooser's end")
        self.assertIn("box returned 5101", desk.output(p))
        self.assertIn("chosen path: unchanged\n", desk.output(p))
        desk.end(p)

    def test_screenshot_sees_the_coloured_panel(self):
        desk, p = self.host()
        x, y, h, w = desk.find(COLOURED)["pos"]
        shot = desk.shot("hook-host")
        self.assertEqual((0x20, 0xc0, 0x60), desk.pixel(x + w // 2, y + h // 2, shot))


if __name__ == "__main__":
    unittest.main()
