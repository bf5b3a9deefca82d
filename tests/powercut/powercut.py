#!/usr/bin/env python3
"""Cuts the power of a guest while vornsetup installs, and checks what the next boot finds.

Per configuration (a file system, a scenario): a disk image is populated once
in the guest; the references are taken (the manifest before, and after an
uncut run); then each cut copies the image, boots, starts the installation,
SIGKILLs qemu at its instant (what the guest had not written to the image is
lost: the power cut), boots again to run `vornsetup -S` without a kit (the
recovery) and to write a manifest, and checks it on the host: exactly as
before or exactly as after, nothing of the run left, the launcher file as the
tree says, the file systems clean.
"""
import argparse
import collections
import concurrent.futures as cf
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import tarfile
import threading
import time

MKFS = {'ext4': ['mkfs.ext4', '-q', '-F'], 'xfs': ['mkfs.xfs', '-q', '-f'], 'btrfs': ['mkfs.btrfs', '-q', '-f']}
FSCK = {'ext4': ['e2fsck', '-fn'], 'xfs': ['xfs_repair', '-n', '-f'], 'btrfs': ['btrfs', 'check', '--readonly']}


def config(fs, mopts='defaults', scenario='update', renumbered=False, apart=False, title=''):
    return {'fs': fs, 'mopts': mopts, 'scenario': scenario, 'renumbered': renumbered, 'apart': apart,
            'title': title}


CONFIGS = {
    'ext4': config('ext4', title='ext4, update'),
    'ext4-writeback': config('ext4', 'data=writeback', title='ext4 data=writeback, update'),
    'xfs': config('xfs', title='XFS, update'),
    'btrfs': config('btrfs', title='btrfs, update'),
    # a transaction every second (default 30 s), so that a run's partial states reach the disk
    'btrfs-commit1': config('btrfs', 'commit=1', title='btrfs commit=1, update'),
    'ext4-first': config('ext4', scenario='first', title='ext4, first installation'),
    'xfs-first': config('xfs', scenario='first', title='XFS, first installation'),
    # the recovery boot sees the disk under another device number
    'ext4-renumbered': config('ext4', renumbered=True, title='ext4, update, renumbered recovery boot'),
    'xfs-renumbered': config('xfs', renumbered=True, title='XFS, update, renumbered recovery boot'),
    'btrfs-commit1-renumbered': config('btrfs', 'commit=1', renumbered=True,
                                       title='btrfs commit=1, update, renumbered recovery boot'),
    # the state directory on a disk of its own: every backup is a copy across file systems.
    # The template file system commits every second, so that the originals' removal reaches
    # the disk well before the run's end.
    'ext4-apart': config('ext4', 'commit=1', apart=True,
                         title='ext4 commit=1, update, state directory on another file system'),
}
SHORT = ['ext4', 'xfs', 'btrfs-commit1', 'ext4-first', 'ext4-renumbered', 'ext4-apart']
FULL = list(CONFIGS)
PHASES = ['PC-PHASE journal', 'PC-PHASE placing', 'PC-PHASE committed', 'PC-PHASE finished']
MARKS = ['PC-START', 'PC-DONE'] + PHASES
A = None
LOCK = threading.Lock()


def log(msg):
    with LOCK:
        print(msg, flush=True)


