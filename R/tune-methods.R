#' Methods for kandu_tune results
#'
#' `print()` shows the grid, the folds, the chosen grid point with its
#' held-out scores, the lowest score when another point has it, the grid
#' points left out of the choice because some of their fits stopped at the
#' pass cap, the edges of the grid the lowest score sits on, and the refit;
#' `summary()` adds the time spent and the table of the best grid points
#' (also `x$time`); `plot()` draws
#' a score against `C` (log scale), one line per `eps` and one panel per
#' `sigma`, with bars of plus and minus one standard error, the chosen point
#' circled, the reference point (kandu()'s defaults) as a square and the
#' points left out of the choice as crosses. On a device already divided
#' into several figures (by `par(mfrow = )` or [layout()]) the panels fill
#' those figures; otherwise `plot()` divides the page itself and restores
#' it.
#'
#' `fitted()`, `residuals()`, `coef()`, `formula()`, `model.frame()` and
#' `model.matrix()` answer for the refit on all rows (see [kandu_methods]);
#' a result made with `refit = FALSE` has none, and they stop with an error
#' of class `kandu_error_no_refit`. `nobs()` is the number of rows
#' cross-validated (those of positive weight), the rows the refit is
#' fitted on; it needs no refit, and answers the same with
#' `refit = FALSE`. For
#' the average of the default rule, `predict()`, `fitted()` and
#' `residuals()` give the members' weighted sums, and `coef()` stops with
#' an error of class `kandu_error_ensemble`, whose message names what the
#' members differ in (cost, tube, kernel width, degree or offset): an
#' average of fits has no single coefficient vector (each member's are in
#' `coef(x$ensemble_fits[[k]])`).
#' `as.data.frame()` returns the scores of the grid, `results`.
#'
#' @param x,object A result of [kandu_tune()] (or, for
#'   `print.summary.kandu_tune`, its summary).
#' @param n Number of grid points in the summary's table, best first.
#' @param metric The score to plot: `"mape"`, `"coverage"` or `"rmse"`;
#'   by default the one that picked the best grid point.
#' @param se Draw the standard-error bars.
#' @param newdata,level For `plot()`: instead of the scores, draw the
#'   conformal prediction intervals of the rows `newdata` at `level`, as
#'   [plot.kandu()] does.
#' @param digits Significant digits to print.
#' @param row.names,optional Unused; for the generic.
#' @param ... Further graphical parameters passed to [plot.default()]
#'   (`plot()`, such as `main` or `xlab`, which replace a panel's own
#'   titles; other names are an error of class `kandu_error_argument`);
#'   for `residuals()`, its `type`; unused elsewhere.
#' @return `print()` and `plot()` return their argument invisibly (`plot()`
#'   with `newdata` the intervals drawn, as [plot.kandu()] does);
#'   `summary()` an object of class `summary.kandu_tune` holding the
#'   results sorted from best to worst; `as.data.frame()` the data frame
#'   `results`; `nobs()` the number of rows cross-validated; the others
#'   what they return for the refit.
#' @seealso [kandu_tune()]
#' @examples
#' d <- data.frame(x1 = seq(0, 3, length.out = 60), x2 = rep(c(0, 1), 30))
#' d$y <- exp(d$x1 + 0.5 * d$x2) * (1 + 0.05 * sin(7 * d$x1))
#' set.seed(1)
#' tuned <- kandu_tune(y ~ x1 + x2, data = d, eps = c(2, 5), sigma = c(0.5, 1, 2),
#'                     C = mean(d$y)^2 / 100 * c(0.1, 1, 10), folds = 3)
#' summary(tuned, n = 5)
#' plot(tuned)
#' head(as.data.frame(tuned))
#' head(residuals(tuned, type = "percent"))
#'
#' # A pass cap too low for the largest C: those fits are continued from
#' # where they stopped, and the grid points whose fits still stop at the
#' # cap are left out of the choice (crosses in the plot, "excl" in the
#' # summary).
#' capped <- suppressWarnings(
#'   kandu_tune(y ~ x1 + x2, data = d, eps = 2, sigma = 1, folds = 3,
#'              C = mean(d$y)^2 / 100 * c(0.1, 1, 1000), rule = "min",
#'              control = kandu_control(max_iter = 300))
#' )
#' capped$results[, c("C_rel", "mape", "converged", "capped", "excluded")]
#' plot(capped)
#' @name kandu_tune_methods
NULL

