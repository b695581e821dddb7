#' Tune C, eps and sigma by cross-validation
#'
#' Searches a grid of cost `C`, tube half-width `eps` and Gaussian kernel
#' width `sigma` by k-fold (optionally repeated) cross-validation, picks the
#' grid point with the best held-out score and refits it on all rows.
#'
#' @section How the work is organised:
#' The work is split into one task per (fold, `sigma`). A task builds the
#' kernel matrix of its training rows once and then, for every `eps`, runs
#' the `C` values in ascending order, each fit warm-started from the
#' solution at the previous `C` multiplied by the ratio of the two costs.
#' That start is feasible: the boxes `100 C / y_i` grow by the same ratio,
#' so the scaled `alpha` and `alpha_star` stay inside the new boxes and
#' keep `sum(alpha - alpha_star) = 0`; coefficients at their upper bound
#' land on the new bound at once. Each fit is scored on the task's held-out
#' rows. A warm-started fit meets the solver's stopping rule from another
#' start than a cold fit would, so the two agree within the solver's
#' tolerance, not to the bit.
#'
#' The tasks run through [future.apply::future_lapply()], so the plan the
#' caller chose decides where: sequentially by default, on every core with
#' `future::plan(future::multisession)`, across machines with a cluster
#' plan. The package never sets a plan itself. The results do not depend on
#' the plan: every task is deterministic. Progress is reported through
#' \pkg{progressr}, one step per (fold, `sigma`, `eps`): wrap the call in
#' `progressr::with_progress()` (or set `progressr::handlers(global =
#' TRUE)`) to see it; outside interactive sessions \pkg{progressr} also
#' wants `options(progressr.enable = TRUE)`.
#'
#' The folds are drawn in the caller's session with [sample()], so
#' `set.seed()` before the call makes the whole search reproducible; pass
#' `folds` as a list to use folds of your own (for example those of another
#' tuner).
#'
#' @section Default grids:
#' The relative tube makes the scale of `C` depend on the units of `y`:
#' multiplying `y` by k needs `C` multiplied by k^2 for the same fit. The
#' default grids therefore adapt to the data:
#' \describe{
#'   \item{`C`}{`mean(y)^2 / 100 * 10^seq(-1, 1, by = 0.5)`: five costs
#'     around the default of [kandu()] (`C = "auto"`, the factor 1), where
#'     each box `100 C / y_i` is `mean(y)^2 / y_i`. Fits get slower as `C`
#'     grows; the largest costs may need a higher `max_iter`.}
#'   \item{`eps`}{`c(1, 2, 5, 10)` percent.}
#'   \item{`sigma`}{three widths from the 10\%, 50\% and 90\% quantiles
#'     \eqn{q} of the squared distances between rows, \eqn{\sigma = \sqrt{q /
#'     2}}; the middle one is [sigma_est()] (the width `rbf_kernel(sigma =
#'     "auto")` would use), the same rows and subsample as there.}
#' }
#'
#' @section Scores:
#' For a held-out fold with targets \eqn{y} and predictions \eqn{f}:
#' `"mape"`, the mean absolute percentage error
#' \eqn{100\,\mathrm{mean}(|y - f| / y)} (smaller is better, the default);
#' `"coverage"`, the share of held-out targets inside their tube
#' \eqn{|y - f| \le y\,\epsilon/100} (larger is better; note that it
#' favours wide tubes); `"rmse"`, \eqn{\sqrt{\mathrm{mean}((y - f)^2)}}
#' (smaller is better). All three are computed for every grid point;
#' `metric` only decides which one picks the best. Scores are averaged over
#' the folds, with their standard error \eqn{sd / \sqrt{n_{folds}}}.
#'
#' @param x A numeric matrix or a data frame of numeric columns, one row
#'   per sample.
#' @param formula A formula `y ~ terms`, as in [kandu()].
#' @param data,subset,na.action As in [kandu()].
#' @param y Numeric vector of positive, finite targets.
#' @param C Costs to try, positive numbers in the units of `y` squared;
#'   `NULL` for the default grid (see the section on defaults).
#' @param eps Tube half-widths to try, in percent, each in \[0, 100);
#'   `NULL` for the default grid.
#' @param sigma Widths of the Gaussian kernel to try, positive numbers;
#'   `NULL` for the default grid.
#' @param folds The number of folds k (default 5, at least 2), or a list of
#'   integer vectors, each holding the rows held out in one fold.
#' @param repeats How often k-fold cross-validation is repeated with new
#'   folds (only with a number of folds).
#' @param metric The score that picks the best grid point: `"mape"`,
#'   `"coverage"` or `"rmse"`.
#' @param scale Standardise the columns of `x`, as in [kandu()]. In the
#'   cross-validation each fold is standardised with the statistics of its
#'   own training rows, as `kandu()` would do.
#' @param control Solver options from [kandu_control()] for every fit
#'   (without `warm_start`; the path sets its own). `trace` applies to the
#'   refit only.
#' @param refit Refit the best grid point on all rows (`TRUE`, the
#'   default).
#' @param ... For the formula method, the arguments of the default method;
#'   otherwise unused (an unknown argument is an error).
#' @return An object of class `kandu_tune`, a list with
#'   \item{`results`}{a data frame with one row per grid point: `sigma`,
#'     `eps`, `C`, `C_rel` (`C` divided by `mean(y)^2 / 100`), the mean and
#'     the standard error over the folds of each score (`mape`, `mape_se`,
#'     `coverage`, `coverage_se`, `rmse`, `rmse_se`), `converged` (share of
#'     the fold fits whose solver converged), `passes` (mean solver passes
#'     per fit) and `time` (mean seconds of the solver per fit).}
#'   \item{`best`}{the row of `results` with the best `metric`.}
#'   \item{`fit`}{the refit on all rows (a [kandu()] fit), or `NULL`.}
#'   \item{`folds`}{the held-out rows of every fold, a list.}
#'   \item{`fold_results`}{the scores of every fit, one row per fold and
#'     grid point.}
#'   \item{`metric`, `grid`, `n_folds`, `repeats`, `workers`, `time`,
#'     `call`}{what was asked for, the number of
#'     workers of the plan, and the seconds spent in total, in the tasks
#'     (summed over tasks) and on the refit.}
#' @seealso [kandu()], [sigma_est()], [plot.kandu_tune()]
#' @examples
#' d <- data.frame(x1 = seq(0, 3, length.out = 80), x2 = rep(c(0, 1), 40))
#' d$y <- exp(d$x1 + 0.5 * d$x2) * (1 + 0.05 * sin(7 * d$x1))
#' set.seed(1)
#' tuned <- kandu_tune(y ~ x1 + x2, data = d, C = mean(d$y)^2 / 100 * c(0.1, 1),
#'                     eps = c(2, 5), folds = 3)
#' tuned
#' head(tuned$results)
#' predict(tuned, d[1:3, ])
#' \donttest{
#' # all cores of this machine (the plan is the caller's choice)
#' if (requireNamespace("future", quietly = TRUE)) {
#'   old <- future::plan(future::multisession, workers = 2)
#'   tuned2 <- kandu_tune(y ~ x1 + x2, data = d, folds = 3)
#'   future::plan(old)
#'   plot(tuned2)
#' }
#' }
#' @export
kandu_tune <- function(x, ...) UseMethod("kandu_tune")

