#!/usr/bin/env python3
"""The watcher's side of the scan benchmark: one worker on a tree of
100,000 files in 1,000 folders (the shape of bench_local_scan), then on one
of 10,000 files.

For each tree it prints the time and resident memory of setting the watches
(the worker's "watching" line), the files per second of the initial full
scan, and, once the worker is in step with the emulator, for one changed
file: the time from the write to its local row being dirty and to the
change's `dump` at the emulator, the rescan's own time and its ratio to the
full scan (target at most 0.01 on the large tree: the rescan costs what
changed). Last, the rescan on the large tree against the one on the small
tree (target within 2x).

    bench/watch_rescan.py [--build build] [--work DIR] [--sizes 100000,10000]

It runs its own emulator; the initial sync uploads the whole tree first,
which takes minutes on the large one."""
import os
import re
import shutil
import sqlite3
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pybench  # noqa: E402


def make_tree(root, files):
    """files files of 1-4 KiB in files/100 folders d0000... of 100 files
    f000.dat..., each of its own content."""
    for f in range(files // 100):
        d = os.path.join(root, "d%04d" % f)
        os.makedirs(d)
        for k in range(100):
            n = f * 100 + k
            with open(os.path.join(d, "f%03d.dat" % k), "wb") as out:
                out.write((b"%08d" % n) * ((1024 + n % 3073) // 8 + 1))


def pass_after(log, pattern, start=0):
    """Seconds of the first local pass that ends after the first match of
    pattern after character start (the loop's idle passes log the same
    line), or None."""
    m = re.compile(pattern).search(log, start)
    if not m:
        return None
    f = re.compile(r"finished sync_update_local ([0-9.]+)s").search(log, m.end())
    return float(f.group(1)) if f else None


def run(h, svc, work, files):
    print(f"--- {files} files in {files // 100} folders", flush=True)
    acct = pybench.Account(h, svc, os.path.join(work, f"t{files}"), f"watch{files}")
    # The watcher's keys and the passes' times in the log; no silent scan.
    a = acct.client("A", verbose=0x2 | 0x400, bgscaninterval=100000)
    make_tree(a.sync, files)
    w = h.Worker(a)
    try:
        m = w.wait_log(r"watching (\d+) folders \(([0-9.]+)s\)", 600)
        if not m:
            raise SystemExit("no watching line\n" + w.log()[-3000:])
        pybench.report("watches: folders", int(m.group(1)), "{}")
        pybench.report("watches: seconds", float(m.group(2)))
        pybench.report("watches: worker resident memory (MiB)", w.rss_kib() / 1024, "{:.1f}")
        pybench.wait_until(lambda: pass_after(w.log(), r"doing recursive scan") is not None, 3600, 0.5)
        scan = pass_after(w.log(), r"doing recursive scan")
        pybench.report("initial full scan: files per second", files / scan, "{:.0f}")
        # Everything uploaded and recorded, so that the change stands alone.
        pybench.wait_until(w.in_step, 7200, 1)
        time.sleep(2)
        start = len(w.log())
        folder = "d%04d" % (files // 200)
        rel = folder + "/f050.dat"
        path = a.path(rel)
        ino = os.stat(path).st_ino
        db = sqlite3.connect(f"file:{a.state_db()}?mode=ro", uri=True, timeout=30)
        seq = svc.last_seq()
        t0 = time.monotonic()
        with open(path, "r+b") as f:
            f.write(b"changed!")
        dirty = pybench.wait_until(
            lambda: (db.execute("SELECT dirty FROM localpaths WHERE inode = ?", (ino,)).fetchone() or (0,))[0] != 0,
            120, 0.002)

        def dumped():
            return any(e["command"] == "dump" and (e.get("body") or {}).get("changes")
                       for e in svc.log(since=seq, command="dump", limit=1000))
        dump = pybench.wait_until(dumped, 120, 0.01)
        db.close()
        key = r"change '%s' \(recursive: n\)" % folder
        pybench.wait_until(lambda: pass_after(w.log(), key, start) is not None, 120)
        rescan = pass_after(w.log(), key, start)
        pybench.report("change: write to dirty local row (s)", dirty - t0)
        pybench.report("change: write to its dump at the emulator (s)", dump - t0)
        pybench.report("change: rescan (s)", rescan)
        pybench.report("rescan / full scan", rescan / scan, "{:.5f}", "at most 0.01" if files >= 100000 else None)
        return rescan
    finally:
        w.stop()


def main():
    args, h = pybench.setup(__doc__.splitlines()[0], [(("--sizes",), dict(default="100000,10000"))])
    sizes = [int(s) for s in args.sizes.split(",")]
    svc = h.Service("--lifetime", "86400")
    try:
        rescans = {n: run(h, svc, args.work, n) for n in sizes}
    finally:
        svc.stop()
        shutil.rmtree(args.work, ignore_errors=True)
    if len(sizes) == 2:
        big, small = max(sizes), min(sizes)
        pybench.report(f"rescan on {big} files / on {small} files", rescans[big] / rescans[small], "{:.2f}",
                       "at most 2")


if __name__ == "__main__":
    main()
