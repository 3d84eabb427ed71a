"""Shared set-up of the Python benchmarks (bench/watch_rescan.py,
bench/e2e_sync.py): where the build is, the working directory, and the
end-to-end harness of the tests (clients, workers, the emulator)."""
import argparse
import os
import sys
import time

SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))


def setup(description, extra=()):
    """Parses --build (default SRC/build) and --work (default ./bench-work)
    plus extra (argparse argument tuples), points the harness at that build,
    and returns (args, harness module)."""
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--build", default=os.path.join(SRC, "build"), help="the build tree")
    p.add_argument("--work", default=os.path.abspath("bench-work"), help="working directory (removed afterwards)")
    for args, kw in extra:
        p.add_argument(*args, **kw)
    a = p.parse_args()
    # A run stopped midway leaves its clients' folders behind, which the next
    # run's clients would meet; the folder is not emptied here, as --work may
    # name any folder.
    if os.path.isdir(a.work) and os.listdir(a.work):
        p.error(f"{a.work} is left from an earlier run: remove it or pass another --work")
    os.makedirs(a.work, exist_ok=True)
    os.environ.update(ZELVO_PROBE=os.path.join(a.build, "bin", "zelvo-probe"), ZELVO_TEST_TMP=a.work,
                      ZELVO_SOURCE_DIR=SRC, ZELVO_BUILD_DIR=a.build)
    sys.path.insert(0, os.path.join(SRC, "tests", "e2e"))
    import harness
    return a, harness


class Account:
    """One fixture account of the emulator and its clients."""

    def __init__(self, harness, svc, home, tag):
        self.h, self.svc = harness, svc
        self.email = f"{tag}-{os.getpid()}-{int(time.time())}@example.org"
        self.info = svc.admin("POST", "/_admin/fixture/account", {"email": self.email})
        self.home = home
        self.devices = 0

    def client(self, name, **prefs):
        """The account's own device first, then further devices."""
        self.devices += 1
        if self.devices == 1:
            base = self.info["prefs"]
        else:
            base = self.svc.admin("POST", "/_admin/fixture/device", {"email": self.email})["prefs"]
        return self.h.Client(self.svc, name, dict(base, **{k: str(v) for k, v in prefs.items()}),
                             os.path.join(self.home, f"{name}{self.devices}"))


def wait_until(pred, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            raise SystemExit(f"timed out after {timeout} s")
        time.sleep(step)
    return time.monotonic()


def report(name, value, fmt="{:.3f}", target=None):
    line = f"{name:<48} " + fmt.format(value)
    if target:
        line += f"   (target {target})"
    print(line, flush=True)
