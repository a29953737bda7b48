#!/usr/bin/env bash
# Usage: bench/logins.sh   (env: DURATION=10 ROUNDS=3 LOGIN_CONCURRENCY=16 LOAD_CONCURRENCY=64
#                           SERVER_CPUS=0,1 LOAD_CPUS=2-5 PROBE_CPUS=6-7 THREADS=2 CONNECTIONS=64
#                           ZANDEL_BIN=... NGINX_BIN=nginx)
#
# Password logins, measured in one run, ROUNDS times over (medians summarised):
#   1. bcrypt bound: verifications per second of bench/bcrypt/bcrypt_rate.c on 2 threads
#      confined to SERVER_CPUS; the most logins those cores could do if they did nothing else.
#   2. logins per second: a server confined to SERVER_CPUS, driven by bench/login_load.mjs on
#      LOAD_CPUS with LOGIN_CONCURRENCY logins in flight; the ratio to the bcrypt bound.
#   3. GET /api/version latency (wrk -t1 -c4 on PROBE_CPUS) on that server, idle and while
#      LOAD_CONCURRENCY logins are in flight: password hashing must not delay the I/O threads.
#   4. GET /api/auth/status with a session cookie, wrk -tTHREADS -cCONNECTIONS, on a second server
#      that is not confined (all cores), against nginx serving a 30-byte file.
# DURATION is in whole seconds and applies to every measured phase.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DURATION="${DURATION:-10}"
ROUNDS="${ROUNDS:-3}"
LOGIN_CONCURRENCY="${LOGIN_CONCURRENCY:-16}"
LOAD_CONCURRENCY="${LOAD_CONCURRENCY:-64}"
SERVER_CPUS="${SERVER_CPUS:-0,1}"
LOAD_CPUS="${LOAD_CPUS:-2-5}"
PROBE_CPUS="${PROBE_CPUS:-6-7}"
THREADS="${THREADS:-2}"
CONNECTIONS="${CONNECTIONS:-64}"
BCRYPT_THREADS=2
WARMUP=2

[[ "$DURATION" =~ ^[0-9]+$ && "$DURATION" -gt 0 ]] || bench_die "DURATION is whole seconds, e.g. 10"
for tool in wrk curl node cc taskset "$NGINX_BIN"; do
  command -v "$tool" >/dev/null || bench_die "$tool is not installed"
done
for cpus in "$SERVER_CPUS" "$LOAD_CPUS" "$PROBE_CPUS"; do
  taskset -c "$cpus" true 2>/dev/null || bench_die "cannot run on cores $cpus (nproc: $(nproc))"
done
bench_init
ulimit -n 65536 2>/dev/null || true
CLK_TCK="$(getconf CLK_TCK)"

# Our own copies: a rebuild of the tree during the run cannot change what is measured.
cp "$ZANDEL_BIN" "$BENCH_TMP/zandel-bin"
ZANDEL_BIN="$BENCH_TMP/zandel-bin"
cc -O2 -Wall -Wextra -pthread -o "$BENCH_TMP/bcrypt_rate" "$BENCH_DIR/bcrypt/bcrypt_rate.c" -lcrypt ||
  bench_die "cannot build bcrypt_rate (libcrypt development files missing?)"

pinned_port="$(bench_free_port)"
bench_start_zandel "$BENCH_TMP/pinned" "$pinned_port" "$SERVER_CPUS"
PINNED_PID="$ZANDEL_PID"
free_port="$(bench_free_port)"
while [[ "$free_port" == "$pinned_port" ]]; do free_port="$(bench_free_port)"; done
bench_start_zandel "$BENCH_TMP/free" "$free_port"
FREE_PID="$ZANDEL_PID"
nginx_port="$(bench_free_port)"
while [[ "$nginx_port" == "$pinned_port" || "$nginx_port" == "$free_port" ]]; do
  nginx_port="$(bench_free_port)"
