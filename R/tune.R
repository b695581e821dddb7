#' Tune C, eps and the kernel by cross-validation
#'
#' Searches a grid of cost `C`, tube half-width `eps` and, for the Gaussian
#' kernel, width `sigma` (or e1071's `gamma`), for the polynomial kernel,
#' `degree` and `offset`, by k-fold (optionally repeated) cross-validation,
#' and by default averages the grid points weighted by their fold scores
#' (or chooses one grid point by another rule) and refits them on all rows.
#'
#' @section Choosing the grid point:
#' Every grid point gets the mean of its held-out score over the folds and
#' a standard error. With repeated cross-validation the standard error is
#' the spread of all fold scores over the square root of the number of
#' folds of one repeat: repeats reduce the noise of the fold draw, not that
#' of the sample, so they do not narrow it. The rules (`rule`):
#' \describe{
#'   \item{`"ensemble"` (the default)}{a weighted average of the grid
#'     points. With b the point of the best mean score, each point gets the
#'     weight exp(-z), z being its mean paired difference to b (per fold,
#'     the point's score minus b's) in standard errors of that difference;
#'     b gets 1, a point one standard error behind 0.37, three behind 0.05.
#'     Points with less than 1 % of the total weight are dropped and the
#'     rest normalised to sum to one. On N training rows (those of positive
#'     weight) the average then keeps N / (N + 50) of the weight and gives
#'     the rest to the anchored rule's point (below): the fold scores of a
#'     few dozen rows are a noisy guide, so on 70 rows 42 % of the weight
#'     stays on that conservative choice, on 400 rows 11 %, on 2000 rows
#'     2.4 %. The result is `$ensemble$members`, heaviest first, column
#'     `weight`. Every member is refitted on all rows
#'     (`$ensemble_fits`; `$fit` is the heaviest, `best`), and
#'     `predict()`, `fitted()` and `residuals()` give the weighted sums of
#'     the members'. The average spreads its bet over the points the noisy
#'     fold scores cannot tell apart, instead of staking everything on the
#'     one that won by luck. A nested check on the same folds estimates
#'     what it gains without the optimism of the selection: for each fold
#'     the weights come from the other folds alone and the average's
#'     held-out predictions on that fold are scored against those of the
#'     anchored rule's point (`$ensemble$gain` and `gain_se`, shown by
#'     `print()`). For `metric = "coverage"`, which an average of different
#'     tubes does not define, the anchored rule chooses.}
#'   \item{`"anchored"`}{the reference point, kandu()'s own
#'     defaults (`C = "auto"`, `eps = 5`, the width of
#'     `rbf_kernel(sigma = "auto")`; on a grid without that point, the
#'     grid point nearest to it: the closest `C` on a log scale, then the
#'     closest `eps`, then the closest `sigma`), unless another point
#'     improves on it clearly: by more than z standard errors of the paired
#'     difference (per fold, the point's score minus the reference's),
#'     where z is the upper 0.05 / m quantile of Student's t, m being the
#'     number of points compared with the reference (a Bonferroni bound:
#'     the chance that any point of the grid clears it by luck stays below
#'     5 %), with one degree of freedom less than the fold scores of a
#'     point. For 45 points z is 6.9 with 5 folds and 3.7 with 3 repeats
#'     of them. Then the point with the largest improvement in standard
#'     errors is chosen.
#'     Pairing removes what the folds have in common, so a point that wins
#'     on every fold is told apart from one that wins on average by luck.
#'     Columns `reference`, `vs_ref` and `vs_ref_se` of `results` hold the
#'     comparison.}
#'   \item{`"1se"`}{the one-standard-error rule: the most regular point
#'     whose mean score lies within one standard error (of the best point's
#'     score) of the best. Points are ordered from most to least regular by
#'     `C` (smaller first), then by `sigma` (wider first), then by `eps`
#'     (wider first); the three values identify a point, so no ties
#'     remain.}
#'   \item{`"min"`}{the best mean score; ties go to the most regular
#'     point.}
#' }
#' On the package's panel of 18 public data sets (`bench/panel-splits.md`
#' in the sources: the 15 sets of 70 to 450 training rows each on 20
#' random 75/25 splits, the three of 2000 training rows on one), the
#' average predicted held-out rows 0.73 points of MAPE better than
#' `kandu()`'s defaults on average over the sets, and it was worse than
#' them on no set by more than 0.09 points (averaged over the splits); the
#' same average without the pull toward the anchored point gained 0.79 on
#' average but lost 0.64 on the smallest set. The anchored rule gained
#' 0.08 on average; the plain minimum 0.33, but it lost up to 4.9 points
#' on a set, the one-standard-error rule up to 5.2, because on a few
#' hundred rows the fold scores of the grid points differ by less than
#' their noise. Where a single point matters more than the average gain,
#' use `rule = "anchored"`.
#'
#' @section Fits that stop at the pass cap:
#' A fit that stops at `max_iter` passes (of `control`, by default
#' `max(100000, 50 N)` for its N training rows) is continued from its own
#' solution, a feasible warm start, for up to two more rounds of `max_iter`
#' passes. A grid point with a fold fit that still has not converged is
#' marked (`excluded` in `results`, with the shares `converged` and
#' `capped`) and left out of the choice, since its scores describe an
#' unfinished fit; the search warns (class `kandu_warning_convergence`).
#' When every point is excluded, all take part. The refit is continued in
#' the same way. `print()` and `summary()` count and mark the excluded
#' points, and `plot()` draws them as crosses; see the example in
#' [kandu_tune_methods].
#'
#' @section Edges of the grid:
#' When the point with the best mean score lies on an edge of the grid (the
#' smallest or largest `C`, `eps` or `sigma` of a dimension with more than
#' one value; an `eps` of 0 and a degree of 1 are no edge, for nothing lies
#' below them), the best point may lie beyond it. The search then says so
#' with a message of class `kandu_message_grid_edge` (its field `edges`
#' names them, e.g. `"C_high"`), and `print()` shows it; where `extend =
#' TRUE` cannot step past an edge (a widest `eps` of 50 or more), it says
#' to widen the grid by hand. With
#' `extend = TRUE` the grid is pushed out one step at each such edge and the
#' new points are cross-validated on the same folds, up to three times: `C`
#' and `sigma` by the ratio of the two outer values at that end, `eps`
#' doubled or halved (staying below 100; an `eps` of 0 stays the lowest).
#'
#' @section Default grids:
#' The relative tube makes the scale of `C` depend on the units of `y`:
#' multiplying `y` by k needs `C` multiplied by k^2 for the same fit. The
#' default grids therefore adapt to the data:
#' \describe{
#'   \item{`C`}{the default cost of [kandu()] (`C = "auto"`) times
#'     `10^seq(-1, 1, by = 0.5)`: five costs around it. Fits get slower as
#'     `C` grows.}
#'   \item{`eps`}{`c(2, 5, 10)` percent below 1000 rows, `c(1, 2, 5, 10)`
#'     from 1000 rows on: on fewer, noisier rows a 1 % tube seldom wins,
#'     and its fits take the most passes. Targets that vary by less than
#'     20 % (`sd(log(y)) < 0.2`) scale these down by `sd(log(y)) / 0.2`: a
#'     tube as wide as the targets' own spread would hold most rows.}
#'   \item{`sigma`}{three widths from the 10%, 50% and 90% quantiles
#'     \eqn{q} of the squared distances between rows, \eqn{\sigma = \sqrt{q /
#'     2}}; the middle one is [sigma_est()] (the width `rbf_kernel(sigma =
#'     "auto")` would use), the same rows and subsample as there.}
#'   \item{`repeats`}{one. On the panel, two and three repeats of the
#'     5-fold split (which an earlier default gave data below 1000 rows)
#'     chose the same points under the anchored rule at two and three
#'     times the cost: its bar already allows for the noise of one fold
#'     draw. Repeats remain one argument away.}
#' }
#' In short: the grid has the same shape at every size (five costs, three
#' or four tubes, three widths); small data get fewer tubes. A grid whose
#' best score lands on an edge is widened only when asked (`extend = TRUE`).
#' `C = "auto"` and `sigma = "auto"` give the single value `kandu()` would
#' use (the width from [sigma_est()] on all rows, scaled as the fits see
#' them). A kernel with a width of its own (`rbf_kernel(sigma = 2)`) fixes
#' it; polynomial and linear kernels have no width, and their grid is `C`
#' by `eps`.
#'
#' @section Memory and threads:
#' Each task (one fold, one kernel width) keeps its kernels as [kandu()]
#' would, with the memory budget (`kandu_control(kernel_memory = )`, by
#' default half the available memory; see [kandu_storage]) shared among
#' the tasks that run at once, as many as the plan has workers
#' (`future::nbrOfWorkers()`): the training kernel of its fold and the
#' held-out kernel against it in memory when both fit in a task's share,
#' otherwise the training kernel's columns on demand in a cache of that
#' share, the held-out rows scored over each fit's support vectors. Both
#' give the same scores. The refit on all rows runs alone afterwards and
#' chooses for itself. With `kandu_control(kernel_storage = "dense")` the
#' search first adds up the kernel matrices alive at once (8 bytes per
#' entry) and, when they or the refit's exceed the free memory (or
#' `options(kandu.memory_limit = bytes)`), stops with an error of class
#' `kandu_error_memory` naming the sizes (fields `need` and `available`,
#' in bytes, and `workers`).
#'
#' On a plan with several workers each task's fits use one thread, unless
#' `kandu_control(threads = )` is set; on one worker they use the threads
#' a fit of [kandu()] would.
#'
#' @section How the work is organised:
#' The work is split into one task per (fold, kernel width). A task builds
#' the kernel matrix of its training rows once and then, for every `eps`,
#' runs the `C` values in ascending order, each fit warm-started from the
#' solution at the previous `C` multiplied by the ratio of the two costs.
#' That start is feasible: the boxes `100 C / y_i` grow by the same ratio,
#' so the scaled `alpha` and `alpha_star` stay inside the new boxes and
#' keep `sum(alpha - alpha_star) = 0`; coefficients at their upper bound
#' land on the new bound at once. Each fit is scored on the task's held-out
#' rows. A warm-started fit meets the solver's stopping rule from another
#' start than a cold fit would, so the two agree within the solver's
#' tolerance, not to the bit.
#'
#' The tasks run through \pkg{future}, one future per task and as many at
#' once as the plan has workers, so the plan the caller chose decides where: sequentially by default, on every core with
#' `future::plan(future::multisession)`, across machines with a cluster
#' plan. The package never sets a plan itself. The results do not depend on
#' the plan: every task is deterministic. When the call is stopped (an
#' interrupt, a time limit, an error), no further task starts; the tasks in
#' flight on workers of this machine stop within a fraction of a second
#' (the call waits up to a second for them), leaving the workers free for
#' the next call, and batch jobs are cancelled, while tasks on workers of
#' other hosts run to their end (see *Interrupts* in [kandu_divide()]).
#' Progress is reported through
#' \pkg{progressr}, one step per (fold, kernel, `eps`): wrap the call in
#' `progressr::with_progress()` (or set `progressr::handlers(global =
#' TRUE)`) to see it; outside interactive sessions \pkg{progressr} also
#' wants `options(progressr.enable = TRUE)`.
#'
#' The folds are drawn in the caller's session with [sample()], so
#' `set.seed()` before the call makes the whole search reproducible; pass
#' `folds` as a list to use folds of your own (for example those of another
#' tuner). They are drawn once every argument is checked (the grids, the
#' folds, the memory of the fits and the refit's `calibration_folds`), so
#' that a refused call leaves the caller's random numbers as they were.
#'
#' @section Scores:
#' For a held-out fold with targets \eqn{y} and predictions \eqn{f}:
#' `"mape"`, the mean absolute percentage error
#' \eqn{100\,\mathrm{mean}(|y - f| / y)} (smaller is better, the default);
#' `"coverage"`, the share of held-out targets inside their tube
#' \eqn{|y - f| \le y\,\epsilon/100} (larger is better; note that it
#' favours wide tubes); `"rmse"`, \eqn{\sqrt{\mathrm{mean}((y - f)^2)}}
#' (smaller is better). All three are computed for every grid point;
#' `metric` only decides which one chooses.
#'
#' @param x A numeric matrix or a data frame of numeric columns, one row
#'   per sample.
#' @param formula A formula `y ~ terms`, as in [kandu()].
#' @param data,subset,na.action,weights As in [kandu()]. The folds carry the case
#'   weights: each fit uses its training rows' weights, and the held-out scores
#'   are weighted means. Rows of weight 0 leave the search as they leave a
#'   [kandu()] fit, before the grid and the folds are made (given `folds`
#'   keep their other rows); see `rows_left_out` below.
#' @param y Numeric vector of positive, finite targets.
#' @param kernel The kernel, as in [kandu()]: [rbf_kernel()] (the default;
#'   its width is tuned unless it has one), [poly_kernel()] with its degree
#'   and offset, [linear_kernel()], or one of the strings `"rbf"`, `"poly"`,
#'   `"linear"`.
#' @param C Costs to try, positive numbers in the units of `y` squared;
#'   `"auto"` for kandu()'s default alone; `NULL` for the default grid
#'   (see the section on defaults).
#' @param eps Tube half-widths to try, in percent, each in \[0, 100);
#'   `NULL` for the default grid.
#' @param sigma Widths of the Gaussian kernel to try, positive numbers;
#'   `"auto"` for [sigma_est()]'s alone; `NULL` for the default grid.
#'   Only for a Gaussian kernel without a width of its own.
#' @param gamma The widths to try given as e1071's `gamma`, positive numbers
#'   (`exp(-gamma |u - v|^2)`); each is converted to the width `sigma = 1 /
#'   sqrt(2 gamma)`, and `print()` says so. `gamma` on data scaled as
#'   e1071 scales it (`scale = TRUE`, the default of both) means the same
#'   kernel in both packages. Give `sigma` or `gamma`, not both.
#' @param degree,offset For a polynomial kernel: the degrees (whole numbers,
#'   at least 1) and offsets (finite numbers) to try, every combination of
#'   the two; each by default the kernel's own (`poly_kernel(degree = 2,
#'   offset = 1)` unless given otherwise), so that only `C` and `eps` are
#'   tuned.
#'   `extend = TRUE` also steps the degree one up or down and a positive
#'   offset by the ratio of its two outer values.
#' @param folds The number of folds k (default 5, at least 2), or a list of
#'   integer vectors, each holding the rows held out in one fold, at least
#'   2 folds per repeat; the folds of one repeat must not share rows.
#' @param repeats How often k-fold cross-validation is repeated with new
#'   folds; `NULL` for the default (see the section on defaults). With a
#'   list of folds, the number of repeats the list holds one after the
#'   other (default 1).
#' @param metric The score that chooses the grid point: `"mape"`,
#'   `"coverage"` or `"rmse"`.
#' @param rule How the grid points are chosen: `"ensemble"` (a weighted
#'   average), `"anchored"`, `"1se"` or `"min"` (see the section on
#'   choosing).
#' @param extend Push the grid out where the best score sits on its edge
#'   (see the section on edges).
#' @param scale Standardise the columns of `x`, as in [kandu()]. In the
#'   cross-validation each fold is standardised with the statistics of its
#'   own training rows, as `kandu()` would do.
#' @param control Solver options from [kandu_control()] for every fit
#'   (without `warm_start`; the path sets its own). `trace` applies to the
#'   refit only.
#' @param refit Refit the chosen grid point on all rows (`TRUE`, the
#'   default).
#' @param ... For the formula method, the arguments of the default method;
#'   otherwise unused (an unknown argument is an error).
#' @return An object of class `kandu_tune`, a list with
#'   \item{`results`}{a data frame with one row per grid point: `sigma`
#'     (`NA` for kernels without a width), `degree` and `offset` (for
#'     polynomial kernels only), `eps`, `C`, `C_rel` (`C`
#'     divided by kandu()'s default cost), the mean and the standard error
#'     over the folds of each score (`mape`, `mape_se`, `coverage`,
#'     `coverage_se`, `rmse`, `rmse_se`), `converged` and `capped` (shares
#'     of the fold fits that converged and that stopped at the pass cap),
#'     `excluded` (left out of the choice), `passes` (mean solver passes
#'     per fit, all rounds), `time` (mean seconds per fit), `reference`,
#'     `vs_ref` and `vs_ref_se` (the paired comparison with the reference
#'     point, in the chosen metric, negative where the point is better).}
#'   \item{`best`}{the row of `results` chosen by `rule` (for
#'     `"ensemble"`, its heaviest member); `lowest`, the row with the best
#'     mean score.}
#'   \item{`fit`}{the refit of `best` on all rows (a [kandu()] fit), or
#'     `NULL`.}
#'   \item{`ensemble`, `ensemble_fits`}{under `rule = "ensemble"`: a list
#'     with `members` (the rows of `results` averaged, with their `weight`,
#'     heaviest first), `gain` and `gain_se` (the nested check: the
#'     average's held-out score minus the anchored rule's point's, mean and
#'     standard error over the folds); and the refits of the members on all
#'     rows, in the same order (`NULL` without a refit).}
#'   \item{`cv_predictions`}{the held-out predictions of every fit: one
#'     matrix per repeat, a row per training row and a column per grid
#'     point (named `"sigma eps C"`).}
#'   \item{`edges`, `extended`}{the edges of the grid the best score sits
#'     on, and those the grid was extended beyond.}
#'   \item{`folds`}{the held-out rows of every fold, a list.}
#'   \item{`rows_left_out`}{with case weights of 0, those rows (numbers
#'     of the rows searched, after the formula's `na.action`, named by
#'     their row names): they leave the search before anything is computed
#'     from the rows (the grid, the folds, the refits), are in no fold, and
#'     have NA held-out predictions; the refits give them fitted values as
#'     [kandu()] does.}
#'   \item{`fold_results`}{the scores of every fit, one row per fold and
#'     grid point.}
#'   \item{`metric`, `rule`, `kernel`, `grid`, `n_folds`, `repeats`,
#'     `workers`, `time`, `call`}{what was asked for, the number of
#'     workers of the plan, and the seconds spent in total, in the tasks
#'     (summed over tasks) and on the refit.}
#' @seealso [kandu()], [sigma_est()], [kandu_tune_methods]
#' @examples
#' d <- data.frame(x1 = seq(0, 3, length.out = 80), x2 = rep(c(0, 1), 40))
#' d$y <- exp(d$x1 + 0.5 * d$x2) * (1 + 0.05 * sin(7 * d$x1))
#' set.seed(1)
#' tuned <- kandu_tune(y ~ x1 + x2, data = d, C = mean(d$y)^2 / 100 * c(0.1, 1),
#'                     eps = c(2, 5), folds = 3)
#' tuned
#' head(tuned$results)
#' predict(tuned, d[1:3, ])
#'
#' # another kernel, the plain minimum, and a grid that grows where the
#' # best score sits on its edge (here below the narrowest tube, twice)
#' tuned_poly <- kandu_tune(y ~ x1 + x2, data = d, kernel = poly_kernel(degree = 2),
#'                          eps = c(5, 10), folds = 3, rule = "min", extend = TRUE)
#' tuned_poly$extended
#' sort(unique(tuned_poly$results$eps))
#'
#' # e1071's habits: widths as gamma, polynomial degrees and offsets
#' tuned_g <- kandu_tune(y ~ x1 + x2, data = d, gamma = c(0.1, 1), eps = 5,
#'                       C = "auto", folds = 3)
#' tuned_g$grid$sigma
#' tuned_d <- kandu_tune(y ~ x1 + x2, data = d, kernel = "poly", degree = 1:3,
#'                       offset = c(0.5, 2), eps = 5, C = "auto", folds = 3)
#' tuned_d$best[c("degree", "offset")]
#'
#' # all cores of this machine (the plan is the caller's choice)
#' if (requireNamespace("future", quietly = TRUE)) {
#'   old <- future::plan(future::multisession, workers = 2)
#'   tuned2 <- kandu_tune(y ~ x1 + x2, data = d, folds = 3, eps = 5,
#'                        C = mean(d$y)^2 / 100 * c(0.3, 1, 3))
#'   future::plan(old)
#'   plot(tuned2)
#' }
#' @export
kandu_tune <- function(x, ...) UseMethod("kandu_tune")

