#!/usr/bin/env bash
# Builds the libFuzzer targets of the core with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (any undefined behaviour aborts the run).
# Usage: fuzz/build.sh [OUT_DIR]   (default: build/fuzz)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="${1:-$ROOT/build/fuzz}"
CXX="${FUZZ_CXX:-$(command -v clang++-14 || command -v clang++)}"
mkdir -p "$OUT/obj"

FLAGS=(-std=c++17 -O1 -g -ffp-contract=off -fno-omit-frame-pointer
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$ROOT/src" -I"$ROOT")
SOLVER=(solver/smo_setup solver/smo_loop solver/smo_step solver/smo_block
        solver/smo_freeze solver/smo_finish)
KERNELS=(kernels/kernels)

compile() {  # src-relative stem
  local obj="$OUT/obj/${1//\//_}.o"
  "$CXX" "${FLAGS[@]}" -c "$ROOT/src/$1.cpp" -o "$obj"
  echo "$obj"
}

solver_objs=()
for s in "${SOLVER[@]}"; do solver_objs+=("$(compile "$s")"); done
kernel_objs=()
for s in "${KERNELS[@]}"; do kernel_objs+=("$(compile "$s")"); done

"$CXX" "${FLAGS[@]}" "$ROOT/fuzz/fuzz_smo_fit.cpp" "${solver_objs[@]}" -lblas \
  -o "$OUT/fuzz_smo_fit"
"$CXX" "${FLAGS[@]}" "$ROOT/fuzz/fuzz_kernels.cpp" "${kernel_objs[@]}" \
  -o "$OUT/fuzz_kernels"
echo "built: $OUT/fuzz_smo_fit $OUT/fuzz_kernels"
