# The ensemble rule of kandu_tune(): grid points averaged with weights from
# their paired fold scores, and a nested check of that average on the same
# folds; pure functions of the scores and held-out predictions of the
# cross-validation.

# Key of a grid point, the same in the score table and the prediction
# columns: its kernel parameters, eps and C, each written with as few
# digits as give back the same double (15, or 17 where 15 do not), so that
# two points that differ in any bit have different keys. The digits are
# written as under R's default options: as.character() follows `OutDec`
# (a "0,1" that as.numeric() cannot read back) and `scipen` ("1e-04" or
# "0.0001"), which would change the keys, the column names of
# `cv_predictions`, from one session to another.
point_key <- function(tab) {
  cols <- as.list(as.data.frame(tab)[c(kernel_dims(tab), "eps", "C")])
  do.call(paste, unname(lapply(cols, exact_string)))
}
exact_string <- function(v) {
  old <- options(OutDec = ".", scipen = 0)
  on.exit(options(old))
  s <- as.character(v)
  if (is.double(v)) {
    inexact <- is.finite(v) & as.numeric(s) != v
    s[inexact] <- sprintf("%.17g", v[inexact])
  }
  s
}

# The held-out predictions of every fit, gathered from the tasks of
# run_tasks(): one N x points matrix per repeat of the folds, columns named
# by point_key(). `tasks[[i]]$fold` indexes `folds`, whose attribute
# `n_folds` gives the folds of one repeat. Every row is held out once per
# repeat, so each matrix is complete.
oof_from_tasks <- function(per_task, tasks, folds, n) {
  k <- attr(folds, "n_folds")
  reps <- length(folds) %/% k
  keys <- unique(unlist(lapply(per_task, function(t) point_key(t$scores))))
  out <- lapply(seq_len(reps), function(r) {
    matrix(NA_real_, n, length(keys), dimnames = list(NULL, keys))
  })
  for (i in seq_along(per_task)) {
    f <- tasks[[i]]$fold
    r <- (f - 1L) %/% k + 1L
    out[[r]][folds[[f]], point_key(per_task[[i]]$scores)] <- per_task[[i]]$pred
  }
  out
}

# The held-out predictions of a grid grown by another run of the tasks.
merge_oof <- function(a, b) {
  lapply(seq_along(a), function(r) {
    cbind(a[[r]], b[[r]][, !(colnames(b[[r]]) %in% colnames(a[[r]])), drop = FALSE])
  })
}

# Fold scores as a matrix, one row per fold (all repeats), one column per
# row of `results`, signed so that lower is better.
fold_score_matrix <- function(results, fold_results, metric) {
  sign <- if (metric == "coverage") -1 else 1
  point <- match(point_key(fold_results), point_key(results))
  folds <- sort(unique(fold_results$fold))
  S <- matrix(NA_real_, length(folds), nrow(results))
  S[cbind(match(fold_results$fold, folds), point)] <- sign * fold_results[[metric]]
  S
}

# Weights of the grid points from their fold scores `S` (rows folds,
# columns points, lower better): with b the point of the lowest mean, each
# point gets exp(-z), z = d / se, d being its mean paired difference to b
# and se the standard error of that difference over `n_folds` folds (one
# repeat's worth, as for the scores). A point as good as b on average but
# noisier keeps more weight than one that loses on every fold; one that
# loses by one standard error keeps 37 % of b's weight, by three 5 %.
# Points with less than `floor` of the total weight are dropped (each would
# cost a refit for almost nothing) and the weights sum to one; the heaviest
# points always stay, for on a grid of more than 1 / floor points that
# score alike every share is below the floor. `ok` marks the points that
# may take part.
ensemble_weights <- function(S, n_folds, ok = rep(TRUE, ncol(S)), floor = 0.01) {
  w <- numeric(ncol(S))
  cand <- which(ok)
  m <- colMeans(S[, cand, drop = FALSE])
  b <- cand[which.min(m)]
  D <- S[, cand, drop = FALSE] - S[, b]
  d <- colMeans(D)
  se <- if (nrow(S) > 1L) apply(D, 2L, stats::sd) / sqrt(n_folds) else rep(0, length(cand))
  z <- ifelse(se > 0, d / se, ifelse(d > 0, Inf, 0))
  w[cand] <- exp(-pmax(z, 0))
  w <- w / sum(w)
  w[w < min(floor, max(w))] <- 0
  w / sum(w)
}