#' @rdname kandu_tune
#' @export
kandu_tune.formula <- function(formula, data = NULL, subset, weights, na.action, refit = TRUE,
                               ...) {
  t_start <- proc.time()[["elapsed"]]
  call <- match.call()
  call[[1L]] <- as.name("kandu_tune")
  check_flag(refit, "refit")
  # Each argument is evaluated here, so one that cannot be (a column of
  # `data` given as lm()'s `offset = x`) is named.
  nms <- names(substitute(list(...)))[-1L]
  dots <- vector("list", ...length())
  for (i in seq_along(dots)) {
    dots[i] <- list(tryCatch(...elt(i), error = function(e) {
      nm <- if (is.null(nms) || nms[i] == "") "<unnamed>" else nms[i]
      kandu_abort(sprintf("`%s` could not be evaluated: %s%s", nm, conditionMessage(e),
                          if (nm == "offset") paste0("; `offset` is the polynomial kernel's ",
                                                     "offset grid, the model has no offset ",
                                                     "as lm() has") else ""), nm)
    }))
  }
  names(dots) <- nms
  allowed <- setdiff(names(formals(kandu_tune.default)), c("x", "y", "refit", "weights", "..."))
  nms <- names(dots)
  if (is.null(nms)) nms <- rep("", length(dots))
  do.call(check_dots, c(dots[nms == "" | !(nms %in% allowed)], list(habits = tune_habits, hints = lm_hints)))
  # `subset` and `weights` are evaluated once, as model.frame() evaluates
  # them (in `data`, then where the formula was written), and their values
  # serve the search and the refit alike: an expression that draws random
  # numbers must not give the refit other rows or weights than the search.
  mcall <- match.call(expand.dots = FALSE)
  env_f <- environment(formula)
  if (is.null(env_f)) env_f <- parent.frame()
  once <- function(expr, arg) {
    tryCatch(eval(expr, data, env_f), error = function(e) {
      kandu_abort(sprintf("`%s` could not be evaluated: %s", arg, conditionMessage(e)), arg)
    })
  }
  if (!missing(subset)) mcall$subset <- subset_value <- once(substitute(subset), "subset")
  if (!missing(weights)) mcall$weights <- weights_value <- once(substitute(weights), "weights")
  design <- formula_design(mcall, parent.frame())
  # The refit goes through kandu()'s formula method below; the search
  # counts its memory all the same.
  out <- with_formula_given(
    do.call(tune_search, c(list(design$x, design$y, weights = design$weights), dots,
                           list(refit = FALSE, refit_rows = if (refit) length(design$y) else 0,
                                call = call, t_start = t_start)), quote = TRUE),
    design$terms)
  if (refit) {
    # The refit keeps the terms, factor levels and na.action that predict()
    # needs. `data`, `subset` and `weights` are passed as the values
    # already evaluated here, so nothing the caller wrote runs twice.
    args <- list(formula = formula, data = data)
    if (!missing(subset)) args$subset <- subset_value
    if (!missing(weights)) args$weights <- weights_value
    if (!missing(na.action)) args$na.action <- na.action
    out <- refit_search(out, args, call, parent.frame())
  }
  out$time[["total"]] <- proc.time()[["elapsed"]] - t_start
  out
}