done
mkdir -p "$BENCH_TMP/nginx/www"
printf '%029d\n' 0 >"$BENCH_TMP/nginx/www/file.txt"
bench_start_nginx "$BENCH_TMP/nginx" "$nginx_port"

USER_NAME=bench
USER_PASSWORD=bench-password-1
# Forwarded addresses for the checks below, apart from the 10.x.y.z ones of the load generator,
# so that the limiter never counts a check against a measured request or the other way round.
check_address=0
next_check_address() {
  check_address=$((check_address + 1))
  CHECK_ADDRESS="172.16.$((check_address / 256)).$((check_address % 256))"
}

# POSTs JSON $3 to $2 on port $1 and insists on status $4; the headers go to $BENCH_TMP/headers.txt.
expect_post() {
  local port="$1" path="$2" body="$3" want="$4" got
  next_check_address
  got="$(curl -s -o /dev/null -D "$BENCH_TMP/headers.txt" -w '%{http_code}' \
    -H 'Content-Type: application/json' -H "X-Forwarded-For: $CHECK_ADDRESS" \
    --data "$body" "http://127.0.0.1:$port$path")"
  [[ "$got" == "$want" ]] || bench_die "POST $path on $port answered $got, expected $want"
  echo "check: POST http://127.0.0.1:$port$path -> $got"
}

expect_status() {
  local want="$1" url="$2"
  shift 2
  local got
  got="$(curl -s -o /dev/null -w '%{http_code}' "$@" "$url")"
  [[ "$got" == "$want" ]] || bench_die "$url answered $got, expected $want"
  echo "check: $url -> $got"
}

credentials="{\"username\":\"$USER_NAME\",\"password\":\"$USER_PASSWORD\"}"
for port in "$pinned_port" "$free_port"; do
  expect_post "$port" /api/auth/register \
    "{\"username\":\"$USER_NAME\",\"email\":\"bench@example.test\",\"password\":\"$USER_PASSWORD\"}" 201
  expect_post "$port" /api/auth/login "{\"username\":\"$USER_NAME\",\"password\":\"wrong-password\"}" 401
  expect_post "$port" /api/auth/login "$credentials" 200
done
# The session of the last login, the one on the server that is not confined.
token="$(awk 'tolower($1) == "set-cookie:" && $2 ~ /^session_token=/ { sub(/^session_token=/, "", $2); sub(/;.*$/, "", $2); print $2 }' \
  "$BENCH_TMP/headers.txt" | tr -d '\r')"
[[ -n "$token" ]] || bench_die "the login answer carries no session cookie"
cookie="Cookie: session_token=$token"

nginx_url="http://127.0.0.1:$nginx_port/file.txt"
version_url="http://127.0.0.1:$pinned_port/api/version"
status_url="http://127.0.0.1:$free_port/api/auth/status"
expect_status 200 "$nginx_url"
[[ "$(curl -s "$nginx_url" | wc -c)" == 30 ]] || bench_die "nginx file is not 30 bytes"
expect_status 200 "$version_url"
expect_status 401 "$status_url"
expect_status 200 "$status_url" -H "$cookie"

bench_machine_facts
echo "server for logins and latency on cores $SERVER_CPUS (threads at rest: $(bench_status_field "$PINNED_PID" Threads));" \
  "login generator on $LOAD_CPUS, latency probe on $PROBE_CPUS;" \
  "second server (threads at rest: $(bench_status_field "$FREE_PID" Threads)) and nginx on all cores"
echo "rounds: $ROUNDS, ${DURATION} s per phase"
echo

# wrk reports times as 12.34us / 1.23ms / 1.02s; prints milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    if (v ~ /us$/) printf "%.3f", v / 1000; else if (v ~ /ms$/) printf "%.3f", v + 0;
    else if (v ~ /s$/) printf "%.3f", v * 1000; else print "n/a" }'
}

