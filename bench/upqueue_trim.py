#!/usr/bin/env python3
"""CPU of one call of the upload queue's trim (`delete_upqueue_surplus`) on a
synthetic state.db of the template schema: --files local files in folders of
100, the first --uploaded share of them stored remotely (live rows, and an
inactive older version for one in ten), the rest queued for upload, plus 300
entries the trim drops (a live remote copy, content no local row has, the
entry's own local row gone). Each statements file given (default: this
tree's) is timed in turn, --rounds times, each on a fresh connection with the
worker's page cache: the first call (cold) and a second one (warm), both
rolled back. It prints the median CPU in ms and checks that every version
deletes the same entries.

    bench/upqueue_trim.py [--files 200000] [--uploaded 0.5] [--rounds 5]
        [--analyze] [--db PATH] [STATEMENTS_FILE ...]

To compare with another revision: git show REV:engine/gen/statements_queue.txt >old.txt,
then pass old.txt and engine/gen/statements_queue.txt."""
import argparse
import os
import random
import re
import sqlite3
import statistics
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def trim_sql(path):
    """The SQL of entry 255 of a statements file, without its comments."""
    lines, inside = [], False
    with open(path, encoding="utf-8") as f:
        for raw in f:
            if re.match(r"255 delete_upqueue_surplus ", raw):
                inside = True
            elif inside and (not raw.strip() or not raw[0].isspace()):
                break
            elif inside and not raw.strip().startswith("#"):
                lines.append(raw.strip())
    if not lines:
        raise SystemExit(f"{path}: no entry 255 delete_upqueue_surplus")
    return " ".join(lines)


def build(path, files, uploaded, analyze):
    rnd = random.Random(7)
    big = lambda: rnd.getrandbits(62)  # noqa: E731
    db = sqlite3.connect(path)
    with open(os.path.join(ROOT, "resources", "schema", "state.sql"), encoding="utf-8") as f:
        db.executescript(f.read())
    digests = rnd.sample(range(1, 2**62), files + 2000)
    folders, up, t = files // 100, int(files * uploaded), 1_750_000_000
    local, remote, queue = [], [], []
    for k in range(folders):
        local.append((k + 1, 0, 2, big(), 0, 2049, 1000 + k, t, 0o755, big(), t, 1, 0))
        remote.append((10**9 + k, 0, 2, big(), 0, 0, t, t, 0o755, 1, big(), 0, 0, 0, 0))
    rid = 2 * 10**9
    for i in range(files):
        lid, d, size = folders + 1 + i, digests[i], rnd.randint(1, 10**6)
        local.append((lid, 1 + i // 100, 1, big(), size, 2049, 10**6 + i, t - rnd.randint(0, 10**8), 0o644, big(), t,
                      1, d))
        if i < up:
            rid += 1
            remote.append((rid, 10**9 + i // 100, 1, big(), rid, size, t, t + i, 0o644, 1, big(), 0, 1, 0, d))
            if i % 10 == 0:
                rid += 1
                remote.append((rid, 10**9 + i // 100, 1, big(), rid, size, t, t + i, 0o644, 0, big(), 0, 1, 0,
                               digests[files + (i // 10) % 2000]))
        else:
            queue.append((d, lid, size))
    for k in range(100):
        i = max(up - 1 - k, 0)
        queue.append((digests[i], folders + 1 + i, 1))  # stored already (when anything is)
        queue.append((digests[files + k], folders + 1 + max(up - 200 - k, 0), 1))  # content no local row has
        queue.append((digests[files - 1 - k] ^ 1, 5 * 10**8 + k, 1))  # own local row gone
    db.executemany("INSERT INTO localpaths (id, pid, filetype, labelid, size, device, inode, mtime, perms, pathcrc,"
                   " timestamp, dirty, shortdigest) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)", local)
    db.executemany("INSERT INTO remotepaths (id, pid, filetype, labelid, blobid, size, mtime, servtime, perms, active,"
                   " pathcrc, synctype, blobtype, dirty, shortdigest) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", remote)
    db.executemany("INSERT OR IGNORE INTO upqueue (shortdigest, id, size) VALUES (?,?,?)", queue)
    db.commit()
    if analyze:
        db.execute("ANALYZE")
        db.commit()
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()


def one_round(path, sql):
    """CPU ms of the first and the second call on a fresh connection, and the
    queue ids the call deletes."""
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA cache_size = 8000")
    out, gone = [], None
    for _ in range(2):
        db.execute("BEGIN")
        before = {r[0] for r in db.execute("SELECT queueid FROM upqueue")} if gone is None else None
        c = time.process_time()
        db.execute(sql)
        out.append((time.process_time() - c) * 1000)
        if before is not None:
            gone = before - {r[0] for r in db.execute("SELECT queueid FROM upqueue")}
        db.execute("ROLLBACK")
    db.close()
    return out, gone


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=200000)
    ap.add_argument("--uploaded", type=float, default=0.5)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--analyze", action="store_true", help="take statistics after filling")
    ap.add_argument("--db", default="", help="keep (or reuse) the state.db at this path")
    ap.add_argument("statements", nargs="*")
    args = ap.parse_args()
    files = args.statements or [os.path.join(ROOT, "engine", "gen", "statements_queue.txt")]
    sqls = [trim_sql(f) for f in files]
    tmp = tempfile.TemporaryDirectory()
    path = args.db or os.path.join(tmp.name, "state.db")
    if not os.path.exists(path):
        build(path, args.files, args.uploaded, args.analyze)
    with sqlite3.connect(path) as db:
        counts = db.execute("SELECT (SELECT COUNT(*) FROM localpaths), (SELECT COUNT(*) FROM remotepaths),"
                            " (SELECT COUNT(*) FROM upqueue)").fetchone()
    print(f"local rows {counts[0]}, remote rows {counts[1]}, queued {counts[2]}; load {os.getloadavg()[0]:.1f}")
    times = [[] for _ in sqls]
    deleted = [None for _ in sqls]
    for _ in range(args.rounds):
        for k, sql in enumerate(sqls):  # alternating, under the same load
            t, gone = one_round(path, sql)
            times[k].append(t)
            deleted[k] = gone
    for k, f in enumerate(files):
        cold = statistics.median(t[0] for t in times[k])
        warm = statistics.median(t[1] for t in times[k])
        print(f"{f}: {cold:.1f} ms cold / {warm:.1f} ms warm, {len(deleted[k])} entries deleted")
    print(f"load {os.getloadavg()[0]:.1f}")
    if any(d != deleted[0] for d in deleted):
        raise SystemExit("the versions delete different entries")


if __name__ == "__main__":
    main()
