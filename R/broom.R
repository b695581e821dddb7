# Tidiers for broom: glance(), augment() and tidy() of fits, tidy() of
# tuning results, registered on the generics package when it loads.

#' Tidy summaries of kandu fits (broom)
#'
#' Methods for the generics `glance()`, `augment()` and `tidy()` that
#' \pkg{broom} and the tidymodels packages use. kandu depends on neither
#' broom nor generics: the methods are registered when the \pkg{generics}
#' package is loaded (which `library(broom)` does), so `broom::glance(fit)`
#' works without further steps.
#'
#' \describe{
#'   \item{`glance()`}{one row: the number of training rows `nobs` (as
#'     `nobs()`: rows of weight 0 not counted), the
#'     number of support vectors `n_sv`, `C`, whether it was `"auto"`
#'     (`C_auto`), `eps` (percent), the `kernel` type and its parameters
#'     (`sigma` and `gamma` for the RBF kernel, `degree` and `offset` for
#'     the polynomial one; `NA` where they do not apply), whether the fit
#'     had case weights (`weighted`), the intercept
#'     `b`, whether the solver `converged`, its `passes`, the training
#'     `mape` (percent) and the tube `coverage` (a share).}
#'   \item{`augment()`}{the data with the columns `.fitted` (predictions),
#'     `.resid` (\eqn{y - f}), `.rel_resid` (\eqn{(y - f) / y}) and
#'     `.in_tube` (whether \eqn{|y - f| \le y\,\epsilon/100}). Without
#'     `newdata`, the training rows: `data` if given (the data frame the
#'     fit was made from, with all its columns; rows that `na.action`
#'     dropped get `NA`), otherwise the fit's model frame (see
#'     [model.frame.kandu()]), or for a fit from a matrix the target `y`
#'     alone. With `newdata`, its rows and predictions; the residual columns
#'     come only when `newdata` holds the response of a formula fit. Row
#'     names become a first column `.rownames`. With `interval =
#'     "prediction"` (and `newdata`), the conformal interval at level
#'     `conf.level` adds `.lower` and `.upper` (see [kandu_intervals]).}
#'   \item{`tidy()`}{one row per support vector: its training `row`, the
#'     row's `name` (the row name, or the number), the `coefficient`
#'     \eqn{\alpha_i - \alpha^*_i}, the dual coefficients `alpha` and
#'     `alpha_star`, `at_bound`, whether the coefficient sits at its
#'     box bound \eqn{100 C w_i / y_i}, and its case `weight` \eqn{w_i}
#'     (1 without weights).}
#' }
#'
#' For a local model of [kandu_divide()], `glance()` gives the same row
#' with `k`, the number of parts, after `nobs` (`b`, `converged` and
#' `passes` are those of all parts: `NA`, all converged, the most passes),
#' `augment()` adds `.part`, the part of each row, and `tidy()` adds a
#' column `part` and gives each support vector's `row` in the training
#' data.
#'
#' For a [kandu_tune()] result, `tidy()` gives the grid: its `results`,
#' one row per grid point with the held-out scores, and a column `best`
#' marking the point that was chosen. `glance()` gives one row: `nobs`,
#' the `rule` and `metric`, the number of grid `points` and of `members`
#' averaged (1 for a single point), the chosen point (the heaviest member):
#' its kernel parameters (`sigma`, `degree`, `offset`), `eps`, `C` and its
#' cross-validated `mape`, `mape_se`, `coverage` and `rmse`; the nested
#' check of an average (`gain`, `gain_se`, `NA` otherwise), whether the
#' refit `converged`, and the seconds of the whole search (`seconds`).
#' `augment()` works as for a fit, with the result's predictions (the
#' weighted average of the members' refits under the default rule) and
#' its CV+ intervals; `.in_tube` refers to the chosen point's tube and is
#' left out for an average of several tubes.
#'
#' The results are tibbles when the \pkg{tibble} package is installed (as
#' it is with broom), data frames otherwise.
#'
#' @usage
#' \method{glance}{kandu}(x, ...)
#'
#' \method{augment}{kandu}(x, data = NULL, newdata = NULL,
#'   interval = c("none", "prediction"), conf.level = 0.9, ...)
#'
#' \method{tidy}{kandu}(x, ...)
#'
#' \method{tidy}{kandu_tune}(x, ...)
#'
#' \method{glance}{kandu_tune}(x, ...)
#'
#' \method{augment}{kandu_tune}(x, data = NULL, newdata = NULL,
#'   interval = c("none", "prediction"), conf.level = 0.9, ...)
#'
#' \method{glance}{kandu_local}(x, ...)
#'
#' \method{augment}{kandu_local}(x, data = NULL, newdata = NULL, ...)
#'
#' \method{tidy}{kandu_local}(x, ...)
#' @param x A `kandu` fit, a local model of [kandu_divide()], or a
#'   `kandu_tune` result (with its refit, for `augment()`).
#' @param data For `augment()`, the data frame the fit was made from, or
#'   `NULL` (see Details).
#' @param newdata For `augment()`, new rows to predict, as for
#'   [predict.kandu()].
#' @param interval,conf.level For `augment()`: `"prediction"` adds the
#'   conformal interval at level `conf.level` as `.lower` and `.upper`
#'   (a calibrated fit or a tuning result, and `newdata`, needed).
#' @param ... Not used; any argument given here is an error that names it.
#' @return A tibble (or data frame), see Details.
#' @seealso [kandu()], [predict.kandu()], [kandu_tune()]
#' @name kandu_tidiers
#' @examples
#' fit <- kandu(mpg ~ wt + hp, data = mtcars)
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   generics::glance(fit)
#'   head(generics::augment(fit, data = mtcars))
#'   head(generics::tidy(fit))
#' }
NULL

