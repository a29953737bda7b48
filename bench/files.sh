#!/usr/bin/env bash
# Usage: bench/files.sh   (env: BIG_MIB=1024 RUNS=3 PARALLEL=8 RANGE_RUNS=20 LIST_ENTRIES=10000
#                               LIST_RUNS=20 ZIP_MIB=256 TREE_MIB=1024 ZANDEL_BIN=... NGINX_BIN=nginx)
#
# File operations measured with curl in one run, beside nginx serving the same files (hard links,
# so both read the same page-cache pages): download of one big file, PARALLEL downloads of it at
# once, a Range request for its last MiB, an upload of it as one multipart POST against a sink
# that only receives (bench/upload_sink.py, the client's own ceiling), the listing of a folder
# of LIST_ENTRIES entries against nginx's autoindex, the ZIP download of a folder of mixed files
# against `zip -r -6` of the same folder, and the paste (copy) of a TREE_MIB tree against
# `cp -r`. Measurements alternate between us and the peer; medians are reported. The server's
# resident memory is read idle (after start and after the run) and its peak per scenario
# (VmHWM, reset through /proc/PID/clear_refs before each scenario; needs root or the same user).
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

BIG_MIB="${BIG_MIB:-1024}"
RUNS="${RUNS:-3}"
PARALLEL="${PARALLEL:-8}"
RANGE_RUNS="${RANGE_RUNS:-20}"
LIST_ENTRIES="${LIST_ENTRIES:-10000}"
LIST_RUNS="${LIST_RUNS:-20}"
ZIP_MIB="${ZIP_MIB:-256}"
TREE_MIB="${TREE_MIB:-1024}"

for tool in curl sqlite3 node python3 zip sha256sum "$NGINX_BIN"; do
  command -v "$tool" >/dev/null || bench_die "$tool is not installed"
done
bench_init
CLK_TCK="$(getconf CLK_TCK)"

zandel_port="$(bench_free_port)"
bench_start_zandel "$BENCH_TMP/zandel" "$zandel_port"
sleep 1
idle_start_kb="$(bench_status_field "$ZANDEL_PID" VmRSS)"
# The peak resident memory since the last reset ("5" resets VmHWM to the current VmRSS).
reset_peak() { echo 5 >"/proc/$ZANDEL_PID/clear_refs" 2>/dev/null || true; }
peak_mib() { bench_kb_to_mib "$(bench_status_field "$ZANDEL_PID" VmHWM)"; }
MEMORY=()
# Records the peak of the scenario just measured under label $1.
note_peak() { MEMORY+=("$(printf '%-44s %8s MiB' "$1" "$(peak_mib)")"); }
nginx_port="$(bench_free_port)"
while [[ "$nginx_port" == "$zandel_port" ]]; do nginx_port="$(bench_free_port)"; done
# Debian's packaged configuration turns sendfile on; the peer gets it too, and autoindex for the
# listing folder.
bench_start_nginx "$BENCH_TMP/nginx" "$nginx_port" 4096 \
  "sendfile on; tcp_nopush on; location /big/ { autoindex on; }"

cookie="$(bench_session_cookie "$BENCH_TMP/zandel/zandel.db" 1000000000000)"

user_dir="$BENCH_TMP/zandel/storage/bench"
www="$BENCH_TMP/nginx/www"
mkdir -p "$user_dir"
chmod 755 "$BENCH_TMP/zandel" "$BENCH_TMP/zandel/storage" "$user_dir"

# The big file: pseudo-random bytes, written once per run (incompressible, so no layer below can
# shortcut it).
big_bytes=$((BIG_MIB * 1024 * 1024))
head -c "$big_bytes" /dev/urandom >"$user_dir/big.bin"
chmod 644 "$user_dir/big.bin"
ln "$user_dir/big.bin" "$www/big.bin"
cat "$user_dir/big.bin" >/dev/null

# The listing folder: empty files, one folder of hard links each side.
mkdir -p "$user_dir/big"
python3 - "$user_dir/big" "$LIST_ENTRIES" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    open(os.path.join(root, 'entry-%05d.txt' % i), 'w').close()
PY
cp -al "$user_dir/big" "$www/big"

