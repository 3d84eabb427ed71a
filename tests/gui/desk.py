"""A private desktop for the GUI's tests, on a machine without a display: an
X server (Xvfb) on a free display, a session bus, shims that record what
the program asks the desktop to open, synthetic input and screenshots.

    with Desk(self) as desk:
        prog = desk.start()
        wid = desk.window("Error starting Zelvo")
        desk.key("Return", window=wid)
        self.assertEqual(1, desk.wait_exit(prog))

Every wait has a limit and fails the test with what it saw; every process
the desk started is ended by its own process id when the desk closes.
"""
import ctypes
import ctypes.util
import json
import os
import re
import secrets
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "py"))

from pollwait import POLL_FIRST, poll_pause  # noqa: E402,F401
from proberun import probe_env  # noqa: E402

BUILD = os.environ.get("ZELVO_BUILD_DIR") or os.path.join(HERE, "..", "..", "build")
TMP = os.environ.get("ZELVO_TEST_TMP") or os.path.join(BUILD, "testtmp")
TASKBAR = os.path.join(BUILD, "bin", "zelvo-taskbar.exe")
HOOKCTL = os.path.join(BUILD, "bin", "zelvo-hookctl")
HOOKHOST = os.path.join(BUILD, "bin", "zelvo-hookhost")
QUESTION = "zelvo-taskbar.modal.question"
ANSWER = "zelvo-taskbar.modal.answer"

# Limits of the waits: a loaded machine is slow, not wrong.
START_LIMIT = 120
WAIT_LIMIT = 120
# The commands that the shims stand in for.
SHIMMED = ("xdg-open",)
PROXY_VARS = ("http_proxy", "https_proxy", "ftp_proxy", "all_proxy", "no_proxy")

SHIM = """#!/bin/sh
exec {python} {shim} {name} "$@"
"""


class DeskError(AssertionError):
    pass


class HookError(DeskError):
    pass


