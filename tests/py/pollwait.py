"""The pause between two checks of a test's wait: quick at first, then
backing off, so that a long wait costs a few checks a second instead of
ten or twenty (each check may start a process or reread files). Every
wait keeps its own limit and still ends on what it checks."""
import time

# The first pause, doubling up to the last.
POLL_FIRST = 0.05
POLL_MAX = 0.5


def poll_pause(pause, deadline, most=POLL_MAX):
    """Sleeps pause seconds, no further than just past deadline (a
    time.monotonic() value); the next pause: double, up to most."""
    time.sleep(max(0.0, min(pause, deadline - time.monotonic() + 0.01)))
    return min(pause * 2, most)
