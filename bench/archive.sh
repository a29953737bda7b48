#!/usr/bin/env bash
# Usage: bench/archive.sh   (env: TREE_MIB=1024 RUNS=3 LIST_ENTRIES=20000 LIST_RUNS=20
#                                 LEVEL=6 ZANDEL_BIN=...)
#
# Archive endpoints against the command-line tools on the same data, alternating, medians
# reported: extraction of a ZIP of a tree of mixed files (bench/mixed_tree.py) through
# /api/archive/extract against `unzip -q`, creation of a ZIP of the same tree through
# /api/archive/create against `zip -r -LEVEL` (plain and with AES-256), and the listing of a ZIP
# of LIST_ENTRIES entries. Rates are MB/s of the tree's bytes; API times are curl's total time,
# so they include the request and the answer.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

TREE_MIB="${TREE_MIB:-1024}"
RUNS="${RUNS:-3}"
LIST_ENTRIES="${LIST_ENTRIES:-20000}"
LIST_RUNS="${LIST_RUNS:-20}"
LEVEL="${LEVEL:-6}"

for tool in curl sqlite3 python3 zip unzip sha256sum; do
  command -v "$tool" >/dev/null || bench_die "$tool is not installed"
done
bench_init
CLK_TCK="$(getconf CLK_TCK)"
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.4f", b - a }'; }
rate() { awk -v b="$1" -v t="$2" 'BEGIN { printf "%.1f", b / t / 1e6 }'; }
cores_busy() { awk -v a="$1" -v b="$2" -v t="$3" -v hz="$CLK_TCK" 'BEGIN { printf "%.2f", (b - a) / hz / t }'; }

port="$(bench_free_port)"
bench_start_zandel "$BENCH_TMP/zandel" "$port"
cookie="$(bench_session_cookie "$BENCH_TMP/zandel/zandel.db")"
base="http://127.0.0.1:$port"
user_dir="$BENCH_TMP/zandel/storage/bench"
mkdir -p "$user_dir"

python3 "$BENCH_DIR/mixed_tree.py" "$user_dir/tree" "$TREE_MIB"
tree_bytes="$(find "$user_dir/tree" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')"
tree_files="$(find "$user_dir/tree" -type f | wc -l)"
(cd "$user_dir" && zip -q -r -"$LEVEL" tree.zip tree)
bench_machine_facts
echo "tree: $tree_files files, $tree_bytes bytes; tree.zip (zip -r -$LEVEL) $(stat -c %s "$user_dir/tree.zip") bytes"

# POSTs JSON $2 to route $1; prints "seconds status".
api_post() {
  curl -s -o "$BENCH_TMP/answer" -w '%{time_total} %{http_code}' -H "$cookie" \
    -H 'Content-Type: application/json' --data "$2" "$base/api/archive/$1"
}
# Fails the run unless the answer was 200.
expect_ok() {
  [[ "${1#* }" == 200 ]] || bench_die "answer ${1#* }: $(cat "$BENCH_TMP/answer")"
}
SUMMARY=()
row() { SUMMARY+=("$(printf '%-44s %9s %9s %7s%%  %s' "$1" "$2" "$3" "$(bench_ratio_percent "$2" "$3")" "$4")"); }

echo
echo "== 1. extraction of tree.zip (MB/s of the tree)"
ours_all=() peer_all=()
for ((run = 1; run <= RUNS; run++)); do
  rm -rf "$user_dir/x" "$BENCH_TMP/unzipped"
  sync
  before="$(bench_tree_cpu_ticks "$ZANDEL_PID")" start="$(now)"
  answer="$(api_post extract '{"name":"tree.zip","sub_dir":"","dest":"x"}')"
  expect_ok "$answer"
  seconds="${answer% *}"
  busy="$(cores_busy "$before" "$(bench_tree_cpu_ticks "$ZANDEL_PID")" "$(since "$start")")"
  ours="$(rate "$tree_bytes" "$seconds")"
  sync
  start="$(now)"
  unzip -q "$user_dir/tree.zip" -d "$BENCH_TMP/unzipped"
  peer="$(rate "$tree_bytes" "$(since "$start")")"
  printf 'run %d: ours %7s (server %s cores busy)  unzip -q %7s\n' "$run" "$ours" "$busy" "$peer"
  ours_all+=("$ours") peer_all+=("$peer")