#' @rdname kandu_tune
#' @export
kandu_tune.default <- function(x, y, kernel = rbf_kernel(), C = NULL, eps = NULL,
                               sigma = NULL, gamma = NULL, degree = NULL, offset = NULL,
                               folds = 5L, repeats = NULL,
                               metric = c("mape", "coverage", "rmse"),
                               rule = c("ensemble", "anchored", "1se", "min"),
                               extend = FALSE, scale = TRUE, control = kandu_control(),
                               refit = TRUE, weights = NULL, ...) {
  t_start <- proc.time()[["elapsed"]]
  call <- match.call()
  call[[1L]] <- as.name("kandu_tune")
  check_not_recipe(x)
  check_dots(..., habits = tune_habits, hints = lm_hints)
  tune_search(x, y, kernel = kernel, C = C, eps = eps, sigma = sigma, gamma = gamma,
              degree = degree, offset = offset, folds = folds,
              repeats = repeats, metric = metric, rule = rule, extend = extend, scale = scale,
              control = control, refit = refit, weights = weights, call = call,
              t_start = t_start)
}

#' @rdname kandu_tune
#' @param object A `kandu_tune` result.
#' @param newdata New rows for the refit's [predict.kandu()].
#' @param interval,level,symmetric `interval = "prediction"` gives CV+
#'   prediction intervals from the chosen grid point's fold fits around the
#'   refit's predictions (see [kandu_intervals]).
#' @export
predict.kandu_tune <- function(object, newdata = NULL, ..., interval = c("none", "prediction"),
                               level = 0.9, symmetric = FALSE) {
  check_object(object)
  # ---- prediction intervals: R/intervals.R ----
  if (check_interval(interval) == "prediction") {
    check_dots(..., hints = predict_hints)
    return(predict_interval_tune(object, newdata, level, symmetric))
  }
  fit <- tune_refit(object, "predict")
  if (!is.null(object$ensemble_fits)) return(ensemble_predict(object, newdata, ...))  # tune-rules
  stats::predict(fit, newdata, ...)
}

