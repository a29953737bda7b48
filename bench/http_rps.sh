#!/usr/bin/env bash
# Usage: bench/http_rps.sh   (env: DURATION=10s THREADS=2 CONNECTIONS=64 ROUNDS=3 ZANDEL_BIN=... NGINX_BIN=nginx)
#
# Requests per second over keep-alive connections, measured with wrk in one run against:
#   nginx serving a 30-byte static file (the peer), GET /api/version (no session) and
#   GET /api/agents with a session cookie (answers 403 "agents disabled" after the session lookup, so its cost is
#   the lookup) and GET /api/auth/status with that cookie (the lookup and one more query).
#   Prints each figure, the ratio to nginx and wrk's latency percentiles; the four runs are
#   repeated ROUNDS times and the medians summarised.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DURATION="${DURATION:-10s}"
THREADS="${THREADS:-2}"
CONNECTIONS="${CONNECTIONS:-64}"
ROUNDS="${ROUNDS:-3}"

for tool in wrk curl sqlite3 node sha256sum "$NGINX_BIN"; do
  command -v "$tool" >/dev/null || bench_die "$tool is not installed"
done
bench_init
ulimit -n 65536 2>/dev/null || true
CLK_TCK="$(getconf CLK_TCK)"

zandel_port="$(bench_free_port)"
bench_start_zandel "$BENCH_TMP/zandel" "$zandel_port"
nginx_port="$(bench_free_port)"
while [[ "$nginx_port" == "$zandel_port" ]]; do nginx_port="$(bench_free_port)"; done
mkdir -p "$BENCH_TMP/nginx/www"
printf '%029d\n' 0 >"$BENCH_TMP/nginx/www/file.txt"
bench_start_nginx "$BENCH_TMP/nginx" "$nginx_port"

# A user and a session made directly in the database.
cookie="$(bench_session_cookie "$BENCH_TMP/zandel/zandel.db")"

nginx_url="http://127.0.0.1:$nginx_port/file.txt"
version_url="http://127.0.0.1:$zandel_port/api/version"
files_url="http://127.0.0.1:$zandel_port/api/agents"
status_url="http://127.0.0.1:$zandel_port/api/auth/status"

expect_status() {
  local want="$1" url="$2"
  shift 2
  local got
  got="$(curl -s -o /dev/null -w '%{http_code}' "$@" "$url")"
  [[ "$got" == "$want" ]] || bench_die "$url answered $got, expected $want"
  echo "check: $url -> $got"
}
expect_status 200 "$nginx_url"
[[ "$(curl -s "$nginx_url" | wc -c)" == 30 ]] || bench_die "nginx file is not 30 bytes"
expect_status 200 "$version_url"
expect_status 401 "$files_url"
expect_status 403 "$files_url" -H "$cookie"
expect_status 200 "$status_url" -H "$cookie"

bench_machine_facts
echo "wrk: -t$THREADS -c$CONNECTIONS -d$DURATION --latency; rounds: $ROUNDS"
echo

