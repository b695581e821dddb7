#' Methods for divide-and-conquer fits
#'
#' Print, summarise and predict from a result of [kandu_divide()].
#'
#' `print()` shows the number of parts (and how many were asked for), the
#' rows, passes and seconds per part (smallest, median, largest) and the
#' time of each phase; `summary()` adds the table of all parts. For an
#' `"exact"` fit both show the [kandu()] fit first, then the parts and the
#' passes of the global fit from their start.
#'
#' `fitted()` of a local model gives every training row the value of the
#' part that fitted it (with `partition = "kmeans"` also the part it is
#' routed to; random parts route rows by their means, so `predict()` of the
#' training rows differs from `fitted()` for many of them), and
#' `residuals()` the residuals against it. `coef()` gives a list with the
#' coefficients of each part's fit (its intercept and support vectors, named
#' by their rows within the part). For a model fitted with a formula,
#' `formula()`, `model.frame()` and `model.matrix()` work as for a fit (the
#' matrix without an `(Intercept)` column); for one fitted on a matrix they
#' stop with an error. [plot.kandu()] draws the first two views
#' of a fit for a local model too, and with \pkg{broom} loaded `glance()`,
#' `augment()` (with the part of each row in `.part`) and `tidy()` (one row
#' per support vector, with its part and its row in the training data) work
#' as for a fit (see [kandu_tidiers]).
#'
#' @param x,object,formula A `kandu_local` or `kandu_exact` result of
#'   [kandu_divide()] (or, for the print methods of summaries, its summary).
#' @param digits Significant digits to print.
#' @param ... Unused.
#' @return `print()` returns its argument invisibly; `summary()` an object
#'   of class `summary.kandu_local` or `summary.kandu_exact`; `fitted()` a
#'   numeric vector; `nobs()` the number of training rows.
#' @seealso [kandu_divide()], [predict.kandu_local()]
#' @examples
#' d <- data.frame(x1 = runif(200), x2 = runif(200))
#' d$y <- exp(1 + 2 * d$x1 - d$x2)
#' set.seed(2)
#' loc <- kandu_divide(y ~ x1 + x2, data = d, k = 2)
#' summary(loc)
#' head(fitted(loc))
#' @name kandu_local_methods
NULL

#' Predictions from a local divide-and-conquer model
#'
#' Routes each new row to the part of its nearest centre (in the scaled
#' feature space, ties to the lower centre) and evaluates that part's fit.
#' `newdata` is built as for [predict.kandu()]: the formula's variables for
#' a formula fit, the training columns otherwise (matched by name when both
#' have names; a named matrix that lacks a training column is an error).
#'
#' @param object A `kandu_local` result of [kandu_divide()].
#' @param newdata New rows; missing or `NULL` gives the fitted values (for
#'   `type = "part"` the part that fitted each training row, NA for rows of
#'   weight 0).
#' @param type `"response"` (the default) for the predictions, `"part"` for
#'   the part each row is routed to.
#' @param interval,level,symmetric `interval = "prediction"` gives
#'   conformal prediction intervals (a data frame `fit`, `lwr`, `upr`), as
#'   for [predict.kandu()]; see [kandu_intervals].
#' @param scope For intervals: `"part"` (the default) calibrates each new
#'   row within its part, `"global"` over all calibration rows (only after
#'   [kandu_calibrate()]).
#' @param ... Unused.
#' @return A numeric vector (for `"part"` an integer vector) with one value
#'   per row of `newdata`, named by its row names. Rows with a missing or
#'   non-finite feature get `NA`.
#' @seealso [kandu_divide()], [predict.kandu()]
#' @examples
#' d <- data.frame(x1 = runif(200), x2 = runif(200))
#' d$y <- exp(1 + 2 * d$x1 - d$x2)
#' set.seed(3)
#' loc <- kandu_divide(y ~ x1 + x2, data = d, k = 2)
#' new <- data.frame(x1 = c(0.1, 0.9), x2 = c(0.5, 0.5))
#' predict(loc, new)
#' predict(loc, new, type = "part")
#' @export
predict.kandu_local <- function(object, newdata = NULL, type = c("response", "part"), ...,
                                interval = c("none", "prediction"), level = 0.9,
                                symmetric = FALSE, scope = c("part", "global")) {
  check_object(object)
  check_dots(..., aliases = newdata_aliases, hints = predict_hints)
  type <- check_choice(type, "type", c("response", "part"))
  # ---- prediction intervals: R/intervals.R ----
  if (check_interval(interval) == "prediction") {
    if (type == "part") {
      kandu_abort(paste0("`type = \"part\"` gives the part of each row, which has no interval: ",
                         "leave out `interval` for the parts, or `type` for the intervals"),
                  "type")
    }
    return(predict_interval_local(object, newdata, level, symmetric, scope))
  }
  if (is.null(newdata)) {
    if (type == "part") {
      # One value per training row, named and padded as fitted() is.
      part <- object$assignment
      names(part) <- names(object$fitted.values)
      return(stats::napredict(object$na.action, part))
    }
    return(stats::fitted(object))
  }
  X <- new_feature_matrix(object, newdata)
  ok <- rowSums(!is.finite(X)) == 0
  part <- rep(NA_integer_, nrow(X))
  Xs <- apply_scaling(X[ok, , drop = FALSE], object$scaling)
  part[ok] <- object$centre_part[nearest_centre(Xs, object$centres)]
  if (type == "part") {
    names(part) <- rownames(X)
    return(part)
  }
  out <- rep(NA_real_, nrow(X))
  names(out) <- rownames(X)
  # The parts run through the plan (R/divide-batch.R).
  out[ok] <- predict_parts(object, Xs, part[ok])
  out
}