# ---- internal helpers ------------------------------------------------------

# The search behind kandu_tune() on a feature matrix. `warm_start = FALSE`
# fits every grid point from scratch, building its training kernel matrix
# anew and starting the solver cold, as tuners that refit everything do: it
# exists to measure what the warm-started paths save (bench/, tests) and is
# not part of kandu_tune(). `refit_rows` is the size of a refit made by the
# caller (the formula method), counted by the memory check. `call` is the
# call the result records; by default this function's own.
tune_search <- function(x, y, kernel = rbf_kernel(), C = NULL, eps = NULL, sigma = NULL,
                        gamma = NULL, degree = NULL, offset = NULL, folds = 5L,
                        repeats = NULL, metric = "mape", rule = "ensemble",
                        extend = FALSE, scale = TRUE, control = kandu_control(), refit = TRUE,
                        warm_start = TRUE, refit_rows = NULL, weights = NULL, call = NULL,
                        t_start = proc.time()[["elapsed"]]) {
  force(t_start)
  if (is.null(call)) call <- match.call()
  xy <- check_features_targets(x, y)
  x <- xy$x
  y <- xy$y
  n <- length(y)
  weights <- check_weights(weights, n, y, C, x)
  if (!is.null(weights) && any(weights == 0)) {
    return(tune_without_zero_weights(x, y, weights, call, t_start, kernel = kernel, C = C,
                                     eps = eps, sigma = sigma, gamma = gamma, degree = degree,
                                     offset = offset, folds = folds, repeats = repeats,
                                     metric = metric, rule = rule, extend = extend,
                                     scale = scale, control = control, refit = refit,
                                     warm_start = warm_start, refit_rows = refit_rows))
  }
  kernel <- as_kernel(kernel)
  metric <- check_metric(metric)
  rule <- check_rule(rule)
  check_flag(extend, "extend")
  check_flag(scale, "scale")
  check_flag(refit, "refit")
  check_flag(warm_start, "warm_start")
  control <- check_control(control, "kandu_tune()",
                           "the C paths start from their own previous solutions")

  # kandu()'s "auto" cost, on the features as the refit scales them: the
  # centre of the default C grid and the C of the reference point.
  C0 <- as.double(resolve_cost("auto", y, kernel,
                               if (scale) apply_scaling(x, quiet_scaling(x)) else x, weights))
  C <- if (identical(C, "auto")) C0 else
    check_grid(C, "C", default_cost_grid(C0), function(v) v > 0,
               "positive finite numbers or \"auto\"")
  eps <- check_grid(eps, "eps", default_eps_grid(n, y), function(v) v >= 0 & v < 100,
                    "numbers in [0, 100) (percent)")
  kernels <- tune_kernels(kernel, x, scale, sigma = sigma, gamma = gamma, degree = degree,
                          offset = offset)
  point0 <- attr(kernels, "point0")
  widths_given <- if (isTRUE(attr(kernels, "given"))) kernel_grid(kernels)$sigma
  # The folds are the search's only draw from the caller's random numbers:
  # drawn once the grids, the folds themselves, the memory of the tasks
  # and the refits' calibration are checked, so that a refused call leaves
  # the caller's stream where it was.
  sizes <- make_folds(folds, repeats, n, sizes_only = TRUE)
  workers <- plan_workers()
  if (is.null(refit_rows)) refit_rows <- if (refit) n else 0
  plan <- tune_task_plan(n_train = n - min(sizes), n_test = max(sizes),
                         p = ncol(x), control = control, n_refit = refit_rows,
                         workers = min(if (is.na(workers)) 1L else workers,
                                       length(sizes) * length(kernels)))
  # The formula method refits by itself (refit = FALSE here), on refit_rows rows.
  if (refit_rows > 0) check_calibration_folds(control, refit_rows, "refit")
  folds <- make_folds(folds, repeats, n)

  cv_control <- control
  cv_control$trace <- FALSE
  cv_control$verbose <- FALSE
  run <- function(kernels, C, eps) {
    run_tasks(x, y, weights, folds, kernels, C, eps, scale, cv_control, warm_start, plan)
  }
  cv <- run(kernels, C, eps)
  n_folds <- attr(folds, "n_folds")
  summarise <- function(fold_results) {
    res <- summarise_folds(fold_results, C0, n_folds)
    ref <- reference_point(res, C0, 5, point0)
    paired_to_reference(res, fold_results, ref, metric, n_folds)
  }
  results <- summarise(cv$fold_results)
  extended <- character()
  if (extend) {
    for (round in seq_len(tune_extend_rounds)) {
      grown <- FALSE
      for (edge in grid_edges(results, select_point(results, metric, "min"))) {
        # Each slab spans the grid as the slabs before it left it, so the
        # grid stays a full product of its C, eps and kernels.
        sl <- grid_slab(edge, C, eps, kernels)
        if (is.null(sl)) next
        more <- run(sl$kernels, sl$C, sl$eps)
        cv$fold_results <- rbind(cv$fold_results, more$fold_results)
        cv$oof <- merge_oof(cv$oof, more$oof)  # tune-rules
        cv$time <- cv$time + more$time
        cv$kept <- c(cv$kept, more$kept)
        C <- sort(unique(c(C, sl$C)))
        eps <- sort(unique(c(eps, sl$eps)))
        kernels <- merge_kernels(kernels, sl$kernels)
        extended <- c(extended, edge)
        grown <- TRUE
      }
      if (!grown) break
      attr(extended, "rounds") <- round  # tune-rules: rounds, not edges
      results <- summarise(cv$fold_results)
    }
  }
  fold_results <- cv$fold_results
  # >>> tune-rules: the ensemble rule averages grid points weighted by their
  # fold scores; `best` is its heaviest point. For tube coverage, which an
  # average of tubes does not define, the anchored rule chooses.
  ensemble <- NULL
  if (rule == "ensemble") {
    chosen <- select_point(results, metric, "anchored")
    if (metric != "coverage") {
      ensemble <- ensemble_rule(results, fold_results, cv$oof, y, folds, n_folds, metric,
                                chosen, n_rows = if (is.null(weights)) n else sum(weights > 0),
                                weights = weights)
      chosen <- which.max(ensemble$weights)
    }
  } else {
    chosen <- select_point(results, metric, rule)
  }
  # <<< tune-rules
  lowest <- select_point(results, metric, "min")
  edges <- grid_edges(results, lowest)
  warn_cv_convergence(fold_results, sum(results$excluded))

  out <- structure(list(
    results = results,
    best = grid_row(results, chosen),
    lowest = grid_row(results, lowest),
    fit = NULL,
    folds = folds,
    fold_results = fold_results,
    metric = metric,
    rule = rule,
    kernel = kernel,
    grid = c(list(C = C, eps = eps), kernel_grid(kernels)),
    edges = edges,
    extended = extended,
    n_folds = n_folds,
    repeats = attr(folds, "repeats"),
    n = n,
    scale = scale,
    control = control,
    cv_max_iter = resolve_max_iter(control$max_iter, n - min(lengths(folds))),
    warm_start = warm_start,
    workers = workers,
    time = c(total = 0, tasks = cv$time, refit = 0),
    call = call
  ), class = "kandu_tune")
  if (isTRUE(attr(kernels, "gamma"))) out$gamma <- sort(unique(as.double(gamma)))
  out <- attach_ensemble(out, ensemble, cv$oof)  # tune-rules
  attr(out, "widths_given") <- widths_given
  # CV+ prediction intervals from the chosen point's fold fits, or the
  # average's members': R/intervals.R
  out$conformal <- tune_conformal(cv$kept, out$best, folds, x, y, scale, out$ensemble$members,
                                  control = if (is.null(weights)) control)
  attr(out$folds, "n_folds") <- NULL
  attr(out$folds, "repeats") <- NULL
  if (length(edges) > 0L) message_grid_edges(out)
  if (refit) {
    data_args <- list(x = x, y = y, weights = weights)
    out <- refit_search(out, data_args, call, environment())
  }
  out$time[["total"]] <- proc.time()[["elapsed"]] - t_start
  out
}

