#!/usr/bin/env bash
# Usage: bench/sharing.sh   (env: REQUESTS=4000 ROUNDS=5 LIST_FILES=100 GRANT_ROWS=10000
#                            TREE_FILES=20000 OFFICE_FILES=2000 OFFICE_REQUESTS=50 RUNS=30
#                            OFFICE_ROUNDS=5)
#
# 1. Grant matching on a file route: a user ("probe") who has given 1,000 grants and received
#    1,000, among GRANT_ROWS rows in the grants table (100 of them to everyone), lists a folder
#    of another user shared with them; the owner lists the same folder as their own. The figure
#    is the difference of the medians (bench/route_latency.mjs, one keep-alive connection each,
#    requests alternating in blocks).
# 2. The office document list of one catalog tree of TREE_FILES files (OFFICE_FILES of them
#    office documents, at most two folders deep so the whole tree is within the walk's depth)
#    against `find -type f` over the same tree: the request's latency over a kept-alive
#    connection (bench/route_latency.mjs, OFFICE_REQUESTS requests) against find's run time as
#    a process (hyperfine, RUNS runs, its start-up included), alternating in every round. Two
#    layouts: office documents spread evenly (the walk stops at its 200th document, after a
#    tenth of the tree) and office documents placed last in name order (the walk visits every
#    other file first: the whole tree).
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

REQUESTS="${REQUESTS:-4000}"
ROUNDS="${ROUNDS:-5}"
LIST_FILES="${LIST_FILES:-100}"
GRANT_ROWS="${GRANT_ROWS:-10000}"
TREE_FILES="${TREE_FILES:-20000}"
OFFICE_FILES="${OFFICE_FILES:-2000}"
RUNS="${RUNS:-30}"
OFFICE_REQUESTS="${OFFICE_REQUESTS:-50}"
OFFICE_ROUNDS="${OFFICE_ROUNDS:-5}"

for tool in sqlite3 node hyperfine find python3; do
  command -v "$tool" >/dev/null || bench_die "$tool is not installed"
done

bench_init
bench_machine_facts
echo

dir="$BENCH_TMP/zandel"
port="$(bench_free_port)"
bench_start_zandel "$dir" "$port" "" '"office_integration_enabled":true'
db="$dir/zandel.db"

# Prints the cookie header of a new session for user $1 (made when missing).
session_for() {
  local token digest
  token="$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')"
  digest="$(printf '%s' "$token" | sha256sum | cut -d' ' -f1)"
  sqlite3 "$db" <<SQL
.timeout 10000
INSERT OR IGNORE INTO users (username, email, password, role) VALUES ('$1', 'b@example.test', 'x', 'user');
INSERT INTO sessions (token, username, role) VALUES ('$digest', '$1', 'user');
SQL
  echo "session_token=$token"
}

echo "== grant matching: $GRANT_ROWS grant rows, probe gives 1000 and receives 1000"
probe_cookie="$(session_for probe)"
alice_cookie="$(session_for alice)"
filler=$((GRANT_ROWS - 1000 - 1000 - 100))
sqlite3 "$db" <<SQL
.timeout 10000
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
INSERT INTO grants (grantee, owner, path, can_read, can_download, can_write)
  SELECT printf('g%04d', i), 'probe', printf('p%04d', i), 1, 1, 0 FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 998)
INSERT INTO grants (grantee, owner, path, can_read, can_download, can_write)
  SELECT 'probe', printf('o%04d', i), 'docs', 1, 1, 0 FROM n;
INSERT INTO grants (grantee, owner, path, can_read, can_download, can_write)
  VALUES ('probe', 'alice', 'shared', 1, 1, 0);
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99)
INSERT INTO grants (grantee, owner, path, can_read, can_download, can_write)
  SELECT '*', CASE WHEN i < 10 THEN 'alice' ELSE printf('o%04d', i) END, printf('pub%02d', i), 1, 1, 0 FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $filler - 1)
INSERT INTO grants (grantee, owner, path, can_read, can_download, can_write)
  SELECT printf('f%05d', i), CASE WHEN i % 10 = 0 THEN 'alice' ELSE printf('q%03d', i % 500) END,
         printf('x%05d', i), 1, 0, 0 FROM n;
