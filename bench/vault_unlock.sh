#!/usr/bin/env bash
# Usage: bench/vault_unlock.sh   (env: DURATION=10 ROUNDS=3 CONCURRENCY=64 USERS=3000
#                                 SERVER_CPUS=0,1 LOAD_CPUS=2-5 PROBE_CPUS=6-7 ZANDEL_BIN=...)
#
# Vault unlocks, measured in one run, ROUNDS times over:
#   1. PBKDF2 bound: 200,000-iteration derivations per second of bench/vault/pbkdf2_rate.c on as
#      many threads as SERVER_CPUS has cores, confined to them and at the password pool's
#      niceness (10): the most unlocks those threads could do if they did nothing else. On a
#      shared machine a niceness-0 bound would measure the priority, not the server.
#   2. unlocks per second: a server confined to SERVER_CPUS, driven by
#      bench/vault_unlock_load.mjs on LOAD_CPUS with CONCURRENCY unlocks in flight, each request
#      for the next of USERS users (the limiter allows ten attempts a minute per user); the ratio
#      to the bound. The machine may be shared: both are also given per CPU second their
#      process used (the server's from /proc over the measured window), and that ratio says
#      how much of the server's CPU time the derivations get.
#   3. GET /api/version latency (bench/latency_probe.mjs on PROBE_CPUS: one request at a time,
#      5 ms apart, so the probe itself takes no share of the server's cores), idle and while the
#      unlocks run: key derivation must not delay the I/O threads.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DURATION="${DURATION:-10}"
ROUNDS="${ROUNDS:-3}"
CONCURRENCY="${CONCURRENCY:-64}"
USERS="${USERS:-3000}"
SERVER_CPUS="${SERVER_CPUS:-0,1}"
LOAD_CPUS="${LOAD_CPUS:-2-5}"
PROBE_CPUS="${PROBE_CPUS:-6-7}"

for tool in node cc taskset sqlite3 curl; do
  command -v "$tool" >/dev/null || bench_die "$tool is not installed"
done
bench_init
cp "$ZANDEL_BIN" "$BENCH_TMP/zandel-bin"
ZANDEL_BIN="$BENCH_TMP/zandel-bin"
cc -O2 -Wall -Wextra -pthread -o "$BENCH_TMP/pbkdf2_rate" "$BENCH_DIR/vault/pbkdf2_rate.c" -lcrypto ||
  bench_die "cannot build pbkdf2_rate (OpenSSL development files missing?)"
server_threads="$(taskset -c "$SERVER_CPUS" nproc)"

port="$(bench_free_port)"
bench_start_zandel "$BENCH_TMP/server" "$port" "$SERVER_CPUS"
SERVER_PID="$ZANDEL_PID"

# USERS users, each with a session and the same vault (one salt and verifier for all: the cost
# of an unlock does not depend on them).
node -e '
const { createHash, pbkdf2Sync, randomBytes } = require("node:crypto");
const users = Number(process.argv[1]);
const salt = randomBytes(16);
const verifier = createHash("sha256").update(pbkdf2Sync("vault-password", salt, 200000, 32, "sha256")).digest("hex");
const tokens = [];
let sql = "BEGIN;\n";
for (let i = 0; i < users; i++) {
  const token = randomBytes(32).toString("hex");
  tokens.push(token);
  const digest = createHash("sha256").update(token).digest("hex");
  sql += `INSERT INTO users (username, email, password, role) VALUES (\x27v${i}\x27, \x27v@example.test\x27, \x27x\x27, \x27user\x27);\n`;
  sql += `INSERT INTO sessions (token, username, role) VALUES (\x27${digest}\x27, \x27v${i}\x27, \x27user\x27);\n`;
  sql += `INSERT INTO note_vaults (username, salt, verifier, iterations) VALUES (\x27v${i}\x27, x\x27${salt.toString("hex")}\x27, x\x27${verifier}\x27, 200000);\n`;
}
sql += "COMMIT;\n";
require("node:fs").writeFileSync(process.argv[2], sql);
require("node:fs").writeFileSync(process.argv[3], tokens.join("\n") + "\n");
' "$USERS" "$BENCH_TMP/users.sql" "$BENCH_TMP/tokens.txt"
sqlite3 "$BENCH_TMP/server/zandel.db" <"$BENCH_TMP/users.sql"
token="$(head -1 "$BENCH_TMP/tokens.txt")"
got="$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: session_token=$token" --data '{"password":"vault-password"}' "http://127.0.0.1:$port/api/notes/vault/unlock")"
[[ "$got" == 200 ]] || bench_die "unlock check answered $got"
got="$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: session_token=$token" --data '{"password":"wrong-password"}' "http://127.0.0.1:$port/api/notes/vault/unlock")"
[[ "$got" == 403 ]] || bench_die "wrong-password check answered $got"

