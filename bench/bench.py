#!/usr/bin/env python3
"""Benchmarks the installer against tar and unzip on the same payloads.

For each payload (big, many) and each round, in an order that rotates from
round to round, it measures:
  engine   the engine alone (bench/engine_bench): open the kit and install
           into an empty directory, timed until the success is published;
  second   the same kit again into the same directory (nothing to copy);
  update   the same kit again over that tree once every file's time was set
           older (every file is backed up, extracted anew, the backup removed);
  wizard   the whole silent wizard under Xvfb, start to exit;
  headless the unattended installer (no display, -S) start to exit: a first
           installation, the same kit again (second), and again over older
           files (update);
  inflate  the kit's inflate against zlib's on the bench kit (bench/
           inflate_bench), which also checks that both give the same bytes,
           and the kit's inflate again taking the container's SHA-256 on the
           way (what the installer does; the kit's digest lies beside it, as
           vornkit pack writes it), beside the SHA-256 alone in a pass of its own;
  tar      tar -xzf of a gzip -6 tarball of the same tree;
  unzip    unzip -q of a zip of the same tree;
and the durable anchors a user would pick instead of the installer:
  tar+sync tar -xzf followed by sync -f of the target (durable, no undo);
  tar over older   tar -xzf into a tree of the same files with older times;
  dpkg     dpkg -i of a package holding the same tree (gzip -6), in a scratch
           directory (--admindir, --instdir, --force-not-root,
           --force-script-chrootless): a first installation, and an upgrade
           from a version of the package whose files are older.
Once per payload it also times `vornkit pack` and its peak memory, and once
per run the refusal of an inflate bomb (4.3 MB that inflate to 4.4 GB) by the
unattended installer, and the recording of a template directory in a launcher
file of 127 MB (1.5 M lines, one of 20 MB, the key in the middle; bench/
launcher_bench): the list read, the directory put in front, the file
rewritten, then the same again with nothing to change, with time and peak RSS. From the same run it draws docs/performance.png.
Every measurement starts after a sync, with the page cache warm; the outputs
of a round are removed after it, followed by a pause (see settle). The table
(medians with min-max, ratios to tar -xzf) is printed and, with --out, put
between the markers of that file, leaving the rest of it alone.

Environment: BENCH_BUILD (build directory relative to the repository or
absolute, default "build"), BENCH_DIR (work directory, default /tmp/vornbench).
"""
import argparse
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, os.environ.get("BENCH_BUILD", "build"))
VORNKIT = os.path.join(BUILD, "vornkit")
VORNSETUP = os.path.join(BUILD, "vornsetup")
ENGINE = os.path.join(BUILD, "bench", "engine_bench")
INFLATE = os.path.join(BUILD, "bench", "inflate_bench")
LAUNCHER = os.path.join(BUILD, "bench", "launcher_bench")
GEN = os.path.join(ROOT, "bench", "gen_payload.py")
BEGIN = "<!-- bench:begin (written by bench/bench.py) -->"
END = "<!-- bench:end -->"
OLDER = 1600000000  # the update's installed files: well before the kit's times
SAMPLE_S = 0.005    # how often the wizard's threads are looked at
SETTLE_S = 6.0      # pause after the outputs of a round are removed

# Every process of the bench sees the same locale.
ENV = dict(os.environ, LC_ALL="C.UTF-8")
ENV.pop("TMPDIR", None)
# Exit status of an unattended run whose kit is unusable.
KIT_UNUSABLE = 2


def run(cmd, **kw):
    subprocess.run(cmd, check=True, env=kw.pop("env", ENV), **kw)


def timed(cmd, **kw):
    os.sync()
    t = time.monotonic()
    run(cmd, **kw)
    return time.monotonic() - t


def file_digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


# ---- payloads and archives ----

