"""The worker program's tools started where there is no configuration (a
new terminal without the client's variables): each says so and where it
looked, exits non-zero and leaves nothing behind; with a configuration they
start as before."""
import os
import shutil
import subprocess
import tempfile
import unittest

from proberun import PROBE, TMP, probe_env, run_probe

WORKER = os.path.join(os.path.dirname(PROBE), "zelvo-worker.exe")
# Variables that would point the tools somewhere else than the test's HOME.
PLACES = ("ZELVO_CONF_DIR", "ZELVO_LOG_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME")


def listing(root):
    """Every path below root, relative."""
    out = []
    for dirpath, dirs, files in os.walk(root):
        out += [os.path.relpath(os.path.join(dirpath, n), root) for n in dirs + files]
    return sorted(out)


class NoConfiguration(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(dir=TMP)
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if k not in PLACES and not k.startswith("OVERRIDE_")}
        env.update(HOME=self.home, **extra)
        return env

    def run_tool(self, args, env):
        # A tool that went ahead would run on (the monitor never ends): the
        # timeout then fails the test with what it printed.
        return subprocess.run([WORKER, *args], env=env, cwd=self.home, capture_output=True, text=True, timeout=60)

    def test_tools_refuse_and_create_nothing(self):
        data = os.path.join(self.home, "data")
        conf = os.path.join(self.home, "elsewhere")
        # (where the variables point, the cfg.db looked for, the variable named)
        places = [
            ({}, os.path.join(self.home, ".local/share/Zelvo/1.1/cfg.db"), "HOME"),
            ({"XDG_DATA_HOME": data}, os.path.join(data, "Zelvo/1.1/cfg.db"), "XDG_DATA_HOME"),
            ({"ZELVO_CONF_DIR": conf}, os.path.join(conf, "1.1/cfg.db"), "ZELVO_CONF_DIR"),
        ]
        tools = [("readshm.exe",), ("readshm.exe", os.path.join(self.home, "out.json")), ("dumplocal.exe",),
                 ("verify.exe",), ("encfname.exe",), ("printappdir.exe",), ("uploadfile.exe", "/etc/hostname")]
        for extra, cfgdb, var in places:
            for args in tools:
                with self.subTest(env=extra, args=args):
                    r = self.run_tool(args, self.env(**extra))
                    self.assertEqual(1, r.returncode, r.stderr)
                    self.assertIn(f"{args[0]}: no configuration: `{cfgdb}` does not exist", r.stderr)
                    self.assertIn(var, r.stderr)
                    self.assertEqual("", r.stdout)
                    self.assertEqual([], listing(self.home), r.stderr)

    def test_sync_worker_tells_how_to_set_up_an_account(self):
        cfgdb = os.path.join(self.home, ".local/share/Zelvo/1.1/cfg.db")
        r = self.run_tool(("zelvo-worker.exe",), self.env())
        self.assertEqual(1, r.returncode, r.stderr)
        self.assertEqual("", r.stdout)
        self.assertEqual(f"zelvo-worker.exe: no account is set up: `{cfgdb}` does not exist (its folder follows "
                         "HOME) and nothing was created; start the tray program zelvo-taskbar.exe, whose wizard "
                         "sets up an account.\n", r.stderr)
        self.assertEqual([], listing(self.home))

    def test_tools_start_with_a_configuration(self):
        env = probe_env(self.home)
        self.assertEqual(0, run_probe("init", env=env).returncode)
        r = self.run_tool(("printappdir.exe",), env)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual(env["ZELVO_CONF_DIR"] + "\n", r.stdout)


if __name__ == "__main__":
    unittest.main()