# kandu_tune() with zero weights: the search on the other rows (their
# grid, folds and refits), spread over all rows: the folds hold indices of
# all rows (a row of weight 0 is in none), the held-out predictions are NA
# at the rows of weight 0, and the refits are spread as kandu() spreads
# its fit.
tune_without_zero_weights <- function(x, y, weights, call, t_start, folds, repeats,
                                      refit_rows, ...) {
  keep <- kept_rows(weights)
  # Given folds name rows of all of x, and are checked as such: each then
  # keeps its rows of weight > 0, renumbered among them.
  if (is.list(folds)) {
    make_folds(folds, repeats, length(y))
    folds <- lapply(folds, function(f) match(f[f %in% keep], keep))
    # A fold can be valid on all rows and yet hold nothing, or too much,
    # once the rows of weight 0 are gone; say so in those terms, not in the
    # numbers of the renumbered rows.
    for (k in seq_along(folds)) {
      if (length(folds[[k]]) == 0L) {
        kandu_abort(sprintf(paste0("`folds[[%d]]` holds only rows of weight 0, which leave the ",
                                   "search, so it has no rows to score: give it rows of positive ",
                                   "weight, or leave it out"), k), "folds")
      }
      if (length(keep) - length(folds[[k]]) < 2L) {
        kandu_abort(sprintf(paste0("`folds[[%d]]` holds out %d of the %d rows of positive weight ",
                                   "and leaves fewer than 2 of them for training"),
                            k, length(folds[[k]]), length(keep)), "folds")
      }
    }
  }
  if (!is.null(refit_rows)) refit_rows <- min(refit_rows, length(keep))
  out <- tune_search(x[keep, , drop = FALSE], y[keep], weights = weights[keep], folds = folds,
                     repeats = repeats, refit_rows = refit_rows, call = call, t_start = t_start,
                     ...)
  n <- length(y)
  out$folds <- lapply(out$folds, function(f) keep[f])
  out$cv_predictions <- lapply(out$cv_predictions, function(P) {
    full <- matrix(NA_real_, n, ncol(P), dimnames = list(NULL, colnames(P)))
    full[keep, ] <- P
    full
  })
  spread <- function(fit) if (is.null(fit)) fit else spread_fit(fit, keep, x, y, weights, fit$call)
  out$fit <- spread(out$fit)
  if (!is.null(out$ensemble_fits)) out$ensemble_fits <- lapply(out$ensemble_fits, spread)
  out$n <- n
  left <- setdiff(seq_len(n), keep)
  if (!is.null(rownames(x))) names(left) <- rownames(x)[left]
  out$rows_left_out <- left
  out
}

