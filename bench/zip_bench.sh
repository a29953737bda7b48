#!/usr/bin/env bash
# ZIP writing and extraction throughput of the project's writer and reader beside zip/unzip,
# on a generated tree of mixed files (text, pseudo-random bytes, zeros). Run by hand:
#   bench/zip_bench.sh [size_mib]          (default 256)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
size_mib=${1:-256}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tool="$work/zip_bench_tool"
g++ -std=c++20 -O2 -DNDEBUG -I"$root/src" -o "$tool" "$here/zip_bench_tool.cpp" \
  "$root/src/base/error.cpp" "$root/src/archive/formats/io.cpp" \
  "$root/src/archive/formats/errors.cpp" "$root/src/archive/formats/zip_reader.cpp" \
  "$root/src/archive/formats/zip_writer.cpp" "$root/src/archive/formats/zip_crypto.cpp" \
  -lcrypto -lz

# Mixed data: a third source-like text, a third incompressible, a third of mixed blocks.
python3 - "$work/src" "$size_mib" <<'PY'
import os, random, sys
root, total = sys.argv[1], int(sys.argv[2]) << 20
rng = random.Random(1)
words = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyz_') for _ in range(rng.randint(2, 12)))
         for _ in range(3000)]
written, n = 0, 0
while written < total:
    folder = os.path.join(root, 'd%02d' % (n % 40))
    os.makedirs(folder, exist_ok=True)
    size = min(total - written, rng.choice([4096, 65536, 1 << 20, 4 << 20]))
    kind = n % 3
    if kind == 0:
        out = []
        length = 0
        while length < size:
            line = ' '.join(rng.choice(words) for _ in range(rng.randint(3, 12))) + ';\n'
            out.append(line)
            length += len(line)
        data = ''.join(out).encode()[:size]
    elif kind == 1:
        data = os.urandom(size)
    else:
        data = b''.join(os.urandom(512) + bytes(1536) for _ in range(size // 2048 + 1))[:size]
    with open(os.path.join(folder, 'f%05d.bin' % n), 'wb') as f:
        f.write(data)
    written += size
    n += 1
PY
bytes=$(du -sb "$work/src" | cut -f1)

seconds() { local start end; start=$(date +%s.%N); "$@" >/dev/null 2>&1; end=$(date +%s.%N); echo "$end - $start" | bc; }
rate() { echo "scale=1; $bytes / $1 / 1000000" | bc; }
report() { printf '%-34s %7.2f s %8s MB/s\n' "$1" "$2" "$(rate "$2")"; }

echo "input: $bytes bytes of mixed files"
for level in 1 6 9; do
  t=$(seconds "$tool" write "$work/ours$level.zip" "$work/src" "$level")
  report "ours write level $level ($(stat -c %s "$work/ours$level.zip") B)" "$t"
  t=$(cd "$work/src" && seconds zip -q -r -"$level" "$work/zip$level.zip" .)
  report "zip -r -$level ($(stat -c %s "$work/zip$level.zip") B)" "$t"
done
for kind in aes256 zipcrypto; do
  t=$(seconds "$tool" write "$work/ours-$kind.zip" "$work/src" 6 "$kind")
  report "ours write level 6 $kind" "$t"
done
for level in 6; do
  rm -rf "$work/x"; t=$(seconds "$tool" extract "$work/zip$level.zip" "$work/x")
  report "ours extract (zip -$level archive)" "$t"
  rm -rf "$work/x"; t=$(seconds unzip -q "$work/zip$level.zip" -d "$work/x")
  report "unzip (zip -$level archive)" "$t"
  rm -rf "$work/x"; t=$(seconds 7zz x -mmt1 -o"$work/x" "$work/zip$level.zip")
  report "7zz x -mmt1 (zip -$level archive)" "$t"
done
rm -rf "$work/x"; t=$(seconds "$tool" extract "$work/ours-aes256.zip" "$work/x")
report "ours extract (aes256 archive)" "$t"
