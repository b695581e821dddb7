# shellcheck shell=bash
# Counting code of the test scripts (sourced by scripts/test.sh,
# scripts/sanitize.sh and scripts/test-harness.sh, which tests it).
#
# Every stage ends as three numbers, "passed failed skipped", read from what
# its process left behind: a counts file (one line "P F S", written by
# scripts/run-testthat.R and scripts/sanitize-calls.R), the log of ctest,
# the closing line "N passed, N failed" of a log, or R CMD check's log. The
# rules are the same for every stage:
#   - the stage's result files are deleted before it runs (fresh), so that a
#     process that dies cannot leave the previous run's counts to be read;
#   - a missing or unreadable result counts as one failure;
#   - a process that exited non-zero, or died by a signal, counts as one
#     failure when its own counts show none;
#   - a test that did not run is skipped, never passed.
# Each parser prints "P F S" on stdout and its reasons on stderr.

# Totals of the stages recorded so far.
RESULTS_PASSED=0
RESULTS_FAILED=0
RESULTS_SKIPPED=0
RESULTS_FAILING=()
RESULTS_LINES=()
RESULTS_DETAILS=()

# fresh PATH...: removes a stage's result files (or folders) before it runs.
fresh() {
  rm -rf -- "$@"
}

# exit_text RC: the exit status of a process in words.
exit_text() {
  if [ "$1" -gt 128 ]; then
    echo "was killed by signal $(kill -l $(($1 - 128)) 2>/dev/null || echo $(($1 - 128)))"
  else
    echo "exited with status $1"
  fi
}

# with_exit LABEL RC P F S: applies the exit-status rule to counts P F S.
with_exit() {
  local label=$1 rc=$2 p=$3 f=$4 s=$5
  if [ "$rc" -ne 0 ] && [ "$f" -eq 0 ]; then
    echo "$label: the process $(exit_text "$rc") although its counts show no failure" >&2
    f=1
  fi
  echo "$p $f $s"
}

is_count() {
  case "$1" in '' | *[!0-9]*) return 1 ;; *) return 0 ;; esac
}

# counts_file FILE RC: counts from a file "P F S" that the stage's process
# wrote before it exited with status RC.
counts_file() {
  local file=$1 rc=$2 p f s extra
  if [ ! -s "$file" ]; then
    echo "$file: no counts written; the process $(exit_text "$rc")" >&2
    echo "0 1 0"
    return
  fi
  read -r p f s extra <"$file"
  if ! is_count "$p" || ! is_count "$f" || ! is_count "$s" || [ -n "$extra" ]; then
    echo "$file: not a line \"passed failed skipped\": $(head -c 200 "$file")" >&2
    echo "0 1 0"
    return
  fi
  with_exit "$file" "$rc" "$p" "$f" "$s"
}

# closing_counts LOG RC: counts from the last line of LOG that reads
# "N passed, N failed" (", N skipped" may follow; one word and a colon may
# stand before it), printed by a process that exited with status RC.
closing_counts() {
  local log=$1 rc=$2 line p f s
  line=$(sed -n -E 's/^([A-Za-z0-9_.-]+: )?([0-9]+) passed, ([0-9]+) failed(, ([0-9]+) skipped)?$/\2 \3 \5/p' \
           "$log" 2>/dev/null | tail -1)
  if [ -z "$line" ]; then
    echo "$log: no closing line \"N passed, N failed\"; the process $(exit_text "$rc")" >&2
    echo "0 1 0"
    return
  fi
  read -r p f s <<<"$line"
  with_exit "$log" "$rc" "$p" "$f" "${s:-0}"
}