#' @rdname kandu_tune_methods
#' @export
print.kandu_tune <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_object(x, "x")
  print_heading("Cross-validated tuning of a relative-tube SVR (kandu)", x$call)
  cat("\n")
  print_tune_overview(x, digits)
  invisible(x)
}

#' @rdname kandu_tune_methods
#' @export
summary.kandu_tune <- function(object, n = 10L, ...) {
  check_object(object)
  n <- check_whole_range(n, "n", 1, .Machine$integer.max)
  res <- object$results
  ord <- if (object$metric == "coverage") {
    order(-res$coverage, seq_len(nrow(res)))
  } else {
    order(res[[object$metric]], seq_len(nrow(res)))
  }
  structure(list(tune = object, results = res[ord, , drop = FALSE], n = n),
            class = "summary.kandu_tune")
}

#' @rdname kandu_tune_methods
#' @export
print.summary.kandu_tune <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  tune <- x$tune
  print_heading("Cross-validated tuning of a relative-tube SVR (kandu)", tune$call)
  cat("\n")
  print_tune_overview(tune, digits, time = TRUE)
  top <- x$results[seq_len(min(x$n, nrow(x$results))), , drop = FALSE]
  # tune-rules: the chosen row is always shown, last when it ranks lower
  if (!any(same_point(top, tune$best))) {
    top <- rbind(top, x$results[same_point(x$results, tune$best), , drop = FALSE])
  }
  n_top <- min(x$n, nrow(x$results))
  cat(sprintf("\n%s grid points by held-out %s (means over %d folds; se of MAPE)%s:\n",
              if (n_top < nrow(x$results)) sprintf("Best %d of %d", n_top, nrow(x$results))
              else sprintf("All %d", nrow(top)),
              metric_name(tune$metric), length(tune$folds),
              if (nrow(top) > n_top) ", and the chosen point" else ""))
  mark <- ifelse(same_point(top, tune$best), "chosen",
                 ifelse(top$reference, "defaults", ""))
  tab <- data.frame(
    sigma = signif(top$sigma, digits), eps = top$eps, C = signif(top$C, digits),
    C_rel = signif(top$C_rel, digits),
    MAPE = round(top$mape, 2L), se = round(top$mape_se, 2L),
    `cover%` = round(100 * top$coverage, 1L), RMSE = signif(top$rmse, digits),
    `conv%` = round(100 * top$converged), passes = round(top$passes),
    excl = ifelse(top$excluded, "yes", ""), ` ` = mark, check.names = FALSE
  )
  if (!is.null(top$degree)) {
    tab <- cbind(tab[1L], degree = top$degree, offset = top$offset, tab[-1L])
  }
  if (all(is.na(tab$sigma))) tab$sigma <- NULL
  print(tab, right = TRUE, row.names = FALSE)
  if (any(x$results$excluded)) {
    cat(sprintf(paste0("excl: some fits of the point stopped at the pass cap (%d passes, ",
                       "continued %d more rounds); left out of the choice\n"),
                tune$cv_max_iter, tune_cap_rounds))
  }
  invisible(x)
}

#' @rdname kandu_tune_methods
#' @export
as.data.frame.kandu_tune <- function(x, row.names = NULL, optional = FALSE, ...) {
  check_object(x, "x")
  x$results
}

#' @rdname kandu_tune_methods
#' @export
fitted.kandu_tune <- function(object, ...) {
  check_object(object)
  fit <- tune_refit(object, "fitted")
  if (!is.null(object$ensemble_fits)) {  # tune-rules
    return(stats::napredict(fit$na.action, ensemble_fitted(object)))
  }
  stats::fitted(fit, ...)
}

