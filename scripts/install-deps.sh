#!/usr/bin/env bash
# Installs the Debian packages kandu's build, tests and demo need, when any is
# missing. Usage: scripts/install-deps.sh [extra-package ...]
set -euo pipefail
# The suggested packages that the tests use (R CMD check notes every
# suggested package it cannot load); the benchmarks' peers come with
# bench/install-peers.sh and the demo's with scripts/demo.sh.
pkgs=(r-base-dev r-cran-rcpp r-cran-testthat r-cran-jsonlite cmake g++ make
      libgtest-dev libblas-dev r-cran-future r-cran-future.apply r-cran-progressr
      r-cran-mass r-cran-generics r-cran-broom r-cran-caret
      r-cran-parallelly r-cran-batchtools r-cran-future.batchtools r-cran-processx
      r-cran-tibble r-cran-matrix r-cran-bit64
      "$@")
missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "kandu: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