# ctest_counts LOG RC: counts from the output of ctest. Its closing line
# "... tests passed, F tests failed out of T" counts skipped tests as
# passed, so the tests it lists as "(Skipped)" or "(Disabled)" under "The
# following tests did not run" are taken out of the passes; the result is
# checked against the "Passed" lines of the individual tests.
ctest_counts() {
  local log=$1 rc=$2 line n_bad n_tot n_skip n_dis n_ok p
  line=$(sed -n 's/.*tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\).*/\1 \2/p' \
           "$log" 2>/dev/null | tail -1)
  if [ -z "$line" ]; then
    echo "$log: no ctest summary; ctest $(exit_text "$rc")" >&2
    echo "0 1 0"
    return
  fi
  read -r n_bad n_tot <<<"$line"
  n_skip=$(grep -cE '^[[:space:]]+[0-9]+ - .* \(Skipped\)$' "$log")
  n_dis=$(grep -cE '^[[:space:]]+[0-9]+ - .* \(Disabled\)$' "$log")
  n_ok=$(grep -cE 'Test +#[0-9]+: .* Passed +[0-9.]+ sec$' "$log")
  p=$((n_tot - n_bad - n_skip))
  if [ "$n_tot" -eq 0 ]; then
    echo "$log: ctest found no tests" >&2
    echo "0 1 0"
    return
  fi
  if [ "$p" -ne "$n_ok" ]; then
    echo "$log: $p passes from the summary but $n_ok tests reported Passed" >&2
    echo "$n_ok $((n_bad + 1)) $((n_skip + n_dis))"
    return
  fi
  with_exit "$log" "$rc" "$p" "$n_bad" "$((n_skip + n_dis))"
}

