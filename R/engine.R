# The fit engine under every front end: kandu(), kandu_fit_kernel(), the
# tuner's tasks and refit, kandu_divide()'s parts and exact fit, and caret.
# A front end checks its own arguments, prepares the rows (scaling) and
# resolves the kernel, C and eps; the engine keeps the kernel as the memory
# planner decides, runs the native fit and returns the fit's core.

# The training side of one or more fits: the rows (or a kernel matrix) kept
# as plan_storage() decides for their share of the memory.
#   x       the prepared (scaled) training rows, or for a precomputed
#           kernel the N x N kernel matrix itself
#   kernel  a resolved kernel (kernel_resolve())
#   control a checked kandu_control() with max_iter resolved
#   workers the number of such sources alive at once (the memory budget
#           is shared among them)
#   held_out rows whose kernel against these training rows the caller will
#           keep in memory too (the tuner's held-out rows), counted in the
#           dense plan
#   plan    a plan_storage() made beforehand (the tuner decides once for
#           all its tasks), instead of the three arguments before
# Dense: the kernel matrix is computed now (or is `x` for a precomputed
# kernel); on demand: the fit computes its columns from `x`.
engine_source <- function(x, kernel, control, workers = 1L, held_out = 0, plan = NULL) {
  n <- nrow(x)
  precomputed <- identical(kernel$type, "precomputed")
  if (is.null(plan)) {
    plan <- if (precomputed) {
      # The caller's matrix, read in place: always dense, nothing to allocate.
      plan_precomputed(n, control)
    } else {
      plan_storage(n, ncol(x), control, workers = workers, held_out = held_out)
    }
  }
  t0 <- proc.time()[["elapsed"]]
  data <- x
  if (plan$path == "dense" && !precomputed) {
    data <- compute_kernel(x, x, kernel, plan$threads)
    # An overflowing polynomial or a width whose square underflows gives
    # entries that are not finite; the solver would return NaN coefficients.
    if (!kernel_entries_finite(kernel) && !all_finite(data)) abort_kernel_not_finite()
  } else if (plan$path == "on-demand" && !kernel_entries_bounded(kernel, x)) {
    # The columns are computed as the solver needs them: refuse a kernel
    # that may overflow before, and one that did after (fit_engine()).
    abort_kernel_not_finite()
  }
  check_psd_sample(x, data, kernel, plan$path == "dense")
  # A matrix computed here from the rows against themselves is symmetric to
  # the bit; a precomputed one need not be.
  list(data = data, x = x, kernel = kernel, plan = plan, n = n,
       symmetric = plan$path == "dense" && !precomputed,
       time = proc.time()[["elapsed"]] - t0)
}

# One fit on a source: the targets y (finite, > 0), a resolved C (a number,
# in the units of y squared) and eps, the solver options, optional case
# weights. Returns the fit's core: the native result (alpha, alpha_star, b,
# solver facts, f = the product K (alpha - alpha_star)), `storage` (path,
# threads, budget, the cache's counters) and `time` (kernel, solver).
#
# The solver's tests against bounds use small absolute margins, which would
# make a fit depend on the units of y: the targets, C (units of y squared)
# and a warm start are scaled by a power of two that brings mean(y) to
# [1, 2) when it lies outside [1, 2^64), and the results scaled back. Both
# scalings are exact, so a fit on targets in those units keeps its bits.
# The boxes 100 C w_i / y_i scale with that power too, and on a kernel of a
# large scale (raw features in the thousands, a kernel matrix in the
# billions) C = "auto" makes them as small as the margins: the power is
# then raised until the smallest box reaches [1, 2).
fit_engine <- function(source, y, C, eps, control, weights = NULL, progress = TRUE) {
  # The source may arrive as a promise (engine_source(...) as the argument):
  # computing a dense kernel matrix belongs to its own time, not the solver's.
  force(source)
  k <- units_exponent(y, C, weights)
  check_boxes_reachable(y, C, weights, k)
  if (k != 0L) {
    y <- y * 2^k
    C <- C * 4^k
    if (!is.null(control$warm_start)) {
      control$warm_start <- lapply(control$warm_start[c("alpha", "alpha_star")],
                                   function(a) a * 2^k)
    }
  }
  t0 <- proc.time()[["elapsed"]]
  res <- run_fit_source(source$data, y, C, eps, control, source$plan, source$kernel,
                        weights = weights, progress = progress,
                        symmetric = isTRUE(source$symmetric))
  t1 <- proc.time()[["elapsed"]]
  if (source$plan$path != "dense" && !all(is.finite(res$f))) abort_kernel_not_finite()
  check_curvature(res, source$kernel)
  if (k != 0L) {
    back <- 2^-k
    res$alpha <- res$alpha * back
    res$alpha_star <- res$alpha_star * back
    res$b <- res$b * back
    res$f <- res$f * back
    if (!is.null(res$delta_history)) res$delta_history <- res$delta_history * back
  }
  res$storage <- storage_record(source$plan, res, source$n)
  res$time <- c(kernel = source$time, solver = t1 - t0)
  res
}

