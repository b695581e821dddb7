#!/usr/bin/env bash
# Installs the peer packages the benchmarks in bench/ compare kandu with
# (e1071, kernlab, caret), on top of what scripts/install-deps.sh installs.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/install-deps.sh" r-cran-e1071 r-cran-kernlab r-cran-caret "$@"
