#' Predictions from a kandu fit
#'
#' Evaluates \eqn{f(x) = \sum_{i \in SV} (\alpha_i - \alpha^*_i) k(x_i, x) + b}
#' for new rows. Only the kernel between the new rows and the support vectors
#' is computed, in blocks of rows, so memory stays bounded for large
#' `newdata`, with the threads of the fit's `kandu_control(threads = )`
#' (see [kandu_storage]).
#'
#' For a formula fit, `newdata` is a data frame with the variables of the
#' formula (the response is not needed), also those used inside terms such
#' as `log(x)`: a variable it lacks is an error, not taken from where the
#' formula was written, unless what is found there is no column of rows (a
#' constant, a vector of breaks). Factors must take levels seen in
#' training. For a matrix fit, `newdata` is a matrix or data frame with the
#' training columns, picked by name when both have column names (so a data
#' frame may carry other columns, of any type). The training scaling is
#' applied.
#'
#' One row may also be given as a vector: a named vector (or list) with the
#' formula's variables for a formula fit; for a matrix fit with more than
#' one column, a vector with one value per training column (named as the
#' columns, or in their order). For a matrix fit with one column, a vector
#' holds one row per value.
#' For a fit from [kandu_fit_kernel()], `newdata` is the m x N kernel
#' between the new rows and the training rows (or the m x nSV kernel with
#' the support vectors), whose columns are taken by name when the fit's `K`
#' had row names and `newdata` has column names. One new row is a one-row
#' matrix, `K[2, , drop = FALSE]`: a vector `K[2, ]` has lost the shape and
#' is an error that says so.
#'
#' @param object A fit from [kandu()] or [kandu_fit_kernel()].
#' @param newdata New rows; missing or `NULL` gives the fitted values.
#' @param interval `"none"` (the default) for the predictions alone, or
#'   `"prediction"` for conformal prediction intervals, which need a
#'   calibrated fit (see [kandu_intervals]; without a calibration, an error
#'   of class `kandu_error_no_calibration`).
#' @param level Coverage of the intervals, in (0, 1); default 0.9.
#' @param symmetric For intervals: `FALSE` (the default) for ends from the
#'   signed relative errors, each at half the miss rate; `TRUE` for
#'   \eqn{f (1 \pm q)} (see [kandu_intervals]).
#' @param ... Not used; any argument given here is an error that names it
#'   (a misspelt `new_data =` would otherwise silently give the fitted
#'   values).
#' @return A numeric vector with one value per row of `newdata`, named by
#'   its row names. Rows with a missing or non-finite feature get `NA`.
#'   Rows whose kernel with the support vectors overflows (a polynomial or
#'   linear kernel on features far beyond the training data's) are an
#'   error naming `newdata`, not `NaN` or `Inf` predictions.
#'   With `interval = "prediction"`, a data frame with columns `fit`, `lwr`
#'   and `upr`, as [predict.lm()] gives.
#' @seealso [kandu()], [fitted.kandu()]
#' @examples
#' train <- mtcars[1:24, ]
#' test <- mtcars[25:32, ]
#' fit <- kandu(mpg ~ wt + hp + factor(cyl), data = train)
#' p <- predict(fit, test)
#' cbind(observed = test$mpg, predicted = round(p, 1))
#' # an incomplete row gives NA
#' test$hp[2] <- NA
#' predict(fit, test)[1:3]
#' # one row as a named vector
#' predict(fit, c(wt = 3, hp = 120, cyl = 6))
#' @export
predict.kandu <- function(object, newdata = NULL, ..., interval = c("none", "prediction"),
                          level = 0.9, symmetric = FALSE) {
  check_object(object)
  check_dots(..., aliases = newdata_aliases, hints = predict_hints)
  # ---- prediction intervals: R/intervals.R ----
  if (check_interval(interval) == "prediction") {
    return(predict_interval_kandu(object, newdata, level, symmetric))
  }
  if (is.null(newdata)) return(stats::fitted(object))
  if (object$kernel$type == "precomputed") return(predict_precomputed(object, newdata))
  with_memory_guard({
    X <- new_feature_matrix(object, newdata)
    out <- rep(NA_real_, nrow(X))
    names(out) <- rownames(X)
    ok <- rowSums(!is.finite(X)) == 0
    if (any(ok)) {
      Xs <- apply_scaling(X[ok, , drop = FALSE], object$scaling)
      out[ok] <- fit_expansion(object, Xs)
    }
    out
  }, sprintf("the prediction of %s", if (is.null(dim(newdata))) "the new rows" else
    sprintf("%d new rows", NROW(newdata))),
  rows = prediction_advice$rows, arg = prediction_advice$arg)
}

