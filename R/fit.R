#' Fit a relative-tube support vector regression
#'
#' Fits \eqn{f(x) = \sum_i (\alpha_i - \alpha^*_i) k(x_i, x) + b} to positive
#' targets so that the errors count in percent: a target \eqn{y_i} costs
#' nothing while \eqn{f(x_i)} lies in its tube
#' \eqn{[y_i (1 - \epsilon/100), y_i (1 + \epsilon/100)]}, and beyond the
#' tube the cost grows with the relative error \eqn{|y_i - f(x_i)| / y_i}
#' weighted by `C`. Both dual coefficients of sample i lie in
#' \eqn{[0, 100 C / y_i]}.
#'
#' The N x N kernel matrix of the training rows is either built once and
#' handed to the native solver without a copy (8 N^2 bytes), or, when it
#' does not fit in the kernel memory budget, computed column by column as
#' the solver needs it, into a cache that fills the budget: the fit is the
#' same to the bit (see [kandu_storage]). The choice, the budget and the
#' threads are options of [kandu_control()]; a long fit can be interrupted
#' and reports progress.
#'
#' @section Defaults and how they differ from the native solver:
#' \describe{
#'   \item{`C = "auto"`}{`C = mean(y)^2 / 100 / s`, where `s` is the
#'     kernel's size, the mean of its diagonal \eqn{k(x_i, x_i)} over the
#'     (scaled) training rows. For the RBF kernel `s = 1`, so each box
#'     `100 C / y_i` is `mean(y)^2 / y_i`: the dual coefficients can carry
#'     the fit on the scale of the targets. A kernel `s` times larger fits
#'     the same functions with a cost `s` times smaller, so polynomial and
#'     linear kernels, whose values are tens to thousands of times those of
#'     the RBF kernel on standardised features, get a cost as much smaller
#'     and converge as quickly (`bench/auto-cost.md` in the sources measures
#'     the rule). `C` has the units of `y` squared: multiplying `y` by k
#'     needs `C` multiplied by k^2 for the same (k times larger) fit, which
#'     `"auto"` does by itself. The native solver's default is the absolute
#'     `C = 1`, which over-regularises targets in the thousands (prices) and
#'     under-regularises targets below 1.}
#'   \item{`eps = 5`}{a tube of +-5 percent. The native default, 0.1 percent, makes
#'     nearly every sample a support vector (3981 of 4000 on the demo's
#'     diamonds, against 2439 with 5 percent), so predictions cost more, for a
#'     held-out error within a tenth of a percentage point.}
#'   \item{`kernel = rbf_kernel(sigma = "auto")`}{the width from
#'     [sigma_est()] on the scaled training features.}
#'   \item{`scale = TRUE`}{the features are standardised (mean 0, sd 1) with
#'     the training statistics, which are kept in the fit and applied to new
#'     data by [predict.kandu()]. `y` is never scaled: the tube and the boxes
#'     are relative to the raw positive targets. A constant column is left as
#'     it is, with a warning (class `kandu_warning_constant_column`).}
#'   \item{solver options}{[kandu_control()] has the native defaults
#'     (`tol = 1e-3`, `n_freeze = 5`, joint step on, `alpha_couple = 0.5`)
#'     except `max_iter`, `max(100000, 50 N)` instead of 100000.}
#' }
#'
#' @param x A numeric matrix or a data frame of numeric columns, one row
#'   per sample, with at least one column; a numeric vector (also a `ts` or
#'   a one-dimensional array) is one feature. A `Matrix` object is refused:
#'   convert it with [as.matrix()].
#' @param formula A formula `y ~ terms`; factors become indicator columns as
#'   in [lm()], coded by their contrasts (set on the factor, `contrasts(f) <-`,
#'   or by `options(contrasts = )`; there is no `contrasts` argument), which
#'   the fit keeps for new rows. The model always has its intercept `b`, so the formula's
#'   intercept term is not used: `y ~ x - 1` (or `+ 0`) fits the same model
#'   as `y ~ x`, with a warning (class `kandu_warning_formula_intercept`).
#' @param ... Arguments passed on to the default method by the formula
#'   method; an unknown argument is an error.
#' @return An object of class `kandu`, a plain list (so [saveRDS()] keeps
#'   all of it) with, among others:
#'   \item{`coefs`, `sv_index`, `SV`}{the support vectors' coefficients
#'     \eqn{\alpha_i - \alpha^*_i}, their row numbers in the training data
#'     and their (scaled) feature rows.}
#'   \item{`b`, `alpha`, `alpha_star`}{the intercept and the full dual
#'     vectors (length N), usable as a warm start.}
#'   \item{`kernel`}{the kernel with its resolved parameters (`sigma` is a
#'     number, also when it was `"auto"`).}
#'   \item{`C`, `eps`, `control`}{the values used.}
#'   \item{`warm_started`}{whether the solver started from
#'     `kandu_control(warm_start = )`.}
#'   \item{`scaling`}{`NULL`, or a list with `center` and `scale`.}
#'   \item{`terms`, `xlevels`, `contrasts`, `na.action`}{the formula
#'     method's model description.}
#'   \item{`fitted.values`, `y`}{the fit on the training rows and the
#'     targets.}
#'   \item{`solver`}{`method` (`"pairs"` or `"working-set"`, the solver
#'     that ran; see [kandu_control()]), `working_sets` (sets solved by the
#'     working-set solver, 0 for the pair solver), `converged`,
#'     `iterations` (passes; for the working-set solver its pair steps and
#'     stopping checks), `joint_updates`,
#'     `k2_fallbacks`, the three joint-step rates, and with
#'     `trace = TRUE` the per-pass `delta_history` and `active_history`.}
#'   \item{`storage`}{how the kernel matrix was kept: `path` (`"dense"`
#'     or `"on-demand"`), `threads`, `budget` and `dense_bytes` (bytes), and
#'     on demand `cache`, the cache's counters (`requests`, `hits`,
#'     `computed`: columns computed) and its capacity in `columns`.}
#'   \item{`time`}{seconds spent on the kernel matrix, the solver and in
#'     total (on demand, the kernel columns are computed within the
#'     solver's time).}
#'   \item{`diagnostics`}{training `mape` (mean absolute percentage error)
#'     and `coverage`, the share of targets whose fit lies within their tube
#'     (a fit at \eqn{|y_i - f(x_i)| \le y_i \epsilon/100}, with a relative
#'     slack of `sqrt(.Machine$double.eps)` for points on the tube's edge).}
#'
#'   A fit whose solver stopped before its stopping rule was met warns
#'   with class `kandu_warning_convergence`.
#' @seealso [kandu_control()], [kandu_kernels], [predict.kandu()],
#'   [plot.kandu()], [kandu_fit_kernel()]; [kandu_tune()] to choose `C`,
#'   `eps` and the kernel's width by cross-validation, [kandu_caret()] for
#'   caret, [kandu_divide()] for many rows (parts on any \pkg{future} plan),
#'   [kandu_tidiers] for broom, [kandu_storage] for memory and threads.
#' @examples
#' fit <- kandu(mpg ~ wt + hp + disp, data = mtcars, eps = 5)
#' fit
#' head(predict(fit, mtcars))
#'
#' # the same model from a matrix and a vector
#' fit2 <- kandu(as.matrix(mtcars[, c("wt", "hp", "disp")]), mtcars$mpg)
#' all.equal(unname(fitted(fit)), unname(fitted(fit2)))
#'
#' # other kernels and options
#' kandu(mpg ~ wt + hp, data = mtcars, kernel = poly_kernel(degree = 2),
#'       C = 10, control = kandu_control(tol = 1e-4))
#' @export
kandu <- function(x, ...) UseMethod("kandu")

