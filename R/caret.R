# kandu as a custom model for caret::train(): the model list with its
# tuning grids, fit, predict and complexity order.

#' kandu as a caret model
#'
#' Returns the description of a kandu model that [caret::train()] takes as
#' `method`, so that caret's resampling, `tuneLength`, `tuneGrid`,
#' `search = "random"` and its reports work with kandu:
#' `caret::train(x, y, method = kandu_caret())` or
#' `caret::train(y ~ ., data = d, method = kandu_caret("poly"))`. kandu does
#' not depend on caret; only the returned list is for it.
#'
#' The tuning parameters are `C` and `eps`, with kandu's meaning, and the
#' kernel's own: `sigma` for the RBF kernel (kandu's width, not kernlab's
#' precision, which caret's `"svmRadial"` calls `sigma`; see
#' [kandu_kernels]), `degree` and `offset` for the polynomial kernel, none
#' for the linear one. The grids follow kandu's defaults on the training
#' rows of each call, standardised and without case weights (caret gives a
#' model's grid function the rows alone, not `weights =` or the other
#' arguments of `train()`), and then hold kandu's default point:
#' \describe{
#'   \item{`search = "grid"`}{`tuneLength = len` values of each parameter:
#'     `C` at `C_auto * 10^e`, with `e` from `len` evenly spaced exponents in
#'     \[-1, 1\] (0 among them), where `C_auto` is [kandu()]'s
#'     `C = "auto"` for the kernel (at its default parameters); `eps` at
#'     `len` values from 1 to 10 percent, evenly spaced on a log scale, the
#'     one nearest 5 replaced by 5; `sigma` at the widths from `len` evenly
#'     spaced quantiles between 10% and 90% of the squared distances between
#'     the standardised rows, the one nearest 50% replaced by it (the width
#'     of [sigma_est()]); `degree` at 1, 2, ... (2 among them) with
#'     `offset = 1`. With `len = 1`, the one point of kandu()'s defaults
#'     for these rows without case weights (for weights see below). The
#'     grid holds `len^3` points (`len^2` for the linear kernel): a
#'     `tuneLength` whose grid could not be held in memory is an error of
#'     class `kandu_error_argument` naming `tuneLength`.}
#'   \item{`search = "random"`}{`len` points drawn with caret's random
#'     numbers: `C = C_auto * 10^u` with `u` uniform on \[-2, 2\],
#'     `eps = 10^v` with `v` uniform on \[-0.3, 1.3\] (0.5 to 20 percent),
#'     `sigma = sigma_est * 2^w` with `w` uniform on \[-2, 2\], `degree`
#'     from 1 to 4 and `offset = 10^z` with `z` uniform on \[-1, 1\].}
#' }
#' caret picks the best point by RMSE unless told otherwise. For targets
#' whose errors count in percent, pick by the held-out MAPE as
#' [kandu_tune()] does, with [kandu_caret_summary()] as the `trControl`'s
#' `summaryFunction` and `metric = "MAPE", maximize = FALSE` (caret
#' maximises metrics it does not know); RMSE favours the largest targets.
#'
#' Other arguments of `train()` that caret does not take itself, such as
#' `scale` or `control`, reach [kandu()]; the kernel is the model's
#' (`kandu_caret("poly")`), and `kernel =` given to `train()` is an error
#' that says so. `scale = FALSE` suits a `tuneGrid` of the caller's only:
#' the model's own grids are measured on the standardised rows, and a fit
#' of one of their points with `scale = FALSE` stops with an error of class
#' `kandu_error_argument` naming `scale` (within caret's resampling, each
#' such fit fails with that message, and caret stops). A `control` with a
#' `warm_start` is refused in the same way (class `kandu_error_argument`,
#' naming `control`): each resample fits other rows than the final model.
#' caret's `preProcess` acts before kandu, whose `scale = TRUE` (the
#' default) then standardises caret's output once more, on each resample's
#' training rows: after `preProcess = c("center", "scale")` that changes
#' nothing but rounding (the fits are those without `preProcess`), while
#' after `"pca"` it gives every component unit variance, so that a small
#' component counts as much as a large one. For caret's components as they
#' are, give `scale = FALSE` with a `tuneGrid` (see above). A formula with
#' factors is dummy-coded by caret (as [stats::model.matrix()] codes it),
#' and kandu standardises the dummy columns like the others. An `offset()`
#' term of the formula is dropped by caret's `train()` (its model matrix
#' has no column for it) before the model sees the rows, so it is ignored
#' there, where [kandu()] refuses it (kandu's model cannot tell: caret
#' gives it the model matrix alone): include its variable as a predictor
#' instead, or divide the response by the offset's scale beforehand.
#' Case weights given to `train()` (`weights =`) reach [kandu()]'s
#' `weights`, but not the grid: `C_auto` is the cost of the unweighted rows,
#' while `kandu(weights = w)`'s `C = "auto"` weighs the targets, and with
#' weights of 0 the widths too come from all rows, not from those of
#' positive weight. With weights, the grids (and `tuneLength = 1`) therefore
#' need not hold `kandu(weights = w)`'s default point; give `C = "auto"` in
#' a `tuneGrid` for its cost. The model's `sort` orders grid points from the
#' most regular (smallest `C`, then widest tube, then widest kernel or
#' smallest degree) to the least, for caret's `selectionFunction = "oneSE"`
#' and `"tolerance"`.
#'
#' @param kernel The kernel whose parameters are tuned: `"rbf"` (the
#'   default), `"poly"` or `"linear"`.
#' @return A list in the form caret expects of a custom model (`library`,
#'   `type = "Regression"`, `parameters`, `grid`, `fit`, `predict`,
#'   `prob = NULL`, `sort`, `label`, `tags`).
#' @seealso [kandu()], [kandu_tune()] for kandu's own tuner.
#' @examples
#' if (requireNamespace("caret", quietly = TRUE)) {
#'   set.seed(1)
#'   ctrl <- caret::trainControl(method = "cv", number = 3,
#'                               summaryFunction = kandu_caret_summary)
#'   tr <- caret::train(mpg ~ wt + hp, data = mtcars, method = kandu_caret(),
#'                      tuneLength = 2, metric = "MAPE", maximize = FALSE,
#'                      trControl = ctrl)
#'   tr$bestTune
#'   head(predict(tr, mtcars))
#'   # the polynomial kernel's degree, tuned
#'   set.seed(1)
#'   tp <- caret::train(mpg ~ wt + hp, data = mtcars, method = kandu_caret("poly"),
#'                      tuneLength = 2, metric = "MAPE", maximize = FALSE,
#'                      trControl = ctrl)
#'   tp$bestTune
#' }
#' @export
kandu_caret <- function(kernel = "rbf") {
  tunable <- names(Filter(function(t) !is.null(t$tuning), kernel_types))
  if (!is.character(kernel) || length(kernel) != 1L || !kernel %in% tunable) {
    kandu_abort(sprintf("`kernel` must be one of %s, not %s",
                        paste0("\"", tunable, "\"", collapse = ", "), describe_value(kernel)),
                "kernel")
  }
  tuning <- kernel_types[[kernel]]$tuning
  default_kernel <- as_kernel(kernel)
  own <- names(tuning$parameters)
  # The last grid the model made. Its costs and widths are measured on the
  # standardised rows, and caret's grid function cannot see train()'s
  # `scale`: caret_fit() refuses to fit one of its points with scale = FALSE.
  made <- NULL
  list(
    label = sprintf("Relative-tube support vector regression, %s kernel (kandu)",
                    kernel_types[[kernel]]$name),
    library = "kandu",
    type = "Regression",
    parameters = data.frame(parameter = c("C", "eps", own),
                            class = rep("numeric", 2L + length(own)),
                            label = c("Cost", "Tube half-width (%)", unname(tuning$parameters)),
                            stringsAsFactors = FALSE),
    grid = function(x, y, len = NULL, search = "grid") {
      made <<- caret_grid(x, y, len, search, default_kernel, tuning)
      made
    },
    fit = function(x, y, wts, param, lev, last, classProbs, ...) {
      param <- caret_param(param)
      caret_check_scale(param, made, ...)
      caret_fit(x, y, wts, param, model_kernel = tuning$make(param), ...)
    },
    predict = function(modelFit, newdata, submodels = NULL) {
      stats::predict(modelFit, newdata)
    },
    prob = NULL,
    # Most regular first: smaller C, wider tube, wider kernel, lower degree.
    sort = function(x) {
      # "auto" (a grid column of strings) sorts after the numbers.
      num <- function(v) if (is.numeric(v)) v else grid_number(v)
      keys <- list(num(x$C), -num(x$eps))
      if ("sigma" %in% names(x)) keys <- c(keys, list(-num(x$sigma)))
      if ("degree" %in% names(x)) keys <- c(keys, list(num(x$degree)))
      x[do.call(order, keys), , drop = FALSE]
    },
    tags = c("Kernel Method", "Support Vector Machines", "Regression", "Relative Error",
             tuning$tag)
  )
}

