#!/usr/bin/env python3
"""The tray program's memory over a long session: on a private desktop (the
desktop tests' Desk: Xvfb, a session bus, a system tray and a
StatusNotifierItem watcher), the tray program shows a changing status once a
second (transfers on and off, so its image, tooltip and menu change), and
its resident size is sampled every --sample seconds. --vary lines: the
menu's status lines come and go (transfers on and off); --vary labels: they
stay and their counts change. Prints the samples and
the growth per hour fitted over the second half of the run (the first half
holds the start-up's caches), for the StatusNotifierItem path (--path sni,
a watcher on the bus) or the XEmbed path (--path xembed, none).

    bench/tray_soak.py [--build DIR] [--minutes N] [--path sni|xembed] [--vary lines|labels]

Needs the tray program and zelvo-probe of the build (cmake --build build
--target zelvo-taskbar.exe zelvo-probe zelvo-hookctl)."""
import argparse
import os
import sys
import time

SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def slope_per_hour(points):
    """Least-squares growth of (seconds, KiB) points, in KiB an hour."""
    n = len(points)
    if n < 2:
        return 0.0
    mx = sum(t for t, _ in points) / n
    my = sum(v for _, v in points) / n
    var = sum((t - mx) ** 2 for t, _ in points)
    return 3600.0 * sum((t - mx) * (v - my) for t, v in points) / var if var else 0.0


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=os.path.join(SRC, "build"))
    p.add_argument("--minutes", type=float, default=20.0)
    p.add_argument("--sample", type=float, default=30.0, help="seconds between samples")
    p.add_argument("--path", choices=("sni", "xembed"), default="sni")
    p.add_argument("--vary", choices=("lines", "labels"), default="lines")
    a = p.parse_args()
    work = os.path.abspath("bench-work")
    os.makedirs(work, exist_ok=True)
    os.environ.update(ZELVO_PROBE=os.path.join(a.build, "bin", "zelvo-probe"), ZELVO_TEST_TMP=work,
                      ZELVO_SOURCE_DIR=SRC, ZELVO_BUILD_DIR=a.build)
    sys.path.insert(0, os.path.join(SRC, "tests", "gui"))
    sys.path.insert(0, os.path.join(SRC, "tests", "py"))
    from desk import Desk
    from proberun import run_probe

    fake = os.path.join(SRC, "tests", "gui", "fakeworker.py")
    with Desk(f"tray_soak_{a.path}", tray=True, watcher=a.path == "sni", OVERRIDE_isready="1",
              OVERRIDE_helpercmd=os.path.relpath(fake, os.path.join(a.build, "bin"))) as desk:
        desk.env["OVERRIDE_sharedfolder"] = os.path.join(desk.base, "Zelvo")
        os.makedirs(desk.env["OVERRIDE_sharedfolder"])
        tray = desk.start("--debug=1")
        desk.wait_hook(tray)
        if a.path == "sni":
            desk.wait_until(lambda: desk.registered(), what="the item's registration")
        start = time.monotonic()
        end = start + a.minutes * 60
        next_sample = start
        samples = []
        tick = 0
        while time.monotonic() < end:
            if tray.poll() is not None:
                sys.exit(f"the tray program ended ({tray.returncode}): {desk.output(tray)[-2000:]}")
            if a.vary == "lines":
                up, down = (1, 3) if tick % 2 == 0 else (0, 0)
            else:
                up, down = 1 + tick % 7, 3 + tick % 5
            r = run_probe("shm", "set", f"uptotals.filerem={up}", f"downtotals.filerem={down}", env=desk.env)
            if r.returncode != 0:
                sys.exit(f"shm set failed: {r.stderr}")
            tick += 1
            now = time.monotonic()
            if now >= next_sample:
                samples.append((now - start, rss_kib(tray.pid)))
                print(f"{samples[-1][0]:8.0f} s  {samples[-1][1]:8d} KiB", flush=True)
                next_sample += a.sample
            time.sleep(max(0.0, 1.0 - (time.monotonic() - now)))
        half = [s for s in samples if s[0] >= a.minutes * 30]
        print(f"path {a.path}, {a.vary} varied: {tick} changes, {samples[0][1]} -> {samples[-1][1]} KiB; "
              f"second half: {slope_per_hour(half) / 1024:.2f} MiB an hour")
    import shutil
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