def run(cmd):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def boot(disks, params, cut=None, timeout=600, console=None):
    """Boots the guest with `disks` (paths, in bus order). cut=(MARK, S): SIGKILL S seconds after
    the console line MARK. Returns the console lines, the instants of the marks, the cut's."""
    cmd = ['qemu-system-x86_64', *A.accel.split(), '-smp', '2', '-m', '1024', '-nodefaults',
           '-no-user-config', '-display', 'none', '-serial', 'stdio', '-no-reboot', '-nic', 'none',
           '-kernel', A.kernel, '-initrd', A.initrd,
           '-append', 'console=ttyS0 quiet panic=-1 mitigations=off ' + params]
    for d in disks:
        # the blank disk that renumbers the others is shared by the guests: read-only
        mode = 'readonly=on' if d == A.blank else 'cache=none,aio=threads'
        cmd += ['-drive', 'file=%s,format=raw,if=virtio,%s' % (d, mode)]
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    lines, marks, cond = [], {}, threading.Condition()

    def read():
        for raw in p.stdout:
            t = time.monotonic()
            line = raw.decode('utf-8', 'replace').rstrip('\r\n')
            with cond:
                lines.append(line)
                for m in MARKS:
                    if line.startswith(m) and m not in marks:
                        marks[m] = t
                cond.notify_all()
        with cond:
            cond.notify_all()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    killed = None
    try:
        if cut is not None:
            mark, delay = cut

            def ready():
                # a phase line comes from the watcher, which may write it just after the
                # installer's end line: the end line and a console quiet after it end the wait
                return mark in marks or p.poll() is not None or (
                    'PC-DONE' in marks and time.monotonic() - marks['PC-DONE'] > 20)
            with cond:
                cond.wait_for(ready, timeout)
            if mark not in marks:
                raise RuntimeError('no line %r on the console: %s' % (mark, lines[-6:]))
            pause = marks[mark] + delay - time.monotonic()
            if pause > 0:
                time.sleep(pause)  # the cut's instant, not a wait for an event
            os.kill(p.pid, signal.SIGKILL)
            killed = time.monotonic()
        p.wait(timeout)
    except subprocess.TimeoutExpired:
        lines.append('POWERCUT: the guest still ran after %d s' % timeout)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        reader.join(10)
        if console:
            with open(console, 'w') as f:
                f.write('\n'.join(lines) + '\n')
    r = {'lines': lines, 'marks': marks, 'killed': killed}
    start = marks.get('PC-START')
    if start is not None and killed is not None:
        r['cut_at'] = killed - start
    if 'PC-DONE' in marks and (killed is None or marks['PC-DONE'] < killed):
        r['done'] = next(l for l in lines if l.startswith('PC-DONE'))
        if start is not None:
            r['duration'] = marks['PC-DONE'] - start
    return r


def params(cfg, mode, renumbered=False, after='hang'):
    n = 1 if renumbered else 0  # renumbered: a blank disk comes first on the bus
    disk = lambda k: 'vd' + 'abcd'[n + k]
    s = 'pc.mode=%s pc.fs=%s pc.mopts=%s pc.after=%s pc.data=%s pc.io=%s' % (
        mode, cfg['fs'], cfg['mopts'], after, disk(0), disk(1))
    if cfg['apart']:
        s += ' pc.state=%s' % disk(2)
    if renumbered:
        s += ' pc.spare=1'
    return s


class Images:
    """The disks of one boot: the file system under test, the I/O disk, maybe the state disk."""

    def __init__(self, base, cfg):
        self.data, self.io = base + '.img', base + '-io.img'
        self.state = base + '-state.img' if cfg['apart'] else None

    def all(self):
        return [x for x in (self.data, self.io, self.state) if x]

    def bus(self, renumbered=False):
        d = ([A.blank] if renumbered else []) + [self.data, self.io]
        return d + ([self.state] if self.state else [])

    def copy_from(self, other):
        for src, dst in ((other.data, self.data), (other.state, self.state)):
            if src:
                subprocess.run(['cp', '--sparse=always', src, dst], check=True)
        blank_file(self.io, 64)

    def remove(self):
        for f in self.all():
            if os.path.exists(f):
                os.unlink(f)


def blank_file(path, mib):
    with open(path, 'wb') as f:
        f.truncate(mib << 20)


def manifest(out):
    """path -> (file, size, mode, mtime, sha256) | (dir, mode) | (kind, size, mode)."""
    sha = {}
    for l in out.get('sha', '').splitlines():
        h, _, n = l.partition('  ')
        sha[n[2:]] = h
    m = {}
    for l in out.get('stat', '').splitlines():
        kind, size, mode, mtime, name = l.split('|', 4)
        name = '' if name == '.' else name[2:]
        if 'regular' in kind:
            m[name] = ('file', int(size), mode, int(mtime), sha.get(name))
        elif kind == 'directory':
            m[name] = ('dir', mode)  # its time follows any change of its entries
        else:
            m[name] = (kind, int(size), mode)
    return m


