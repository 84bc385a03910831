#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each briefly from its seed
# corpus (fuzz/corpus/<name>/). Any crash, leak or sanitizer report fails.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-20}
shopt -s nullglob
targets=(fuzz/*.cpp)
if ((${#targets[@]} == 0)); then echo "no fuzz targets"; exit 0; fi
cmake --preset fuzz >/dev/null
names=()
for src in "${targets[@]}"; do names+=("fuzz_$(basename "$src" .cpp)"); done
cmake --build --preset fuzz --target "${names[@]}"
# Runs fuzz_$1 for $seconds from the seeds $4... (none: from nothing), inputs
# of at most $2 bytes; $3 is 0 to try inputs of every length up to $2 from the
# start, else libFuzzer's default (short inputs first, the limit growing
# slowly). Shows its final line and counts, or its last lines when it fails.
fuzz_from() {
  local name=$1 max_len=$2 len_control=$3
  shift 3
  local work
  work=$(mktemp -d)
  (($#)) && cp "$@" "$work/"
  "build/fuzz/fuzz/fuzz_$name" -max_total_time="$seconds" -max_len="$max_len" -len_control="$len_control" \
      -print_final_stats=1 -detect_leaks=1 "$work" > "$work.log" 2>&1 || { tail -40 "$work.log"; exit 1; }
  grep -E '^#[0-9]+[[:space:]]+DONE|^stat::number_of_executed_units|^longest operation list' "$work.log"
  rm -rf "$work" "$work.log"
}
for src in "${targets[@]}"; do
  name=$(basename "$src" .cpp)
  seeds=(fuzz/corpus/"$name"/*)
  if ((${#seeds[@]})); then
    # Every seed once on its own first, so that a failing seed is named.
    echo "-- fuzz_$name: ${#seeds[@]} seeds"
    "build/fuzz/fuzz/fuzz_$name" -detect_leaks=1 "${seeds[@]}" >/dev/null 2>&1 ||
      "build/fuzz/fuzz/fuzz_$name" -detect_leaks=1 "${seeds[@]}" 2>&1 | grep -E '^Running|ERROR|SUMMARY'
  fi
  echo "-- fuzz_$name for ${seconds}s"
  fuzz_from "$name" 65536 100 "${seeds[@]}"
done
# The EFS operation mode (first byte's top bit set: short inputs, many
# operations each) gets a run of its own from its seeds, with inputs of any
# length up to 512 bytes from the start (48 operations, the most a list runs,
# take at most 291): under libFuzzer's growing limit a short run stays near
# its longest seed. The target tells the longest list it ran.
echo "-- fuzz_efs_image operation mode for ${seconds}s"
fuzz_from efs_image 512 0 fuzz/corpus/efs_image/ops_*