def prepare(work, kind):
    """Makes (once per version of the generator) the payload, the kit, the
    tarball and the zip; returns their paths."""
    stamp_want = file_digest(GEN)[:16]
    base = os.path.join(work, kind)
    stamp = os.path.join(base, "stamp")
    src = os.path.join(base, "src")
    kitdir = os.path.join(base, "kit")
    kit = os.path.join(kitdir, "vornx8.efd")
    tgz = os.path.join(base, kind + ".tar.gz")
    zp = os.path.join(base, kind + ".zip")
    debs = deb_paths(base, kind)
    have = open(stamp).read() if os.path.exists(stamp) else ""
    if have != stamp_want or not all(map(os.path.exists, (src, kit, kit + ".sha256", tgz, zp)
                                         + debs)):
        print("preparing %s payload and archives" % kind, file=sys.stderr)
        shutil.rmtree(base, ignore_errors=True)
        os.makedirs(kitdir)
        run([sys.executable, GEN, kind, src])
        run([VORNKIT, "pack", src, "-o", kit])
        with open(tgz, "wb") as out:
            tar = subprocess.Popen(["tar", "-cf", "-", "--sort=name", "--owner=0", "--group=0",
                                    "--numeric-owner", "-C", src, "."],
                                   stdout=subprocess.PIPE, env=ENV)
            subprocess.run(["gzip", "-6", "-n"], stdin=tar.stdout, stdout=out, check=True)
            tar.stdout.close()
            if tar.wait() != 0:
                raise RuntimeError("tar failed")
        run(["zip", "-q", "-r", "-6", zp, "."], cwd=src)
        make_debs(src, base, kind)
        with open(stamp, "w") as f:
            f.write(stamp_want)
    return src, kit, tgz, zp


def deb_paths(base, kind):
    """The package of the tree (version 2) and the same package with every
    file's time set older (version 1, what the upgrade replaces)."""
    return tuple(os.path.join(base, "%s_%d.deb" % (kind, v)) for v in (1, 2))


def make_debs(src, base, kind):
    """Builds both versions with dpkg-deb, gzip -6 as the tarball: the tree
    goes below "tmplts/" of the package's root."""
    for version, deb in zip((1, 2), deb_paths(base, kind)):
        stage = os.path.join(base, "deb-stage")
        shutil.rmtree(stage, ignore_errors=True)
        os.makedirs(os.path.join(stage, "DEBIAN"))
        shutil.copytree(src, os.path.join(stage, "tmplts"))
        if version == 1:
            make_older(os.path.join(stage, "tmplts"))
        with open(os.path.join(stage, "DEBIAN", "control"), "w") as f:
            f.write("Package: vornbench-%s\nVersion: %d\nArchitecture: all\n"
                    "Maintainer: bench <bench@localhost>\nDescription: bench payload\n"
                    % (kind, version))
        run(["dpkg-deb", "--root-owner-group", "-Zgzip", "-z6", "-b", stage, deb],
            stdout=subprocess.DEVNULL)
        shutil.rmtree(stage)


def dpkg_root(work, name):
    """A scratch root with an empty package database of its own."""
    root = fresh(work, name)
    admin = os.path.join(root, "admin")
    for d in ("info", "updates", "triggers"):
        os.makedirs(os.path.join(admin, d))
    for f in ("status", "available"):
        open(os.path.join(admin, f), "w").close()
    inst = os.path.join(root, "inst")
    os.makedirs(inst)
    return admin, inst


def dpkg_install(admin, inst, deb):
    return timed(["dpkg", "--admindir=" + admin, "--instdir=" + inst, "--force-not-root",
                  "--force-script-chrootless", "--log=/dev/null", "-i", deb],
                 stdout=subprocess.DEVNULL)


def tree(root):
    """Relative path -> (size, whole-second mtime) of every regular file."""
    out = {}
    for d, _, files in os.walk(root):
        for name in files:
            p = os.path.join(d, name)
            st = os.lstat(p)
            out[os.path.relpath(p, root)] = (st.st_size, int(st.st_mtime))
    return out


def check_same(src, dst, what, contents=False):
    a, b = tree(src), tree(dst)
    if a != b:
        missing = sorted(set(a) - set(b))[:3]
        differ = sorted(k for k in a if k in b and a[k] != b[k])[:3]
        raise RuntimeError("%s: tree differs (missing %s, differing %s)" % (what, missing, differ))
    if contents:
        for rel in a:
            if file_digest(os.path.join(src, rel)) != file_digest(os.path.join(dst, rel)):
                raise RuntimeError("%s: %s differs" % (what, rel))


def changes(root):
    """Relative path -> (inode, change time) of every file: any write, time
    setting or replacement changes it."""
    out = {}
    for d, _, files in os.walk(root):
        for name in files:
            p = os.path.join(d, name)
            st = os.lstat(p)
            out[os.path.relpath(p, root)] = (st.st_ino, st.st_ctime_ns)
    return out


_fresh_count = [0]


def fresh(work, name):
    """A new, empty directory under work/out; see settle() for when they go."""
    _fresh_count[0] += 1
    d = os.path.join(work, "out", "%s-%d" % (name, _fresh_count[0]))
    os.makedirs(d)
    return d