#' @rdname kandu_tune_methods
#' @export
residuals.kandu_tune <- function(object, ...) {
  check_object(object)
  fit <- tune_refit(object, "residuals")
  if (!is.null(object$ensemble_fits)) return(ensemble_residuals(object, ...))  # tune-rules
  stats::residuals(fit, ...)
}

#' @rdname kandu_tune_methods
#' @export
coef.kandu_tune <- function(object, ...) {
  check_object(object)
  fit <- tune_refit(object, "coef")
  if (!is.null(object$ensemble_fits)) abort_ensemble_coef(object)  # tune-rules
  stats::coef(fit, ...)
}

# The rows searched, as the refit (which holds the same rows) would count
# them; a search without a refit still has them.
#' @rdname kandu_tune_methods
#' @export
nobs.kandu_tune <- function(object, ...) {
  check_object(object)
  object$n - length(object$rows_left_out)
}

#' @rdname kandu_tune_methods
#' @export
formula.kandu_tune <- function(x, ...) stats::formula(tune_refit(x, "formula"), ...)

#' @rdname kandu_tune_methods
#' @param formula For `model.frame()`, the tuning result (the argument is
#'   named as in the generic).
#' @export
model.frame.kandu_tune <- function(formula, ...) {
  check_object(formula, "formula")
  stats::model.frame(tune_refit(formula, "model.frame"), ...)
}

#' @rdname kandu_tune_methods
#' @export
model.matrix.kandu_tune <- function(object, ...) {
  check_object(object)
  stats::model.matrix(tune_refit(object, "model.matrix"), ...)
}

#' @rdname kandu_tune_methods
#' @export
plot.kandu_tune <- function(x, metric = x$metric, se = TRUE, newdata = NULL, level = 0.9, ...) {
  check_object(x, "x")
  # `which` chooses among the views of a fit; here it would reach the
  # graphics as an unknown parameter.
  if ("which" %in% names(match.call(expand.dots = FALSE)$...)) {
    kandu_abort(paste0("`which` is not an argument of plot() for a tuning result, which draws ",
                       "only its scores; the views of its refit are drawn by ",
                       "plot(x$fit, which = )"), "which")
  }
  check_graphical_dots(..., own = c("metric", "se", "newdata", "level"))
  # ---- prediction intervals (CV+ of the search): R/intervals.R ----
  if (!is.null(newdata)) return(invisible(plot_intervals(x, newdata, level, ...)))
  metric <- check_metric(metric)
  check_flag(se, "se")
  res <- x$results
  # One panel per kernel: per width, or per degree and offset.
  dims <- kernel_dims(res)
  panel_key <- do.call(paste, unname(as.list(res[dims])))
  panels <- unique(panel_key)
  eps <- sort(unique(res$eps))
  cols <- grDevices::hcl.colors(max(length(eps), 2L), "Dark 3")[seq_along(eps)]
  v <- res[[metric]]
  v_se <- res[[paste0(metric, "_se")]]
  if (metric == "coverage") {
    v <- 100 * v
    v_se <- 100 * v_se
  }
  bar <- if (se) ifelse(is.na(v_se), 0, v_se) else 0
  ylim <- range(c(v - bar, v + bar), finite = TRUE)
  xlim <- range(res$C)
  if (xlim[1L] == xlim[2L]) xlim <- xlim * c(0.5, 2)
  # The panels go into the caller's figures when the device has several
  # (par(mfrow = ) or layout()): setting mfrow would undo a layout().
  if (prod(graphics::par("mfrow")) == 1L) {
    op <- graphics::par(mfrow = rev(grDevices::n2mfrow(length(panels))))
    on.exit(graphics::par(op))
  }
  best <- x$best
  for (s in panels) {
    on_panel <- panel_key == s
    first <- res[which(on_panel)[1L], , drop = FALSE]
    plot_frame(xlim, ylim, list(type = "n", log = "x", xlab = "C",
                                ylab = sprintf("held-out %s", metric_label(metric)),
                                main = kernel_point_label(first, x$kernel)), ...)
    for (k in seq_along(eps)) {
      i <- which(on_panel & res$eps == eps[k])
      i <- i[order(res$C[i])]
      graphics::lines(res$C[i], v[i], type = "b", col = cols[k],
                      pch = ifelse(res$excluded[i], 4, 16), cex = ifelse(res$excluded[i], 1.4, 1))
      if (se) {
        # Bars too short to draw (under a thousandth of an inch on the
        # device, as on the small panels of a large grid) are left out, as
        # arrows() would, but without its warning.
        inches <- function(u) graphics::grconvertY(u, "user", "inches")
        ok <- i[!is.na(v_se[i]) & abs(inches(v[i] + v_se[i]) - inches(v[i] - v_se[i])) > 1e-3]
        if (length(ok) > 0L) {
          graphics::arrows(res$C[ok], v[ok] - v_se[ok], res$C[ok], v[ok] + v_se[ok],
                           angle = 90, code = 3, length = 0.03, col = cols[k])
        }
      }
    }
    scale_v <- if (metric == "coverage") 100 else 1
    if (identical(do.call(paste, unname(as.list(best[dims]))), s)) {
      graphics::points(best$C, best[[metric]] * scale_v, pch = 1, cex = 2.2, lwd = 2)
    }
    ref <- res[res$reference & on_panel, , drop = FALSE]
    if (nrow(ref) == 1L) {
      graphics::points(ref$C, ref[[metric]] * scale_v, pch = 0, cex = 1.8)
    }
    if (identical(s, panels[1L])) {
      graphics::legend("topright", bty = "n", cex = 0.8, lty = c(rep(1, length(eps)), NA, NA, NA),
                       pch = c(rep(16, length(eps)), 1, 0, 4),
                       col = c(cols, "black", "black", "black"),
                       legend = c(sprintf("eps = %s%%", format(eps, trim = TRUE)), "chosen",
                                  "kandu() defaults", "fits stopped at the cap"))
    }
  }
  invisible(x)
}

