# Runs the testthat suite against the installed kandu and writes
# "passed failed" to the file named by the second argument.
args <- commandArgs(trailingOnly = TRUE)
suppressMessages(library(testthat))
res <- testthat::test_dir(args[[1]], package = "kandu", load_package = "installed",
                          reporter = "summary", stop_on_failure = FALSE)
df <- as.data.frame(res)
n_failed <- sum(df$failed) + sum(df$error)
n_passed <- sum(df$passed)
writeLines(paste(n_passed, n_failed), args[[2]])
cat(sprintf("testthat: %d passed, %d failed, %d skipped\n", n_passed, n_failed, sum(df$skipped)))
