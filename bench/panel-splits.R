# The tuning panel on repeated random splits: for each set with at most
# 1000 training rows and each split seed (101, the split of panel.md, and
# the next ones; larger sets, with thousands of held-out rows, on split 101
# alone), kandu()'s defaults, one kandu_tune() search
# with every default (no refit) and every grid point fitted on all training
# rows, saved to build/panel/splits/<set>-<seed>.rds; then the held-out MAPE
# of each rule (the weighted predictions of the refitted grid points) minus
# the defaults', per split, and its mean and standard error over the splits
# of each set. One split of 23 to 150 test rows cannot tell a rule's
# difference of a point from noise; the mean over splits can.
#
# Usage (from the package root, kandu installed in a library on R_LIBS):
#   R_LIBS=build/rlib Rscript bench/panel-splits.R [--splits=10] [--sets=a,b]
#     [--out=bench/panel-splits.md]
suppressPackageStartupMessages(library(kandu))
args <- commandArgs(trailingOnly = TRUE)
source("bench/panel-sets.R")
source("bench/args.R")
check_args(args, c("splits", "out", "sets"))
n_splits <- whole_numbers(opt("splits", "10"), "--splits")[1L]
out_file <- opt("out", "bench/panel-splits.md")
sets <- opt("sets")
sets <- chosen_names(sets, names(panel_sets))
seeds <- 100L + seq_len(n_splits)
dir <- "build/panel/splits"
dir.create(dir, recursive = TRUE, showWarnings = FALSE)
quiet <- function(expr) suppressWarnings(suppressMessages(expr))

small <- character()
for (nm in sets) {
  for (seed in seeds) {
    f <- sprintf("%s/%s-%d.rds", dir, nm, seed)
    if (file.exists(f)) {
      small <- union(small, nm)
      next
    }
    s <- prepare_set(nm, seed)
    # Sets above 1000 training rows have thousands of held-out rows: their
    # one split of panel.md tells enough.
    if (nrow(s$train) > 1000L && seed != seeds[1L]) break
    small <- union(small, nm)
    y_test <- s$test[[s$response]]
    t0 <- proc.time()[[3]]
    # A split whose held-out rows have a factor level its training rows
    # lack cannot be predicted by any model fitted on them: skipped.
    p_def <- tryCatch(predict(quiet(kandu(s$formula, data = s$train)), s$test),
                      kandu_error = function(e) NULL)
    if (is.null(p_def)) {
      cat(sprintf("%-12s seed %d: skipped (new factor levels in the held-out rows)\n", nm, seed))
      next
    }
    t_def <- proc.time()[[3]] - t0
    set.seed(11)
    t0 <- proc.time()[[3]]
    tu <- quiet(kandu_tune(s$formula, data = s$train, refit = FALSE))
    t_tune <- proc.time()[[3]] - t0
    res <- tu$results
    P <- vapply(seq_len(nrow(res)), function(i) {
      fit <- quiet(kandu(s$formula, data = s$train, kernel = rbf_kernel(sigma = res$sigma[i]),
                         C = res$C[i], eps = res$eps[i]))
      predict(fit, s$test)
    }, numeric(length(y_test)))
    colnames(P) <- kandu:::point_key(res)
    saveRDS(list(name = nm, seed = seed, n_train = nrow(s$train), n_test = nrow(s$test),
                 y_test = y_test, y_train = s$train[[s$response]], p_def = p_def,
                 tune = tu[c("results", "fold_results", "n_folds", "repeats", "folds",
                             "cv_predictions", "ensemble")],
                 P = P, times = c(default = t_def, tune = t_tune)), f)
    cat(sprintf("%-12s seed %d: default %.2f, ensemble %.2f\n", nm, seed,
                panel_mape(y_test, p_def),
                panel_mape(y_test, drop(P[, kandu:::point_key(tu$ensemble$members)] %*%
                                         tu$ensemble$members$weight))))
  }
}

# ---- peers on the same splits ---------------------------------------------------
# e1071 and kernlab on log(y) with their defaults and ranger with its own,
# as in panel.md (e1071's tuning, 600 fits per split, is left to panel.md).
peer_mape <- function(s) {
  y_test <- s$test[[s$response]]
  rhs <- stats::delete.response(stats::terms(s$formula, data = s$train))
  X <- stats::model.matrix(rhs, rbind(s$train, s$test))[, -1L, drop = FALSE]
  x_train <- X[seq_len(nrow(s$train)), , drop = FALSE]
  x_test <- X[nrow(s$train) + seq_len(nrow(s$test)), , drop = FALSE]
  ly <- log(s$train[[s$response]])
  e <- quiet(e1071::svm(x_train, ly))
  set.seed(11)
  kl <- quiet(kernlab::ksvm(x_train, ly, type = "eps-svr", kernel = "rbfdot"))
  colnames(x_train) <- colnames(x_test) <- sprintf("v%d", seq_len(ncol(x_train)))
  rg <- ranger::ranger(target. ~ ., data = data.frame(target. = s$train[[s$response]], x_train),
                       seed = 11, num.threads = 1)
  c(e1071_log = panel_mape(y_test, exp(stats::predict(e, x_test))),
    kernlab_log = panel_mape(y_test, exp(drop(kernlab::predict(kl, x_test)))),
    ranger = panel_mape(y_test, stats::predict(rg, data.frame(x_test))$predictions))
}
for (nm in small) {
  for (seed in seeds) {
    f <- sprintf("%s/%s-%d.rds", dir, nm, seed)
    fp <- sprintf("%s/%s-%d-peers.rds", dir, nm, seed)
    if (file.exists(f) && !file.exists(fp)) saveRDS(peer_mape(prepare_set(nm, seed)), fp)
  }
}

