#!/usr/bin/env python3
"""Initial sync between two workers through the emulator: the files are in
A's folder before A starts; the time runs from A's start until B holds the
same tree and both workers are in step.

Two loads: 10,000 small files of 1-8 KiB (files per second) and one file of
1 GiB (MB/s). As the bound of each, in the same run and on the same files,
`zelvo-probe xfer-bench up` then `down` for a client of a fresh account: the
bare transfers, without task engine, reconciliation or put round trips. It
prints the ratio of the sync's rate to the bound's (targets: at least 0.4
for the small files, at least 0.7 for the large one), and where the sync's
time went: the seconds during which each phase's progress stamp was set
(A's local scan, A's uploads, A's flushes and puts, B's remote update, B's
downloads, B's reconcile rounds that place the files), sampled from both
progress blocks every 0.2 s (phases overlap), and B's download batches
from the emulator's log (each starts with a 1 s pause of its thread).

    bench/e2e_sync.py [--build build] [--work DIR] [--small 10000] [--large-mib 1024]

It runs its own emulator (max_body raised for the large steps) and needs
about 3 GiB of disk under the working directory."""
import concurrent.futures
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pybench  # noqa: E402

# Progress-block fields of each phase: (name, client, fields set while the
# phase runs (transfer slots are numbered across all transfer threads),
# fields stamped at each step of its progress).
PHASES = [
    ("A: local scan", "A", ["indexlocal.stamp"], ["scanprog.stamp"]),
    ("A: uploads", "A", [f"uploads[{i}].stamp" for i in range(20)], []),
    ("A: flushes and puts", "A", ["indexremote.stamp"], ["flushprog.stamp", "putprog.stamp", "putcallprog.stamp"]),
    ("B: remote update", "B", ["indexremote.stamp"], []),
    ("B: downloads", "B", [f"downloads[{i}].stamp" for i in range(20)], []),
    ("B: reconcile and placement", "B", ["indexrecon.stamp"], ["reconprog.stamp"]),
]
# A progress stamp younger than this counts as a running phase.
FRESH_US = 1_000_000


def small_files(root, n):
    for k in range(n):
        p = os.path.join(root, "s%03d" % (k // 100), "f%04d.bin" % k)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(os.urandom(1024 + (k * 7919) % 7169))


def large_file(root, mib):
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "large.bin"), "wb") as f:
        for _ in range(mib):
            f.write(os.urandom(1 << 20))


def total_bytes(root):
    return sum(os.path.getsize(os.path.join(d, n)) for d, _, names in os.walk(root) for n in names)


def copy_tree(src, dst):
    """The same files (content and times) into an existing folder."""
    subprocess.run(["cp", "-a", src + "/.", dst], check=True)


def sample(clients, busy, seconds):
    """Adds the seconds to every phase that runs now."""
    fields = {}
    for _, side, running, stamped in PHASES:
        fields.setdefault(side, []).extend(running + stamped)
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        got = dict(zip(fields, pool.map(lambda s: clients[s].run("shm", "get", *fields[s], check=False).stdout,
                                        fields)))
    now_us = time.time() * 1e6
    values = {side: dict(l.split("=", 1) for l in out.splitlines() if "=" in l) for side, out in got.items()}

    def num(side, f):
        try:
            return abs(int(values[side].get(f, "0")))
        except ValueError:
            return 0
    for name, side, running, stamped in PHASES:
        if any(num(side, f) for f in running) or any(now_us - num(side, f) < FRESH_US for f in stamped):
            busy[name] = busy.get(name, 0.0) + seconds


def sync_run(h, svc, work, tag, fill):
    """Times A's start to B's convergence; (seconds, phase seconds, B's
    download batches)."""
    acct = pybench.Account(h, svc, os.path.join(work, tag), tag)
    a = acct.client("A")
    b = acct.client("B")
    copy_tree(fill, a.sync)
    expect = a.tree()
    seq = svc.last_seq()
    t0 = time.monotonic()
    wa = h.Worker(a)
    wb = h.Worker(b)
    busy, last = {}, time.monotonic()
    try:
        while True:
            now = time.monotonic()
            sample({"A": a, "B": b}, busy, now - last)
            last = now
            if wa.in_step() and wb.in_step() and b.tree() == expect:
                break
            if not (wa.alive() and wb.alive()):
                raise SystemExit("a worker ended\n" + wa.log()[-2000:] + wb.log()[-2000:])
            if now - t0 > 4 * 3600:
                raise SystemExit("no convergence after 4 hours")
            time.sleep(0.2)
        took = time.monotonic() - t0
        batches = [e for e in svc.log(since=seq, limit=1000000) if e["command"] in ("download", "downloadmulti")]
        return took, busy, len(batches)
    finally:
        wa.stop()
        wb.stop()


def bound_run(h, svc, work, tag, fill):
    """xfer-bench up then down for a fresh account: their seconds."""
    acct = pybench.Account(h, svc, os.path.join(work, tag), tag)
    c = acct.client("X")
    manifest = os.path.join(c.home, "manifest.json")
    seconds = []
    for argv in (("up", fill, manifest), ("down", manifest)):
        r = c.run("xfer-bench", *argv, timeout=4 * 3600)
        line = r.stdout.strip().splitlines()[-1]
        print(f"  xfer-bench {argv[0]}: {line}", flush=True)
        seconds.append(float(dict(kv.split("=") for kv in line.split())["seconds"]))
    return sum(seconds)


def load(h, svc, work, name, make, unit, target):
    fill = os.path.join(work, name + "-files")
    make(fill)
    files = sum(len(n) for _, _, n in os.walk(fill))
    size = total_bytes(fill)
    print(f"--- {name}: {files} files, {size / 1e6:.1f} MB", flush=True)
    bound = bound_run(h, svc, work, name + "bound", fill)
    took, busy, batches = sync_run(h, svc, work, name + "sync", fill)
    rate = files / took if unit == "files" else size / 1e6 / took
    bound_rate = files / bound if unit == "files" else size / 1e6 / bound
    per = "files per second" if unit == "files" else "MB/s"
    pybench.report(f"sync: {per}", rate, "{:.1f}")
    pybench.report(f"bound (up then down): {per}", bound_rate, "{:.1f}")
    pybench.report("sync / bound", rate / bound_rate, "{:.2f}", f"at least {target}")
    pybench.report("sync: seconds", took)
    for phase, _, _, _ in PHASES:
        pybench.report(f"  {phase} (s)", busy.get(phase, 0.0), "{:.1f}")
    pybench.report("  B: download requests (batches, 1 s pause each)", batches, "{}")
    shutil.rmtree(fill, ignore_errors=True)


def main():
    args, h = pybench.setup(__doc__.splitlines()[0], [
        (("--small",), dict(type=int, default=10000)), (("--large-mib",), dict(type=int, default=1024))])
    svc = h.Service("--lifetime", "86400")
    svc.admin("POST", "/_admin/knobs", {"max_body": 256 << 20})
    try:
        if args.small:
            load(h, svc, args.work, "small", lambda d: small_files(d, args.small), "files", 0.4)
        if args.large_mib:
            load(h, svc, args.work, "large", lambda d: large_file(d, args.large_mib), "mb", 0.7)
    finally:
        svc.stop()
        shutil.rmtree(args.work, ignore_errors=True)


if __name__ == "__main__":
    main()