bench_machine_facts
echo "server on cores $SERVER_CPUS ($server_threads), load on $LOAD_CPUS, probe on $PROBE_CPUS; $CONCURRENCY unlocks in flight, $USERS users; ${DURATION} s per phase, $ROUNDS rounds"

probe() {
  taskset -c "$PROBE_CPUS" node "$BENCH_DIR/latency_probe.mjs" "$port" /api/version "$DURATION" >"$1"
  sed -n 's/.*p99_ms=\([0-9.]*\).*/\1/p' "$1"
}

for ((round = 1; round <= ROUNDS; round++)); do
  taskset -c "$SERVER_CPUS" nice -n 10 "$BENCH_TMP/pbkdf2_rate" "$server_threads" "$DURATION" >"$BENCH_TMP/bound.txt"
  bound="$(sed -n 's/^derivations_per_second=\([0-9.]*\).*/\1/p' "$BENCH_TMP/bound.txt")"
  bound_cpu="$(sed -n 's/.*derivations_per_cpu_second=\([0-9.]*\).*/\1/p' "$BENCH_TMP/bound.txt")"
  idle_p99="$(probe "$BENCH_TMP/idle.txt")"
  taskset -c "$LOAD_CPUS" node "$BENCH_DIR/vault_unlock_load.mjs" "$port" "$BENCH_TMP/tokens.txt" \
    "$CONCURRENCY" "$DURATION" 2 >"$BENCH_TMP/load.txt" &
  load_pid=$!
  BENCH_PIDS+=("$load_pid")
  sleep 2
  ticks_before="$(awk '{ print $14 + $15 }' "/proc/$SERVER_PID/stat")"
  busy_p99="$(probe "$BENCH_TMP/busy.txt")"
  ticks_after="$(awk '{ print $14 + $15 }' "/proc/$SERVER_PID/stat")"
  wait "$load_pid"
  result="$(grep '^RESULT' "$BENCH_TMP/load.txt")"
  rate="$(sed -n 's/.*unlocks_per_second=\([0-9.]*\).*/\1/p' <<<"$result")"
  server_cpu="$(awk -v t="$((ticks_after - ticks_before))" -v hz="$(getconf CLK_TCK)" -v d="$DURATION" 'BEGIN { printf "%.2f", t / hz / d }')"
  rate_cpu="$(awk -v r="$rate" -v c="$server_cpu" 'BEGIN { if (c > 0) printf "%.2f", r / c; else print "n/a" }')"
  echo "round $round: PBKDF2 bound $bound/s ($bound_cpu per CPU s); unlocks $rate/s ($(bench_ratio_percent "$rate" "$bound") % of the bound)," \
    "server busy $server_cpu cores, $rate_cpu unlocks per CPU s ($(bench_ratio_percent "$rate_cpu" "$bound_cpu") % of the bound's); $result;" \
    "GET /api/version p99 idle ${idle_p99} ms, during unlocks ${busy_p99} ms"
done
