# Cross-validation machinery of kandu_tune(): folds, the (fold, width) tasks,
# the warm-started C paths, held-out scores and their summaries over folds.

# Held-out rows of every fold, with the fold layout in attributes. Folds are
# drawn with sample() in the caller's session, so set.seed() reproduces them.
make_folds <- function(folds, repeats, n) {
  if (is.list(folds)) {
    if (!identical(repeats, 1L) && !identical(repeats, 1)) {
      kandu_abort("`repeats` must be 1 when `folds` is a list of held-out rows", "repeats")
    }
    if (length(folds) < 1L) {
      kandu_abort("`folds` must be a number or a non-empty list of held-out rows", "folds")
    }
    out <- lapply(seq_along(folds), function(k) {
      f <- folds[[k]]
      if (!is_whole_vector(f) || length(f) == 0L || any(f < 1 | f > n) || anyDuplicated(f) ||
          n - length(f) < 2L) {
        kandu_abort(sprintf(paste0("`folds[[%d]]` must hold distinct row numbers in 1 ... %d ",
                                   "and leave at least 2 rows for training"), k, n), "folds")
      }
      sort(as.integer(f))
    })
    structure(out, n_folds = length(out), repeats = 1L)
  } else {
    k <- check_whole_range(folds, "folds", 2, max(2, n))
    if (n %/% k < 1L || n - ceiling(n / k) < 2L) {
      kandu_abort(sprintf("`folds` must leave at least 2 training rows per fold, not %d folds of %d rows",
                          k, n), "folds")
    }
    repeats <- check_whole_range(repeats, "repeats", 1, .Machine$integer.max)
    out <- list()
    for (r in seq_len(repeats)) {
      id <- sample(rep_len(seq_len(k), n))
      out <- c(out, lapply(seq_len(k), function(f) which(id == f)))
    }
    names(out) <- sprintf("Rep%d.Fold%d", rep(seq_len(repeats), each = k), rep(seq_len(k), repeats))
    structure(out, n_folds = k, repeats = repeats)
  }
}

is_whole_vector <- function(v) {
  is.numeric(v) && !is.factor(v) && !anyNA(v) && all(is.finite(v)) && all(v == floor(v))
}

# Column statistics without the constant-column warning: a column constant
# in one fold's training rows is expected now and then and is harmless.
quiet_scaling <- function(x) {
  withCallingHandlers(scaling_of(x), kandu_warning_constant_column = function(w) {
    invokeRestart("muffleWarning")
  })
}

# One task: one fold and one kernel width, every eps and every C. Runs on a
# worker; returns the scores of each fit and the seconds the task took.
tune_task <- function(task, x, y, folds, sigma, C, eps, scale, control, warm_start, progress) {
  t0 <- proc.time()[["elapsed"]]
  test <- folds[[task$fold]]
  x_train <- x[-test, , drop = FALSE]
  x_test <- x[test, , drop = FALSE]
  y_train <- y[-test]
  y_test <- y[test]
  if (scale) {
    sc <- quiet_scaling(x_train)
    x_train <- apply_scaling(x_train, sc)
    x_test <- apply_scaling(x_test, sc)
  }
  kernel <- rbf_kernel(sigma = sigma[task$sigma])
  control$max_iter <- resolve_max_iter(control$max_iter, length(y_train))
  K_test <- compute_kernel(x_test, x_train, kernel)
  # The warm-started paths of every eps share one training kernel matrix;
  # cold fits build their own, as tuners that refit everything do.
  K_train <- if (warm_start) compute_kernel(x_train, x_train, kernel)
  train_kernel <- if (warm_start) {
    function() K_train
  } else {
    function() compute_kernel(x_train, x_train, kernel)
  }
  start <- if (warm_start) scaled_start
  scores <- vector("list", length(eps))
  for (k in seq_along(eps)) {
    path <- tune_path(train_kernel, y_train, C, eps[k], control, start)
    scores[[k]] <- score_path(path, K_test, y_test, eps[k])
    progress(sprintf("fold %d, sigma = %s, eps = %s", task$fold,
                     format(sigma[task$sigma], digits = 4), format(eps[k])))
  }
  scores <- do.call(rbind, scores)
  scores <- cbind(data.frame(fold = task$fold, sigma = sigma[task$sigma]), scores)
  list(scores = scores, time = proc.time()[["elapsed"]] - t0)
}

