"""Stands in for a desktop command on a test desktop (desk.py): appends the
command's argument vector, its name first, as one JSON line to the file
ZELVO_SHIM_LOG, then stays ZELVO_SHIM_SLEEP seconds (0 when unset), as a
command that waits for the program it started would."""
import json
import os
import sys
import time

line = (json.dumps(sys.argv[1:]) + "\n").encode()
fd = os.open(os.environ["ZELVO_SHIM_LOG"], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
try:
    os.write(fd, line)  # one write: lines of concurrent shims never mix
finally:
    os.close(fd)
time.sleep(float(os.environ.get("ZELVO_SHIM_SLEEP", "0")))
