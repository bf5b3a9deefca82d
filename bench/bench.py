#!/usr/bin/env python3
"""Runs the benchmark: engine alone, silent wizard, tar -xzf, unzip -q and a
second installation, alternating and repeated, on the big and many payloads."""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
VORNKIT = os.path.join(BUILD, "vornkit")
VORNSETUP = os.path.join(BUILD, "vornsetup")
ENGINE = os.path.join(BUILD, "bench", "engine_bench")
CLK_TCK = os.sysconf("SC_CLK_TCK")


def run(cmd, **kw):
    subprocess.run(cmd, check=True, **kw)


def timed(cmd, **kw):
    t = time.monotonic()
    run(cmd, **kw)
    return time.monotonic() - t


def prepare(work, kind):
    src = os.path.join(work, kind + "_src")
    if not os.path.isdir(src):
        run([sys.executable, os.path.join(ROOT, "bench", "gen_payload.py"), kind, src])
    kitdir = os.path.join(work, kind + "_kit")
    os.makedirs(kitdir, exist_ok=True)
    kit = os.path.join(kitdir, "vornx8.efd")
    if not os.path.exists(kit):
        run([VORNKIT, "pack", src, "-o", kit])
    tgz = os.path.join(work, kind + ".tar.gz")
    if not os.path.exists(tgz):
        run(["tar", "-czf", tgz, "-C", src, "."], env=dict(os.environ, GZIP="-6"))
    zp = os.path.join(work, kind + ".zip")
    if not os.path.exists(zp):
        run(["zip", "-qr", zp, "."], cwd=src)
    return kit, tgz, zp


def fresh(work, name):
    d = os.path.join(work, "out", name)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    return d


def engine_once(kit, target):
    out = subprocess.run([ENGINE, kit, target], check=True, capture_output=True, text=True)
    open_s, install_s, rss_kib, state = out.stdout.split()
    return float(open_s) + float(install_s), int(rss_kib)


def main_thread_cpu(pid):
    try:
        with open("/proc/%d/task/%d/stat" % (pid, pid)) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK
    except OSError:
        return None


def wizard_once(kitdir, work, display):
    home = fresh(work, "home")
    env = dict(os.environ, HOME=home, DISPLAY=display, LC_ALL="C.UTF-8")
    t = time.monotonic()
    p = subprocess.Popen([VORNSETUP, "usecwd", "-S"], cwd=kitdir, env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    cpu = 0.0
    while p.poll() is None:
        c = main_thread_cpu(p.pid)
        if c is not None:
            cpu = c
        time.sleep(0.02)
    wall = time.monotonic() - t
    if p.returncode != 0:
        raise RuntimeError("wizard failed")
    target = os.path.join(home, ".vornx8", "Vorn", "vornx8", "tmplts")
    if not os.path.isdir(target):
        raise RuntimeError("wizard installed nothing")
    return wall, cpu


def stats(values):
    return statistics.median(values), min(values), max(values)


def fmt(values, unit="s"):
    m, lo, hi = stats(values)
    if unit == "s":
        return "%.3f (%.3f-%.3f)" % (m, lo, hi)
    return "%d (%d-%d)" % (m, lo, hi)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--out", default=None)
    ap.add_argument("--work", default=os.environ.get("BENCH_DIR", "/tmp/vornbench"))
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    display = ":" + xvfb.stdout.readline().decode().strip()
    results = {}
    try:
        for kind in ("big", "many"):
            kit, tgz, zp = prepare(args.work, kind)
            r = {k: [] for k in ("engine", "wizard", "tar", "unzip", "second", "rss", "cpu")}
            for i in range(args.rounds):
                order = ["engine", "wizard", "tar", "unzip"]
                order = order[i % 4:] + order[:i % 4]  # alternate who goes first
                for what in order:
                    if what == "engine":
                        target = fresh(args.work, "engine")
                        s, rss = engine_once(kit, target)
                        r["engine"].append(s)
                        r["rss"].append(rss)
                        s2, _ = engine_once(kit, target)
                        r["second"].append(s2)
                    elif what == "wizard":
                        wall, cpu = wizard_once(os.path.dirname(kit), args.work, display)
                        r["wizard"].append(wall)
                        r["cpu"].append(cpu)
                    elif what == "tar":
                        target = fresh(args.work, "tar")
                        r["tar"].append(timed(["tar", "-xzf", tgz, "-C", target]))
                    else:
                        target = fresh(args.work, "unzip")
                        r["unzip"].append(timed(["unzip", "-q", zp, "-d", target]))
                print("%s round %d done" % (kind, i + 1), file=sys.stderr)
            r["kit_bytes"] = os.path.getsize(kit)
            results[kind] = r
    finally:
        xvfb.terminate()
        shutil.rmtree(os.path.join(args.work, "out"), ignore_errors=True)

    lines = []
    lines.append("| payload | measure | median (min-max) | ratio to tar -xzf |")
    lines.append("|---|---|---|---|")
    for kind, r in results.items():
        tar_m = statistics.median(r["tar"])
        for key, label in (("engine", "engine alone, s"), ("wizard", "silent wizard, s"),
                           ("tar", "tar -xzf, s"), ("unzip", "unzip -q, s"),
                           ("second", "second installation, s")):
            ratio = statistics.median(r[key]) / tar_m
            lines.append("| %s | %s | %s | %.2f |" % (kind, label, fmt(r[key]), ratio))
        lines.append("| %s | engine peak RSS, KiB | %s | |" % (kind, fmt(r["rss"], "k")))
        lines.append("| %s | kit container, KiB | %d | |" % (kind, r["kit_bytes"] // 1024))
        cpu_m = statistics.median(r["cpu"])
        lines.append("| %s | wizard main-thread CPU, s | %s (%.1f%% of wall) | |"
                     % (kind, fmt(r["cpu"]), 100.0 * cpu_m / statistics.median(r["wizard"])))
    table = "\n".join(lines)
    print(table)
    if args.out:
        with open(os.path.join(ROOT, args.out), "w") as f:
            f.write("# Performance\n\n")
            f.write("Measured by `bench/run.sh` (%d rounds, alternating order, warm page "
                    "cache) on %s, %d cores.\n\n" % (args.rounds, os.uname().machine,
                                                      os.cpu_count()))
            f.write("Payloads: big = 8 files of 32 MiB of text-like data; many = 5000 files "
                    "of 2 to 16 KiB in 50 directories. The engine is timed until it "
                    "publishes success (its one-second pause after that is not counted); "
                    "the silent wizard is timed from start to exit, pause included. Peak "
                    "RSS includes the pages of the mapped kit container.\n\n")
            f.write(table + "\n")


if __name__ == "__main__":
    main()
