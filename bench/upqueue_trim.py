#!/usr/bin/env python3
"""CPU of one call of a transfer queue's trim on a synthetic state.db of the
template schema. The upload trim (`delete_upqueue_surplus`): --files local
files in folders of 100, the first --uploaded share of them stored remotely
(live rows, and an inactive older version for one in ten), the rest queued
for upload, plus 300 entries the trim drops (a live remote copy, content no
local row has, the entry's own local row gone). With --down the download trim
(`delete_downqueue_surplus`): --files remote files in folders of 100 (an
inactive older version for one in ten), the first --downloaded share of them
local with their digest, the rest queued for download, the local folders
without one, plus 300 entries the trim drops (content already local at
another path, content no remote row has, the entry's own remote row gone).
Each statements file given (default: this tree's) is timed in turn, --rounds
times, each on a fresh connection with the worker's page cache: the first
call (cold) and a second one (warm), both rolled back. It prints the median
CPU in ms and checks that every version deletes the same entries.

Statistics: none by default; --analyze takes them after filling; --skewed
takes them while the tree the trim looks up had no digests yet (every local
row's 0 with --down, every remote row's otherwise, as at a first sync's
start), then gives the rows their digests. --plan prints each version's
query plan. --random N instead compares the versions on N small random
state.dbs (shared digests, folder and inactive rows, negative and zero ids,
some with statistics).

    bench/upqueue_trim.py [--down] [--files 200000] [--uploaded 0.5] [--downloaded 0.5]
        [--rounds 5] [--analyze | --skewed] [--plan] [--random N] [--db PATH] [STATEMENTS_FILE ...]

To compare with another revision: git show REV:engine/gen/statements_queue.txt >old.txt,
then pass old.txt and engine/gen/statements_queue.txt."""
import argparse
import os
import random
import sqlite3
import statistics
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ENTRIES = {"upqueue": "255 delete_upqueue_surplus", "downqueue": "226 delete_downqueue_surplus"}
LOCAL_SQL = ("INSERT INTO localpaths (id, pid, filetype, labelid, size, device, inode, mtime, perms, pathcrc,"
             " timestamp, dirty, shortdigest) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)")
REMOTE_SQL = ("INSERT INTO remotepaths (id, pid, filetype, labelid, blobid, size, mtime, servtime, perms, active,"
              " pathcrc, synctype, blobtype, dirty, shortdigest) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)")


def trim_sql(path, entry):
    """The SQL of a statements file's entry, without its comments."""
    lines, inside = [], False
    with open(path, encoding="utf-8") as f:
        for raw in f:
            if raw.startswith(entry + " "):
                inside = True
            elif inside and (not raw.strip() or not raw[0].isspace()):
                break
            elif inside and not raw.strip().startswith("#"):
                lines.append(raw.strip())
    if not lines:
        raise SystemExit(f"{path}: no entry {entry}")
    return " ".join(lines)


def schema(db):
    with open(os.path.join(ROOT, "resources", "schema", "state.sql"), encoding="utf-8") as f:
        db.executescript(f.read())


def folder_rows(big, folders, t):
    """The folders' local and remote rows (ids k + 1 and 10**9 + k), and an empty queue."""
    local = [(k + 1, 0, 2, big(), 0, 2049, 1000 + k, t, 0o755, big(), t, 1, 0) for k in range(folders)]
    remote = [(10**9 + k, 0, 2, big(), 0, 0, t, t, 0o755, 1, big(), 0, 0, 0, 0) for k in range(folders)]
    return local, remote, []


def rows_up(rnd, files, uploaded):
    big = lambda: rnd.getrandbits(62)  # noqa: E731
    digests = rnd.sample(range(1, 2**62), files + 2000)
    folders, up, t = files // 100, int(files * uploaded), 1_750_000_000
    local, remote, queue = folder_rows(big, folders, t)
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
    return local, remote, queue


