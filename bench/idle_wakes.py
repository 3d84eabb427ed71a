#!/usr/bin/env python3
"""How often an idle worker wakes: one worker in step with the emulator on a
small tree, then the context switches (voluntary and involuntary) of every
thread of the worker and of its helper processes, read from /proc at the
start and the end of --seconds seconds of idleness. It prints the wake-ups
per second of each thread (by name) and in all (target at most 12).

    bench/idle_wakes.py [--build build] [--work DIR] [--seconds 20] [--files 200]

It runs its own emulator; nothing else should touch the account meanwhile."""
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pybench  # noqa: E402


def descendants(pid):
    """pid and the process ids below it (the helpers the worker started)."""
    kids = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        kids.setdefault(ppid, []).append(int(d))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def switches(pid):
    """{(pid, tid, thread name): voluntary + involuntary switches} of every
    thread of pid and of its descendants."""
    out = {}
    for p in descendants(pid):
        try:
            tids = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for t in tids:
            n, name = 0, "?"
            try:
                with open(f"/proc/{p}/task/{t}/status") as f:
                    for line in f:
                        if line.startswith("Name:"):
                            name = line.split(None, 1)[1].strip()
                        elif line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                            n += int(line.split()[1])
            except OSError:
                continue
            out[(p, int(t), name)] = n
    return out


def main():
    args, h = pybench.setup(__doc__.splitlines()[0], [(("--seconds",), dict(type=float, default=20)),
                                                      (("--files",), dict(type=int, default=200))])
    svc = h.Service("--lifetime", "86400")
    try:
        acct = pybench.Account(h, svc, os.path.join(args.work, "idle"), "idle")
        a = acct.client("A")
        for k in range(args.files):
            p = os.path.join(a.sync, "d%02d" % (k // 50), "f%04d.bin" % k)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(os.urandom(1024))
        w = h.Worker(a)
        try:
            pybench.wait_until(lambda: w.in_step() or not w.alive(), 600, 0.5)
            if not w.alive():
                raise SystemExit("the worker ended\n" + w.log()[-3000:])
            # The first rounds after the sync (dirty round trips, the digest
            # check) are not idleness.
            time.sleep(5)
            before, t0 = switches(w.pid), time.monotonic()
            time.sleep(args.seconds)
            after, t1 = switches(w.pid), time.monotonic()
            if not w.in_step():
                print("warning: the worker left its step during the measurement", flush=True)
        finally:
            w.stop()
    finally:
        svc.stop()
        shutil.rmtree(args.work, ignore_errors=True)
    secs = t1 - t0
    total = 0
    print(f"{'thread':<32} wake-ups a second", flush=True)
    for key in sorted(after):
        n = after[key] - before.get(key, 0)
        total += n
        if n:
            print(f"  {key[2]:<16} pid {key[0]:<7} tid {key[1]:<7} {n / secs:8.2f}")
    gone = sum(1 for k in before if k not in after)
    if gone:
        print(f"  ({gone} threads ended during the measurement, not counted)")
    pybench.report(f"threads and helpers: {len(after)}", len(after), "{}")
    pybench.report("idle worker: wake-ups a second in all", total / secs, "{:.2f}", "at most 12")


if __name__ == "__main__":
    main()