#' @rdname kandu_tune
#' @export
kandu_tune.formula <- function(formula, data = NULL, subset, na.action, refit = TRUE, ...) {
  t_start <- proc.time()[["elapsed"]]
  call <- match.call()
  call[[1L]] <- as.name("kandu_tune")
  check_flag(refit, "refit")
  design <- formula_design(match.call(expand.dots = FALSE), parent.frame())
  out <- kandu_tune.default(design$x, design$y, refit = FALSE, ...)
  out$call <- call
  if (refit) {
    # The refit goes through kandu()'s formula method so that it keeps the
    # terms, factor levels and na.action that predict() needs. `data` is
    # passed as the value already evaluated here, and `subset` as the
    # caller's expression, so nothing the caller wrote runs twice.
    args <- list(formula = formula, data = data)
    if (!missing(subset)) args$subset <- substitute(subset)
    if (!missing(na.action)) args$na.action <- na.action
    r <- refit_best(out, args, call, parent.frame())
    out$fit <- r$fit
    out$time[["refit"]] <- r$time
  }
  out$time[["total"]] <- proc.time()[["elapsed"]] - t_start
  out
}

#' @rdname kandu_tune
#' @export
kandu_tune.default <- function(x, y, C = NULL, eps = NULL, sigma = NULL, folds = 5L,
                               repeats = 1L, metric = c("mape", "coverage", "rmse"),
                               scale = TRUE, control = kandu_control(), refit = TRUE, ...) {
  t_start <- proc.time()[["elapsed"]]
  call <- match.call()
  call[[1L]] <- as.name("kandu_tune")
  check_dots(...)
  tune_search(x, y, C = C, eps = eps, sigma = sigma, folds = folds, repeats = repeats,
              metric = metric, scale = scale, control = control, refit = refit,
              call = call, t_start = t_start)
}

