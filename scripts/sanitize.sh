#!/usr/bin/env bash
# Robustness stage of the test suite: the native library runs inside the
# user's R process, so an invalid access or a leak there is a crash or a
# slow death of the user's session. Four checks, each reported as
# "NAME PASSED FAILED SKIPPED" on its own line of the file named by the
# first argument (scripts/test.sh adds them to its summary), counted by
# scripts/results.sh:
#   cpp-asan      the GoogleTest core tests built with ASan + UBSan
#   r-asan        the testthat suite and scripts/sanitize-calls.R against the
#                 package built with -fsanitize=address,undefined, R run with
#                 the ASan runtime preloaded (as R's own sanitizer checks do)
#   fuzz-TARGET   each libFuzzer target of fuzz/ for FUZZ_SECONDS (60)
#   valgrind      scripts/sanitize-calls.R and the native binding tests under
#                 valgrind memcheck: no invalid access, no definite leak
# Any sanitizer or valgrind report counts as a failure, whatever the tests
# themselves said, and so does a process that dies. The package for the
# ASan run is built with a Makevars file inside build/ (R_MAKEVARS_USER),
# never with the user's ~/.R. Exits with status 1 when any check failed.
# Usage: scripts/sanitize.sh [RESULTS_FILE] [PACKAGE_TARBALL]
# Environment: FUZZ_SECONDS (default 60), KANDU_SKIP_VALGRIND=1 (valgrind is
#   then reported as one skip), KANDU_SANITIZE_STAGES (default
#   "cpp-asan r-asan fuzz valgrind").
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT" || exit 1
# shellcheck source=scripts/results.sh
source scripts/results.sh
BUILD="$ROOT/build"
SAN="$BUILD/san"
RESULTS="${1:-$SAN/results}"
TARBALL="${2:-}"
FUZZ_SECONDS="${FUZZ_SECONDS:-60}"
STAGES="${KANDU_SANITIZE_STAGES:-cpp-asan r-asan fuzz valgrind}"
mkdir -p "$SAN"
: >"$RESULTS"
# result NAME P F S: records a check and adds its line to the results file.
result() {
  record "$@"
  echo "$1 $2 $3 $4" >>"$RESULTS"
}
wants() { case " $STAGES " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }
# The tools of this stage, beyond what scripts/test.sh needs (Debian names).
bash scripts/install-deps.sh valgrind clang-14 libclang-rt-14-dev libasan8 libubsan1 ||
  { echo "kandu: could not install the sanitizer tools"; result sanitize-deps 0 1 0; exit 1; }

# Sanitizer reports written to DIR (log_path prefix) or found in FILE.
count_reports() {
  cat "$@" 2>/dev/null |
    grep -cE "ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|SUMMARY: UndefinedBehaviorSanitizer"
}

package_tarball() {
  if [ -n "$TARBALL" ] && [ -f "$TARBALL" ]; then echo "$TARBALL"; return 0; fi
  rm -f "$SAN"/kandu_*.tar.gz
  (cd "$SAN" && R CMD build --no-build-vignettes "$ROOT" >"$SAN/rbuild.log" 2>&1) || return 1
  ls "$SAN"/kandu_*.tar.gz
}

if wants cpp-asan; then
  echo "== core tests under ASan + UBSan"
  log="$SAN/cpp-asan.log"
  fresh "$log"
  if cmake -S tests/cpp -B "$BUILD/cpp-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
       -DKANDU_SANITIZE=ON >"$SAN/cpp-asan-build.log" 2>&1 &&
     cmake --build "$BUILD/cpp-asan" -j 2 >>"$SAN/cpp-asan-build.log" 2>&1; then
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --test-dir "$BUILD/cpp-asan" --output-on-failure >"$log" 2>&1
    rc=$?
    tail -3 "$log"
    reports=$(count_reports "$log")
    echo "sanitizer reports: $reports"
    if [ "$reports" -gt 0 ]; then grep -A12 -E "ERROR: |runtime error:" "$log" | head -60; fi
    read -r p f s <<<"$(ctest_counts "$log" "$rc")"
    # A failing test usually carries its own report: count the larger.
    result cpp-asan "$p" $((f > reports ? f : reports)) "$s"
  else
    tail -30 "$SAN/cpp-asan-build.log"; result cpp-asan-build 0 1 0
  fi