#' @rdname kandu_local_methods
#' @export
print.kandu_local <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_object(x, "x")
  print_heading(sprintf("Relative-tube support vector regression, local fits of %d parts (kandu)",
                        x$k), x$call)
  cat("\nKernel:  ", format(x$kernel), "\n", sep = "")
  cat(sprintf("C = %s%s, eps = %s%%, tol = %s\n",
              format(x$C, digits = digits), if (isTRUE(x$C_auto)) " (\"auto\")" else "",
              format(x$eps, digits = digits), format(x$control$tol, digits = digits)))
  print_parts_overview(x$n, x$k, x$k_requested, x$partition, x$part_table, x$time,
                       x$workers, x$weights)
  cat(sprintf("Training MAPE: %s%%, tube coverage: %.1f%% (each row by its part's fit)\n",
              format(x$diagnostics$mape, digits = digits), 100 * x$diagnostics$coverage))
  invisible(x)
}

#' @rdname kandu_local_methods
#' @export
summary.kandu_local <- function(object, ...) {
  check_object(object)
  structure(list(model = object), class = "summary.kandu_local")
}

#' @rdname kandu_local_methods
#' @export
print.summary.kandu_local <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print(x$model, digits = digits)
  print_part_table(x$model$part_table)
  invisible(x)
}

#' @rdname kandu_local_methods
#' @export
fitted.kandu_local <- function(object, ...) {
  check_object(object)
  stats::napredict(object$na.action, object$fitted.values)
}

#' @rdname kandu_local_methods
#' @export
nobs.kandu_local <- function(object, ...) rows_fitted(check_object(object))

#' @rdname kandu_local_methods
#' @param type For `residuals()`, as for a [kandu()] fit: `"response"`
#'   (`y - f`), `"relative"` (`(y - f) / y`) or `"percent"`.
#' @export
residuals.kandu_local <- function(object, type = c("response", "relative", "percent"), ...) {
  check_object(object)
  fit_residuals(object, check_choice(type, "type", c("response", "relative", "percent")))
}

#' @rdname kandu_local_methods
#' @export
coef.kandu_local <- function(object, ...) {
  check_object(object)
  # One set of coefficients per part, over the rows of that part.
  stats::setNames(lapply(object$parts, stats::coef), sprintf("part%d", seq_along(object$parts)))
}

#' @rdname kandu_local_methods
#' @export
model.frame.kandu_local <- function(formula, ...) model.frame.kandu(formula, ...)

#' @rdname kandu_local_methods
#' @export
formula.kandu_local <- function(x, ...) {
  check_object(x, "x")
  if (is.null(x$terms)) {
    kandu_abort("this local model was not fitted with a formula (it was fitted on a matrix)", "x")
  }
  stats::formula(x$terms)
}

#' @rdname kandu_local_methods
#' @export
model.matrix.kandu_local <- function(object, ...) model.matrix.kandu(object, ...)

#' @rdname kandu_local_methods
#' @export
print.kandu_exact <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  NextMethod()
  print_exact_overview(x$n, x$divide, x$weights)
  invisible(x)
}

#' @rdname kandu_local_methods
#' @export
summary.kandu_exact <- function(object, ...) {
  s <- NextMethod()
  s$divide <- object$divide
  # The parts hold the rows of weight > 0 only; print() of the summary says so.
  s$weights <- object$weights
  class(s) <- c("summary.kandu_exact", class(s))
  s
}

#' @rdname kandu_local_methods
#' @export
print.summary.kandu_exact <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  NextMethod()
  print_exact_overview(x$n, x$divide, x$weights)
  print_part_table(x$divide$part_table)
  invisible(x)
}

# ---- internal helpers ------------------------------------------------------

print_exact_overview <- function(n, divide, weights = NULL) {
  cat(sprintf("\nStarted from local fits of %d parts:\n", divide$k))
  print_parts_overview(n, divide$k, divide$k_requested, divide$partition, divide$part_table,
                       divide$time, divide$workers, weights)
  cat(sprintf("Global fit: %d passes from the local start (%.3g s)\n", divide$global_passes,
              divide$time[["global"]]))
}

print_parts_overview <- function(n, k, k_requested, partition, part_table, time, workers,
                                 weights = NULL) {
  span <- function(v, fmt) {
    paste(sprintf(fmt, c(min(v), stats::median(v), max(v))), collapse = " / ")
  }
  how <- if (partition == "kmeans") "k-means" else "random"
  left_out <- if (is.null(weights)) 0L else sum(weights == 0)
  cat(sprintf("Samples: %d in %d parts (%s%s)%s\n", n - left_out, k, how,
              if (k != k_requested) sprintf(", %d asked for, small parts merged", k_requested)
              else "",
              if (left_out > 0L) sprintf(", %d of weight 0 left out", left_out) else ""))
  cat(sprintf("Per part (min / median / max): rows %s, passes %s, seconds %s\n",
              span(part_table$rows, "%.0f"), span(part_table$passes, "%.0f"),
              span(part_table$seconds, "%.3g")))
  bad <- sum(!part_table$converged)
  if (bad > 0L) cat(sprintf("NOT converged: %d of %d parts\n", bad, k))
  cat(sprintf("Time: partition %.3g s, local fits %.3g s on %s worker%s (%.3g s summed over parts)\n",
              time[["partition"]], time[["local"]],
              if (is.na(workers)) "?" else format(workers), if (identical(workers, 1L)) "" else "s",
              sum(part_table$seconds)))
}

print_part_table <- function(part_table) {
  cat("\nParts:\n")
  tab <- part_table
  tab$seconds <- signif(tab$seconds, 3L)
  print(tab, row.names = FALSE)
}


