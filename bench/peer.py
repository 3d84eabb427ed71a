#!/usr/bin/env python3
"""The whole sync side by side with a peer tool: this client through the
emulator, and `rclone` (a crypt remote over `rclone serve webdav` on
loopback, 8 transfers) when it is installed; without it the peer's half is
skipped with a message (it is never installed from here). Five workloads,
each in alternating rounds (ours, then the peer's):

  1. 10,000 files of 4 KiB, first upload (files per second);
  2. the same files to a second client (files per second);
  3. one 1 GiB file up (MB/s);
  4. the same file down to a second client (MB/s);
  5. one changed file in a synced tree of 20,000 files, until its content
     is at the service (seconds; median and largest of --changes changes,
     each written --gap seconds after the one before, or once the worker is
     in step again if that takes longer).

    bench/peer.py [--build build] [--work DIR] [--scale 1.0] [--rounds 1] [--changes 20]
                  [--gap 2] [--only small,large,changes] [--peer-tls]

--scale multiplies every size (file counts and the large file). Each line
gives the rate, the ratio to the peer and the CPU seconds of the client and
of the server (from /proc: our worker and the emulator; the rclone client
and `rclone serve`). Beside the figures it reports the bounds the sync
keeps on purpose: for the large download, the network fetch of the blob
plus the decryption's read at 20,000 kB/s after its first 100,000,000
bytes; for the small download, one 1 s pause per download batch per
thread. About 5 GiB of disk under the working directory at full size.
--peer-tls serves the peer over HTTPS (the emulator's test certificates)
as our client always talks to the service, so the two pay for the same
transport."""
import json
import os
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pybench  # noqa: E402

TRANSFERS = 8
READ_LIMIT_AFTER = 100_000_000  # bytes read at full speed by a decryption
READ_LIMIT_RATE = 20_000_000  # bytes per second after them
SMALL_DOWNLOAD_THREADS = 2  # numsmalldownloadthreads' default