# ---- internal helpers ------------------------------------------------------

# Names a user may write for `newdata` by habit from other packages.
newdata_aliases <- c(new_data = "newdata", data = "newdata", x = "newdata", new = "newdata",
                     newx = "newdata")

# Arguments of predict.lm() and of broom's augment() that have no value
# here, with what to use instead.
no_standard_errors <- paste0("kandu gives no standard errors of the fit (its loss is no ",
                             "likelihood); for the uncertainty of a prediction use ",
                             "interval = \"prediction\" of a calibrated fit (kandu_calibrate())")
predict_hints <- c(
  se.fit = no_standard_errors, se_fit = no_standard_errors,
  type = "predictions are on the scale of y itself, there is no other `type`",
  na.action = paste0("rows of `newdata` with a missing feature are predicted as NA; to drop ",
                     "them, give na.omit(newdata)")
)

# The `interval` of predict() and augment(): a confidence interval of the
# fit needs standard errors, which it has not.
check_interval <- function(interval) {
  if (identical(interval, "confidence")) {
    kandu_abort(paste0("`interval` cannot be \"confidence\": ", no_standard_errors), "interval")
  }
  check_choice(interval, "interval", c("none", "prediction"))
}

# The training columns' names of a fit from a matrix (NULL without names).
feature_names <- function(object) {
  if (!is.null(object$feature_names)) object$feature_names else colnames(object$SV)
}

