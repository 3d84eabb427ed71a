#!/usr/bin/python3
"""A stand-in for the worker program in the tray's tests, named by the option
helpercmd (a path relative to bin/, OVERRIDE_helpercmd).

    fakeworker.py zelvo-worker.exe | zelvo-refresh.exe | zelvo-thumbnailmaker.exe

The sync worker and the refresh helper take their lock ("worker.lock" or
"refresh.lock" in ZELVO_LOG_DIR, an exclusive flock) as the real ones do; the
worker starts one child with the argument "zelvo-thumbnailmaker.exe". Every
process records {"pid", "pgid", "ppid", "argv", "logdir", "time"} ("time": when it
took its lock, seconds since the epoch) as one JSON line in
ZELVO_LOG_DIR/fakeworker.jsonl, then sleeps until it is killed, its log folder
goes, or FAKEWORKER_LIFETIME seconds (default 600) pass, so that a test that
fails leaves nothing running for long. A lock that is already held ends it
with status 3, as the real programs end.
"""
import fcntl
import json
import os
import subprocess
import sys
import time

LOCKS = {"zelvo-worker.exe": "worker.lock", "zelvo-refresh.exe": "refresh.lock"}
THUMBNAILER = "zelvo-thumbnailmaker.exe"


def record(logdir):
    line = json.dumps({"pid": os.getpid(), "pgid": os.getpgrp(), "ppid": os.getppid(), "argv": sys.argv,
                       "logdir": logdir, "time": time.time()}) + "\n"
    fd = os.open(os.path.join(logdir, "fakeworker.jsonl"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
    try:
        os.write(fd, line.encode())
    finally:
        os.close(fd)


def main():
    logdir = os.environ.get("ZELVO_LOG_DIR")
    if not logdir or len(sys.argv) < 2:
        print("usage: ZELVO_LOG_DIR=... fakeworker.py SUBPROGRAM", file=sys.stderr)
        return 2
    sub = sys.argv[1]
    lock = None
    if sub in LOCKS:
        lock = os.open(os.path.join(logdir, LOCKS[sub]), os.O_RDWR | os.O_CREAT, 0o600)
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return 3
    record(logdir)
    # A stand-in a test leaves behind must not hold the test's output open:
    # the test runner waits for it to close, and the finished test would
    # then run into its time limit.
    devnull = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(devnull, fd)
    os.close(devnull)
    if sub == "zelvo-worker.exe":
        subprocess.Popen([os.path.abspath(__file__), THUMBNAILER], stdin=subprocess.DEVNULL)
    # Until its end by a signal, its desk's end (the log folder goes) or its
    # lifetime; checking back off to once a second, as many of these wait
    # through a whole test.
    deadline = time.monotonic() + float(os.environ.get("FAKEWORKER_LIFETIME", "600"))
    pause = 0.05
    while time.monotonic() < deadline and os.path.isdir(logdir):
        time.sleep(max(0.0, min(pause, deadline - time.monotonic())))
        pause = min(pause * 2, 1.0)
    return 0


if __name__ == "__main__":
    sys.exit(main())