# Score of predictions `p` of targets `y` under `metric`, signed so that
# lower is better (tube coverage has no meaning for an average of fits
# with different tubes, so the ensemble rule does not take it). Weighted by
# the held-out rows' case `weights` as score_path() weighs the fold scores
# the average is compared with.
ensemble_score <- function(y, p, metric, weights = NULL) {
  switch(metric, mape = mape(y, p, weights), rmse = sqrt(weighted_mean((y - p)^2, weights)))
}

# How many rows' worth of evidence the anchored rule's point counts for
# against the cross-validation when the ensemble rule weighs the grid: the
# average of n_rows rows keeps n_rows / (n_rows + tune_prior_rows) of its
# weight and gives the rest to that point. On 70 to 150 rows, where five
# folds of 15 to 30 rows make every fold score noisy, a third to a quarter
# of the weight stays on the conservative choice; from 2000 rows on, less
# than 3 %. On repeated splits of the package's panel this kept the
# average from losing to kandu()'s defaults on the smallest set (where the
# plain average lost 0.6 points of MAPE on average over 20 splits) at a
# cost of 0.06 points of the mean gain.
tune_prior_rows <- 50

# The weights `w` of the grid points shrunk toward the point `anchor` by
# the share tune_prior_rows / (n_rows + tune_prior_rows).
shrink_to_anchor <- function(w, anchor, n_rows) {
  keep <- n_rows / (n_rows + tune_prior_rows)
  w <- keep * w
  w[anchor] <- w[anchor] + (1 - keep)
  w
}

# The ensemble's weights from all folds, shrunk toward the point `anchor`
# (the anchored rule's choice) as shrink_to_anchor() says for a fit on
# `n_rows` rows, and its nested check: for every fold (of every repeat),
# the weights come from the scores of the other folds alone (shrunk
# alike) and the weighted held-out predictions are scored on that fold,
# against the score there of `anchor`. `gain` is the mean of these paired
# differences (negative when the average does better) and `gain_se` its
# standard error: an estimate, free of the selection's optimism, of what
# the average gains. With case `weights` the average's held-out score is
# their weighted mean, as the fold scores of the grid points are.
ensemble_rule <- function(results, fold_results, oof, y, folds, n_folds, metric, anchor,
                          n_rows, weights = NULL) {
  S <- fold_score_matrix(results, fold_results, metric)
  keys <- point_key(results)
  ok <- !results$excluded
  if (!any(ok)) ok <- rep(TRUE, nrow(results))
  fold_ids <- sort(unique(fold_results$fold))
  diffs <- vapply(seq_along(fold_ids), function(j) {
    f <- fold_ids[j]
    r <- (f - 1L) %/% n_folds + 1L
    # One repeat: the other folds are one fewer; several: a repeat's worth.
    inner <- if (length(fold_ids) == n_folds) n_folds - 1L else n_folds
    w <- shrink_to_anchor(ensemble_weights(S[-j, , drop = FALSE], inner, ok), anchor, n_rows)
    rows <- folds[[f]]
    p <- drop(oof[[r]][rows, keys[w > 0], drop = FALSE] %*% w[w > 0])
    ensemble_score(y[rows], p, metric, weights[rows]) - S[j, anchor]
  }, numeric(1))
  w <- shrink_to_anchor(ensemble_weights(S, n_folds, ok), anchor, n_rows)
  gain <- mean(diffs)
  gain_se <- if (length(diffs) > 1L) stats::sd(diffs) / sqrt(n_folds) else NA_real_
  list(weights = w, gain = gain, gain_se = gain_se)
}

# Records the ensemble rule's outcome on a search result: `ensemble` (from
# ensemble_rule(); NULL under another rule or for tube coverage) becomes
# `out$ensemble`, a list with `gain`, `gain_se` and `members`, the rows of
# `results` with a positive weight and their `weight`, heaviest first.
# The held-out predictions of every fit stay in `out$cv_predictions`.
attach_ensemble <- function(out, ensemble, oof) {
  out$cv_predictions <- oof
  if (is.null(ensemble)) return(out)
  w <- ensemble$weights
  members <- out$results[w > 0, , drop = FALSE]
  members$weight <- w[w > 0]
  members <- members[order(-members$weight), , drop = FALSE]
  rownames(members) <- NULL
  out$ensemble <- list(gain = ensemble$gain, gain_se = ensemble$gain_se, members = members)
  out
}

