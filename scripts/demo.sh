#!/usr/bin/env bash
# The kandu demo from a fresh clone: installs what the machine lacks (with
# e1071 for the comparison), builds and installs kandu into build/rlib, fits
# the diamonds prices shipped in the package, compares with e1071 on the same
# split and writes three plots as PNG files.
# Usage: bash scripts/demo.sh [output-folder]     (default: build/demo)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
OUT="${1:-$ROOT/build/demo}"
RLIB="$ROOT/build/rlib"
PKGDIR="$ROOT/build/demo-pkg"
mkdir -p "$RLIB" "$OUT" "$PKGDIR"

if ! bash scripts/install-deps.sh r-cran-e1071; then
  echo "kandu demo: e1071 could not be installed; the comparison will be skipped"
  bash scripts/install-deps.sh
fi

echo "kandu demo: building and installing the package into $RLIB"
rm -f "$PKGDIR"/kandu_*.tar.gz
(cd "$PKGDIR" && R CMD build --no-build-vignettes "$ROOT" >"$PKGDIR/build.log" 2>&1) ||
  { cat "$PKGDIR/build.log"; exit 1; }
R CMD INSTALL --no-multiarch -l "$RLIB" "$PKGDIR"/kandu_*.tar.gz >"$PKGDIR/install.log" 2>&1 ||
  { tail -40 "$PKGDIR/install.log"; exit 1; }

R_LIBS="$RLIB${R_LIBS:+:$R_LIBS}" Rscript scripts/demo.R "$OUT"
