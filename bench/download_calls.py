#!/usr/bin/env python3
"""The system calls of a second client's worker while it downloads many small
files: A uploads the tree to the emulator, then B starts with an empty folder
and `perf trace -s` follows B's worker until B holds the whole tree. Prints
per thread (the worker's main thread first, then the rest together) the calls
of each kind made and failed, and per 10,000 downloaded files the stat family,
mkdir (failed ones apart) and file-lock calls (fcntl and flock).

    bench/download_calls.py [--build build] [--work DIR] [--files 10000] [--event EVENT]

--event counts a perf event in the worker as well, per 10,000 files: for the
items the reconcile passes visit, a probe on the remote graft, made first with
`perf probe -x build/bin/zelvo-worker.exe -a visit=tasks_graft_remote` (event
probe_zelvo:visit; removed with `perf probe -d probe_zelvo:visit`, and made
again after a rebuild).

Needs `perf` with the right to trace the worker (root, or perf_event_paranoid
low enough). About 100 MB of disk per 10,000 files under the working directory."""
import collections
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pybench  # noqa: E402
import peer  # noqa: E402

STAT = ("stat", "lstat", "fstat", "newfstatat", "statx", "fstatat64", "access", "faccessat", "faccessat2")
LOCK = ("fcntl", "flock")


def parse(text):
    """{tid: {call: (calls, errors)}} from the summary of `perf trace -s`."""
    out, tid = {}, None
    for ln in text.splitlines():
        m = re.match(r"\s*\S.*\((\d+)\), \d+ events", ln)
        if m:
            tid = int(m.group(1))
            out[tid] = {}
            continue
        m = re.match(r"\s+(\w+)\s+(\d+)\s+(\d+)\s+[\d.]+", ln)
        if m and tid is not None:
            out[tid][m.group(1)] = (int(m.group(2)), int(m.group(3)))
    return out


def in_step(client):
    """As the harness's Worker.in_step, for a worker started here."""
    out = client.run("shm", "get", "localdirty", "remotedirty", "insyncsince").stdout
    s = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    return s.get("localdirty") == "0" and s.get("remotedirty") == "0" and s.get("insyncsince", "0") != "0"


def main():
    args, h = pybench.setup(__doc__.splitlines()[0], [(("--files",), dict(type=int, default=10000)),
                                                                (("--event",), dict(default=None))])
    n = args.files
    if shutil.which("perf") is None:
        raise SystemExit("perf is not installed")
    svc = h.Service("--lifetime", "86400")
    try:
        acct = pybench.Account(h, svc, os.path.join(args.work, "acct"), "calls")
        a = acct.client("A")
        peer.small_files(a.sync, n)
        expect = a.tree()
        wa = h.Worker(a)
        try:
            peer.wait(lambda: wa.in_step() or not wa.alive(), 4 * 3600, "A in step", 0.1)
        finally:
            wa.stop()
        b = acct.client("B")
        summary = os.path.join(args.work, "trace.txt")
        # The worker runs under the tracer from its start, so that every
        # thread it makes is followed.
        with open(os.path.join(b.home, "worker.out"), "ab") as out:
            counted = os.path.join(args.work, "event.txt")
            stat = ["perf", "stat", "-x", ",", "-e", args.event, "-o", counted, "--"] if args.event else []
            tracer = subprocess.Popen(stat + ["perf", "trace", "-s", "-o", summary, "--", h.WORKER, "zelvo-worker.exe"],
                                      env=b.env, cwd=b.home, stdout=out, stderr=subprocess.STDOUT)
        t0 = time.monotonic()
        worker = None
        try:
            def started():
                # The worker is the tracer's child (under perf stat, its grandchild).
                nonlocal worker
                pid = tracer.pid
                for _ in range(2 if args.event else 1):
                    try:
                        with open(f"/proc/{pid}/task/{pid}/children") as f:
                            kids = f.read().split()
                    except OSError:
                        kids = []
                    pid = int(kids[0]) if kids else None
                    if pid is None:
                        return False
                worker = pid
                return True
            peer.wait(started, 60, "the traced worker")

            def done():
                if tracer.poll() is not None:
                    raise SystemExit("worker B ended")
                return in_step(b) and b.tree() == expect
            peer.wait(done, 4 * 3600, "B in step", 0.2)
            took = time.monotonic() - t0
            cpu = peer.cpu_of(worker)
        finally:
            if worker is not None:
                os.kill(worker, signal.SIGTERM)
            try:
                tracer.wait(60)
            except subprocess.TimeoutExpired:
                if worker is not None:
                    os.kill(worker, signal.SIGKILL)
                tracer.wait()
        with open(summary) as f:
            per = parse(f.read())
        if not per:
            raise SystemExit("no summary from perf trace")
        main_tid = worker
        rest = collections.Counter()
        rest_err = collections.Counter()
        for tid, calls in per.items():
            if tid != main_tid:
                for c, (k, e) in calls.items():
                    rest[c] += k
                    rest_err[c] += e
        mine = per.get(main_tid, {})
        print(f"{n} files downloaded in {took:.1f} s ({n / took:.0f} files/s, worker CPU {cpu:.1f} s, traced)")
        scale = 10000 / n
        if args.event:
            with open(counted) as f:
                for ln in f:
                    parts = ln.strip().split(",")
                    if len(parts) > 2 and parts[0].replace(".", "").isdigit():
                        print(f"{parts[2]}: {float(parts[0]) * scale:,.0f} per 10,000 files")
        for name, calls in (("main thread", {c: v for c, v in mine.items()}),
                            ("other threads", {c: (rest[c], rest_err[c]) for c in rest})):
            st = sum(v[0] for c, v in calls.items() if c in STAT)
            mk = calls.get("mkdir", (0, 0))
            mkat = calls.get("mkdirat", (0, 0))
            lk = sum(v[0] for c, v in calls.items() if c in LOCK)
            print(f"{name}: per 10,000 files stat family {st * scale:,.0f}, mkdir {(mk[0] + mkat[0]) * scale:,.0f} "
                  f"(failed {(mk[1] + mkat[1]) * scale:,.0f}), file locks {lk * scale:,.0f}")
            top = sorted(calls.items(), key=lambda kv: -kv[1][0])[:15]
            print("    " + ", ".join(f"{c} {k:,}" + (f" ({e:,} failed)" if e else "") for c, (k, e) in top))
    finally:
        svc.stop()
        shutil.rmtree(args.work, ignore_errors=True)


if __name__ == "__main__":
    main()