# The feature matrix of new rows, built the way the training matrix was.
new_feature_matrix <- function(object, newdata) {
  one_row_hint <- "; give one row as a one-row data frame, e.g. d[1, , drop = FALSE]"
  if (!is.null(object$terms)) {
    # One row as a named vector of the formula's variables.
    if (is.atomic(newdata) && is.null(dim(newdata)) && !is.null(names(newdata)) &&
        all(names(newdata) != "")) {
      newdata <- as.data.frame(as.list(newdata), optional = TRUE)
    }
    if (!is.data.frame(newdata) && !is.list(newdata)) {
      kandu_abort(sprintf("`newdata` must be a data frame for a formula fit, not %s%s",
                          describe_value(newdata), one_row_hint), "newdata")
    }
    tt <- stats::delete.response(object$terms)
    # model.frame() would take a variable that newdata lacks from where the
    # formula was written: the training column of that name, as a
    # plausible wrong prediction. Plain variables must be newdata's own;
    # so must those inside terms such as log(x) or poly(x, 2), unless what
    # is found elsewhere is no column of rows (a constant, a vector of
    # breaks).
    plain <- vapply(Filter(is.name, as.list(attr(tt, "variables"))[-1L]), as.character,
                    character(1))
    vars <- attr(tt, "predvars")
    if (is.null(vars)) vars <- attr(tt, "variables")
    rows <- if (is.data.frame(newdata)) nrow(newdata) else unique(lengths(newdata))
    lacking <- c(setdiff(plain, names(newdata)),
                 lacking_variables(setdiff(all.vars(vars), plain), newdata,
                                   environment(tt), rows = c(object$n, rows)))
    if (length(lacking) > 0L) {
      kandu_abort(sprintf("`newdata` lacks the variable%s %s of the model's formula%s",
                          if (length(lacking) == 1L) "" else "s",
                          backticked(lacking),
                          if (all(lacking %in% plain)) "" else
                            paste0(" (taken from where the formula was written, its values ",
                                   "would not be newdata's rows; a formula that names the ",
                                   "columns of a data frame, as `d$x`, takes no new rows: fit ",
                                   "with kandu(y ~ x, data = d))")),
                  "newdata")
    }
    check_new_levels(object$xlevels, newdata)
    held <- list()
    mf <- tryCatch({
      # Its warnings wait for the row check below (one says that the
      # variables found have other rows than newdata).
      mf <- withCallingHandlers(
        stats::model.frame(tt, newdata, na.action = stats::na.pass, xlev = object$xlevels),
        warning = function(w) {
          held[[length(held) + 1L]] <<- w
          invokeRestart("muffleWarning")
        })
      if (!is.null(cl <- attr(tt, "dataClasses"))) stats::.checkMFClasses(cl, mf)
      mf
    }, error = function(e) {
      stop_if_allocation(e, "the model frame of `newdata`", rows = prediction_advice$rows,
                         arg = prediction_advice$arg)
      kandu_abort(sprintf("`newdata` does not fit the model: %s", conditionMessage(e)),
                  "newdata")
    })
    if (is.data.frame(newdata) && nrow(mf) != nrow(newdata)) {
      kandu_abort(sprintf(paste0("the model's formula gives %d rows for the %d rows of ",
                                 "`newdata`: its variables do not all come from `newdata` ",
                                 "(as with `d$x` in a formula); fit with the data's column ",
                                 "names, e.g. kandu(y ~ x, data = d)"),
                          nrow(mf), nrow(newdata)), "newdata")
    }
    for (w in held) warning(w)
    X <- stats::model.matrix(tt, plain_integer64(mf), contrasts.arg = object$contrasts)
    X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
    # model.matrix drops rows whose factor is NA; put them back as NA rows.
    rn <- rownames(mf)
    if (nrow(X) != nrow(mf)) {
      full <- matrix(NA_real_, nrow(mf), ncol(X), dimnames = list(rn, colnames(X)))
      full[rownames(X), ] <- X
      X <- full
    }
    attr(X, "assign") <- NULL
    attr(X, "contrasts") <- NULL
    return(X)
  }
  train_names <- feature_names(object)
  p <- object$n_features
  # A named list is one row (or more) of named columns.
  if (is.list(newdata) && !is.data.frame(newdata) && !is.null(names(newdata)) &&
      all(names(newdata) != "")) {
    newdata <- as.data.frame(newdata, optional = TRUE)
  }
  # A data frame may hold other columns, of any type: take the training ones.
  if (is.data.frame(newdata) && !is.null(train_names) && all(train_names %in% names(newdata))) {
    newdata <- newdata[train_names]
  }
  if (is.atomic(newdata) && is.null(dim(newdata)) && p > 1L) {
    v <- newdata
    if (!is.null(names(v)) && !is.null(train_names) && all(train_names %in% names(v))) {
      v <- v[train_names]
    } else if (length(v) != p || (!is.null(names(v)) && !is.null(train_names))) {
      kandu_abort(sprintf(paste0("`newdata` must be a matrix or data frame with the %d columns ",
                                 "of the training data, not %s; one row may be a vector of %d ",
                                 "values%s"),
                          p, if (is.null(names(v))) describe_value(v) else
                            sprintf("a vector named %s", paste0("`", names(v), "`", collapse = ", ")),
                          p,
                          if (is.null(train_names)) "" else
                            sprintf(" named %s", backticked(train_names))),
                  "newdata")
    }
    newdata <- matrix(v, nrow = 1L, dimnames = list(NULL, train_names))
  }
  # caret's train() coded the factors of its formula into the columns of
  # this model; the train() result codes new rows the same way.
  X <- if (made_by_caret(object$call)) {
    as_feature_matrix(newdata, "newdata", factors = paste0(
      "this model was fitted by caret's train() on the columns its formula made (a train() ",
      "result's `finalModel`): call predict() on the train() result, e.g. ",
      "predict(train_fit, newdata), which codes the factors as in training"))
  } else {
    as_feature_matrix(newdata, "newdata")
  }
  if (!is.null(train_names) && !is.null(colnames(X))) {
    X <- columns_by_name(X, train_names, "newdata", "the training columns")
  } else if (ncol(X) != p) {
    kandu_abort(sprintf("`newdata` must have the %d columns of the training data, not %d",
                        p, ncol(X)), "newdata")
  }
  X
}

