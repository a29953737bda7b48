#!/usr/bin/env bash
# Usage: bench/startup.sh   (env: RUNS=50 PEER=1 ZANDEL_BIN=... NGINX_BIN=nginx)
#
# Time from process start to an open listener (and to the first answer) on a new database:
# every run uses a fresh temp folder. nginx, started the same way, is the peer.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

RUNS="${RUNS:-50}"
PEER="${PEER:-1}"

command -v node >/dev/null || bench_die "node is not installed"
bench_init
bench_machine_facts
echo

node "$BENCH_DIR/startup_probe.mjs" zandel "$ZANDEL_BIN" "$RUNS" | tee "$BENCH_TMP/zandel.txt"
echo
if [[ "$PEER" == 1 ]]; then
  nginx_path="$(command -v "$NGINX_BIN")" || bench_die "$NGINX_BIN is not installed"
  node "$BENCH_DIR/startup_probe.mjs" nginx "$nginx_path" "$RUNS" | tee "$BENCH_TMP/nginx.txt"
  echo
fi

median_of() { # $1 file, $2 "to listener" | "to first answer"
  grep -F " $2: " "$1" | sed -E 's/.*median ([0-9.]+) ms.*/\1/'
}

echo "== summary"
grep -hE '^zandel to ' "$BENCH_TMP/zandel.txt"
if [[ "$PEER" == 1 ]]; then grep -hE '^nginx to ' "$BENCH_TMP/nginx.txt"; fi
z="$(median_of "$BENCH_TMP/zandel.txt" "to listener")"
echo "goal: zandel to listener < 100 ms (median $z ms)"
if [[ "$PEER" == 1 ]]; then
  n="$(median_of "$BENCH_TMP/nginx.txt" "to listener")"
  echo "ratio of medians zandel/nginx to listener: $(awk -v a="$z" -v b="$n" 'BEGIN { printf "%.2f", a / b }')x"
fi