#' @rdname kandu_tune
#' @param object A `kandu_tune` result.
#' @param newdata New rows for the refit's [predict.kandu()].
#' @export
predict.kandu_tune <- function(object, newdata = NULL, ...) {
  if (is.null(object$fit)) {
    kandu_abort("the tuning result has no refit: call kandu_tune() with `refit = TRUE`",
                "object")
  }
  stats::predict(object$fit, newdata, ...)
}

# ---- internal helpers ------------------------------------------------------

# The search behind kandu_tune() on a feature matrix. `warm_start = FALSE`
# fits every grid point from scratch, building its training kernel matrix
# anew and starting the solver cold, as tuners that refit everything do: it
# exists to measure what the warm-started paths save (bench/, tests) and is
# not part of kandu_tune(). `call` is the call the result records; by
# default this function's own.
tune_search <- function(x, y, C = NULL, eps = NULL, sigma = NULL, folds = 5L,
                        repeats = 1L, metric = "mape", scale = TRUE,
                        control = kandu_control(), refit = TRUE, warm_start = TRUE,
                        call = NULL, t_start = proc.time()[["elapsed"]]) {
  force(t_start)
  if (is.null(call)) call <- match.call()
  xy <- check_features_targets(x, y)
  x <- xy$x
  y <- xy$y
  metric <- check_metric(metric)
  check_flag(scale, "scale")
  check_flag(refit, "refit")
  check_flag(warm_start, "warm_start")
  control <- check_control(control)
  if (!is.null(control$warm_start)) {
    kandu_abort(paste0("`control` must not carry a `warm_start` in kandu_tune(): ",
                       "the C paths start from their own previous solutions"), "control")
  }
  folds <- make_folds(folds, repeats, length(y))

  C <- check_grid(C, "C", default_cost_grid(y), function(v) v > 0,
                  "positive finite numbers")
  eps <- check_grid(eps, "eps", default_eps_grid(), function(v) v >= 0 & v < 100,
                    "numbers in [0, 100) (percent)")
  if (is.null(sigma)) {
    x_scaled <- if (scale) apply_scaling(x, quiet_scaling(x)) else x
    sigma <- default_sigma_grid(x_scaled)
  }
  sigma <- check_grid(sigma, "sigma", NULL, function(v) v > 0, "positive finite numbers")
  n_train_max <- length(y) - min(lengths(folds))
  check_kernel_memory(n_train_max)

  tasks <- expand.grid(sigma = seq_along(sigma), fold = seq_along(folds))
  tasks <- lapply(seq_len(nrow(tasks)), function(k) as.list(tasks[k, ]))
  cv_control <- control
  cv_control$trace <- FALSE
  progress <- progressr::progressor(steps = length(tasks) * length(eps))
  # One future per task, so that a free worker takes the next task whatever
  # the others still have to do (the tasks differ a lot in cost).
  per_task <- future.apply::future_lapply(
    tasks, tune_task, x = x, y = y, folds = folds, sigma = sigma, C = C, eps = eps,
    scale = scale, control = cv_control, warm_start = warm_start, progress = progress,
    future.chunk.size = 1L, future.packages = "kandu", future.seed = NULL
  )
  fold_results <- do.call(rbind, lapply(per_task, `[[`, "scores"))
  rownames(fold_results) <- NULL
  task_time <- sum(vapply(per_task, `[[`, numeric(1), "time"))

  results <- summarise_folds(fold_results, y)
  best <- results[pick_best(results, metric), , drop = FALSE]
  rownames(best) <- NULL
  warn_cv_convergence(fold_results)

  out <- structure(list(
    results = results,
    best = best,
    fit = NULL,
    folds = folds,
    fold_results = fold_results,
    metric = metric,
    grid = list(C = C, eps = eps, sigma = sigma),
    n_folds = attr(folds, "n_folds"),
    repeats = attr(folds, "repeats"),
    n = length(y),
    scale = scale,
    control = control,
    warm_start = warm_start,
    workers = plan_workers(),
    time = c(total = 0, tasks = task_time, refit = 0),
    call = call
  ), class = "kandu_tune")
  attr(out$folds, "n_folds") <- NULL
  attr(out$folds, "repeats") <- NULL
  if (refit) {
    r <- refit_best(out, list(x = x, y = y), call, environment())
    out$fit <- r$fit
    out$time[["refit"]] <- r$time
  }
  out$time[["total"]] <- proc.time()[["elapsed"]] - t_start
  out
}

