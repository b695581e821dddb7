#' Methods for kandu_tune results
#'
#' `print()` shows the grid, the folds, the best grid point with its
#' held-out scores and the time spent; `summary()` adds the table of the
#' best grid points; `plot()` draws a score against `C` (log scale), one
#' line per `eps` and one panel per `sigma`, with bars of plus and minus one
#' standard error and the best point marked.
#'
#' @param x,object A result of [kandu_tune()] (or, for
#'   `print.summary.kandu_tune`, its summary).
#' @param n Number of grid points in the summary's table, best first.
#' @param metric The score to plot: `"mape"`, `"coverage"` or `"rmse"`;
#'   by default the one that picked the best grid point.
#' @param se Draw the standard-error bars.
#' @param digits Significant digits to print.
#' @param ... Further graphical parameters passed to [plot.default()]
#'   (`plot()`); unused elsewhere.
#' @return `print()` and `plot()` return their argument invisibly;
#'   `summary()` an object of class `summary.kandu_tune` holding the
#'   results sorted from best to worst.
#' @seealso [kandu_tune()]
#' @examples
#' d <- data.frame(x1 = seq(0, 3, length.out = 60), x2 = rep(c(0, 1), 30))
#' d$y <- exp(d$x1 + 0.5 * d$x2) * (1 + 0.05 * sin(7 * d$x1))
#' set.seed(1)
#' tuned <- kandu_tune(y ~ x1 + x2, data = d, eps = c(2, 5), sigma = c(0.5, 1, 2),
#'                     C = mean(d$y)^2 / 100 * c(0.1, 1, 10), folds = 3)
#' summary(tuned, n = 5)
#' plot(tuned)
#' @name kandu_tune_methods
NULL

#' @rdname kandu_tune_methods
#' @export
print.kandu_tune <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_heading("Cross-validated tuning of a relative-tube SVR (kandu)", x$call)
  cat("\n")
  print_tune_overview(x, digits)
  invisible(x)
}

#' @rdname kandu_tune_methods
#' @export
summary.kandu_tune <- function(object, n = 10L, ...) {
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
  print_tune_overview(tune, digits)
  top <- x$results[seq_len(min(x$n, nrow(x$results))), , drop = FALSE]
  cat(sprintf("\n%s grid points by held-out %s (means over %d folds; se of MAPE):\n",
              if (nrow(top) < nrow(x$results)) sprintf("Best %d of %d", nrow(top), nrow(x$results))
              else sprintf("All %d", nrow(top)),
              metric_name(tune$metric), length(tune$folds)))
  tab <- data.frame(
    sigma = signif(top$sigma, digits), eps = top$eps, C = signif(top$C, digits),
    C_rel = signif(top$C_rel, digits),
    MAPE = round(top$mape, 2L), se = round(top$mape_se, 2L),
    `cover%` = round(100 * top$coverage, 1L), RMSE = signif(top$rmse, digits),
    `conv%` = round(100 * top$converged), passes = round(top$passes),
    seconds = signif(top$time, 2L), check.names = FALSE
  )
  print(tab, right = TRUE, row.names = FALSE)
  invisible(x)
}

#' @rdname kandu_tune_methods
#' @export
plot.kandu_tune <- function(x, metric = x$metric, se = TRUE, ...) {
  metric <- check_metric(metric)
  check_flag(se, "se")
  res <- x$results
  sigmas <- sort(unique(res$sigma))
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
  op <- graphics::par(mfrow = rev(grDevices::n2mfrow(length(sigmas))))
  on.exit(graphics::par(op))
  best <- x$best
  for (s in sigmas) {
    graphics::plot(xlim, ylim, type = "n", log = "x", xlab = "C",
                   ylab = sprintf("held-out %s", metric_label(metric)),
                   main = sprintf("sigma = %s", format(s, digits = 4)), ...)
    for (k in seq_along(eps)) {
      i <- which(res$sigma == s & res$eps == eps[k])
      i <- i[order(res$C[i])]
      graphics::lines(res$C[i], v[i], type = "b", pch = 16, col = cols[k])
      if (se) {
        ok <- i[!is.na(v_se[i]) & v_se[i] > 0]
        if (length(ok) > 0L) {
          graphics::arrows(res$C[ok], v[ok] - v_se[ok], res$C[ok], v[ok] + v_se[ok],
                           angle = 90, code = 3, length = 0.03, col = cols[k])
        }
      }
    }
    if (best$sigma == s) {
      bv <- best[[metric]] * if (metric == "coverage") 100 else 1
      graphics::points(best$C, bv, pch = 1, cex = 2.2, lwd = 2)
    }
    if (s == sigmas[1L]) {
      graphics::legend("topright", bty = "n", cex = 0.8, lty = 1, pch = 16, col = cols,
                       legend = sprintf("eps = %s%%", format(eps)), title = NULL)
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

print_tune_overview <- function(x, digits) {
  g <- x$grid
  cat(sprintf("Grid:    %d C x %d eps x %d sigma = %d points\n", length(g$C),
              length(g$eps), length(g$sigma), nrow(x$results)))
  n_fits <- nrow(x$results) * length(x$folds)
  cat(sprintf("Folds:   %d-fold cross-validation%s on %d rows; %d fits in %d tasks\n",
              x$n_folds, if (x$repeats > 1L) sprintf(" (x %d repeats)", x$repeats) else "",
              x$n, n_fits, length(x$folds) * length(g$sigma)))
  b <- x$best
  cat(sprintf("Best by %s: sigma = %s, eps = %s%%, C = %s (%s x mean(y)^2/100)\n",
              metric_name(x$metric), format(b$sigma, digits = digits), format(b$eps),
              format(b$C, digits = digits), format(b$C_rel, digits = digits)))
  cat(sprintf("  held-out MAPE %.2f%% (se %.2f), coverage %.1f%%, RMSE %s\n",
              b$mape, b$mape_se, 100 * b$coverage, format(b$rmse, digits = digits)))
  conv <- mean(x$results$converged)
  cat(sprintf("Solver:  %s of the cross-validation fits converged\n",
              if (conv == 1) "all" else sprintf("%.1f%%", 100 * conv)))
  workers <- if (is.na(x$workers)) "" else
    sprintf(", %d worker%s", x$workers, if (x$workers == 1L) "" else "s")
  cat(sprintf("Time:    %.3g s (%s%s; tasks %.3g s, refit %.3g s)\n", x$time[["total"]],
              if (x$warm_start) "warm-started C paths" else "every fit from scratch",
              workers, x$time[["tasks"]], x$time[["refit"]]))
  if (!is.null(x$fit)) {
    s <- x$fit$solver
    cat(sprintf("Refit on all %d rows: %s after %d passes, training MAPE %s%%\n", x$fit$n,
                if (isTRUE(s$converged)) "converged" else "NOT converged", s$iterations,
                format(x$fit$diagnostics$mape, digits = digits)))
  } else {
    cat("No refit (refit = FALSE)\n")
  }
}