# The power of two that the engine scales y by (see fit_engine()): 0 in
# the usual units. Boxes below 2^-20 (the margins 1e-10 are then above a
# ten-thousandth of a box) raise it, as far as the largest target allows:
# scaled targets stay below 2^units_max_log2, since the solver squares
# quantities on the targets' scale, which overflow from 2^512 (the fit then
# came back with coefficients far outside their boxes).
units_exponent <- function(y, C = NULL, weights = NULL) {
  m <- mean(y)
  k <- if (m >= 1 && m < 2^64) 0L else -as.integer(floor(log2(m)))
  if (is.null(C) || !is.finite(C) || C <= 0) return(k)
  box <- smallest_box(y, C, weights) * 2^k
  if (is.finite(box) && box > 0 && box < 2^-20) {
    room <- floor(units_max_log2 - log2(max(y)) - k)
    k <- k + as.integer(max(0, min(ceiling(-log2(box)), room)))
  }
  k
}

units_max_log2 <- 511

# The smallest box 100 C w_i / y_i of the rows in the fit.
smallest_box <- function(y, C, weights = NULL) {
  if (is.null(weights)) min(100 * C / y) else min((100 * C * weights / y)[weights > 0])
}

# Boxes that stay below 2^-20 after the scaling by 2^k (the largest target
# left it no more room) are within the solver's absolute margins: the fit
# would be a plausible wrong one (non-constant where a cost this small fits
# the intercept alone), so it is refused.
check_boxes_reachable <- function(y, C, weights, k) {
  if (is.null(C) || !is.finite(C) || C <= 0) return(invisible())
  box <- smallest_box(y, C, weights)
  if (!(box * 2^k < 2^-20)) return(invisible())
  # C = "auto" was divided by the mean weight: the boxes without weights
  # are those of its cost before that division.
  unweighted <- if (!is.null(weights) && isTRUE(attr(C, "auto"))) C * mean(weights) else C
  by_weights <- !is.null(weights) && !(smallest_box(y, unweighted) * 2^k < 2^-20)
  what <- if (by_weights) {
    sprintf("`weights` (smallest %s) make", format(min(weights[weights > 0]), digits = 4))
  } else if (isTRUE(attr(C, "auto"))) {
    sprintf(paste0("`C` = \"auto\" (%s, small because the kernel's values are large) ",
                   "makes"), format(as.double(C), digits = 4))
  } else {
    sprintf("`C` = %s makes", format(as.double(C), digits = 4))
  }
  advice <- if (by_weights) {
    "give the rows weights within about 1e150 of one another, or leave such rows out"
  } else if (isTRUE(attr(C, "auto"))) {
    "scale the features (scale = TRUE) or divide the kernel matrix by a constant"
  } else {
    "give a larger `C` (a cost this small fits little more than the intercept)"
  }
  kandu_abort(sprintf(paste0("%s the smallest box %s %s, too small against ",
                             "targets up to %s for the solver, whose margins are absolute, ",
                             "even with y rescaled; %s"),
                      what, if (is.null(weights)) "100 C / y_i" else "100 C w_i / y_i",
                      format(box, digits = 4), format(max(y), digits = 4), advice),
              if (by_weights) "weights" else "C")
}

