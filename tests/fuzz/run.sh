#!/usr/bin/env bash
# Runs fuzz targets one after the other for a set time each and prints, per
# target, the executions, the coverage reached and the findings.
#
# Usage: tests/fuzz/run.sh BUILD_DIR SECONDS [TARGET...]
# The corpus of each target is kept in BUILD_DIR/corpus/TARGET and grows from
# run to run; seeds come from BUILD_DIR/seeds/TARGET (make-seeds.sh); crashing
# inputs are written to BUILD_DIR/findings/TARGET-*.  Exits 1 when any target
# reported a finding.
set -uo pipefail

build=${1:?usage: run.sh BUILD_DIR SECONDS [TARGET...]}
seconds=${2:?usage: run.sh BUILD_DIR SECONDS [TARGET...]}
shift 2
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(fuzz_decode fuzz_roundtrip fuzz_sniff_gzip_header fuzz_ckpt_index)
fi
here=$(cd "$(dirname "$0")" && pwd)

max_len_of() {
  case $1 in
    fuzz_sniff_gzip_header) echo 4096 ;;
    *) echo 8192 ;;
  esac
}

status=0
summary=""
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t" "$build/findings" "$build/seeds/$t"
  log="$build/$t.log"
  before=$(ls "$build/findings" | grep -E -c "^$t-(crash|leak|timeout|oom)-" || true)
  "$build/$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
    -max_len="$(max_len_of "$t")" -dict="$here/formats.dict" \
    -print_final_stats=1 -artifact_prefix="$build/findings/$t-" \
    "$build/corpus/$t" "$build/seeds/$t" > "$log" 2>&1
  rc=$?
  after=$(ls "$build/findings" | grep -E -c "^$t-(crash|leak|timeout|oom)-" || true)
  slow=$(grep -c '^Slowest unit' "$log" || true)
  execs=$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}' | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  cov=$(echo "$last" | sed -nE 's/.* cov: ([0-9]+).*/\1/p')
  ft=$(echo "$last" | sed -nE 's/.* ft: ([0-9]+).*/\1/p')
  corp=$(echo "$last" | sed -nE 's/.* corp: ([0-9]+).*/\1/p')
  found=$((after - before))
  if [ "$rc" -ne 0 ] && [ "$found" -eq 0 ]; then found=1; fi
  line="$t: ${seconds}s, ${execs:-0} execs, cov ${cov:-?}, features ${ft:-?}, corpus ${corp:-?}, findings $found, slow inputs $slow"
  echo "$line"
  summary="$summary$line"$'\n'
  if [ "$found" -ne 0 ]; then
    status=1
    grep -E 'ERROR|invariant failed|runtime error|SUMMARY' "$log" | head -5
    echo "  log: $log"
  fi
done
printf '%s' "$summary" >> "$build/fuzz-history.txt"
exit $status