# ---- internal helpers ------------------------------------------------------

metric_name <- function(metric) {
  switch(metric, mape = "MAPE", coverage = "tube coverage", rmse = "RMSE")
}

metric_label <- function(metric) {
  switch(metric, mape = "MAPE (%)", coverage = "tube coverage (%)", rmse = "RMSE")
}

# The overview shared by print() and summary(); the seconds spent only in
# the summary, so that printing a result gives the same text every run.
print_tune_overview <- function(x, digits, time = FALSE) {
  g <- x$grid
  kernel_values <- g[intersect(c("sigma", "degree", "offset"), names(g))]
  n_kernels <- nrow(unique(x$results[kernel_dims(x$results)]))
  tuned <- length(kernel_values) > 0L
  cat(sprintf("Kernel:  %s\n", if (tuned) kernel_type(x$kernel)$name else format(x$kernel)))
  if (!is.null(x$gamma)) {
    cat(sprintf("         widths from gamma = %s (sigma = 1 / sqrt(2 gamma))\n",
                paste(vapply(x$gamma, format, "", digits = digits), collapse = ", ")))
  }
  cat(sprintf("Grid:    %d C x %d eps%s = %d points%s\n", length(g$C), length(g$eps),
              paste(sprintf(" x %d %s", lengths(kernel_values), names(kernel_values)),
                    collapse = ""),
              nrow(x$results),
              if (length(x$extended)) sprintf(" (extended beyond %s)", describe_edges(unique(x$extended)))
              else ""))
  n_fits <- nrow(x$fold_results)
  n_left <- length(x$rows_left_out)
  left_out <- if (n_left > 0L) sprintf(" (%d of weight 0 left out)", n_left) else ""
  cat(sprintf("Folds:   %d-fold cross-validation%s on %d rows%s; %d fits in %d tasks\n",
              x$n_folds, if (x$repeats > 1L) sprintf(" (x %d repeats)", x$repeats) else "",
              x$n - n_left, left_out, n_fits, length(x$folds) * n_kernels))
  point <- function(b) {
    sprintf("%seps = %s%%, C = %s (%s x \"auto\")", kernel_point_text(b, digits),
            format(b$eps), format(b$C, digits = digits), format(b$C_rel, digits = digits))
  }
  b <- x$best
  cat(sprintf("Chosen by %s (%s): %s\n", metric_name(x$metric), rule_name(x$rule, x$metric),
              point(b)))
  cat(sprintf("  held-out MAPE %.2f%% (se %.2f), coverage %.1f%%, RMSE %s\n",
              b$mape, b$mape_se, 100 * b$coverage, format(b$rmse, digits = digits)))
  if (!same_point(x$lowest, b)) {
    # tune-rules: the best score of the chosen metric (highest for coverage)
    cat(sprintf("%s %s, %s\n", if (x$metric == "coverage") "Highest:" else "Lowest: ",
                point(x$lowest), format_metric(x$lowest, x$metric, digits)))
  }
  print_ensemble(x)  # tune-rules
  if (length(x$edges) > 0L) {
    cat(sprintf("Edge:    the %s %s sits at %s; %s\n", best_word(x$metric),  # tune-rules
                metric_name(x$metric), describe_edges(x$edges), edge_advice(x, long = FALSE)))
  }
  conv <- mean(x$fold_results$converged)
  n_excl <- sum(x$results$excluded)
  cat(sprintf("Solver:  %s of the cross-validation fits converged%s\n",
              if (conv == 1) "all" else sprintf("%.1f%%", 100 * conv),
              if (n_excl > 0L) sprintf("; %d grid point%s left out of the choice (fits at the pass cap)",
                                       n_excl, if (n_excl == 1L) "" else "s") else ""))
  workers <- if (is.na(x$workers)) "" else
    sprintf(", %d worker%s", x$workers, if (x$workers == 1L) "" else "s")
  if (time) {
    cat(sprintf("Time:    %.3g s (%s%s; tasks %.3g s, refit %.3g s)\n", x$time[["total"]],
                if (x$warm_start) "warm-started C paths" else "every fit from scratch",
                workers, x$time[["tasks"]], x$time[["refit"]]))
  }
  if (!is.null(x$fit)) {
    s <- x$fit$solver
    rounds <- if (is.null(x$refit_continued)) 0L else x$refit_continued
    cat(sprintf("Refit on all %d rows%s: %s after %.0f passes%s, training MAPE %s%%\n",
                x$n - n_left, left_out,
                if (isTRUE(s$converged)) "converged" else "NOT converged",
                if (rounds > 0L) x$refit_passes else s$iterations,
                if (rounds > 0L) sprintf(" (continued %d time%s from the pass cap of %d)", rounds,
                                         if (rounds == 1L) "" else "s", x$fit$control$max_iter)
                else "",
                format(x$fit$diagnostics$mape, digits = digits)))
  } else {
    cat("No refit (refit = FALSE)\n")
  }
}