#' MAPE for caret
#'
#' A `summaryFunction` for [caret::trainControl()] that scores held-out
#' predictions as [kandu_tune()] does: the mean absolute percentage error
#' `MAPE` (in percent; give `train()` `metric = "MAPE", maximize = FALSE`),
#' the `RMSE` and `Rsquared` of caret's own summary, and `MAE`. With case
#' weights given to `train()` (`weights =`), which caret hands over as a
#' column `weights`, `MAPE` is their weighted mean, as [kandu_tune()]'s
#' held-out scores are; `RMSE`, `Rsquared` and `MAE` stay unweighted, as
#' caret's own summary computes them.
#'
#' @param data A data frame with numeric columns `obs` and `pred` and at
#'   least one row, as caret gives, and optionally caret's column
#'   `weights` (non-negative finite numbers, not all 0); anything else is
#'   an error of class `kandu_error_argument`. (Weights all 0 are those of
#'   a resample that holds out rows of weight 0 alone; the message says
#'   so.) `obs`, the held-out targets, must be finite and `> 0`, as
#'   [kandu()]'s targets (MAPE is relative to them): an `NA` there is an
#'   error naming `data`, where caret's own summary would give `NA` for
#'   `RMSE` and `MAE`. Rows whose `pred` is `NA`
#'   are left out, as caret's own summary leaves them out; when a fit
#'   failed, caret gives a `pred` of `NA` alone (a logical column), and
#'   every score is then `NA`, so that caret goes on with the other grid
#'   points and resamples, warning of the missing scores.
#' @param lev,model Unused; in caret's signature.
#' @return A named numeric vector: `MAPE`, `RMSE`, `Rsquared`, `MAE`.
#' @seealso [kandu_caret()]
#' @examples
#' kandu_caret_summary(data.frame(obs = c(100, 200), pred = c(110, 190)))
#' @export
kandu_caret_summary <- function(data, lev = NULL, model = NULL) {
  # caret's failed fits predict NA, which data.frame() keeps as a logical
  # column.
  ok <- is.data.frame(data) && nrow(data) > 0L && all(c("obs", "pred") %in% names(data)) &&
    is.numeric(data$obs) && (is.numeric(data$pred) || all(is.na(data$pred)))
  if (!ok) {
    kandu_abort(sprintf(paste0("`data` must be a data frame with at least one row and numeric ",
                               "columns `obs` and `pred`, as caret gives a summaryFunction, ",
                               "not %s"), describe_summary_data(data)), "data")
  }
  # The held-out targets are kandu()'s targets: MAPE is relative to them,
  # and a missing one would leave no score to compare (caret's own summary
  # gives NA for RMSE and MAE then, not a score of the other rows).
  obs <- check_targets(data$obs, "`data$obs`, the held-out targets caret hands over,", "data",
                       min_n = 1L)
  pred <- data$pred
  w <- data[["weights"]]
  if (!is.null(w) && !(is.numeric(w) && all(is.finite(w)) && all(w >= 0))) {
    kandu_abort(paste0("`data$weights`, the case weights caret hands over from train()'s ",
                       "`weights`, must be non-negative finite numbers, not all 0"), "data")
  }
  # caret hands over the held-out rows of one resample: with weights all 0
  # there, that resample has no weighted MAPE, as kandu_tune() refuses a
  # fold of such rows.
  if (!is.null(w) && !any(w > 0)) {
    kandu_abort(paste0("`data$weights`, the case weights caret hands over from train()'s ",
                       "`weights`, are all 0 on the held-out rows of this resample, and a ",
                       "weighted MAPE needs weights not all 0; leave the rows of weight 0 out ",
                       "of train(), or give trainControl() an `index` whose held-out rows ",
                       "hold some of positive weight"), "data")
  }
  # Rows without a prediction count for nothing, as in caret's summary.
  known <- !is.na(pred)
  if (!any(known)) {
    return(c(MAPE = NA_real_, RMSE = NA_real_, Rsquared = NA_real_, MAE = NA_real_))
  }
  obs <- obs[known]
  pred <- as.numeric(pred[known])
  if (!is.null(w)) w <- w[known]
  mape_known <- if (is.null(w) || any(w > 0)) mape(obs, pred, w) else NA_real_
  r2 <- if (length(obs) > 1L && stats::sd(obs) > 0 && stats::sd(pred) > 0) {
    stats::cor(obs, pred)^2
  } else {
    NA_real_
  }
  c(MAPE = mape_known, RMSE = sqrt(mean((obs - pred)^2)), Rsquared = r2,
    MAE = mean(abs(obs - pred)))
}