# Runs one task per (fold, kernel) over every eps and C and collects the
# scores of every fit and the seconds the tasks took, summed.
run_tasks <- function(x, y, weights, folds, kernels, C, eps, scale, control, warm_start, plan) {
  tasks <- expand.grid(kernel = seq_along(kernels), fold = seq_along(folds))
  tasks <- lapply(seq_len(nrow(tasks)), function(k) as.list(tasks[k, ]))
  progress <- progressr::progressor(steps = length(tasks) * length(eps))
  # The memory each task's job asks a batch scheduler for (R/divide-batch.R).
  memory_mb <- vapply(tasks, function(t) {
    n_test <- length(folds[[t$fold]])
    tune_memory_mb(length(y) - n_test, n_test, ncol(x), control)
  }, integer(1))
  per_task <- run_on_plan(tasks, "tune_task", list(
    x = x, y = y, weights = weights, folds = folds, kernels = kernels, C = C, eps = eps,
    scale = scale, control = control, warm_start = warm_start, plan = plan, progress = progress),
    memory_mb = memory_mb)
  fold_results <- do.call(rbind, lapply(per_task, `[[`, "scores"))
  rownames(fold_results) <- NULL
  list(fold_results = fold_results, time = sum(vapply(per_task, `[[`, numeric(1), "time")),
       kept = lapply(per_task, `[[`, "kept"),
       oof = oof_from_tasks(per_task, tasks, folds, length(y)))  # tune-rules
}

# The kernels to search, with the parameters of the reference point in
# attribute `point0` (see reference_point()). A Gaussian kernel gives one
# kernel per width: the widths in `sigma` (or converted from e1071's
# `gamma`, 1 / (2 sigma^2)), or the kernel's own width, or the default grid
# when both are open; attribute `given` tells whether the caller gave the
# widths. A polynomial kernel gives one kernel per degree and
# offset: those in `degree` and `offset`, each by default the kernel's own.
# A linear kernel is searched alone.
tune_kernels <- function(kernel, x, scale, sigma = NULL, gamma = NULL, degree = NULL,
                         offset = NULL) {
  type <- kernel$type
  not_for <- function(arg, what) {
    kandu_abort(sprintf("`%s` must be NULL for a %s kernel: only %s", arg,
                        kernel_type(kernel)$name, what), arg)
  }
  if (type != "rbf") {
    if (!is.null(sigma)) not_for("sigma", "Gaussian kernels have a width")
    if (!is.null(gamma)) not_for("gamma", "Gaussian kernels have a width")
  }
  if (type != "poly") {
    if (!is.null(degree)) not_for("degree", "polynomial kernels have a degree")
    if (!is.null(offset)) not_for("offset", "polynomial kernels have an offset")
  }
  if (type == "poly") {
    degree <- check_grid(if (is.null(degree)) kernel$degree else degree, "degree", NULL,
                         function(v) v >= 1 & v == floor(v) & v <= .Machine$integer.max,
                         "whole numbers >= 1")
    offset <- check_grid(if (is.null(offset)) kernel$offset else offset, "offset", NULL,
                         function(v) rep(TRUE, length(v)), "finite numbers")
    pairs <- expand.grid(offset = offset, degree = degree)
    kernels <- lapply(seq_len(nrow(pairs)), function(i) {
      poly_kernel(degree = pairs$degree[i], offset = pairs$offset[i])
    })
    return(structure(kernels, point0 = kernel_point(kernel)))
  }
  if (type != "rbf") return(structure(list(kernel), point0 = kernel_point(kernel)))
  if (!is.null(gamma)) {
    if (!is.null(sigma)) {
      kandu_abort(paste0("give the widths to try as `sigma` or as `gamma` (= 1 / (2 sigma^2)), ",
                         "not both"), "gamma")
    }
    gamma <- check_grid(gamma, "gamma", NULL, function(v) {
      s <- gamma_sigma(v)
      v > 0 & is.finite(s) & s > 0 & rbf_width(s) > 0
    }, "positive numbers giving finite widths 1 / sqrt(2 gamma)")
    sigma <- sort(gamma_sigma(gamma))
  }
  width <- kernel_width(kernel)
  if (!identical(width, "auto")) {
    if (!is.null(sigma)) {
      arg <- if (is.null(gamma)) "sigma" else "gamma"
      kandu_abort(sprintf(paste0("`%s` must be NULL when `kernel` has a width of its own; ",
                                 "give the widths to try in `%s` with rbf_kernel()"), arg, arg), arg)
    }
    return(structure(list(kernel), point0 = list(sigma = width), given = TRUE))
  }
  given <- !is.null(sigma) && !identical(sigma, "auto")
  x_scaled <- if (scale) apply_scaling(x, quiet_scaling(x)) else x
  sigma0 <- kernel_width(kernel_resolve(kernel, x_scaled))
  if (is.null(sigma)) sigma <- kernel_type(kernel)$widths(kernel, x_scaled)
  if (identical(sigma, "auto")) sigma <- sigma0
  sigma <- check_grid(sigma, "sigma", NULL, function(v) v > 0,
                      "positive finite numbers or \"auto\"")
  structure(lapply(sigma, function(s) kernel_with_width(kernel, s)),
            point0 = list(sigma = sigma0), gamma = !is.null(gamma), given = given)
}

