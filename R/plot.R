#' Plots of a kandu fit
#'
#' Three views in base graphics:
#' \enumerate{
#'   \item observed against fitted values on log axes, with the band in
#'     which a target lies inside its tube (\eqn{|y - f| \le y\,\epsilon/100});
#'     points outside the tube are highlighted;
#'   \item relative residuals \eqn{100 (y - f) / y} in percent against the
#'     fitted values, with the tube's edges at \eqn{\pm\epsilon};
#'   \item convergence of the solver: the gap of the maximal violating pair
#'     per pass (\eqn{|\delta|}, log scale) with the band of stopping
#'     thresholds `tol * y` over the targets, and on the right axis the
#'     number of active (not frozen) coefficients. For the working-set
#'     solver the gap is drawn once per outer iteration (its trace has one
#'     entry for each working set solved and for each check of the stop on
#'     recomputed margins), and it freezes nothing, so the right axis is
#'     left out. This view needs a fit made with
#'     `kandu_control(trace = TRUE)`.
#' }
#'
#' Rows of weight 0 were not fitted and are left out of views 1 and 2 (as
#' [plot.lm()] leaves them out); the share of targets inside their tube
#' and the MAPE in the legends are those of `print()`, weighted as the fit
#' weights them.
#'
#' @param x A `kandu` fit, or a local model of [kandu_divide()] (views 1
#'   and 2, with the fitted values of each row's part).
#' @param which Views to draw, a subset of `1:3`. The default is all views
#'   the fit supports (view 3 only with a trace).
#' @param ask Ask before each new page (as [plot.lm()] does) when several
#'   views go to an interactive device.
#' @param newdata New rows of a calibrated fit or local model: instead of
#'   the views, draw their conformal prediction intervals at `level`
#'   against the predictions (a local model's within its parts), with the
#'   observed targets when `newdata` holds the response (see
#'   [kandu_intervals]).
#' @param level Coverage of the intervals drawn with `newdata`.
#' @param ... Further graphical parameters passed to [plot.default()]
#'   (such as `main`, `xlab` or `col`; they replace a view's own titles).
#'   Other names are an error of class `kandu_error_argument`.
#' @return `x`, invisibly; with `newdata`, the intervals drawn (the data
#'   frame of `predict(x, newdata, interval = "prediction", level = )`),
#'   invisibly.
#' @seealso [kandu()], [kandu_control()]
#' @examples
#' fit <- kandu(mpg ~ wt + hp, data = mtcars,
#'              control = kandu_control(trace = TRUE))
#' op <- par(mfrow = c(1, 3))
#' plot(fit)
#' par(op)
#' @export
plot.kandu <- function(x, which = NULL, ask = NULL, newdata = NULL, level = 0.9, ...) {
  check_object(x, "x")
  check_graphical_dots(..., own = c("which", "ask", "newdata", "level"))
  # ---- prediction intervals: R/intervals.R ----
  if (!is.null(newdata)) return(invisible(plot_intervals(x, newdata, level, ...)))
  plot_views(x, which, ask, traced = length(x$solver$delta_history) > 0L, ...)
}

#' @rdname plot.kandu
#' @export
plot.kandu_local <- function(x, which = NULL, ask = NULL, newdata = NULL, level = 0.9, ...) {
  check_object(x, "x")
  check_graphical_dots(..., own = c("which", "ask", "newdata", "level"))
  # ---- prediction intervals (within parts): R/intervals.R ----
  if (!is.null(newdata)) return(invisible(plot_intervals(x, newdata, level, ...)))
  # Each part has a solver of its own, so there is no one convergence to
  # draw; a part's is drawn by plot() of that part when the parts were
  # fitted with a trace.
  traced_parts <- length(x$parts) > 0L && length(x$parts[[1L]]$solver$delta_history) > 0L
  plot_views(x, which, ask, traced = FALSE, ...,
             untraced = paste0("`which = 3` is not available for a local model: each part has ",
                               "its own solver; ",
                               if (traced_parts) "draw a part's convergence with " else
                                 "fit with control = kandu_control(trace = TRUE) and draw a part's with ",
                               "plot(x$parts[[j]], which = 3)"))
}

