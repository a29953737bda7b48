# shellcheck shell=bash
# Shared helpers for the benchmark scripts; sourced, not run.
# Every process started through these helpers is recorded and ended by bench_cleanup,
# which the scripts install as their EXIT trap.

BENCH_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
REPO_ROOT="$(cd "$BENCH_DIR/.." && pwd)"
ZANDEL_BIN="${ZANDEL_BIN:-$REPO_ROOT/build/release/zandel}"
NGINX_BIN="${NGINX_BIN:-nginx}"

BENCH_PIDS=()
BENCH_TMP=""

bench_die() {
  echo "error: $*" >&2
  exit 1
}

# Ends the recorded processes (newest first), waits for them, then removes the temp folder.
bench_cleanup() {
  local i pid
  for ((i = ${#BENCH_PIDS[@]} - 1; i >= 0; i--)); do
    pid="${BENCH_PIDS[i]}"
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${BENCH_PIDS[@]}"; do
    local waited=0
    while kill -0 "$pid" 2>/dev/null && ((waited < 50)); do
      sleep 0.1
      waited=$((waited + 1))
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  BENCH_PIDS=()
  if [[ -n "$BENCH_TMP" && -d "$BENCH_TMP" ]]; then
    rm -rf "$BENCH_TMP"
  fi
}

bench_init() {
  [[ -x "$ZANDEL_BIN" ]] || bench_die "server binary not found at $ZANDEL_BIN (build it or set ZANDEL_BIN)"
  BENCH_TMP="$(mktemp -d "${TMPDIR:-/tmp}/zandel-bench.XXXXXX")"
  # nginx workers drop root; they must be able to read the document root.
  chmod 755 "$BENCH_TMP"
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

# Prints a loopback TCP port that was free a moment ago.
bench_free_port() {
  node -e 'const s = require("net").createServer();
s.listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); });'
}

# Waits until 127.0.0.1:$1 accepts a connection; gives up after $2 seconds.
bench_wait_port() {
  local port="$1" limit="${2:-10}" start=$SECONDS
  until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
    ((SECONDS - start < limit)) || return 1
    sleep 0.05
  done
}

# Starts the server in folder $1 on port $2; sets ZANDEL_PID.
# $3 (optional): a CPU list for taskset; the server then starts confined to those cores.
# $4 (optional): more configuration keys, e.g. '"sync_writes":false'.
bench_start_zandel() {
  local dir="$1" port="$2" cpus="${3:-}" extra="${4:+,$4}"
  local launch=()
  [[ -z "$cpus" ]] || launch=(taskset -c "$cpus")
  mkdir -p "$dir"
  cat >"$dir/config.json" <<EOF
{"listen_address":"127.0.0.1","listen_port":"$port","database_path":"zandel.db","storage_directory":"storage"$extra}
EOF
  (cd "$dir" && exec "${launch[@]}" "$ZANDEL_BIN" >"$dir/stdout.log" 2>"$dir/stderr.log") &
  ZANDEL_PID=$!
  BENCH_PIDS+=("$ZANDEL_PID")
  local start=$SECONDS
  until grep -q "Zandel: http://127.0.0.1:$port" "$dir/stdout.log" 2>/dev/null; do
    kill -0 "$ZANDEL_PID" 2>/dev/null || {
      cat "$dir/stderr.log" >&2
      bench_die "server exited during start-up"
    }
    ((SECONDS - start < 20)) || bench_die "server printed no banner within 20 s"
    sleep 0.05
  done
  bench_wait_port "$port" 10 || bench_die "server does not accept connections on $port"
}

# Starts nginx with its own prefix $1 on port $2, serving $1/www; sets NGINX_PID (the master).
# $3: worker_connections (default 4096). $4 (optional): more directives for the server block.
bench_start_nginx() {
  local prefix="$1" port="$2" conns="${3:-4096}" extra="${4:-}"
  mkdir -p "$prefix/www" "$prefix/logs" "$prefix/temp"
  cat >"$prefix/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $prefix/nginx.pid;
error_log $prefix/logs/error.log warn;
worker_rlimit_nofile $((conns * 2 + 64));
events { worker_connections $conns; }
http {
  access_log off;
  default_type text/plain;
  keepalive_timeout 120s;
  keepalive_requests 100000000;
  client_body_temp_path $prefix/temp/body;
  proxy_temp_path $prefix/temp/proxy;
  fastcgi_temp_path $prefix/temp/fastcgi;
  uwsgi_temp_path $prefix/temp/uwsgi;
  scgi_temp_path $prefix/temp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $prefix/www;
    $extra
  }
}
EOF
  "$NGINX_BIN" -p "$prefix" -e "$prefix/logs/error.log" -c "$prefix/nginx.conf" \
    >"$prefix/logs/stdout.log" 2>&1 &
  NGINX_PID=$!
  BENCH_PIDS+=("$NGINX_PID")
  bench_wait_port "$port" 10 || {
    cat "$prefix/logs/error.log" >&2 || true
    bench_die "nginx does not accept connections on $port"
  }
}

# Value of field $2 (e.g. VmRSS, Threads) from /proc/$1/status, number only.
bench_status_field() {
  awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"
}

# Process $1 and its direct children (nginx: the master and its workers).
bench_tree_pids() {
  echo "$1"
  ps -o pid= --ppid "$1" || true
}