def rows_down(rnd, files, downloaded):
    big = lambda: rnd.getrandbits(62)  # noqa: E731
    digests = rnd.sample(range(1, 2**62), files + 2300)
    folders, down, t = files // 100, int(files * downloaded), 1_750_000_000
    local, remote, queue = folder_rows(big, folders, t)
    rid, rids, olds = 2 * 10**9, [], []
    for i in range(files):
        d, size = digests[i], rnd.randint(1, 10**6)
        rid += 1
        rids.append(rid)
        remote.append((rid, 10**9 + i // 100, 1, big(), rid, size, t, t + i, 0o644, 1, big(), 0, 1, 0, d))
        if i % 10 == 0:
            rid += 1
            olds.append(rid)
            remote.append((rid, 10**9 + i // 100, 1, big(), rid, size, t, t + i, 0o644, 0, big(), 0, 1, 0,
                           digests[files + (i // 10) % 2000]))
        if i < down:
            local.append((folders + 1 + i, 1 + i // 100, 1, big(), size, 2049, 10**6 + i, t, 0o644, big(), t, 0, d))
        else:
            queue.append((d, rids[i], size))
    for k in range(100):  # the ids of inactive rows: never queued otherwise
        # Content already local at another path (an old version a local file has now).
        local.append((folders + files + 1 + k, 1, 1, big(), 1, 2049, 3 * 10**6 + k, t, 0o644, big(), t, 0,
                      digests[files + k]))
        queue.append((digests[files + k], olds[(100 + k) % len(olds)], 1))
        queue.append((digests[files + 2000 + k], olds[k % len(olds)], 1))  # content no remote row has
        queue.append((digests[files + 100 + k], 5 * 10**8 + k, 1))  # own remote row gone
    return local, remote, queue


def build(path, queue_table, files, share, stats):
    rnd = random.Random(7)
    db = sqlite3.connect(path)
    schema(db)
    local, remote, queue = (rows_down if queue_table == "downqueue" else rows_up)(rnd, files, share)
    db.executemany(LOCAL_SQL, local)
    db.executemany(REMOTE_SQL, remote)
    db.executemany(f"INSERT OR IGNORE INTO {queue_table} (shortdigest, id, size) VALUES (?,?,?)", queue)
    db.commit()
    if stats == "analyze":
        db.execute("ANALYZE")
    elif stats == "skewed":
        tree = "localpaths" if queue_table == "downqueue" else "remotepaths"
        db.execute(f"CREATE TEMP TABLE kept AS SELECT id, shortdigest FROM {tree}")
        db.execute(f"UPDATE {tree} SET shortdigest = 0")
        db.execute("ANALYZE")
        db.execute(f"UPDATE {tree} SET shortdigest = kept.shortdigest FROM kept WHERE kept.id = {tree}.id")
    db.commit()
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()


def one_round(path, sql, queue_table):
    """CPU ms of the first and the second call on a fresh connection, and the
    queue ids the call deletes."""
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA cache_size = 8000")
    out, gone = [], None
    for _ in range(2):
        db.execute("BEGIN")
        before = {r[0] for r in db.execute(f"SELECT queueid FROM {queue_table}")} if gone is None else None
        c = time.process_time()
        db.execute(sql)
        out.append((time.process_time() - c) * 1000)
        if before is not None:
            gone = before - {r[0] for r in db.execute(f"SELECT queueid FROM {queue_table}")}
        db.execute("ROLLBACK")
    db.close()
    return out, gone


def plan(path, sql):
    with sqlite3.connect(path) as db:
        return "\n".join("  " + r[3] for r in db.execute("EXPLAIN QUERY PLAN " + sql))


def random_checks(count, sqls, queue_table):
    """Every version deletes the same entries from count small random state.dbs."""
    for seed in range(count):
        rnd = random.Random(seed)
        db = sqlite3.connect(":memory:", isolation_level=None)
        schema(db)
        sd = lambda: rnd.choice([0, 1, 2, 3, 4, 5, 6, 7, 8, 9])  # noqa: E731
        for lid in rnd.sample(range(-2, 16), rnd.randint(0, 8)):
            db.execute("INSERT OR REPLACE INTO localpaths (id, filetype, shortdigest) VALUES (?,?,?)",
                       (lid, rnd.choice([1, 1, 2]), sd()))
        for rid in rnd.sample(range(-2, 16), rnd.randint(0, 14)):
            db.execute("INSERT OR REPLACE INTO remotepaths (id, filetype, active, shortdigest) VALUES (?,?,?,?)",
                       (rid, rnd.choice([1, 1, 2]), rnd.choice([-1, 0, 1, 1]), sd()))
        for _ in range(rnd.randint(0, 10)):
            db.execute(f"INSERT OR IGNORE INTO {queue_table} (shortdigest, id, queuestatus) VALUES (?,?,?)",
                       (sd() if rnd.random() < 0.8 else rnd.randint(10, 11), rnd.randint(-2, 17), rnd.randint(0, 1)))
        if seed % 3 == 1:
            db.execute("ANALYZE")
        elif seed % 3 == 2:
            db.execute("ANALYZE")
            db.execute("DELETE FROM sqlite_stat1 WHERE tbl IN ('localpaths', 'remotepaths')")
            db.execute("INSERT INTO sqlite_stat1 VALUES ('localpaths', 'localpaths_shortdigest_idx', '200000 200000'),"
                       " ('remotepaths', 'remotepath_shortdigest_idx', '200000 200000')")
            db.execute("ANALYZE sqlite_schema")
        first = None
        for sql in sqls:
            db.execute("BEGIN")
            db.execute(sql)
            left = db.execute(f"SELECT group_concat(queueid) FROM {queue_table}").fetchone()[0]
            db.execute("ROLLBACK")
            if first is None:
                first = left
            elif left != first:
                raise SystemExit(f"seed {seed}: the versions keep {first} and {left}")
        db.close()
    print(f"{count} random state.dbs: every version deletes the same entries")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--down", action="store_true", help="the download queue's trim")
    ap.add_argument("--files", type=int, default=200000)
    ap.add_argument("--uploaded", type=float, default=0.5)
    ap.add_argument("--downloaded", type=float, default=0.5)
    ap.add_argument("--rounds", type=int, default=5)
    stats = ap.add_mutually_exclusive_group()
    stats.add_argument("--analyze", action="store_true", help="take statistics after filling")
    stats.add_argument("--skewed", action="store_true", help="take statistics before the digests are set")
    ap.add_argument("--plan", action="store_true", help="print each version's query plan")
    ap.add_argument("--random", type=int, default=0, help="compare the versions on this many small state.dbs")
    ap.add_argument("--db", default="", help="keep (or reuse) the state.db at this path")
    ap.add_argument("statements", nargs="*")
    args = ap.parse_args()
    queue_table = "downqueue" if args.down else "upqueue"
    files = args.statements or [os.path.join(ROOT, "engine", "gen", "statements_queue.txt")]
    sqls = [trim_sql(f, ENTRIES[queue_table]) for f in files]
    if args.random:
        random_checks(args.random, sqls, queue_table)
        return
    tmp = tempfile.TemporaryDirectory()
    path = args.db or os.path.join(tmp.name, "state.db")
    if not os.path.exists(path):
        build(path, queue_table, args.files, args.downloaded if args.down else args.uploaded,
              "analyze" if args.analyze else "skewed" if args.skewed else "")
    with sqlite3.connect(path) as db:
        counts = db.execute("SELECT (SELECT COUNT(*) FROM localpaths), (SELECT COUNT(*) FROM remotepaths),"
                            f" (SELECT COUNT(*) FROM {queue_table})").fetchone()
    print(f"local rows {counts[0]}, remote rows {counts[1]}, queued {counts[2]}; load {os.getloadavg()[0]:.1f}")
    if args.plan:
        for f, sql in zip(files, sqls):
            print(f"{f}:\n{plan(path, sql)}")
    times = [[] for _ in sqls]
    deleted = [None for _ in sqls]
    for _ in range(args.rounds):
        for k, sql in enumerate(sqls):  # alternating, under the same load
            t, gone = one_round(path, sql, queue_table)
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