#' @rdname kandu
#' @param data Data frame holding the variables of the formula.
#' @param subset Optional expression or index vector selecting rows of
#'   `data`: a logical vector with one value per row (`NA` counts as
#'   `FALSE`, as in [subset()]), row numbers or row names of `data`; other
#'   lengths, indices beyond the rows and names `data` lacks are an error.
#' @param na.action What to do with rows that have missing values, as in
#'   [lm()]: by default `getOption("na.action")` ([na.omit()]);
#'   [na.exclude()] pads [fitted.kandu()] and [residuals.kandu()] with `NA`
#'   for the dropped rows.
#' @param model Keep the model frame (the formula's variables on the
#'   training rows) in the fit, as [lm()] does: [model.frame()],
#'   [augment()][kandu_tidiers] then need neither the caller's data nor
#'   its session. With `model = FALSE` they rebuild it from the call, and
#'   refuse when the data have changed since the fit. `update()` refits
#'   the data of the call where they are still the fit's (where it is
#'   called, else where the formula was written), and refuses when they
#'   are nowhere unchanged, unless it is given `data`.
#' @export
kandu.formula <- function(formula, data = NULL, subset, weights, na.action, ..., model = TRUE) {
  call <- match.call()
  call[[1L]] <- as.name("kandu")
  check_flag(model, "model")
  design <- with_memory_guard(formula_design(match.call(expand.dots = FALSE), parent.frame()),
                              design_memory$what, rows = design_memory$rows, arg = "data")
  refuse_offset_arg(...)
  fit <- with_formula_given(kandu.default(design$x, design$y, weights = design$weights, ...),
                            design$terms)
  with_design(fit, design, call, model)
}

# A fit from a formula: the fit from the design's matrix, with the call and
# the formula's model description (and, with `model`, the model frame).
with_design <- function(fit, design, call, model = TRUE) {
  fit$call <- call
  fit$terms <- design$terms
  fit$xlevels <- design$xlevels
  fit$contrasts <- design$contrasts
  fit$na.action <- design$na.action
  if (model) fit$model <- design$model else fit$frame_key <- frame_key(design$model)
  fit
}

#' @rdname kandu
#' @param y Numeric vector of positive, finite targets, one per row of `x`.
#' @param kernel The kernel: [rbf_kernel()] (default, width from
#'   [sigma_est()]), [poly_kernel()], [linear_kernel()], or one of the
#'   strings `"rbf"`, `"poly"`, `"linear"`.
#' @param C Positive cost, in the units of `y` squared, or `"auto"` (the
#'   default, `mean(y)^2 / 100` divided by the mean of the kernel's
#'   diagonal, which is 1 for the RBF kernel; see the section on defaults).
#'   A cost whose smallest box `100 C w_i / y_i` stays below `2^-20` of the
#'   targets' scale even with `y` rescaled (about `C < 1e-162 max(y)^2`)
#'   is an error: the solver's margins are absolute.
#' @param eps Half-width of the tube in percent of the target, in
#'   \[0, 100). Default 5.
#' @param scale Standardise the columns of `x` (`TRUE`, the default) or use
#'   them as they are.
#' @param control Solver options from [kandu_control()].
#' @param weights Optional case weights, one per row: finite numbers
#'   `>= 0`, `NULL` for none. A weight multiplies the sample's box to
#'   `100 C w_i / y_i`: a weight of 2 has the same optimum as the row written
#'   twice, and a weight of 0 leaves the row out of the fit (it still gets
#'   a fitted value). For the formula method, as in [lm()]: a column of
#'   `data` or an expression evaluated there. With `C = "auto"` the cost is
#'   divided by the mean weight (and `mean(y)` and the kernel's size are
#'   weighted means), so that multiplying every weight by a constant leaves
#'   the fit as it is; with a number for `C`, it multiplies the cost. The
#'   training MAPE and coverage are weighted means. Weights so large that
#'   the weighted mean of `y` overflows, or that with a number for `C` a
#'   box `100 C w_i / y_i` is infinite, are an error naming `weights` and
#'   the row (rescale the weights: with `C = "auto"` only their ratios
#'   matter).
#' @export
kandu.default <- function(x, y, kernel = rbf_kernel(), C = "auto", eps = 5,
                          scale = TRUE, control = kandu_control(), weights = NULL, ...) {
  call <- match.call()
  call[[1L]] <- as.name("kandu")
  check_not_recipe(x)
  check_dots(..., habits = TRUE, hints = lm_hints)
  xy <- check_features_targets(x, y)
  x <- xy$x
  y <- xy$y
  weights <- check_weights(weights, length(y), y, C, x)
  if (!is.null(weights) && any(weights == 0)) {
    return(fit_without_zero_weights(x, y, weights, call, kernel = kernel, C = C, eps = eps,
                                    scale = scale, control = control))
  }
  kernel <- as_kernel(kernel)
  width_given <- width_is_given(kernel)
  C <- check_cost(C)
  eps <- check_eps(eps)
  check_flag(scale, "scale")
  control <- check_control(control)
  control$max_iter <- resolve_max_iter(control$max_iter, length(y))

  scaling <- NULL
  if (scale) {
    with_memory_guard({
      scaling <- scaling_of(x)
      x <- apply_scaling(x, scaling)
    }, sprintf("the scaled copy of the features (%d x %d)", nrow(x), ncol(x)), arg = "scale",
    rows = "fewer rows, or features scaled beforehand with scale = FALSE")
  }
  kernel <- resolve_kernel(kernel, x)
  C <- resolve_cost(C, y, kernel, x, weights)
  if (!is.null(control$warm_start)) check_warm_start(control$warm_start, y, C, weights)

  res <- fit_engine(engine_source(x, kernel, control), y, C, eps, control, weights)
  fit <- new_fit(res, y, C, eps, control, kernel, n_features = ncol(x),
                 row_names = training_row_names(x, y), weights = weights)
  fit$SV <- x[fit$sv_index, , drop = FALSE]
  fit$scaling <- scaling
  fit$call <- call
  fit <- fit[fit_field_order(fit)]
  class(fit) <- "kandu"
  warn_if_not_converged(fit)
  warn_if_suspicious(fit, auto_cost(y, kernel, x, weights),
                     if (width_given) sigma_reference(x, kernel$sigma))
  # CV+ prediction intervals, with kandu_control(calibration = "cv"): R/intervals.R
  calibrate_after_fit(fit, xy$x, y, width_given, scale)
}

# A weighted fit with zero weights: the fit on the other rows, spread over
# all rows. The rows of weight 0 get coefficients 0 and, as fitted
# values, the model's predictions.
fit_without_zero_weights <- function(x, y, weights, call, control, ...) {
  keep <- kept_rows(weights)
  if (!is.null(control$warm_start)) {
    control$warm_start <- lapply(control$warm_start[c("alpha", "alpha_star")],
                                 function(a) if (length(a) == length(y)) a[keep] else a)
  }
  fit <- kandu.default(x[keep, , drop = FALSE], y[keep], weights = weights[keep],
                       control = control, ...)
  spread_fit(fit, keep, x, y, weights, call)
}

