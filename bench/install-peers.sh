#!/usr/bin/env bash
# Installs the peer packages the benchmarks in bench/ compare kandu with
# (e1071, kernlab, caret, ranger) and the data packages of the tuning panel
# (bench/panel-sets.R: MASS, AER, carData, ggplot2), on top of what
# scripts/install-deps.sh installs.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/install-deps.sh" r-cran-e1071 r-cran-kernlab r-cran-caret r-cran-ranger \
  r-cran-mass r-cran-aer r-cran-cardata r-cran-ggplot2 "$@"