def settle(work):
    """Removes the outputs of a round and lets the file system settle. ext4
    without a journal passes over inodes freed in the last 5 seconds when it
    allocates new ones, so 5000 files deleted just before a measurement slow
    down whichever contender comes next; keeping every output to the end
    instead makes each run write into memory the machine has not touched
    yet, which on this virtual machine is several times slower to fill."""
    shutil.rmtree(os.path.join(work, "out"), ignore_errors=True)
    os.sync()
    time.sleep(SETTLE_S)


# ---- the measured runs ----

def engine_once(kit, target):
    os.sync()
    out = subprocess.run([ENGINE, kit, target], check=True, capture_output=True, text=True,
                         env=ENV)
    open_s, install_s, rss_kib, state = out.stdout.split()
    if state != "0":
        raise RuntimeError("engine failed with %s" % state)
    return float(open_s) + float(install_s), float(install_s), int(rss_kib)


def make_older(root):
    for d, _, files in os.walk(root):
        for name in files:
            os.utime(os.path.join(d, name), (OLDER, OLDER))


def read_threads(pid):
    """tid -> CPU seconds (from schedstat, nanosecond resolution)."""
    out = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return out
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                out[int(tid)] = int(f.read().split()[0]) / 1e9
        except (OSError, ValueError, IndexError):
            pass
    return out


def wizard_once(kitdir, work, display):
    """Wall time of the silent wizard, the main thread's CPU over the whole
    run, and the main thread's CPU and the wall time of the span in which the
    install worker was busy."""
    home = fresh(work, "home")
    env = dict(ENV, HOME=home, DISPLAY=display)
    errors = os.path.join(home, "wizard.err")
    os.sync()
    t = time.monotonic()
    with open(errors, "w") as err:
        p = subprocess.Popen([VORNSETUP, "usecwd", "-S"], cwd=kitdir, env=env,
                             stdout=subprocess.DEVNULL, stderr=err)
    samples = []  # (time, {tid: cpu})
    while p.poll() is None:
        samples.append((time.monotonic(), read_threads(p.pid)))
        time.sleep(SAMPLE_S)
    wall = time.monotonic() - t
    if p.returncode != 0:
        raise RuntimeError("wizard exited with %d: %s" % (p.returncode, open(errors).read()))
    target = os.path.join(home, ".vornx8", "Vorn", "vornx8", "tmplts")
    if not os.path.isdir(target):
        raise RuntimeError("wizard installed nothing: %s" % open(errors).read())

    main_total = max((s[1].get(p.pid, 0.0) for s in samples), default=0.0)
    # The worker is the thread besides the main one that used the most CPU.
    # Its busy span runs from the first sample that shows it to the first
    # sample after its CPU time stopped growing (it then sleeps before it
    # ends, or has ended).
    others = {}
    for _, threads in samples:
        for tid, cpu in threads.items():
            if tid != p.pid:
                others[tid] = max(others.get(tid, 0.0), cpu)
    if not others:
        return wall, main_total, None, None, target
    worker = max(others, key=others.get)
    seen = [i for i, (_, th) in enumerate(samples) if worker in th]
    first = seen[0]
    last = first
    for i in seen[1:]:
        if samples[i][1][worker] > samples[last][1][worker]:
            last = i
    end = min(last + 1, len(samples) - 1)
    span = samples[end][0] - samples[first][0]
    main_cpu = samples[end][1].get(p.pid, main_total) - samples[first][1].get(p.pid, 0.0)
    return wall, main_total, main_cpu, span, target


def headless_once(kitdir, home):
    """Wall time of the unattended installer (no display, -S), start to exit,
    installing into home's default template directory."""
    env = dict(ENV, HOME=home)
    env.pop("DISPLAY", None)
    errors = os.path.join(home, "headless.err")
    os.sync()
    t = time.monotonic()
    with open(errors, "w") as err:
        rc = subprocess.run([VORNSETUP, "usecwd", "-S"], cwd=kitdir, env=env,
                            stdout=subprocess.DEVNULL, stderr=err).returncode
    wall = time.monotonic() - t
    if rc != 0:
        raise RuntimeError("unattended installer exited with %d: %s" % (rc, open(errors).read()))
    return wall, os.path.join(home, ".vornx8", "Vorn", "vornx8", "tmplts")


def inflate_once(kit, work):
    d = fresh(work, "inflate")
    out = subprocess.run([INFLATE, kit, d], capture_output=True, text=True, env=ENV)
    if out.returncode != 0:
        raise RuntimeError("the kit's inflate and zlib's differ on %s: %s" % (kit, out.stdout))
    kit_s, zlib_s, _, _, hashed_s, sha_s = out.stdout.split()
    return float(kit_s), float(zlib_s), float(hashed_s), float(sha_s)