#' @rdname kandu_tidiers
#' @usage NULL
glance.kandu <- function(x, ...) {
  check_object(x, "x")
  check_dots(...)
  as_tidy_table(glance_row(x, n_sv = length(x$coefs), b = x$b,
                           converged = isTRUE(x$solver$converged),
                           passes = x$solver$iterations))
}

#' @rdname kandu_tidiers
#' @usage NULL
glance.kandu_local <- function(x, ...) {
  check_object(x, "x")
  check_dots(...)
  row <- glance_row(x, n_sv = sum(x$part_table$sv), b = NA_real_,
                    converged = all(x$part_table$converged),
                    passes = as.integer(max(x$part_table$passes)))
  as_tidy_table(cbind(row[1L], k = x$k, row[-1L]))
}

# The one row of glance() for a fit or a local model.
glance_row <- function(x, n_sv, b, converged, passes) {
  k <- kernel_params(x$kernel)
  data.frame(
    nobs = rows_fitted(x), n_sv = n_sv, C = x$C, C_auto = isTRUE(x$C_auto), eps = x$eps,
    kernel = x$kernel$type, sigma = k$sigma, gamma = k$gamma, degree = k$degree,
    offset = k$offset, weighted = !is.null(x$weights), b = b, converged = converged,
    passes = passes,
    mape = x$diagnostics$mape, coverage = x$diagnostics$coverage,
    stringsAsFactors = FALSE
  )
}

#' @rdname kandu_tidiers
#' @usage NULL
augment.kandu <- function(x, data = NULL, newdata = NULL, interval = c("none", "prediction"),
                          conf.level = 0.9, ...) {
  check_object(x, "x")
  check_dots(..., hints = predict_hints)
  # ---- prediction intervals: R/intervals.R ----
  interval <- check_interval(interval)
  out <- augment_rows(x, data, newdata)
  if (interval == "prediction") {
    p <- predict_interval_kandu(x, newdata, check_level(conf.level, "conf.level"), FALSE)
    out$.lower <- p$lwr
    out$.upper <- p$upr
  }
  as_tidy_table(out)
}

#' @rdname kandu_tidiers
#' @usage NULL
augment.kandu_local <- function(x, data = NULL, newdata = NULL, ...) {
  check_object(x, "x")
  check_dots(..., hints = predict_hints)
  out <- augment_rows(x, data, newdata)
  part <- if (is.null(newdata)) x$assignment else
    stats::predict(x, newdata, type = "part")
  if (is.null(newdata) && nrow(out) != length(part)) part <- pad_dropped(part, x$na.action)
  out$.part <- unname(as.integer(part))
  as_tidy_table(out)
}

#' @rdname kandu_tidiers
#' @usage NULL
glance.kandu_tune <- function(x, ...) {
  check_object(x, "x")
  check_dots(...)
  b <- x$best
  fit <- x$fit
  ens <- x$ensemble
  as_tidy_table(data.frame(
    nobs = nobs.kandu_tune(x), rule = x$rule, metric = x$metric, points = nrow(x$results),
    members = if (is.null(ens)) 1L else nrow(ens$members), kernel = x$kernel$type,
    sigma = b$sigma, degree = if (is.null(b$degree)) NA_real_ else b$degree,
    offset = if (is.null(b$offset)) NA_real_ else b$offset, eps = b$eps, C = b$C,
    mape = b$mape, mape_se = b$mape_se, coverage = b$coverage, rmse = b$rmse,
    gain = if (is.null(ens)) NA_real_ else ens$gain,
    gain_se = if (is.null(ens)) NA_real_ else ens$gain_se,
    converged = if (is.null(fit)) NA else isTRUE(fit$solver$converged),
    seconds = x$time[["total"]], stringsAsFactors = FALSE
  ))
}

