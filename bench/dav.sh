#!/usr/bin/env bash
# Usage: bench/dav.sh   (env: BIG_MIB=1024 RUNS=3 LIST_ENTRIES=10000 LIST_RUNS=20
#                             ZANDEL_BIN=... NGINX_BIN=nginx)
#
# The file-access protocol at /dav/ against the JSON API's own routes in the same run, and PUT
# also against nginx's dav module: PUT of a BIG_MIB file against the multipart upload and
# nginx's PUT, GET of it against the download route, and PROPFIND (Depth 1) of a folder of
# LIST_ENTRIES entries against the listing route. Each round runs every contender once, in turn;
# medians are reported with the range. Writes are not synced (sync_writes false), as nginx does
# not sync either.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

BIG_MIB="${BIG_MIB:-1024}"
RUNS="${RUNS:-3}"
LIST_ENTRIES="${LIST_ENTRIES:-10000}"
LIST_RUNS="${LIST_RUNS:-20}"

for tool in curl sqlite3 python3 sha256sum "$NGINX_BIN"; do
  command -v "$tool" >/dev/null || bench_die "$tool is not installed"
done
bench_init
bench_machine_facts

zandel_port="$(bench_free_port)"
bench_start_zandel "$BENCH_TMP/zandel" "$zandel_port" "" '"sync_writes":false'
nginx_port="$(bench_free_port)"
while [[ "$nginx_port" == "$zandel_port" ]]; do nginx_port="$(bench_free_port)"; done
bench_start_nginx "$BENCH_TMP/nginx" "$nginx_port" 4096 \
  "client_max_body_size 0; location /dav/ { dav_methods PUT DELETE MKCOL COPY MOVE; create_full_put_path on; }"
mkdir -p "$BENCH_TMP/nginx/www/dav"
chmod 777 "$BENCH_TMP/nginx/www/dav" "$BENCH_TMP/nginx/temp"

cookie="$(bench_session_cookie "$BENCH_TMP/zandel/zandel.db" 1000000000000)"
app_password="$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')"
app_digest="$(printf '%s' "$app_password" | sha256sum | cut -d' ' -f1)"
sqlite3 "$BENCH_TMP/zandel/zandel.db" ".timeout 10000" \
  "INSERT INTO app_passwords (username, name, digest) VALUES ('bench', 'bench', '$app_digest')"
ours="http://127.0.0.1:$zandel_port"
peer="http://127.0.0.1:$nginx_port"
auth=(-u "bench:$app_password")

user_dir="$BENCH_TMP/zandel/storage/bench"
mkdir -p "$user_dir/big"
big_bytes=$((BIG_MIB * 1024 * 1024))
head -c "$big_bytes" /dev/urandom >"$BENCH_TMP/big.bin"
cp "$BENCH_TMP/big.bin" "$user_dir/big.bin"
cat "$BENCH_TMP/big.bin" "$user_dir/big.bin" >/dev/null
python3 -c '
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    open(os.path.join(root, "entry-%05d.txt" % i), "w").close()
' "$user_dir/big" "$LIST_ENTRIES"

# Checks before timing: PUT stores the whole file, GET gives it back, PROPFIND lists every
# entry, nginx takes a PUT.
curl -sf -o /dev/null "${auth[@]}" -T "$BENCH_TMP/big.bin" "$ours/dav/check.bin"
[[ "$(stat -c %s "$user_dir/check.bin")" == "$big_bytes" ]] || bench_die "PUT stored a short file"
rm -f "$user_dir/check.bin"
got="$(curl -sf "${auth[@]}" "$ours/dav/big.bin" | sha256sum | cut -d' ' -f1)"
[[ "$got" == "$(sha256sum <"$BENCH_TMP/big.bin" | cut -d' ' -f1)" ]] || bench_die "GET gave other bytes"
listed="$(curl -sf "${auth[@]}" -X PROPFIND -H 'Depth: 1' "$ours/dav/big/" | grep -o '<D:response>' | wc -l)"
[[ "$listed" == "$((LIST_ENTRIES + 1))" ]] || bench_die "PROPFIND listed $listed responses"
curl -sf -o /dev/null -T "$BENCH_TMP/big.bin" "$peer/dav/check.bin" || bench_die "nginx PUT failed"
rm -f "$BENCH_TMP/nginx/www/dav/check.bin"

