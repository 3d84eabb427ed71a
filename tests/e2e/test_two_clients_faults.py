"""Continuous sync under trouble: two worker processes, clients A and B of
one account, ride out a file held open on the receiving side, a worker
killed with SIGKILL in the middle of a transfer, a service that fails in
many ways at once, one whose history pages never end for a while, and a
remote update whose reply only trickles.

ROWS is the scenario table: each row names the acting side, the fault rules
and knobs the emulator holds for it, the action (which may stop and restart
workers through `t.workers`), when its effect has arrived, and the row's own
checks. Every row ends with the shared convergence check (`settle`): both
workers in step, both trees and the emulator's equal, both state.db files
sound, no path twice at the emulator, no conflict copy, clean logs."""
import hashlib
import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional

from harness import CONFLICT, E2ECase, shard
from test_passes import blob, sha1

# Lines no worker log may hold.
CHECK_LOGS = ("assert failed", "AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:")

OLD = b"the version B holds open\n" * 10
NEW = b"the version A wrote meanwhile, longer\n" * 10
# Above the size from which an interrupted upload resumes.
LARGE = 60_000_000
SMALL = 200


def wait_until(pred, timeout=60, step=0.2):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            return False
        time.sleep(step)
    return True


def has(c, rel, data=None):
    return c.exists(rel) and (data is None or c.read(rel) == data)


def large_content():
    """60,000,000 bytes that do not compress or dedup, made once per run."""
    if not hasattr(large_content, "data"):
        large_content.data = os.urandom(LARGE)
        large_content.sha1 = hashlib.sha1(large_content.data).hexdigest()
    return large_content.data


def signed_by(entry, sig):
    """Whether a logged request carries this device signature (plain JSON
    bodies and the json part of multipart ones)."""
    body = entry.get("body") or {}
    return (body.get("json") or body).get("device_sig_b64") == sig


def content_offsets(entry):
    """The offsets of the content (btFILE) chunks of a logged multichunk
    request."""
    chunks = ((entry.get("body") or {}).get("json") or {}).get("chunks") or []
    return [c["enc_offset_byte"] for c in chunks if c.get("object_type") == "btFILE"]


def kill9(t, side):
    """Ends a worker with SIGKILL, by its process id."""
    w = t.workers[side]
    os.kill(w.pid, signal.SIGKILL)
    w.proc.wait(30)
    t.killed_at = t.svc.last_seq()


def restart(t, side):
    c = t.workers[side].client
    t.workers[side] = t.worker(c)


# --- open on the other side ------------------------------------------------

HOLDER = "import sys\nf = open(sys.argv[1], 'rb')\nprint('open', flush=True)\nsys.stdin.read()\n"


def seed_note(t, a):
    a.write("doc/note.txt", OLD)