# Values of a factor (or character variable) of newdata that the training
# rows did not have: the model has no indicator column for them. Variables
# named by an expression (factor(cyl)) are left to model.frame().
check_new_levels <- function(xlevels, newdata) {
  for (v in intersect(names(xlevels), names(newdata))) {
    vals <- newdata[[v]]
    if (!(is.factor(vals) || is.character(vals))) next
    new <- setdiff(unique(as.character(vals[!is.na(vals)])), xlevels[[v]])
    if (length(new) > 0L) {
      kandu_abort(sprintf(paste0("`newdata` has %s %s of `%s` that the training rows did not ",
                                 "have (they had %s): the model has no indicator for %s; ",
                                 "predict on rows with the training levels, or refit on data ",
                                 "that hold %s"),
                          if (length(new) == 1L) "the level" else "the levels",
                          paste0("\"", utils::head(new, 5L), "\"", collapse = ", "), v,
                          paste0(paste0("\"", utils::head(xlevels[[v]], 10L), "\"", collapse = ", "),
                                 if (length(xlevels[[v]]) > 10L) ", ..." else ""),
                          if (length(new) == 1L) "it" else "them",
                          if (length(new) == 1L) "it" else "them"), "newdata")
    }
  }
}

# The variables among `vars` that `data` lacks and that would be found
# where the formula was written (`env`) as more than one value; with
# `rows`, only those with as many values as one of `rows` (a column of the
# training rows or of `data`'s), so that a vector of breaks or knots may
# come from there. A variable found nowhere is lacking too.
lacking_variables <- function(vars, data, env, rows = NULL) {
  Filter(function(v) {
    val <- tryCatch(get(v, envir = env), error = function(e) NULL)
    is.null(val) || (length(val) > 1L && (is.null(rows) || NROW(val) %in% rows))
  }, setdiff(vars, names(data)))
}

# The columns of X in the order of the names `wanted`, where X has column
# names too. Named columns are matched by name: matching them by position
# would silently put one column in another's place. A name X lacks is an
# error naming `arg` (`what` says which columns it must have), and so is a
# reordering that names repeated in `wanted` leave ambiguous. X may have
# other columns besides.
columns_by_name <- function(X, wanted, arg, what) {
  have <- colnames(X)
  if (identical(have, wanted)) return(X)
  name_list <- function(v) {
    out <- paste0("`", utils::head(v, 10L), "`", collapse = ", ")
    if (length(v) > 10L) out <- sprintf("%s and %d more", out, length(v) - 10L)
    out
  }
  lacking <- setdiff(wanted, have)
  if (length(lacking) > 0L) {
    kandu_abort(sprintf("`%s` must have %s by name; it lacks %s (its columns: %s)", arg, what,
                        name_list(lacking), name_list(utils::head(have, 10L))), arg)
  }
  if (anyDuplicated(wanted)) {
    kandu_abort(sprintf(paste0("`%s` has its columns in another order than %s, whose names ",
                               "repeat (%s), so they cannot be matched by name: give them in ",
                               "that order"), arg, what, name_list(unique(wanted[duplicated(wanted)]))),
                arg)
  }
  X[, match(wanted, have), drop = FALSE]
}

# The expansion sum_i coefs_i k(SV_i, x) + b for the rows of Xs, in blocks
# of rows so the kernel block stays near 128 MiB whatever the size of the
# new data, and within the default share of the memory the session may
# still take (a block of 128 MiB may not fit under a tight ulimit -v or
# cgroup). Each row's sum does not depend on the block it is in.
kernel_expansion <- function(Xs, SV, coefs, b, kernel, threads,
                             block_entries = prediction_block_entries(),
                             advice = prediction_advice) {
  n_sv <- length(coefs)
  m <- nrow(Xs)
  if (n_sv == 0L) return(rep(b, m))
  block <- max(1L, as.integer(floor(block_entries / n_sv)))
  out <- numeric(m)
  coefs <- unname(coefs)
  for (start in seq(1L, m, by = block)) {
    rows <- start:min(m, start + block - 1L)
    K <- compute_kernel(Xs[rows, , drop = FALSE], SV, kernel, threads, advice = advice)
    out[rows] <- drop(K %*% coefs) + b
  }
  if (!all_finite(out)) abort_prediction_not_finite(out, kernel)
  out
}