# Fits one eps over the ascending costs C on the training kernel from
# `train_kernel()`, which the caller makes return one stored matrix or build
# a new one for every fit. Each fit after the first starts from
# start(prev, C_prev, C_next, y), made from the previous fit `prev`; with
# `start = NULL` every fit starts cold. Returns the solver results, each
# with its C, eps and the seconds it took.
tune_path <- function(train_kernel, y, C, eps, control, start = scaled_start) {
  prev <- NULL
  out <- vector("list", length(C))
  for (k in seq_along(C)) {
    t0 <- proc.time()[["elapsed"]]
    K <- train_kernel()
    control$warm_start <- if (!is.null(prev)) start(prev, C[k - 1L], C[k], y)
    res <- run_solver(K, y, C[k], eps, control)
    res$time <- proc.time()[["elapsed"]] - t0
    res$C <- C[k]
    res$eps <- eps
    if (!is.null(start)) prev <- res
    out[[k]] <- res
  }
  out
}

# The start of the next fit on a C path: the previous solution times
# C_next / C_prev. That start is feasible: the boxes 100 C / y_i grow by
# the same factor, so the scaled coefficients stay inside them (the clip
# only absorbs rounding), and sum(alpha - alpha_star) = 0 survives the
# scaling. Coefficients at their upper bound mostly stay there as C grows,
# and scaling puts them on the new bound at once; the solver then needs
# markedly fewer passes than from the unscaled solution.
scaled_start <- function(prev, C_prev, C_next, y) {
  ratio <- C_next / C_prev
  box <- (100 * C_next) / y
  list(alpha = pmin(prev$alpha * ratio, box), alpha_star = pmin(prev$alpha_star * ratio, box))
}

# Held-out scores of every fit of a path; K_test is held-out x training.
score_path <- function(path, K_test, y_test, eps) {
  rows <- lapply(path, function(res) {
    pred <- drop(K_test %*% (res$alpha - res$alpha_star)) + res$b
    data.frame(eps = eps, C = res$C, mape = mape(y_test, pred),
               coverage = tube_coverage(y_test, pred, eps),
               rmse = sqrt(mean((y_test - pred)^2)), converged = res$converged,
               passes = res$iterations, time = res$time)
  })
  do.call(rbind, rows)
}

# Mean and standard error over the folds for every grid point.
summarise_folds <- function(fold_results, y) {
  key <- paste(fold_results$sigma, fold_results$eps, fold_results$C)
  groups <- split(seq_len(nrow(fold_results)), factor(key, levels = unique(key)))
  se <- function(v) if (length(v) > 1L) stats::sd(v) / sqrt(length(v)) else NA_real_
  rows <- lapply(groups, function(i) {
    d <- fold_results[i, , drop = FALSE]
    data.frame(sigma = d$sigma[1L], eps = d$eps[1L], C = d$C[1L],
               C_rel = d$C[1L] / auto_cost(y),
               mape = mean(d$mape), mape_se = se(d$mape),
               coverage = mean(d$coverage), coverage_se = se(d$coverage),
               rmse = mean(d$rmse), rmse_se = se(d$rmse),
               converged = mean(d$converged), passes = mean(d$passes),
               time = mean(d$time))
  })
  out <- do.call(rbind, rows)
  out <- out[order(out$sigma, out$eps, out$C), , drop = FALSE]
  rownames(out) <- NULL
  out
}

# Row of the best grid point; ties go to the first row (smallest sigma,
# eps and C).
pick_best <- function(results, metric) {
  v <- results[[metric]]
  if (metric == "coverage") which.max(v) else which.min(v)
}

warn_cv_convergence <- function(fold_results) {
  bad <- sum(!fold_results$converged)
  if (bad > 0L) {
    kandu_warn(sprintf(paste0("%d of %d cross-validation fits stopped before the solver ",
                              "converged (column `converged` of the results); raise ",
                              "`max_iter` in kandu_control() or loosen `tol`"),
                       bad, nrow(fold_results)),
               "kandu_warning_convergence", iterations = NA_integer_)
  }
}
