# Runs a testthat folder against the installed kandu and writes its counts,
# one line "passed failed skipped", to the file named by the second argument
# (see scripts/results.sh). Passed and failed count expectations, as
# testthat's own summary does (an error in a test counts as one failure);
# skipped counts the tests that were skipped, empty tests included. Exits
# with status 1 when anything failed. Each failure is also written, one
# line "file:line test: message" (the message's first line), to
# COUNTS_FILE.failures, which the summary of scripts/test.sh repeats.
# Usage: Rscript scripts/run-testthat.R DIR COUNTS_FILE [PACKAGE]
#   PACKAGE: the installed package the tests run against (default kandu);
#   "none" runs them with no package loaded.
args <- commandArgs(trailingOnly = TRUE)
pkg <- if (length(args) >= 3L) args[[3]] else "kandu"
suppressMessages(library(testthat))
res <- if (identical(pkg, "none")) {
  testthat::test_dir(args[[1]], reporter = "summary", stop_on_failure = FALSE,
                     load_package = "none")
} else {
  testthat::test_dir(args[[1]], package = pkg, load_package = "installed",
                     reporter = "summary", stop_on_failure = FALSE)
}
df <- as.data.frame(res)
n_failed <- sum(df$failed) + sum(df$error)
n_passed <- sum(df$passed)
n_skipped <- sum(df$skipped)
failure_lines <- unlist(lapply(res, function(t) {
  bad <- Filter(function(e) inherits(e, c("expectation_failure", "expectation_error")),
                t$results)
  vapply(bad, function(e) {
    line <- if (inherits(e$srcref, "srcref")) e$srcref[[1]] else NA
    msg <- strsplit(conditionMessage(e), "\n", fixed = TRUE)[[1]]
    sprintf("%s:%s %s: %s", t$file, line, t$test, substr(msg[1], 1, 200))
  }, character(1))
}))
failures_file <- paste0(args[[2]], ".failures")
unlink(failures_file)
if (length(failure_lines) > 0L) writeLines(failure_lines, failures_file)
writeLines(paste(n_passed, n_failed, n_skipped), args[[2]])
cat(sprintf("testthat: %d passed, %d failed, %d skipped\n", n_passed, n_failed, n_skipped))
quit(save = "no", status = if (n_failed > 0) 1L else 0L)
