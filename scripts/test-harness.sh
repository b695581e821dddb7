#!/usr/bin/env bash
# Self-test of the counting code in scripts/results.sh, run first by
# scripts/test.sh: throwaway stages that pass, skip, fail, write nothing,
# leave a previous run's counts behind or die by SIGSEGV go through the same
# functions as the real stages (counts files, run-testthat.R, ctest, R CMD
# check's log, closing lines, the summary), and each must come out as the
# counts it deserves. Needs bash, cmake, Rscript and testthat.
# Usage: scripts/test-harness.sh [COUNTS_FILE]
# Prints "harness: N passed, M failed, 0 skipped"; writes "N M 0" to
# COUNTS_FILE; exits with status 1 when a check failed.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=scripts/results.sh
source "$ROOT/scripts/results.sh"
COUNTS="${1:-}"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/kandu-harness.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

n_ok=0
n_bad=0
# check DESCRIPTION EXPECTED ACTUAL
check() {
  if [ "$2" = "$3" ]; then
    n_ok=$((n_ok + 1)); echo "ok - $1"
  else
    n_bad=$((n_bad + 1)); echo "FAILED - $1: got \"$3\", expected \"$2\""
  fi
}

# The counts one stage leaves in the totals: a subshell, so that the real
# totals stay untouched.
stage_counts() {  # COMMAND...
  ( RESULTS_PASSED=0 RESULTS_FAILED=0 RESULTS_SKIPPED=0
    "$@" >/dev/null 2>&1
    echo "$RESULTS_PASSED $RESULTS_FAILED $RESULTS_SKIPPED" )
}

