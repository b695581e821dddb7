#!/usr/bin/env bash
# The tuning panel end to end: installs the data packages and e1071, builds
# kandu at the commit before the tuning rework (1a2ad98) and at HEAD, runs
# kandu_tune() of the former on every set, then bench/panel.R with the
# latter, which writes bench/panel.md.
# Usage: bash bench/panel.sh [extra options of bench/panel.R, e.g. --diamonds --repeats]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
BEFORE=1a2ad98
OUT="$ROOT/build/panel"
mkdir -p "$OUT" "$ROOT/build/rlib" "$OUT/rlib-before" "$OUT/src-before"
bash scripts/install-deps.sh r-cran-e1071 r-cran-mass r-cran-aer r-cran-cardata r-cran-ggplot2

R CMD INSTALL --preclean --no-multiarch -l "$ROOT/build/rlib" . >"$OUT/install.log" 2>&1 ||
  { tail -40 "$OUT/install.log"; exit 1; }
rm -rf "$OUT/src-before" && mkdir -p "$OUT/src-before"
git archive "$BEFORE" | tar -x -C "$OUT/src-before"
R CMD INSTALL --preclean --no-multiarch -l "$OUT/rlib-before" "$OUT/src-before" \
  >"$OUT/install-before.log" 2>&1 || { tail -40 "$OUT/install-before.log"; exit 1; }

# The earlier kandu_tune() on the same sets and splits (it reads the data
# definitions of this version of bench/panel.R).
rm -f "$OUT/before.rds"
R_LIBS="$OUT/rlib-before" Rscript bench/panel.R --tune-only="$OUT/before.rds" --label="$BEFORE" \
  $(printf '%s\n' "$@" | grep -E '^--(diamonds|sets=)' || true)
R_LIBS="$ROOT/build/rlib" Rscript bench/panel.R --before="$OUT/before.rds" "$@"