# The rows a weighted fit keeps: those of weight > 0. Every front end
# leaves the others out before anything is computed from the rows (the
# scaling, the kernel's width, the cost, the parts, the folds), so a row of
# weight 0 changes nothing but its own fitted value.
kept_rows <- function(weights) {
  keep <- which(weights > 0)
  if (length(keep) < 2L) {
    kandu_abort(sprintf("`weights` must leave at least 2 rows with a weight > 0, not %d",
                        length(keep)), "weights")
  }
  keep
}

# A kandu fit of the rows `keep` of x, spread over all of them: the other
# rows get coefficients 0 and, as fitted values, the fit's predictions.
spread_fit <- function(fit, keep, x, y, weights, call) {
  n <- length(y)
  spread <- function(v) {
    out <- numeric(n)
    out[keep] <- v
    out
  }
  dropped <- setdiff(seq_len(n), keep)
  fitted <- spread(fit$fitted.values)
  fitted[dropped] <- fit_expansion(fit, apply_scaling(x[dropped, , drop = FALSE], fit$scaling))
  names(fitted) <- training_row_names(x, y)
  fit$alpha <- spread(fit$alpha)
  fit$alpha_star <- spread(fit$alpha_star)
  fit$sv_index <- keep[fit$sv_index]
  with_all_rows(fit, fitted, y, weights, call)
}

# What a result spread over all rows records of them: their fitted values,
# targets and weights, their number and the call.
with_all_rows <- function(fit, fitted, y, weights, call) {
  fit$fitted.values <- fitted
  fit$y <- y
  fit$weights <- weights
  fit$n <- length(y)
  fit$call <- call
  fit
}

# The names of the training rows, as lm() names its fitted values and
# residuals: the response's names, else the features' row names, else
# none. A formula's response and model matrix both carry the model frame's
# row names.
training_row_names <- function(x, y) {
  if (!is.null(names(y))) names(y) else rownames(x)
}

# Case weights as given: NULL, or one finite number >= 0 per row, not all 0.
# With the targets `y` and the cost `C` as given (a number, a grid of
# numbers or "auto"), also within the range the fit can compute with
# (check_weight_range(); `x`, the features, names a formula's rows).
check_weights <- function(weights, n, y = NULL, C = NULL, x = NULL) {
  if (is.null(weights)) return(NULL)
  if (!is.numeric(weights) || is.factor(weights) || !is.null(dim(weights)) ||
      length(weights) != n) {
    kandu_abort(sprintf("`weights` must be NULL or a numeric vector with one weight per row (%d), not %s",
                        n, describe_value(weights)), "weights")
  }
  bad <- !is.finite(weights) | weights < 0
  if (any(bad)) {
    k <- which(bad)[1L]
    kandu_abort(sprintf(paste0("`weights` must be finite and >= 0 (0 leaves a row out): %d of %d ",
                               "are not (first at row %d: %s)"), sum(bad), n, k, format(weights[k])),
                "weights")
  }
  if (all(weights == 0)) kandu_abort("`weights` must not all be 0", "weights")
  weights <- as.double(weights)
  if (!is.null(y)) check_weight_range(weights, y, C, if (formula_given()) rownames(x))
  weights
}

# Weights so large that the fit cannot compute with them: the weighted mean
# of y (behind C = "auto", the training MAPE and coverage) or the mean
# weight overflows, or with a number for C a row's box 100 C w_i / y_i is
# infinite. Such a fit would come back from infinities (a cost "auto" of
# Inf, a box without a bound), so the weight of the first such row is
# refused, with the range that is safe. A grid of costs is checked by its
# largest. Rows are the caller's: numbers, or a formula's row names.
check_weight_range <- function(weights, y, C, row_names = NULL) {
  xmax <- .Machine$double.xmax
  n <- length(y)
  if (!is.finite(weighted_mean(y, weights)) || !is.finite(mean(weights))) {
    over <- !is.finite(weights * y)
    pos <- first_bad_position(if (any(over)) over else weights == max(weights),
                              row_names = row_names)
    kandu_abort(sprintf(paste0("`weights` are too large to be averaged: the weighted mean of ",
                               "%s (behind C = \"auto\" and the training MAPE) overflows (at %s: ",
                               "%s); keep the weights below about %s here, e.g. divide them by ",
                               "max(weights) (with C = \"auto\" only their ratios matter)"),
                        given_name("y"), pos$text, format(weights[pos$index], digits = 4),
                        format(xmax / n / max(y), digits = 3)), "weights")
  }
  cost <- if (is.numeric(C) && length(C) && all(is.finite(C) & C > 0)) max(C)
  if (is.null(cost)) return(invisible())
  over <- !is.finite(box_bounds(cost, y, weights)) & is.finite(box_bounds(cost, y))
  if (!any(over)) return(invisible())
  pos <- first_bad_position(over, row_names = row_names)
  i <- pos$index
  kandu_abort(sprintf(paste0("`weights` must keep each box 100 C w_i / y_i finite: at %s the ",
                             "weight %s makes it overflow with C = %s (y_i = %s); keep that ",
                             "row's weight below %s, or rescale the weights (divide them by a ",
                             "constant and multiply `C` by it, or use C = \"auto\")"),
                      pos$text, format(weights[i], digits = 4), format(cost, digits = 4),
                      format(y[i], digits = 4), format(xmax / 100 / cost * y[i], digits = 3)),
              "weights")
}