check_metric <- function(metric) {
  choices <- c("mape", "coverage", "rmse")
  if (identical(metric, choices)) return("mape")
  if (!is.character(metric) || length(metric) != 1L || !(metric %in% choices)) {
    kandu_abort(sprintf("`metric` must be one of \"mape\", \"coverage\", \"rmse\", not %s",
                        describe_value(metric)), "metric")
  }
  metric
}

# A grid argument: the default when NULL, else finite numbers passing `ok`,
# returned sorted and without duplicates (the C path needs ascending costs).
check_grid <- function(v, arg, default, ok, what) {
  if (is.null(v)) v <- default
  if (!is.numeric(v) || is.factor(v) || length(v) == 0L || anyNA(v) ||
      !all(is.finite(v)) || !all(ok(v))) {
    kandu_abort(sprintf("`%s` must be NULL or a vector of %s, not %s", arg, what,
                        describe_value(v)), arg)
  }
  sort(unique(as.double(v)))
}

default_cost_grid <- function(y) auto_cost(y) * 10^seq(-1, 1, by = 0.5)

default_eps_grid <- function() c(1, 2, 5, 10)

# Widths from the 10%, 50% and 90% quantiles of the squared distances
# between rows; the middle one is sigma_est()'s.
default_sigma_grid <- function(x) sigma_quantiles(x, c(0.1, 0.5, 0.9))

plan_workers <- function() {
  if (requireNamespace("future", quietly = TRUE)) {
    as.integer(future::nbrOfWorkers())
  } else {
    NA_integer_
  }
}

# Refits the best grid point on all rows. `args` holds the data arguments of
# kandu() (x and y, or formula, data, subset and na.action); the fit's call
# is rewritten to name the caller's data and the chosen values, so that
# update() on the fit works as on any kandu() fit. Returns the fit and the
# seconds it took.
refit_best <- function(out, args, tune_call, env) {
  t0 <- proc.time()[["elapsed"]]
  best <- out$best
  args <- c(args, list(kernel = rbf_kernel(sigma = best$sigma), C = best$C, eps = best$eps,
                       scale = out$scale, control = out$control))
  fit <- eval(as.call(c(list(kandu), args)), env)
  # (warm_start is an argument of the internal tune_search() only.)
  tune_only <- c("C", "eps", "sigma", "folds", "repeats", "metric", "refit", "warm_start")
  fit_call <- tune_call[!(names(tune_call) %in% tune_only)]
  fit_call[[1L]] <- as.name("kandu")
  fit_call$kernel <- call("rbf_kernel", sigma = best$sigma)
  fit_call$C <- best$C
  fit_call$eps <- best$eps
  fit$call <- fit_call
  list(fit = fit, time = proc.time()[["elapsed"]] - t0)
}