#' @rdname kandu_tidiers
#' @usage NULL
augment.kandu_tune <- function(x, data = NULL, newdata = NULL,
                               interval = c("none", "prediction"), conf.level = 0.9, ...) {
  check_object(x, "x")
  check_dots(..., hints = predict_hints)
  interval <- check_interval(interval)
  fit <- tune_refit(x, "augment")
  average <- !is.null(x$ensemble_fits)
  if (average) fit$fitted.values[] <- ensemble_fitted(x)  # tune-rules
  one_tube <- !average || length(unique(x$ensemble$members$eps)) == 1L
  out <- augment_rows(fit, data, newdata, predict_new = function(nd) stats::predict(x, nd),
                      tube = one_tube)
  if (interval == "prediction") {
    p <- predict_interval_tune(x, newdata, check_level(conf.level, "conf.level"), FALSE)
    out$.lower <- p$lwr
    out$.upper <- p$upr
  }
  as_tidy_table(out)
}

# The rows of augment() for a fit or a local model, as a data frame:
# `predict_new(newdata)` gives the predictions of new rows, the fit's
# `fitted.values` those of the training rows; `tube = FALSE` leaves out
# `.in_tube`.
augment_rows <- function(x, data, newdata, predict_new = function(nd) stats::predict(x, nd),
                         tube = TRUE) {
  if (!is.null(newdata)) {
    f <- predict_new(newdata)
    out <- newdata_frame(x, newdata)
    y <- response_of(x, out)
  } else {
    f <- x$fitted.values
    y <- x$y
    if (is.null(data)) {
      out <- if (is.null(x$terms)) data.frame(y = y) else stats::model.frame(x)
    } else {
      out <- as.data.frame(data, optional = TRUE)
      dropped <- if (inherits(x$na.action, c("omit", "exclude"))) length(x$na.action) else 0L
      if (nrow(out) == x$n + dropped && dropped > 0L) {
        # Put the rows na.action dropped back as NA, as na.exclude does.
        f <- pad_dropped(f, x$na.action)
        y <- pad_dropped(y, x$na.action)
      } else if (nrow(out) != x$n) {
        kandu_abort(sprintf(paste0("`data` must hold the %d rows the model was fitted on%s, ",
                                   "not %d"), x$n,
                            if (dropped > 0L) sprintf(" (or %d with the rows dropped for NA)",
                                                      x$n + dropped) else "",
                            nrow(out)), "data")
      }
    }
  }
  # Row names do not survive a tibble; keep them as broom does.
  if (.row_names_info(out) > 0L) {
    out <- cbind(data.frame(.rownames = rownames(out), stringsAsFactors = FALSE), out)
  }
  out$.fitted <- unname(f)
  if (!is.null(y)) {
    out$.resid <- unname(y - f)
    out$.rel_resid <- unname(relative_residual(y, f))
    if (tube) out$.in_tube <- unname(in_tube(y, f, x$eps))
  }
  out
}

#' @rdname kandu_tidiers
#' @usage NULL
tidy.kandu <- function(x, ...) {
  check_object(x, "x")
  check_dots(...)
  sv <- x$sv_index
  box <- box_bounds(x$C, x$y[sv], x$weights[sv])
  a <- x$alpha[sv]
  as_ <- x$alpha_star[sv]
  nm <- names(x$coefs)
  as_tidy_table(data.frame(
    row = sv,
    name = if (is.null(nm)) as.character(sv) else nm,
    coefficient = unname(x$coefs), alpha = a, alpha_star = as_,
    # the same margin as summary()'s count of coefficients at the bound
    at_bound = a >= box - 1e-10 * box | as_ >= box - 1e-10 * box,
    weight = if (is.null(x$weights)) rep(1, length(sv)) else x$weights[sv],
    stringsAsFactors = FALSE
  ))
}

#' @rdname kandu_tidiers
#' @usage NULL
tidy.kandu_local <- function(x, ...) {
  check_object(x, "x")
  check_dots(...)
  names_all <- names(x$fitted.values)
  parts <- lapply(seq_along(x$parts), function(j) {
    t <- tidy.kandu(x$parts[[j]])
    rows <- which(x$assignment == j)[t$row]
    t$row <- rows
    t$name <- if (is.null(names_all)) as.character(rows) else names_all[rows]
    cbind(part = j, as.data.frame(t))
  })
  as_tidy_table(do.call(rbind, parts))
}

