#!/usr/bin/env bash
# Sums the two suites' counts into the last line of `make test`.
# Usage: tools/summary.sh TESTTHAT_LOG CTEST_LOG
set -uo pipefail
tp=$(grep -oE 'testthat: [0-9]+ passed, [0-9]+ failed' "$1" | tail -1)
tpass=$(echo "$tp" | sed -E 's/.*: ([0-9]+) passed.*/\1/'); tfail=$(echo "$tp" | sed -E 's/.* ([0-9]+) failed/\1/')
[ -z "$tp" ] && { tpass=0; tfail=1; echo "testthat: no result (the suite did not finish)"; }
cl=$(grep -oE '[0-9]+ tests failed out of [0-9]+' "$2" | tail -1)
if [ -n "$cl" ]; then
  cfail=$(echo "$cl" | awk '{print $1}'); ctotal=$(echo "$cl" | awk '{print $NF}')
  cpass=$((ctotal - cfail))
else
  cpass=0; cfail=1; echo "ctest: no result (the C++ suite did not build or found no tests)"
fi
echo "$((tpass + cpass)) passed, $((tfail + cfail)) failed"
[ $((tfail + cfail)) -eq 0 ]