# Sum over bench_tree_pids of a numeric /proc/PID/status field (VmRSS in kB, Threads).
bench_tree_status_sum() {
  local total=0 pid value
  for pid in $(bench_tree_pids "$1"); do
    value="$(bench_status_field "$pid" "$2" 2>/dev/null)" || value=0
    total=$((total + ${value:-0}))
  done
  echo "$total"
}

bench_tree_rss_kb() {
  bench_tree_status_sum "$1" VmRSS
}

# Proportional set size (kB) summed over the tree: pages shared between processes count once
# in total, unlike the sum of their VmRSS.
bench_tree_pss_kb() {
  local total=0 pid value
  for pid in $(bench_tree_pids "$1"); do
    value="$(awk '$1 == "Pss:" { print $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null)" || value=0
    total=$((total + ${value:-0}))
  done
  echo "$total"
}

# Open descriptors summed over the tree.
bench_tree_fds() {
  local total=0 pid
  for pid in $(bench_tree_pids "$1"); do
    total=$((total + $(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)))
  done
  echo "$total"
}

# CPU time (clock ticks, user + system) used so far by process $1 and its direct children.
bench_tree_cpu_ticks() {
  local total=0 pid ticks
  for pid in $(bench_tree_pids "$1"); do
    # Fields after the parenthesised command name: utime and stime are the 12th and 13th.
    ticks="$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null | awk '{ print $12 + $13 }')" || ticks=0
    total=$((total + ${ticks:-0}))
  done
  echo "$total"
}

bench_kb_to_mib() {
  awk -v kb="$1" 'BEGIN { printf "%.1f", kb / 1024 }'
}

bench_kb_to_mb() {
  awk -v kb="$1" 'BEGIN { printf "%.1f", kb * 1024 / 1e6 }'
}

bench_ratio_percent() {
  awk -v a="$1" -v b="$2" 'BEGIN {
    if (a ~ /^[0-9.]+$/ && b ~ /^[0-9.]+$/ && b > 0) printf "%.1f", 100 * a / b; else print "n/a" }'
}

bench_machine_facts() {
  echo "machine: nproc=$(nproc), cpu=\"$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)\", kernel=$(uname -r)"
}

# Median of the numeric arguments.
bench_median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# "tid ticks" (user + system) for every thread of every process in tree $1.
bench_task_ticks() {
  local pid task
  for pid in $(bench_tree_pids "$1"); do
    for task in /proc/"$pid"/task/*; do
      sed 's/^.*) //' "$task/stat" 2>/dev/null | awk -v tid="${task##*/}" '{ print tid, $12 + $13 }' || true
    done
  done
}

# From two bench_task_ticks files ($1 before, $2 after) taken $3 seconds apart: how many threads
# ran at all, how many were busy more than a tenth of the time, and how busy each of those was.
bench_busy_threads() {
  awk -v hz="$(getconf CLK_TCK)" -v t="$3" '
    FNR == NR { before[$1] = $2; next }
    { used = $2 - before[$1]; busy = used / hz / t
      if (used > 0) { ran++; if (busy > top) top = busy }
      if (busy > 0.1) { n++; list = list sprintf(" %.0f%%", 100 * busy) } }
    END { printf "threads that ran: %d (busiest %.0f%%); busy > 10%%: %d (%s )\n", ran + 0, 100 * top, n + 0, list }' "$1" "$2"
}

# "cpuN busy total" jiffies for every core, from /proc/stat (busy excludes idle and iowait).
bench_cpu_jiffies() {
  awk '$1 ~ /^cpu[0-9]+$/ { total = 0; for (i = 2; i <= NF; i++) total += $i; print $1, total - $5 - $6, total }' /proc/stat
}

# Busy share of the cores in taskset list $3 between two bench_cpu_jiffies files $1 and $2.
bench_cpu_busy_report() {
  local cores
  cores="$(awk -v list="$3" 'BEGIN { n = split(list, parts, ","); for (i = 1; i <= n; i++) {
      if (split(parts[i], r, "-") == 2) { for (c = r[1]; c <= r[2]; c++) printf "cpu%d ", c } else printf "cpu%d ", parts[i] } }')"
  awk -v cores=" $cores" -v list="$3" '
    FNR == NR { busy[$1] = $2; total[$1] = $3; next }
    index(cores, " " $1 " ") && $3 > total[$1] { out = out sprintf(" %s %.0f%%", $1, 100 * ($2 - busy[$1]) / ($3 - total[$1])) }
    END { printf "cores %s busy:%s\n", list, out }' "$1" "$2"
}

# Drops process $1, already waited for, from the list bench_cleanup ends: its id may be reused.
bench_forget_pid() {
  local kept=() pid
  for pid in "${BENCH_PIDS[@]}"; do
    [[ "$pid" == "$1" ]] || kept+=("$pid")
  done
  BENCH_PIDS=("${kept[@]}")
}

# Adds user "bench" (quota $2 bytes, 0 for none) and a session for it to the database $1, and
# prints the cookie header that carries the session. The table keeps only the token's digest.
bench_session_cookie() {
  local db="$1" quota="${2:-0}" token digest
  token="$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')"
  digest="$(printf '%s' "$token" | sha256sum | cut -d' ' -f1)"
  sqlite3 "$db" <<EOF
.timeout 10000
INSERT INTO users (username, email, password, role, quota_bytes)
  VALUES ('bench', 'bench@example.test', 'x', 'user', $quota);
INSERT INTO sessions (token, username, role) VALUES ('$digest', 'bench', 'user');
EOF
  echo "Cookie: session_token=$token"
}