#' @rdname kandu_tidiers
#' @usage NULL
tidy.kandu_tune <- function(x, ...) {
  check_object(x, "x")
  check_dots(...)
  res <- x$results
  res$best <- same_point(res, x$best)
  rownames(res) <- NULL
  as_tidy_table(res)
}

# ---- internal helpers ------------------------------------------------------

# New rows that predict() took, as a data frame with one row per prediction
# and a name for every column: a tibble refuses empty names, and a vector's
# values must not become names. Unnamed columns are named as predict() reads
# them: the training columns of a matrix fit (V1, V2, ... when those had no
# names either), and for a fit on a kernel matrix K1, K2, ... after the
# training rows the kernel is taken with.
newdata_frame <- function(x, newdata) {
  if (is.data.frame(newdata)) return(newdata)
  if (is.list(newdata)) return(as.data.frame(newdata, optional = TRUE))
  if (is.null(dim(newdata))) {
    if (is.null(x$terms) && identical(as.integer(x$n_features), 1L)) {
      # A fit on one column takes a vector as one row per value.
      newdata <- matrix(newdata, ncol = 1L, dimnames = list(names(newdata), NULL))
    } else if (!is.null(names(newdata)) && all(names(newdata) != "")) {
      return(as.data.frame(as.list(newdata), optional = TRUE))
    } else {
      newdata <- matrix(newdata, nrow = 1L)
    }
  }
  out <- as.data.frame(newdata, optional = TRUE)
  nm <- names(out)
  if (is.null(nm)) nm <- rep("", ncol(out))
  blank <- is.na(nm) | nm == ""
  if (any(blank)) {
    given <- if (identical(x$kernel$type, "precomputed")) {
      paste0("K", if (ncol(out) == x$n) seq_len(x$n) else x$sv_index)
    } else {
      train <- feature_names(x)
      if (length(train) == ncol(out)) train else paste0("V", seq_len(ncol(out)))
    }
    nm[blank] <- given[blank]
    names(out) <- make.unique(nm)
  }
  out
}

as_tidy_table <- function(df) {
  rownames(df) <- NULL
  if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(df) else df
}

# The response of a formula fit evaluated on new rows, or NULL when the
# rows do not hold it (or the fit has no formula).
response_of <- function(fit, data) {
  if (is.null(fit$terms) || attr(fit$terms, "response") == 0L) return(NULL)
  lhs <- attr(fit$terms, "variables")[[2L]]
  y <- tryCatch(eval(lhs, data, environment(fit$terms)), error = function(e) NULL)
  if (!is.numeric(y) || length(y) != nrow(data)) return(NULL)
  as.double(y)
}

# A vector over the kept rows, spread over all rows with NA where
# na.action dropped one.
pad_dropped <- function(v, omitted) {
  out <- rep(NA_real_, length(v) + length(omitted))
  out[-omitted] <- v
  out
}

# Registers `fun` as the method of `generic` for `class` in the namespace
# of `package` as soon as that package is loaded, and at once if it
# already is: the usual way to offer methods for another package's
# generics without importing it.
register_s3_when_loaded <- function(package, generic, class, fun) {
  register <- function(...) {
    ns <- asNamespace(package)
    if (exists(generic, envir = ns, inherits = FALSE)) {
      registerS3method(generic, class, fun, envir = ns)
    }
  }
  setHook(packageEvent(package, "onLoad"), register)
  if (isNamespaceLoaded(package)) register()
  invisible()
}

register_tidiers <- function() {
  register_s3_when_loaded("generics", "glance", "kandu", glance.kandu)
  register_s3_when_loaded("generics", "augment", "kandu", augment.kandu)
  register_s3_when_loaded("generics", "tidy", "kandu", tidy.kandu)
  register_s3_when_loaded("generics", "tidy", "kandu_tune", tidy.kandu_tune)
  register_s3_when_loaded("generics", "glance", "kandu_tune", glance.kandu_tune)
  register_s3_when_loaded("generics", "augment", "kandu_tune", augment.kandu_tune)
  register_s3_when_loaded("generics", "glance", "kandu_local", glance.kandu_local)
  register_s3_when_loaded("generics", "augment", "kandu_local", augment.kandu_local)
  register_s3_when_loaded("generics", "tidy", "kandu_local", tidy.kandu_local)
}