# The paste tree: folders of ten 4 MiB files and 160 files of 64 KiB (50 MiB a folder), the
# rest in one file; random bytes.
python3 - "$user_dir/tree" "$TREE_MIB" <<'PY'
import os, sys
root, total = sys.argv[1], int(sys.argv[2]) << 20
written, folder = 0, 0
while total - written >= 50 << 20:
    path = os.path.join(root, 'd%02d' % folder)
    os.makedirs(path)
    for i in range(10):
        with open(os.path.join(path, 'big%02d.bin' % i), 'wb') as f:
            f.write(os.urandom(4 << 20))
    for i in range(160):
        with open(os.path.join(path, 's%03d.bin' % i), 'wb') as f:
            f.write(os.urandom(64 << 10))
    written += 50 << 20
    folder += 1
os.makedirs(root, exist_ok=True)
with open(os.path.join(root, 'rest.bin'), 'wb') as f:
    f.write(os.urandom(total - written))
PY
tree_bytes="$(find "$user_dir/tree" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')"
tree_files="$(find "$user_dir/tree" -type f | wc -l)"
find "$user_dir/tree" -type f -exec cat {} + >/dev/null

# The ZIP folder: a third source-like text, a third incompressible, a third of mixed blocks.
python3 "$BENCH_DIR/mixed_tree.py" "$user_dir/mixed" "$ZIP_MIB"
mixed_bytes="$(find "$user_dir/mixed" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')"
mixed_files="$(find "$user_dir/mixed" -type f | wc -l)"

base="http://127.0.0.1:$zandel_port"
ours_big="$base/api/files/download?name=big.bin"
nginx_big="http://127.0.0.1:$nginx_port/big.bin"
ours_list="$base/api/files?sub_dir=big"
nginx_list="http://127.0.0.1:$nginx_port/big/"
ours_zip="$base/api/files/download?name=mixed"

expect() {
  local want="$1" url="$2"
  shift 2
  local got
  got="$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "$@" "$url")"
  [[ "$got" == "$want" ]] || bench_die "$url answered '$got', expected '$want'"
  echo "check: $url -> $got"
}
expect "200 $big_bytes" "$ours_big" -H "$cookie"
expect "200 $big_bytes" "$nginx_big"
cmp <(curl -s -H "$cookie" "$ours_big" | sha256sum) <(sha256sum <"$user_dir/big.bin") ||
  bench_die "download differs from the file"
range="bytes=$((big_bytes - 1048576))-$((big_bytes - 1))"
expect "206 1048576" "$ours_big" -H "$cookie" -H "Range: $range"
expect "206 1048576" "$nginx_big" -H "Range: $range"
listed="$(curl -s -H "$cookie" "$ours_list" | grep -o 'entry-' | wc -l)"
[[ "$listed" == "$LIST_ENTRIES" ]] || bench_die "our listing shows $listed entries, not $LIST_ENTRIES"
listed="$(curl -s "$nginx_list" | grep -o '<a href="entry-' | wc -l)"
[[ "$listed" == "$LIST_ENTRIES" ]] || bench_die "nginx listing shows $listed entries, not $LIST_ENTRIES"
curl -s -H "$cookie" -o "$BENCH_TMP/check.zip" "$ours_zip"
python3 - "$BENCH_TMP/check.zip" "$mixed_files" "$mixed_bytes" <<'PY' || bench_die "ZIP check failed"
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
names = [i for i in z.infolist() if not i.is_dir()]
assert len(names) == int(sys.argv[2]), (len(names), sys.argv[2])
assert sum(i.file_size for i in names) == int(sys.argv[3])
assert z.testzip() is None
print("check: ZIP download holds %d files, %d bytes, CRCs good" % (len(names), int(sys.argv[3])))
PY
rm -f "$BENCH_TMP/check.zip"

bench_machine_facts
echo "curl: $(curl --version | head -1 | cut -d' ' -f1-2), nginx: $("$NGINX_BIN" -v 2>&1 | cut -d/ -f2), zip: $(zip -v | sed -n 2p | awk '{ print $4 }')"
echo "big file: $BIG_MIB MiB of /dev/urandom; runs: $RUNS; parallel: $PARALLEL"
echo

