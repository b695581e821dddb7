# Development aid for the selection rules: for each panel set, one search
# of kandu_tune() (every default, rule "min", no refit), the same with 3
# repeats, and every grid point fitted on all training rows with its
# held-out predictions, saved to build/panel/explore/<set>.rds so that
# bench/panel-rules.R can replay any rule without fitting again.
# Usage: R_LIBS=build/rlib Rscript bench/panel-explore.R [set ...]
suppressPackageStartupMessages(library(kandu))
source("bench/panel-sets.R")
args <- commandArgs(trailingOnly = TRUE)
source("bench/args.R")
check_args(args, positional = Inf)
names_ <- if (length(args)) {
  chosen_names(paste(args, collapse = ","), names(panel_sets), "the sets to explore")
} else names(panel_sets)
dir.create("build/panel/explore", recursive = TRUE, showWarnings = FALSE)
quiet <- function(expr) suppressWarnings(suppressMessages(expr))
for (nm in names_) {
  s <- prepare_set(nm)
  y_test <- s$test[[s$response]]
  t0 <- proc.time()[[3]]
  plain <- quiet(kandu(s$formula, data = s$train))
  p_def <- predict(plain, s$test)
  t_def <- proc.time()[[3]] - t0
  set.seed(11)
  t0 <- proc.time()[[3]]
  tu <- quiet(kandu_tune(s$formula, data = s$train, refit = FALSE))
  t_tune <- proc.time()[[3]] - t0
  set.seed(11)
  t0 <- proc.time()[[3]]
  tu3 <- if (nrow(s$train) <= 1000) quiet(kandu_tune(s$formula, data = s$train, refit = FALSE, repeats = 3)) else tu
  t_tune3 <- proc.time()[[3]] - t0
  res <- tu$results
  t0 <- proc.time()[[3]]
  P <- vapply(seq_len(nrow(res)), function(i) {
    fit <- quiet(kandu(s$formula, data = s$train, kernel = rbf_kernel(sigma = res$sigma[i]),
                       C = res$C[i], eps = res$eps[i]))
    predict(fit, s$test)
  }, numeric(length(y_test)))
  t_grid <- proc.time()[[3]] - t0
  saveRDS(list(name = nm, n_train = nrow(s$train), n_test = nrow(s$test), y_test = y_test,
               p_def = p_def, y_train = s$train[[s$response]],
               tune = tu[c("results", "fold_results", "n_folds", "repeats", "folds", "cv_predictions", "ensemble")],
               tune3 = tu3[c("results", "fold_results", "n_folds", "repeats", "folds", "cv_predictions", "ensemble")], P = P,
               times = c(default = t_def, tune = t_tune, tune3 = t_tune3, grid = t_grid)),
          sprintf("build/panel/explore/%s.rds", nm))
  cat(sprintf("%-12s default %.2f  min %.2f  grid best %.2f  (s: %.1f %.1f %.1f %.1f)\n", nm,
              panel_mape(y_test, p_def), panel_mape(y_test, P[, kandu:::select_point(res, "mape", "min")]),
              min(apply(P, 2, function(p) panel_mape(y_test, p))), t_def, t_tune, t_tune3, t_grid))
}
