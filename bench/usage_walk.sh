#!/usr/bin/env bash
# Usage: bench/usage_walk.sh   (env: FILES=100000 FOLDERS=1000 RUNS=21 USERS=64 USER_FILES=1000
#                               BIG_FILES=200000 ADJUST_EVERY=50 CACHE_ROUNDS=3
#                               BUILD_DIR=build/bench-usage)
#
# 1. The folder walk behind the usage figures against `du -sb` on one tree of FILES files in
#    FOLDERS folders (small random sizes). The page cache cannot be dropped here, so both are
#    measured warm: one run of each first, then RUNS runs alternating, each a fresh process.
# 2. The usage cache under a warm-up: USERS callers reading their own figures while the users
#    (and one large folder of BIG_FILES files) are counted one after another, first with reads
#    only, then with every caller adjusting its figure every ADJUST_EVERY-th call (background
#    recounts); CACHE_ROUNDS rounds of each. See bench/usage/usage_concurrency.cpp.
# The programs are built from bench/usage with their own CMake project; the main build is not
# touched.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

FILES="${FILES:-100000}"
FOLDERS="${FOLDERS:-1000}"
RUNS="${RUNS:-21}"
USERS="${USERS:-64}"
USER_FILES="${USER_FILES:-1000}"
BIG_FILES="${BIG_FILES:-200000}"
ADJUST_EVERY="${ADJUST_EVERY:-50}"
CACHE_ROUNDS="${CACHE_ROUNDS:-3}"
BUILD_DIR="${BUILD_DIR:-$REPO_ROOT/build/bench-usage}"

command -v du >/dev/null || bench_die "du is not installed"
command -v cmake >/dev/null || bench_die "cmake is not installed"

cmake -S "$BENCH_DIR/usage" -B "$BUILD_DIR" -G Ninja >/dev/null
cmake --build "$BUILD_DIR" >/dev/null
TREE_BIN="$BUILD_DIR/usage_tree"
CONCURRENCY_BIN="$BUILD_DIR/usage_concurrency"

BENCH_TMP="$(mktemp -d "${TMPDIR:-/tmp}/zandel-bench.XXXXXX")"
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

bench_machine_facts
echo "file system of the trees: $(df -T "$BENCH_TMP" | awk 'NR == 2 { print $2 " on " $1 }')"
echo

tree="$BENCH_TMP/tree"
echo "== building $FILES files in $FOLDERS folders"
per_folder=$(((FILES + FOLDERS - 1) / FOLDERS))
file_bytes="$("$TREE_BIN" make "$tree" "$FILES" "$per_folder" 1)"

# du counts the folders' own sizes too; the usage figure leaves folders out.
du_bytes="$(du -sb "$tree" | cut -f1)"
folder_bytes="$(find "$tree" -type d -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')"
ours_bytes="$("$TREE_BIN" walk "$tree")"
echo "bytes: ours $ours_bytes, written $file_bytes, du -sb $du_bytes minus folders $folder_bytes" \
  "= $((du_bytes - folder_bytes))"
[[ "$ours_bytes" == "$file_bytes" && "$ours_bytes" == "$((du_bytes - folder_bytes))" ]] ||
  bench_die "the figures disagree"

now_us() { echo "${EPOCHREALTIME/./}"; }
# Runs "$@" once with its output discarded and prints its wall time in microseconds.
time_us() {
  local start end
  start="$(now_us)"
  "$@" >/dev/null
  end="$(now_us)"
  echo $((end - start))
}
median_ms() { sort -n | awk '{ v[NR] = $1 } END { printf "%.1f", v[int((NR + 1) / 2)] / 1000 }'; }

echo "== $RUNS runs each, alternating (warm)"
time_us du -sb "$tree" >/dev/null
time_us "$TREE_BIN" walk "$tree" >/dev/null
: >"$BENCH_TMP/ours.txt"
: >"$BENCH_TMP/du.txt"
for ((i = 1; i <= RUNS; i++)); do
  if ((i % 2)); then
    time_us "$TREE_BIN" walk "$tree" >>"$BENCH_TMP/ours.txt"
    time_us du -sb "$tree" >>"$BENCH_TMP/du.txt"
  else
    time_us du -sb "$tree" >>"$BENCH_TMP/du.txt"
    time_us "$TREE_BIN" walk "$tree" >>"$BENCH_TMP/ours.txt"
  fi
done
ours_ms="$(median_ms <"$BENCH_TMP/ours.txt")"
du_ms="$(median_ms <"$BENCH_TMP/du.txt")"
echo "ours:   median $ours_ms ms (min $(sort -n "$BENCH_TMP/ours.txt" | head -1 | awk '{ printf "%.1f", $1 / 1000 }') ms)"
echo "du -sb: median $du_ms ms (min $(sort -n "$BENCH_TMP/du.txt" | head -1 | awk '{ printf "%.1f", $1 / 1000 }') ms)"
echo "ratio of medians ours/du: $(awk -v a="$ours_ms" -v b="$du_ms" 'BEGIN { printf "%.2f", a / b }')x (goal <= 1.30x)"
rm -rf "$tree"

for ((round = 1; round <= CACHE_ROUNDS; round++)); do
  for adjust in 0 "$ADJUST_EVERY"; do
    echo
    echo "== usage cache, round $round: $USERS callers during a warm-up of $USERS users of" \
      "$USER_FILES files and one of $BIG_FILES; adjust every ${adjust}th call (0: never)"
    "$CONCURRENCY_BIN" "$BENCH_TMP/storage" "$USERS" "$USER_FILES" "$BIG_FILES" "$adjust"
  done
done