# Sets P50, P99, MAX (milliseconds) and PROBE_RPS from wrk --latency output $1.
parse_latency() {
  P50="$(to_ms "$(awk '$1 == "50%" { print $2 }' "$1")")"
  P99="$(to_ms "$(awk '$1 == "99%" { print $2 }' "$1")")"
  MAX="$(to_ms "$(awk '$1 == "Latency" { print $4; exit }' "$1")")"
  PROBE_RPS="$(awk '/^Requests\/sec:/ { print $2 }' "$1")"
}

# CPU accounting of process tree $2 over a phase named $3: call with $1 "begin", then "end".
# For the confined server it also prints how busy its cores were.
SNAP_START=0
cpu_phase() {
  local what="$1" pid="$2" label="$3"
  if [[ "$what" == begin ]]; then
    echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
    bench_task_ticks "$pid" >"$BENCH_TMP/ticks-before-$label.txt"
    bench_cpu_jiffies >"$BENCH_TMP/jiffies-before-$label.txt"
    SNAP_TICKS="$(bench_tree_cpu_ticks "$pid")"
    SNAP_START="$(date +%s.%N)"
    return
  fi
  local seconds ticks
  seconds="$(awk -v a="$SNAP_START" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }')"
  ticks="$(bench_tree_cpu_ticks "$pid")"
  bench_task_ticks "$pid" >"$BENCH_TMP/ticks-after-$label.txt"
  bench_cpu_jiffies >"$BENCH_TMP/jiffies-after-$label.txt"
  awk -v b="$SNAP_TICKS" -v a="$ticks" -v hz="$CLK_TCK" -v t="$seconds" -v th="$(bench_tree_status_sum "$pid" Threads)" \
    'BEGIN { printf "cpu: measured process tree %.2f cores busy (threads now: %s)\n", (a - b) / hz / t, th }'
  bench_busy_threads "$BENCH_TMP/ticks-before-$label.txt" "$BENCH_TMP/ticks-after-$label.txt" "$seconds"
  if [[ "$pid" == "$PINNED_PID" ]]; then
    bench_cpu_busy_report "$BENCH_TMP/jiffies-before-$label.txt" "$BENCH_TMP/jiffies-after-$label.txt" "$SERVER_CPUS"
  fi
}

check_alive() {
  kill -0 "$1" 2>/dev/null && return
  local exit_status=0
  wait "$1" 2>/dev/null || exit_status=$?
  tail -5 "$2/stderr.log" 2>/dev/null || true
  bench_die "the server died during the run (wait status $exit_status; 139 = SIGSEGV)"
}

# Value of key $2 in a line of "key=value" words $1.
result_field() {
  tr ' ' '\n' <<<"$1" | awk -F= -v k="$2" '$1 == k { print $2 }'
}

# Reads the RESULT line of login_load.mjs output $1; sets LOGINS, LOGIN_OK, LOGIN_OTHER, NEXT_ADDRESS.
parse_logins() {
  local line
  line="$(grep '^RESULT ' "$1")" || bench_die "login generator printed no result: $(cat "$1")"
  LOGINS="$(result_field "$line" logins_per_second)"
  LOGIN_OK="$(result_field "$line" ok)"
  LOGIN_OTHER="$(result_field "$line" other)"
  NEXT_ADDRESS="$(result_field "$line" next_address)"
  # Nearly all: one answer in a hundred may be something else before the figure means nothing.
  if ((LOGIN_OK == 0 || LOGIN_OTHER * 100 > LOGIN_OK + LOGIN_OTHER)); then
    cat "$1" >&2
    bench_die "too many login answers other than 200 with a session cookie ($LOGIN_OTHER of $((LOGIN_OK + LOGIN_OTHER)))"
  fi
}

