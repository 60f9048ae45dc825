#!/bin/bash
# Runs every fuzz target for as long as asked, a few at a time at low
# priority, each on its own corpus (kept in BUILD/fuzz-corpus/<target>) with
# the seed corpus from the host tests' sessions beside it. With COVERAGE=1
# the targets of the coverage tree run instead and each one's coverage of
# src/word_source is reported (llvm-cov) at the end.
#   tools/fuzz_long.sh FUZZ_DIR BUILD SECONDS JOBS COVERAGE [TARGET...]
set -eu
fuzz_dir=$1 build=$2 seconds=$3 jobs=$4 coverage=$5
shift 5
src=$(cd "$(dirname "$0")/.." && pwd)
seeds=$build/fuzz-seeds
python3 "$src/tools/fuzz_seeds.py" "$src" "$seeds"
logs=$build/fuzz-logs
mkdir -p "$logs"
targets=${*:-$(cd "$fuzz_dir" && ls *_fuzz)}

# The flags and seeds a target needs beyond the common ones.
extra() {
  case $1 in
    blk_fuzz) echo "-max_len=65537 -len_control=0 $seeds/blk" ;;
    capsule_payload_fuzz) echo "$seeds/payload" ;;
    forth_fuzz|hera_fuzz|forth_loops_fuzz) echo "$seeds/lines" ;;
    *) echo "" ;;
  esac
}

run() {
  t=$1
  corpus=$build/fuzz-corpus/$t
  mkdir -p "$corpus"
  # shellcheck disable=SC2046
  rc=0
  LLVM_PROFILE_FILE=$logs/$t.profraw nice -n 19 "$fuzz_dir/$t" -max_total_time="$seconds" -timeout=60 \
    -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$logs/$t-" "$corpus" $(extra "$t") \
    >"$logs/$t.log" 2>&1 || rc=$?
  echo "$t: $rc" >>"$logs/status"
}

: >"$logs/status"
running=0
for t in $targets; do
  run "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true  # one target done (whatever its exit), the next starts
    running=$((running - 1))
  fi
done
wait
failed=0
while read -r t rc; do
  if [ "$rc" != 0 ]; then
    echo "fuzz-long: ${t%:} failed (exit $rc), see $logs/${t%:}.log"
    failed=1
  fi
done <"$logs/status"

if [ "$coverage" = 1 ]; then
  for t in $targets; do
    [ -f "$logs/$t.profraw" ] || continue
    llvm-profdata merge -sparse "$logs/$t.profraw" -o "$logs/$t.profdata"
    printf '%s: ' "$t"
    llvm-cov report "$fuzz_dir/$t" -instr-profile="$logs/$t.profdata" "$src/src/word_source" |
      awk '/^TOTAL/ { print "src/word_source functions " $7 ", lines " $10 ", regions " $4 }'
  done
fi
exit $failed
