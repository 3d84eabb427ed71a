"""Runs zelvo-probe for the Python checks: where it is, the private
directories and environment of a run, and the call itself."""
import hashlib
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

PROBE = os.environ["ZELVO_PROBE"]
TMP = os.environ.get("ZELVO_TEST_TMP")

# The unprivileged user the checks of missing rights run as.
NOBODY_UID = 65534
NOBODY = ("setpriv", f"--reuid={NOBODY_UID}", f"--regid={NOBODY_UID}", "--clear-groups")


def _others_can_pass(path):
    """Whether every folder from / down to path lets other users through."""
    path = os.path.realpath(path)
    while True:
        try:
            if not os.stat(path).st_mode & 0o001:
                return False
        except OSError:
            return False
        up = os.path.dirname(path)
        if up == path:
            return True
        path = up


def unprivileged_parent():
    """A folder below which the unprivileged user can reach what a test
    makes: the test tree when every folder above it lets others pass (a clone
    may lie in a private folder), else a folder of this test tree's own under
    /var/tmp, mode 0711 (never under /tmp, where a log folder turns the log
    file off)."""
    if TMP and _others_can_pass(TMP):
        return TMP
    tag = hashlib.sha1(os.path.realpath(TMP or os.getcwd()).encode()).hexdigest()[:12]
    parent = os.path.join("/var/tmp", f"zelvo-unpriv-{os.geteuid()}-{tag}")
    os.makedirs(parent, mode=0o711, exist_ok=True)
    st = os.lstat(parent)
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.geteuid():
        raise RuntimeError(f"{parent} is not a folder of this user's")
    os.chmod(parent, 0o711)
    return parent


def probe_env(base, **extra):
    """The caller's environment with the configuration, log and data
    directories and HOME under base, without the caller's OVERRIDE_
    variables; extra on top."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("OVERRIDE_")}
    env.update(ZELVO_CONF_DIR=os.path.join(base, "conf"), ZELVO_LOG_DIR=os.path.join(base, "logs"),
               XDG_DATA_HOME=os.path.join(base, "data"), HOME=base)
    env.update(extra)
    return env


def _argv(exe, args, prefix=()):
    """The command line: texts and bytes as they are, anything else (numbers) as text."""
    return [*prefix, exe] + [a if isinstance(a, (str, bytes, os.PathLike)) else str(a) for a in args]


def _private(env):
    """env itself, after checking that it keeps the probe out of the user's
    real configuration and log directories."""
    if env is None or not env.get("ZELVO_CONF_DIR") or not env.get("ZELVO_LOG_DIR"):
        raise ValueError("zelvo-probe needs an environment with ZELVO_CONF_DIR and ZELVO_LOG_DIR (probe_env)")
    return env


def run_probe(*args, env=None, timeout=60, text=True, exe=PROBE, prefix=(), **kw):
    """zelvo-probe (or the copy exe) with args, its output captured unless
    stdout or stderr says where it goes; prefix comes before it on the
    command line (setpriv ...). env must name private configuration and log
    directories (probe_env)."""
    _private(env)
    if "stdout" not in kw and "stderr" not in kw:
        kw["capture_output"] = True
    return subprocess.run(_argv(exe, args, prefix), env=env, text=text, timeout=timeout, **kw)


def start_probe(*args, env=None, exe=PROBE, prefix=(), **kw):
    """zelvo-probe with args started and left running: the Popen (for a with
    block, or waited for by the caller). env as for run_probe."""
    return subprocess.Popen(_argv(exe, args, prefix), env=_private(env), **kw)


def run_probe_rss(*args, env=None):
    """zelvo-probe with args, its standard output discarded: (exit status,
    standard error text, peak resident memory in KiB)."""
    with subprocess.Popen(_argv(PROBE, args), env=_private(env), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) as p:
        err = p.stderr.read().decode(errors="replace")
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
    return p.returncode, err, usage.ru_maxrss


def unprivileged_probe():
    """zelvo-probe where the unprivileged user can run it with its resources
    (a build tree in a private folder is out of that user's reach): the probe
    itself when it is reachable, else a copy of the install layout (bin/ and
    Resources/) in unprivileged_parent(), refreshed when the probe changed."""
    if _others_can_pass(os.path.dirname(os.path.dirname(PROBE))):
        return PROBE
    parent = unprivileged_parent()
    st = os.stat(PROBE)
    stamp = f"{st.st_size}-{st.st_mtime_ns}"
    home = os.path.join(parent, "install-" + stamp)
    if not os.path.isdir(home):
        work = tempfile.mkdtemp(dir=parent)
        os.chmod(work, 0o755)
        os.mkdir(os.path.join(work, "bin"), 0o755)
        shutil.copy2(PROBE, os.path.join(work, "bin", "zelvo-probe"))
        shutil.copytree(os.path.join(os.path.dirname(os.path.dirname(PROBE)), "Resources"),
                        os.path.join(work, "Resources"), ignore=shutil.ignore_patterns("*-wal", "*-shm"))
        for root, dirs, files in os.walk(work):
            os.chmod(root, 0o755)
            for f in files:
                os.chmod(os.path.join(root, f), 0o755 if root.endswith("bin") else 0o644)
        try:
            os.rename(work, home)
        except OSError:  # another test process made it first
            shutil.rmtree(work, ignore_errors=True)
        for old in os.listdir(parent):  # copies of earlier builds
            if old.startswith("install-") and old != os.path.basename(home):
                shutil.rmtree(os.path.join(parent, old), ignore_errors=True)
    return os.path.join(home, "bin", "zelvo-probe")


def children(pid, live=False):
    """Process ids whose parent is pid (without zombies when live)."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid and not (live and fields[0] == "Z"):
            out.append(int(name))
    return out


class ProbeCase(unittest.TestCase):
    """Each test in a fresh directory self.base with the environment
    self.env of probe_env (EXTRA_ENV on top); the directory goes after the
    test."""

    EXTRA_ENV = {}
    PROBE_TIMEOUT = 60
    # True for cases that also run the probe as the unprivileged user: their
    # folder lies where that user can reach it.
    UNPRIVILEGED = False

    def setUp(self):
        self.base = tempfile.mkdtemp(dir=unprivileged_parent() if self.UNPRIVILEGED else TMP)
        self.addCleanup(shutil.rmtree, self.base, ignore_errors=True)
        self.env = probe_env(self.base, **self.EXTRA_ENV)

    def drop_rights(self):
        """The command prefix that runs the probe as the unprivileged user;
        skips the test, saying why, where that cannot be done."""
        if os.geteuid() != 0:
            self.skipTest("needs root to drop rights with setpriv")
        if not shutil.which("setpriv"):
            self.skipTest("setpriv is not installed")
        if not _others_can_pass(os.path.dirname(self.base)):
            self.skipTest(f"the unprivileged user cannot reach {self.base} (set UNPRIVILEGED on the case)")
        r = run_probe(prefix=NOBODY, env=self.env, exe=unprivileged_probe())
        if r.returncode != 2:
            self.skipTest(f"zelvo-probe cannot run as uid {NOBODY_UID} here: {r.stderr[-200:]!r}")
        return NOBODY

    def probe(self, *args, env=None, **kw):
        if kw.get("prefix") == NOBODY and "exe" not in kw:
            kw["exe"] = unprivileged_probe()
        return run_probe(*args, env=env or self.env, timeout=self.PROBE_TIMEOUT, **kw)

    def ok(self, *args, env=None):
        """The standard output of a run that must succeed."""
        r = self.probe(*args, env=env)
        self.assertEqual(0, r.returncode, r.stderr[-2000:])
        return r.stdout