# rcheck_counts LOG RC [TESTS_OUT]: counts from R CMD check's 00check.log,
# one per "* checking" item that reports a status: OK and NOTE pass (notes
# are printed), WARNING and ERROR fail, SKIPPED and NONE (nothing to check)
# are skipped. A log without its closing "Status:" line is a check that
# died. TESTS_OUT, the test run's output inside the check, adds the skips
# of its testthat summary "[ FAIL n | WARN n | SKIP n | PASS n ]".
rcheck_counts() {
  local log=$1 rc=$2 tests_out=${3:-} line p f s ts
  if ! grep -q '^Status:' "$log" 2>/dev/null; then
    echo "$log: no Status line; R CMD check $(exit_text "$rc")" >&2
    echo "0 1 0"
    return
  fi
  line=$(awk '
    function close_item() {
      if (item == "") return
      if (status == "OK") p++
      else if (status == "NOTE") { p++; print "NOTE: " item > "/dev/stderr" }
      else if (status == "WARNING" || status == "ERROR") { f++; print status ": " item > "/dev/stderr" }
      else if (status == "SKIPPED" || status == "NONE") s++
      item = ""; status = ""
    }
    /^\* / {
      close_item()
      if ($0 ~ /^\* checking /) {
        item = $0
        if (match($0, / \.\.\. (OK|NOTE|WARNING|ERROR|SKIPPED|NONE)$/))
          status = substr($0, RSTART + 5)
      }
      next
    }
    item != "" && status == "" && $0 ~ /^ *(OK|NOTE|WARNING|ERROR|SKIPPED|NONE)$/ {
      status = $0; gsub(/ /, "", status)
    }
    END { close_item(); print p + 0, f + 0, s + 0 }' "$log")
  read -r p f s <<<"$line"
  if [ -n "$tests_out" ] && [ -f "$tests_out" ]; then
    ts=$(sed -n 's/.*\[ FAIL [0-9]* | WARN [0-9]* | SKIP \([0-9]*\) | PASS [0-9]* \].*/\1/p' \
           "$tests_out" | tail -1)
    s=$((s + ${ts:-0}))
  fi
  if [ "$p" -eq 0 ] && [ "$f" -eq 0 ]; then
    echo "$log: no check item reported a status" >&2
    f=1
  fi
  with_exit "$log" "$rc" "$p" "$f" "$s"
}

# add_counts "P F S"...: the sum of several processes' counts.
add_counts() {
  local p=0 f=0 s=0 a b c
  while [ $# -gt 0 ]; do
    read -r a b c <<<"$1"
    p=$((p + a)); f=$((f + b)); s=$((s + c))
    shift
  done
  echo "$p $f $s"
}

# record NAME P F S: adds a stage's counts to the totals and prints them.
record() {
  local name=$1 p=$2 f=$3 s=$4
  RESULTS_PASSED=$((RESULTS_PASSED + p))
  RESULTS_FAILED=$((RESULTS_FAILED + f))
  RESULTS_SKIPPED=$((RESULTS_SKIPPED + s))
  if [ "$f" -ne 0 ]; then RESULTS_FAILING+=("$name"); fi
  RESULTS_LINES+=("$name: $p passed, $f failed, $s skipped")
  echo "$name: $p passed, $f failed, $s skipped"
}

# record_counts NAME PARSER ARGS...: records what PARSER prints for ARGS.
record_counts() {
  local name=$1 counts
  shift
  counts=$("$@")
  # shellcheck disable=SC2086
  record "$name" $counts
}

# run_counted NAME COUNTS_FILE COMMAND...: deletes COUNTS_FILE, runs the
# command (which is to write "P F S" to COUNTS_FILE) and records the stage.
# The lines of COUNTS_FILE.failures (one per failed test, if the command
# writes them) are kept for the summary, at most 20 a stage.
run_counted() {
  local name=$1 counts=$2 rc
  shift 2
  fresh "$counts" "$counts.failures"
  "$@"
  rc=$?
  record_counts "$name" counts_file "$counts" "$rc"
  add_failures "$name" "$counts.failures"
}

# add_failures NAME FILE...: keeps the lines of failures files (one per
# failed test, as run_counted reads them) for the summary, at most 20 a file.
add_failures() {
  local name=$1 file line
  shift
  for file in "$@"; do
    [ -s "$file" ] || continue
    while IFS= read -r line; do RESULTS_DETAILS+=("$name: $line"); done < <(head -20 "$file")
  done
}

# record_results_file NAME FILE RC STAGE...: records the lines
# "STAGE P F S" that a script running several stages (scripts/sanitize.sh)
# wrote to FILE before it exited with status RC. A line that is not such a
# line, a STAGE with no line (its own name or STAGE-something), and a
# non-zero exit that no line accounts for each count as a failure.
record_results_file() {
  local name=$1 file=$2 rc=$3 stage p f s extra any_failed=0
  shift 3
  if [ -f "$file" ]; then
    while read -r stage p f s extra; do
      if is_count "$p" && is_count "$f" && is_count "$s" && [ -z "$extra" ]; then
        record "$stage" "$p" "$f" "$s"
        if [ "$f" -gt 0 ]; then any_failed=1; fi
      else
        echo "$file: not a line \"STAGE passed failed skipped\": $stage $p $f $s $extra"
        record "${stage:-$name}" 0 1 0
        any_failed=1
      fi
    done <"$file"
  fi
  for stage in "$@"; do
    if ! grep -qE "^$stage(-[A-Za-z0-9_-]+)? " "$file" 2>/dev/null; then
      echo "$name reported nothing for the stage $stage"
      record "$stage" 0 1 0
      any_failed=1
    fi
  done
  if [ "$rc" -ne 0 ] && [ "$any_failed" -eq 0 ]; then
    echo "$name $(exit_text "$rc") although no stage reported a failure"
    record "$name" 0 1 0
  fi
}

# summary: the failed tests that stages listed, every stage's counts, the
# failing stages and the closing line; fails when any stage did.
summary() {
  local line
  if [ ${#RESULTS_DETAILS[@]} -gt 0 ]; then
    echo "failed tests:"
    for line in "${RESULTS_DETAILS[@]}"; do echo "  $line"; done
  fi
  for line in ${RESULTS_LINES[@]+"${RESULTS_LINES[@]}"}; do echo "  $line"; done
  if [ ${#RESULTS_FAILING[@]} -gt 0 ]; then echo "failing stages: ${RESULTS_FAILING[*]}"; fi
  echo "total: $RESULTS_PASSED passed, $RESULTS_FAILED failed, $RESULTS_SKIPPED skipped"
  [ "$RESULTS_FAILED" -eq 0 ]
}