# The boxes 100 C w_i / y_i of the dual coefficients, rounded as the solver
# rounds them.
box_bounds <- function(C, y, weights = NULL) {
  if (is.null(weights)) (100 * C) / y else (100 * C * weights) / y
}
#' Fit on a precomputed kernel matrix
#'
#' The same relative-tube regression as [kandu()], on a kernel matrix that
#' the caller computed (with [kernel_matrix()] or with a kernel of its own,
#' for example on strings or graphs). Predictions then take the kernel
#' between the new rows and the training rows.
#'
#' `K` is passed to the native solver as it is, without a copy; it must be
#' symmetric and positive semi-definite for the problem to be a proper
#' support vector regression (only a few entries are checked for symmetry,
#' relative to their size).
#'
#' @param K Square numeric matrix (N x N), the kernel between the training
#'   rows.
#' @param weights Optional case weights, finite and `> 0`, as in [kandu()].
#' @param ... Not used; any argument given here is an error that names it
#'   (the kernel is `K` itself: a `kernel` argument is refused).
#' @inheritParams kandu
#' @return An object of class `kandu` whose `kernel` is of type
#'   `"precomputed"`; it has no `SV` matrix. [predict.kandu()] expects
#'   `newdata` to be the m x N kernel between the new rows and the training
#'   rows (or the m x nSV kernel with the support vectors, columns in the
#'   order of `sv_index`); when `K` had row names and `newdata` has column
#'   names, its columns are taken by those names.
#' @seealso [kernel_matrix()], [kandu()]
#' @examples
#' x <- as.matrix(scale(mtcars[, c("wt", "hp", "disp")]))
#' K <- kernel_matrix(x, kernel = rbf_kernel(sigma = 1.5))
#' fit <- kandu_fit_kernel(K, mtcars$mpg, eps = 5)
#' fit
#' # predictions for new rows need their kernel with the training rows
#' K_new <- kernel_matrix(x[1:3, ], x, kernel = rbf_kernel(sigma = 1.5))
#' predict(fit, K_new)
#' @export
kandu_fit_kernel <- function(K, y, C = "auto", eps = 5, control = kandu_control(),
                             weights = NULL, ...) {
  call <- match.call()
  check_dots(..., habits = e1071_habits[c("cost", "epsilon", "type", "cachesize", "tolerance",
                                          "shrinking")],
             hints = fit_kernel_hints)
  y <- check_targets(y)
  K <- check_kernel_arg(K, length(y))
  weights <- check_weights(weights, length(y), y, C)
  if (!is.null(weights) && any(weights == 0)) {
    kandu_abort(paste0("`weights` must be > 0 for a kernel matrix: leave the rows out of `K` ",
                       "and `y` instead"), "weights")
  }
  kernel <- precomputed_kernel()
  C <- resolve_cost(check_cost(C), y, kernel, K, weights)
  eps <- check_eps(eps)
  control <- check_control(control)
  if (!identical(control$calibration, "none")) {
    kandu_abort(paste0("`control` asks for CV+ calibration, which a fit from a kernel matrix cannot ",
                       "make (its folds would need the kernel's rows of each fold): calibrate with ",
                       "kandu_calibrate(fit, K_new, y_new) on rows the fit did not see"), "control")
  }
  control$max_iter <- resolve_max_iter(control$max_iter, length(y))
  if (!is.null(control$warm_start)) check_warm_start(control$warm_start, y, C, weights)

  res <- fit_engine(engine_source(K, kernel, control), y, C, eps, control, weights)
  fit <- new_fit(res, y, C, eps, control, kernel, n_features = NA_integer_,
                 row_names = rownames(K), weights = weights)
  fit$call <- call
  # The kernel of each support vector with itself, K[i, i]: the fit keeps
  # no rows of K, and kandu_calibrate() recognises a support vector's own
  # row of K by this entry (with its target).
  fit$sv_diagonal <- K[cbind(fit$sv_index, fit$sv_index)]
  fit <- fit[fit_field_order(fit)]
  class(fit) <- "kandu"
  warn_if_not_converged(fit)
  warn_if_suspicious(fit, auto_cost(y, fit$kernel, K, weights))
  fit
}

# ---- internal helpers ------------------------------------------------------

# Kernel arguments given to kandu_fit_kernel(), whose kernel is `K` itself.
fit_kernel_hints <- local({
  h <- paste0("`K` is the kernel matrix itself: compute it with kernel_matrix(x, kernel = ), ",
              "or fit on the features with kandu(x, y, kernel = )")
  c(kernel = h, sigma = h, gamma = h, degree = h, offset = h, coef0 = h, x = h)
})

# Refuses arguments that reached `...` but mean nothing to the function.
# `aliases` maps names a user may write by habit (new_data) to the
# argument meant (newdata), for the message; `hints` maps such names to
# advice added to it (a kernel's `sigma` given to kernel_matrix()). With `habits = TRUE` the
# argument names of e1071's svm() get a message of their own that names
# kandu's argument and its unit (`habits` may also be such a table of
# messages, named by e1071's argument). Names in `allowed` pass: they are
# arguments the function hands on (the graphical parameters of plot()).
check_dots <- function(..., aliases = NULL, habits = FALSE, hints = NULL, allowed = NULL) {
  n <- ...length()
  if (n > 0L) {
    # The names only: the values are not evaluated (they may not even exist).
    nms <- names(substitute(list(...)))[-1L]
    if (is.null(nms)) nms <- rep("", n)
    nms[nms == ""] <- "<unnamed>"
    nms <- nms[!nms %in% allowed]
    n <- length(nms)
    if (n == 0L) return(invisible(NULL))
    if (!isFALSE(habits)) {
      if (isTRUE(habits)) habits <- e1071_habits
      known <- intersect(nms, names(habits))
      if (length(known)) {
        kandu_abort(sprintf("`%s` is e1071's argument; %s", known[1L], habits[[known[1L]]]),
                    known[1L])
      }
    }
    meant <- unique(aliases[intersect(nms, names(aliases))])
    hint <- unique(hints[intersect(nms, names(hints))])
    kandu_abort(sprintf("unknown argument%s: %s%s%s", if (n > 1L) "s" else "",
                        backticked(nms),
                        if (length(meant)) sprintf("; did you mean %s?",
                                                   backticked(meant))
                        else "",
                        if (length(hint)) paste0("; ", paste(hint, collapse = "; ")) else ""),
                nms[1L])
  }
}

# What kandu calls the arguments of e1071's svm(), with their units.
e1071_habits <- c(
  cost = paste0("kandu's is `C`, in the units of y squared (each box is 100 C / y_i); ",
                "C = \"auto\" (the default) scales it to the targets"),
  epsilon = paste0("kandu's is `eps`, the tube's half-width in percent of each target ",
                   "(eps = 5 is +-5 %), not an absolute width"),
  gamma = paste0("give the width as `kernel = rbf_kernel(gamma = )` (kandu's `sigma` is the ",
                 "width sqrt(1 / (2 gamma)))"),
  coef0 = "give the offset as `kernel = poly_kernel(degree = , offset = )`",
  degree = "give the degree as `kernel = poly_kernel(degree = , offset = )`",
  type = "kandu fits one model, the relative-tube regression; leave `type` out",
  cachesize = "kandu's is kandu_control(kernel_memory = ), in bytes or a size such as \"4 GB\"",
  tolerance = "kandu's is kandu_control(tol = ), relative to the targets",
  shrinking = "kandu's solver freezes bound coefficients by itself (kandu_control(n_freeze = ))"
)

# lm()'s arguments that the fitting functions do not take, with what to
# do instead.
lm_hints <- c(
  contrasts = paste0("factors are coded with their own contrasts: set them with ",
                     "contrasts(d$g) <- contr.sum or options(contrasts = ) before fitting ",
                     "(the fit keeps them for predict())")
)

abort_offset <- function() {
  kandu_abort(paste0("`formula` has an offset (an `offset()` term or an `offset` argument), ",
                     "but the model has no place for one: the tube is relative to y itself. ",
                     "Include the variable as a predictor, or divide y by the offset's scale ",
                     "before fitting"), "formula")
}

# An `offset` argument, as lm() takes, among the arguments `...` of a
# formula method (their values are not evaluated).
refuse_offset_arg <- function(...) {
  if ("offset" %in% names(substitute(list(...)))) abort_offset()
}

# A recipe in place of data: kandu does not depend on recipes.
check_not_recipe <- function(x) {
  if (inherits(x, "recipe")) {
    kandu_abort(paste0("`x` is a recipe; kandu takes a formula or a matrix. Prepare the data ",
                       "with recipes::bake(recipes::prep(rec), new_data = NULL) and fit ",
                       "kandu(y ~ ., data = baked), or use kandu through caret or parsnip"), "x")
  }
}