SQL
echo "grant rows: $(sqlite3 "$db" 'SELECT COUNT(*) FROM grants'), given by probe:" \
  "$(sqlite3 "$db" "SELECT COUNT(*) FROM grants WHERE owner = 'probe'"), received:" \
  "$(sqlite3 "$db" "SELECT COUNT(*) FROM grants WHERE grantee = 'probe'"), given by alice:" \
  "$(sqlite3 "$db" "SELECT COUNT(*) FROM grants WHERE owner = 'alice'")"
mkdir -p "$dir/storage/alice/shared"
for ((i = 0; i < LIST_FILES; i++)); do
  printf 'file %d\n' "$i" >"$dir/storage/alice/shared/file$i.txt"
done
node "$BENCH_DIR/route_latency.mjs" --same-size "$port" "$REQUESTS" "$ROUNDS" \
  "$probe_cookie" "/api/files?user_dir=alice&sub_dir=shared" "$alice_cookie" "/api/files?sub_dir=shared" |
  tee "$BENCH_TMP/grant.jsonl"
node -e '
const rows = require("fs").readFileSync(process.argv[1], "utf8").trim().split("\n").map(JSON.parse);
const med = (v) => { const s = [...v].sort((a, b) => a - b), m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const added = rows.map((r) => r.median_us[0] - r.median_us[1]);
console.log(`added by grant matching: median ${med(added).toFixed(1)} us over ${rows.length} rounds ` +
  `(${Math.min(...added).toFixed(1)} .. ${Math.max(...added).toFixed(1)}); grantee median ${med(rows.map((r) => r.median_us[0])).toFixed(1)} us, ` +
  `owner ${med(rows.map((r) => r.median_us[1])).toFixed(1)} us; limit 500 us`);
' "$BENCH_TMP/grant.jsonl"
echo

# Builds the office tree of user $1: 20 top folders x 10 sub-folders, files spread over them.
# Layout "spread": every n-th file is an office document; "last": the office documents are
# the last files of the last folders in name order.
make_tree() {
  python3 - "$dir/storage/$1" "$TREE_FILES" "$OFFICE_FILES" "$2" <<'PY'
import os, sys
root, total, office, layout = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
folders = [os.path.join(root, f"t{a:02d}", f"s{b:02d}") for a in range(20) for b in range(10)]
for f in folders:
    os.makedirs(f, exist_ok=True)
step = total // office
for i in range(total):
    folder = folders[i * len(folders) // total]
    if layout == "spread":
        is_office = i % step == step - 1
    else:
        is_office = i >= total - office
    name = f"f{i:05d}." + (["docx", "xlsx", "txt", "odt", "csv"][i % 5] if is_office else ["bin", "png", "md", "pdf"][i % 4])
    with open(os.path.join(folder, name), "wb") as out:
        out.write(b"x" * (i % 512))
PY
}

median_of() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

for layout in spread last; do
  user="office_$layout"
  cookie="$(session_for "$user")"
  make_tree "$user" "$layout"
  tree="$dir/storage/$user"
  files="$(find "$tree" -type f | wc -l)"
  echo "== office documents, layout $layout: $files files"
  ratios=()
  for ((round = 1; round <= OFFICE_ROUNDS; round++)); do
    ours="$(node "$BENCH_DIR/route_latency.mjs" "$port" "$OFFICE_REQUESTS" 1 "$cookie" /api/office/docs |
      node -e 'let s = ""; process.stdin.on("data", (d) => (s += d)).on("end", () => console.log((JSON.parse(s).median_us[0] / 1000).toFixed(3)))')"
    hyperfine -N --warmup 3 --runs "$RUNS" --export-json "$BENCH_TMP/find.json" "find $tree -type f" >/dev/null 2>&1
    theirs="$(node -e 'console.log((JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).results[0].median * 1000).toFixed(3))' "$BENCH_TMP/find.json")"
    ratio="$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.3f", a / b }')"
    ratios+=("$ratio")
    echo "round $round: office/docs median $ours ms, find -type f median $theirs ms, ratio $ratio"
  done
  printf '%s\n' "${ratios[@]}" >"$BENCH_TMP/ratios"
  echo "layout $layout: ratio median $(median_of <"$BENCH_TMP/ratios") ($(sort -n "$BENCH_TMP/ratios" | head -1) .. $(sort -n "$BENCH_TMP/ratios" | tail -1)), limit 1.3"
  echo
done
