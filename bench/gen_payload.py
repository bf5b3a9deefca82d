#!/usr/bin/env python3
"""Writes the deterministic benchmark payloads.

big:  8 files of 32 MiB of text-like data (compresses about 4:1)
many: 5000 files of 2 to 16 KiB in 50 directories
"""
import os
import random
import sys

WORDS = ("template configuration launcher setting value report form catalog "
         "register document ledger account entry posting balance vendor product "
         "index table field module common layout print query record total amount "
         "date period currency rate invoice order stock warehouse item unit price "
         "tax discount customer supplier contract payment receipt cash bank").split()


def text_block(rng, size):
    """Lines of random words with numbers: deflate gets close to 4:1 on it."""
    out = []
    n = 0
    while n < size:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 12)))
        line += " %d.%02d\n" % (rng.randint(0, 99999), rng.randint(0, 99))
        out.append(line)
        n += len(line)
    return "".join(out).encode()[:size]


def fixed_time(path):
    os.utime(path, (1700000000, 1700000000))


def big(root):
    rng = random.Random(1)
    pool = text_block(rng, 4 << 20)  # 4 MiB source, far beyond the 32 KiB window
    for i in range(8):
        path = os.path.join(root, "big%02d.txt" % i)
        with open(path, "wb") as f:
            left = 32 << 20
            while left:
                start = rng.randrange(0, len(pool) - (1 << 20))
                piece = pool[start:start + min(left, 1 << 20)]
                f.write(piece)
                left -= len(piece)
        fixed_time(path)


def many(root):
    rng = random.Random(2)
    pool = text_block(rng, 1 << 20)
    for i in range(5000):
        d = os.path.join(root, "dir%02d" % (i % 50))
        os.makedirs(d, exist_ok=True)
        size = rng.randint(2048, 16384)
        start = rng.randrange(0, len(pool) - size)
        path = os.path.join(d, "file%04d.txt" % i)
        with open(path, "wb") as f:
            f.write(pool[start:start + size])
        fixed_time(path)


if __name__ == "__main__":
    kind, root = sys.argv[1], sys.argv[2]
    os.makedirs(root, exist_ok=True)
    {"big": big, "many": many}[kind](root)