mbps() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1e6 }'; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.4f", b - a }'; }
cores_busy() { awk -v a="$1" -v b="$2" -v t="$3" -v hz="$CLK_TCK" 'BEGIN { printf "%.2f", (b - a) / hz / t }'; }
# Prints one summary line: label, ours, peer, unit, ratio, goal.
row() {
  printf '%-44s %10s %10s %-5s %7s%%  %s\n' "$1" "$2" "$3" "$4" "$(bench_ratio_percent "$2" "$3")" "$5"
}
SUMMARY=()

# Downloads $1 once with curl (more curl options after it); prints bytes/s.
speed() {
  local url="$1"
  shift
  curl -s -o /dev/null -w '%{speed_download}' "$@" "$url"
}

reset_peak
echo "== 1. one download of big.bin (MB/s)"
ours_all=() nginx_all=() ceiling_all=()
# The ceiling: node writing the same amount from one buffer into a loopback socket, read by curl.
ceiling_port="$(bench_free_port)"
# shellcheck disable=SC2016 # the template literal is node's, not the shell's
node -e '
const size = Number(process.argv[1]);
const chunk = Buffer.alloc(1 << 20, 7);
require("net").createServer((s) => {
  s.once("data", () => {
    s.write(`HTTP/1.1 200 OK\r\nContent-Length: ${size}\r\nConnection: close\r\n\r\n`);
    let left = size;
    const pump = () => {
      while (left > 0) { left -= chunk.length; if (!s.write(chunk)) return s.once("drain", pump); }
      s.end();
    };
    pump();
  });
}).listen(Number(process.argv[2]), "127.0.0.1");' "$big_bytes" "$ceiling_port" &
BENCH_PIDS+=("$!")
bench_wait_port "$ceiling_port" 10 || bench_die "loopback ceiling server did not start"
for ((run = 1; run <= RUNS; run++)); do
  before="$(bench_tree_cpu_ticks "$ZANDEL_PID")" start="$(now)"
  ours="$(speed "$ours_big" -H "$cookie")"
  busy="$(cores_busy "$before" "$(bench_tree_cpu_ticks "$ZANDEL_PID")" "$(since "$start")")"
  peer="$(speed "$nginx_big")"
  ceiling="$(speed "http://127.0.0.1:$ceiling_port/")"
  printf 'run %d: ours %8s (server %s cores busy)  nginx %8s  node loopback %8s\n' "$run" \
    "$(mbps "$ours")" "$busy" "$(mbps "$peer")" "$(mbps "$ceiling")"
  ours_all+=("$(mbps "$ours")") nginx_all+=("$(mbps "$peer")") ceiling_all+=("$(mbps "$ceiling")")
done
note_peak "1 download of ${BIG_MIB} MiB"
SUMMARY+=("$(row "1 download of ${BIG_MIB} MiB (MB/s)" "$(bench_median "${ours_all[@]}")" \
  "$(bench_median "${nginx_all[@]}")" MB/s "goal >= 100%; node loopback $(bench_median "${ceiling_all[@]}")")")
echo