# The views of plot() for any fit with `y`, `fitted.values`, `eps` and
# `diagnostics`; the third needs the solver's trace.
plot_views <- function(x, which, ask, traced, ...,
                       untraced = paste0("`which = 3` needs the solver's trace: fit with ",
                                         "control = kandu_control(trace = TRUE)")) {
  if (is.null(which)) which <- if (traced) 1:3 else 1:2
  if (!is.numeric(which) || length(which) == 0L || anyNA(which) || !all(which %in% 1:3)) {
    kandu_abort(sprintf("`which` must be a subset of 1:3, not %s", describe_value(which)),
                "which")
  }
  if (3 %in% which && !traced) kandu_abort(untraced, "which")
  if (!is.null(ask)) check_flag(ask, "ask")
  if (is.null(ask)) {
    ask <- length(which) > 1L && grDevices::dev.interactive() &&
      prod(graphics::par("mfrow")) < length(which)
  }
  if (ask) {
    old <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old))
  }
  for (w in which) {
    switch(w, plot_observed_fitted(x, ...), plot_relative_residuals(x, ...),
           plot_convergence(x, ...))
  }
  invisible(x)
}

# The names plot() hands on to plot.default(): the graphical parameters
# of par() and the arguments of plot.default() and of what it passes `...`
# to. Any other name in `...` of a plot method is refused, so that a
# misspelt argument of the method (`whihc`) is not drawn with a warning
# per view; a name near one of the method's `own` arguments is suggested.
check_graphical_dots <- function(..., own) {
  if (...length() == 0L) return(invisible(NULL))
  graphical <- setdiff(unique(c(
    get(".Pars", envir = asNamespace("graphics")),
    names(formals(graphics::plot.default)), names(formals(graphics::plot.window)),
    names(formals(graphics::plot.xy)), names(formals(graphics::title)),
    names(formals(graphics::axis)), names(formals(graphics::box)))), c("...", "x", "y"))
  nms <- names(substitute(list(...)))[-1L]
  nms <- setdiff(nms[!is.na(nms) & nzchar(nms)], graphical)
  near <- vapply(nms, function(nm) {
    d <- utils::adist(nm, own, ignore.case = TRUE)[1L, ]
    if (min(d) <= 2) own[which.min(d)] else NA_character_
  }, "")
  check_dots(..., aliases = near[!is.na(near)], allowed = graphical)
}

# plot() of a view's frame: the view's own settings (`view`: log axes,
# titles, limits) unless the caller's graphical parameters give their own.
plot_frame <- function(x, y, view, ...) {
  dots <- list(...)
  do.call(graphics::plot, c(list(x, y), view[setdiff(names(view), names(dots))], dots))
}

# The rows views 1 and 2 draw: those fitted (weight > 0) with a fitted
# value > 0, for the log axes.
drawn_rows <- function(x) {
  f <- x$fitted.values
  kept <- if (is.null(x$weights)) rep(TRUE, length(f)) else x$weights > 0
  list(pos = kept & f > 0, kept = kept)
}

# A note above a view on the rows it leaves out.
note_left_out <- function(rows) {
  notes <- c(if (any(!rows$kept)) sprintf("%d rows of weight 0", sum(!rows$kept)),
             if (any(rows$kept & !rows$pos))
               sprintf("%d non-positive fitted values", sum(rows$kept & !rows$pos)))
  if (length(notes)) {
    graphics::mtext(sprintf("%s not shown", paste(notes, collapse = " and ")),
                    side = 3, line = 0.2, cex = 0.7)
  }
}

# ---- the three views -------------------------------------------------------

plot_observed_fitted <- function(x, ...) {
  y <- x$y
  f <- x$fitted.values
  e <- x$eps / 100
  inside <- in_tube(x$y, x$fitted.values, x$eps)
  rows <- drawn_rows(x)
  pos <- rows$pos
  lim <- range(c(y[rows$kept], f[pos]))
  plot_frame(f[pos], y[pos], list(log = "xy", xlim = lim, ylim = lim, type = "n",
                                  xlab = "fitted", ylab = "observed",
                                  main = "Observed vs fitted"), ...)
  # Observed y is inside its tube when f / (1 + e) <= y <= f / (1 - e).
  grid_f <- exp(seq(log(lim[1L]) - 1, log(lim[2L]) + 1, length.out = 200))
  upper <- if (e < 1) grid_f / (1 - e) else rep(lim[2L] * 10, length(grid_f))
  graphics::polygon(c(grid_f, rev(grid_f)), c(grid_f / (1 + e), rev(upper)),
                    col = grDevices::adjustcolor("steelblue", 0.2), border = NA)
  graphics::abline(0, 1, col = "steelblue", lwd = 1.5, untf = FALSE)
  graphics::points(f[pos & inside], y[pos & inside], pch = 16, cex = 0.5,
                   col = grDevices::adjustcolor("grey20", 0.6))
  graphics::points(f[pos & !inside], y[pos & !inside], pch = 16, cex = 0.6,
                   col = grDevices::adjustcolor("darkorange3", 0.8))
  graphics::legend("topleft", bty = "n", cex = 0.85,
                   legend = c(sprintf("tube +-%s%%", format(x$eps)),
                              sprintf("inside (%.1f%%)", 100 * x$diagnostics$coverage),
                              sprintf("outside (%.1f%%)", 100 * (1 - x$diagnostics$coverage))),
                   pch = c(15, 16, 16),
                   col = c(grDevices::adjustcolor("steelblue", 0.4), "grey20", "darkorange3"))
  note_left_out(rows)
}

