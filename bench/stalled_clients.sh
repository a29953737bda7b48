#!/usr/bin/env bash
# Usage: bench/stalled_clients.sh   (env: UPLOADS=2000 DOWNLOADS=2000 ROUNDS=3 DURATION=10s
#                                    THREADS=2 CONNECTIONS=16 FILE_MIB=16 ZANDEL_BIN=...)
#
# Latency of the short routes while clients stall: p50 and p99 (wrk --latency) of
# GET /api/auth/status with a session and GET /api/files (a 100-entry folder), first with no
# stalled load (the peer: the same requests on the same server), then while UPLOADS uploads that
# stopped mid-body and DOWNLOADS downloads of a FILE_MIB MiB file that nobody reads are held
# (helper bench/open_stalled.mjs). ROUNDS rounds; medians with the lowest and highest round.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

UPLOADS="${UPLOADS:-2000}"
DOWNLOADS="${DOWNLOADS:-2000}"
ROUNDS="${ROUNDS:-3}"
DURATION="${DURATION:-10s}"
THREADS="${THREADS:-2}"
CONNECTIONS="${CONNECTIONS:-16}"
FILE_MIB="${FILE_MIB:-16}"

for tool in wrk curl node sqlite3; do
  command -v "$tool" >/dev/null || bench_die "$tool is not installed"
done
bench_init
want_files=$((2 * (UPLOADS + DOWNLOADS) + 1024))
if [[ "$(ulimit -Hn)" != unlimited ]] && (($(ulimit -Hn) < want_files)); then
  ulimit -Hn "$want_files" 2>/dev/null || bench_die "cannot raise the descriptor limit to $want_files"
fi
ulimit -Sn "$want_files"

cp "$ZANDEL_BIN" "$BENCH_TMP/zandel-bin"
ZANDEL_BIN="$BENCH_TMP/zandel-bin"
port="$(bench_free_port)"
bench_start_zandel "$BENCH_TMP/zandel" "$port"
cookie="$(bench_session_cookie "$BENCH_TMP/zandel/zandel.db")"
token="${cookie#Cookie: session_token=}"
home="$BENCH_TMP/zandel/storage/bench"
mkdir -p "$home/list"
for i in $(seq 1 100); do printf 'file %d\n' "$i" >"$home/list/f$i.txt"; done
head -c "$((FILE_MIB << 20))" /dev/zero >"$home/big.bin"

status_url="http://127.0.0.1:$port/api/auth/status"
list_url="http://127.0.0.1:$port/api/files?sub_dir=list"
for url in "$status_url" "$list_url"; do
  got="$(curl -s -o /dev/null -w '%{http_code}' -H "$cookie" "$url")"
  [[ "$got" == 200 ]] || bench_die "$url answered $got"
done

bench_machine_facts
echo "stalled: $UPLOADS uploads, $DOWNLOADS downloads of $FILE_MIB MiB; wrk -t$THREADS -c$CONNECTIONS -d$DURATION --latency; rounds: $ROUNDS"
echo

# wrk's latency figure ("812.00us", "4.05ms", "1.20s") in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; unit = v; sub(/^[0-9.]+/, "", unit)
    if (unit == "us") n /= 1000; else if (unit == "s") n *= 1000; else if (unit == "m") n *= 60000
    printf "%.2f", n }'
}

# Runs wrk against $2 (label $1); sets P50, P99 (ms) and RPS.
measure() {
  local label="$1" url="$2" out="$BENCH_TMP/wrk.txt"
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency -H "$cookie" "$url" >"$out" ||
    bench_die "wrk failed for $label"
  P50="$(to_ms "$(awk '$1 == "50%" { print $2 }' "$out")")"
  P99="$(to_ms "$(awk '$1 == "99%" { print $2 }' "$out")")"
  RPS="$(awk '/^Requests\/sec:/ { print $2 }' "$out")"
  local errors
  errors="$(awk '/Non-2xx|Socket errors/' "$out")"
  printf '%-34s p50 %8s ms  p99 %8s ms  %10s req/s  %s\n' "$label" "$P50" "$P99" "$RPS" "$errors"
}

summary() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.2f (%.2f-%.2f)", m, v[1], v[NR] }'
}

declare -A p99
for ((round = 1; round <= ROUNDS; round++)); do
  echo "######## round $round of $ROUNDS"
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  measure "status, no stalled load" "$status_url"
  p99[status_idle]+="$P99 "
  measure "listing, no stalled load" "$list_url"
  p99[list_idle]+="$P99 "

  coproc HELPER { exec node "$BENCH_DIR/open_stalled.mjs" "$port" "$token" "$UPLOADS" "$DOWNLOADS"; }
  echo open >&"${HELPER[1]}"
  read -r -t 300 answer <&"${HELPER[0]}" || bench_die "open_stalled.mjs did not answer"
  [[ "$answer" == ready* ]] || bench_die "open_stalled.mjs: $answer"
  echo "helper: $answer; server threads $(bench_status_field "$ZANDEL_PID" Threads), fds $(bench_tree_fds "$ZANDEL_PID"), VmRSS $(bench_status_field "$ZANDEL_PID" VmRSS) kB"
  measure "status, stalled load" "$status_url"
  p99[status_loaded]+="$P99 "
  measure "listing, stalled load" "$list_url"
  p99[list_loaded]+="$P99 "
  echo quit >&"${HELPER[1]}"
  wait "$HELPER_PID" 2>/dev/null || true
  sleep 2  # the server notices the closed connections and ends their requests
  echo
done

echo "== summary: p99 latency in ms, median of $ROUNDS rounds (lowest-highest)"
# shellcheck disable=SC2086
{
  printf '%-26s no stalled load %-22s stalled load %s\n' "GET /api/auth/status" \
    "$(summary ${p99[status_idle]})" "$(summary ${p99[status_loaded]})"
  printf '%-26s no stalled load %-22s stalled load %s\n' "GET /api/files (100)" \
    "$(summary ${p99[list_idle]})" "$(summary ${p99[list_loaded]})"
}