# A kernel matrix that is not positive semi-definite makes the dual an
# indefinite problem: the solver still stops, but at a point that means
# nothing. The solver reports the most negative curvature
# k_ii - 2 k_ij + k_jj of the pairs it moved, relative to their scale;
# rounding leaves values near -1e-16 on positive semi-definite kernels
# (collinear rows of a linear kernel), so only a clearly negative one is
# refused. A kernel shifted by a constant fits the same model, so a
# negative diagonal alone is no proof.
check_curvature <- function(res, kernel) {
  worst <- res$min_relative_curvature
  if (!is.null(worst) && is.finite(worst) && worst < indefinite_threshold) {
    arg <- indefinite_arg(kernel)
    kandu_abort(sprintf(paste0("`%s` is not positive semi-definite on these rows: the solver ",
                               "met negative curvature in %.0f of its steps (down to %s of the ",
                               "kernel's scale), so the fit would be no optimum and its numbers ",
                               "would mean nothing; %s"),
                        arg, res$negative_curvature, format(worst, digits = 3),
                        indefinite_advice(kernel)),
                arg, class = "kandu_error_indefinite", curvature = worst)
  }
}

# The solver meets the negative curvature of an indefinite kernel only on
# the pairs it happens to move, and may stop at a point that means nothing
# without meeting any. For the kernels that can be indefinite (polynomial
# with a negative offset, a matrix given to kandu_fit_kernel()) the kernel
# on up to 200 rows spread over the training rows is tested first: a
# negative eigenvalue of its centred matrix (the dual's coefficients sum
# to 0) is a direction of negative curvature of the whole problem, since
# every principal submatrix of a positive semi-definite matrix is one.
check_psd_sample <- function(x, data, kernel, dense) {
  precomputed <- identical(kernel$type, "precomputed")
  if (!precomputed && !(identical(kernel$type, "poly") && kernel$offset < 0)) return(invisible())
  n <- nrow(x)
  if (n < 3L) return(invisible())
  rows <- unique(round(seq(1, n, length.out = min(n, 200L))))
  K <- if (precomputed || dense) {
    (if (precomputed) x else data)[rows, rows, drop = FALSE]
  } else {
    compute_kernel(x[rows, , drop = FALSE], x[rows, , drop = FALSE], kernel, 1L)
  }
  K <- (K + t(K)) / 2
  K <- K - outer(rowMeans(K), colMeans(K), "+") + mean(K)
  ev <- eigen(K, symmetric = TRUE, only.values = TRUE)$values
  scale <- max(abs(ev))
  if (!is.finite(scale) || scale == 0) return(invisible())
  worst <- min(ev) / scale
  if (worst < indefinite_threshold) {
    arg <- indefinite_arg(kernel)
    kandu_abort(sprintf(paste0("`%s` is not positive semi-definite on these rows: on %d of ",
                               "them its centred matrix has an eigenvalue of %s of its scale, ",
                               "so the fit would be no optimum and its numbers would mean ",
                               "nothing; %s"),
                        arg, length(rows), format(worst, digits = 3), indefinite_advice(kernel)),
                arg, class = "kandu_error_indefinite", curvature = worst)
  }
  invisible()
}

# Relative curvature below which a kernel counts as indefinite.
indefinite_threshold <- -1e-8

# The argument an indefinite kernel came in: a matrix given to
# kandu_fit_kernel() is its `K`.
indefinite_arg <- function(kernel) {
  if (identical(kernel$type, "precomputed")) "K" else "kernel"
}

indefinite_advice <- function(kernel) {
  if (identical(kernel$type, "precomputed")) {
    "give a positive semi-definite kernel matrix (a Gram matrix of some features)"
  } else {
    "use a positive semi-definite kernel: rbf_kernel(), linear_kernel() or poly_kernel() with offset >= 0"
  }
}

# Predictions for the rows `x_new` (prepared as the training rows `x`) by
# fits on a source of `x` planned as `plan`: a function of a fit's core.
# Dense: the kernel between the new rows and the training rows is computed
# once and reused for every fit (the plan counted it); on demand, each
# fit's predictions are summed over its support vectors in blocks, as
# predict() does.
source_predictor <- function(x, kernel, plan, x_new) {
  threads <- plan$threads
  if (plan$path == "dense") {
    K_new <- compute_kernel(x_new, x, kernel, threads)
    return(function(res) drop(K_new %*% (res$alpha - res$alpha_star)) + res$b)
  }
  function(res) {
    coefs <- res$alpha - res$alpha_star
    sv <- which(coefs != 0)
    kernel_expansion(x_new, x[sv, , drop = FALSE], coefs[sv], res$b, kernel, threads,
                     advice = list(remedies = character(0)))
  }
}
