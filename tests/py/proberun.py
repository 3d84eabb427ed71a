"""Runs zelvo-probe for the Python checks: where it is, the private
directories and environment of a run, and the call itself."""
import os
import shutil
import subprocess
import tempfile
import unittest

PROBE = os.environ["ZELVO_PROBE"]
TMP = os.environ.get("ZELVO_TEST_TMP")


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
    """zelvo-probe (or the copy exe) with args, its output captured; prefix
    comes before it on the command line (setpriv ...). env must name private
    configuration and log directories (probe_env)."""
    _private(env)
    return subprocess.run(_argv(exe, args, prefix), env=env, capture_output=True, text=text, timeout=timeout, **kw)


def run_probe_rss(*args, env=None):
    """zelvo-probe with args, its standard output discarded: (exit status,
    standard error text, peak resident memory in KiB)."""
    with subprocess.Popen(_argv(PROBE, args), env=_private(env), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) as p:
        err = p.stderr.read().decode(errors="replace")
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
    return p.returncode, err, usage.ru_maxrss


class ProbeCase(unittest.TestCase):
    """Each test in a fresh directory self.base with the environment
    self.env of probe_env (EXTRA_ENV on top); the directory goes after the
    test."""

    EXTRA_ENV = {}
    PROBE_TIMEOUT = 60

    def setUp(self):
        self.base = tempfile.mkdtemp(dir=TMP)
        self.addCleanup(shutil.rmtree, self.base, ignore_errors=True)
        self.env = probe_env(self.base, **self.EXTRA_ENV)

    def probe(self, *args, env=None, **kw):
        return run_probe(*args, env=env or self.env, timeout=self.PROBE_TIMEOUT, **kw)

    def ok(self, *args, env=None):
        """The standard output of a run that must succeed."""
        r = self.probe(*args, env=env)
        self.assertEqual(0, r.returncode, r.stderr[-2000:])
        return r.stdout
