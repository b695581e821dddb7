#!/usr/bin/env bash
# Runs every test of kandu from a fresh clone, in this order:
#   harness       the self-test of the counting code (scripts/test-harness.sh)
#   cpp           the C++ core tests (GoogleTest through ctest, reference BLAS)
#   testthat      the R package's testthat suite against the built package,
#                 installed into build/rlib
#   conformance   the reference cases of ../shared/conformance (skipped when
#                 that folder is not beside the clone)
#   slurm         tests/slurm against a one-node Slurm cluster on loopback that
#                 scripts/slurm.sh installs (apt-get), starts and stops: the
#                 parts of kandu_divide(), kandu_tune() and predict() as jobs
#   rcheck        R CMD check of the built package
#   cpp-asan, r-asan, fuzz-*, valgrind
#                 the robustness stages of scripts/sanitize.sh: ASan/UBSan
#                 builds of the core tests and of the package, the fuzz
#                 targets, valgrind over the native calls
# Each stage reports "passed failed skipped" (scripts/results.sh: result
# files are deleted before a stage runs; a missing result or a process that
# exits non-zero is a failure; skips are never passes); the closing line is
# "total: N passed, N failed, N skipped" (after the failed tests that the R
# stages listed), and the exit status is 1 when any
# stage failed.
# Environment: KANDU_SKIP_CHECK=1, KANDU_SKIP_SANITIZE=1 and KANDU_SKIP_SLURM=1
# leave out R CMD check, the robustness stages and the Slurm stage (each is
# then counted as one skip); the
# variables of scripts/sanitize.sh pass through.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT" || exit 1
# shellcheck source=scripts/results.sh
source scripts/results.sh
bash scripts/install-deps.sh || { echo "kandu: dependency installation failed"; exit 1; }

BUILD="$ROOT/build"
RLIB="$BUILD/rlib"
mkdir -p "$BUILD" "$RLIB"

echo "== harness self-test"
run_counted harness "$BUILD/harness.counts" bash scripts/test-harness.sh "$BUILD/harness.counts"

echo "== C++ core tests"
fresh "$BUILD/ctest.log"
if cmake -S tests/cpp -B "$BUILD/cpp" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$BUILD/cmake.log" 2>&1 &&
   cmake --build "$BUILD/cpp" -j 2 >>"$BUILD/cmake.log" 2>&1; then
  ctest --test-dir "$BUILD/cpp" --output-on-failure >"$BUILD/ctest.log" 2>&1
  rc=$?
  if [ "$rc" -ne 0 ]; then grep -v '^ *Start ' "$BUILD/ctest.log" | tail -150; else tail -4 "$BUILD/ctest.log"; fi
  sed -n '/The following tests did not run/,/^$/p; /The following tests FAILED/,/^$/p' "$BUILD/ctest.log"
  record_counts cpp ctest_counts "$BUILD/ctest.log" "$rc"
else
  tail -40 "$BUILD/cmake.log"; record cpp-build 0 1 0
fi

echo "== R package build and install"
fresh "$BUILD"/kandu_*.tar.gz "$RLIB/kandu"
if (cd "$BUILD" && R CMD build --no-build-vignettes "$ROOT" >"$BUILD/rbuild.log" 2>&1) &&
   R CMD INSTALL --no-multiarch -l "$RLIB" "$BUILD"/kandu_*.tar.gz >"$BUILD/rinstall.log" 2>&1; then
  echo "installed into $RLIB"

  echo "== R tests (testthat)"
  R_LIBS="$RLIB" run_counted testthat "$BUILD/testthat.counts" \
    Rscript scripts/run-testthat.R "$ROOT/tests/testthat" "$BUILD/testthat.counts"

  echo "== reference cases"
  CONF="$ROOT/../shared/conformance"
  fresh "$BUILD/conformance.log"
  if [ -d "$CONF/cases" ]; then
    R_LIBS="$RLIB" Rscript "$CONF/compare.R" "$CONF/cases" >"$BUILD/conformance.log" 2>&1
    rc=$?
    grep -v '^PASS ' "$BUILD/conformance.log" | tail -20
    record_counts conformance closing_counts "$BUILD/conformance.log" "$rc"
  else
    echo "../shared/conformance is not present beside this clone"
    record conformance 0 0 1
  fi

  echo "== Slurm: parts as jobs of a one-node cluster on loopback"
  if [ "${KANDU_SKIP_SLURM:-0}" != "1" ]; then
    R_LIBS="$RLIB" run_counted slurm "$BUILD/slurm.counts" \
      bash scripts/slurm.sh run "$BUILD/slurm" -- \
      Rscript scripts/run-testthat.R "$ROOT/tests/slurm" "$BUILD/slurm.counts"
  else
    echo "left out (KANDU_SKIP_SLURM=1)"
    record slurm 0 0 1
  fi

  echo "== R CMD check"
  if [ "${KANDU_SKIP_CHECK:-0}" != "1" ]; then
    fresh "$BUILD/rcheck.log" "$BUILD/kandu.Rcheck"
    # Debian's R compiles with -g, and the debug information is about nine
    # tenths of the installed library (8.3 MB, 0.7 MB without it), which
    # check reports as the installed size. The check's install drops the
    # debug information only; the symbols stay for the compiled-code check.
    (cd "$BUILD" && R_STRIP_SHARED_LIB="strip --strip-debug" _R_CHECK_FORCE_SUGGESTS_=false \
       R CMD check --no-manual --install-args=--strip kandu_*.tar.gz >"$BUILD/rcheck.log" 2>&1)
    rc=$?
    tail -3 "$BUILD/rcheck.log"
    tests_out=$(ls "$BUILD"/kandu.Rcheck/tests/testthat.Rout* 2>/dev/null | head -1)
    record_counts rcheck rcheck_counts "$BUILD/kandu.Rcheck/00check.log" "$rc" "$tests_out"
    if [ "$rc" -ne 0 ] || grep -qE "^Status:.*(ERROR|WARNING)" "$BUILD/kandu.Rcheck/00check.log"; then
      grep -B2 -A15 -E "ERROR|WARNING" "$BUILD/kandu.Rcheck/00check.log" 2>/dev/null | head -80
      tail -40 "$tests_out" 2>/dev/null
    fi
  else
    echo "left out (KANDU_SKIP_CHECK=1)"
    record rcheck 0 0 1
  fi

  echo "== robustness: sanitizers, fuzzing, valgrind"
  if [ "${KANDU_SKIP_SANITIZE:-0}" != "1" ]; then
    SAN_RESULTS="$BUILD/sanitize.results"
    fresh "$SAN_RESULTS" "$BUILD/san/r-asan-testthat.counts.failures" \
      "$BUILD/san/valgrind/tests.counts.failures"
    bash scripts/sanitize.sh "$SAN_RESULTS" "$(ls "$BUILD"/kandu_*.tar.gz | head -1)"
    rc=$?
    record_results_file sanitize "$SAN_RESULTS" "$rc" ${KANDU_SANITIZE_STAGES:-cpp-asan r-asan fuzz valgrind}
    add_failures r-asan "$BUILD/san/r-asan-testthat.counts.failures"
    add_failures valgrind "$BUILD/san/valgrind/tests.counts.failures"
  else
    echo "left out (KANDU_SKIP_SANITIZE=1)"
    record sanitize 0 0 1
  fi
else
  cat "$BUILD/rbuild.log" "$BUILD/rinstall.log" 2>/dev/null | tail -40
  record r-install 0 1 0
fi

echo "== summary"
summary