def rewrite_while_held(t, x, y):
    # The child holds y's copy open until its standard input closes; it is
    # ended by its own process id when the test ends early.
    t.child = subprocess.Popen([sys.executable, "-c", HOLDER, y.path("doc/note.txt")], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    t.addCleanup(lambda: t.child.poll() is None and t.child.kill())
    t.assertEqual("open", t.child.stdout.readline().strip())
    x.write("doc/note.txt", NEW, mtime=1_700_000_000.5)
    # While the file is open, the receiving side leaves it alone and says so.
    line = re.compile(r"31:(\d+)#doc/note\.txt")
    t.assertTrue(wait_until(lambda: line.search(t.workers[y.name].shm("delayed").get("delayed", "")), 60),
                 f"no in-use line in {y.name}'s delayed list\n{t.workers[y.name].log()[-3000:]}")
    histid = int(line.search(t.workers[y.name].shm("delayed")["delayed"]).group(1))
    t.assertEqual(t.service_item("doc/note.txt")["hist_id"], histid)
    for _ in range(3):
        t.assertEqual(OLD, y.read("doc/note.txt"), "the open file was replaced")
        time.sleep(1)
    t.child.stdin.close()
    t.assertEqual(0, t.child.wait(30))
    t.child.stdout.close()


def check_held(t, x, y, seq):
    t.assertEqual(NEW, y.read("doc/note.txt"))
    t.assertNotIn("doc/note.txt", t.workers[y.name].shm("delayed").get("delayed", ""))


# --- kill -9 while uploading -------------------------------------------------

# Each upload step is held at the emulator, so that the kill falls between
# the second and the last of the six.
SLOW_STEPS = [dict(command="uploadmultichunk", delay_s=1.5, action="status", code=200, count=-1)]


def kill_uploading(t, x, y):
    t.seq0 = t.svc.last_seq()
    x.write("big.bin", large_content())
    sig = t.sigs[x.name]

    def steps():
        return [e for e in t.requests(t.seq0, "uploadmultichunk")
                if signed_by(e, sig) and e["status"] == 200 and content_offsets(e)]
    t.assertTrue(wait_until(lambda: len(steps()) >= 2, 120), f"no two upload steps\n{t.workers[x.name].log()[-3000:]}")
    kill9(t, x.name)
    t.assertLess(max(max(content_offsets(e)) for e in steps()), LARGE - 10_000_000, "the upload was nearly done")
    t.svc.admin("DELETE", "/_admin/faults")
    restart(t, x.name)


def check_resumed(t, x, y, seq):
    t.assertEqual(large_content.sha1, sha1(y.read("big.bin")))
    t.assertEqual(1, len([i for i in t.service_items() if i["name"] == "big.bin" and i["active"] > 0]))
    sig = t.sigs[x.name]
    after = [e for e in t.requests(t.killed_at) if signed_by(e, sig)]
    t.assertIn("resume", [e["command"] for e in after], "the restarted upload did not ask where to resume")
    offsets = [o for e in after if e["command"] == "uploadmultichunk" for o in content_offsets(e)]
    t.assertTrue(offsets, "no upload after the restart")
    t.assertGreater(min(offsets), 0, "the restarted upload started over")


# --- a step of the killed worker that lands late ---------------------------

# The emulator holds A's third upload step, the one the kill falls on, until
# the test releases it: it lands after the restarted A made the item (the
# service refuses it), or, with the service's rule switched off, between A's
# last step and its check of the stored length (A sends again).
LATE_STEP = dict(command="uploadmultichunk", action="hold", skip=2, count=1)
LATE_OFFSET = 20_971_520


def add_rule(t, rule):
    rid = t.svc.admin("POST", "/_admin/faults", {"rules": [rule]})["ids"][0]
    t.addCleanup(t.svc.admin, "POST", "/_admin/faults/release", {"id": rid})
    return rid


def wait_held(t, rid, side, what):
    def held():
        return any(r["id"] == rid and r["held"] > 0 for r in t.svc.admin("GET", "/_admin/faults")["rules"])
    t.assertTrue(wait_until(held, 120), f"{what} never held\n{t.workers[side].log()[-3000:]}")


def release(t, rid):
    t.assertEqual(1, t.svc.admin("POST", "/_admin/faults/release", {"id": rid})["released"])


def start_late_step(t, x, y):
    """A writes big.bin; its third step is held and A is killed meanwhile.
    B's copy is watched from now on: it may only ever be the whole content."""
    data = large_content()
    t.watch = Watch(y, "big.bin", LARGE, large_content.sha1)
    t.addCleanup(t.watch.stop)
    t.late = add_rule(t, LATE_STEP)
    x.write("big.bin", data)
    wait_held(t, t.late, x.name, "the third upload step")
    kill9(t, x.name)
    # The rule goes; the request it holds stays held until released.
    t.svc.admin("DELETE", "/_admin/faults")


def late_steps(t):
    """A's logged steps of big.bin at the held step's offset since the kill."""
    sig = t.sigs["A"]
    return [e for e in t.requests(t.killed_at, "uploadmultichunk")
            if signed_by(e, sig) and LATE_OFFSET in content_offsets(e)]


def late_after_item(t, x, y):
    start_late_step(t, x, y)
    restart(t, x.name)
    t.assertTrue(wait_until(lambda: any(i["name"] == "big.bin" and i["active"] > 0 for i in t.service_items()), 120),
                 f"the restarted A made no item\n{t.workers[x.name].log()[-3000:]}")
    before = len(late_steps(t))
    release(t, t.late)
    t.assertTrue(wait_until(lambda: len(late_steps(t)) > before, 60), "the held step was not processed")


def check_refused(t, x, y, seq):
    t.assertEqual([], t.watch.stop(), "B held other content at big.bin")
    t.assertEqual(large_content.sha1, sha1(y.read("big.bin")))
    t.assertEqual(1, len([i for i in t.service_items() if i["name"] == "big.bin" and i["active"] > 0]))
    # The late one is the last step at its offset: refused, nothing stored.
    late = late_steps(t)[-1]
    t.assertEqual((200, 109), (late["status"], late["error"]), late)


def late_before_check(t, x, y):
    t.svc.admin("POST", "/_admin/knobs", {"item_blobs_complete": False})
    t.addCleanup(t.svc.admin, "POST", "/_admin/knobs", {"item_blobs_complete": True})
    start_late_step(t, x, y)
    # The restarted A asks where to go on, then, its steps sent, for the
    # stored length: that second question waits until the late step landed.
    check = add_rule(t, dict(command="resume", action="hold", skip=1, count=1))
    restart(t, x.name)
    wait_held(t, check, x.name, "the length check")
    t.assertEqual([], [i for i in t.service_items() if i["name"] == "big.bin"], "an item before the check")
    seq = t.svc.last_seq()
    release(t, t.late)
    t.assertTrue(wait_until(lambda: any(e["status"] == 200 and not e.get("error") for e in late_steps(t)
                                        if e["seq"] > seq), 60), "the held step did not land")
    # A waits for its answer meanwhile: what it sends from here on follows it.
    t.landed = t.svc.last_seq()
    release(t, check)


def check_sent_again(t, x, y, seq):
    t.assertEqual([], t.watch.stop(), "B held other content at big.bin")
    t.assertEqual(large_content.sha1, sha1(y.read("big.bin")))
    t.assertEqual(1, len([i for i in t.service_items() if i["name"] == "big.bin" and i["active"] > 0]))
    cut = LATE_OFFSET + 10_485_760
    with open(t.workers[x.name].out_path, errors="replace") as f:
        t.assertIn(f"the service holds {cut} bytes of the content of `./big.bin`", t.workers[x.name].log() + f.read())
    sig = t.sigs["A"]
    again = [o for e in t.requests(t.landed, "uploadmultichunk") if signed_by(e, sig) for o in content_offsets(e)]
    t.assertEqual(cut, min(again), "not sent again from the service's length")


# --- kill -9 while downloading -----------------------------------------------

# Replies of at most 8,000,000 bytes, each held at the emulator: the large
# download takes eight requests.
SLOW_PIECES = [dict(command="download", delay_s=1.0, action="status", code=200, count=-1)]


class Watch:
    """Looks at one path of a client every few milliseconds until stopped:
    whatever stands there must be the whole expected content."""

    def __init__(self, c, rel, size, digest):
        self.path, self.size, self.digest = c.path(rel), size, digest
        self.bad, self.seen = [], False
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.is_set():
            try:
                st = os.lstat(self.path)
            except FileNotFoundError:
                time.sleep(0.02)
                continue
            if st.st_size != self.size:
                self.bad.append(f"size {st.st_size}")
            elif not self.seen:
                self.seen = True
                with open(self.path, "rb") as f:
                    if hashlib.sha1(f.read()).hexdigest() != self.digest:
                        self.bad.append("whole size, other content")
            time.sleep(0.02)

    def stop(self):
        self.done.set()
        self.thread.join(10)
        return self.bad


def kill_downloading(t, x, y):
    t.svc.admin("POST", "/_admin/knobs", {"download_piece_max": 8_000_000})
    t.addCleanup(t.svc.admin, "POST", "/_admin/knobs", {"download_piece_max": 0})
    data = large_content()
    watch = Watch(y, "big.bin", LARGE, large_content.sha1)
    t.addCleanup(watch.stop)
    seq = t.svc.last_seq()
    x.write("big.bin", data)

    def pieces():
        return [e for e in t.requests(seq, "download") if e["status"] == 200]
    t.assertTrue(wait_until(lambda: len(pieces()) >= 2, 120), f"no two download pieces\n{t.workers[y.name].log()[-3000:]}")
    kill9(t, y.name)
    t.assertFalse(y.exists("big.bin"), "placed before the download ended")
    t.svc.admin("DELETE", "/_admin/faults")
    restart(t, y.name)
    t.assertTrue(wait_until(lambda: has(y, "big.bin") and os.path.getsize(y.path("big.bin")) == LARGE, 120),
                 f"the download did not end\n{t.workers[y.name].log()[-3000:]}")
    t.watch_bad = watch.stop()


def check_downloaded(t, x, y, seq):
    t.assertEqual([], t.watch_bad, "a partial file was visible on " + y.name)
    t.assertEqual(large_content.sha1, sha1(y.read("big.bin")))
    # The restarted download went on from what the first one kept.
    first = [e for e in t.requests(t.killed_at, "download") if e["status"] == 200]
    t.assertTrue(first)
    t.assertGreater(int(first[0]["query"]["offset"]), 0, "the restarted download started over")


# --- a failing service ----------------------------------------------------------

FAILING = [
    dict(command="uploadmultichunk", action="status", code=500, count=2),
    # A 503 costs the client a 20 s wait before its next try.
    dict(command="uploadmultichunk", action="status", code=503, count=1),
    dict(command="uploadmultichunk", action="cut", bytes=20, count=1),
    dict(command="download", action="cut", bytes=3_000_000, count=2),
    dict(command="dump", action="status", code=500, count=1),
    dict(command="sleep", action="drop", count=3),
]


def many_files(t, x, y):
    x.write("big.bin", large_content())
    for k in range(SMALL):
        x.write(f"many/d{k % 10}/f{k:03d}.txt", blob(1000 + 13 * k, f"small {k}"))


def all_arrived(x, y):
    return (all(has(y, f"many/d{k % 10}/f{k:03d}.txt") for k in range(SMALL)) and has(y, "big.bin")
            and os.path.getsize(y.path("big.bin")) == LARGE)


def check_rode_out(t, x, y, seq):
    for k in range(SMALL):
        rel = f"many/d{k % 10}/f{k:03d}.txt"
        t.assertEqual(blob(1000 + 13 * k, f"small {k}"), y.read(rel), rel)
    t.assertEqual(large_content.sha1, sha1(y.read("big.bin")))
    rules = t.svc.admin("GET", "/_admin/faults")["rules"]
    t.assertEqual([], [(r["command"], r.get("action"), r["hits"]) for r in rules if r["count"] != 0],
                  "fault rules not hit as often as set")
    for w in t.workers.values():
        t.assertEqual({"upalarm": "0", "downalarm": "0", "netalarm": "0"},
                      w.shm("upalarm", "downalarm", "netalarm"), w)


ENDLESS = 6  # round trips of B answered with a page that never ends


def endless_pages(t, x, y):
    """B's dump requests are answered, ENDLESS times, with a valid page that
    says "more" but does not move the history position; then A writes."""
    entry = {"sync_id": 999999, "sync_pid": t.account["sync_id"], "synctype": 3, "blobtype": 0, "active": 1,
             "mtime": 0, "blob_id": 0, "event_device_id": 1, "hist_id": 1, "size_bytes": 0, "metaname": "stuck",
             "servtime": 1, "from_put": 0, "shares": []}
    page = {"success": 1, "mode": "dump", "error_code": 0, "last_hist_id": 1, "more": 1, "entries": [entry],
            "blobs": [], "share_keys": [], "errors": [], "diskusage": 0, "disklimit": 0}
    device = t.device_b["prefs"]["deviceid"]
    t.svc.admin("POST", "/_admin/faults", {"rules": [
        dict(command="dump", query_has=f"deviceid={device}&", action="body", json=page, count=ENDLESS)]})
    x.write("endless/note.txt", b"after the endless pages\n")


def check_backed_off(t, x, y, seq):
    """One request per failed round trip, each logged once, the pauses
    between them growing (2 s, 3 s, ...); nothing of the page was stored."""
    faulted = [e for e in t.requests(seq, "dump") if e.get("fault") is not None]
    t.assertEqual(ENDLESS, len(faulted))
    t.assertTrue(all(signed_by(e, t.sigs["B"]) for e in faulted))
    log = t.workers["B"].log()
    t.assertEqual(ENDLESS, len(re.findall(r"dump page does not move the history position on", log)))
    t.assertIn("remote update failed (1 in a row): next try in 2 s", log)
    # Seconds of the log: at least the pauses 2 + 3 + ... less a second each.
    span = faulted[-1]["t"] - faulted[0]["t"]
    t.assertGreaterEqual(span, sum(range(2, ENDLESS + 1)) - (ENDLESS - 1), [e["t"] for e in faulted])
    t.assertFalse(y.exists("stuck"))


# Both workers end an API reply that is not whole after 20 s (blob transfers:
# below 1,000 bytes/s for 10 s), so the row stays short.
SHORT_LIMITS = {"ZELVO_TEST_NET_LIMITS": "20,1000,10"}
FROM_B = b"B's own file, written while its remote update trickles\n"


def trickling_dump(t, x, y):
    """One of B's remote updates gets a reply of 400,000 bytes sent at 20
    bytes a second; while it trickles B writes a file of its own."""
    device = t.device_b["prefs"]["deviceid"]
    rid = add_rule(t, dict(command="dump", query_has=f"deviceid={device}&", with_changes=False,
                           action=["pad", "slow"], size=400_000, bps=20, count=1))
    x.write("trickle/from_a.txt", b"A's change, fetched by B after the trickle\n")

    def hit():
        return any(r["id"] == rid and r["hits"] > 0 for r in t.svc.admin("GET", "/_admin/faults")["rules"])
    t.assertTrue(wait_until(hit, 60), f"B's remote update never asked\n{t.workers['B'].log()[-3000:]}")
    # The remote update has not completed: B does not say it is in step.
    t.assertFalse(t.workers["B"].in_step(), t.workers["B"].shm("localdirty", "remotedirty", "insyncsince"))
    y.write("trickle/from_b.txt", FROM_B)


def check_trickle_ended(t, x, y, seq):
    log = t.workers["B"].log()
    t.assertIn("its reply is not whole within the limit of 20s", log)
    t.assertIn("trickle/from_b.txt", t.service_tree())


@dataclass
class Row:
    name: str
    side: str  # "a" or "b": the acting side
    action: Callable  # (t, x, y): the change, and whatever stops and restarts workers
    arrived: Callable  # (x, y) -> bool: the action's effect is on the other side
    check: Optional[Callable] = None
    setup: Optional[Callable] = None  # (t, a) before the workers start
    faults: List[Dict] = field(default_factory=list)  # emulator fault rules during the action
    knobs: Dict = field(default_factory=dict)  # options both clients hold (short waits)
    timeout: int = 60
    env: Dict = field(default_factory=dict)  # environment of both workers


ROWS = [
    Row("open_on_the_other_side", "a", rewrite_while_held, lambda x, y: has(y, "doc/note.txt", NEW), check_held,
        setup=seed_note),
    Row("kill9_uploading", "a", kill_uploading, lambda x, y: has(y, "big.bin") and os.path.getsize(y.path("big.bin")) == LARGE,
        check_resumed, faults=SLOW_STEPS, timeout=120),
    Row("kill9_uploading_late_step_refused", "a", late_after_item, lambda x, y: has(y, "big.bin") and os.path.getsize(y.path("big.bin")) == LARGE,
        check_refused, timeout=180),
    Row("kill9_uploading_late_step_sent_again", "a", late_before_check,
        lambda x, y: has(y, "big.bin") and os.path.getsize(y.path("big.bin")) == LARGE, check_sent_again, timeout=180),
    Row("kill9_downloading", "a", kill_downloading, lambda x, y: has(y, "big.bin"), check_downloaded,
        faults=SLOW_PIECES, timeout=120),
    Row("failing_service", "a", many_files, all_arrived, check_rode_out, faults=FAILING, timeout=180),
    Row("page_that_never_ends", "a", endless_pages, lambda x, y: has(y, "endless/note.txt"), check_backed_off,
        timeout=120),
    # Within two minutes A's change reaches B, and B's own file the service
    # (and from there A).
    Row("trickling_dump", "a", trickling_dump,
        lambda x, y: has(y, "trickle/from_a.txt") and has(x, "trickle/from_b.txt", FROM_B), check_trickle_ended,
        timeout=120, env=SHORT_LIMITS),
]


class TwoClientsFaults(E2ECase):
    def start_pair(self, r):
        a, b = self.pair()
        self.sigs = {"A": self.account["device_sig_b64"], "B": self.device_b["device_sig_b64"]}
        for c in (a, b):
            if r.knobs:
                c.run("opt-set", *[x for kv in r.knobs.items() for x in kv])
        if r.setup:
            r.setup(self, a)
        expect = a.tree()
        self.workers = {"A": self.worker(a, **r.env), "B": self.worker(b, **r.env)}
        self.wait_converged(list(self.workers.values()), 90, check=lambda: b.tree() == expect)
        return a, b

    def settle(self, a, b, timeout):
        """The shared end of every row."""
        workers = list(self.workers.values())
        self.wait_in_step(workers, timeout)
        self.assert_converged(a, b)
        paths = {}
        for i in self.service_items():
            if i["active"] > 0:
                key = (i["sync_pid"], i["name"])
                paths[key] = paths.get(key, 0) + 1
        self.assertEqual([], [k for k, n in paths.items() if n > 1], "a path exists twice at the emulator")
        self.assertEqual([], [p for p in self.service_tree() if CONFLICT in p])
        for w in workers:
            self.assertTrue(w.alive(), f"{w} ended")
            log = w.log()
            for bad in CHECK_LOGS:
                self.assertNotIn(bad, log, f"{w}")

    def row(self, r):
        a, b = self.start_pair(r)
        x, y = (b, a) if r.side == "b" else (a, b)
        seq = self.svc.last_seq()
        if r.faults:
            self.svc.admin("POST", "/_admin/faults", {"rules": r.faults})
        r.action(self, x, y)
        self.assertTrue(wait_until(lambda: r.arrived(x, y), r.timeout),
                        f"{r.name}: not arrived within {r.timeout} s\n" + "\n".join(
                            f"--- {w} ---\n{w.log()[-3000:]}" for w in self.workers.values()))
        self.settle(a, b, r.timeout)
        if r.check:
            r.check(self, x, y, seq)


def _make(r):
    return lambda self: self.row(r)


for _r in ROWS:
    setattr(TwoClientsFaults, f"test_{_r.name}", _make(_r))


if __name__ == "__main__":
    shard(TwoClientsFaults, sys.argv)
    unittest.main()
