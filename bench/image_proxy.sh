#!/usr/bin/env bash
# Usage: bench/image_proxy.sh   (root; env: ROUNDS=3 FETCHES=50 SEQUENTIAL=10 ZANDEL_BIN=...)
#
# The image proxy against a picture server in a network namespace of its own (a veth pair on
# 203.0.113.0/24, which counts as public), the server under test running in the namespace too:
#   1. added latency: SEQUENTIAL fetches of a 10 MiB picture one after another, by curl
#      directly from the picture server and by curl through the proxy; medians and difference.
#   2. memory: FETCHES fetches of that picture through the proxy at once; the server's resident
#      memory before and its peak during the burst (sampled every 20 ms), against the bound of
#      FETCHES x 15 MiB + 20 MiB (the proxy holds each picture whole before sending it); and
#      the resident memory 40 s after the last burst, once idle pool threads have retired and
#      handed the allocator's spare memory back.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ROUNDS="${ROUNDS:-3}"
FETCHES="${FETCHES:-50}"
SEQUENTIAL="${SEQUENTIAL:-10}"
[[ "$(id -u)" == 0 ]] || bench_die "network namespaces need root"
for tool in ip curl node sqlite3; do
  command -v "$tool" >/dev/null || bench_die "$tool is not installed"
done
bench_init
NS="zdbench$$"
cleanup_ns() {
  ip netns del "$NS" 2>/dev/null || true
  rm -rf "/etc/netns/$NS"
  bench_cleanup
}
trap cleanup_ns EXIT
cp "$ZANDEL_BIN" "$BENCH_TMP/zandel-bin"
ZANDEL_BIN="$BENCH_TMP/zandel-bin"

in_ns() { ip netns exec "$NS" "$@"; }
ip netns add "$NS"
in_ns ip link set lo up
in_ns ip link add zdv0 type veth peer name zdv1
in_ns ip addr add 203.0.113.1/24 dev zdv0
in_ns ip addr add 203.0.113.2/24 dev zdv1
in_ns ip link set zdv0 up
in_ns ip link set zdv1 up

# Started directly (not through the shell function), so that the recorded pid is the server's.
ip netns exec "$NS" node "$REPO_ROOT/tests/support/picture_server.mjs" 203.0.113.2 80 >"$BENCH_TMP/pictures.log" 2>&1 &
BENCH_PIDS+=($!)
for _ in $(seq 100); do grep -q ready "$BENCH_TMP/pictures.log" && break; sleep 0.05; done
grep -q ready "$BENCH_TMP/pictures.log" || bench_die "picture server did not start"

port=18080
mkdir -p "$BENCH_TMP/server"
cat >"$BENCH_TMP/server/config.json" <<CONFIG
{"listen_address":"127.0.0.1","listen_port":"$port","database_path":"zandel.db","storage_directory":"storage"}
CONFIG
(cd "$BENCH_TMP/server" && exec ip netns exec "$NS" "$ZANDEL_BIN" >stdout.log 2>stderr.log) &
SERVER_PID=$!
BENCH_PIDS+=("$SERVER_PID")
for _ in $(seq 200); do grep -q "Zandel: http" "$BENCH_TMP/server/stdout.log" 2>/dev/null && break; sleep 0.05; done
token="$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')"
digest="$(printf '%s' "$token" | sha256sum | cut -d' ' -f1)"
sqlite3 "$BENCH_TMP/server/zandel.db" "INSERT INTO users (username, email, password, role) VALUES ('pic', 'p@example.test', 'x', 'user'); INSERT INTO sessions (token, username, role) VALUES ('$digest', 'pic', 'user');"

direct_url="http://203.0.113.2/ten"
proxy_url="http://127.0.0.1:$port/api/notes/image-proxy?url=http%3A%2F%2F203.0.113.2%2Ften"
cookie="Cookie: session_token=$token"
got="$(in_ns curl -s -o /dev/null -w '%{http_code} %{size_download}' -H "$cookie" "$proxy_url")"
[[ "$got" == "200 10485760" ]] || bench_die "proxy check answered $got"

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$SERVER_PID/status"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

bench_machine_facts
echo "rounds: $ROUNDS; $SEQUENTIAL sequential fetches per side; $FETCHES at once"
for ((round = 1; round <= ROUNDS; round++)); do
  direct="$(for _ in $(seq "$SEQUENTIAL"); do in_ns curl -s -o /dev/null -w '%{time_total}\n' "$direct_url"; done | median)"
  proxied="$(for _ in $(seq "$SEQUENTIAL"); do in_ns curl -s -o /dev/null -w '%{time_total}\n' -H "$cookie" "$proxy_url"; done | median)"
  before="$(rss_kb)"
  peak="$before"
  seq "$FETCHES" | xargs -P "$FETCHES" -I{} ip netns exec "$NS" curl -s -o /dev/null -w '%{http_code}\n' -H "$cookie" "$proxy_url" >"$BENCH_TMP/burst.txt" &
  burst=$!
  while kill -0 "$burst" 2>/dev/null; do
    now="$(rss_kb)"
    ((now > peak)) && peak="$now"
    sleep 0.02
  done
  wait "$burst"
  ok="$(grep -c '^200$' "$BENCH_TMP/burst.txt" || true)"
  growth_mib="$(awk -v a="$peak" -v b="$before" 'BEGIN { printf "%.1f", (a - b) / 1024 }')"
  bound_mib=$((FETCHES * 15 + 20))
  echo "round $round: direct ${direct}s, proxied ${proxied}s, added $(awk -v p="$proxied" -v d="$direct" 'BEGIN { printf "%.1f ms (%.2fx)", (p - d) * 1000, p / d }');" \
    "burst of $FETCHES: $ok answered 200, RSS before $(bench_kb_to_mib "$before") MiB, peak $(bench_kb_to_mib "$peak") MiB," \
    "growth ${growth_mib} MiB = $(bench_ratio_percent "$growth_mib" "$bound_mib") % of ${bound_mib} MiB"
  sleep 1
done
sleep 40
echo "40 s after the last burst: RSS $(bench_kb_to_mib "$(rss_kb)") MiB"
