#!/usr/bin/env python3
"""Profiles the worker on a first upload of N small files and their download
to a second client (the small workload of bench/peer.py), with `perf`
attached to each worker by its process id.

    /usr/bin/python3 bench/worker_profile.py [--build build] [--work DIR] [--n 5000] [--out DIR]
        [--freq 1999] [--callgraph] [--events probe_zelvo:tasks_locate_replacement,...] [--up-only] [--bare]
        [--keep-db DIR] [--usage SECS]

Writes OUT/up-N.data and OUT/down-N.data (`perf report -i ...`) and prints
each worker's CPU in ms a file (all threads, and its main thread, the sync
loop, apart). --callgraph records DWARF stacks (large
files: lower --freq); --events counts the given events instead of sampling
(for instance uprobes made beforehand with `perf probe -x
build/bin/zelvo-worker.exe -a FUNCTION`), which tells how often a function
runs per file. --bare attaches nothing (the CPU figures alone). Compare two sizes (5,000 and 50,000) by samples per file to
find what grows with the tree. Each worker's resident memory is printed too
(peak; anonymous and file-backed at the end); --keep-db copies each worker's state.db and output (its log) into DIR before it stops (for
EXPLAIN QUERY PLAN and sizes). --usage has the worker write its state
statements' wall time and calls every SECS seconds to its output (the test
hook ZELVO_TEST_USAGE_SECS) and prints the dearest statements of the last
table in us a file."""
import os
import shutil
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer  # noqa: E402
import pybench  # noqa: E402


def main_thread_seconds(pid):
    """User plus system time of the process's main thread (the sync loop)."""
    with open(f"/proc/{pid}/task/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def resident_mib(pid):
    """The process's peak resident set (VmHWM) and its present anonymous
    and file-backed parts (RssAnon, RssFile: mapped pages of state.db count
    here, shared with the system's file cache), in MiB."""
    got = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmHWM", "RssAnon", "RssFile"):
                got[key] = int(rest.split()[0]) / 1024
    return got.get("VmHWM", 0.0), got.get("RssAnon", 0.0), got.get("RssFile", 0.0)


def print_usage(out_path, n, top=15):
    """The last usage table in the worker's output: us a file (wall time)
    and calls of the dearest statements and locked operations."""
    table, ops = {}, {}
    with open(out_path, errors="replace") as f:
        for line in f:
            if line.startswith("==== usage"):
                table, ops = {}, {}
            elif line.startswith("U "):
                _, name, usec, calls = line.split()
                table[name] = (int(usec), int(calls))
            elif line.startswith("W "):
                # A locked operation: its name may hold blanks.
                parts = line.split()
                ops[" ".join(parts[1:-3])] = (int(parts[-3]), int(parts[-2]))
    total = sum(u for u, _ in table.values())
    print(f"  state statements, wall time: {total / n:.1f} us a file in all")
    for name, (usec, calls) in sorted(table.items(), key=lambda e: -e[1][0])[:top]:
        print(f"  {name:<56} {usec / n:8.1f} us a file {calls:9d} calls")
    print("  locked operations, wall time with their lock waits:")
    for name, (usec, calls) in sorted(ops.items(), key=lambda e: -e[1][0])[:top]:
        print(f"  {name:<56} {usec / n:8.1f} us a file {calls:9d} calls")


def main():
    args, h = pybench.setup(__doc__.splitlines()[0], [
        (("--n",), dict(type=int, default=5000)), (("--out",), dict(default=os.path.abspath("profile"))),
        (("--freq",), dict(default="1999")), (("--callgraph",), dict(action="store_true")),
        (("--events",), dict(default="")), (("--up-only",), dict(action="store_true")),
        (("--bare",), dict(action="store_true")), (("--keep-db",), dict(default="")),
        (("--usage",), dict(type=int, default=0))])
    os.makedirs(args.out, exist_ok=True)
    names = iter(["up", "down"])
    perfs = []
    orig_init, orig_stop = h.Worker.__init__, h.Worker.stop

    def init(self, client, **kw):
        if args.usage:
            kw["ZELVO_TEST_USAGE_SECS"] = args.usage
        orig_init(self, client, **kw)
        self.tag = next(names)
        if args.bare:
            return
        cmd = ["perf", "record", "-p", str(self.pid), "-o", os.path.join(args.out, f"{self.tag}-{args.n}.data")]
        if args.events:
            for e in args.events.split(","):
                cmd += ["-e", e]
        else:
            cmd += ["-e", "cpu-clock", "-F", args.freq] + (["--call-graph", "dwarf,12288"] if args.callgraph else [])
        perfs.append(subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def stop(self, grace=5):
        cpu = self.cpu_seconds()
        main = main_thread_seconds(self.pid)
        peak, anon, mapped = resident_mib(self.pid)
        if args.keep_db:
            os.makedirs(args.keep_db, exist_ok=True)
            db = self.client.state_db()
            for ext in ("", "-wal"):
                if os.path.exists(db + ext):
                    shutil.copy(db + ext, os.path.join(args.keep_db, f"{self.tag}-{args.n}.db{ext}"))
            if os.path.exists(self.out_path):
                shutil.copy(self.out_path, os.path.join(args.keep_db, f"{self.tag}-{args.n}.out"))
        print(f"{self.tag}: worker CPU {cpu:.2f} s, {cpu / args.n * 1000:.3f} ms a file; main thread (the sync loop) "
              f"{main:.2f} s, {main / args.n * 1000:.3f} ms a file; peak resident {peak:.1f} MiB "
              f"(now {anon:.1f} MiB anonymous, {mapped:.1f} MiB file-backed)", flush=True)
        if args.usage:
            print_usage(self.out_path, args.n)
        r = orig_stop(self, grace)
        for p in perfs:
            if p.poll() is None:
                p.send_signal(signal.SIGINT)
                p.wait(60)
        if args.up_only:
            raise SystemExit(0)
        return r

    h.Worker.__init__, h.Worker.stop = init, stop
    svc = h.Service("--lifetime", "86400")
    svc.admin("POST", "/_admin/knobs", {"max_body": 256 << 20})
    try:
        fill = os.path.join(args.work, "small")
        peer.small_files(fill, args.n)
        up, down, batches, _ = peer.Ours(h, svc, args.work).transfer(fill)
        print(f"up {up[0]:.1f} s, down {down[0]:.1f} s in {batches} download batches")
    finally:
        svc.stop()
        shutil.rmtree(args.work, ignore_errors=True)


if __name__ == "__main__":
    main()