# Targets as a numeric vector (a one-column matrix or data frame is
# taken as its column), finite and > 0, at least `min_n` of them. `label`
# and `arg` say what the caller gave; `row_names` name the rows in the
# message (their numbers otherwise).
check_targets <- function(y, label = given_name("y"), arg = given_arg("y"), row_names = NULL,
                          min_n = 2L) {
  if (is.data.frame(y) && ncol(y) == 1L) y <- y[[1L]]
  if (!(is.numeric(y) || is.logical(y)) || is.factor(y) || (!is.null(dim(y)) && NCOL(y) != 1L)) {
    kandu_abort(sprintf("%s must be a numeric vector, not %s", label,
                        if (is.factor(y)) "a factor" else describe_value(y)), arg)
  }
  nm <- names(y)
  y <- as.double(y)
  if (length(y) < min_n) {
    kandu_abort(sprintf("%s must have at least %d value%s, not %d", label, min_n,
                        if (min_n == 1L) "" else "s", length(y)), arg)
  }
  bad <- !is.finite(y) | y <= 0
  if (any(bad)) {
    pos <- first_bad_position(bad, row_names = row_names)
    kandu_abort(sprintf(paste0("%s must be finite and > 0 (the tube is relative to y): ",
                               "%d of %d value%s %s not (first at %s: %s)"),
                        label, sum(bad), length(y), if (length(y) == 1) "" else "s",
                        if (sum(bad) == 1) "is" else "are", pos$text, format(y[pos$index])), arg)
  }
  names(y) <- nm
  y
}

check_eps <- function(eps) {
  if (!is_number(eps) || !is.finite(eps) || eps < 0 || eps >= 100) {
    kandu_abort(sprintf("`eps` must be a single number in [0, 100) (percent), not %s",
                        describe_value(eps)), "eps")
  }
  as.double(eps)
}

# The design of a formula call (formula, data, subset, na.action), evaluated
# where the call was made: the numeric response, and the model matrix
# without its intercept column (factors become indicator columns as in
# lm()), with what predict() needs to rebuild it for new rows.
formula_design <- function(mf, env) {
  keep <- match(c("formula", "data", "subset", "na.action", "offset", "weights"), names(mf), 0L)
  mf <- mf[c(1L, keep)]
  mf$drop.unused.levels <- TRUE
  mf[[1L]] <- quote(stats::model.frame)
  mf <- checked_subset(mf, env)
  frame_call <- mf
  mf <- tryCatch(eval(mf, env), error = function(e) {
    stop_if_allocation(e, design_memory$what, rows = design_memory$rows, arg = "data")
    # model.frame() names the variable in parentheses: "(weights)", "(subset)".
    msg <- conditionMessage(e)
    arg <- if (grepl("(weights)", msg, fixed = TRUE)) "weights" else
      if (grepl("(subset)", msg, fixed = TRUE)) "subset" else
        if (identical(msg, "missing values in object")) "na.action" else "formula"
    kandu_abort(sprintf("the model frame of `formula` could not be made (see `%s`): %s",
                        arg, msg), arg)
  })
  if (nrow(mf) < 2L && length(attr(mf, "na.action")) > 0L) abort_rows_missing(frame_call, env, mf)
  y <- stats::model.response(mf)
  if (is.null(y)) {
    kandu_abort("`formula` must have a response on its left-hand side", "formula")
  }
  if (!is.numeric(y) || is.matrix(y)) {
    kandu_abort(sprintf("the response of `formula` must be a numeric vector, not %s",
                        if (is.factor(y)) "a factor" else describe_value(y)), "formula")
  }
  terms <- attr(mf, "terms")
  if (!is.null(attr(terms, "offset")) || !is.null(mf[["(offset)"]])) abort_offset()
  no_intercept <- attr(terms, "intercept") == 0L
  attr(terms, "intercept") <- 1L
  X <- tryCatch(stats::model.matrix(terms, plain_integer64(mf)), error = function(e) abort_design(e, terms, mf))
  contrasts <- attr(X, "contrasts")
  term_of <- c("(Intercept)", attr(terms, "term.labels"))[attr(X, "assign") + 1L]
  # Subsetting also drops the "assign" and "contrasts" attributes.
  keep <- colnames(X) != "(Intercept)"
  X <- X[, keep, drop = FALSE]
  term_of <- term_of[keep]
  if (ncol(X) == 0L) {
    kandu_abort("`formula` must have at least one predictor on its right-hand side", "formula")
  }
  check_design_names(colnames(X), term_of)
  if (!all_finite(X)) abort_design_not_finite(X)
  # Warned once the design is sound, not before an error (`y ~ 0`).
  if (no_intercept) {
    kandu_warn(paste0("`formula` removes the intercept (`- 1` or `+ 0`), but the model always ",
                      "has its own intercept b; the term is ignored, and factors are coded ",
                      "as with an intercept"), "kandu_warning_formula_intercept")
  }
  list(x = X, y = as.double(y), terms = terms, xlevels = stats::.getXlevels(terms, mf),
       contrasts = contrasts, na.action = attr(mf, "na.action"), model = mf,
       weights = stats::model.weights(mf))
}

# What a model frame or matrix of a formula that does not fit in memory
# says: a factor takes a column of 8 bytes per row for each of its levels.
design_memory <- list(
  what = "the model frame and matrix of `formula`",
  rows = paste0("fewer rows, or factors with fewer levels (each level but the first is a ",
                "column of the model matrix, 8 bytes per row)"))

# A model.frame() call (to be evaluated in `env`) with its `subset`
# evaluated once, where model.frame() evaluates it (in `data`, then where
# the formula was written), and checked against the rows of `data`:
# model.frame() recycles a logical vector of another length, and turns an
# index beyond the rows, or a row name `data` lacks, into a row of NA that
# na.omit() then drops, silently fitting other rows than those asked for.
# NA in a logical subset counts as FALSE, as in subset(): kept as rows of
# NA, they would be padded back by na.exclude as rows of no one.
checked_subset <- function(mf, env) {
  if (is.null(mf$subset)) return(mf)
  data <- eval(mf$data, env)
  # Data that model.frame() refuses (a matrix) are left to its message.
  if (!(is.null(data) || is.list(data) || is.environment(data))) return(mf)
  form <- eval(mf$formula, env)
  fenv <- environment(form)
  if (is.null(fenv)) fenv <- env
  s <- tryCatch(eval(mf$subset, data, fenv), error = function(e) {
    kandu_abort(sprintf("`subset` could not be evaluated: %s", conditionMessage(e)), "subset")
  })
  # The rows: those of `data`, or without a data frame the response's.
  n <- if (is.data.frame(data)) nrow(data) else if (length(form) == 3L) {
    tryCatch(NROW(eval(form[[2L]], data, fenv)), error = function(e) NA_integer_)
  } else NA_integer_
  if (is.logical(s) && is.null(dim(s))) {
    if (!is.na(n) && length(s) != n) {
      kandu_abort(sprintf(paste0("`subset` must have one value per row of the data (%d) when ",
                                 "it is logical, not %d"), n, length(s)),
                  "subset")
    }
    s[is.na(s)] <- FALSE
  } else if (is.numeric(s) && !is.factor(s)) {
    bad <- is.na(s) | (!is.na(n) & abs(s) > n)
    if (any(bad)) {
      kandu_abort(sprintf("`subset` must index rows of the data (1 to %s): %d index%s %s not (%s)",
                          if (is.na(n)) "N" else n, sum(bad), if (sum(bad) == 1L) "" else "es",
                          if (sum(bad) == 1L) "is" else "are", format(s[which(bad)[1L]])),
                  "subset")
    }
  } else if (is.character(s) && is.data.frame(data)) {
    bad <- !(s %in% rownames(data))
    if (any(bad)) {
      kandu_abort(sprintf("`subset` must name rows of `data`: %d name%s %s not among its row names (%s)",
                          sum(bad), if (sum(bad) == 1L) "" else "s",
                          if (sum(bad) == 1L) "is" else "are", backticked(utils::head(s[bad], 3L))),
                  "subset")
    }
  }
  if (!is.null(mf$data)) mf$data <- data
  mf$subset <- s
  mf
}

