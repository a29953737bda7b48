#!/usr/bin/env python3
"""Writes a tree of mixed files for the archive benchmarks.

Usage: bench/mixed_tree.py DIR MIB

A third source-like text, a third incompressible bytes, a third random blocks padded with zeros,
in files of 4 KiB, 64 KiB, 1 MiB and 4 MiB spread over 40 folders. The same seed gives the same
tree every time.
"""
import os
import random
import sys

root, total = sys.argv[1], int(sys.argv[2]) << 20
rng = random.Random(1)
words = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyz_') for _ in range(rng.randint(2, 12)))
         for _ in range(3000)]
# Text files are slices of one 8 MiB body of "source" lines, which keeps large trees quick to make.
lines, length = [], 0
while length < (8 << 20) + (4 << 20):
    line = ' '.join(rng.choice(words) for _ in range(rng.randint(3, 12))) + ';\n'
    lines.append(line)
    length += len(line)
text = ''.join(lines).encode()
written, n = 0, 0
while written < total:
    folder = os.path.join(root, 'd%02d' % (n % 40))
    os.makedirs(folder, exist_ok=True)
    size = min(total - written, rng.choice([4096, 65536, 1 << 20, 4 << 20]))
    kind = n % 3
    if kind == 0:
        start = rng.randrange(0, 8 << 20)
        data = text[start:start + size]
    elif kind == 1:
        data = rng.randbytes(size)
    else:
        data = b''.join(rng.randbytes(512) + bytes(1536) for _ in range(size // 2048 + 1))[:size]
    with open(os.path.join(folder, 'f%05d.bin' % n), 'wb') as f:
        f.write(data)
    written += size
    n += 1