# ---- internal helpers ------------------------------------------------------

# What kandu_caret_summary() was given instead of caret's obs and pred.
describe_summary_data <- function(data) {
  if (!is.data.frame(data)) return(describe_value(data))
  cols <- names(data)
  sprintf("a data frame of %d row%s with %s", nrow(data), if (nrow(data) == 1L) "" else "s",
          if (length(cols) == 0L) "no columns" else
            paste0("column", if (length(cols) == 1L) " " else "s ",
                   backticked(cols)))
}

caret_grid <- function(x, y, len, search, kernel, tuning) {
  if (is.null(len)) len <- 3L
  len <- check_whole_range(len, "tuneLength", 1, 1e6)
  xy <- check_features_targets(x, y)
  xs <- apply_scaling(xy$x, quiet_scaling(xy$x))
  C_auto <- auto_cost(xy$y, kernel_resolve(kernel, xs), xs)
  if (identical(search, "random")) {
    base <- data.frame(C = C_auto * 10^stats::runif(len, -2, 2),
                       eps = 10^stats::runif(len, -0.3, 1.3))
    own <- tuning$random(xs, len)
    return(if (ncol(own)) cbind(base, own) else base)
  }
  grid <- list(C = C_auto * 10^with_default(seq(-1, 1, length.out = len), 0),
               eps = with_default(10^seq(0, 1, length.out = len), 5))
  own <- tuning$grid(xs, len)
  caret_check_grid_size(as.numeric(length(grid$C)) * length(grid$eps) * nrow(own), 2 + ncol(own),
                        len)
  if (ncol(own)) {
    # each row of the kernel's own values with every C and eps
    idx <- expand.grid(C = seq_along(grid$C), eps = seq_along(grid$eps),
                       own = seq_len(nrow(own)))
    return(cbind(data.frame(C = grid$C[idx$C], eps = grid$eps[idx$eps]),
                 own[idx$own, , drop = FALSE], row.names = NULL))
  }
  expand.grid(C = grid$C, eps = grid$eps)
}

