#!/usr/bin/env python3
"""make_trees.py OUT: the two trees of the power-cut test, the same every time.

OUT/old  the installed template directory: 3000 files (100 B - 64 KiB) in 44
         directories (dot-named ones, one with a blank in its name), every
         11th file 0755, every 17th dot-named, times in 2021
OUT/new  what the kit is packed from: new versions (2024) of 2000 installed
         files, 300 whose installed copy is newer (2025: kept), 500 files not
         installed yet (in new directories, one dot-named, and in an old one)
"""
import os
import random
import sys

INSTALLED = 1609459200  # 2021-01-01
KIT = 1717200000        # 2024-06-01
NEWER = 1735689600      # 2025-01-01
DIRS = ['d%02d' % i for i in range(36)] + ['.hidden', '.cfg/sub', 'forms/.meta', 'a/b/c', 'a/b',
                                           'rep/x y', 'rep/.z', 'top']
NEW_DIRS = ['n%d' % i for i in range(5)] + ['.nhidden/deep', 'd03']


def content(rng, tag, size):
    line = ('%s %08x form template entry\n' % (tag, rng.getrandbits(32))).encode()
    return (line * (size // len(line) + 1))[:size]


def put(root, rel, data, mtime, mode):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)
    os.chmod(path, mode)
    os.utime(path, (mtime, mtime))


def main(out):
    rng = random.Random(7)
    old, new = os.path.join(out, 'old'), os.path.join(out, 'new')
    for i in range(3000):
        rel = os.path.join(DIRS[i % len(DIRS)], ('.f%04d.cfg' if i % 17 == 0 else 'f%04d.tpl') % i)
        size = 64 * 1024 if i % 97 == 0 else rng.randint(100, 6000)
        kept = 2000 <= i < 2300
        put(old, rel, content(rng, 'old%d' % i, size), (NEWER if kept else INSTALLED) + i,
            0o755 if i % 11 == 0 else 0o644)
        if i < 2300:
            size = 64 * 1024 if i % 89 == 0 else rng.randint(100, 6000)
            put(new, rel, content(rng, 'new%d' % i, size), KIT + i, 0o644)
    for j in range(500):
        rel = os.path.join(NEW_DIRS[j % len(NEW_DIRS)], ('.g%03d' if j % 13 == 0 else 'g%03d.tpl') % j)
        put(new, rel, content(rng, 'add%d' % j, rng.randint(100, 6000)), KIT + 5000 + j, 0o644)


if __name__ == '__main__':
    main(sys.argv[1])
