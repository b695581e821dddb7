#!/usr/bin/env bash
# The tuning panel end to end: installs the data and peer packages, builds
# kandu into build/rlib, then runs bench/panel.R, which writes
# bench/panel.md.
# Usage: bash bench/panel.sh [options of bench/panel.R, e.g. --sets=Boston,cpus]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
OUT="$ROOT/build/panel"
mkdir -p "$OUT" "$ROOT/build/rlib"
bash bench/install-peers.sh
# --clean: the objects of this build stay out of src/ (only build/ is written).
R CMD INSTALL --preclean --clean --no-multiarch -l "$ROOT/build/rlib" . >"$OUT/install.log" 2>&1 ||
  { tail -40 "$OUT/install.log"; exit 1; }
R_LIBS="$ROOT/build/rlib" Rscript bench/panel.R "$@"