# The grid of every combination grows as tuneLength to the power of the
# number of parameters: refuse one whose table (its columns of doubles and
# the integer indices that expand it) could not be held, in a data frame's
# rows or in the memory left, before expanding it fails deep inside.
caret_check_grid_size <- function(n_points, n_cols, len) {
  bytes <- n_points * (8 * n_cols + 4 * 3)
  room <- memory_room()
  too_many <- n_points > .Machine$integer.max
  if (too_many || (!is.na(room$bytes) && bytes > room$bytes)) {
    kandu_abort(sprintf(paste0("`tuneLength` = %d makes a grid of %s points, %s; give a smaller ",
                               "`tuneLength`, trainControl(search = \"random\") (tuneLength ",
                               "points in all) or a `tuneGrid`"),
                        len, format(n_points, big.mark = ",", scientific = FALSE),
                        if (too_many) "more than a data frame holds" else
                          sprintf("whose table of %s is more than the memory left, %s",
                                  format_bytes(bytes, up = TRUE), format_room(room))),
                "tuneLength")
  }
  invisible()
}

# A point of the model's own grid `made` fitted with train()'s
# `scale = FALSE`: the grid was measured on the standardised rows (caret
# gives its grid function no other argument of train()), so its widths, and
# for the polynomial and linear kernels its costs, are meant for other
# units. A grid of the caller's (`tuneGrid`) may be fitted unscaled.
caret_check_scale <- function(param, made, ...) {
  if (!isFALSE(list(...)[["scale"]]) || is.null(made)) return(invisible())
  cols <- intersect(names(made), names(param))
  same <- Reduce(`&`, lapply(cols, function(k) {
    isTRUE(is.numeric(param[[k]])) & made[[k]] == param[[k]][1L]
  }), TRUE)
  if (any(same)) {
    kandu_abort(paste0("`scale` = FALSE given to train() does not suit kandu_caret()'s own grid: ",
                       "caret gives the grid no argument of train(), so its costs and widths ",
                       "are measured on the standardised rows; give a `tuneGrid` for the ",
                       "unscaled features, or leave `scale` at TRUE"), "scale")
  }
  invisible()
}