# The rule in words; the plain minimum is the best score of the metric,
# the highest for tube coverage. Tube coverage has no average: under the
# default rule the anchored rule chose, and print() says so.
rule_name <- function(rule, metric) {
  if (identical(rule, "ensemble") && metric == "coverage") rule <- "anchored"
  switch(rule, ensemble = "average of grid points weighted by their fold scores",
         anchored = "kandu() defaults unless clearly beaten",
         `1se` = "most regular within one se", min = best_word(metric))
}

# Which rows of `a` are the grid point `b` (one row).
same_point <- function(a, b) point_key(a) %in% point_key(b)

# The kernel parameters of a grid point, as print() names them.
kernel_point_text <- function(b, digits) {
  if (!is.na(b$sigma)) return(sprintf("sigma = %s, ", format(b$sigma, digits = digits)))
  if (!is.null(b$degree)) {
    return(sprintf("degree = %s, offset = %s, ", format(b$degree), format(b$offset, digits = digits)))
  }
  ""
}

# The title of the plot panel of a grid point's kernel.
kernel_point_label <- function(b, kernel) {
  if (!is.na(b$sigma)) return(sprintf("sigma = %s", format(b$sigma, digits = 4)))
  if (!is.null(b$degree)) return(sprintf("degree %s, offset %s", format(b$degree), format(b$offset)))
  kernel_label(kernel)
}