echo "== counts files written by a stage's process"
C="$WORK/stage.counts"
# name | command run as the stage | expected "P F S"
cases=(
  "passes and skips|printf '5 0 2\n' >\"\$C\"|5 0 2"
  "previous run's counts left behind, process killed by SIGSEGV before writing|kill -SEGV \$\$|0 1 0"
  "counts written, then killed by SIGSEGV|printf '3 0 0\n' >\"\$C\"; kill -SEGV \$\$|3 1 0"
  "exit 0 without writing counts|exit 0|0 1 0"
  "counted failure and exit 1|printf '2 1 0\n' >\"\$C\"; exit 1|2 1 0"
  "exit 3 with counts that show no failure|printf '4 0 0\n' >\"\$C\"; exit 3|4 1 0"
  "a line that is not three counts|echo 'Error in library(kandu)' >\"\$C\"|0 1 0"
  "two counts, no skips field|printf '4 0\n' >\"\$C\"|0 1 0"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name cmd want <<<"$row"
  printf '7 0 0\n' >"$C"   # a passing previous run
  check "$name" "$want" "$(stage_counts run_counted stage "$C" env C="$C" bash -c "$cmd")"
done

# Two processes of one stage (r-asan, valgrind): the second died.
printf '12 0 3\n' >"$WORK/first.counts"
fresh "$WORK/second.counts"
check "two processes, the second killed before writing" "12 1 3" \
  "$(add_counts "$(counts_file "$WORK/first.counts" 0 2>/dev/null)" \
                "$(counts_file "$WORK/second.counts" 139 2>/dev/null)")"

echo "== testthat through scripts/run-testthat.R"
T="$WORK/testthat"
mkdir -p "$T/good" "$T/bad" "$T/crash"
cat >"$T/good/test-good.R" <<'EOF'
test_that("two expectations pass", { expect_true(TRUE); expect_equal(1 + 1, 2) })
test_that("a skipped test", { skip("not here") })
test_that("an empty test is skipped", { })
EOF
cat >"$T/bad/test-bad.R" <<'EOF'
test_that("one passes, one fails", { expect_true(TRUE); expect_true(FALSE) })
test_that("an error", { stop("boom") })
EOF
cat >"$T/crash/test-crash.R" <<'EOF'
test_that("passes before the crash", { expect_true(TRUE) })
test_that("R dies in native code", { tools::pskill(Sys.getpid(), 11L); Sys.sleep(5) })
EOF
for row in "good|2 0 2" "bad|1 2 0" "crash|0 1 0"; do
  IFS='|' read -r dir want <<<"$row"
  printf '9 0 0\n' >"$T/$dir.counts"
  check "testthat folder '$dir'" "$want" "$(stage_counts run_counted "testthat-$dir" "$T/$dir.counts" \
    Rscript "$ROOT/scripts/run-testthat.R" "$T/$dir" "$T/$dir.counts" none)"
done

echo "== ctest"
P="$WORK/ctest"
mkdir -p "$P"
cat >"$P/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(harness_ctest LANGUAGES NONE)
enable_testing()
add_test(NAME passes COMMAND sh -c "exit 0")
add_test(NAME skips_like_googletest COMMAND sh -c "echo '[  SKIPPED ] no data'")
set_tests_properties(skips_like_googletest PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
add_test(NAME skips_by_code COMMAND sh -c "exit 77")
set_tests_properties(skips_by_code PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME disabled COMMAND sh -c "exit 0")
set_tests_properties(disabled PROPERTIES DISABLED TRUE)
add_test(NAME crashes COMMAND sh -c "kill -SEGV $$")
add_test(NAME not_built COMMAND "${CMAKE_BINARY_DIR}/missing-test-binary")
EOF
if cmake -S "$P" -B "$P/build" >"$P/cmake.log" 2>&1; then
  # filter | expected "P F S"
  for row in "passes|1 0 0" "skips|0 0 2" "passes|skips|disabled|1 0 3" "|1 2 3" "nothing-matches|0 1 0"; do
    want=${row##*|}
    filter=${row%|*}
    fresh "$P/ctest.log"
    if [ -n "$filter" ]; then
      (cd "$P/build" && ctest -R "$filter" >"$P/ctest.log" 2>&1); rc=$?
    else
      (cd "$P/build" && ctest >"$P/ctest.log" 2>&1); rc=$?
    fi
    check "ctest -R '${filter:-<all>}'" "$want" "$(ctest_counts "$P/ctest.log" "$rc" 2>/dev/null)"
  done
else
  check "cmake configures the throwaway ctest project" "0" "$(tail -5 "$P/cmake.log")"
fi

echo "== closing lines"
L="$WORK/closing.log"
# log text | exit status | expected "P F S"
cases=(
  "PASS case_1\nbit-identical: 89 of 89\n89 passed, 0 failed|0|89 0 0"
  "fuzz: 3 passed, 0 failed, 2 skipped|0|3 0 2"
  "88 passed, 1 failed|1|88 1 0"
  "12 passed, 0 failed|139|12 1 0"
  "Segmentation fault|139|0 1 0"
  "the test 3 passed, 0 failed in a sentence|0|0 1 0"
)
for row in "${cases[@]}"; do
  IFS='|' read -r text rc want <<<"$row"
  printf '%b\n' "$text" >"$L"
  check "closing line of \"${text//\\n/ / }\", exit $rc" "$want" "$(closing_counts "$L" "$rc" 2>/dev/null)"
done

echo "== R CMD check's log"
R="$WORK/00check.log"
cat >"$R" <<'EOF'
* using log directory '/tmp/kandu.Rcheck'
* checking for file 'kandu/DESCRIPTION' ... OK
* checking extension type ... Package
* checking package dependencies ... NOTE
Package suggested but not available for checking: 'kernlab'
* checking examples ... NONE
* checking for code/documentation mismatches ... WARNING
Codoc mismatches from documentation object 'kandu':
* checking tests ...
  Running 'testthat.R'
 ERROR
Running the tests in 'tests/testthat.R' failed.
* checking PDF version of manual ... SKIPPED
* DONE
Status: 1 ERROR, 1 WARNING, 1 NOTE
EOF
printf '[ FAIL 1 | WARN 0 | SKIP 3 | PASS 20 ]\n' >"$WORK/testthat.Rout.fail"
check "check log with OK, NOTE, NONE, WARNING, a multi-line ERROR and SKIPPED" "2 2 2" \
  "$(rcheck_counts "$R" 1 2>/dev/null)"
check "the skips of the tests inside the check are added" "2 2 5" \
  "$(rcheck_counts "$R" 1 "$WORK/testthat.Rout.fail" 2>/dev/null)"
sed -i '/^Status:/d; /^\* DONE/d' "$R"
check "check log of a check that died (no Status line)" "0 1 0" "$(rcheck_counts "$R" 0 2>/dev/null)"

echo "== results of a script that runs several stages"
F="$WORK/stages.results"
full='cpp-asan 55 0 0\nr-asan 900 0 2\nfuzz-smo_fit 1 0 0\nfuzz-kernels 1 0 0\nvalgrind 500 0 1'
# name | file contents ("-" for no file) | exit status | expected "P F S"
cases=(
  "every stage reported|$full|0|1457 0 3"
  "died during valgrind: no valgrind line|cpp-asan 55 0 0\nr-asan 900 0 2\nfuzz-smo_fit 1 0 0|139|956 1 2"
  "exit 1 that no line accounts for|$full|1|1457 1 3"
  "a failing stage and exit 1|cpp-asan 54 1 0\nr-asan 900 0 2\nfuzz-build 0 1 0\nvalgrind 500 0 1|1|1454 2 3"
  "a line that is not four fields|$full\nvalgrind oops|0|1457 1 3"
  "no results file, killed by SIGSEGV|-|139|0 4 0"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name text rc want <<<"$row"
  fresh "$F"
  if [ "$text" != "-" ]; then printf '%b\n' "$text" >"$F"; fi
  check "$name" "$want" \
    "$(stage_counts record_results_file sanitize "$F" "$rc" cpp-asan r-asan fuzz valgrind)"
done

echo "== the summary"
# A passing stage, a stage with skips, then a stage whose process dies by
# SIGSEGV after the previous run left passing counts behind.
out=$(
  RESULTS_PASSED=0 RESULTS_FAILED=0 RESULTS_SKIPPED=0 RESULTS_FAILING=() RESULTS_LINES=()
  RESULTS_DETAILS=()
  record first 4 0 0 >/dev/null
  record second 1 0 2 >/dev/null
  printf '7 0 0\n' >"$C"
  run_counted crashing "$C" bash -c 'kill -SEGV $$' >/dev/null 2>&1
  summary
  echo "exit $?"
)
check "summary after a crashed stage" \
  "$(printf '%s|' "  first: 4 passed, 0 failed, 0 skipped" "  second: 1 passed, 0 failed, 2 skipped" \
     "  crashing: 0 passed, 1 failed, 0 skipped" "failing stages: crashing" \
     "total: 5 passed, 1 failed, 2 skipped")exit 1" "$(echo "$out" | paste -sd '|')"
out=$(
  RESULTS_PASSED=0 RESULTS_FAILED=0 RESULTS_SKIPPED=0 RESULTS_FAILING=() RESULTS_LINES=()
  RESULTS_DETAILS=()
  record first 4 0 0 >/dev/null
  record skipped-stage 0 0 1 >/dev/null
  summary
  echo "exit $?"
)
check "summary with skips and no failure" "$(printf '%s|' "  first: 4 passed, 0 failed, 0 skipped" \
  "  skipped-stage: 0 passed, 0 failed, 1 skipped" "total: 4 passed, 0 failed, 1 skipped")exit 0" \
  "$(echo "$out" | paste -sd '|')"
# The failed tests of a testthat stage, listed before the counts.
out=$(
  RESULTS_PASSED=0 RESULTS_FAILED=0 RESULTS_SKIPPED=0 RESULTS_FAILING=() RESULTS_LINES=()
  RESULTS_DETAILS=()
  run_counted bad "$T/bad.counts" Rscript "$ROOT/scripts/run-testthat.R" "$T/bad" \
    "$T/bad.counts" none >/dev/null 2>&1
  summary
)
check "summary with the failed tests of a stage" \
  "$(printf '%s|' "failed tests:" "  bad: test-bad.R:1 one passes, one fails: FALSE is not TRUE" \
     "  bad: test-bad.R:2 an error: Error in \`eval(code, test_env)\`: boom" \
     "  bad: 1 passed, 2 failed, 0 skipped" "failing stages: bad" \
     "total: 1 passed, 2 failed, 0 skipped")" "$(echo "$out" | paste -sd '|')|"

echo "harness: $n_ok passed, $n_bad failed, 0 skipped"
if [ -n "$COUNTS" ]; then echo "$n_ok $n_bad 0" >"$COUNTS"; fi
[ "$n_bad" -eq 0 ]
