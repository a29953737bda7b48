#!/usr/bin/env bash
# ZIP writing and extraction throughput of the project's writer and reader beside zip/unzip,
# on a generated tree of mixed files (text, pseudo-random bytes, zeros), then the writer on
# already-compressed data (random bytes). Each figure is the median of RUNS runs with the
# spread; the machine may be shared, so read the spread before the median. Run by hand:
#   bench/zip_bench.sh [size_mib] [runs]          (defaults 256 and 3)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
size_mib=${1:-256}
runs=${2:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tool="$work/zip_bench_tool"
g++ -std=c++20 -O2 -DNDEBUG -I"$root/src" -o "$tool" "$here/zip_bench_tool.cpp" \
  "$root/src/base/error.cpp" "$root/src/archive/formats/io.cpp" \
  "$root/src/archive/formats/errors.cpp" "$root/src/archive/formats/zip_reader.cpp" \
  "$root/src/archive/formats/zip_writer.cpp" "$root/src/archive/formats/zip_crypto.cpp" \
  "$root/src/archive/formats/deflate_blocks.cpp" "$root/src/base/worker_pool.cpp" \
  "$root/src/base/log.cpp" -lcrypto -lz -lpthread

# Mixed data: a third source-like text, a third incompressible, a third of mixed blocks.
python3 "$here/mixed_tree.py" "$work/src" "$size_mib"
bytes=$(du -sb "$work/src" | cut -f1)

# Runs "$@" $runs times; prints "median min max peak_rss_kib" (seconds; the largest peak).
measure() {
  local times=() peak=0 line t rss
  for ((i = 0; i < runs; i++)); do
    /usr/bin/time -o "$work/time" -f '%e %M' "$@" >/dev/null 2>&1
    line=$(tail -1 "$work/time")
    t=${line% *}
    rss=${line#* }
    times+=("$t")
    ((rss > peak)) && peak=$rss
  done
  printf '%s\n' "${times[@]}" | sort -n | awk -v peak="$peak" \
    '{v[NR]=$1} END {printf "%s %s %s %s\n", v[int((NR+1)/2)], v[1], v[NR], peak}'
}
rate() { echo "scale=1; $1 / $2 / 1000000" | bc; }
# report LABEL INPUT_BYTES "median min max peak"
report() {
  local median min max peak
  read -r median min max peak <<<"$3"
  printf '%-44s %6.2f s (%s-%s) %7s MB/s  peak %6d KiB\n' "$1" "$median" "$min" "$max" \
    "$(rate "$2" "$median")" "$peak"
}
zipto() { (cd "$1" && exec zip -q -r "-$2" - .); }

echo "input: $bytes bytes of mixed files; $(nproc) CPUs; $runs runs each"
echo "== one core"
for level in 1 6 9; do
  "$tool" write "$work/ours$level.zip" "$work/src" "$level"
  zipto "$work/src" "$level" >"$work/zip$level.zip"
  report "ours level $level ($(stat -c %s "$work/ours$level.zip") B)" "$bytes" \
    "$(measure "$tool" write /dev/null "$work/src" "$level")"
  report "zip -r -q -$level - ($(stat -c %s "$work/zip$level.zip") B)" "$bytes" \
    "$(measure bash -c "cd '$work/src' && zip -q -r -$level - . >/dev/null")"
done
for kind in aes256 zipcrypto; do
  report "ours level 6 $kind" "$bytes" "$(measure "$tool" write /dev/null "$work/src" 6 "$kind")"
done

echo "== parallel, level 6"
"$tool" write "$work/ours-par.zip" "$work/src" 6 none 0
echo "size with every CPU: $(stat -c %s "$work/ours-par.zip") B (one core: $(stat -c %s "$work/ours6.zip") B)"
unzip -tq "$work/ours-par.zip"
for cpus in 4 8 all; do
  pin=()
  [[ $cpus != all ]] && pin=(taskset -c "0-$((cpus - 1))")
  report "ours level 6, $cpus CPUs" "$bytes" "$(measure "${pin[@]}" "$tool" write /dev/null "$work/src" 6 none 0)"
done
for kind in aes256 zipcrypto; do
  report "ours level 6 $kind, 4 CPUs" "$bytes" \
    "$(measure taskset -c 0-3 "$tool" write /dev/null "$work/src" 6 "$kind" 0)"
done

echo "== concurrent streams in one process, level 6, every CPU (seconds until each ends)"
for n in 4 8; do
  /usr/bin/time -o "$work/time" -f '%e %M' "$tool" streams "$n" "$work/src" 6 | tr '\n' ' '
  read -r t rss <"$work/time"
  echo "| aggregate $(rate $((bytes * n)) "$t") MB/s, peak $rss KiB"
done

echo "== already-compressed data (random bytes), one core and every CPU"
mkdir -p "$work/random"
head -c $((size_mib / 2))M /dev/urandom >"$work/random/media.bin"
random_bytes=$(stat -c %s "$work/random/media.bin")
for level in 6 1 stored; do
  "$tool" write "$work/random-$level.zip" "$work/random" "$level"
  report "ours $level, one core ($(stat -c %s "$work/random-$level.zip") B)" "$random_bytes" \
    "$(measure "$tool" write /dev/null "$work/random" "$level")"
  report "ours $level, every CPU" "$random_bytes" \
    "$(measure "$tool" write /dev/null "$work/random" "$level" none 0)"
done
echo "input: $random_bytes bytes"

echo "== extraction"
report "ours extract (zip -6 archive)" "$bytes" \
  "$(measure bash -c "rm -rf '$work/x' && '$tool' extract '$work/zip6.zip' '$work/x'")"
report "unzip (zip -6 archive)" "$bytes" \
  "$(measure bash -c "rm -rf '$work/x' && unzip -q '$work/zip6.zip' -d '$work/x'")"
report "7zz x -mmt1 (zip -6 archive)" "$bytes" \
  "$(measure bash -c "rm -rf '$work/x' && 7zz x -mmt1 -o'$work/x' '$work/zip6.zip'")"
"$tool" write "$work/ours-aes256.zip" "$work/src" 6 aes256
report "ours extract (aes256 archive)" "$bytes" \
  "$(measure bash -c "rm -rf '$work/x' && '$tool' extract '$work/ours-aes256.zip' '$work/x'")"