# Runs wrk (label $1, URL $2, process $3) with CPU accounting; extra arguments go to wrk. Sets RPS.
run_wrk() {
  local label="$1" url="$2" pid="$3"
  shift 3
  local out="$BENCH_TMP/wrk-$label.txt" status=0
  echo "== $label: $url"
  cpu_phase begin "$pid" "$label"
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency "$@" "$url" >"$out" || status=$?
  check_alive "$pid" "$BENCH_TMP/free"
  RPS="$(awk '/^Requests\/sec:/ { print $2 }' "$out")"
  [[ "$status" == 0 && -n "$RPS" ]] || {
    cat "$out" >&2
    bench_die "wrk failed for $label (status $status)"
  }
  sed '1d' "$out"
  cpu_phase end "$pid" "$label"
  echo
}

address=1
bcrypt_all=() logins_all=() p50_all=() p99_all=() max_all=() loaded_logins_all=()
idle_p50_all=() idle_p99_all=() idle_max_all=()
nginx_all=() status_all=()
for ((round = 1; round <= ROUNDS; round++)); do
  echo "######## round $round of $ROUNDS"

  echo "== bcrypt bound: $BCRYPT_THREADS threads on cores $SERVER_CPUS"
  echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
  line="$(taskset -c "$SERVER_CPUS" "$BENCH_TMP/bcrypt_rate" "$BCRYPT_THREADS" "$DURATION")"
  echo "$line"
  bcrypt="$(result_field "$line" verifications_per_second)"
  bcrypt_all+=("$bcrypt")
  echo

  echo "== logins: $LOGIN_CONCURRENCY in flight, generator on cores $LOAD_CPUS, server on $SERVER_CPUS"
  # The generator counts only after its warm-up (the worker pool grows then); so does the CPU
  # accounting, which starts when the generator's counting does.
  taskset -c "$LOAD_CPUS" node "$BENCH_DIR/login_load.mjs" "$pinned_port" "$USER_NAME" "$USER_PASSWORD" \
    "$LOGIN_CONCURRENCY" "$DURATION" "$WARMUP" "$address" >"$BENCH_TMP/logins.txt" &
  load_pid=$!
  BENCH_PIDS+=("$load_pid")
  sleep "$WARMUP"
  cpu_phase begin "$PINNED_PID" logins
  sleep "$DURATION"
  cpu_phase end "$PINNED_PID" logins
  wait "$load_pid" || bench_die "login generator failed: $(cat "$BENCH_TMP/logins.txt")"
  bench_forget_pid "$load_pid"
  check_alive "$PINNED_PID" "$BENCH_TMP/pinned"
  cat "$BENCH_TMP/logins.txt"
  parse_logins "$BENCH_TMP/logins.txt"
  address="$NEXT_ADDRESS"
  logins_all+=("$LOGINS")
  echo "logins/s $LOGINS = $(bench_ratio_percent "$LOGINS" "$bcrypt") % of the bcrypt bound ($bcrypt)"
  echo

  echo "== GET /api/version latency, no login load: wrk -t1 -c4 on cores $PROBE_CPUS"
  echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
  taskset -c "$PROBE_CPUS" wrk -t1 -c4 -d"${DURATION}s" --latency "$version_url" >"$BENCH_TMP/idle.txt" ||
    bench_die "wrk failed: $(cat "$BENCH_TMP/idle.txt")"
  parse_latency "$BENCH_TMP/idle.txt"
  idle_p50_all+=("$P50") idle_p99_all+=("$P99") idle_max_all+=("$MAX")
  echo "p50 $P50 ms, p99 $P99 ms, max $MAX ms ($PROBE_RPS requests/s)"
  echo

  echo "== GET /api/version latency while $LOAD_CONCURRENCY logins are in flight"
  taskset -c "$LOAD_CPUS" node "$BENCH_DIR/login_load.mjs" "$pinned_port" "$USER_NAME" "$USER_PASSWORD" \
    "$LOAD_CONCURRENCY" "$((DURATION + 1))" "$WARMUP" "$address" >"$BENCH_TMP/loaded.txt" &
  load_pid=$!
  BENCH_PIDS+=("$load_pid")
  sleep "$WARMUP"
  cpu_phase begin "$PINNED_PID" loaded
  taskset -c "$PROBE_CPUS" wrk -t1 -c4 -d"${DURATION}s" --latency "$version_url" >"$BENCH_TMP/probe.txt" ||
    bench_die "wrk failed: $(cat "$BENCH_TMP/probe.txt")"
  cpu_phase end "$PINNED_PID" loaded
  wait "$load_pid" || bench_die "login generator failed: $(cat "$BENCH_TMP/loaded.txt")"
  bench_forget_pid "$load_pid"
  check_alive "$PINNED_PID" "$BENCH_TMP/pinned"
  sed '1d' "$BENCH_TMP/probe.txt"
  cat "$BENCH_TMP/loaded.txt"
  parse_logins "$BENCH_TMP/loaded.txt"
  address="$NEXT_ADDRESS"
  loaded_logins_all+=("$LOGINS")
  parse_latency "$BENCH_TMP/probe.txt"
  p50_all+=("$P50") p99_all+=("$P99") max_all+=("$MAX")
  echo "under login load: p50 $P50 ms, p99 $P99 ms, max $MAX ms ($PROBE_RPS requests/s); logins/s meanwhile $LOGINS"
  echo

  run_wrk nginx "$nginx_url" "$NGINX_PID"
  nginx_all+=("$RPS")
  run_wrk auth-status "$status_url" "$FREE_PID" -H "$cookie"
  status_all+=("$RPS")
  expect_status 200 "$status_url" -H "$cookie"
  echo