# Fewer than 2 rows left once na.action dropped those with missing values:
# the error names `data` and the variables missing in every row (a column
# of NA), which later checks would have blamed on `y` or on a factor left
# without levels. `frame_call` is the model.frame() call, evaluated again
# with na.pass to find them.
abort_rows_missing <- function(frame_call, env, mf) {
  frame_call$na.action <- quote(stats::na.pass)
  full <- tryCatch(eval(frame_call, env), error = function(e) NULL)
  empty <- if (is.null(full)) character(0) else
    names(full)[vapply(full, function(v) all(is.na(v)), logical(1))]
  kandu_abort(sprintf(paste0("`data` has %d row%s with every variable of `formula` present ",
                             "(na.action dropped %d), and a fit needs at least 2%s"),
                      nrow(mf), if (nrow(mf) == 1L) "" else "s", length(attr(mf, "na.action")),
                      if (length(empty)) sprintf(paste0("; missing in every row: %s (give it ",
                                                        "values, or leave it out of the formula)"),
                                                 backticked(empty)) else ""), "data")
}

# Features of a formula fit that are not finite: NaN and Inf, which
# na.omit() keeps, or NA that na.pass let through. The fit's own `x`
# would be named otherwise, which the caller never gave.
abort_design_not_finite <- function(X) {
  bad <- !is.finite(X)
  pos <- first_bad_position(bad, dim(X), rownames(X), colnames(X))
  kandu_abort(sprintf(paste0("`data` gives %d row%s with a feature that is NA, NaN or Inf (first ",
                             "at %s: %s); the fit needs finite features: drop or correct those ",
                             "rows (na.action = na.omit drops those with NA)"),
                      sum(rowSums(bad) > 0), if (sum(rowSums(bad) > 0) == 1) "" else "s",
                      pos$text, format(X[pos$index])), "data")
}

# The error of model.matrix() on a formula's model frame, as a kandu_error
# naming `formula`: a factor (or character variable) with a single level
# in the rows fitted cannot be coded as indicator columns, and is named.
abort_design <- function(e, terms, mf) {
  stop_if_allocation(e, design_memory$what, rows = design_memory$rows, arg = "data")
  vars <- intersect(rownames(attr(terms, "factors")), names(mf))
  single <- Filter(function(v) {
    col <- mf[[v]]
    (is.factor(col) || is.character(col)) && length(unique(col[!is.na(col)])) < 2L
  }, vars)
  if (length(single) > 0L) {
    kandu_abort(sprintf(paste0("`formula` has %s with a single level in the rows fitted (%s), ",
                               "which cannot be coded as indicator columns: leave %s out of ",
                               "the formula, or fit rows with more than one level"),
                        if (length(single) == 1L) "a factor" else "factors",
                        backticked(single),
                        if (length(single) == 1L) "it" else "them"), "formula")
  }
  kandu_abort(sprintf("the model matrix of `formula` could not be made: %s",
                      conditionMessage(e)), "formula")
}

# The feature columns of a formula, with the term each comes from: two
# columns of one name (a factor `x` with level "2" beside a variable `x2`)
# would be taken for one another where columns are matched by name.
check_design_names <- function(nms, term_of) {
  if (!anyDuplicated(nms)) return(invisible())
  dup <- unique(nms[duplicated(nms)])
  from <- unique(term_of[nms %in% dup])
  kandu_abort(sprintf(paste0("`formula` gives more than one feature column named %s (from the ",
                             "terms %s): rename the variable or the factor's levels so that ",
                             "the columns' names differ"),
                      backticked(dup),
                      backticked(from)), "formula")
}

# Features as a finite numeric matrix with one row per target, targets
# finite and positive; shared by the fitting and tuning entry points.
check_features_targets <- function(x, y) {
  x <- as_feature_matrix(x, "x")
  # Without a column the kernel is a constant (RBF 1, linear 0): the fit
  # would be its intercept alone, the formula method's "no predictor".
  if (ncol(x) == 0L) {
    kandu_abort(paste0("`x` must have at least one column (feature), not 0: a fit on no ",
                       "features would be a constant"), "x")
  }
  # A formula's rows are named by its data's row names, which stay those of
  # `data` when na.action drops rows.
  y <- check_targets(y, row_names = if (formula_given()) rownames(x))
  if (nrow(x) != length(y)) {
    kandu_abort(sprintf("`x` must have one row per value of `y`: %d rows but %d values",
                        nrow(x), length(y)), "x")
  }
  check_finite_matrix(x, given_arg("x"), given_name("x"))
  nms <- colnames(x)
  if (!is.null(nms) && anyDuplicated(nms)) {
    dup <- unique(nms[duplicated(nms)])
    kandu_abort(sprintf(paste0("`x` must have distinct column names: %s %s more than once; ",
                               "new rows are matched to the columns by name"),
                        backticked(dup),
                        if (length(dup) == 1L) "appears" else "appear"), "x")
  }
  list(x = x, y = y)
}

# The cost C = "auto" stands for: mean(y)^2 / 100 divided by the kernel's
# size, the mean of its diagonal k(x_i, x_i) over the training rows.
# mean(y)^2 / 100 puts the boxes 100 C / y_i on the scale of the targets, so
# that the dual coefficients carry f in the units of y. A kernel s times
# larger fits the same functions with a cost s times smaller (its feature
# map is sqrt(s) times longer), so dividing by the size keeps polynomial and
# linear kernels, whose values run into the tens or thousands, as
# regularised as the RBF kernel, whose diagonal is 1 and whose cost is
# mean(y)^2 / 100 exactly. `x` holds the training features as the kernel
# sees them (scaled), or for a precomputed kernel the kernel matrix itself;
# it is not needed for an RBF kernel (or `kernel = NULL`).
auto_cost <- function(y, kernel = NULL, x = NULL, weights = NULL) {
  cost <- weighted_mean(y, weights)^2 / 100
  # Weights multiply every box: the mean weight divides the cost, so that
  # weights that are all equal give the unweighted boxes.
  if (!is.null(weights)) cost <- cost / mean(weights)
  if (is.null(kernel)) return(cost)
  size <- weighted_mean(kernel_diagonal(kernel, x), weights)
  # A kernel that is not positive semi-definite (a polynomial with a negative
  # offset) can have a diagonal that gives no scale; C is then left unscaled.
  if (is.finite(size) && size > 0) cost / size else cost
}

# The mean of v weighted by w; mean() itself when the weights are all equal
# (or absent), so that equal weights give the unweighted results' bits.
weighted_mean <- function(v, w = NULL) {
  if (is.null(w) || all(w == w[1L])) mean(v) else sum(v * w) / sum(w)
}

# `C` as given: "auto" or a positive number, checked before any work.
check_cost <- function(C) {
  if (identical(C, "auto")) return(C)
  check_positive(C, "C", "a single positive number or \"auto\"")
}