def cpu_of(pid):
    """User plus system seconds of a process (0 once it is gone)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def children_cpu():
    r = os.times()
    return r.children_user + r.children_system


def small_files(root, n):
    for k in range(n):
        p = os.path.join(root, "s%03d" % (k // 100), "f%05d.bin" % k)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(os.urandom(4096))


def large_file(root, size):
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "large.bin"), "wb") as f:
        left = size
        while left > 0:
            f.write(os.urandom(min(left, 1 << 20)))
            left -= 1 << 20


def changed_path(root, tree_n, k):
    """The k-th file to change in a tree of tree_n small files: a new folder
    for each change while there are folders."""
    idx = (k * 100) % tree_n
    return os.path.join(root, "s%03d" % (idx // 100), "f%05d.bin" % idx)


def total_bytes(root):
    return sum(os.path.getsize(os.path.join(d, n)) for d, _, names in os.walk(root) for n in names)


class RequestTail:
    """The emulator's request log read from its file, from where the last
    look ended: polling it through the admin listener would have the
    emulator parse its whole log a hundred times a second, slowing the very
    requests being timed."""

    def __init__(self, svc):
        self.f = open(os.path.join(svc.dir, "requests.jsonl"))
        self.f.seek(0, os.SEEK_END)
        self.part = ""

    def mark(self):
        """Skips what is logged so far."""
        self.f.seek(0, os.SEEK_END)
        self.part = ""

    def entries(self):
        """The entries logged since the last look (whole lines only)."""
        text = self.part + self.f.read()
        lines = text.split("\n")
        self.part = lines.pop()
        return [json.loads(line) for line in lines if line]

    def close(self):
        self.f.close()


def wait(pred, timeout, what, step=0.05):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            raise SystemExit(f"timed out after {timeout} s waiting for {what}")
        time.sleep(step)
    return time.monotonic()


def in_step_seconds(worker, t0, w0):
    """Seconds from the worker's start (monotonic t0, wall clock w0) until
    the pass that found both trees clean: the worker stamps that moment
    (insyncsince, microseconds of the wall clock), so the figure holds no
    part of the poll's interval or of the probe's own run, which the peer's
    figure (its command's end) has no counterpart of. The poll's time when
    the stamp is missing or outside the wait."""
    now = time.monotonic()
    try:
        since = int(worker.shm("insyncsince").get("insyncsince", "0")) / 1e6 - w0
    except ValueError:
        since = 0
    return since if 0 < since <= now - t0 else now - t0


# ---- this client

class Ours:
    def __init__(self, h, svc, work):
        self.h, self.svc, self.work, self.n = h, svc, work, 0

    def _server_cpu(self):
        return cpu_of(self.svc.proc.pid)

    def transfer(self, fill):
        """A uploads the tree, then B downloads it: ((seconds, client CPU,
        server CPU) of each, B's download requests, B's state.db)."""
        self.n += 1
        acct = pybench.Account(self.h, self.svc, os.path.join(self.work, f"ours{self.n}"), f"ours{self.n}")
        a = acct.client("A")
        subprocess.run(["cp", "-a", fill + "/.", a.sync], check=True)
        expect = a.tree()
        # The copy is set-up: its write-back must not share the disk with
        # the transfer the clock times (the peer's source is written back too).
        os.sync()
        s0, t0, w0 = self._server_cpu(), time.monotonic(), time.time()
        wa = self.h.Worker(a)
        try:
            wait(lambda: wa.in_step() or not wa.alive(), 4 * 3600, "A in step", 0.1)
            if not wa.alive():
                raise SystemExit("worker A ended\n" + wa.log()[-3000:])
            up = (in_step_seconds(wa, t0, w0), wa.cpu_seconds(), self._server_cpu() - s0)
        finally:
            wa.stop()
        b = acct.client("B")
        seq = self.svc.last_seq()
        s0, t0, w0 = self._server_cpu(), time.monotonic(), time.time()
        wb = self.h.Worker(b)
        try:
            wait(lambda: (wb.in_step() and b.tree() == expect) or not wb.alive(), 4 * 3600, "B in step", 0.2)
            if not wb.alive():
                raise SystemExit("worker B ended\n" + wb.log()[-3000:])
            down = (in_step_seconds(wb, t0, w0), wb.cpu_seconds(), self._server_cpu() - s0)
        finally:
            wb.stop()
        batches = sum(1 for e in self.svc.log(since=seq, limit=1000000)
                      if e["command"] in ("download", "downloadmulti"))
        return up, down, batches, b.state_db()

    def fetch_seconds(self, state_db, size):
        """The plain fetch of the large blob from the emulator (its admin
        listener, without TLS): the network part of the large download's bound."""
        db = sqlite3.connect(f"file:{state_db}?mode=ro", uri=True, timeout=30)
        try:
            row = db.execute("SELECT b.cachekey FROM remotepaths r JOIN blobs b ON b.blobid = r.blobid "
                             "WHERE r.size = ? AND r.active = 1", (size,)).fetchone()
        finally:
            db.close()
        if row is None:
            return None
        t0 = time.monotonic()
        with urllib.request.urlopen(self.svc.ready["admin"] + "/_admin/blob/" + row[0], timeout=3600) as r:
            while r.read(1 << 20):
                pass
        return time.monotonic() - t0

    def changes(self, fill, tree_n, count, gap):
        """One file changed at a time in a synced tree, at most one every
        gap seconds: seconds from the write to the dump that carries it,
        and the CPU of both sides."""
        self.n += 1
        acct = pybench.Account(self.h, self.svc, os.path.join(self.work, f"ours{self.n}"), f"ours{self.n}")
        a = acct.client("A")
        subprocess.run(["cp", "-a", fill + "/.", a.sync], check=True)
        w = self.h.Worker(a)
        took = []
        tail = RequestTail(self.svc)
        try:
            wait(lambda: w.in_step() or not w.alive(), 4 * 3600, "the tree uploaded", 0.5)
            c0, s0 = w.cpu_seconds(), self._server_cpu()
            t0 = time.monotonic() - gap
            for k in range(count):
                wait(lambda: w.in_step() or not w.alive(), 600, "in step before a change", 0.05)
                left = t0 + gap - time.monotonic()
                if left > 0:
                    time.sleep(left)
                tail.mark()
                path = changed_path(a.sync, tree_n, k)
                t0 = time.monotonic()
                with open(path, "r+b") as f:
                    f.write(b"change %06d" % k)

                def dumped():
                    return any((e.get("command") or "").lower() == "dump" and (e.get("body") or {}).get("changes")
                               for e in tail.entries())
                took.append(wait(dumped, 120, "the change's dump", 0.01) - t0)
            return took, w.cpu_seconds() - c0, self._server_cpu() - s0
        finally:
            tail.close()
            w.stop()


# ---- the peer

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Peer:
    def __init__(self, work, tls=False):
        self.work = os.path.join(work, "peer")
        os.makedirs(self.work, exist_ok=True)
        self.root = os.path.join(self.work, "served")
        os.makedirs(self.root, exist_ok=True)
        port = free_port()
        config = os.path.join(self.work, "rclone.conf")
        open(config, "w").close()  # the remotes come from the environment
        password = subprocess.run(["rclone", "obscure", "peer-bench-password"], capture_output=True, text=True,
                                  check=True).stdout.strip()
        scheme, serve_tls, tls_env = "http", [], {}
        if tls:
            certs = os.path.join(self.work, "certs")
            subprocess.run(["sh", os.path.join(pybench.SRC, "tools", "service", "mkcerts.sh"), certs], check=True)
            scheme = "https"
            serve_tls = ["--cert", os.path.join(certs, "server.pem"), "--key", os.path.join(certs, "server.key")]
            tls_env = {"RCLONE_CA_CERT": os.path.join(certs, "ca.pem")}
        self.env = dict(os.environ, RCLONE_CONFIG=config,
                        RCLONE_CONFIG_DAV_TYPE="webdav", RCLONE_CONFIG_DAV_URL=f"{scheme}://127.0.0.1:{port}",
                        RCLONE_CONFIG_DAV_VENDOR="other", RCLONE_CONFIG_SECRET_TYPE="crypt",
                        RCLONE_CONFIG_SECRET_REMOTE="dav:", RCLONE_CONFIG_SECRET_PASSWORD=password, **tls_env)
        self.server = subprocess.Popen(["rclone", "serve", "webdav", self.root, "--addr", f"127.0.0.1:{port}",
                                        *serve_tls], env=self.env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)

        def listening():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                return False
        wait(listening, 60, "rclone serve webdav")
        self.n = 0

    def stop(self):
        self.server.terminate()
        try:
            self.server.wait(30)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()

    def rclone(self, *args):
        """(seconds, client CPU, server CPU) of one rclone command."""
        c0, s0, t0 = children_cpu(), cpu_of(self.server.pid), time.monotonic()
        subprocess.run(["rclone", *args, "--transfers", str(TRANSFERS), "--checkers", str(TRANSFERS)],
                       env=self.env, check=True, stdout=subprocess.DEVNULL)
        return time.monotonic() - t0, children_cpu() - c0, cpu_of(self.server.pid) - s0

    def transfer(self, fill):
        self.n += 1
        dest = os.path.join(self.work, f"down{self.n}")
        os.sync()
        up = self.rclone("copy", fill, f"secret:t{self.n}")
        down = self.rclone("copy", f"secret:t{self.n}", dest)
        shutil.rmtree(dest, ignore_errors=True)
        return up, down

    def changes(self, fill, tree_n, count):
        """The peer has no watcher: each change is a sync of the tree."""
        self.n += 1
        tree = os.path.join(self.work, f"tree{self.n}")
        subprocess.run(["cp", "-a", fill, tree], check=True)
        self.rclone("sync", tree, f"secret:c{self.n}")
        took, cpu, scpu = [], 0.0, 0.0
        for k in range(count):
            with open(changed_path(tree, tree_n, k), "r+b") as f:
                f.write(b"change %06d" % k)
            t, c, s = self.rclone("sync", tree, f"secret:c{self.n}")
            took.append(t)
            cpu += c
            scpu += s
        shutil.rmtree(tree, ignore_errors=True)
        return took, cpu, scpu


# ---- the report

def line(name, ours, peer, unit, fmt="{:.1f}"):
    """ours, peer: (rate, client CPU, server CPU)."""
    text = f"  {name:<34} ours {fmt.format(ours[0])} {unit} (CPU client {ours[1]:.1f} s, server {ours[2]:.1f} s)"
    if peer is not None:
        text += (f" | peer {fmt.format(peer[0])} {unit} (CPU client {peer[1]:.1f} s, server {peer[2]:.1f} s)"
                 f" | ratio {ours[0] / peer[0]:.2f}")
    print(text, flush=True)


def main():
    args, h = pybench.setup(__doc__.splitlines()[0], [
        (("--scale",), dict(type=float, default=1.0)), (("--rounds",), dict(type=int, default=1)),
        (("--changes",), dict(type=int, default=20)),
        (("--gap",), dict(type=float, default=2.0, help="seconds from one change to the next, at least")),
        (("--only",), dict(default="small,large,changes", help="the workloads to run, comma-separated")),
        (("--peer-tls",), dict(action="store_true", help="serve the peer over HTTPS"))])
    only = set(args.only.split(","))
    small_n = max(1, int(10000 * args.scale))
    large = max(1 << 20, int((1 << 30) * args.scale))
    tree_n = max(100, int(20000 * args.scale))
    have_peer = shutil.which("rclone") is not None
    if not have_peer:
        print("rclone is not installed: the peer's half is skipped (install it to compare; never done here)")
    svc = h.Service("--lifetime", "86400")
    svc.admin("POST", "/_admin/knobs", {"max_body": 256 << 20})
    peer = Peer(args.work, args.peer_tls) if have_peer else None
    ours = Ours(h, svc, args.work)
    try:
        fills = {"small": os.path.join(args.work, "small"), "large": os.path.join(args.work, "large"),
                 "tree": os.path.join(args.work, "tree")}
        if "small" in only:
            small_files(fills["small"], small_n)
        if "large" in only:
            large_file(fills["large"], large)
        if "changes" in only:
            small_files(fills["tree"], tree_n)
        small_bytes = total_bytes(fills["small"]) if "small" in only else 0
        for r in range(args.rounds):
            print(f"--- round {r + 1}", flush=True)
            if "small" in only:
                small_round(ours, peer, fills["small"], small_n)
            if "large" in only:
                large_round(ours, peer, fills["large"], large)
            if "changes" in only:
                changes_round(ours, peer, fills["tree"], tree_n, args.changes, args.gap)
        print(f"(small contents: {small_bytes / 1e6:.1f} MB; ratios are ours / peer for rates, peer / ours for "
              "the changed file's seconds)")
    finally:
        if peer:
            peer.stop()
        svc.stop()
        shutil.rmtree(args.work, ignore_errors=True)


def small_round(ours, peer, fill, small_n):
    up, down, batches, _ = ours.transfer(fill)
    p = peer.transfer(fill) if peer else None
    rate = lambda t: (small_n / t[0], t[1], t[2])  # noqa: E731
    line(f"{small_n} x 4 KiB up", rate(up), rate(p[0]) if p else None, "files/s", "{:.0f}")
    print(f"    client CPU per file: ours {up[1] / small_n * 1000:.2f} ms"
          + (f", peer {p[0][1] / small_n * 1000:.2f} ms" if p else ""), flush=True)
    line(f"{small_n} x 4 KiB down", rate(down), rate(p[1]) if p else None, "files/s", "{:.0f}")
    pauses = batches / SMALL_DOWNLOAD_THREADS
    print(f"    bound: {batches} download batches, {pauses:.1f} s of 1 s pauses per thread; "
          f"download time / pauses {down[0] / pauses:.2f}" if batches else "    no download batches", flush=True)


def large_round(ours, peer, fill, large):
    up, down, _, state_db = ours.transfer(fill)
    fetch = ours.fetch_seconds(state_db, large)
    p = peer.transfer(fill) if peer else None
    mb = lambda t: (large / 1e6 / t[0], t[1], t[2])  # noqa: E731
    line(f"{large / 2**20:.0f} MiB up", mb(up), mb(p[0]) if p else None, "MB/s")
    line(f"{large / 2**20:.0f} MiB down", mb(down), mb(p[1]) if p else None, "MB/s")
    if fetch is not None:
        bound = fetch + max(0, large - READ_LIMIT_AFTER) / READ_LIMIT_RATE
        print(f"    bound: fetch {fetch:.1f} s + limited read {bound - fetch:.1f} s = {large / 1e6 / bound:.1f} "
              f"MB/s; download / bound {bound / down[0]:.2f} (target at least 0.9)", flush=True)
        # The limit holds the read's average since its start, so the first
        # bytes are paid for later: the whole read at the rate.
        floor = fetch + large / READ_LIMIT_RATE
        print(f"    (the limiter averages over the whole read: fetch + {large / READ_LIMIT_RATE:.1f} s = "
              f"{large / 1e6 / floor:.1f} MB/s; download / that {floor / down[0]:.2f})", flush=True)


def changes_round(ours, peer, fill, tree_n, changes, gap):
    took, c, s = ours.changes(fill, tree_n, changes, gap)
    pt = peer.changes(fill, tree_n, changes) if peer else None
    med = statistics.median(took)
    print(f"  one changed file in {tree_n} files: ours median {med:.2f} s, largest {max(took):.2f} s "
          f"(CPU client {c:.1f} s, server {s:.1f} s for {changes})"
          + (f" | peer median {statistics.median(pt[0]):.2f} s, largest {max(pt[0]):.2f} s "
             f"(CPU client {pt[1]:.1f} s, server {pt[2]:.1f} s) | ratio {statistics.median(pt[0]) / med:.2f}"
             if pt else ""), flush=True)
    print("    ours, in order: " + " ".join(f"{t:.2f}" for t in took)
          + f"; above 1 s: {sum(t > 1 for t in took)} of {len(took)}", flush=True)


if __name__ == "__main__":
    main()