# The kernel parameters that tell grid points apart, as columns of the
# score tables: `sigma` for every kernel (NA for kernels without a width),
# and `degree` and `offset` for polynomial kernels.
kernel_point <- function(kernel) {
  out <- list(sigma = as.double(kernel_width(kernel)))
  if (identical(kernel$type, "poly")) {
    out <- c(out, list(degree = as.double(kernel$degree), offset = as.double(kernel$offset)))
  }
  out
}

# The kernel-parameter columns of a score table.
kernel_dims <- function(tab) intersect(c("sigma", "degree", "offset"), names(tab))

# The kernel of a grid point (a row of `results`): `kernel`, the kernel
# searched, with the point's width, or its degree and offset.
point_kernel <- function(kernel, point) {
  if (!is.na(point$sigma)) return(kernel_with_width(kernel, point$sigma))
  if (!is.null(point$degree) && !is.na(point$degree)) {
    return(poly_kernel(degree = point$degree, offset = point$offset))
  }
  kernel
}

# The values of the kernel parameters searched, for the result's `grid`:
# `sigma` for Gaussian kernels, `degree` and `offset` for polynomial ones.
kernel_grid <- function(kernels) {
  pts <- do.call(rbind, lapply(kernels, function(k) as.data.frame(kernel_point(k))))
  out <- lapply(pts, function(v) sort(unique(v[!is.na(v)])))
  out[lengths(out) > 0L]
}

# The kernels of a grid grown by `more`, without duplicates, in the order of
# their parameters.
merge_kernels <- function(kernels, more) {
  all <- c(kernels, more)
  pts <- do.call(rbind, lapply(all, function(k) as.data.frame(kernel_point(k))))
  keep <- !duplicated(do.call(paste, unname(as.list(pts))))
  pts <- pts[keep, , drop = FALSE]
  all <- all[keep][do.call(order, unname(as.list(pts)))]
  attributes(all) <- attributes(kernels)
  all
}

# How many times extend = TRUE may push the grid out, one step per edge.
tune_extend_rounds <- 3L

# The slab of new grid points one step beyond the edge `edge` of the grid
# (C, eps, kernels): the new value of that dimension with every value of the
# others, or NULL where the grid cannot go further (see edge_blocked()). A
# step repeats the ratio of the two outer values at that end (C, sigma, and
# a positive offset), doubles or halves eps, and takes the degree one up or
# down.
grid_slab <- function(edge, C, eps, kernels) {
  if (!is.null(edge_blocked(edge, c(list(C = C, eps = eps), kernel_grid(kernels))))) return(NULL)
  step <- function(v, high) {
    if (length(v) < 2L) return(if (high) v * sqrt(10) else v / sqrt(10))
    if (high) v[length(v)]^2 / v[length(v) - 1L] else v[1L]^2 / v[2L]
  }
  high <- endsWith(edge, "_high")
  switch(sub("_(low|high)$", "", edge),
    C = list(C = step(C, high), eps = eps, kernels = kernels),
    eps = list(C = C, eps = if (high) 2 * max(eps) else min(eps) / 2, kernels = kernels),
    sigma = list(C = C, eps = eps,
                 kernels = list(kernel_with_width(kernels[[1L]],
                                                  step(kernel_grid(kernels)$sigma, high)))),
    degree = {
      d <- kernel_grid(kernels)
      new <- if (high) max(d$degree) + 1 else min(d$degree) - 1
      list(C = C, eps = eps, kernels = lapply(d$offset, function(o) {
        poly_kernel(degree = new, offset = o)
      }))
    },
    offset = {
      d <- kernel_grid(kernels)
      list(C = C, eps = eps, kernels = lapply(d$degree, function(g) {
        poly_kernel(degree = g, offset = step(d$offset, high))
      }))
    })
}

# Why `extend = TRUE` cannot step past the edge `edge` of the grid `grid`
# (the result's `grid`: C, eps and the kernel's values), in words, or NULL
# where it can: eps stays in [0, 100) (doubled or halved), the degree at
# least 1, and an offset is stepped by a ratio only when all are positive.
edge_blocked <- function(edge, grid) {
  high <- endsWith(edge, "_high")
  switch(sub("_(low|high)$", "", edge),
    eps = {
      new <- if (high) 2 * max(grid$eps) else min(grid$eps) / 2
      if (new >= 100) "it doubles eps, which must stay below 100" else
        if (new <= 0) "eps cannot go below 0"
    },
    degree = {
      new <- if (high) max(grid$degree) + 1 else min(grid$degree) - 1
      if (new < 1) "the degree cannot go below 1" else
        if (new > .Machine$integer.max) "the degree cannot go higher"
    },
    offset = if (any(grid$offset <= 0)) "it steps offsets by a ratio, and only positive ones",
    NULL)
}

# What to do about the edges `x$edges` of the grid of a search result `x`:
# widen the grid by hand where `extend = TRUE` cannot go or has gone its
# rounds, else use it. `long` for the message of the search, else the
# shorter line of print().
edge_advice <- function(x, long = TRUE) {
  why <- lapply(x$edges, edge_blocked, grid = x$grid)
  blocked <- !vapply(why, is.null, logical(1))
  reasons <- paste(unique(unlist(why)), collapse = "; ")
  if (all(blocked)) {
    return(sprintf(if (long) "widen it there by hand: `extend = TRUE` cannot (%s)" else
                     "widen the grid by hand (extend = TRUE cannot: %s)", reasons))
  }
  if (length(x$extended) > 0L) {
    return(sprintf(if (long) "the grid was extended %s already; widen it there by hand" else
                     "even after extending the grid %s", extend_rounds_text(x$extended)))
  }
  sprintf("%s%s", if (long) "widen it there or use `extend = TRUE`" else
            "extend = TRUE searches beyond",
          if (any(blocked)) sprintf(" (not past %s: %s)", describe_edges(x$edges[blocked]),
                                    reasons) else "")
}

# Tells, with a condition of class `kandu_message_grid_edge`, which edges
# of the grid the lowest cross-validated score sits on.
message_grid_edges <- function(out) {
  msg <- sprintf(paste0("the %s cross-validated %s sits at %s; the best point may lie ",
                        "beyond the grid: %s"), best_word(out$metric),  # tune-rules
                 metric_name(out$metric), describe_edges(out$edges), edge_advice(out))
  kandu_inform(msg, "kandu_message_grid_edge", edges = out$edges)
}