# Refits every member of an ensemble on all rows, as the chosen point
# was (`out$fit`, the heaviest member, is not fitted twice): the fits go to
# `out$ensemble_fits` in the order of `out$ensemble$members`, and their
# seconds are added to the refit's.
refit_members <- function(out, args, tune_call, env) {
  ens <- out$ensemble
  if (is.null(ens) || is.null(out$fit)) return(out)
  fits <- vector("list", nrow(ens$members))
  for (k in seq_len(nrow(ens$members))) {
    m <- grid_row(ens$members, k)
    if (same_point(m, out$best)) {
      fits[[k]] <- out$fit
      next
    }
    member <- out
    member$best <- m
    r <- refit_best(member, args, tune_call, env)
    fits[[k]] <- r$fit
    out$time[["refit"]] <- out$time[["refit"]] + r$time
  }
  out$ensemble_fits <- fits
  out
}

# Predictions, fitted values and residuals of an ensemble: the members'
# weighted sum.
ensemble_predict <- function(object, newdata, ...) {
  w <- object$ensemble$members$weight
  p <- lapply(object$ensemble_fits, function(f) stats::predict(f, newdata, ...))
  Reduce(`+`, Map(`*`, p, w))
}

ensemble_fitted <- function(object) {
  w <- object$ensemble$members$weight
  Reduce(`+`, Map(function(f, wk) wk * f$fitted.values, object$ensemble_fits, w))
}

ensemble_residuals <- function(object, type = c("response", "relative", "percent")) {
  type <- check_choice(type, "type", c("response", "relative", "percent"))
  fit <- object$fit
  f <- ensemble_fitted(object)
  r <- switch(type, response = fit$y - f, relative = relative_residual(fit$y, f),
              percent = relative_residual(fit$y, f, 100))
  names(r) <- names(fit$fitted.values)
  stats::naresid(fit$na.action, r)
}

# ---- print helpers of kandu_tune results -----------------------------------

# A grid point's score in `metric`, with its standard error.
format_metric <- function(row, metric, digits) {
  switch(metric,
    mape = sprintf("MAPE %.2f%% (se %.2f)", row$mape, row$mape_se),
    coverage = sprintf("coverage %.1f%% (se %.1f)", 100 * row$coverage, 100 * row$coverage_se),
    rmse = sprintf("RMSE %s (se %s)", format(row$rmse, digits = digits),
                   format(row$rmse_se, digits = digits)))
}

# "once" or "N times": the rounds of extension, not the edges crossed.
extend_rounds_text <- function(extended) {
  rounds <- attr(extended, "rounds")
  if (is.null(rounds)) rounds <- 1L
  if (rounds == 1L) "once" else sprintf("%d times", rounds)
}

# The ensemble rule's outcome, one or two lines of print().
print_ensemble <- function(x) {
  ens <- x$ensemble
  if (is.null(ens)) {
    if (identical(x$rule, "ensemble") && x$metric == "coverage") {
      cat("Average: not for tube coverage; the anchored rule chose\n")
    }
    return(invisible())
  }
  m <- ens$members
  cat(sprintf("Average: %d grid points, weights %s%s; nested CV %s %+.2f (se %.2f) against the anchored choice\n",
              nrow(m), paste(sprintf("%.2f", m$weight[seq_len(min(5L, nrow(m)))]), collapse = " "),
              if (nrow(m) > 5L) " ..." else "", metric_name(x$metric), ens$gain, ens$gain_se))
}

# The best score of a metric is the lowest, except for tube coverage.
best_word <- function(metric) if (metric == "coverage") "highest" else "lowest"

# coef() of an average of fits: there is no single coefficient vector.
# The message names what the members differ in, which need not be the kernel.
abort_ensemble_coef <- function(object) {
  m <- object$ensemble$members
  words <- c(sigma = "kernel width (`sigma`)", degree = "degree", offset = "offset",
             eps = "tube (`eps`)", C = "cost (`C`)")
  dims <- intersect(names(words), names(m))
  differ <- dims[vapply(dims, function(d) length(unique(m[[d]])) > 1L, logical(1))]
  what <- if (length(differ) == 0L) "parameters" else
    paste(unname(words[differ]), collapse = if (length(differ) == 2L) " and " else ", ")
  if (length(differ) > 2L) what <- sub(", ([^,]*)$", " and \\1", what)
  kandu_abort(sprintf(paste0("coef() has no single answer for an average of %d fits that ",
                             "differ in %s: see coef(x$ensemble_fits[[k]]) for each member ",
                             "(weights in x$ensemble$members$weight), or tune with another ",
                             "`rule` for one fit"), length(object$ensemble_fits), what),
              "object", class = c("kandu_error_ensemble", "kandu_error_argument"))
}
