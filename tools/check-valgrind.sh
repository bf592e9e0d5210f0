#!/usr/bin/env bash
# Runs the testthat suite under valgrind against the package installed in
# RLIB and reports memory errors and definite leaks; both must be zero.
#
# Usage: tools/check-valgrind.sh RLIB OUTDIR
# QUIBRA_VALGRIND=1 is set for the tests, which keep their inputs small under
# it (valgrind runs code some fifty times slower).
set -uo pipefail

rlib=${1:?usage: check-valgrind.sh RLIB OUTDIR}
out=${2:?usage: check-valgrind.sh RLIB OUTDIR}
mkdir -p "$out"
log="$out/valgrind.log"
tests="$out/testthat.log"
rm -f "$log" "$tests"

vg="valgrind --leak-check=full --show-leak-kinds=definite"
vg="$vg --errors-for-leak-kinds=definite --error-exitcode=77"
vg="$vg --num-callers=30 --log-file=$log"
vg="$vg --suppressions=$(cd "$(dirname "$0")" && pwd)/valgrind-r.supp"

R_LIBS="$rlib" QUIBRA_VALGRIND=1 R --vanilla --quiet -d "$vg" \
  -f tools/run-r-tests.R --args tests/testthat > "$tests" 2>&1
rc=$?

errors=$(sed -nE 's/.*ERROR SUMMARY: ([0-9,]+) errors.*/\1/p' "$log" | tail -1 | tr -d ,)
definite=$(sed -nE 's/.*definitely lost: ([0-9,]+) bytes in ([0-9,]+) blocks.*/\1/p' "$log" | tail -1 | tr -d ,)
summary=$(grep -E '^R: [0-9]+ passed' "$tests" | tail -1)
echo "valgrind: ${errors:-?} errors, ${definite:-0} bytes definitely lost; tests ${summary:-did not report}"
echo "  logs: $log, $tests"
if [ -z "$errors" ] || [ "$errors" != 0 ] || [ "${definite:-0}" != 0 ] || [ "$rc" -ne 0 ]; then
  grep -E '^==[0-9]+== (Invalid|Conditional|Use of|Mismatched|Source and|.*definitely lost)' "$log" | head -20
  exit 1
fi
exit 0
