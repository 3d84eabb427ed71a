#!/usr/bin/env python3
"""What a put round's writes cost the database itself as the tree grows, with
no code of ours in the way: Python's sqlite3 (the same libsqlite3) on copies
of state.dbs a first upload left behind (`worker_profile.py --keep-db`).

    /usr/bin/python3 bench/commit_growth.py [--rounds 20] [--batch 500] STATE.DB ...

Each round is one transaction as a put round writes it for --batch files: a
blob row with a fresh digest, the file's remote row, its share row, its
upload queue entry deleted and its local row marked clean. Prints, per file,
the transaction's time before and at COMMIT, the WAL frames the commit wrote
and the checkpoints' time (PRAGMA wal_checkpoint after each round), and the
time of a read-only transaction of one blob read by digest, as the worker
makes about three times a file in a first upload."""
import argparse
import os
import random
import shutil
import sqlite3
import tempfile
import time


def frames(path):
    """Frames in the WAL file (its 32-byte header, then page-size frames
    with a 24-byte header each)."""
    try:
        size = os.path.getsize(path + "-wal")
    except OSError:
        return 0
    return max(0, (size - 32) // (4096 + 24))


def measure(src, rounds, batch, rng):
    work = tempfile.mkdtemp(prefix="commit-growth-")
    db = os.path.join(work, "state.db")
    shutil.copy(src, db)
    if os.path.exists(src + "-wal"):
        shutil.copy(src + "-wal", db + "-wal")
    con = sqlite3.connect(db, isolation_level=None)
    con.execute("PRAGMA synchronous = OFF")
    con.execute("PRAGMA cache_size = 8000")
    con.execute("PRAGMA wal_autocheckpoint = 0")  # checkpoints timed apart
    con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    files = con.execute("SELECT COUNT(*) FROM localpaths WHERE filetype = 1").fetchone()[0]
    local_ids = [r[0] for r in con.execute("SELECT id FROM localpaths WHERE filetype = 1")]
    digests = [r[0] for r in con.execute("SELECT digest FROM blobs WHERE digest IS NOT NULL LIMIT 20000")]
    next_blob = con.execute("SELECT COALESCE(MAX(blobid), 0) + 1 FROM blobs").fetchone()[0]
    next_remote = con.execute("SELECT COALESCE(MAX(id), 0) + 1 FROM remotepaths").fetchone()[0]
    folders = [r[0] for r in con.execute("SELECT id FROM remotepaths WHERE filetype = 2")] or [0]
    body = commit = ckpt = 0.0
    written = 0
    for _ in range(rounds):
        t0 = time.perf_counter()
        con.execute("BEGIN")
        for _ in range(batch):
            digest = "%040x" % rng.getrandbits(160)
            short = rng.getrandbits(63)
            con.execute("INSERT INTO blobs (blobid, cachekey, datakey, digest, shortdigest, blobsize)"
                        " VALUES (?, ?, ?, ?, ?, 4096)",
                        (next_blob, "%064x" % rng.getrandbits(256), "%0128x" % rng.getrandbits(512), digest, short))
            con.execute("INSERT OR REPLACE INTO remotepaths (id, pid, filetype, labelid, blobid, size, active,"
                        " pathcrc, shortdigest) VALUES (?, ?, 1, ?, ?, 4096, 1, ?, ?)",
                        (next_remote, rng.choice(folders), rng.getrandbits(62), next_blob, rng.getrandbits(62), short))
            con.execute("INSERT OR IGNORE INTO shares (id, shareid) VALUES (?, 1)", (next_remote,))
            lid = rng.choice(local_ids)
            con.execute("DELETE FROM upqueue WHERE id = ?", (lid,))
            con.execute("UPDATE localpaths SET dirty = 0 WHERE id = ?", (lid,))
            next_blob += 1
            next_remote += 1
        t1 = time.perf_counter()
        con.execute("COMMIT")
        t2 = time.perf_counter()
        written += frames(db)
        con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        t3 = time.perf_counter()
        body += t1 - t0
        commit += t2 - t1
        ckpt += t3 - t2
    reads = 2000 if digests else 0
    t0 = time.perf_counter()
    for _ in range(reads):
        con.execute("BEGIN")
        con.execute("SELECT * FROM blobs WHERE digest = ?", (rng.choice(digests),)).fetchall()
        con.execute("COMMIT")
    read = (time.perf_counter() - t0) / reads if reads else float("nan")
    con.close()
    shutil.rmtree(work)
    n = rounds * batch
    return files, body / n, commit / n, written / n, ckpt / n, read


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=20)
    ap.add_argument("--batch", type=int, default=500)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("db", nargs="+")
    args = ap.parse_args()
    print(f"{'files':>8} {'writes us':>10} {'commit us':>10} {'frames':>7} {'ckpt us':>8} {'read tx us':>10}  (a file)")
    for db in args.db:
        files, body, commit, fr, ckpt, read = measure(db, args.rounds, args.batch, random.Random(args.seed))
        print(f"{files:8d} {body * 1e6:10.1f} {commit * 1e6:10.1f} {fr:7.2f} {ckpt * 1e6:8.1f} {read * 1e6:10.1f}")


if __name__ == "__main__":
    main()