# The cost of a fit: the number given, or "auto" (see auto_cost()) for the
# targets y and the kernel on the training features x, marked as such.
resolve_cost <- function(C, y, kernel = NULL, x = NULL, weights = NULL) {
  if (!identical(C, "auto")) return(C)
  cost <- auto_cost(y, kernel, x, weights)
  if (!is.finite(cost) || cost <= 0) {
    kandu_abort(sprintf(paste0("`C` = \"auto\" (mean(y)^2 / 100 over the kernel's size) is %s ",
                               "for these targets; give `C` as a positive number or rescale %s"),
                        format(cost), given_name("y")), "C")
  }
  structure(cost, auto = TRUE)
}

# `control` as a kandu_control(); front ends whose fits start from their
# own solutions (`own_start` says how) refuse a warm start in it.
check_control <- function(control, front_end = NULL, own_start = NULL) {
  control <- as_control(control)
  if (!is.null(front_end) && !is.null(control$warm_start)) {
    kandu_abort(sprintf("`control` must not carry a `warm_start` in %s: %s", front_end, own_start),
                "control")
  }
  control
}

as_control <- function(control) {
  if (inherits(control, "kandu_control")) {
    # A control edited after kandu_control() made it (`ctl$tol <- -1`) is
    # checked again, and an option it does not have is named.
    known <- names(formals(kandu_control))
    unknown <- setdiff(names(control), known)
    if (length(unknown) > 0L) {
      kandu_abort(sprintf("`control` has no option %s; kandu_control() lists them",
                          backticked(unknown)), "control")
    }
    # (Too many threads were said when it was made.)
    return(withCallingHandlers(do.call(kandu_control, unclass(control)),
                               kandu_warning_threads = function(w) invokeRestart("muffleWarning")))
  }
  if (!inherits(control, "kandu_control")) {
    if (is.list(control)) {
      control <- tryCatch(do.call(kandu_control, control),
                          error = function(e) {
                            if (inherits(e, "kandu_error")) stop(e)
                            kandu_abort(sprintf("`control` must be made by kandu_control(): %s",
                                                conditionMessage(e)), "control")
                          })
    } else {
      kandu_abort(sprintf("`control` must be made by kandu_control(), not %s",
                          describe_value(control)), "control")
    }
  }
  control
}

check_kernel_arg <- function(K, n) {
  if (!is.matrix(K) || !(is.double(K) || is.integer(K) || is.logical(K))) {
    what <- if (is.matrix(K)) sprintf("a %s matrix", typeof(K)) else describe_value(K)
    kandu_abort(sprintf("`K` must be a square numeric matrix (N x N), not %s", what), "K")
  }
  if (nrow(K) != ncol(K)) {
    kandu_abort(sprintf("`K` must be a square numeric matrix (N x N), not %d x %d",
                        nrow(K), ncol(K)), "K")
  }
  if (nrow(K) != n) {
    kandu_abort(sprintf("`K` must have one row per value of `y`: %d rows but %d values",
                        nrow(K), n), "K")
  }
  # The entrywise scan runs only to name the culprit.
  if (!all_finite(K)) check_finite_matrix(K, "K")
  m <- min(n, 64L)
  corner <- K[seq_len(m), seq_len(m), drop = FALSE]
  # Relative to the corner's own scale, so that a kernel in small units is
  # held to the same test (an all-zero corner is symmetric).
  asym <- max(abs(corner - t(corner)))
  if (asym > 1e-8 * max(abs(corner))) {
    kandu_abort(sprintf("`K` must be symmetric: K[i, j] and K[j, i] differ by up to %s",
                        format(asym, digits = 3)), "K")
  }
  if (!is.double(K)) storage.mode(K) <- "double"
  K
}

scaling_of <- function(x) {
  center <- colMeans(x)
  dev <- sweep(x, 2L, center)
  sds <- sqrt(colSums(dev^2) / max(nrow(x) - 1L, 1L))
  # Deviations beyond about 1e154 overflow when squared, and below about
  # 1e-154 underflow to 0: such columns are measured again in units of
  # their largest deviation (a power of two, so that unit is exact).
  redo <- which(!is.finite(sds) | (sds == 0 & colSums(dev != 0) > 0))
  for (j in redo) {
    unit <- 2^floor(log2(max(abs(dev[, j]))))
    sds[j] <- unit * sqrt(sum((dev[, j] / unit)^2) / max(nrow(x) - 1L, 1L))
  }
  const <- !(sds > 0)
  if (any(const)) {
    # A column without a name (cbind(x, 1) of a named x) is named by its number.
    lab <- as.character(which(const))
    nms <- colnames(x)[const]
    if (!is.null(nms)) lab[!is.na(nms) & nzchar(nms)] <- nms[!is.na(nms) & nzchar(nms)]
    kandu_warn(sprintf("%s has %d constant column%s, left unscaled: %s",
                       given_name("x"), sum(const), if (sum(const) == 1) "" else "s",
                       backticked(lab)),
               "kandu_warning_constant_column", columns = lab)
    center[const] <- 0
    sds[const] <- 1
  }
  list(center = center, scale = sds)
}

# One function applies the scaling to training and new rows alike, so that
# the same row gives the same scaled bits both times.
apply_scaling <- function(x, scaling) {
  if (is.null(scaling)) return(x)
  x <- sweep(x, 2L, scaling$center, "-", check.margin = FALSE)
  sweep(x, 2L, scaling$scale, "/", check.margin = FALSE)
}

# The option list of the native fit.
solver_options <- function(C, eps, control) {
  list(
    C = as.double(C), eps = eps, tol = control$tol, max_iter = control$max_iter,
    n_check = if (is.null(control$n_check)) -1L else control$n_check,
    n_freeze = control$n_freeze, block_k4_enabled = control$joint_step,
    alpha_couple = control$alpha_couple, warm_start_check = FALSE,
    alpha_init = if (is.null(control$warm_start)) numeric(0) else control$warm_start$alpha,
    alpha_star_init = if (is.null(control$warm_start)) numeric(0) else control$warm_start$alpha_star,
    trace = control$trace
  )
}

# `where`: the rows whose kernel matrix it is.
abort_kernel_not_finite <- function(where = "these data") {
  kandu_abort(paste0("`kernel` gives a kernel matrix with entries that are not finite ",
                     "on ", where, "; choose a smaller degree or a moderate width"), "kernel")
}

# What print() and summary() say about the kernel storage of a fit.
storage_record <- function(plan, res, n) {
  list(path = plan$path, threads = plan$threads, budget = plan$budget,
       dense_bytes = plan$dense_bytes, n = n, cache = res$cache)
}

# The fit object of a front end from the engine's core; the solver's final
# product gives the fitted values without a second one.
new_fit <- function(res, y, C, eps, control, kernel, n_features, row_names, weights = NULL) {
  fitted <- res$f + res$b
  coef_all <- res$alpha - res$alpha_star
  sv <- which(coef_all != 0)
  coefs <- coef_all[sv]
  if (!is.null(row_names)) {
    names(coefs) <- row_names[sv]
    names(fitted) <- row_names
  }
  list(
    coefs = coefs,
    sv_index = sv,
    b = res$b,
    alpha = res$alpha,
    alpha_star = res$alpha_star,
    kernel = kernel,
    C = as.double(C),
    C_auto = isTRUE(attr(C, "auto")),
    eps = eps,
    control = control[setdiff(names(control), "warm_start")],
    warm_started = !is.null(control$warm_start),
    n = length(y),
    n_features = n_features,
    y = y,
    weights = weights,
    fitted.values = fitted,
    solver = list(
      method = if (is.null(res[["method"]])) "pairs" else res[["method"]],
      working_sets = res$working_sets,
      converged = res$converged,
      iterations = res$iterations,
      joint_updates = res$joint_updates,
      k2_fallbacks = res$k2_fallbacks,
      decoupling_rate = res$decoupling_rate,
      early_phase_decoupling_rate = res$early_phase_decoupling_rate,
      late_phase_decoupling_rate = res$late_phase_decoupling_rate,
      delta_history = res$delta_history,
      active_history = res$active_history
    ),
    storage = res$storage,
    time = c(res$time, total = sum(res$time)),
    diagnostics = list(mape = mape(y, fitted, weights),
                       coverage = tube_coverage(y, fitted, eps, weights))
  )
}

