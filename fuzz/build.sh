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
# The core's sources, as the C++ test build lists them (one list to keep).
mapfile -t CORE < <(sed -n '/add_library(kandu_core/,/)/p' "$ROOT/tests/cpp/CMakeLists.txt" |
                    grep -o '${KANDU_SRC}/[A-Za-z0-9_/]*\.cpp' | sed 's|${KANDU_SRC}/||')
if [ ${#CORE[@]} -eq 0 ]; then
  echo "fuzz/build.sh: no core sources found in tests/cpp/CMakeLists.txt" >&2
  exit 1
fi

objs=()
for src in "${CORE[@]}"; do
  obj="$OUT/obj/$(echo "${src%.cpp}" | tr / _).o"
  "$CXX" "${FLAGS[@]}" -c "$ROOT/src/$src" -o "$obj"
  objs+=("$obj")
done
rm -f "$OUT/libkandu_core_fuzz.a"
ar rcs "$OUT/libkandu_core_fuzz.a" "${objs[@]}"

for target in smo_fit kernels sweeps on_demand kernel_sums; do
  "$CXX" "${FLAGS[@]}" "$ROOT/fuzz/fuzz_$target.cpp" "$OUT/libkandu_core_fuzz.a" -lblas \
    -o "$OUT/fuzz_$target"
done
echo "built: $OUT/fuzz_smo_fit $OUT/fuzz_kernels $OUT/fuzz_sweeps $OUT/fuzz_on_demand $OUT/fuzz_kernel_sums"