fi

if wants r-asan; then
  echo "== R tests against the package built with ASan + UBSan"
  LIBASAN="$(gcc -print-file-name=libasan.so)"
  RLIB_ASAN="$BUILD/rlib-asan"
  REPORTS="$SAN/r-asan-reports"
  fresh "$RLIB_ASAN" "$REPORTS" "$SAN"/r-asan-*.counts "$SAN"/r-asan-*.counts.failures \
    "$SAN"/r-asan-*.log
  mkdir -p "$RLIB_ASAN" "$REPORTS"
  # Compile and link with the sanitizers; -O1 keeps stack traces readable.
  cat >"$SAN/Makevars.asan" <<'MAKEVARS'
CXX17 = g++ -fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer
CXX17FLAGS = -g -O1
MAKEVARS
  if tb=$(package_tarball) &&
     R_MAKEVARS_USER="$SAN/Makevars.asan" R CMD INSTALL --no-multiarch --no-test-load \
       -l "$RLIB_ASAN" "$tb" >"$SAN/r-asan-install.log" 2>&1; then
    # R itself leaks by design at exit: leak detection stays off for R, the
    # valgrind stage looks for leaks of the library instead. Huge requests
    # must fail as R errors, not abort the process.
    export_env=(R_LIBS="$RLIB_ASAN" LD_PRELOAD="$LIBASAN"
      ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:log_path=$REPORTS/asan"
      UBSAN_OPTIONS="print_stacktrace=1:log_path=$REPORTS/ubsan")
    env "${export_env[@]}" Rscript scripts/run-testthat.R "$ROOT/tests/testthat" \
      "$SAN/r-asan-testthat.counts" >"$SAN/r-asan-testthat.log" 2>&1
    rc_tests=$?
    tail -1 "$SAN/r-asan-testthat.log"
    env "${export_env[@]}" Rscript scripts/sanitize-calls.R "$SAN/r-asan-calls.counts" \
      >"$SAN/r-asan-calls.log" 2>&1
    rc_calls=$?
    tail -1 "$SAN/r-asan-calls.log"
    reports=$(count_reports "$REPORTS"/* "$SAN/r-asan-testthat.log" "$SAN/r-asan-calls.log")
    echo "sanitizer reports: $reports"
    # The reports land in their own files (ASan) or in the logs (UBSan
    # writes to the process's stderr): show them from wherever they are.
    if [ "$reports" -gt 0 ]; then
      cat "$REPORTS"/* "$SAN/r-asan-testthat.log" "$SAN/r-asan-calls.log" 2>/dev/null |
        grep -A12 -E "ERROR: |runtime error:" | head -60
    fi
    read -r p f s <<<"$(add_counts "$(counts_file "$SAN/r-asan-testthat.counts" "$rc_tests")" \
                                   "$(counts_file "$SAN/r-asan-calls.counts" "$rc_calls")")"
    result r-asan "$p" $((f + reports)) "$s"
  else
    tail -30 "$SAN/rbuild.log" "$SAN/r-asan-install.log" 2>/dev/null; result r-asan-install 0 1 0
  fi
fi

if wants fuzz; then
  echo "== fuzzing (${FUZZ_SECONDS} s per target)"
  if bash fuzz/build.sh "$BUILD/fuzz" >"$SAN/fuzz-build.log" 2>&1; then
    for t in smo_fit kernels sweeps on_demand kernel_sums; do
      # fuzz/run.sh exits non-zero on a finding, a crash or a missing build.
      if bash fuzz/run.sh "$t" "$FUZZ_SECONDS"; then result "fuzz-$t" 1 0 0
      else result "fuzz-$t" 0 1 0; fi
    done
  else
    tail -30 "$SAN/fuzz-build.log"; result fuzz-build 0 1 0
  fi
fi

if wants valgrind && [ "${KANDU_SKIP_VALGRIND:-0}" = "1" ]; then
  echo "== valgrind left out (KANDU_SKIP_VALGRIND=1)"
  result valgrind 0 0 1
elif wants valgrind; then
  echo "== valgrind memcheck over the native calls and binding tests"
  RLIB="${KANDU_RLIB:-$BUILD/rlib}"
  if [ ! -f "$RLIB/kandu/DESCRIPTION" ]; then
    RLIB="$BUILD/rlib-vg"; mkdir -p "$RLIB"
    tb=$(package_tarball) && R CMD INSTALL --no-multiarch -l "$RLIB" "$tb" >"$SAN/vg-install.log" 2>&1
  fi
  VGDIR="$SAN/valgrind"
  fresh "$VGDIR"
  # The subset: every test file of the native binding and the bad-input
  # table; the full suite is too slow for CI under valgrind.
  mkdir -p "$VGDIR/tests"
  n_files=0
  for f in tests/testthat/helper*.R tests/testthat/test-native-*.R tests/testthat/test-bad-input.R; do
    if [ -f "$f" ]; then cp "$f" "$VGDIR/tests/"; n_files=$((n_files + 1)); fi
  done
  # valgrind emulates x87 long double arithmetic in double precision, so
  # tests that pin down results of extended-precision sums cannot pass under
  # it: they are skipped here (and only here), by their description, and
  # counted as skips.
  cat >"$VGDIR/tests/helper-zz-valgrind.R" <<'RCODE'
test_that <- function(desc, code) {
  if (grepl("extended precision", desc, fixed = TRUE)) {
    return(testthat::test_that(desc, testthat::skip("valgrind computes long double in double precision")))
  }
  eval.parent(substitute(testthat::test_that(desc, code)))
}
RCODE
  VG="valgrind --leak-check=full --errors-for-leak-kinds=definite --child-silent-after-fork=yes"
  R_LIBS="$RLIB" R -d "$VG --log-file=$VGDIR/calls.%p.log" --vanilla --no-echo \
    -f scripts/sanitize-calls.R --args "$VGDIR/calls.counts" >"$VGDIR/calls.out" 2>&1
  rc_calls=$?
  tail -1 "$VGDIR/calls.out"
  R_LIBS="$RLIB" R -d "$VG --log-file=$VGDIR/tests.%p.log" --vanilla --no-echo \
    -f scripts/run-testthat.R --args "$VGDIR/tests" "$VGDIR/tests.counts" >"$VGDIR/tests.out" 2>&1
  rc_tests=$?
  tail -1 "$VGDIR/tests.out"
  # Only the logs of the R processes themselves carry a summary.
  errors=0; lost=0; n_logs=0
  for log in "$VGDIR"/*.log; do
    grep -q "ERROR SUMMARY" "$log" || continue
    n_logs=$((n_logs + 1))
    e=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$log" | tail -1)
    l=$(sed -n 's/.*definitely lost: \([0-9,]*\) bytes.*/\1/p' "$log" | tail -1 | tr -d ,)
    errors=$((errors + ${e:-1})); lost=$((lost + ${l:-0}))
    grep -h "ERROR SUMMARY\|definitely lost:\|indirectly lost:" "$log"
  done
  echo "valgrind: $errors errors, $lost bytes definitely lost, $n_logs process logs"
  if [ "$errors" -gt 0 ]; then
    grep -h -A25 -E "Invalid|uninitialised|definitely lost in" "$VGDIR"/*.log | head -80
  fi
  read -r p f s <<<"$(add_counts "$(counts_file "$VGDIR/calls.counts" "$rc_calls")" \
                                 "$(counts_file "$VGDIR/tests.counts" "$rc_tests")")"
  # Both R processes must have left a valgrind summary, and the test files
  # must have been found.
  bad=$((errors + (lost > 0 ? 1 : 0) + (n_logs < 2 ? 1 : 0) + (n_files == 0 ? 1 : 0)))
  result valgrind "$p" $((f + bad)) "$s"
fi

[ "$RESULTS_FAILED" -eq 0 ]