done
diff -r "$user_dir/x/tree" "$user_dir/tree" >/dev/null || bench_die "the extracted tree differs"
rm -rf "$user_dir/x" "$BENCH_TMP/unzipped"
row "extraction, MB/s (ours / unzip -q)" "$(bench_median "${ours_all[@]}")" \
  "$(bench_median "${peer_all[@]}")" "goal >= 85%"

# Creation: $1 label, $2 extra JSON members.
measure_create() {
  local label="$1" extra="$2" run answer seconds ours peer before busy start
  ours_all=() peer_all=()
  mkdir -p "$user_dir/out"
  for ((run = 1; run <= RUNS; run++)); do
    rm -f "$user_dir/out/"*.zip "$BENCH_TMP/peer.zip"
    sync
    before="$(bench_tree_cpu_ticks "$ZANDEL_PID")" start="$(now)"
    answer="$(api_post create "{\"name\":\"made\",\"sub_dir\":\"\",\"dest\":\"out\",\"targets\":[\"tree\"]$extra}")"
    expect_ok "$answer"
    seconds="${answer% *}"
    busy="$(cores_busy "$before" "$(bench_tree_cpu_ticks "$ZANDEL_PID")" "$(since "$start")")"
    ours="$(rate "$tree_bytes" "$seconds")"
    sync
    start="$(now)"
    (cd "$user_dir" && zip -q -r -"$LEVEL" "$BENCH_TMP/peer.zip" tree)
    peer="$(rate "$tree_bytes" "$(since "$start")")"
    printf 'run %d: ours %7s (server %s cores busy, %s bytes)  zip -r -%s %7s (%s bytes)\n' "$run" \
      "$ours" "$busy" "$(stat -c %s "$user_dir/out/made.zip")" "$LEVEL" "$peer" \
      "$(stat -c %s "$BENCH_TMP/peer.zip")"
    ours_all+=("$ours") peer_all+=("$peer")
  done
}

echo
echo "== 2. creation of a ZIP of the tree, plain (MB/s of the tree)"
measure_create plain ""
unzip -tq "$user_dir/out/made.zip" >/dev/null || bench_die "our archive does not test clean"
row "creation, MB/s (ours / zip -r -$LEVEL)" "$(bench_median "${ours_all[@]}")" \
  "$(bench_median "${peer_all[@]}")" "goal >= 85%"

echo
echo "== 3. creation with AES-256 (MB/s of the tree; the peer is plain zip -r -$LEVEL)"
measure_create aes ',"password":"bench-secret","method":"aes256"'
if command -v 7zz >/dev/null; then
  7zz t -pbench-secret "$user_dir/out/made.zip" >/dev/null || bench_die "the AES archive does not test clean"
fi
row "creation AES-256, MB/s (ours / zip -r -$LEVEL)" "$(bench_median "${ours_all[@]}")" \
  "$(bench_median "${peer_all[@]}")" "goal >= 75%"
rm -rf "$user_dir/out"

echo
echo "== 4. listing of a ZIP of $LIST_ENTRIES entries (ms)"
mkdir -p "$BENCH_TMP/many"
(cd "$BENCH_TMP/many" && seq -f 'entry-%06g.txt' 1 "$LIST_ENTRIES" | xargs touch)
(cd "$BENCH_TMP/many" && find . -type f | sort | zip -q -@ "$user_dir/many.zip")
times=()
for ((run = 1; run <= LIST_RUNS; run++)); do
  t="$(curl -s -o "$BENCH_TMP/list.json" -w '%{time_total}' -H "$cookie" \
    "$base/api/archive/list?name=many.zip&sub_dir=")"
  times+=("$(awk -v t="$t" 'BEGIN { printf "%.2f", t * 1000 }')")
done
count="$(grep -o '"name":' "$BENCH_TMP/list.json" | wc -l)"
((count == LIST_ENTRIES || count == 20000)) || bench_die "the listing holds $count entries"
echo "listing: $(stat -c %s "$BENCH_TMP/list.json") bytes of JSON, $count entries; ms: ${times[*]}"
SUMMARY+=("$(printf '%-44s %9s ms (median of %d)  goal < 100 ms' "listing of $LIST_ENTRIES entries" \
  "$(bench_median "${times[@]}")" "$LIST_RUNS")")

echo
echo "== summary                                        ours      peer   ratio"
printf '%s\n' "${SUMMARY[@]}"
echo "server peak resident: $(bench_kb_to_mib "$(bench_status_field "$ZANDEL_PID" VmHWM)") MiB"