def pack_once(src, work):
    """Wall time and peak memory (KiB) of vornkit pack, by GNU time: its
    maximum is the packer's own, the time process being small."""
    out = os.path.join(fresh(work, "pack"), "vornx8.efd")
    os.sync()
    r = subprocess.run(["/usr/bin/time", "-f", "%e %M", VORNKIT, "pack", src, "-o", out],
                       capture_output=True, text=True, env=ENV, check=True)
    wall, kib = r.stderr.strip().splitlines()[-1].split()
    return float(wall), int(kib)


def bomb_once(work):
    """The unattended installer on a kit of 4.3 MB that inflates to 4.4 GB of
    zeros: seconds until it has refused it (exit status 2), and whether the
    temporary directory is as it was."""
    kitdir = os.path.join(work, "bomb")
    kit = os.path.join(kitdir, "vornx8.efd")
    if not os.path.exists(kit):
        os.makedirs(kitdir, exist_ok=True)
        piece = zlib.compressobj(9, zlib.DEFLATED, -15)
        piece = piece.compress(bytes(1 << 20)) + piece.flush(zlib.Z_FULL_FLUSH)
        with open(kit + ".part", "wb") as f:
            for _ in range(4200):
                f.write(piece)
            f.write(b"\x03\x00")  # a final empty block
        os.rename(kit + ".part", kit)
    home = fresh(work, "bomb-home")
    tmp = fresh(work, "bomb-tmp")
    env = dict(ENV, HOME=home, TMPDIR=tmp)
    env.pop("DISPLAY", None)
    os.sync()
    t = time.monotonic()
    rc = subprocess.run([VORNSETUP, "usecwd", "-S"], cwd=kitdir, env=env,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    wall = time.monotonic() - t
    if rc != KIT_UNUSABLE:
        raise RuntimeError("the bomb was not refused as an unusable kit (exit %d)" % rc)
    return wall, os.listdir(tmp) == []


def journal_once(work, count=3000):
    """The rollback journal alone over count files, 100 to a directory
    (records written ahead, each new version's temporary name and identity,
    the descriptor walks, backup renames, renames into place, commit,
    removal): microseconds per file with its syncs and without them."""
    d = fresh(work, "journal")
    env = dict(ENV, XDG_STATE_HOME=os.path.join(d, "state"))
    out = subprocess.run([ENGINE, "--journal", str(count), os.path.join(d, "t")],
                         capture_output=True, text=True, env=env, check=True).stdout
    synced, unsynced = out.split()
    return float(synced), float(unsynced)


def launcher_once(work):
    """The launcher file of 127 MB: the directory recorded (the file
    rewritten), then recorded again (nothing changes): seconds and peak RSS
    in KiB of each, and whether the second left the file's inode and time."""
    d = fresh(work, "launcher")
    home = os.path.join(d, "home")
    subprocess.run([LAUNCHER, "gen", home, "127"], env=ENV, check=True)
    cfg = os.path.join(home, ".Vorn", "vornstart", "vornstart.cfg")
    out = []
    for _ in range(2):
        line = subprocess.run([LAUNCHER, "record", home, "/new/templates"], capture_output=True,
                              text=True, env=ENV, check=True).stdout.split()
        out.append((float(line[1]), int(line[3])))
        if not out[1:]:
            st = os.stat(cfg)
    after = os.stat(cfg)
    left_alone = (st.st_ino, st.st_mtime_ns) == (after.st_ino, after.st_mtime_ns)
    shutil.rmtree(d, ignore_errors=True)
    return out[0], out[1], left_alone


# ---- report ----

def med(values):
    return statistics.median(values)


def fmt(values, scale=1.0, digits=3):
    m = med(values) * scale
    return "%.*f (%.*f-%.*f)" % (digits, m, digits, min(values) * scale, digits,
                                max(values) * scale)


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def first_line(cmd):
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, env=ENV).stdout
        return out.splitlines()[0].strip() if out else "?"
    except OSError:
        return "?"


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return os.uname().machine


