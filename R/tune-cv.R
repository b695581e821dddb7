# Cross-validation machinery of kandu_tune(): folds, the (fold, width) tasks,
# the warm-started C paths, held-out scores and their summaries over folds.

# Held-out rows of every fold, with the fold layout in attributes. Folds are
# drawn with sample() in the caller's session, so set.seed() reproduces them.
# A list of held-out rows may hold several repeats one after the other
# (`repeats` of them, each of length(folds) / repeats folds); within a
# repeat no row may be held out twice, or its score would count twice.
# With `sizes_only`, the folds are checked but not drawn, and the number of
# rows each holds out is returned: what the search plans its memory by
# before it draws from the caller's random numbers.
make_folds <- function(folds, repeats, n, sizes_only = FALSE) {
  if (is.list(folds)) {
    if (length(folds) < 1L) {
      kandu_abort("`folds` must be a number or a non-empty list of held-out rows", "folds")
    }
    if (is.null(repeats)) repeats <- 1L
    repeats <- check_whole_range(repeats, "repeats", 1, length(folds))
    if (length(folds) %% repeats != 0L) {
      kandu_abort(sprintf(paste0("`repeats` must divide the number of folds in `folds`: ",
                                 "%d folds cannot form %d repeats"), length(folds), repeats),
                  "repeats")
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
    k <- length(out) %/% repeats
    # One held-out fold per repeat has no spread of fold scores: no
    # standard errors, no paired comparison and no folds left for the
    # ensemble's nested check. A number of folds must be 2 at least; so
    # must a list's.
    if (k < 2L) {
      kandu_abort(sprintf(paste0("`folds` must hold at least 2 folds per repeat, not %d fold%s ",
                                 "in %d repeat%s: give 2 or more disjoint sets of held-out rows ",
                                 "per repeat, as a number of folds must be 2 at least"),
                          length(out), if (length(out) == 1L) "" else "s", repeats,
                          if (repeats == 1L) "" else "s"), "folds")
    }
    for (r in seq_len(repeats)) {
      block <- (r - 1L) * k + seq_len(k)
      owner <- integer(n)
      for (j in block) {
        shared <- out[[j]][owner[out[[j]]] > 0L]
        if (length(shared) > 0L) {
          kandu_abort(sprintf(paste0("`folds[[%d]]` and `folds[[%d]]` both hold out row %d%s; ",
                                     "the folds of one repeat must be disjoint (give `repeats` ",
                                     "when the list holds several repeats)"),
                              owner[shared[1L]], j, shared[1L],
                              if (length(shared) > 1L) sprintf(" (and %d more)", length(shared) - 1L)
                              else ""), "folds")
        }
        owner[out[[j]]] <- j
      }
    }
    if (sizes_only) return(lengths(out))
    structure(out, n_folds = k, repeats = repeats)
  } else {
    k <- check_whole_range(folds, "folds", 2, max(2, n))
    if (n %/% k < 1L || n - ceiling(n / k) < 2L) {
      kandu_abort(sprintf("`folds` must leave at least 2 training rows per fold, not %d folds of %d rows",
                          k, n), "folds")
    }
    if (is.null(repeats)) repeats <- default_repeats(n)
    repeats <- check_whole_range(repeats, "repeats", 1, .Machine$integer.max)
    # The draw below deals the rows as rep_len() does: these are its sizes.
    if (sizes_only) return(rep(tabulate(rep_len(seq_len(k), n), k), repeats))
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

# One task: one fold and one kernel, every eps and every C, with its kernels
# kept as `plan` (from tune_task_plan()) says. Runs on a worker; returns the
# scores of each fit and the seconds the task took.
tune_task <- function(task, x, y, weights, folds, kernels, C, eps, scale, control, warm_start,
                      plan, progress) {
  t0 <- proc.time()[["elapsed"]]
  test <- folds[[task$fold]]
  # Rows of weight 0 are in no fit, and count for nothing in the scores.
  train <- setdiff(seq_along(y), test)
  if (!is.null(weights)) train <- train[weights[train] > 0]
  x_train <- x[train, , drop = FALSE]
  x_test <- x[test, , drop = FALSE]
  y_train <- y[train]
  y_test <- y[test]
  w_train <- weights[train]
  w_test <- weights[test]
  if (scale) {
    sc <- quiet_scaling(x_train)
    x_train <- apply_scaling(x_train, sc)
    x_test <- apply_scaling(x_test, sc)
  }
  kernel <- kernels[[task$kernel]]
  control$max_iter <- resolve_max_iter(control$max_iter, length(y_train))
  # The warm-started paths of every eps share one training source (one
  # kernel matrix when dense); cold fits build their own, as tuners that
  # refit everything do.
  make_source <- function() engine_source(x_train, kernel, control, plan = plan)
  source <- if (warm_start) make_source()
  train_source <- if (warm_start) function() source else make_source
  predict_test <- source_predictor(x_train, kernel, plan, x_test)
  start <- if (warm_start) scaled_start
  scores <- vector("list", length(eps))
  kept <- vector("list", length(eps))
  # >>> tune-rules: held-out predictions of every fit, for the ensemble rule
  preds <- vector("list", length(eps))
  # <<< tune-rules
  for (k in seq_along(eps)) {
    path <- tune_path(train_source, y_train, C, eps[k], control, start, weights = w_train)
    scores[[k]] <- score_path(path, predict_test, y_test, eps[k], w_test)
    preds[[k]] <- attr(scores[[k]], "pred")  # tune-rules
    # The fold fits for CV+ prediction intervals: R/intervals.R
    kept[[k]] <- keep_fold_fits(path, preds[[k]], task$fold, folds, kernel)
    progress(sprintf("fold %d, %s, eps = %s", task$fold, kernel_label(kernel), format(eps[k])))
  }
  big <- plan$path == "dense" && 8 * as.double(nrow(x_train)) * nrow(x) > 2^26
  rm(source, train_source, predict_test)
  # A worker keeps dead matrices until its next garbage collection; the
  # memory check counts only the matrices of the tasks running at once.
  if (big) invisible(gc(verbose = FALSE))
  scores <- lapply(stats::setNames(nm = names(scores[[1L]])), function(col) {
    unlist(lapply(scores, `[[`, col), use.names = FALSE)
  })
  scores <- do.call(data.frame, c(list(fold = task$fold), kernel_point(kernel), scores))
  # tune-rules: one column per row of `scores`, one row per held-out row
  list(scores = scores, time = proc.time()[["elapsed"]] - t0, kept = kept,
       pred = do.call(cbind, preds))
}

# How many more rounds of max_iter passes a fit that stopped at the pass cap
# gets, each from where the previous one stopped.
tune_cap_rounds <- 2L

# Fits one eps over the ascending costs C through the fit engine (the
# source's threads; it hears interrupts). `train_source()` gives the
# training source of each fit: one shared source, or a new one for every
# fit. Each fit after the first starts from start(prev, C_prev, C_next, y),
# made from the previous fit `prev`; with `start = NULL` every fit starts
# cold. A fit that stops at the pass cap is continued from its own solution
# for up to `rounds` more rounds of max_iter passes. Returns the fits'
# cores, each with its C, eps, the passes of all its rounds, whether it
# still stopped at the cap (`capped`) and the seconds it took.
tune_path <- function(train_source, y, C, eps, control, start = scaled_start,
                      rounds = tune_cap_rounds, weights = NULL) {
  prev <- NULL
  out <- vector("list", length(C))
  for (k in seq_along(C)) {
    t0 <- proc.time()[["elapsed"]]
    source <- train_source()
    control$warm_start <- if (!is.null(prev)) start(prev, C[k - 1L], C[k], y, weights)
    res <- continue_capped(function(ctrl) {
      fit_engine(source, y, C[k], eps, ctrl, weights, progress = FALSE)
    }, control, rounds)
    res$time <- proc.time()[["elapsed"]] - t0
    res$C <- C[k]
    res$eps <- eps
    if (!is.null(start)) prev <- res
    out[[k]] <- res
  }
  out
}

# Runs fit(control) and, while the result stopped at the pass cap, runs it
# again from that result, at most `rounds` more times. The solution of a
# capped fit lies inside its boxes and on the dual's equality constraint, so
# it is a valid start. Works for solver results and kandu() fits alike.
# Adds the passes of all rounds (`passes`), the rounds used (`continued`)
# and whether the last round still stopped at the cap (`capped`).
continue_capped <- function(fit, control, rounds) {
  res <- fit(control)
  iterations <- function(r) if (is.null(r$solver)) r$iterations else r$solver$iterations
  converged <- function(r) isTRUE(if (is.null(r$solver)) r$converged else r$solver$converged)
  at_cap <- function(r) !converged(r) && iterations(r) >= control$max_iter
  passes <- iterations(res)
  used <- 0L
  while (at_cap(res) && used < rounds) {
    control$warm_start <- list(alpha = res$alpha, alpha_star = res$alpha_star)
    res <- fit(control)
    passes <- passes + iterations(res)
    used <- used + 1L
  }
  res$passes <- passes
  res$continued <- used
  res$capped <- at_cap(res)
  res
}

# The start of the next fit on a C path: the previous solution times
# C_next / C_prev. That start is feasible: the boxes 100 C / y_i grow by
# the same factor, so the scaled coefficients stay inside them (the clip
# only absorbs rounding), and sum(alpha - alpha_star) = 0 survives the
# scaling. Coefficients at their upper bound mostly stay there as C grows,
# and scaling puts them on the new bound at once; the solver then needs
# markedly fewer passes than from the unscaled solution.
scaled_start <- function(prev, C_prev, C_next, y, weights = NULL) {
  ratio <- C_next / C_prev
  box <- box_bounds(C_next, y, weights)
  list(alpha = pmin(prev$alpha * ratio, box), alpha_star = pmin(prev$alpha_star * ratio, box))
}

# Held-out scores of every fit of a path, as a list of equal-length columns
# (the task binds them into one data frame); predict_test(res) gives a fit's
# predictions of the held-out rows.
score_path <- function(path, predict_test, y_test, eps, weights = NULL) {
  n <- length(path)
  cols <- list(eps = rep(eps, n), C = numeric(n), mape = numeric(n), coverage = numeric(n),
               rmse = numeric(n), converged = logical(n), capped = logical(n),
               passes = numeric(n), time = numeric(n))
  pred <- matrix(NA_real_, length(y_test), n)  # tune-rules
  for (k in seq_len(n)) {
    res <- path[[k]]
    p <- predict_test(res)
    pred[, k] <- p  # tune-rules
    cols$C[k] <- res$C
    cols$mape[k] <- mape(y_test, p, weights)
    cols$coverage[k] <- tube_coverage(y_test, p, eps, weights)
    cols$rmse[k] <- sqrt(weighted_mean((y_test - p)^2, weights))
    cols$converged[k] <- isTRUE(res$converged)
    cols$capped[k] <- isTRUE(res$capped)
    cols$passes[k] <- res$passes
    cols$time[k] <- res$time
  }
  attr(cols, "pred") <- pred  # tune-rules
  cols
}

# Mean and standard error over the folds for every grid point. With
# repeated cross-validation the standard error is the spread of all fold
# scores over the square root of the folds of one repeat: repeats reduce
# the noise of the fold draw, not that of the sample, so they do not narrow
# it. A point with any fit that did not converge is `excluded` from the
# choice of the best.
summarise_folds <- function(fold_results, C0, n_folds) {
  key <- point_key(fold_results)
  g <- factor(key, levels = unique(key))
  first <- !duplicated(g)
  mean_of <- function(v) as.vector(tapply(v, g, mean))
  se_of <- function(v) {
    if (n_folds < 2L) return(rep(NA_real_, nlevels(g)))
    as.vector(tapply(v, g, stats::sd)) / sqrt(n_folds)
  }
  out <- fold_results[first, c(kernel_dims(fold_results), "eps", "C"), drop = FALSE]
  out$C_rel <- out$C / C0
  for (m in c("mape", "coverage", "rmse")) {
    out[[m]] <- mean_of(fold_results[[m]])
    out[[paste0(m, "_se")]] <- se_of(fold_results[[m]])
  }
  out$converged <- mean_of(fold_results$converged)
  out$capped <- mean_of(fold_results$capped)
  out$excluded <- out$converged < 1
  out$passes <- mean_of(fold_results$passes)
  out$time <- mean_of(fold_results$time)
  out <- out[do.call(order, unname(as.list(out[c(kernel_dims(out), "eps", "C")]))), , drop = FALSE]
  rownames(out) <- NULL
  out
}

# Regularity rank of every grid point: the order in which the
# one-standard-error rule prefers points, most regular first. A smaller C
# comes first; among equal C, the smoother kernel: the wider one (larger
# sigma), or the lower degree and then the larger offset (which weighs the
# low-order terms more); then the wider tube (larger eps). Ties cannot
# remain: these values identify a grid point.
regularity_order <- function(results) {
  zero_na <- function(v) if (is.null(v)) numeric(nrow(results)) else ifelse(is.na(v), 0, v)
  order(results$C, -zero_na(results$sigma), zero_na(results$degree), -zero_na(results$offset),
        -results$eps)
}

# The paired comparison of every grid point with the reference point in row
# `ref`: per fold, the point's score minus the reference's (sign-flipped for
# coverage, so that a negative difference is always an improvement), its
# mean (`vs_ref`) and its standard error (`vs_ref_se`, the spread of the
# differences over the square root of the folds of one repeat, as for the
# scores). Pairing removes what the folds share: a point that wins on
# every fold by a little is told apart from one that wins on average by
# luck.
paired_to_reference <- function(results, fold_results, ref, metric, n_folds) {
  sign <- if (metric == "coverage") -1 else 1
  point <- match(point_key(fold_results), point_key(results))
  folds <- sort(unique(fold_results$fold))
  scores <- matrix(NA_real_, length(folds), nrow(results))
  scores[cbind(match(fold_results$fold, folds), point)] <- sign * fold_results[[metric]]
  diff <- scores - scores[, ref]
  results$reference <- seq_len(nrow(results)) == ref
  results$vs_ref <- colMeans(diff)
  results$vs_ref_se <- if (n_folds < 2L) NA_real_ else apply(diff, 2L, stats::sd) / sqrt(n_folds)
  attr(results, "paired_scores") <- length(folds)
  results
}

# How many standard errors of the paired difference a grid point must gain
# over the reference for the anchored rule to leave it: the one-sided
# Student t quantile at 5 % over the number of points compared with the
# reference (a Bonferroni bound: the chance that any point of the grid
# clears it by luck stays below 5 %), with the degrees of freedom of the
# `scores` paired fold scores behind each standard error. 44 points and 5
# folds: 6.9; 44 points and 15 fold scores (3 repeats): 3.7. (A fixed two
# standard errors let a point that gained 3.5 of them on 70 rows by luck
# through: 2.4 points of held-out MAPE worse than the defaults.)
tune_anchor_z <- function(compared, scores) {
  if (compared < 1L || is.na(scores) || scores < 2L) return(Inf)
  stats::qt(1 - 0.05 / compared, df = scores - 1L)
}

# Row of the grid point chosen by `rule` among the points not excluded (all
# points when every one is). "min": the best mean score, ties to the most
# regular. "1se": the most regular point whose mean score lies within one
# standard error (of the best point's score) of the best. "anchored": the
# reference point (`results$vs_ref` is 0 there) unless some point improves
# on it by more than tune_anchor_z() standard errors of the paired
# difference; then the point with the largest such improvement in standard
# errors.
select_point <- function(results, metric, rule) {
  sign <- if (metric == "coverage") -1 else 1
  v <- sign * results[[metric]]
  ok <- !results$excluded
  if (!any(ok)) ok <- rep(TRUE, nrow(results))
  reg <- regularity_order(results)
  rank <- integer(nrow(results))
  rank[reg] <- seq_along(reg)
  cand <- which(ok)
  best <- cand[order(v[cand], rank[cand])][1L]
  if (rule == "min") return(best)
  if (rule == "anchored") {
    ref <- which(results$reference)
    if (!ok[ref]) return(best)
    z <- results$vs_ref / results$vs_ref_se
    z[!ok | !is.finite(z)] <- Inf
    win <- which.min(z)
    scores <- attr(results, "paired_scores")
    if (is.null(scores)) scores <- NA_integer_
    threshold <- tune_anchor_z(sum(ok) - 1L, scores)
    return(if (is.finite(threshold) && z[win] < -threshold) win else ref)
  }
  se <- results[[paste0(metric, "_se")]][best]
  if (is.na(se)) se <- 0
  within <- cand[v[cand] <= v[best] + se]
  within[which.min(rank[within])]
}

# The grid point nearest to kandu()'s own defaults (C = auto_cost(y),
# eps = 5, and the kernel `point0`: a list of the kernel's own parameters,
# `sigma` its default width (NA for kernels without one) and, for a
# polynomial kernel, its `degree` and `offset`; a number is a width): the
# closest C on a log scale, then the closest eps, then the closest sigma on
# a log scale, degree and offset.
reference_point <- function(results, C0, eps0, point0) {
  if (!is.list(point0)) point0 <- list(sigma = point0)
  dC <- abs(log(results$C / C0))
  de <- abs(results$eps - eps0)
  distance <- function(d, log_scale) {
    v <- results[[d]]
    v0 <- point0[[d]]
    if (is.null(v) || is.null(v0) || is.na(v0)) return(numeric(nrow(results)))
    signif(if (log_scale && v0 > 0 && all(v > 0)) abs(log(v / v0)) else abs(v - v0), 10)
  }
  order(signif(dC, 10), de, distance("sigma", TRUE), distance("degree", FALSE),
        distance("offset", TRUE))[1L]
}

# Which edges of the grid the point in row `i` sits on, as a character
# vector of "C_low", "C_high", "eps_low", "eps_high", "sigma_low",
# "sigma_high", "degree_low", ... (only for dimensions with more than one
# value). An eps of 0 and a degree of 1 are the lowest there are: nothing
# lies beyond them, so they are no edge.
grid_edges <- function(results, i) {
  out <- character()
  floors <- c(eps = 0, degree = 1)
  for (d in intersect(c("C", "eps", "sigma", "degree", "offset"), names(results))) {
    v <- unique(results[[d]])
    v <- v[!is.na(v)]
    if (length(v) < 2L || is.na(results[[d]][i])) next
    if (results[[d]][i] == min(v) && !isTRUE(min(v) <= floors[d])) {
      out <- c(out, paste0(d, "_low"))
    }
    if (results[[d]][i] == max(v)) out <- c(out, paste0(d, "_high"))
  }
  out
}

warn_cv_convergence <- function(fold_results, excluded) {
  bad <- sum(!fold_results$converged)
  if (bad > 0L) {
    kandu_warn(sprintf(paste0("%d of %d cross-validation fits did not converge, %d of them at ",
                              "the pass cap even after %d more rounds; %d grid point%s with ",
                              "such fits %s left out of the choice (column `excluded`); raise ",
                              "`max_iter` in kandu_control() or loosen `tol`"),
                       bad, nrow(fold_results), sum(fold_results$capped), tune_cap_rounds,
                       excluded, if (excluded == 1L) "" else "s",
                       if (excluded == 1L) "is" else "are"),
               "kandu_warning_convergence", iterations = NA_integer_)
  }
}
