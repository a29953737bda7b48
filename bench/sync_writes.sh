#!/usr/bin/env bash
# Usage: bench/sync_writes.sh   (env: BIG_MIB=1024 SMALL_FILES=1000 SMALL_KIB=4 RUNS=3 ZANDEL_BIN=...)
#
# What durable uploads cost: two servers, one with the default sync_writes (every upload's file
# is flushed before it is renamed into place, and its folder after) and one with
# "sync_writes": false, each receive an upload of one BIG_MIB file (one curl -F POST) and
# SMALL_FILES files of SMALL_KIB each, one POST per file over one keep-alive connection as the
# web client sends them. The peer is the disk's own floor for the same durability: Python
# writing the same bytes to a temporary file, fsync, rename, fsync of the folder. The page
# cache is flushed (sync) before every measurement, so no run pays for the write-back of
# another. Medians of RUNS with the spread (min-max).
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

BIG_MIB="${BIG_MIB:-1024}"
SMALL_FILES="${SMALL_FILES:-1000}"
SMALL_KIB="${SMALL_KIB:-4}"
RUNS="${RUNS:-3}"

for tool in curl sqlite3 node python3; do
  command -v "$tool" >/dev/null || bench_die "$tool is not installed"
done
bench_init

synced_port="$(bench_free_port)"
bench_start_zandel "$BENCH_TMP/synced" "$synced_port"
cached_port="$(bench_free_port)"
while [[ "$cached_port" == "$synced_port" ]]; do cached_port="$(bench_free_port)"; done
bench_start_zandel "$BENCH_TMP/cached" "$cached_port" "" '"sync_writes":false'
synced_cookie="$(bench_session_cookie "$BENCH_TMP/synced/zandel.db" 0)"
cached_cookie="$(bench_session_cookie "$BENCH_TMP/cached/zandel.db" 0)"
mkdir -p "$BENCH_TMP/synced/storage/bench" "$BENCH_TMP/cached/storage/bench" "$BENCH_TMP/floor"

big="$BENCH_TMP/big.bin"
head -c "$((BIG_MIB * 1024 * 1024))" /dev/urandom >"$big"
cat "$big" >/dev/null