def report(results, args, load_before, load_after, fs_type):
    lines = []
    lines.append("Measured by `bench/run.sh` on %s; %d rounds per payload in rotating order, "
                 "each measurement after a sync with the page cache warm, the outputs of a "
                 "round removed after it; work directory on %s. "
                 "Load average (1, 5, 15 min) %s before the run and %s after it. Tools: %s, %s, "
                 "%s." % (time.strftime("%Y-%m-%d"), args.rounds, fs_type, load_before,
                          load_after, first_line(["tar", "--version"]),
                          first_line(["gzip", "--version"]),
                          first_line(["unzip", "-v"]).split(" by ")[0].strip(" ,")))
    lines.append("Machine: %s, %d logical CPUs reported, shared with other work."
                 % (cpu_model(), os.cpu_count()))
    lines.append("")
    lines.append("| payload | measure | median (min-max) | ratio to tar -xzf |")
    lines.append("|---|---|---|---|")
    labels = (("engine", "engine alone: open + install, s"),
              ("engine_run", "  of which the install after the open, s"),
              ("second", "second installation (nothing to copy), s"),
              ("second_run", "  of which the install after the open, s"),
              ("update", "update over older files, s"),
              ("wizard", "silent wizard, start to exit (1 s pause included), s"),
              ("tar", "tar -xzf, s"),
              ("unzip", "unzip -q, s"))
    for kind, r in payload_results(results):
        tar_m = med(r["tar"])
        for key, label in labels:
            lines.append("| %s | %s | %s | %.2f |" % (kind, label, fmt(r[key]),
                                                       med(r[key]) / tar_m))
        lines.append("| %s | kit container, KiB | %d | |" % (kind, r["kit_kib"]))
        lines.append("| %s | engine peak RSS, KiB | %s | |" % (kind, fmt(r["rss"], digits=0)))
        beyond = [x - r["kit_kib"] for x in r["rss"]]
        lines.append("| %s | engine peak RSS beyond the container, KiB | %s | |"
                     % (kind, fmt(beyond, digits=0)))
        lines.append("| %s | wizard main thread CPU, whole run, s | %s | |"
                     % (kind, fmt(r["main_total"])))
        if r["main_cpu"]:
            share = [100.0 * c / s for c, s in zip(r["main_cpu"], r["span"]) if s > 0]
            lines.append("| %s | wizard main thread CPU while the worker installs, ms "
                         "(span %.0f ms) | %s | |"
                         % (kind, 1000 * med(r["span"]), fmt(r["main_cpu"], 1000, 1)))
            lines.append("| %s | the same as a share of one core, %% | %s | |"
                         % (kind, fmt(share, digits=1)))
    lines.append("")
    lines.append("The unattended installer (no display, `-S`, no pause after the success), "
                 "start to exit, against the archivers:")
    lines.append("")
    lines.append("| payload | measure | median (min-max), s | ratio to tar -xzf | "
                 "ratio to unzip -q |")
    lines.append("|---|---|---|---|---|")
    for kind, r in payload_results(results):
        for key, label in (("h_first", "first installation"), ("h_update",
                                                                 "update over older files"),
                           ("h_second", "second installation of the same kit"),
                           ("tar", "tar -xzf"), ("unzip", "unzip -q"),
                           ("tar_sync", "tar -xzf + sync -f (durable)"),
                           ("tar_older", "tar -xzf over older files"),
                           ("dpkg_first", "dpkg -i, first installation (durable)"),
                           ("dpkg_upgrade", "dpkg -i, upgrade to newer files (durable)")):
            lines.append("| %s | %s | %s | %.2f | %.2f |" % (
                kind, label, fmt(r[key]), med(r[key]) / med(r["tar"]),
                med(r[key]) / med(r["unzip"])))
    lines.append("")
    lines.append("| payload | measure | value |")
    lines.append("|---|---|---|")
    for kind, r in payload_results(results):
        lines.append("| %s | the kit's inflate (ISA-L), container to file, s | %s |"
                     % (kind, fmt(r["inflate_kit"])))
        lines.append("| %s | zlib's inflate, the same, s (same bytes: checked) | %s |"
                     % (kind, fmt(r["inflate_zlib"])))
        lines.append("| %s | the kit's inflate taking the container's SHA-256 on the way "
                     "(the installer's open), s | %s |" % (kind, fmt(r["inflate_hashed"])))
        lines.append("| %s | the container's SHA-256 alone, as a second pass would cost, s | %s |"
                     % (kind, fmt(r["sha_alone"])))
        lines.append("| %s | `vornkit pack` of the tree, s | %.2f |" % (kind, r["pack_s"]))
        lines.append("| %s | `vornkit pack` peak RSS, KiB | %d |" % (kind, r["pack_kib"]))
    if "bomb" in results:
        b = results["bomb"]
        lines.append("| bomb | unattended installer refusing 4.3 MB that inflate to 4.4 GB, "
                     "s | %s |" % fmt(b["seconds"], digits=2))
        lines.append("| bomb | temporary directory left as it was | %s |"
                     % ("yes" if b["clean"] else "NO"))
    if "journal" in results:
        j = results["journal"]
        lines.append("| journal | rollback journal alone (identities and walks included), 3000 files, "
                     "per file with its syncs, "
                     "us | %s |" % fmt(j["synced"], digits=1))
        lines.append("| journal | the same without its syncs, us | %s |"
                     % fmt(j["unsynced"], digits=1))
    if "launcher" in results:
        lr = results["launcher"]
        lines.append("| launcher | directory recorded in a 127 MB launcher file (1.5 M lines), s "
                     "| %s |" % fmt(lr["seconds"], digits=2))
        lines.append("| launcher | the same, peak RSS, KiB | %s |" % fmt(lr["kib"], digits=0))
        lines.append("| launcher | recorded again, nothing to change, s | %s |"
                     % fmt(lr["again_seconds"], digits=2))
        lines.append("| launcher | the same, peak RSS, KiB | %s |"
                     % fmt(lr["again_kib"], digits=0))
        lines.append("| launcher | unchanged file left alone (inode and time) | %s |"
                     % ("yes" if lr["left_alone"] else "NO"))
    lines.append("")
    lines.append("Targets of the unattended installer, from the medians of this run:")
    lines.append("")
    goals = []
    if "big" in results:
        r = results["big"]
        goals.append(("big, first installation / tar -xzf + sync -f <= 0.5", med(r["h_first"]) /
                      med(r["tar_sync"]), 0.5))
    if "many" in results:
        r = results["many"]
        goals.append(("many, first installation / tar -xzf + sync -f <= 0.8",
                      med(r["h_first"]) / med(r["tar_sync"]), 0.8))
        goals.append(("many, update over older files / dpkg -i upgrade <= 0.8",
                      med(r["h_update"]) / med(r["dpkg_upgrade"]), 0.8))
        goals.append(("many, second installation / first installation <= 0.05",
                      med(r["h_second"]) / med(r["h_first"]), 0.05))
    if "big" in results and "many" in results:
        big, many = med(results["big"]["h_second"]), med(results["many"]["h_second"])
        goals.append(("second installation, big / many within 20 %% (%.3f s / %.3f s)"
                      % (big, many), abs(big / many - 1.0), 0.2))
    for label, value, limit in goals:
        lines.append("- %s: %.2f: %s" % (label, value, "met" if value <= limit else "MISSED"))
    lines.append("")
    lines.append("Targets of the engine, from the medians of this run:")
    lines.append("")
    checks = []
    if "big" in results:
        r = results["big"]
        checks.append(("big: engine <= 1.15 x tar -xzf", med(r["engine"]) / med(r["tar"]), 1.15))
    if "many" in results:
        r = results["many"]
        checks.append(("many: engine <= 3 x tar -xzf", med(r["engine"]) / med(r["tar"]), 3.0))
        checks.append(("many: second installation < 10 % of the first (open included)",
                       med(r["second"]) / med(r["engine"]), 0.10))
        checks.append(("many: second installation < 10 % of the first (install after the "
                       "open)", med(r["second_run"]) / med(r["engine_run"]), 0.10))
    if "big" in results and "many" in results:
        big = med([x - results["big"]["kit_kib"] for x in results["big"]["rss"]])
        many = med([x - results["many"]["kit_kib"] for x in results["many"]["rss"]])
        lines.append("- peak RSS beyond the container: big %d KiB, many %d KiB: %s"
                     % (big, many, "met" if big <= many * 1.02 else "MISSED"))
    for label, value, limit in checks:
        lines.append("- %s: %.2f: %s" % (label, value, "met" if value <= limit else "MISSED"))
    for kind, r in payload_results(results):
        if r["main_cpu"]:
            share = med([100.0 * c / s for c, s in zip(r["main_cpu"], r["span"]) if s > 0])
            lines.append("- %s: wizard main thread while the worker installs: %.1f %% of a "
                         "core: %s" % (kind, share, "met" if share < 10 else "MISSED"))
    return "\n".join(lines)


