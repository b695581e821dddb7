# Difficulty models for adaptive conformal scores: pair refits and nearest-neighbour means of their errors.

# For the K folds of `group`, fits a model on the rows outside each pair of
# folds {j, k} (`pair_fit(train)` fits on rows `train` and returns a
# function giving its predictions at rows of `x` by index), and returns,
# for each fold k, its difficulty model: the rows outside fold k (scaled by
# their own column statistics) with their errors |log(y / g)|, g the pair
# fit that saw neither the row's fold nor k. Fold k's model so depends on
# the rows outside fold k only, as its point model does. K (K - 1) / 2 fits.
difficulty_models <- function(x, y, group, pair_fit) {
  K <- max(group)
  err <- matrix(NA_real_, length(y), K)
  for (j in seq_len(K - 1L)) {
    for (k in (j + 1L):K) {
      rj <- which(group == j)
      rk <- which(group == k)
      predict_rows <- pair_fit(which(group != j & group != k))
      g <- predict_rows(c(rj, rk))
      err[rj, k] <- log_errors(y[rj], g[seq_along(rj)])
      err[rk, j] <- log_errors(y[rk], g[length(rj) + seq_along(rk)])
    }
  }
  lapply(seq_len(K), function(k) {
    ref <- which(group != k)
    e <- err[ref, k]
    # A row predicted at or below 0 is as hard as the hardest other row.
    e[is.na(e)] <- if (all(is.na(e))) 1 else max(e, na.rm = TRUE)
    sc <- quiet_scaling(x[ref, , drop = FALSE])
    # The floor keeps every difficulty positive (a row among exactly
    # predicted neighbours would otherwise divide by 0): a hundredth of
    # the mean error, or 1 (the plain relative score) when every error is 0.
    m <- mean(e)
    list(scaling = sc, ref = t(apply_scaling(x[ref, , drop = FALSE], sc)), err = e,
         neighbours = as.integer(min(length(ref), 2 * ceiling(sqrt(length(ref))))),
         floor = if (m > 0) m / 100 else 1)
  })
}

# The groups of folds that share difficulty models: each of up to 5 folds
# alone, and more folds dealt round 5 groups (fold k in group
# (k - 1) %% 5 + 1). Pair refits are made for pairs of groups, 10 at most
# whatever the folds; a fold's difficulty model is that of its group,
# made from the rows outside the group, all of them outside the fold.
difficulty_groups <- function(group) {
  as.integer((group - 1L) %% 5L + 1L)
}

# For folds 1 ... max(group): the difficulty model each one uses.
difficulty_map <- function(group) {
  difficulty_groups(seq_len(max(group)))
}

# |log(y / g)|; NA where g is not a positive number (whose log would be
# NaN, with a warning of its own).
log_errors <- function(y, g) {
  ok <- is.finite(g) & g > 0
  e <- rep(NA_real_, length(g))
  e[ok] <- abs(log(y[ok] / g[ok]))
  e
}

# The difficulty of rows `x` (as the fit received them, complete) under
# one fold's model: the mean error of the `neighbours` (2 ceiling(sqrt(n)) of
# n) nearest reference rows in Euclidean distance on the scaled columns (equal distances: the
# earlier reference row first), at least the model's floor.
difficulty_at <- function(model, x) {
  Q <- apply_scaling(x, model$scaling)
  out <- numeric(nrow(Q))
  nn <- seq_len(model$neighbours)
  for (i in seq_len(nrow(Q))) {
    d <- colSums((model$ref - Q[i, ])^2)
    out[i] <- mean(model$err[order(d)[nn]])
  }
  pmax(out, model$floor)
}

# The difficulty of the calibration rows: row i under the model of its
# own fold (which did not see it).
calibration_difficulty <- function(models, x, group) {
  s <- numeric(length(group))
  for (k in seq_along(models)) {
    rows <- which(group == k)
    s[rows] <- difficulty_at(models[[k]], x[rows, , drop = FALSE])
  }
  s
}

# A split calibration's difficulty: the mean of the folds' (a function of
# the training rows only, as split conformal needs), as a one-column matrix.
split_difficulty <- function(S) {
  matrix(rowMeans(S), ncol = 1L)
}

# The m x K difficulties of new rows under every fold's model (NA for rows
# with missing features), or for a split calibration their mean (m x 1);
# NULL for a calibration without them.
conformal_difficulty <- function(conf, X) {
  if (is.null(conf$difficulty)) return(NULL)
  if (identical(conf$method, "split")) {
    return(split_difficulty(conformal_difficulty(list(difficulty = conf$difficulty), X)))
  }
  S <- matrix(NA_real_, nrow(X), length(conf$difficulty))
  ok <- rowSums(!is.finite(X)) == 0
  if (any(ok)) {
    for (k in seq_along(conf$difficulty)) {
      S[ok, k] <- difficulty_at(conf$difficulty[[k]], X[ok, , drop = FALSE])
    }
  }
  # One column per fold: folds of a group share its model.
  if (is.null(conf$fold_difficulty_model)) S else S[, conf$fold_difficulty_model, drop = FALSE]
}

# Whether CV+ on the folds `group` takes adaptive scores, for the control's
# `calibration_scores` ("auto" when a control predates the choice): "auto"
# takes them when they can be built, that is with at least 3 folds and at
# least 20 rows outside every pair of folds. An explicit "adaptive" that
# cannot be built is refused by `refuse()` (given the reason).
use_adaptive <- function(scores, group, refuse) {
  if (is.null(scores)) scores <- "auto"
  if (scores == "relative") return(FALSE)
  # Folds given by the caller may leave rows out of every fold.
  if (anyNA(group)) {
    if (scores == "adaptive") {
      refuse("adaptive scores need folds that hold every row, and the folds given leave some out")
    }
    return(FALSE)
  }
  K <- max(group)
  sizes <- sort(tabulate(group, K), decreasing = TRUE)
  rows <- if (K >= 3L) length(group) - sizes[1L] - sizes[2L] else 0L
  if (K >= 3L && rows >= 20L) return(TRUE)
  if (scores == "adaptive") {
    refuse(sprintf(paste0("adaptive scores need at least 3 folds and 20 rows outside every pair ",
                          "of folds for their pair refits, and there are %d folds%s"), K,
                   if (K >= 3L) sprintf(" with as few as %d rows outside a pair", rows) else ""))
  }
  FALSE
}
