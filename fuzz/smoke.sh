#!/usr/bin/env bash
# A short fuzzing run for the test command: builds every target of fuzz/build.sh into a fresh
# folder and runs each for the given number of seconds (default 30), starting from its seed
# corpus tests/data/<target>/ when there is one; as many run at once as there are pairs of cores
# (one at a time on two). The inputs a run adds are kept in build/fuzz/corpus/<target>/ for the
# next run. A crash, a leak, a timeout or running out of memory fails the run; the input that
# caused it is written to build/fuzz/crashes/.
#   fuzz/smoke.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
out=build/fuzz
rm -rf "$out/bin"
mkdir -p "$out/bin" "$out/corpus" "$out/crashes" "$out/logs"
sh fuzz/build.sh "$out/bin"

# Runs one target; its output goes to its log, one line about it to its summary.
fuzz_one() {
  local target=$1
  local name
  name=$(basename "$target")
  local corpus=("$out/corpus/$name")
  mkdir -p "$out/corpus/$name"
  if [[ -d "tests/data/$name" ]]; then
    corpus+=("tests/data/$name")
  fi
  local log="$out/logs/$name.log"
  # A unit may take seconds (key derivation under the sanitizers, on a busy machine); one that
  # takes longer than the whole run is a hang.
  if "$target" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2560 \
    -artifact_prefix="$out/crashes/$name-" "${corpus[@]}" >"$log" 2>&1; then
    local runs
    runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log")
    echo "fuzz: $name: ${runs:-?} inputs in ${seconds}s, corpus of" \
      "$(find "$out/corpus/$name" -type f | wc -l)" >"$log.summary"
  else
    {
      echo "fuzz: $name FAILED; the end of its output ($log):"
      tail -n 60 "$log"
    } >"$log.summary"
    return 1
  fi
}

targets=()
for target in "$out"/bin/*; do
  if [[ -f "$target" && -x "$target" ]]; then
    targets+=("$target")
  fi
done
at_once=$(($(nproc) / 2))
((at_once >= 1)) || at_once=1

status=0
for ((first = 0; first < ${#targets[@]}; first += at_once)); do
  batch=("${targets[@]:first:at_once}")
  pids=()
  for target in "${batch[@]}"; do
    fuzz_one "$target" &
    pids+=($!)
  done
  for i in "${!batch[@]}"; do
    wait "${pids[i]}" || status=1
    cat "$out/logs/$(basename "${batch[i]}").log.summary"
  done
done
exit "$status"