done

echo "== summary"
for ((i = 0; i < ROUNDS; i++)); do
  printf 'round %d: bcrypt %6s/s | logins %6s/s (%5s%%) | /api/version under load p50 %s p99 %s max %s ms (idle p99 %s) | nginx %9s | /api/auth/status %9s (%5s%%)\n' \
    "$((i + 1))" "${bcrypt_all[i]}" "${logins_all[i]}" "$(bench_ratio_percent "${logins_all[i]}" "${bcrypt_all[i]}")" \
    "${p50_all[i]}" "${p99_all[i]}" "${max_all[i]}" "${idle_p99_all[i]}" \
    "${nginx_all[i]}" "${status_all[i]}" "$(bench_ratio_percent "${status_all[i]}" "${nginx_all[i]}")"
done
bcrypt_med="$(bench_median "${bcrypt_all[@]}")"
logins_med="$(bench_median "${logins_all[@]}")"
nginx_med="$(bench_median "${nginx_all[@]}")"
status_med="$(bench_median "${status_all[@]}")"
echo "median over $ROUNDS round(s):"
printf '%-44s %10s\n' "bcrypt verifications/s ($BCRYPT_THREADS threads, cores $SERVER_CPUS)" "$bcrypt_med"
printf '%-44s %10s %7s%%  goal >= 90%%\n' "logins/s ($LOGIN_CONCURRENCY in flight)" "$logins_med" \
  "$(bench_ratio_percent "$logins_med" "$bcrypt_med")"
printf '%-44s p50 %s ms, p99 %s ms, max %s ms\n' "/api/version, no login load" \
  "$(bench_median "${idle_p50_all[@]}")" "$(bench_median "${idle_p99_all[@]}")" "$(bench_median "${idle_max_all[@]}")"
printf '%-44s p50 %s ms, p99 %s ms, max %s ms  goal p99 < 5 ms\n' \
  "/api/version, $LOAD_CONCURRENCY logins in flight" \
  "$(bench_median "${p50_all[@]}")" "$(bench_median "${p99_all[@]}")" "$(bench_median "${max_all[@]}")"
printf '%-44s %10s\n' "  logins/s meanwhile" "$(bench_median "${loaded_logins_all[@]}")"
printf '%-44s %10s\n' "nginx 30-byte file" "$nginx_med"
printf '%-44s %10s %7s%%  goal >= 25%%\n' "GET /api/auth/status (session)" "$status_med" \
  "$(bench_ratio_percent "$status_med" "$nginx_med")"
