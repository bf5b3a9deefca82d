#!/usr/bin/env python3
"""Compares the unattended installer of two builds, start to exit, in alternating rounds.

Usage: bench/compare_builds.py VORNSETUP_A VORNSETUP_B [ROUNDS]   (default 8)

For the many payload (bench/gen_payload.py) and for 3 000 folders of one file
each (wide), each round runs both builds, in the order A B, B A, B A, A B, ...,
each in a fresh home: a first installation into the default template
directory, the same kit again (second: nothing to do), and again after every
installed file's time was set to 2020 (update: each file backed up and
extracted anew, the backup removed). Every run starts after a sync; a round's
outputs are removed after it, followed by a pause. Prints the medians with
min-max of each build and the load average.

Environment: BENCH_BUILD (for vornkit, default build), BENCH_DIR (work
directory, default /tmp/vorncompare).
"""
import os
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, os.environ.get("BENCH_BUILD", "build"))
VORNKIT = os.path.join(BUILD, "vornkit")
GEN = os.path.join(ROOT, "bench", "gen_payload.py")
WORK = os.environ.get("BENCH_DIR", "/tmp/vorncompare")
OLDER = 1600000000
SETTLE_S = 1.5
ENV = dict(os.environ, LC_ALL="C.UTF-8")
ENV.pop("DISPLAY", None)
ENV.pop("WAYLAND_DISPLAY", None)
ENV.pop("TMPDIR", None)
MEASURES = ("first", "second", "update")


def prepare(kind):
    """The kit of the payload, made once."""
    base = os.path.join(WORK, kind)
    kitdir = os.path.join(base, "kit")
    kit = os.path.join(kitdir, "vornx8.efd")
    if os.path.exists(kit):
        return kitdir
    src = os.path.join(base, "src")
    shutil.rmtree(base, ignore_errors=True)
    os.makedirs(kitdir)
    if kind == "many":
        subprocess.run([sys.executable, GEN, "many", src], check=True)
    else:
        for i in range(3000):
            path = os.path.join(src, "d%04d" % i, "f.tpl")
            os.makedirs(os.path.dirname(path))
            with open(path, "wb") as f:
                f.write((("template %d line\n" % i) * 250).encode())
            os.utime(path, (1700000000, 1700000000))
    subprocess.run([VORNKIT, "pack", src, "-o", kit], check=True, stdout=subprocess.DEVNULL)
    return kitdir


def timed(exe, kitdir, home):
    os.sync()
    start = time.monotonic()
    rc = subprocess.run([exe, "usecwd", "-S"], cwd=kitdir, env=dict(ENV, HOME=home),
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    wall = time.monotonic() - start
    if rc != 0:
        raise RuntimeError("%s exited with %d" % (exe, rc))
    return wall


def one_round(exe, kitdir, home):
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(home)
    first = timed(exe, kitdir, home)
    second = timed(exe, kitdir, home)
    for d, _, files in os.walk(os.path.join(home, ".vornx8")):
        for name in files:
            os.utime(os.path.join(d, name), (OLDER, OLDER))
    update = timed(exe, kitdir, home)
    shutil.rmtree(home, ignore_errors=True)
    os.sync()
    time.sleep(SETTLE_S)
    return first, second, update


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    builds = {"A": os.path.abspath(sys.argv[1]), "B": os.path.abspath(sys.argv[2])}
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    before = open("/proc/loadavg").read().split()[:3]
    results = {}
    for kind in ("many", "wide"):
        kitdir = prepare(kind)
        for r in range(rounds):
            for tag in ("A", "B") if r % 4 in (0, 3) else ("B", "A"):
                got = one_round(builds[tag], kitdir, os.path.join(WORK, "home-" + tag))
                for what, value in zip(MEASURES, got):
                    results.setdefault((kind, what, tag), []).append(value)
    print("A: %s\nB: %s\n%d rounds, load average %s before, %s after\n" % (
        builds["A"], builds["B"], rounds, " ".join(before),
        " ".join(open("/proc/loadavg").read().split()[:3])))
    print("| payload | measure | A, median (min-max), s | B, median (min-max), s | B / A |")
    print("|---|---|---|---|---|")
    for kind in ("many", "wide"):
        for what in MEASURES:
            cells, medians = [], []
            for tag in ("A", "B"):
                values = results[(kind, what, tag)]
                medians.append(statistics.median(values))
                cells.append("%.3f (%.3f-%.3f)" % (medians[-1], min(values), max(values)))
            print("| %s | %s | %s | %s | %.2f |" % (kind, what, cells[0], cells[1],
                                                  medians[1] / medians[0]))


main()