def free_port():
    """A loopback port free now (the kernel's pick), for one program's hook."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _read_line(fd, limit, what):
    """The first line written to fd within limit seconds."""
    data = b""
    deadline = time.monotonic() + limit
    while b"\n" not in data:
        left = deadline - time.monotonic()
        if left <= 0:
            raise DeskError(f"{what}: nothing within {limit} s (got {data!r})")
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            chunk = os.read(fd, 4096)
            if not chunk:
                raise DeskError(f"{what}: ended without a line (got {data!r})")
            data += chunk
    return data.split(b"\n", 1)[0].decode()


def tray_owner(display, auth):
    """The window that owns the system tray selection of display's first
    screen (_NET_SYSTEM_TRAY_S0), or 0; asked through Xlib."""
    x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XGetSelectionOwner.restype = ctypes.c_ulong
    x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    saved = os.environ.get("XAUTHORITY")
    os.environ["XAUTHORITY"] = auth
    try:
        dpy = x11.XOpenDisplay(display.encode())
    finally:
        if saved is None:
            del os.environ["XAUTHORITY"]
        else:
            os.environ["XAUTHORITY"] = saved
    if not dpy:
        raise DeskError(f"cannot open display {display}")
    try:
        return x11.XGetSelectionOwner(dpy, x11.XInternAtom(dpy, b"_NET_SYSTEM_TRAY_S0", 0))
    finally:
        x11.XCloseDisplay(dpy)


class HookConnection:
    """The test hook's client (what zelvo-hookctl does), keeping its
    connection for the next request. Frames: a code byte, then blocks of a
    32-bit little-endian length and that many bytes. Connecting sends the
    topic "TESTING <token>"; a request is its item block and a format byte
    (text); the reply is its data block, or a failure code. A connection
    whose program ended, or whose token file changed (another program on
    the port), is dropped and made again."""

    CONNECT, REQUEST, REPLY, FAIL, DISCONNECT = 10, 2, 8, 9, 11
    TEXT = 1

    def __init__(self):
        self.sock = None
        self.key = None  # (port, token) of the connection

    def close(self):
        if self.sock is not None:
            try:
                self.sock.sendall(bytes([self.DISCONNECT]))
            except OSError:
                pass
            self.sock.close()
            self.sock = None
            self.key = None

    def request(self, port, logdir, item, limit, what):
        deadline = time.monotonic() + limit
        path = os.path.join(logdir, f"zelvo-taskbar.hook.{port}.token")
        try:
            with open(path, "rb") as f:
                token = f.read(64).decode("ascii", "replace").rstrip("\n")
        except OSError:
            token = ""
        if not re.fullmatch(r"[0-9a-f]{32}", token):
            self.close()
            raise HookError(f"hook {what} failed: no token of the hook on port {port} in {path}")
        if self.key != (port, token) or self._gone():
            self.close()
            self._connect(port, token, deadline, what)
        try:
            self._send(bytes([self.REQUEST]) + self._block(item.encode()) + bytes([self.TEXT]), deadline)
            code = self._recv(1, deadline)[0]
            if code != self.REPLY:
                raise HookError(f"hook {what} failed: the request failed (code {code})")
            return self._recv(struct.unpack("<I", self._recv(4, deadline))[0], deadline).decode()
        except BaseException:
            self.close()  # what is left on it is no longer in step
            raise

    def _gone(self):
        """Whether the kept connection was closed by the program: the hook
        never speaks unasked, so anything readable is its end."""
        try:
            ready, _, _ = select.select([self.sock], [], [], 0)
        except (OSError, ValueError):
            return True
        return bool(ready)

    def _connect(self, port, token, deadline, what):
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=max(0.01, deadline - time.monotonic()))
        except OSError as e:
            raise HookError(f"hook {what} failed: no connection to port {port} ({e})") from None
        self.sock = sock
        try:
            self._send(bytes([self.CONNECT]) + self._block(f"TESTING {token}".encode()), deadline)
            code = self._recv(1, deadline)[0]
        except BaseException:
            self.close()
            raise
        if code != self.CONNECT:
            self.close()
            raise HookError(f"hook {what} failed: the hook refused the connection (code {code})")
        self.key = (port, token)

    @staticmethod
    def _block(data):
        return struct.pack("<I", len(data)) + data

    def _send(self, data, deadline):
        try:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            self.sock.sendall(data)
        except socket.timeout:
            raise HookError("hook: no reply within the limit") from None
        except OSError as e:
            raise HookError(f"hook: the request failed ({e})") from None

    def _recv(self, n, deadline):
        data = b""
        while len(data) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise HookError("hook: no reply within the limit")
            try:
                self.sock.settimeout(left)
                chunk = self.sock.recv(n - len(data))
            except socket.timeout:
                raise HookError("hook: no reply within the limit") from None
            except OSError as e:
                raise HookError(f"hook: the connection failed ({e})") from None
            if not chunk:
                raise HookError("hook: the connection ended without a reply")
            data += chunk
        return data


class Desk:
    """The desktop of one test. name names its screenshot folder (the test's
    id when given a TestCase); extra_env goes on top of the environment of
    the programs it starts (OVERRIDE_ options, a shim's knobs).

    notifications: a notification server (fakedesk.py) runs on the session
    bus; what it was asked to show is in notified(). tray: an X11 system tray
    (trayer) runs, docked at the screen's top left. watcher: a
    StatusNotifierItem watcher (fakedesk.py) runs on the session bus; the
    items that registered are in registered()."""

    def __init__(self, name, tray=False, notifications=True, watcher=False, **extra_env):
        # The test's result, to keep the desk's files when the test fails.
        self._result = getattr(getattr(name, "_outcome", None), "result", None)
        self._problems = self._count_problems()
        if hasattr(name, "id"):
            name = name.id()
        self.name = re.sub(r"[^A-Za-z0-9_.-]", "_", name)
        self.tray = tray
        self.notifications = notifications
        self.watcher = watcher
        self.extra_env = extra_env
        self.procs = []  # everything started, ended at close by pid
        self.base = None
        self.hook_logdir = None  # the log folder of the program started last
        self._hook_conn = None  # HookConnection, kept between requests

    # ---- start and end ----

    def __enter__(self):
        try:
            self._open()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _open(self):
        os.makedirs(TMP, exist_ok=True)
        self.base = tempfile.mkdtemp(prefix="desk-", dir=TMP)
        for d in ("runtime", "config", "cache", "state", "shims"):
            os.makedirs(os.path.join(self.base, d), mode=0o700)
        self.shots = os.path.join(BUILD, "test-shots", self.name)
        self.shim_log = os.path.join(self.base, "opened.jsonl")
        self._start_x()
        self._start_bus()
        self._write_shims()
        env = probe_env(self.base)
        for k in list(env):
            if k.lower() in PROXY_VARS or k in ("LC_ALL", "LANGUAGE", "WAYLAND_DISPLAY", "SESSION_MANAGER"):
                del env[k]
        env.update(DISPLAY=self.display, XAUTHORITY=self.auth, DBUS_SESSION_BUS_ADDRESS=self.bus,
                   LANG="C.UTF-8", GDK_BACKEND="x11", GTK_THEME="Adwaita", NO_AT_BRIDGE="1",
                   XDG_RUNTIME_DIR=os.path.join(self.base, "runtime"),
                   XDG_CONFIG_HOME=os.path.join(self.base, "config"),
                   XDG_CACHE_HOME=os.path.join(self.base, "cache"),
                   XDG_STATE_HOME=os.path.join(self.base, "state"),
                   PATH=os.path.join(self.base, "shims") + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
                   ZELVO_SHIM_LOG=self.shim_log)
        self.hook_port = free_port()
        env["ZELVO_TEST_HOOK_PORT"] = str(self.hook_port)
        self.notify_log = os.path.join(self.base, "notified.jsonl")
        env["ZELVO_FAKEDESK_LOG"] = self.notify_log
        env.update(self.extra_env)
        self.env = env
        os.makedirs(env["ZELVO_LOG_DIR"], exist_ok=True)
        self.watcher_log = os.path.join(self.base, "registered.jsonl")
        if self.notifications or self.watcher:
            self._start_notifications()
        if self.tray:
            self._start_tray()

    def _spawn(self, argv, **kw):
        p = subprocess.Popen(argv, **kw)
        self.procs.append(p)
        return p

    def _start_x(self):
        """Xvfb on the first free display (it picks it: -displayfd), with an
        auth file of its own, so no other client of the machine gets in."""
        self.auth = os.path.join(self.base, "xauth")
        cookie = secrets.token_hex(16)
        # The server takes every cookie of the file whatever its display.
        subprocess.run(["xauth", "-q", "-f", self.auth, "add", ":0", "MIT-MAGIC-COOKIE-1", cookie],
                       check=True, timeout=WAIT_LIMIT, capture_output=True)
        rfd, wfd = os.pipe()
        try:
            with open(os.path.join(self.base, "xvfb.log"), "wb") as log:
                self.xvfb = self._spawn(["Xvfb", "-displayfd", str(wfd), "-screen", "0", "1280x1024x24",
                                         "-nolisten", "tcp", "-auth", self.auth, "-noreset"],
                                        pass_fds=(wfd,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=log)
            os.close(wfd)
            wfd = -1
            number = _read_line(rfd, START_LIMIT, "Xvfb's display number")
        finally:
            os.close(rfd)
            if wfd >= 0:
                os.close(wfd)
        self.display = f":{int(number)}"
        subprocess.run(["xauth", "-q", "-f", self.auth, "add", self.display, "MIT-MAGIC-COOKIE-1", cookie],
                       check=True, timeout=WAIT_LIMIT, capture_output=True)

    def _start_bus(self):
        with open(os.path.join(self.base, "dbus.log"), "wb") as log:
            self.dbus = self._spawn(["dbus-daemon", "--session", "--nofork", "--print-address"],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log)
        self.bus = _read_line(self.dbus.stdout.fileno(), START_LIMIT, "the session bus's address")

    def _start_notifications(self):
        """fakedesk.py, once its name on the bus is its own."""
        with open(os.path.join(self.base, "fakedesk.log"), "wb") as log:
            argv = [sys.executable, os.path.join(HERE, "fakedesk.py"), self.notify_log]
            if self.watcher:
                argv += ["--watcher", self.watcher_log]
            if not self.notifications:
                argv.append("--no-notifications")
            p = self._spawn(argv, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log)
        word = _read_line(p.stdout.fileno(), START_LIMIT, "the notification server's start")
        if word != "ready":
            raise DeskError(f"the notification server said {word!r}")

    def _start_tray(self):
        """trayer, once it owns the system tray selection."""
        with open(os.path.join(self.base, "trayer.log"), "wb") as log:
            self.trayer = self._spawn(["trayer", "--edge", "top", "--align", "left", "--widthtype", "request",
                                       "--height", "32", "--tint", "0x808080", "--transparent", "true",
                                       "--alpha", "0", "--SetDockType", "false", "--SetPartialStrut", "false",
                                       "--expand", "true"],
                                      env=self.env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        self.wait_until(lambda: self.trayer.poll() is not None or tray_owner(self.display, self.auth),
                        START_LIMIT, what="the system tray's owner")
        if self.trayer.poll() is not None:
            raise DeskError(f"trayer ended ({self.trayer.returncode})")

    def notified(self):
        """What the notification server was asked to show, oldest first."""
        try:
            with open(self.notify_log, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.endswith("\n")]
        except FileNotFoundError:
            return []

    def registered(self):
        """The StatusNotifierItems that registered with the watcher, oldest
        first: {"service", "sender"}."""
        try:
            with open(self.watcher_log, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.endswith("\n")]
        except FileNotFoundError:
            return []

    def _write_shims(self):
        for name in SHIMMED:
            path = os.path.join(self.base, "shims", name)
            with open(path, "w") as f:
                f.write(SHIM.format(python=sys.executable, shim=os.path.join(HERE, "shim.py"), name=name))
            os.chmod(path, 0o755)

    def close(self):
        """Ends every process the desk started, the programs first and the
        X server last, each by its process id."""
        if self._hook_conn is not None:
            self._hook_conn.close()
            self._hook_conn = None
        for p in reversed(self.procs):
            self.end(p)
        self.procs = []
        if self.base:
            if self._count_problems() > self._problems or os.environ.get("ZELVO_KEEP_TESTTMP"):
                print(f"\ndesk files kept (programs' logs included): {self.base}", file=sys.stderr)
            else:
                shutil.rmtree(self.base, ignore_errors=True)
            self.base = None

    def _count_problems(self):
        r = self._result
        return len(getattr(r, "failures", ())) + len(getattr(r, "errors", ())) if r is not None else 0

    @staticmethod
    def end(p, limit=WAIT_LIMIT):
        """SIGTERM to p, SIGKILL when it stays past limit; its status."""
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(limit)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        for f in (p.stdout, p.stderr):
            if f:
                f.close()
        return p.returncode

    # ---- the programs under test ----

    def start(self, *args, program=TASKBAR, **env):
        """Starts program (the tray program) on this desktop; its standard
        output and error go to files (p.out_path)."""
        out_path = os.path.join(self.base, f"out-{len(self.procs)}.txt")
        # The hook's token is in the log folder of the program that drives
        # it, which a test may give another one.
        self.hook_logdir = dict(self.env, **env)["ZELVO_LOG_DIR"]
        with open(out_path, "wb") as out:
            p = self._spawn([program, *args], env=dict(self.env, **env), stdin=subprocess.DEVNULL,
                            stdout=out, stderr=subprocess.STDOUT)
        p.out_path = out_path
        return p

    @staticmethod
    def output(p):
        with open(p.out_path, errors="replace") as f:
            return f.read()

    def wait_exit(self, p, limit=WAIT_LIMIT):
        """p's exit status, once it ended within limit seconds."""
        try:
            return p.wait(limit)
        except subprocess.TimeoutExpired:
            raise DeskError(f"{p.args[0]} still runs after {limit} s: {self.output(p)[-2000:]}") from None

    def wait_until(self, predicate, seconds=WAIT_LIMIT, what=None):
        """predicate()'s first true value within seconds; else the test fails
        with what (or the predicate's name) and the last value seen."""
        deadline = time.monotonic() + seconds
        pause = POLL_FIRST
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() > deadline:
                raise DeskError(f"waited {seconds} s for {what or getattr(predicate, '__name__', 'a condition')};"
                                f" last saw {value!r}")
            pause = poll_pause(pause, deadline)

    def opened(self):
        """What the shims recorded, oldest first: one argument vector per
        call, its first entry the command's name."""
        try:
            with open(self.shim_log) as f:
                return [json.loads(line) for line in f if line.endswith("\n")]
        except FileNotFoundError:
            return []

    # ---- the desktop ----

    def _x(self, *argv, limit=WAIT_LIMIT, check=True):
        try:
            r = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=limit)
        except subprocess.TimeoutExpired:
            raise DeskError(f"{argv[0]} {' '.join(argv[1:])}: no answer within {limit} s") from None
        if check and r.returncode != 0:
            raise DeskError(f"{' '.join(argv)} failed ({r.returncode}): {r.stderr.strip()}")
        return r.stdout

    def window(self, title, limit=WAIT_LIMIT):
        """The id of the first window whose name is exactly title, waiting
        for it to appear. A window destroyed while xdotool walks the tree
        ends its search with an X error (BadWindow): it searches again."""
        deadline, left = time.monotonic() + limit, limit
        while True:
            try:
                out = self._x("xdotool", "search", "--sync", "--name", f"^{re.escape(title)}$", limit=left)
                return int(out.split()[0])
            except DeskError as e:
                if "BadWindow" not in str(e) or time.monotonic() >= deadline:
                    raise
                left = max(1, round(deadline - time.monotonic()))

    def windows(self, title):
        """The ids of the windows named exactly title now (no wait)."""
        out = self._x("xdotool", "search", "--name", f"^{re.escape(title)}$", check=False)
        return [int(w) for w in out.split()]

    def window_name(self, wid):
        """Window wid's name (its title), "" when it has none or is gone."""
        return self._x("xdotool", "getwindowname", str(wid), check=False)

    def shown(self):
        """The ids of the windows on the screen now (mapped, the root left
        out)."""
        root = int(self._x("xwininfo", "-root").split("Window id:", 1)[1].split()[0], 16)
        out = self._x("xdotool", "search", "--onlyvisible", "--name", ".*", check=False)
        return [int(w) for w in out.split() if int(w) != root]

    def geometry(self, wid):
        """(x, y, width, height) of window wid on the screen (xwininfo)."""
        out = self._x("xwininfo", "-id", str(wid))
        field = {k.strip(): v.strip() for k, v in (line.split(":", 1) for line in out.splitlines() if ":" in line)}
        return tuple(int(field[k]) for k in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))

    def key(self, *keys, window=None):
        """Types keys (xdotool names: "Return", "ctrl+v"), into window when
        given (it gets the input focus first)."""
        if window is not None:
            self._x("xdotool", "windowfocus", "--sync", str(window))
        self._x("xdotool", "key", "--clearmodifiers", *keys)

    def click_at(self, x, y):
        self._x("xdotool", "mousemove", "--sync", str(x), str(y), "click", "1")

    def shot(self, name):
        """A screenshot of the whole screen into
        <build>/test-shots/<test>/<name>.png; its path."""
        os.makedirs(self.shots, exist_ok=True)
        path = os.path.join(self.shots, f"{name}.png")
        self._x("import", "-window", "root", path)
        return path

    def pixel(self, x, y, shot=None):
        """(r, g, b) at x, y of shot (a fresh screenshot when none)."""
        shot = shot or self.shot("pixel")
        out = self._x("convert", shot, "-crop", f"1x1+{x}+{y}", "-depth", "8", "txt:-")
        return _rgb(out.splitlines()[-1])

    def colours(self, shot, x, y, width, height):
        """The set of (r, g, b) inside a rectangle of shot."""
        out = self._x("convert", shot, "-crop", f"{width}x{height}+{x}+{y}", "+repage", "-depth", "8",
                      "-unique-colors", "txt:-")
        return {_rgb(line) for line in out.splitlines() if not line.startswith("#")}


    # ---- the test hook (programs started with "--debug=1") ----

    def hook(self, cmd, *args, limit=WAIT_LIMIT):
        """The hook's reply to cmd and its arguments (one per line of the
        request), with the hook's token from the program's log folder, over
        a connection kept from one request to the next (a wait that asks the
        hook many times starts no process per question); HookError when no
        reply comes."""
        if self._hook_conn is None:
            self._hook_conn = HookConnection()
        logdir = self.hook_logdir or self.env["ZELVO_LOG_DIR"]
        return self._hook_conn.request(self.hook_port, logdir, "\n".join((cmd, *args)), limit, cmd)

    def hookctl(self, cmd, *args, limit=WAIT_LIMIT):
        """hook() through zelvo-hookctl, a process and a connection per
        request (the toolkit's own client)."""
        env = dict(self.env, ZELVO_LOG_DIR=self.hook_logdir or self.env["ZELVO_LOG_DIR"])
        try:
            r = subprocess.run([HOOKCTL, str(self.hook_port), cmd, *args], env=env, capture_output=True,
                               timeout=limit)
        except subprocess.TimeoutExpired:
            raise HookError(f"hook {cmd}: no reply within {limit} s") from None
        if r.returncode != 0:
            raise HookError(f"hook {cmd} failed ({r.returncode}): {r.stderr.decode(errors='replace').strip()}")
        return r.stdout.decode()

    def wait_hook(self, p, limit=START_LIMIT):
        """Waits until program p's hook answers."""
        def answers():
            if p.poll() is not None:
                raise DeskError(f"{p.args[0]} ended ({p.returncode}): {self.output(p)[-2000:]}")
            try:
                return self.hook("dump", limit=limit)
            except HookError:
                return None
        return self.wait_until(answers, limit, what="the test hook's first reply")

    def dumpall(self):
        return json.loads(self.hook("dumpall"))["windows"]

    def question_path(self):
        return os.path.join(self.env["ZELVO_LOG_DIR"], QUESTION)

    def question(self, limit=WAIT_LIMIT):
        """The pending message-box question, parsed, once it is written."""
        def read():
            try:
                with open(self.question_path(), encoding="utf-8") as f:
                    return json.load(f)
            except FileNotFoundError:
                return None
        return self.wait_until(read, limit, what="the question file")

    def answer(self, word):
        """Answers the pending question; written whole under another name
        first, so the program never reads half an answer."""
        path = os.path.join(self.env["ZELVO_LOG_DIR"], ANSWER)
        with open(path + ".part", "w", encoding="utf-8") as f:
            f.write(word)
        os.rename(path + ".part", path)

    def find(self, wid_id, windows=None):
        """The newest record with window id wid_id in dumpall's trees."""
        found = None
        stack = list(windows if windows is not None else self.dumpall())
        while stack:
            w = stack.pop(0)
            if w["id"] == wid_id:
                found = w
            stack.extend(w["kids"])
        if found is None:
            raise DeskError(f"no window with id {wid_id} in the dump")
        return found

    def click(self, wid_id):
        """A mouse click in the middle of the window with id wid_id."""
        x, y, h, w = self.find(wid_id)["pos"]
        self.click_at(x + w // 2, y + h // 2)


def _rgb(line):
    """(r, g, b) of one line of ImageMagick's txt: format."""
    m = re.search(r"\((\d+),(\d+),(\d+)", line)
    if not m:
        raise DeskError(f"not a pixel line: {line!r}")
    return tuple(int(v) for v in m.groups())


def main():
    """unittest.main(), but with --shard=K/N in argv only the Kth of every N
    test classes of the program (sorted by name) runs: CI runs a long program
    as N processes side by side, each class with its own desks."""
    import __main__
    import unittest
    shard = next((a for a in sys.argv[1:] if a.startswith("--shard=")), None)
    if shard is None:
        unittest.main(module=__main__)
        return
    k, n = (int(v) for v in shard[len("--shard="):].split("/"))
    loader = unittest.TestLoader()
    classes = sorted((c for c in vars(__main__).values()
                      if isinstance(c, type) and issubclass(c, unittest.TestCase)
                      and loader.getTestCaseNames(c)), key=lambda c: c.__name__)
    suite = unittest.TestSuite(loader.loadTestsFromTestCase(c) for i, c in enumerate(classes) if i % n == k)
    result = unittest.TextTestRunner(verbosity=1).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
