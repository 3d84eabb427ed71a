"""What the tests read of the stand-in worker (fakeworker.py): the records
its processes wrote, whether a process still runs, and the end of every
process it recorded."""
import json
import os
import signal


def records(logdir):
    """The records in logdir's fakeworker.jsonl, oldest first: {"pid",
    "pgid", "ppid", "argv", "logdir"}."""
    try:
        with open(os.path.join(logdir, "fakeworker.jsonl")) as f:
            return [json.loads(line) for line in f if line.endswith("\n")]
    except FileNotFoundError:
        return []


def of(logdir, sub):
    """The records of one sub-program ("zelvo-worker.exe" ...)."""
    return [r for r in records(logdir) if r["argv"][1] == sub]


def alive(pid):
    """Whether pid runs (a zombie counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def kill_all(logdir):
    """Ends every process recorded in logdir, whatever a test left running."""
    for r in records(logdir):
        try:
            os.kill(r["pid"], signal.SIGKILL)
        except ProcessLookupError:
            pass
