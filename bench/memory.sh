#!/bin/bash
# Peak resident memory of a fit against the size of its kernel matrix
# (8 N^2 bytes), net of R's own baseline.
#
#   R_LIBS=<library with kandu> bash bench/memory.sh [N]      (default 10000)
#
# Three R processes, each under /usr/bin/time -v (maximum resident set
# size), on the first N rows of diamonds_N.csv (KANDU_DATA_DIR, default
# ../shared/data):
#   baseline: R with kandu loaded and the data read, no fit;
#   kandu():  the R interface, kandu(x, y, rbf_kernel(2.5), C = 1e5, eps = 5,
#             scale = FALSE) (kernel matrix, solver, fitted values);
#   native:   kernel_matrix() and the solver's routine through .Call, what
#             the solver itself adds to its kernel matrix.
# Net = peak - baseline; the target is net <= 1.05 x 8 N^2 bytes.
set -euo pipefail
if [ $# -gt 1 ]; then echo "memory.sh takes one argument, N; not: $*" >&2; exit 2; fi
N=${1:-10000}
DATA=${KANDU_DATA_DIR:-../shared/data}
# Without its file the R children fail and, their output going to awk, the
# script would stop without a word.
if [ ! -f "$DATA/diamonds_$N.csv" ]; then
  echo "memory.sh: no $DATA/diamonds_$N.csv (KANDU_DATA_DIR): N must be a size with its own data file" >&2
  exit 2
fi
SETUP="suppressMessages(library(kandu)); d <- read.csv('$DATA/diamonds_$N.csv');
x <- as.matrix(d[, setdiff(names(d), 'price')]); y <- as.double(d\$price); invisible(gc())"

# Peak resident set size in KiB of an R child; a child that fails has its
# error shown (it would otherwise be lost with the rest of time's output).
peak_kb() {
  local log
  log=$(mktemp)
  if ! /usr/bin/time -v Rscript -e "$1" >/dev/null 2>"$log"; then
    echo "memory.sh: an R child failed:" >&2
    grep -v '^[[:space:]]' "$log" >&2
    rm -f "$log"
    exit 1
  fi
  awk '/Maximum resident set size/ { print $6 }' "$log"
  rm -f "$log"
}

base=$(peak_kb "$SETUP")
api=$(peak_kb "$SETUP; f <- kandu(x, y, kernel = rbf_kernel(sigma = 2.5), C = 1e5, eps = 5, scale = FALSE)")
native=$(peak_kb "$SETUP; K <- kernel_matrix(x, kernel = rbf_kernel(sigma = 2.5));
f <- .Call('_kandu_kandu_smo_fit_rcpp', K, y, list(C = 1e5, eps = 5), PACKAGE = 'kandu')")

awk -v n="$N" -v base="$base" -v api="$api" -v native="$native" 'BEGIN {
  omega = 8 * n * n / 1024 / 1024
  printf "N = %d: Omega = 8 N^2 bytes = %.1f MiB; R baseline %.1f MiB\n", n, omega, base / 1024
  printf "%-10s %10s %10s %12s\n", "", "peak MiB", "net MiB", "net / Omega"
  printf "%-10s %10.1f %10.1f %12.3f\n", "kandu()", api / 1024, (api - base) / 1024, (api - base) / 1024 / omega
  printf "%-10s %10.1f %10.1f %12.3f\n", "native", native / 1024, (native - base) / 1024, (native - base) / 1024 / omega
}'