reset_peak
echo "== 2. $PARALLEL parallel downloads of big.bin (aggregate MB/s)"
# Starts PARALLEL curl processes on $1 (more options after it) and waits for all; prints MB/s.
parallel_rate() {
  local url="$1"
  shift
  local pids=() i start elapsed
  start="$(now)"
  for ((i = 0; i < PARALLEL; i++)); do
    curl -s -o /dev/null "$@" "$url" &
    pids+=("$!")
  done
  for i in "${pids[@]}"; do wait "$i" || bench_die "a parallel download failed"; done
  elapsed="$(since "$start")"
  awk -v b="$((big_bytes * PARALLEL))" -v t="$elapsed" 'BEGIN { printf "%.1f", b / t / 1e6 }'
}
ours_all=() nginx_all=()
for ((run = 1; run <= RUNS; run++)); do
  before="$(bench_tree_cpu_ticks "$ZANDEL_PID")"
  ours="$(parallel_rate "$ours_big" -H "$cookie")"
  after="$(bench_tree_cpu_ticks "$ZANDEL_PID")"
  ours_cpu="$(awk -v a="$before" -v b="$after" -v hz="$CLK_TCK" 'BEGIN { printf "%.2f", (b - a) / hz }')"
  before="$(bench_tree_cpu_ticks "$NGINX_PID")"
  peer="$(parallel_rate "$nginx_big")"
  after="$(bench_tree_cpu_ticks "$NGINX_PID")"
  peer_cpu="$(awk -v a="$before" -v b="$after" -v hz="$CLK_TCK" 'BEGIN { printf "%.2f", (b - a) / hz }')"
  printf 'run %d: ours %8s (server CPU %s s)  nginx %8s (CPU %s s)\n' "$run" "$ours" "$ours_cpu" "$peer" "$peer_cpu"
  ours_all+=("$ours") nginx_all+=("$peer")
done
note_peak "$PARALLEL parallel downloads"
SUMMARY+=("$(row "$PARALLEL parallel downloads, aggregate (MB/s)" "$(bench_median "${ours_all[@]}")" \
  "$(bench_median "${nginx_all[@]}")" MB/s "goal >= 100%")")
echo

reset_peak
echo "== 3. Range request for the last MiB (ms, median of $RANGE_RUNS)"
ms() { awk -v s="$1" 'BEGIN { printf "%.3f", s * 1000 }'; }
ours_all=() nginx_all=()
for ((run = 1; run <= RANGE_RUNS; run++)); do
  ours_all+=("$(ms "$(curl -s -o /dev/null -w '%{time_total}' -H "$cookie" -H "Range: $range" "$ours_big")")")
  nginx_all+=("$(ms "$(curl -s -o /dev/null -w '%{time_total}' -H "Range: $range" "$nginx_big")")")
done
echo "ours:  ${ours_all[*]}"
echo "nginx: ${nginx_all[*]}"
note_peak "Range requests"
SUMMARY+=("$(row "Range, last 1 MiB of ${BIG_MIB} MiB (ms)" "$(bench_median "${ours_all[@]}")" \
  "$(bench_median "${nginx_all[@]}")" ms "goal < 5 ms")")
echo