mbps() { awk -v b="$1" 'BEGIN { printf "%.0f", b / 1e6 }'; }
millis() { awk -v s="$1" 'BEGIN { printf "%.1f", s * 1000 }'; }
range() { printf '%s\n' "$@" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%s–%s", lo, hi }'; }

dav_put=() api_upload=() nginx_put=() dav_get=() api_get=()
for ((run = 1; run <= RUNS; run++)); do
  dav_put+=("$(mbps "$(curl -sf -o /dev/null -w '%{speed_upload}' "${auth[@]}" \
    -T "$BENCH_TMP/big.bin" "$ours/dav/put-$run.bin")")")
  rm -f "$user_dir/put-$run.bin"
  api_upload+=("$(mbps "$(curl -sf -o /dev/null -w '%{speed_upload}' -H "$cookie" \
    -F "files=@$BENCH_TMP/big.bin;filename=up-$run.bin" "$ours/api/files/upload")")")
  rm -f "$user_dir/up-$run.bin"
  nginx_put+=("$(mbps "$(curl -sf -o /dev/null -w '%{speed_upload}' -T "$BENCH_TMP/big.bin" \
    "$peer/dav/put-$run.bin")")")
  rm -f "$BENCH_TMP/nginx/www/dav/put-$run.bin"
  dav_get+=("$(mbps "$(curl -sf -o /dev/null -w '%{speed_download}' "${auth[@]}" "$ours/dav/big.bin")")")
  api_get+=("$(mbps "$(curl -sf -o /dev/null -w '%{speed_download}' -H "$cookie" \
    "$ours/api/files/download?name=big.bin")")")
done

# The properties sync clients ask for, beside allprop (no body), which adds the lock and
# creation properties and the entity tag.
props='<?xml version="1.0"?><d:propfind xmlns:d="DAV:"><d:prop><d:displayname/><d:getlastmodified/><d:getcontentlength/><d:resourcetype/><d:getcontenttype/></d:prop></d:propfind>'
dav_list=() dav_props=() api_list=()
for ((run = 1; run <= LIST_RUNS; run++)); do
  dav_list+=("$(millis "$(curl -sf -o /dev/null -w '%{time_total}' "${auth[@]}" -X PROPFIND \
    -H 'Depth: 1' "$ours/dav/big/")")")
  dav_props+=("$(millis "$(curl -sf -o /dev/null -w '%{time_total}' "${auth[@]}" -X PROPFIND \
    -H 'Depth: 1' --data "$props" "$ours/dav/big/")")")
  api_list+=("$(millis "$(curl -sf -o /dev/null -w '%{time_total}' -H "$cookie" \
    "$ours/api/files?sub_dir=big")")")
done

# One table row: label, unit, whether higher is better, our array, the peer's array, its name.
row() {
  local label="$1" unit="$2" higher="$3" peer_label="$6"
  local -n ours_values="$4" peer_values="$5"
  local ours_median peer_median ratio
  ours_median="$(bench_median "${ours_values[@]}")"
  peer_median="$(bench_median "${peer_values[@]}")"
  if [[ "$higher" == yes ]]; then
    ratio="$(awk -v a="$ours_median" -v b="$peer_median" 'BEGIN { printf "%.2f", a / b }')"
  else
    ratio="$(awk -v a="$ours_median" -v b="$peer_median" 'BEGIN { printf "%.2f", b / a }')"
  fi
  printf '| %s | %s %s (%s) | %s | %s %s (%s) | %s× |\n' "$label" "$ours_median" "$unit" \
    "$(range "${ours_values[@]}")" "$peer_label" "$peer_median" "$unit" \
    "$(range "${peer_values[@]}")" "$ratio"
}
echo
echo "| measure | /dav/ median (range) | peer | peer median (range) | ratio |"
echo "|---|---|---|---|---|"
row "PUT of $BIG_MIB MiB" MB/s yes dav_put api_upload "API upload (multipart)"
row "PUT of $BIG_MIB MiB" MB/s yes dav_put nginx_put "nginx dav PUT"
row "GET of $BIG_MIB MiB" MB/s yes dav_get api_get "API download"
row "PROPFIND Depth 1 allprop, $LIST_ENTRIES entries" ms no dav_list api_list "API listing"
row "PROPFIND Depth 1, 5 properties, $LIST_ENTRIES entries" ms no dav_props api_list "API listing"
echo
echo "rounds: $RUNS transfers each, $LIST_RUNS listings each; ratio: ours / peer for speeds, peer / ours for times"
