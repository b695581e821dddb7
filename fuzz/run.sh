#!/usr/bin/env bash
# Runs one fuzz target for a bounded time on a working copy of its seed
# corpus (build/fuzz/corpus-TARGET, kept between runs) and prints, for the
# targets that run the solver's sweeps (smo_fit, sweeps), the builds they
# exercised, then one summary line:
#   fuzz TARGET: builds exercised: sse2 N, avx2 N, avx512 N; skipped: none
#   fuzz TARGET: E executions in S s, status ok|FAILED
# Usage: fuzz/run.sh TARGET SECONDS   (TARGET: smo_fit, kernels, sweeps, on_demand
# or kernel_sums; kernel_sums also prints its inputs, fallbacks and differences)
# Exits non-zero when the target finds a crash, a sanitizer report or a
# broken invariant (the reproducer is left in build/fuzz/artifacts/), and
# when a build of the sweeps that this CPU runs was not exercised.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TARGET="$1"
SECONDS_="$2"
OUT="${FUZZ_OUT:-$ROOT/build/fuzz}"
BIN="$OUT/fuzz_$TARGET"
CORPUS="$OUT/corpus-$TARGET"
mkdir -p "$CORPUS" "$OUT/artifacts"
cp -n "$ROOT/fuzz/corpus/$TARGET"/* "$CORPUS"/ 2>/dev/null
LOG="$OUT/fuzz_$TARGET.log"
start=$(date +%s)
# A fixed seed (FUZZ_SEED, default 1) makes a test run repeatable up to its
# time bound; long local runs pass FUZZ_SEED=0 for a random one.
"$BIN" -seed="${FUZZ_SEED:-1}" -max_total_time="$SECONDS_" -max_len=4096 -timeout=20 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$OUT/artifacts/$TARGET-" \
  "$CORPUS" >"$LOG" 2>&1
rc=$?
elapsed=$(( $(date +%s) - start ))
case "$TARGET" in
  smo_fit|sweeps|kernel_sums)
    builds=$(sed -n 's/^builds exercised: //p' "$LOG" | tail -1)
    if [ -z "$builds" ]; then
      echo "fuzz $TARGET: the run did not report the builds it exercised"
      rc=1
    else
      echo "fuzz $TARGET: builds exercised: $builds"
      case "$builds" in *"; skipped: none") ;; *) rc=1 ;; esac
    fi
    ;;
esac
if [ "$TARGET" = kernel_sums ]; then
  # "kernel sums: inputs run N, fallbacks taken F of V sums, differences D"
  tally=$(grep '^kernel sums: inputs run' "$LOG" | tail -1)
  if [ -z "$tally" ]; then
    echo "fuzz $TARGET: the run did not report its tally"
    rc=1
  else
    echo "fuzz $TARGET: ${tally#kernel sums: }"
    case "$tally" in *", differences 0") ;; *) rc=1 ;; esac
  fi
fi
execs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$LOG" | tail -1)
if [ "$rc" -eq 0 ]; then status=ok; else status=FAILED; tail -60 "$LOG"; fi
echo "fuzz $TARGET: ${execs:-0} executions in $elapsed s, status $status"
[ "$rc" -eq 0 ]