echo "== 4. upload of big.bin as one multipart POST (MB/s; peer: a sink that only receives)"
# The peer: curl sending the same POST to a server that reads the body into one 4 MiB buffer
# and answers 200, the fastest any receiver can be; what is left is the client's own cost.
sink_port="$(bench_free_port)"
python3 "$(dirname "${BASH_SOURCE[0]}")/upload_sink.py" "$sink_port" &
BENCH_PIDS+=("$!")
bench_wait_port "$sink_port" 10 || bench_die "upload sink did not start"
# Uploads big.bin once to $1 as file name $2 (more curl options after them); prints
# "status bytes/s". The server's resident memory is sampled meanwhile into $BENCH_TMP/rss.max.
upload() {
  local url="$1" name="$2" max=0 rss pid
  shift 2
  curl -s -o /dev/null -w '%{http_code} %{speed_upload}' "$@" \
    -F "files=@$user_dir/big.bin;filename=$name" "$url" >"$BENCH_TMP/upload.out" &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    rss="$(bench_status_field "$ZANDEL_PID" VmRSS)"
    ((rss > max)) && max=$rss
    sleep 0.02
  done
  wait "$pid" || bench_die "curl upload failed"
  echo "$max" >"$BENCH_TMP/rss.max"
  cat "$BENCH_TMP/upload.out"
}
ours_all=() sink_all=() growth_all=()
for ((run = 1; run <= RUNS; run++)); do
  rss_before="$(bench_status_field "$ZANDEL_PID" VmRSS)"
  reset_peak
  before="$(bench_tree_cpu_ticks "$ZANDEL_PID")" start="$(now)"
  out="$(upload "$base/api/files/upload" "up-$run.bin" -H "$cookie")"
  busy="$(cores_busy "$before" "$(bench_tree_cpu_ticks "$ZANDEL_PID")" "$(since "$start")")"
  [[ "${out%% *}" == 200 ]] || bench_die "upload answered ${out%% *}"
  hwm="$(bench_status_field "$ZANDEL_PID" VmHWM)"
  sampled="$(cat "$BENCH_TMP/rss.max")"
  stored="$(stat -c %s "$user_dir/up-$run.bin")"
  [[ "$stored" == "$big_bytes" ]] || bench_die "uploaded file has $stored bytes"
  rm -f "$user_dir/up-$run.bin"
  peer="$(upload "http://127.0.0.1:$sink_port/" "up-$run.bin")"
  [[ "${peer%% *}" == 200 ]] || bench_die "the sink answered ${peer%% *}"
  growth="$(bench_kb_to_mib "$((hwm - rss_before))")"
  printf 'run %d: ours %8s MB/s (server %s cores busy; RSS %s MiB before, peak %s MiB, sampled max %s MiB: growth %s MiB)  sink %8s MB/s\n' \
    "$run" "$(mbps "${out#* }")" "$busy" "$(bench_kb_to_mib "$rss_before")" \
    "$(bench_kb_to_mib "$hwm")" "$(bench_kb_to_mib "$sampled")" "$growth" "$(mbps "${peer#* }")"
  ours_all+=("$(mbps "${out#* }")") sink_all+=("$(mbps "${peer#* }")") growth_all+=("$growth")
done
note_peak "upload of ${BIG_MIB} MiB"
SUMMARY+=("$(row "upload of ${BIG_MIB} MiB (MB/s)" "$(bench_median "${ours_all[@]}")" \
  "$(bench_median "${sink_all[@]}")" MB/s "goal >= 1000 MB/s; peer: receive-only sink; RSS growth $(bench_median "${growth_all[@]}") MiB (goal < 20)")")
echo

reset_peak
echo "== 5. listing of a folder of $LIST_ENTRIES entries (ms, median of $LIST_RUNS)"
ours_all=() nginx_all=()
for ((run = 1; run <= LIST_RUNS; run++)); do
  ours_all+=("$(ms "$(curl -s -o /dev/null -w '%{time_total}' -H "$cookie" "$ours_list")")")
  nginx_all+=("$(ms "$(curl -s -o /dev/null -w '%{time_total}' "$nginx_list")")")
done
echo "ours:  ${ours_all[*]}"
echo "nginx: ${nginx_all[*]}"
echo "sizes: ours $(curl -s -H "$cookie" "$ours_list" | wc -c) B JSON, nginx $(curl -s "$nginx_list" | wc -c) B HTML"
note_peak "listing of $LIST_ENTRIES entries"
SUMMARY+=("$(row "listing of $LIST_ENTRIES entries (ms)" "$(bench_median "${ours_all[@]}")" \
  "$(bench_median "${nginx_all[@]}")" ms "goal < 30 ms; lower is better")")
echo

reset_peak
echo "== 6. ZIP of a folder of $mixed_files mixed files, $mixed_bytes bytes (MB/s of input)"
ours_all=() zip_all=()
for ((run = 1; run <= RUNS; run++)); do
  before="$(bench_tree_cpu_ticks "$ZANDEL_PID")" start="$(now)"
  seconds="$(curl -s -o /dev/null -w '%{time_total}' -H "$cookie" "$ours_zip")"
  busy="$(cores_busy "$before" "$(bench_tree_cpu_ticks "$ZANDEL_PID")" "$(since "$start")")"
  ours="$(awk -v b="$mixed_bytes" -v t="$seconds" 'BEGIN { printf "%.1f", b / t / 1e6 }')"
  start="$(now)"
  (cd "$user_dir" && zip -r -6 -q - mixed >/dev/null)
  peer="$(awk -v b="$mixed_bytes" -v t="$(since "$start")" 'BEGIN { printf "%.1f", b / t / 1e6 }')"
  printf 'run %d: ours %7s (server %s cores busy)  zip -r -6 %7s\n' "$run" "$ours" "$busy" "$peer"
  ours_all+=("$ours") zip_all+=("$peer")
done
# One core's deflate rate at level 6 over the same bytes (zlib through Python, compression only).
zlib_rate="$(python3 - "$user_dir/mixed" <<'PY'
import os, sys, time, zlib
total, spent = 0, 0.0
for folder, _, files in os.walk(sys.argv[1]):
    for name in files:
        data = open(os.path.join(folder, name), 'rb').read()
        start = time.perf_counter()
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        c.compress(data)
        c.flush()
        spent += time.perf_counter() - start
        total += len(data)
print("%.1f" % (total / spent / 1e6))
PY
)"
echo "one zlib core, level 6, same input: $zlib_rate MB/s"
SUMMARY+=("$(row "ZIP download, level 6 (MB/s of input)" "$(bench_median "${ours_all[@]}")" \
  "$(bench_median "${zip_all[@]}")" MB/s "peer zip -r -6; zlib core $zlib_rate")")
echo

note_peak "ZIP download"

reset_peak
echo "== 7. paste (copy) of a tree of $tree_files files, $tree_bytes bytes, against cp -r (MB/s)"
ours_all=() cp_all=()
for ((run = 1; run <= RUNS; run++)); do
  before="$(bench_tree_cpu_ticks "$ZANDEL_PID")" start="$(now)"
  out="$(curl -s -o /dev/null -w '%{http_code} %{time_total}' -H "$cookie" \
    -H 'Content-Type: application/json' \
    -d "{\"action\":\"copy\",\"source\":\"\",\"dest\":\"pasted-$run\",\"names\":[\"tree\"]}" \
    "$base/api/files/paste")"
  busy="$(cores_busy "$before" "$(bench_tree_cpu_ticks "$ZANDEL_PID")" "$(since "$start")")"
  [[ "${out%% *}" == 200 ]] || bench_die "paste answered ${out%% *}"
  copied="$(find "$user_dir/pasted-$run" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')"
  [[ "$copied" == "$tree_bytes" ]] || bench_die "the pasted tree holds $copied bytes"
  ours="$(awk -v b="$tree_bytes" -v t="${out#* }" 'BEGIN { printf "%.1f", b / t / 1e6 }')"
  rm -rf "$user_dir/pasted-$run"
  start="$(now)"
  cp -r "$user_dir/tree" "$user_dir/cp-$run"
  peer="$(awk -v b="$tree_bytes" -v t="$(since "$start")" 'BEGIN { printf "%.1f", b / t / 1e6 }')"
  rm -rf "$user_dir/cp-$run"
  printf 'run %d: ours %8s MB/s (server %s cores busy)  cp -r %8s MB/s\n' "$run" "$ours" "$busy" "$peer"
  ours_all+=("$ours") cp_all+=("$peer")
done
note_peak "paste of ${TREE_MIB} MiB tree"
SUMMARY+=("$(row "paste (copy) of ${TREE_MIB} MiB tree (MB/s)" "$(bench_median "${ours_all[@]}")" \
  "$(bench_median "${cp_all[@]}")" MB/s "goal >= 90% of cp -r")")
echo

sleep 2
idle_end_kb="$(bench_status_field "$ZANDEL_PID" VmRSS)"
# The pools' threads retire after 30 idle seconds and hand their memory back.
sleep "${SETTLE_SECONDS:-33}"
idle_settled_kb="$(bench_status_field "$ZANDEL_PID" VmRSS)"
echo "== memory of the server (VmRSS idle; VmHWM peak per scenario)"
printf '%-44s %8s MiB\n' "idle after start" "$(bench_kb_to_mib "$idle_start_kb")"
printf '%-44s %8s MiB\n' "idle 2 s after the run" "$(bench_kb_to_mib "$idle_end_kb")"
printf '%-44s %8s MiB\n' "idle ${SETTLE_SECONDS:-33} s after the run" "$(bench_kb_to_mib "$idle_settled_kb")"
printf '%s\n' "${MEMORY[@]}"
echo

echo "== summary (medians; peer; ratio ours/peer: for ms figures above 100% means slower)"
printf '%-44s %10s %10s %-5s %8s  %s\n' measure ours peer unit ratio goal
printf '%s\n' "${SUMMARY[@]}"