def what_differs(m, before, after):
    """Per kind of difference, how many paths and a few of them."""
    counts, examples = collections.Counter(), {}
    for p in sorted(set(before) | set(after) | set(m)):
        e, b, a = m.get(p), before.get(p), after.get(p)
        if e == b or e == a:
            continue
        if e is None:
            what = 'missing'
        elif e[0] == 'file' and e[1] == 0:
            what = 'zero-length'
        elif e[0] == 'file' and e[4] == hashlib.sha256(bytes(e[1])).hexdigest():
            what = 'zero-filled'
        elif e[0] == 'file' and e[4] in {x[4] for x in (b, a) if x and x[0] == 'file'}:
            what = 'content as before or after, other mode or time'
        elif e[0] == 'file':
            what = 'other content'
        elif b is None and a is None:
            what = 'extra'
        else:
            what = 'other'
        counts[what] += 1
        examples.setdefault(what, [])
        if len(examples[what]) < 3:
            examples[what].append(p)
    # also a path as before beside one as after: a mixture
    counts['as before'] = sum(1 for p in m if m[p] == before.get(p) != after.get(p))
    counts['as after'] = sum(1 for p in m if m[p] == after.get(p) != before.get(p))
    return dict(counts), examples


def recover(cfg, imgs, refs, console=None):
    """The recovery boot and its findings; with refs, the verdict."""
    blank_file(imgs.io, 64)
    r = boot(imgs.bus(cfg['renumbered'] and refs is not None), params(cfg, 'recover', cfg['renumbered'] and refs is not None),
             console=console)
    if 'PC-OUT-OK' not in r['lines']:
        raise RuntimeError('the recovery boot did not finish: %s' % r['lines'][-8:])
    with tarfile.open(imgs.io) as t:
        out = {x.name[4:]: t.extractfile(x).read().decode('utf-8', 'replace')
               for x in t.getmembers() if x.isfile() and x.name.startswith('out/')}
    res = {
        'recover_rc': int(out['recover.rc']), 'recover_said': out['recover.err'].strip(),
        'journal_found': any(l.endswith('/journal') for l in out['state-before'].splitlines()),
        'left': [l.split('|')[-1] for l in out['state'].splitlines() if '/qxstp' in l] + out['stray'].split(),
        'umount': out['umount'].strip(), 'launcher': out.get('launcher.cfg'),
        'devices': next((l for l in r['lines'] if l.startswith('PC-DEVICES')), ''),
    }
    problems = []
    for img, fs in ((imgs.data, cfg['fs']), (imgs.state, 'ext4')):
        if img:
            f = run(FSCK[fs] + [img])
            if f.returncode != 0:
                problems.append('%s: %s' % (os.path.basename(img), ' / '.join(f.stdout.strip().splitlines()[-3:])))
    res['fsck'] = problems
    m = manifest(out)
    if refs is None:
        return res, m
    before, after = refs['before'], refs['after']
    verdict = 'undone' if m == before else 'completed' if m == after else 'DAMAGED'
    faults = []
    if verdict == 'DAMAGED':
        res['differs'], res['examples'] = what_differs(m, before, after)
    elif res['launcher'] != refs['launcher_' + ('before' if verdict == 'undone' else 'after')]:
        faults.append('the launcher file is not as the tree says')
    if res['left']:
        faults.append('left: %s' % ' '.join(res['left'][:4]))
    if problems:
        faults.append('fsck: %s' % '; '.join(problems))
    if res['umount'] != 'ok':
        faults.append('umount failed')
    res['tree'] = verdict  # the template directory alone
    res['verdict'] = 'DAMAGED' if faults else verdict
    res['faults'] = faults
    return res, m