# ---- rules replayed on the saved searches --------------------------------------
# Each rule gives weights over the grid points (columns of P) from the
# cross-validation alone.
one <- function(n, i) {
  w <- numeric(n)
  w[i] <- 1
  w
}
rule_weights <- function(tu, n_rows) {
  res <- tu$results
  n <- nrow(res)
  S <- kandu:::fold_score_matrix(res, tu$fold_results, "mape")
  ok <- !res$excluded
  if (!any(ok)) ok <- rep(TRUE, n)
  anchor <- kandu:::select_point(res, "mape", "anchored")
  average <- kandu:::ensemble_weights(S, tu$n_folds, ok)
  ref <- one(n, which(res$reference))
  list(anchored = one(n, anchor),
       min = one(n, kandu:::select_point(res, "mape", "min")),
       `1se` = one(n, kandu:::select_point(res, "mape", "1se")),
       ensemble = kandu:::shrink_to_anchor(average, anchor, n_rows),
       unshrunk = average,
       hedge = (ref + average) / 2)
}
diffs <- list()
for (nm in small) {
  files <- sprintf("%s/%s-%d.rds", dir, nm, seeds)
  files <- files[file.exists(files)]
  d <- do.call(rbind, lapply(files, function(f) {
    e <- readRDS(f)
    base <- panel_mape(e$y_test, e$p_def)
    w <- rule_weights(e$tune, e$n_train)
    c(vapply(w, function(wk) panel_mape(e$y_test, drop(e$P %*% wk)), 0),
      readRDS(sub("[.]rds$", "-peers.rds", f))) - base
  }))
  diffs[[nm]] <- d
}
means <- t(vapply(diffs, colMeans, numeric(ncol(diffs[[1L]]))))
ses <- t(vapply(diffs, function(d) apply(d, 2, stats::sd) / sqrt(nrow(d)),
                numeric(ncol(diffs[[1L]]))))
splits <- vapply(diffs, nrow, 0L)
print(round(means, 2))

fmt <- function(m, s) sprintf("%+.2f (%.2f)", m, s)
commit <- tryCatch(system("git rev-parse --short HEAD", intern = TRUE)[1L], error = function(e) "?")
cols <- colnames(means)
lines <- c(
  "# Tuning rules on repeated splits of the panel's small sets",
  "",
  sprintf("Run: %s, commit %s, machine: %s cores (%s), R %s. Command: `%s`",
          format(Sys.time(), "%Y-%m-%d %H:%M %Z"), commit, parallel::detectCores(),
          sub("^.*: ", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1L]),
          getRversion(), paste(c("R_LIBS=build/rlib Rscript bench/panel-splits.R", args), collapse = " ")),
  "",
  paste0("Each of the panel's sets with at most 1000 training rows, split ", n_splits,
         " times into 75 % training and 25 % held-out rows (`set.seed(101)` is panel.md's split, ",
         "then 102, 103, ...); the three larger sets (2000 training rows, thousands of held-out ",
         "rows) on panel.md's split alone. Per split: one `kandu_tune()` search with every default ",
         "(`set.seed(11)` before it), every grid point refitted on all training rows; each rule's ",
         "weights over the grid points come from the cross-validation alone, and its held-out ",
         "MAPE is that of the weighted predictions of the refits, minus that of `kandu()`'s ",
         "defaults. Splits whose held-out rows hold a factor level absent from the training rows ",
         "are skipped (column `splits`). Cell: the mean of that difference over the splits (standard error over the ",
         "splits), in points of MAPE. `ensemble` is kandu_tune()'s default rule, replayed with ",
         "the installed kandu: the average of the grid points weighted by their fold scores, ",
         "shrunk toward the anchored rule's point by 50 / (N + 50) for N training rows; ",
         "`unshrunk`: that average alone; `hedge`: half the defaults, half `unshrunk`; the peers as in panel.md (e1071 and kernlab on log(y) with ",
         "their defaults, ranger with its own)."),
  "",
  paste0("| set | splits | ", paste(cols, collapse = " | "), " |"),
  paste0("|---|---:|", paste(rep("---:", length(cols)), collapse = "|"), "|"),
  vapply(rownames(means), function(r) {
    sprintf("| %s | %d | %s |", r, splits[[r]], paste(fmt(means[r, ], ses[r, ]), collapse = " | "))
  }, ""),
  sprintf("| mean | | %s |", paste(sprintf("%+.2f", colMeans(means)), collapse = " | ")),
  sprintf("| worst | | %s |", paste(sprintf("%+.2f", apply(means, 2, max)), collapse = " | ")),
  sprintf("| worse by > 0.2 | | %s |", paste(colSums(means > 0.2), collapse = " | ")),
  "")
writeLines(lines, out_file)
cat(lines, sep = "\n")