# The residual relative to its target, unit * (y - f) / y: unit = 1 gives
# the relative residual, unit = 100 the residual in percent, the scale of
# eps. The product unit * (y - f) is exact for unit = 1, so both round as
# their own formulas would.
relative_residual <- function(y, f, unit = 1) unit * (y - f) / y

# Mean absolute percentage error, weighted by case weights when given.
mape <- function(y, f, weights = NULL) 100 * weighted_mean(abs(relative_residual(y, f)), weights)

# TRUE where a prediction lies within its target's tube; points on the edge
# (free support vectors) count as inside despite rounding.
in_tube <- function(y, f, eps) {
  abs(relative_residual(y, f)) <= (eps / 100) * (1 + sqrt(.Machine$double.eps))
}

# Share of targets whose prediction lies within their tube, over the rows
# where both are known.
tube_coverage <- function(y, pred, eps, weights = NULL) {
  inside <- in_tube(y, pred, eps)
  known <- !is.na(inside)
  weighted_mean(inside[known], weights[known])
}

fit_field_order <- function(fit) {
  first <- c("call", "coefs", "sv_index", "SV", "b", "alpha", "alpha_star", "kernel",
             "C", "C_auto", "eps", "scaling", "control", "warm_started", "terms",
             "xlevels", "contrasts", "na.action")
  c(intersect(first, names(fit)), setdiff(names(fit), first))
}

warn_if_not_converged <- function(fit) {
  s <- fit$solver
  if (!isTRUE(s$converged)) {
    hit_cap <- s$iterations >= fit$control$max_iter
    advice <- if (hit_cap) {
      sprintf(paste0("raise `max_iter` in kandu_control() (it was %d), loosen `tol`, or ",
                     "continue with kandu_control(warm_start = fit)"), fit$control$max_iter)
    } else {
      "the solver found no room to move; check `C` and `eps`, or the kernel matrix"
    }
    kandu_warn(sprintf("the solver did not converge after %d passes; %s",
                       s$iterations, advice),
               "kandu_warning_convergence", iterations = s$iterations)
  }
}

# Values far from what the data suggest, as habits from other SVM packages
# give them: e1071's epsilon is an absolute half-width (0.1 by default),
# here a percent of each target; e1071's cost is absolute (1 by default),
# here in the units of y squared. Each warning needs both a value outside
# the usual range and a fit that shows its effect, so deliberate choices
# that work stay quiet; the RBF width is judged against the data alone, as
# kernlab's and caret's `sigma` (a precision) given as kandu's width leaves
# most pairs of rows with a kernel value of 0. `auto` is the cost
# C = "auto" would give, `sigma_ref` sigma_est() of the scaled features
# when the width was given as a number (NULL otherwise).
warn_if_suspicious <- function(fit, auto, sigma_ref = NULL) {
  n_sv <- length(fit$coefs)
  if (suspicious_eps(fit$eps, n_sv / fit$n)) {
    kandu_warn(sprintf(paste0(
      "`eps` = %s is a tube of +-%s%% of each target and made %d of %d training points ",
      "support vectors: kandu's `eps` is in percent of y (default 5), while e1071's ",
      "`epsilon` is an absolute half-width"),
      format(fit$eps), format(fit$eps), n_sv, fit$n),
      "kandu_warning_suspicious_eps", eps = fit$eps)
  }
  if (!isTRUE(fit$C_auto) && suspicious_cost(fit$C, auto, fit$diagnostics$coverage)) {
    kandu_warn(sprintf(paste0(
      "`C` = %s is %s times smaller than C = \"auto\" (%s for these targets and this ",
      "kernel) and leaves %.0f%% of the training points outside their tube: kandu's `C` ",
      "is in the units of y squared, so an absolute cost such as e1071's suits targets ",
      "near 1 only; try C = \"auto\""),
      format(fit$C, digits = 4), format(auto / fit$C, digits = 2), format(auto, digits = 4),
      100 * (1 - fit$diagnostics$coverage)),
      "kandu_warning_suspicious_cost", C = fit$C, auto = auto)
  }
  if (!is.null(sigma_ref) && suspicious_sigma(fit$kernel$sigma, sigma_ref)) {
    sigma <- fit$kernel$sigma
    kandu_warn(sprintf(paste0(
      "`sigma` = %s is %s times narrower than sigma_est() on these features (%s): the ",
      "kernel between a typical pair of rows is exp(-%s), so the model predicts little ",
      "beyond its intercept away from the training rows. kandu's `sigma` is a width; ",
      "kernlab's and caret's `sigma` is the precision 1 / (2 sigma^2): give such a value ",
      "as rbf_kernel(gamma = %s)"),
      format(sigma, digits = 4), format(sigma_ref / sigma, digits = 2),
      format(sigma_ref, digits = 4), format((sigma_ref / sigma)^2, digits = 3),
      format(sigma, digits = 4)),
      "kandu_warning_suspicious_sigma", sigma = sigma, sigma_est = sigma_ref)
  }
  invisible(fit)
}

# Whether the caller gave the RBF width as a number (not "auto", not a
# kernel without a width), which is what warn_if_suspicious() judges.
width_is_given <- function(kernel) {
  !is.na(kernel_width(kernel)) && !identical(kernel_width(kernel), "auto")
}

# A tube narrower than half a percent (but not the deliberate eps = 0) that
# leaves more than 90% of the points support vectors.
suspicious_eps <- function(eps, sv_share) eps > 0 && eps < 0.5 && sv_share > 0.9

# sigma_est() of x for the check of a given width, or NULL when the width
# is plainly not too narrow: a quick estimate on 200 rows (some 20000
# pairs, a millisecond) screens first, and sigma_est() (1000 rows, tens of
# milliseconds) runs only when `sigma` is below 1 / 2.5 of the quick one.
# Missing a width below sigma_est() / 5 would need the quick estimate to be
# less than half of sigma_est()'s.
sigma_reference <- function(x, sigma) {
  if (sigma >= sigma_quantiles(x, 0.5, n_max = 200L) / 2.5) return(NULL)
  sigma_est(x)
}

# An RBF width more than 5 times below sigma_est()'s, whose kernel value for
# a typical pair of rows, exp(-(sigma_est / sigma)^2), is below exp(-25).
suspicious_sigma <- function(sigma, sigma_ref) sigma < sigma_ref / 5

# A cost more than 100 times below "auto" that leaves more than 90% of the
# training points outside their tube.
suspicious_cost <- function(C, auto, coverage) {
  C < auto / 100 && isTRUE(coverage < 0.1)
}