def prepare(name, cfg, wd):
    """The populated image and the references: the manifest before, and after an uncut run."""
    os.makedirs(wd, exist_ok=True)
    pristine = Images(os.path.join(wd, 'pristine'), cfg)
    blank_file(pristine.data, 512)
    run_ok(MKFS[cfg['fs']] + [pristine.data])
    if pristine.state:
        blank_file(pristine.state, 128)
        run_ok(MKFS['ext4'] + [pristine.state])
    shutil.copyfile(A.setup[cfg['scenario']], pristine.io)
    r = boot(pristine.bus(), params(cfg, 'setup'))
    if 'PC-SETUP-OK' not in r['lines']:
        raise RuntimeError('%s: the setup boot failed: %s' % (name, r['lines'][-8:]))
    ref = Images(os.path.join(wd, 'ref'), cfg)
    ref.copy_from(pristine)
    check, before = recover(cfg, ref, None)
    refs = {'before': before, 'launcher_before': check['launcher'], 'durations': []}
    for i in range(A.measure):
        ref.copy_from(pristine)
        r = boot(ref.bus(), params(cfg, 'install', after='sync'))
        if 'duration' not in r or 'rc=0' not in r['done']:
            raise RuntimeError('%s: the uncut run failed: %s' % (name, r['lines'][-8:]))
        refs['durations'].append(r['duration'])
        # the phases' instants of an uncut run, after its start
        refs['phases'] = {m: round(r['marks'][m] - r['marks']['PC-START'], 3) for m in PHASES if m in r['marks']}
        check, after = recover(cfg, ref, None)
        if i and after != refs['after']:
            raise RuntimeError('%s: two uncut runs left different trees' % name)
        refs['after'], refs['launcher_after'] = after, check['launcher']
    ref.remove()
    if refs['before'] == refs['after']:
        raise RuntimeError('%s: the uncut run changed nothing' % name)
    return pristine, refs


def run_ok(cmd):
    r = run(cmd)
    if r.returncode != 0:
        raise RuntimeError('%s: %s' % (' '.join(cmd), r.stdout))


def one_cut(name, cfg, wd, pristine, refs, n, mark, delay):
    imgs = Images(os.path.join(wd, 'cut%d' % n), cfg)
    imgs.copy_from(pristine)
    console = os.path.join(wd, 'cut%d-%%s.console' % n)
    base = {'config': name, 'cut': n, 'mark': mark, 'delay': round(delay, 3)}
    try:
        r = boot(imgs.bus(), params(cfg, 'install'), cut=(mark, delay), console=console % 'run')
        res, _ = recover(cfg, imgs, refs, console=console % 'recovery')
    except Exception as e:  # noqa: BLE001 (its images stay for a look)
        return dict(base, verdict='TEST ERROR', faults=[str(e)])
    res.update(base, cut_at=round(r.get('cut_at', -1), 3), installer_done=r.get('done'),
               phases_seen=[m[9:] for m in PHASES if m in r['marks'] and r['marks'][m] < r['killed']])
    if res['verdict'] in ('undone', 'completed') and not A.keep:
        imgs.remove()
        for f in ('run', 'recovery'):
            os.unlink(console % f)
    return res