# Runs wrk against $2 (label $1) while measuring the CPU used by the process tree $3;
# extra arguments go to wrk. Sets RPS ("-" when the measured process died during the run).
run_wrk() {
  local label="$1" url="$2" pid="$3"
  shift 3
  local out="$BENCH_TMP/wrk-$label.txt" timing="$BENCH_TMP/time-$label.txt"
  local before after threads status=0
  echo "== $label: $url"
  echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
  bench_task_ticks "$pid" >"$BENCH_TMP/ticks-before-$label.txt"
  before="$(bench_tree_cpu_ticks "$pid")"
  TIMEFORMAT='%U %S %R'
  { time wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$@" "$url" >"$out"; } 2>"$timing" || status=$?
  if ! kill -0 "$pid" 2>/dev/null; then
    local exit_status=0
    wait "$pid" 2>/dev/null || exit_status=$?
    sed '1d' "$out"
    echo "FAILED: the process died during the run (wait status $exit_status; 139 = SIGSEGV)"
    tail -5 "$BENCH_TMP/zandel/stderr.log" 2>/dev/null || true
    echo
    RPS="-"
    DIED=1
    return
  fi
  after="$(bench_tree_cpu_ticks "$pid")"
  bench_task_ticks "$pid" >"$BENCH_TMP/ticks-after-$label.txt"
  threads="$(bench_tree_status_sum "$pid" Threads)"
  RPS="$(awk '/^Requests\/sec:/ { print $2 }' "$out")"
  [[ "$status" == 0 && -n "$RPS" ]] || {
    cat "$out" >&2
    bench_die "wrk failed for $label (status $status)"
  }
  sed '1d' "$out"
  local seconds
  seconds="$(cut -d' ' -f3 "$timing")"
  awk -v b="$before" -v a="$after" -v hz="$CLK_TCK" -v t="$seconds" \
    -v wu="$(cut -d' ' -f1 "$timing")" -v ws="$(cut -d' ' -f2 "$timing")" -v th="$threads" \
    'BEGIN { printf "cpu: measured process tree %.2f cores busy (threads now: %s), wrk %.2f cores busy\n",
                    (a - b) / hz / t, th, (wu + ws) / t }'
  # How the work was spread: threads that were busy more than a tenth of the time.
  awk -v hz="$CLK_TCK" -v t="$seconds" '
    FNR == NR { before[$1] = $2; next }
    { busy = ($2 - before[$1]) / hz / t; if (busy > 0.1) { n++; list = list sprintf(" %.0f%%", 100 * busy) } }
    END { printf "threads busy > 10%%: %d (%s )\n\n", n, list }' \
    "$BENCH_TMP/ticks-before-$label.txt" "$BENCH_TMP/ticks-after-$label.txt"
}

median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# The measurements alternate ROUNDS times, so that a slow spell of this machine (other
# work, a busy neighbour) weighs on all of them instead of on one.
DIED=0
nginx_all=() version_all=() files_all=() status_all=()
for ((round = 1; round <= ROUNDS && DIED == 0; round++)); do
  echo "######## round $round of $ROUNDS"
  run_wrk nginx "$nginx_url" "$NGINX_PID"
  nginx_all+=("$RPS")
  run_wrk version "$version_url" "$ZANDEL_PID"
  [[ "$DIED" == 0 ]] || break
  version_all+=("$RPS")
  run_wrk files-authenticated "$files_url" "$ZANDEL_PID" -H "$cookie"
  [[ "$DIED" == 0 ]] || break
  files_all+=("$RPS")
  run_wrk status-authenticated "$status_url" "$ZANDEL_PID" -H "$cookie"
  [[ "$DIED" == 0 ]] || break
  status_all+=("$RPS")
  expect_status 403 "$files_url" -H "$cookie"
  echo
done

echo "== summary (requests/s; ratio to nginx in the same round; goal)"
for ((i = 0; i < ${#nginx_all[@]}; i++)); do
  n="${nginx_all[i]}" v="${version_all[i]:--}" f="${files_all[i]:--}" s="${status_all[i]:--}"
  printf 'round %d: nginx %10s | /api/version %10s (%5s%%) | /api/agents %10s (%5s%%) | /api/auth/status %10s (%5s%%)\n' \
    "$((i + 1))" "$n" "$v" "$(bench_ratio_percent "$v" "$n")" "$f" "$(bench_ratio_percent "$f" "$n")" \
    "$s" "$(bench_ratio_percent "$s" "$n")"
done
if ((DIED == 0)); then
  nginx_rps="$(median "${nginx_all[@]}")"
  version_rps="$(median "${version_all[@]}")"
  files_rps="$(median "${files_all[@]}")"
  status_rps="$(median "${status_all[@]}")"
  echo "median over $ROUNDS round(s):"
  printf '%-32s %12s\n' "nginx 30-byte file" "$nginx_rps"
  printf '%-32s %12s %7s%%  goal >= 50%%\n' "GET /api/version" "$version_rps" \
    "$(bench_ratio_percent "$version_rps" "$nginx_rps")"
  printf '%-32s %12s %7s%%  goal >= 25%%\n' "GET /api/agents (session, 403)" "$files_rps" \
    "$(bench_ratio_percent "$files_rps" "$nginx_rps")"
  printf '%-32s %12s %7s%%  goal >= 25%%\n' "GET /api/auth/status (session)" "$status_rps" \
    "$(bench_ratio_percent "$status_rps" "$nginx_rps")"
fi
((DIED == 0)) || exit 1