bench_machine_facts
echo "storage: $(df -T "$BENCH_TMP" | awk 'NR == 2 { print $2 " on " $1 }'); runs: $RUNS"
echo

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.4f", b - a }'; }
spread() { printf '%s\n' "$@" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%s-%s", lo, hi }'; }
rate() { awk -v n="$1" -v t="$2" 'BEGIN { printf "%.1f", n / t }'; }

# Uploads the big file to the server on port $1 with cookie $2; prints seconds.
upload_big() {
  local out
  out="$(curl -s -o /dev/null -w '%{http_code} %{time_total}' -H "$2" \
    -F "files=@$big;filename=big.bin" "http://127.0.0.1:$1/api/files/upload")"
  [[ "${out%% *}" == 200 ]] || bench_die "upload answered ${out%% *}"
  echo "${out#* }"
}

# Uploads SMALL_FILES files of SMALL_KIB to folder $3 of the server on port $1, cookie $2, one
# POST each over one connection; prints seconds.
upload_small() {
  node - "$1" "$2" "$3" "$SMALL_FILES" "$SMALL_KIB" <<'JS'
const http = require("http");
const [port, cookie, folder, count, kib] = process.argv.slice(2);
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
const boundary = "benchBoundary";
const data = Buffer.alloc(Number(kib) * 1024, 7);
const post = (i) => new Promise((resolve, reject) => {
  const body = Buffer.concat([
    Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="paths_0"\r\n\r\n\r\n` +
      `--${boundary}\r\nContent-Disposition: form-data; name="files"; filename="f${i}.bin"\r\n\r\n`),
    data, Buffer.from(`\r\n--${boundary}--\r\n`)]);
  const request = http.request({ host: "127.0.0.1", port, agent, method: "POST",
    path: `/api/files/upload?sub_dir=${folder}`,
    headers: { Cookie: cookie.replace(/^Cookie: /, ""), "Content-Length": body.length,
      "Content-Type": `multipart/form-data; boundary=${boundary}` } }, (response) => {
    response.resume();
    response.on("end", () => response.statusCode === 200 ? resolve() : reject(new Error(`status ${response.statusCode}`)));
  });
  request.on("error", reject);
  request.end(body);
});
(async () => {
  const start = process.hrtime.bigint();
  for (let i = 0; i < Number(count); i++) await post(i);
  console.log((Number(process.hrtime.bigint() - start) / 1e9).toFixed(4));
  agent.destroy();
})().catch((error) => { console.error(error.message); process.exit(1); });
JS
}

# The floor: the same files written durably by Python in folder $1 ("big" or "small"); prints
# seconds.
floor() {
  python3 - "$BENCH_TMP/floor" "$1" "$big" "$SMALL_FILES" "$SMALL_KIB" <<'PY'
import os, shutil, sys, time
root, kind, big, count, kib = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
def durable(folder_fd, name, chunks):
    temp = ".tmp-" + name
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644, dir_fd=folder_fd)
    for chunk in chunks:
        os.write(fd, chunk)
    os.fsync(fd)
    os.close(fd)
    os.rename(temp, name, src_dir_fd=folder_fd, dst_dir_fd=folder_fd)
    os.fsync(folder_fd)
folder = os.path.join(root, kind)
os.makedirs(folder, exist_ok=True)
folder_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
start = time.perf_counter()
if kind == "big":
    with open(big, "rb") as source:
        durable(folder_fd, "big.bin", iter(lambda: source.read(1 << 20), b""))
else:
    data = b"\x07" * (kib * 1024)
    for i in range(count):
        durable(folder_fd, "f%d.bin" % i, [data])
print("%.4f" % (time.perf_counter() - start))
os.close(folder_fd)
shutil.rmtree(folder)
PY
}

clean() {
  rm -rf "$BENCH_TMP/synced/storage/bench/"* "$BENCH_TMP/cached/storage/bench/"*
  sync
}

big_mb="$(awk -v m="$BIG_MIB" 'BEGIN { printf "%.1f", m * 1048576 / 1e6 }')"
echo "== 1. upload of one $BIG_MIB MiB file (MB/s)"
synced_all=() cached_all=() floor_all=()
for ((run = 1; run <= RUNS; run++)); do
  clean
  synced="$(rate "$big_mb" "$(upload_big "$synced_port" "$synced_cookie")")"
  clean
  cached="$(rate "$big_mb" "$(upload_big "$cached_port" "$cached_cookie")")"
  clean
  peer="$(rate "$big_mb" "$(floor big)")"
  printf 'run %d: synced %8s  cached %8s  python write+fsync %8s\n' "$run" "$synced" "$cached" "$peer"
  synced_all+=("$synced") cached_all+=("$cached") floor_all+=("$peer")
done
echo

echo "== 2. upload of $SMALL_FILES files of $SMALL_KIB KiB, one POST each (files/s)"
small_synced=() small_cached=() small_floor=()
for ((run = 1; run <= RUNS; run++)); do
  clean
  synced="$(rate "$SMALL_FILES" "$(upload_small "$synced_port" "$synced_cookie" "run$run")")"
  clean
  cached="$(rate "$SMALL_FILES" "$(upload_small "$cached_port" "$cached_cookie" "run$run")")"
  clean
  peer="$(rate "$SMALL_FILES" "$(floor small)")"
  printf 'run %d: synced %8s  cached %8s  python write+fsync %8s\n' "$run" "$synced" "$cached" "$peer"
  small_synced+=("$synced") small_cached+=("$cached") small_floor+=("$peer")
done
echo

echo "== summary (median of $RUNS, spread min-max)"
printf '%-36s %-22s %-22s %-22s\n' measure "synced (default)" "sync_writes false" "floor: write+fsync"
printf '%-36s %-22s %-22s %-22s\n' "upload of $BIG_MIB MiB (MB/s)" \
  "$(bench_median "${synced_all[@]}") ($(spread "${synced_all[@]}"))" \
  "$(bench_median "${cached_all[@]}") ($(spread "${cached_all[@]}"))" \
  "$(bench_median "${floor_all[@]}") ($(spread "${floor_all[@]}"))"
printf '%-36s %-22s %-22s %-22s\n' "$SMALL_FILES x $SMALL_KIB KiB uploads (files/s)" \
  "$(bench_median "${small_synced[@]}") ($(spread "${small_synced[@]}"))" \
  "$(bench_median "${small_cached[@]}") ($(spread "${small_cached[@]}"))" \
  "$(bench_median "${small_floor[@]}") ($(spread "${small_floor[@]}"))"