# Entries of a block of kernel_expansion(): 2^24 (128 MiB), or fewer where
# the default kernel budget is smaller.
prediction_block_entries <- function() min(2^24, floor(default_kernel_memory() / 8))

# The threads of kernel_expansion() for `threads` as kandu_control() has
# it: those that fit beside a block of predictions (plan_threads()).
prediction_threads <- function(threads) {
  plan_threads(threads, 8 * prediction_block_entries())
}

# What to change when predicting new rows runs out of memory: a fit's
# budget and storage are past, its rows are not.
prediction_advice <- list(remedies = character(0), rows = "fewer rows of `newdata` at a time",
                          arg = "newdata")

# Rows whose kernel with the support vectors overflows (a polynomial or
# linear kernel on features far beyond the training data's) would come
# back as NaN or Inf predictions, which look like missing rows or like
# numbers: they are refused, naming the first.
abort_prediction_not_finite <- function(pred, kernel) {
  bad <- !is.finite(pred)
  kandu_abort(sprintf(paste0("`newdata` has %d row%s whose prediction is not finite (%s): the ",
                             "kernel (%s) overflows on features of this magnitude, far beyond ",
                             "the training data's; predict on rows of a moderate scale (or ",
                             "refit with a kernel of a smaller degree)"),
                      sum(bad), if (sum(bad) == 1L) "" else "s", format(pred[which(bad)[1L]]),
                      kernel_label(kernel)), "newdata")
}

# The predictions of a fit for prepared (scaled) rows.
fit_expansion <- function(object, Xs) {
  kernel_expansion(Xs, object$SV, object$coefs, object$b, object$kernel,
                   prediction_threads(object$control$threads))
}

predict_precomputed <- function(object, K) {
  K <- precomputed_sv_columns(object, K)
  out <- rep(NA_real_, nrow(K))
  names(out) <- rownames(K)
  ok <- rowSums(!is.finite(K)) == 0
  if (any(ok)) {
    out[ok] <- if (length(object$coefs) == 0L) object$b else
      drop(K[ok, , drop = FALSE] %*% unname(object$coefs)) + object$b
    if (!all_finite(out[ok])) abort_prediction_not_finite(out[ok], object$kernel)
  }
  out
}

# The columns of the support vectors, in the order of sv_index, of the
# kernel `K` between new rows and the training rows of a kandu_fit_kernel()
# fit (N columns, or already nSV). Where the fit knows the training rows'
# names (the row names of its K) and K has column names, the columns are
# taken by them.
precomputed_sv_columns <- function(object, K) {
  if (!is.matrix(K) || !(is.numeric(K) || is.logical(K))) {
    # One row of a kernel matrix taken as K[i, ] has lost its shape: a vector
    # of one value per training row (or support vector) is that row.
    one_row <- (is.numeric(K) || is.logical(K)) && is.null(dim(K)) &&
      length(K) %in% c(object$n, length(object$coefs))
    kandu_abort(sprintf(paste0("`newdata` must be the numeric kernel matrix between the new ",
                               "rows and the training rows, not %s%s"), describe_value(K),
                        if (one_row) paste0("; for one new row keep the matrix shape, e.g. ",
                                            "K[2, , drop = FALSE]") else ""),
                "newdata")
  }
  train_names <- names(object$fitted.values)
  if (ncol(K) == object$n) {
    if (!is.null(train_names) && !is.null(colnames(K))) {
      K <- columns_by_name(K, train_names, "newdata",
                           "a column for each training row (the row names of the fit's `K`)")
    }
    K <- K[, object$sv_index, drop = FALSE]
  } else if (ncol(K) == length(object$coefs)) {
    if (!is.null(names(object$coefs)) && !is.null(colnames(K))) {
      K <- columns_by_name(K, names(object$coefs), "newdata",
                           "a column for each support vector (names(fit$coefs))")
    }
  } else {
    kandu_abort(sprintf(paste0("`newdata` must have one column per training row (%d) or per ",
                               "support vector (%d), not %d"),
                        object$n, length(object$coefs), ncol(K)), "newdata")
  }
  K
}