describe_edges <- function(edges) {
  words <- c(C_low = "the smallest C", C_high = "the largest C", eps_low = "the narrowest eps",
             eps_high = "the widest eps", sigma_low = "the narrowest sigma",
             sigma_high = "the widest sigma", degree_low = "the lowest degree",
             degree_high = "the highest degree", offset_low = "the smallest offset",
             offset_high = "the largest offset")
  w <- unname(words[edges])
  if (length(w) > 1L) paste(paste(w[-length(w)], collapse = ", "), "and", w[length(w)]) else w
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

check_rule <- function(rule) {
  choices <- c("ensemble", "anchored", "1se", "min")
  if (identical(rule, choices)) return(choices[1L])
  if (!is.character(rule) || length(rule) != 1L || !(rule %in% choices)) {
    kandu_abort(sprintf("`rule` must be one of \"ensemble\", \"anchored\", \"1se\", \"min\", not %s",
                        describe_value(rule)), "rule")
  }
  rule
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

# What kandu_tune() calls the arguments of e1071's tune.svm(), where they
# differ from what kandu() calls them.
tune_habits <- local({
  h <- e1071_habits
  h[["cost"]] <- paste0("kandu_tune()'s is `C`, the costs to try in the units of y squared ",
                        "(each box is 100 C / y_i); `C = NULL` gives a grid around kandu()'s ",
                        "default")
  h[["epsilon"]] <- paste0("kandu_tune()'s is `eps`, the tube half-widths to try in percent ",
                           "of each target (eps = 5 is +-5 %)")
  h[["coef0"]] <- "kandu_tune()'s is `offset`, the offsets of poly_kernel() to try"
  h
})

default_cost_grid <- function(C0) C0 * 10^seq(-1, 1, by = 0.5)

# Tube widths by default: 1 % only from 1000 rows on. On fewer, noisier
# rows a 1 % tube seldom wins and its fits take the most passes. Targets
# that vary by less than 20 % (the standard deviation of log y) scale the
# grid down in proportion: a tube as wide as the targets' own spread holds
# most rows and leaves the model nearly flat (school test scores, which
# vary by 3 %, chose 2 %, the narrowest tube offered, and an interval 5 %
# wider than e1071's on log(y)).
default_eps_grid <- function(n, y = NULL) {
  grid <- if (n < 1000) c(2, 5, 10) else c(1, 2, 5, 10)
  spread <- if (length(y) > 1L) stats::sd(log(y)) else NA_real_
  if (is.finite(spread) && spread > 0 && spread < 0.2) grid <- grid * (spread / 0.2)
  grid
}

# Repeats of k-fold cross-validation by default: one at every size. The
# anchored rule's bar grows as the fold scores get fewer, and on the panel
# more repeats did not change its choices.
default_repeats <- function(n) 1L


# How the tasks of a search keep their kernels, decided before any work by
# the memory planner, with the memory budget shared among the tasks that
# run at once: dense (the training kernel and the held-out kernel in
# memory) when both and the fit's own vectors fit in a task's share,
# otherwise the training kernel's columns on demand in a cache of that
# share. With several workers a task uses one thread unless
# `control$threads` says otherwise; a search on one worker gives its fits
# the threads kandu() would. The refit on n_refit rows, which runs after
# the tasks, alone, is planned too, so that a search that could not refit
# stops before any work. Returns the plan of the largest task.
tune_task_plan <- function(n_train, n_test, p, control, workers, n_refit) {
  task_control <- worker_control(control, workers)
  task_control$max_iter <- resolve_max_iter(control$max_iter, n_train)
  plan <- plan_storage(n_train, p, task_control, workers = workers, held_out = n_test)
  if (n_refit > 0) {
    refit_control <- control
    refit_control$max_iter <- resolve_max_iter(control$max_iter, n_refit)
    plan_storage(n_refit, p, refit_control)
  }
  plan
}

# The refit of a tuning result, or an error that says how to get one;
# `what` names the function that wanted it.
tune_refit <- function(object, what) {
  if (is.null(object$fit)) {
    kandu_abort(sprintf(paste0("%s() needs the refit of the chosen grid point, and this tuning ",
                               "result has none: call kandu_tune() with `refit = TRUE`, or ",
                               "see `$results` (as.data.frame()) for the scores of the grid"),
                        what), "object", class = c("kandu_error_no_refit", "kandu_error_argument"))
  }
  object$fit
}

# Refits the chosen grid point on all rows. `args` holds the data arguments
# of kandu() (x and y, or formula, data, subset and na.action); the fit's
# call is rewritten to name the caller's data and the chosen values, so that
# update() on the fit works as on any kandu() fit. A refit that stops at the
# pass cap is continued from its own solution, as the cross-validation fits
# are. Returns the fit and the seconds it took.
refit_best <- function(out, args, tune_call, env) {
  t0 <- proc.time()[["elapsed"]]
  best <- out$best
  kernel <- point_kernel(out$kernel, best)
  args <- c(args, list(kernel = kernel, C = best$C, eps = best$eps, scale = out$scale))
  control <- out$control
  control$max_iter <- resolve_max_iter(control$max_iter, out$n)
  quiet_convergence <- function(expr) {
    withCallingHandlers(expr, kandu_warning_convergence = function(w) invokeRestart("muffleWarning"))
  }
  fit <- continue_capped(function(ctrl) {
    quiet_convergence(eval(as.call(c(list(kandu), args, list(control = ctrl))), env))
  }, control, tune_cap_rounds)
  continued <- fit$continued
  passes <- fit$passes
  fit$passes <- NULL
  fit$continued <- NULL
  fit$capped <- NULL
  warn_if_not_converged(fit)
  tune_only <- c("C", "eps", "sigma", "gamma", "degree", "offset", "folds", "repeats", "metric", "rule", "extend", "refit",
                 "warm_start", "kernel")
  fit_call <- tune_call[!(names(tune_call) %in% tune_only)]
  fit_call[[1L]] <- as.name("kandu")
  fit_call$kernel <- kernel_call(kernel)
  fit_call$C <- best$C
  fit_call$eps <- best$eps
  fit$call <- fit_call
  list(fit = fit, continued = continued, passes = passes, time = proc.time()[["elapsed"]] - t0)
}

# The refits of a search: the chosen point's, then the other ensemble
# members'. Each is a kandu() fit and checks its data and width as one, but
# the search speaks once: a kandu warning an earlier refit of the same
# search already gave is not given again (a constant column would warn once
# per member), and a width the search chose itself (its default grid, or a
# step of `extend = TRUE`) is not called suspicious, since the advice to
# rewrite it as a precision is for widths the caller gave
# (attribute `widths_given` of the result).
refit_search <- function(out, args, tune_call, env) {
  given <- attr(out, "widths_given")
  seen <- character()
  withCallingHandlers({
    out <- attach_refit(out, refit_best(out, args, tune_call, env))
    refit_members(out, args, tune_call, env)  # tune-rules
  }, kandu_warning = function(w) {
    if (inherits(w, "kandu_warning_suspicious_sigma") && !isTRUE(w$sigma %in% given)) {
      invokeRestart("muffleWarning")
    }
    # Members that share a narrow tube are told about it once, though
    # their counts of support vectors differ.
    key <- paste(class(w)[1L], if (inherits(w, "kandu_warning_suspicious_eps")) w$eps else
      conditionMessage(w))
    if (key %in% seen) invokeRestart("muffleWarning")
    seen <<- c(seen, key)
  })
}

attach_refit <- function(out, r) {
  out$fit <- r$fit
  out$refit_continued <- r$continued
  out$refit_passes <- r$passes
  out$time[["refit"]] <- r$time
  out
}

grid_row <- function(results, i) {
  row <- results[i, , drop = FALSE]
  rownames(row) <- NULL
  row
}