def payload_results(results):
    return [(k, r) for k, r in results.items() if k in ("big", "many")]


def chart(results, path, work):
    """A bar chart per payload: the unattended installer's three runs beside
    tar -xzf and unzip -q, medians in seconds, drawn by gnuplot."""
    measures = (("tar", "tar -xzf"), ("unzip", "unzip -q"), ("tar_sync", "tar + sync -f"),
                ("tar_older", "tar over older"), ("dpkg_first", "dpkg -i first"),
                ("dpkg_upgrade", "dpkg -i upgrade"), ("h_first", "first installation"),
                ("h_update", "update"), ("h_second", "second installation"))
    data = os.path.join(work, "chart.dat")
    with open(data, "w") as f:
        for kind, r in payload_results(results):
            f.write("# %s\n" % kind)
            for key, label in measures:
                f.write('"%s" %.4f\n' % (label, med(r[key])))
            f.write("\n\n")
    panels = payload_results(results)
    script = ['set terminal pngcairo size %d,460 font "DejaVu Sans,10"' % (560 * len(panels)),
              'set output "%s"' % path,
              "set multiplot layout 1,%d title \"Unattended installer beside tar, unzip and "
              "dpkg (medians, one run)\"" % len(panels), "set bmargin 8",
              "set style fill solid 0.8 border -1", "set boxwidth 0.7", "set grid ytics",
              "set ylabel \"seconds\"", "set yrange [0:*]", "set xtics rotate by -30",
              "unset key"]
    for i, (kind, r) in enumerate(panels):
        script.append('set title "%s"' % ("big: 8 x 32 MiB" if kind == "big" else
                                          "many: 5000 files of 2-16 KiB"))
        script.append('plot "%s" index %d using 0:2:($0 < 6 ? 0x999999 : 0x3366aa):xtic(1) '
                      'with boxes lc rgb variable, "" index %d using 0:2:(sprintf("%%.2f", $2)) '
                      'with labels offset 0,0.7' % (data, i, i))
    script.append("unset multiplot")
    subprocess.run(["gnuplot"], input="\n".join(script) + "\n", text=True, check=True, env=ENV)


