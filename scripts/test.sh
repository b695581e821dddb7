#!/usr/bin/env bash
# Runs every test of kandu from a fresh clone: installs what the machine
# lacks, builds and runs the C++ core tests (GoogleTest, reference BLAS),
# builds and installs the R package into build/rlib, runs its testthat suite,
# the reference cases of ../shared/conformance when present, R CMD check, and
# the robustness stage of scripts/sanitize.sh (ASan/UBSan builds of the core
# tests and of the package, the fuzz targets, valgrind over the native calls).
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash scripts/install-deps.sh || { echo "kandu: dependency installation failed"; exit 1; }

BUILD="$ROOT/build"
RLIB="$BUILD/rlib"
mkdir -p "$BUILD" "$RLIB"
passed=0
failed=0
failures=()
note_result() {  # name passed failed
  passed=$((passed + $2)); failed=$((failed + $3))
  if [ "$3" -ne 0 ]; then failures+=("$1"); fi
}

echo "== C++ core tests"
if cmake -S tests/cpp -B "$BUILD/cpp" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$BUILD/cmake.log" 2>&1 &&
   cmake --build "$BUILD/cpp" -j 2 >>"$BUILD/cmake.log" 2>&1; then
  ctest --test-dir "$BUILD/cpp" --output-on-failure 2>&1 | tee "$BUILD/ctest.log"
  n_tot=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2/p' "$BUILD/ctest.log")
  n_bad=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\1/p' "$BUILD/ctest.log")
  if [ -z "$n_tot" ]; then note_result cpp 0 1; else note_result cpp $((n_tot - n_bad)) "$n_bad"; fi
else
  cat "$BUILD/cmake.log"; note_result cpp-build 0 1
fi

echo "== R package build and install"
rm -f "$BUILD"/kandu_*.tar.gz
if (cd "$BUILD" && R CMD build --no-build-vignettes "$ROOT" >"$BUILD/rbuild.log" 2>&1) &&
   R CMD INSTALL --no-multiarch -l "$RLIB" "$BUILD"/kandu_*.tar.gz >"$BUILD/rinstall.log" 2>&1; then
  echo "installed into $RLIB"

  echo "== R tests (testthat)"
  R_LIBS="$RLIB" Rscript scripts/run-testthat.R "$ROOT/tests/testthat" "$BUILD/testthat.counts"
  if [ -f "$BUILD/testthat.counts" ]; then
    read -r tp tf < "$BUILD/testthat.counts"; note_result testthat "$tp" "$tf"
  else
    note_result testthat 0 1
  fi

  echo "== reference cases"
  CONF="$ROOT/../shared/conformance"
  if [ -d "$CONF/cases" ]; then
    R_LIBS="$RLIB" Rscript "$CONF/compare.R" "$CONF/cases" 2>&1 | tee "$BUILD/conformance.log"
    cp_=$(sed -n 's/^\([0-9]*\) passed, \([0-9]*\) failed.*/\1/p' "$BUILD/conformance.log" | tail -1)
    cf_=$(sed -n 's/^\([0-9]*\) passed, \([0-9]*\) failed.*/\2/p' "$BUILD/conformance.log" | tail -1)
    if [ -z "$cp_" ]; then note_result conformance 0 1; else note_result conformance "$cp_" "$cf_"; fi
  else
    echo "skipped: ../shared/conformance is not present beside this clone"
  fi

  if [ "${KANDU_SKIP_CHECK:-0}" != "1" ]; then
    echo "== R CMD check"
    (cd "$BUILD" && _R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual kandu_*.tar.gz >"$BUILD/rcheck.log" 2>&1)
    tail -5 "$BUILD/rcheck.log"
    if grep -qE "^Status:.*(ERROR|WARNING)" "$BUILD/rcheck.log" || ! grep -q "^Status:" "$BUILD/rcheck.log"; then
      cat "$BUILD/kandu.Rcheck/00check.log" 2>/dev/null | grep -B2 -A15 -E "ERROR|WARNING" | head -80
      note_result rcheck 0 1
    else
      note_result rcheck 1 0
    fi
  fi

  if [ "${KANDU_SKIP_SANITIZE:-0}" != "1" ]; then
    echo "== robustness: sanitizers, fuzzing, valgrind"
    rm -f "$BUILD/sanitize.results"
    bash scripts/sanitize.sh "$BUILD/sanitize.results" "$(ls "$BUILD"/kandu_*.tar.gz | head -1)"
    if [ -s "$BUILD/sanitize.results" ]; then
      while read -r stage sp sf; do note_result "$stage" "$sp" "$sf"; done <"$BUILD/sanitize.results"
    else
      note_result sanitize 0 1
    fi
  fi
else
  cat "$BUILD/rbuild.log" "$BUILD/rinstall.log" 2>/dev/null | tail -40
  note_result r-install 0 1
fi

echo "== summary"
if [ ${#failures[@]} -gt 0 ]; then echo "failing stages: ${failures[*]}"; fi
echo "total: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