plot_relative_residuals <- function(x, ...) {
  f <- x$fitted.values
  r <- relative_residual(x$y, f, 100)
  inside <- in_tube(x$y, x$fitted.values, x$eps)
  rows <- drawn_rows(x)
  pos <- rows$pos
  plot_frame(f[pos], r[pos], list(log = "x", type = "n", xlab = "fitted",
                                  ylab = "residual, % of observed",
                                  main = "Relative residuals"), ...)
  graphics::rect(graphics::par("usr")[1L] - 1, -x$eps, 10^graphics::par("usr")[2L] * 10, x$eps,
                 col = grDevices::adjustcolor("steelblue", 0.2), border = NA)
  graphics::abline(h = 0, col = "steelblue", lwd = 1.5)
  graphics::abline(h = c(-1, 1) * x$eps, col = "steelblue", lty = 2)
  graphics::points(f[pos & inside], r[pos & inside], pch = 16, cex = 0.5,
                   col = grDevices::adjustcolor("grey20", 0.6))
  graphics::points(f[pos & !inside], r[pos & !inside], pch = 16, cex = 0.6,
                   col = grDevices::adjustcolor("darkorange3", 0.8))
  graphics::legend("topright", bty = "n", cex = 0.85,
                   legend = sprintf("MAPE %.2f%%", x$diagnostics$mape))
  note_left_out(rows)
}

plot_convergence <- function(x, ...) {
  d <- abs(x$solver$delta_history)
  a <- x$solver$active_history
  pass <- seq_along(d)
  # The working-set solver traces once per set and never freezes.
  sets <- identical(x$solver$method, "working-set")
  tol_band <- x$control$tol * range(x$y)
  ok <- d > 0
  ylim <- range(c(d[ok], tol_band))
  op <- graphics::par(mar = pmax(graphics::par("mar"), c(5.1, 4.1, 4.1, 4.6)))
  on.exit(graphics::par(op))
  ended <- if (isTRUE(x$solver$converged)) "converged" else "not converged"
  plot_frame(pass[ok], d[ok], list(
    log = "y", type = "n", ylim = ylim,
    xlab = if (sets) "working set" else "pass",
    ylab = "|delta| (gap of the maximal violating pair)",
    main = if (sets) {
      sprintf("Convergence (%s after %d passes in %d working sets)", ended,
              x$solver$iterations, as.integer(x$solver$working_sets))
    } else {
      sprintf("Convergence (%s after %d passes)", ended, x$solver$iterations)
    }), ...)
  usr <- graphics::par("usr")
  graphics::rect(usr[1L], tol_band[1L], usr[2L], tol_band[2L],
                 col = grDevices::adjustcolor("forestgreen", 0.15), border = NA)
  graphics::abline(h = x$control$tol * mean(x$y), col = "forestgreen", lty = 2)
  graphics::lines(pass[ok], d[ok], col = "grey20", type = if (sets) "o" else "l",
                  pch = 16, cex = 0.6)
  keys <- c("|delta|", "stopping threshold tol * y, range over the targets", "tol * mean(y)")
  cols <- c("grey20", grDevices::adjustcolor("forestgreen", 0.3), "forestgreen")
  if (!sets) {
    graphics::par(new = TRUE)
    graphics::plot(pass, a, type = "s", col = "darkorange3", axes = FALSE, xlab = "", ylab = "",
                   ylim = c(0, 2 * x$n))
    graphics::axis(4, col.axis = "darkorange3")
    graphics::mtext("active coefficients", side = 4, line = 2.5, col = "darkorange3", cex = 0.9)
    keys <- c(keys, "active coefficients (right axis)")
    cols <- c(cols, "darkorange3")
  }
  graphics::legend("bottomleft", bty = "o", box.col = "grey80", cex = 0.8, bg = "white",
                   legend = keys, col = cols, lty = c(1, NA, 2, 1)[seq_along(keys)],
                   pch = c(NA, 15, NA, NA)[seq_along(keys)], pt.cex = 2)
}