def plan(refs, cuts, rng):
    """The cuts of one configuration: at each phase line (in a longer run also up to 0.25 s after
    it), stratified over 1.1 x the uncut run, and after the installer's end (before and after the
    file systems' periodic commits)."""
    D = max(refs['durations'])
    marks = [(m, 0.0) for m in PHASES]
    if cuts >= 16:  # and again shortly after each: a phase's window is narrow
        marks += [(m, rng.uniform(0.0, 0.25)) for m in PHASES]
    n_after = 1 if cuts <= 8 else max(2, cuts // 6)
    n_in = max(1, cuts - len(marks) - n_after)
    spread = [('PC-START', (i + rng.random()) / n_in * 1.1 * D) for i in range(n_in)]
    after = [('PC-DONE', 1.5)] + [('PC-DONE', rng.uniform(0.3, 8.0)) for _ in range(n_after - 1)]
    return marks + spread + after


def summary(results, refs, path):
    rows = ['| configuration | uncut run (s) | cuts | undone | completed | damaged |', '|---|---|---|---|---|---|']
    for name, ref in refs.items():
        rs = [r for r in results if r['config'] == name]
        v = collections.Counter(r['verdict'] for r in rs)
        bad = len(rs) - v['undone'] - v['completed']
        rows.append('| %s | %s | %d | %d | %d | %s |' % (
            CONFIGS[name]['title'], ' / '.join('%.1f' % d for d in ref['durations']), len(rs), v['undone'],
            v['completed'], ('**%d**' % bad) if bad else '0'))
    rows += ['', '| configuration | cut | at | s after start | phases passed | installer ended | verdict |',
             '|---|---|---|---|---|---|---|']
    for r in sorted(results, key=lambda r: (r['config'], r.get('cut_at', -1))):
        rows.append('| %s | %d | %s +%.2f | %.2f | %s | %s | %s |' % (
            r['config'], r['cut'], r['mark'], r['delay'], r.get('cut_at', -1), ' '.join(r.get('phases_seen', [])),
            'yes' if r.get('installer_done') else 'no', r['verdict']))
    bad = [r for r in results if r['verdict'] not in ('undone', 'completed')]
    if bad:
        rows += ['', 'Cuts that failed (their images and consoles stay in %s):' % A.work, '']
        for r in bad:
            rows.append('- %s cut %d (%s +%.2f s): the tree %s %s; %s; the recovery said: %s' % (
                r['config'], r['cut'], r['mark'], r['delay'], r.get('tree', '?'), r.get('differs', ''),
                '; '.join(r.get('faults', []) + ['%s: %s' % kv for kv in r.get('examples', {}).items()]),
                (r.get('recover_said') or '-').splitlines()[0]))
    text = '\n'.join(rows) + '\n'
    with open(path, 'w') as f:
        f.write(text)
    return text, len(bad)


def main():
    global A
    ap = argparse.ArgumentParser()
    ap.add_argument('--kernel', required=True)
    ap.add_argument('--initrd', required=True)
    ap.add_argument('--trees', required=True)
    ap.add_argument('--work', required=True)
    ap.add_argument('--configs', default=','.join(SHORT))
    ap.add_argument('--cuts', type=int, default=8)
    ap.add_argument('--measure', type=int, default=1)
    ap.add_argument('--jobs', type=int, default=max(1, (os.cpu_count() or 2) // 2))
    ap.add_argument('--seed', type=int, default=1)
    ap.add_argument('--accel', default='-accel tcg,thread=multi -cpu max')
    ap.add_argument('--keep', action='store_true')
    A = ap.parse_args()
    names = A.configs.split(',')
    for n in names:
        if n not in CONFIGS:
            raise SystemExit('unknown configuration %r (known: %s)' % (n, ', '.join(CONFIGS)))
    A.blank = os.path.join(A.work, 'blank.img')
    blank_file(A.blank, 1)
    A.setup = {s: os.path.join(A.trees, 'setup-%s.tar' % s) for s in ('update', 'first')}
    rng = random.Random(A.seed)
    t0 = time.monotonic()
    prepared = {}
    with cf.ThreadPoolExecutor(min(len(names), A.jobs)) as ex:
        futures = {ex.submit(prepare, n, CONFIGS[n], os.path.join(A.work, n)): n for n in names}
        for fu in cf.as_completed(futures):
            prepared[futures[fu]] = fu.result()
            log('%s: references taken, uncut run %s s, phases %s' % (
                futures[fu], ['%.2f' % d for d in prepared[futures[fu]][1]['durations']],
                prepared[futures[fu]][1]['phases']))
    log('references of %d configurations in %.0f s' % (len(names), time.monotonic() - t0))
    jobs = []
    for n in names:
        pristine, refs = prepared[n]
        for k, (mark, delay) in enumerate(plan(refs, A.cuts, rng)):
            jobs.append((n, CONFIGS[n], os.path.join(A.work, n), pristine, refs, k, mark, delay))
    rng.shuffle(jobs)  # the configurations side by side: a run stopped early still covers each
    results = []
    with open(os.path.join(A.work, 'results.jsonl'), 'w') as out, cf.ThreadPoolExecutor(A.jobs) as ex:
        for fu in cf.as_completed([ex.submit(one_cut, *j) for j in jobs]):
            r = fu.result()
            results.append(r)
            out.write(json.dumps(r) + '\n')
            out.flush()
            log('%s cut %d at %s +%.2f s (%.2f s after start): %s %s' % (
                r['config'], r['cut'], r['mark'], r['delay'], r.get('cut_at', -1), r['verdict'],
                ' '.join(r.get('faults', [])) + (' %s' % r['differs'] if 'differs' in r else '')))
    text, bad = summary(results, {n: prepared[n][1] for n in names}, os.path.join(A.work, 'summary.md'))
    print(text)
    print('%d cuts in %.0f s, %d failed' % (len(results), time.monotonic() - t0, bad))
    if not bad and not A.keep:
        for n in names:
            prepared[n][0].remove()
    return 1 if bad else 0


if __name__ == '__main__':
    raise SystemExit(main())