# A grid point as caret hands it over: a `tuneGrid` that mixes "auto"
# with numbers holds them all as strings, and each becomes its number
# again ("auto" stays).
caret_param <- function(param) {
  for (k in names(param)) {
    v <- param[[k]]
    if (is.factor(v)) v <- as.character(v)
    if (is.character(v) && !identical(v, "auto")) {
      num <- grid_number(v)
      if (anyNA(num)) {
        kandu_abort(sprintf("the tuning grid's `%s` must hold numbers or \"auto\", not \"%s\"",
                            k, v[1L]), k)
      }
      v <- num
    }
    param[[k]] <- v
  }
  param
}

# The numbers of a grid column of strings ("auto" gives NA). R wrote them
# with as.character(), which follows options(OutDec): under OutDec = ","
# c("auto", 0.5) holds "0,5", the same number.
grid_number <- function(v) {
  v <- as.character(v)
  dec <- getOption("OutDec", ".")
  if (!identical(dec, ".")) v <- gsub(dec, ".", v, fixed = TRUE)
  suppressWarnings(as.numeric(v))
}

# TRUE for the call of a fit that caret_fit() made (a train() result's
# `finalModel`): its kernel is caret_fit()'s `model_kernel`.
made_by_caret <- function(call) is.call(call) && identical(call$kernel, quote(model_kernel))

# The arguments of a fit's call that name caret_fit()'s own variables:
# caret's rows `x`, `y` and `wts`, the grid point `param` and
# `model_kernel`. The call of a train() result's `finalModel` is the one
# caret_fit() makes (its kernel is `model_kernel`), and those variables
# exist nowhere once train() has returned, so an update() that keeps any of
# them cannot refit the model's rows.
caret_call_args <- function(call) {
  if (!made_by_caret(call)) return(character())
  own <- c("x", "y", "wts", "param", "model_kernel")
  args <- as.list(call)[-1L]
  names(args)[vapply(args, function(a) any(all.vars(a) %in% own), logical(1))]
}

caret_fit <- function(x, y, wts, param, model_kernel, ...) {
  if ("kernel" %in% names(substitute(list(...)))) {
    kandu_abort(paste0("`kernel` is a tuning parameter of kandu_caret()'s model, not an argument ",
                       "of train(): give the kernel as method = kandu_caret(\"poly\") (or ",
                       "\"rbf\", \"linear\"), with its parameters in the grid"), "kernel")
  }
  # Every resample fits other rows than the final model: a warm start
  # cannot be the start of them all.
  control <- list(...)[["control"]]
  if (!is.null(control)) {
    check_control(control, "caret::train()",
                  "each resample fits other rows, which no one start suits")
  }
  kandu(x, y, kernel = model_kernel, C = param$C, eps = param$eps, weights = wts, ...)
}
