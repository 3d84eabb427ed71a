#!/usr/bin/env python3
"""The worker's resident memory under a steady trickle of changes: one
worker in step with the emulator on a tree of --files small files, then one
changed file every --every seconds for --minutes minutes. Every 10 s it
samples the worker's resident memory (VmRSS) and, at the end, prints the
growth in MB an hour over each quarter of the run: memory that levels off
grows less in every quarter than in the one before.

    bench/memory_soak.py [--build build] [--work DIR] [--minutes 20] [--every 1]
                         [--files 2000] [--heaptrack FILE]

--heaptrack FILE runs the worker under heaptrack and leaves its profile in
FILE (look at it with heaptrack_print; the peak and the allocations still
held at the end point at what accumulates). It runs its own emulator."""
import os
import shutil
import signal
import sqlite3
import stat
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pybench  # noqa: E402

STATE_CACHE_PAGES = 8000  # PRAGMA cache_size of the state connection (engine/gen/statements.txt)


def worker_pid(pid):
    """The worker's own process: pid, or under heaptrack its child of that
    program."""
    todo = [pid]
    while todo:
        p = todo.pop()
        try:
            with open(f"/proc/{p}/comm") as f:
                if f.read().strip().startswith("zelvo-worker"):
                    return p
            with open(f"/proc/{p}/task/{p}/children") as f:
                todo.extend(int(c) for c in f.read().split())
        except OSError:
            continue
    return None


def rss_mib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return None


def main():
    args, h = pybench.setup(__doc__.splitlines()[0], [
        (("--minutes",), dict(type=float, default=20)), (("--every",), dict(type=float, default=1.0)),
        (("--files",), dict(type=int, default=2000)), (("--heaptrack",), dict(default=None))])
    if args.heaptrack:
        wrapper = os.path.join(args.work, "heaptrack-worker")
        with open(wrapper, "w") as f:
            f.write(f"#!/bin/sh\nexec heaptrack -o {args.heaptrack} {h.WORKER} \"$@\"\n")
        os.chmod(wrapper, os.stat(wrapper).st_mode | stat.S_IXUSR)
        h.WORKER = wrapper
    svc = h.Service("--lifetime", "86400")
    samples = []
    try:
        acct = pybench.Account(h, svc, os.path.join(args.work, "soak"), "soak")
        a = acct.client("A")
        paths = []
        for k in range(args.files):
            p = os.path.join(a.sync, "d%03d" % (k // 100), "f%05d.bin" % k)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(os.urandom(2048))
            paths.append(p)
        w = h.Worker(a)
        try:
            pybench.wait_until(lambda: w.in_step() or not w.alive(), 3600, 0.5)
            if not w.alive():
                raise SystemExit("the worker ended\n" + w.log()[-3000:])
            pid = worker_pid(w.pid)
            t0 = time.monotonic()
            end = t0 + args.minutes * 60
            nextsample, k = t0, 0
            while time.monotonic() < end and w.alive():
                with open(paths[(k * 37) % len(paths)], "r+b") as f:
                    f.write(b"change %08d" % k)
                k += 1
                if time.monotonic() >= nextsample:
                    samples.append((time.monotonic() - t0, rss_mib(pid)))
                    nextsample += 10
                time.sleep(args.every)
            samples.append((time.monotonic() - t0, rss_mib(pid)))
            if not w.alive():
                raise SystemExit("the worker ended\n" + w.log()[-3000:])
            db = sqlite3.connect(f"file:{a.state_db()}?mode=ro", uri=True, timeout=30)
            try:
                pages = db.execute("PRAGMA page_count").fetchone()[0]
                pagesize = db.execute("PRAGMA page_size").fetchone()[0]
            finally:
                db.close()
        finally:
            pid = worker_pid(w.pid)
            if args.heaptrack and pid and pid != w.pid:
                # The worker itself; heaptrack then writes its profile out.
                os.kill(pid, signal.SIGTERM)
            w.stop(grace=120)
    finally:
        svc.stop()
        if not args.heaptrack:
            shutil.rmtree(args.work, ignore_errors=True)
    samples = [(t, r) for t, r in samples if r is not None]
    print(f"{len(samples)} samples; changes made: {k}", flush=True)
    for t, r in samples[:: max(1, len(samples) // 12)]:
        print(f"  {t / 60:6.1f} min  {r:8.1f} MiB")
    # The state connection's page cache holds up to STATE_CACHE_PAGES pages
    # (its PRAGMA cache_size), never more than the database has: resident
    # memory grows while passes, scans and repairs first touch pages.
    pybench.report("state.db (MiB)", pages * pagesize / 2**20, "{:.1f}")
    pybench.report("its page cache's bound: min(db, cache_size) (MiB)",
                   min(pages, STATE_CACHE_PAGES) * pagesize / 2**20, "{:.1f}")
    pybench.report("resident memory at the start (MiB)", samples[0][1], "{:.1f}")
    pybench.report("resident memory at the end (MiB)", samples[-1][1], "{:.1f}")
    q = len(samples) // 4
    for i in range(4):
        part = samples[i * q:(i + 1) * q + 1] if i < 3 else samples[3 * q:]
        if len(part) < 2:
            continue
        (ta, ra), (tb, rb) = part[0], part[-1]
        pybench.report(f"growth in quarter {i + 1} (MB an hour)", (rb - ra) * 1.048576 / ((tb - ta) / 3600), "{:.2f}")


if __name__ == "__main__":
    main()
