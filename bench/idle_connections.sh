#!/usr/bin/env bash
# Usage: bench/idle_connections.sh   (env: CONNECTIONS=10000 SMALL=100 PEER=1 ZANDEL_BIN=... NGINX_BIN=nginx)
#
# Resident memory and thread count of the server at rest, then while it holds SMALL and
# CONNECTIONS idle keep-alive connections (each has done one GET /api/version first).
# The same is measured for nginx (sum over its master and workers) unless PEER=0.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

CONNECTIONS="${CONNECTIONS:-10000}"
SMALL="${SMALL:-100}"
PEER="${PEER:-1}"
# Seconds to let the process settle before reading its memory at rest.
SETTLE="${SETTLE:-2}"

for tool in node "$NGINX_BIN"; do
  command -v "$tool" >/dev/null || bench_die "$tool is not installed"
done
bench_init

# Both ends hold one descriptor per connection; the server and the helper inherit this limit.
want_files=$((CONNECTIONS + 1024))
if (($(ulimit -Hn) < want_files)); then
  ulimit -Hn "$want_files" 2>/dev/null || bench_die "cannot raise the hard descriptor limit to $want_files (run as root)"
fi
ulimit -Sn "$want_files"

bench_machine_facts
echo "descriptor limit: $(ulimit -n)"
echo

# Prints one line of figures for process tree $2 (label $1) listening on port $3.
# Memory, threads and descriptors are summed over the process and its direct children.
report() {
  local label="$1" pid="$2" port="$3"
  local rss pss threads fds established
  rss="$(bench_tree_rss_kb "$pid")"
  pss="$(bench_tree_pss_kb "$pid")"
  threads="$(bench_tree_status_sum "$pid" Threads)"
  fds="$(bench_tree_fds "$pid")"
  established="$(ss -Htn state established "( sport = :$port )" 2>/dev/null | wc -l)"
  printf '%-30s VmRSS %7s kB (%6s MiB)  Pss %7s kB  threads %3s  fds %6s  established %6s\n' \
    "$label" "$rss" "$(bench_kb_to_mib "$rss")" "$pss" "$threads" "$fds" "$established"
  LAST_RSS="$rss"
  LAST_PSS="$pss"
  LAST_THREADS="$threads"
}

# Talks to the helper: sends $1, waits for its answer line.
helper_say() {
  echo "$1" >&"${HELPER[1]}"
  local answer
  if ! read -r -t 120 answer <&"${HELPER[0]}"; then
    bench_die "open_idle.mjs did not answer '$1'"
  fi
  echo "helper: $answer" >&2
  [[ "$answer" != error* ]] || bench_die "open_idle.mjs: $answer"
  HELPER_ANSWER="$answer"
}

# Measures one server: $1 label, $2 pid (threads are read from it), $3 port.
measure() {
  local label="$1" pid="$2" port="$3"
  sleep "$SETTLE"
  report "$label at rest" "$pid" "$port"
  REST_RSS="$LAST_RSS"
  REST_PSS="$LAST_PSS"
  REST_THREADS="$LAST_THREADS"

  coproc HELPER { exec node "$BENCH_DIR/open_idle.mjs" "$port" 240; }
  BENCH_PIDS+=("$HELPER_PID")
  local helper_pid="$HELPER_PID"

  helper_say "open $SMALL"
  sleep 1
  report "$label $SMALL idle" "$pid" "$port"
  SMALL_RSS="$LAST_RSS"
  SMALL_THREADS="$LAST_THREADS"

  local started=$SECONDS
  helper_say "open $CONNECTIONS"
  echo "opened $CONNECTIONS connections in about $((SECONDS - started)) s" >&2
  sleep 1
  helper_say status
  [[ "$HELPER_ANSWER" == "alive $CONNECTIONS" ]] || bench_die "connections were lost: $HELPER_ANSWER"
  report "$label $CONNECTIONS idle" "$pid" "$port"
  BIG_RSS="$LAST_RSS"
  BIG_PSS="$LAST_PSS"
  BIG_THREADS="$LAST_THREADS"

  echo quit >&"${HELPER[1]}"
  wait "$helper_pid" 2>/dev/null || true
  sleep "$SETTLE"
  report "$label after closing" "$pid" "$port"
}

port="$(bench_free_port)"
bench_start_zandel "$BENCH_TMP/zandel" "$port"
measure zandel "$ZANDEL_PID" "$port"
z_rest="$REST_RSS" z_small="$SMALL_RSS" z_big="$BIG_RSS" z_big_pss="$BIG_PSS"
z_rest_threads="$REST_THREADS" z_small_threads="$SMALL_THREADS" z_big_threads="$BIG_THREADS"
echo

if [[ "$PEER" == 1 ]]; then
  nginx_port="$(bench_free_port)"
  bench_start_nginx "$BENCH_TMP/nginx" "$nginx_port" "$((CONNECTIONS + 256))"
  # nginx has no /api/version; a small file under that name gives the same exchange.
  mkdir -p "$BENCH_TMP/nginx/www/api"
  printf '{"version":"bench"}\n' >"$BENCH_TMP/nginx/www/api/version"
  measure nginx "$NGINX_PID" "$nginx_port"
  n_rest="$REST_RSS" n_big="$BIG_RSS" n_rest_pss="$REST_PSS" n_big_pss="$BIG_PSS"
  echo
fi

per_conn() {
  awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN { printf "%.2f", (a - b) / n }'
}

echo "== summary"
printf 'zandel at rest:              %s MiB VmRSS (goal < 20 MiB), threads %s\n' \
  "$(bench_kb_to_mib "$z_rest")" "$z_rest_threads"
printf 'zandel with %5s idle:      %s MiB VmRSS, threads %s\n' \
  "$SMALL" "$(bench_kb_to_mib "$z_small")" "$z_small_threads"
printf 'zandel with %5s idle:      %s MiB = %s MB VmRSS (goal < 100 MB), threads %s\n' \
  "$CONNECTIONS" "$(bench_kb_to_mib "$z_big")" "$(bench_kb_to_mb "$z_big")" "$z_big_threads"
printf 'zandel per idle connection:  %s kB\n' "$(per_conn "$z_big" "$z_rest" "$CONNECTIONS")"
if [[ "$z_small_threads" == "$z_big_threads" ]]; then
  echo "thread count independent of connections: yes ($z_small_threads at $SMALL and at $CONNECTIONS)"
else
  echo "thread count independent of connections: NO ($z_small_threads at $SMALL, $z_big_threads at $CONNECTIONS)"
fi
if [[ "$PEER" == 1 ]]; then
  printf 'nginx (master + workers) at rest: %s MiB Pss (%s MiB summed VmRSS)\n' \
    "$(bench_kb_to_mib "$n_rest_pss")" "$(bench_kb_to_mib "$n_rest")"
  printf 'nginx (master + workers) with %s idle: %s MiB Pss (%s MiB summed VmRSS); per connection %s kB\n' \
    "$CONNECTIONS" "$(bench_kb_to_mib "$n_big_pss")" "$(bench_kb_to_mib "$n_big")" \
    "$(per_conn "$n_big_pss" "$n_rest_pss" "$CONNECTIONS")"
  printf 'ratio zandel/nginx with %s idle (Pss): %s%%\n' "$CONNECTIONS" \
    "$(bench_ratio_percent "$z_big_pss" "$n_big_pss")"
fi