def write_out(path, text):
    block = BEGIN + "\n" + text + "\n" + END
    old = open(path).read() if os.path.exists(path) else ""
    if BEGIN in old and END in old:
        new = old[:old.index(BEGIN)] + block + old[old.index(END) + len(END):]
    else:
        new = (old.rstrip() + "\n\n" if old else "# Performance\n\n") + block + "\n"
    with open(path, "w") as f:
        f.write(new)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--out", default=None, help="file to put the table in (relative to the "
                                                 "repository)")
    ap.add_argument("--work", default=os.environ.get("BENCH_DIR", "/tmp/vornbench"))
    ap.add_argument("--payloads", default="big,many")
    ap.add_argument("--bomb-rounds", type=int, default=3)
    ap.add_argument("--chart", default="docs/performance.png",
                    help="bar chart to draw (relative to the repository); empty: none")
    args = ap.parse_args()
    for exe in (VORNKIT, VORNSETUP, ENGINE, INFLATE, LAUNCHER):
        if not os.access(exe, os.X_OK):
            sys.exit("missing %s: build it first (bench/run.sh does)" % exe)
    os.makedirs(args.work, exist_ok=True)
    settle(args.work)  # outputs of a run cut short
    fs_type = first_line(["findmnt", "-n", "-o", "FSTYPE", "-T", args.work])
    load_before = loadavg()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0",
                             "1024x768x24"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    display = ":" + xvfb.stdout.readline().decode().strip()
    results = {}
    try:
        for kind in args.payloads.split(","):
            src, kit, tgz, zp = prepare(args.work, kind)
            deb_old, deb_new = deb_paths(os.path.join(args.work, kind), kind)
            r = {k: [] for k in ("engine", "engine_run", "second", "second_run", "update", "rss",
                                 "wizard", "main_total", "main_cpu", "span", "tar", "unzip",
                                 "h_first", "h_second", "h_update", "inflate_kit",
                                 "inflate_zlib", "inflate_hashed", "sha_alone",
                                 "tar_sync", "tar_older", "dpkg_first", "dpkg_upgrade")}
            r["pack_s"], r["pack_kib"] = pack_once(src, args.work)
            settle(args.work)
            for i in range(args.rounds):
                check = i == 0  # the first round also proves every result right
                order = ["engine", "headless", "wizard", "tar", "unzip", "inflate", "durable",
                         "dpkg"]
                order = order[i % len(order):] + order[:i % len(order)]
                for what in order:
                    if what == "engine":
                        target = fresh(args.work, "engine")
                        total, inst, rss = engine_once(kit, target)
                        r["engine"].append(total)
                        r["engine_run"].append(inst)
                        r["rss"].append(rss)
                        if check:
                            check_same(src, target, "engine", contents=True)
                        if check:
                            before = changes(target)
                        total, inst, _ = engine_once(kit, target)
                        if check and changes(target) != before:
                            raise RuntimeError("second installation rewrote files")
                        r["second"].append(total)
                        r["second_run"].append(inst)
                        make_older(target)
                        total, _, _ = engine_once(kit, target)
                        r["update"].append(total)
                        if check:
                            check_same(src, target, "update")
                    elif what == "headless":
                        home = fresh(args.work, "headless")
                        wall, target = headless_once(os.path.dirname(kit), home)
                        r["h_first"].append(wall)
                        if check:
                            check_same(src, target, "unattended", contents=True)
                            before = changes(target)
                        wall, _ = headless_once(os.path.dirname(kit), home)
                        if check and changes(target) != before:
                            raise RuntimeError("second unattended installation rewrote files")
                        r["h_second"].append(wall)
                        make_older(target)
                        wall, _ = headless_once(os.path.dirname(kit), home)
                        r["h_update"].append(wall)
                        if check:
                            check_same(src, target, "unattended update")
                    elif what == "inflate":
                        kit_s, zlib_s, hashed_s, sha_s = inflate_once(kit, args.work)
                        r["inflate_kit"].append(kit_s)
                        r["inflate_zlib"].append(zlib_s)
                        r["inflate_hashed"].append(hashed_s)
                        r["sha_alone"].append(sha_s)
                    elif what == "wizard":
                        wall, main_total, main_cpu, span, target = wizard_once(
                            os.path.dirname(kit), args.work, display)
                        r["wizard"].append(wall)
                        r["main_total"].append(main_total)
                        if main_cpu is not None:
                            r["main_cpu"].append(main_cpu)
                            r["span"].append(span)
                        if check:
                            check_same(src, target, "wizard")
                    elif what == "tar":
                        target = fresh(args.work, "tar")
                        r["tar"].append(timed(["tar", "-xzf", tgz, "-C", target]))
                        if check:
                            check_same(src, target, "tar")
                    elif what == "durable":
                        target = fresh(args.work, "tarsync")
                        r["tar_sync"].append(timed(["sh", "-c", 'tar -xzf "$1" -C "$2" && '
                                                    'sync -f "$2"', "sh", tgz, target]))
                        if check:
                            check_same(src, target, "tar + sync")
                        make_older(target)
                        r["tar_older"].append(timed(["tar", "-xzf", tgz, "-C", target]))
                        if check:
                            check_same(src, target, "tar over older files")
                    elif what == "dpkg":
                        admin, inst = dpkg_root(args.work, "dpkg")
                        r["dpkg_first"].append(dpkg_install(admin, inst, deb_new))
                        if check:
                            check_same(src, os.path.join(inst, "tmplts"), "dpkg -i")
                        admin, inst = dpkg_root(args.work, "dpkg-upgrade")
                        dpkg_install(admin, inst, deb_old)
                        r["dpkg_upgrade"].append(dpkg_install(admin, inst, deb_new))
                        if check:
                            check_same(src, os.path.join(inst, "tmplts"), "dpkg upgrade")
                    else:
                        target = fresh(args.work, "unzip")
                        r["unzip"].append(timed(["unzip", "-q", zp, "-d", target]))
                        if check:
                            check_same(src, target, "unzip")
                print("%s round %d of %d done" % (kind, i + 1, args.rounds), file=sys.stderr)
                settle(args.work)
            r["kit_kib"] = os.path.getsize(kit) // 1024
            results[kind] = r
        bomb = [bomb_once(args.work) for _ in range(args.bomb_rounds)]
        settle(args.work)
        results["bomb"] = {"seconds": [b[0] for b in bomb], "clean": all(b[1] for b in bomb)}
        journal = [journal_once(args.work) for _ in range(args.rounds)]
        settle(args.work)
        results["journal"] = {"synced": [j[0] for j in journal],
                              "unsynced": [j[1] for j in journal]}
        launcher = [launcher_once(args.work) for _ in range(args.rounds)]
        settle(args.work)
        results["launcher"] = {"seconds": [x[0][0] for x in launcher],
                               "kib": [x[0][1] for x in launcher],
                               "again_seconds": [x[1][0] for x in launcher],
                               "again_kib": [x[1][1] for x in launcher],
                               "left_alone": all(x[2] for x in launcher)}
    finally:
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(os.path.join(args.work, "out"), ignore_errors=True)

    with open(os.path.join(args.work, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    text = report(results, args, load_before, loadavg(), fs_type)
    print(text)
    if args.out:
        write_out(os.path.join(ROOT, args.out), text)
    if args.chart:
        chart(results, os.path.join(ROOT, args.chart), args.work)


if __name__ == "__main__":
    main()
