# kandu as a custom model for caret::train(): the model list with its
# tuning grids, fit, predict and complexity order.

#' kandu as a caret model
#'
#' Returns the description of kandu's RBF model that [caret::train()]
#' takes as `method`, so that caret's resampling, `tuneLength`,
#' `tuneGrid`, `search = "random"` and its reports work with kandu:
#' `caret::train(x, y, method = kandu_caret())` or
#' `caret::train(y ~ ., data = d, method = kandu_caret())`. kandu does not
#' depend on caret; only the returned list is for it.
#'
#' The tuning parameters are `C`, `eps` and `sigma`, with kandu's meaning
#' (`sigma` is the RBF kernel's width, not kernlab's precision, which caret's
#' `"svmRadial"` calls `sigma`; see [kandu_kernels]). The grids follow
#' kandu's defaults, on the training rows of each call:
#' \describe{
#'   \item{`search = "grid"`}{`tuneLength = len` values of each parameter,
#'     `len^3` points: `C` at `C_auto * 10^seq(-1, 1, length.out = len)`,
#'     where `C_auto = mean(y)^2 / 100` is [kandu()]'s `C = "auto"` for the
#'     RBF kernel; `eps` at `10^seq(0, 1, length.out = len)` percent (1 to
#'     10); `sigma` at the widths from `len` evenly spaced quantiles between
#'     10% and 90% of the squared distances between the standardised
#'     rows, the 50% one being [sigma_est()]'s. With `len = 1`, kandu's
#'     defaults: `C_auto`, `eps = 5`, [sigma_est()].}
#'   \item{`search = "random"`}{`len` points drawn with caret's random
#'     numbers: `C = C_auto * 10^u` with `u` uniform on \[-2, 2\],
#'     `eps = 10^v` with `v` uniform on \[-0.3, 1.3\] (0.5 to 20 percent), and
#'     `sigma = sigma_est * 2^w` with `w` uniform on \[-2, 2\].}
#' }
#' caret picks the best point by RMSE unless told otherwise; to pick by the
#' held-out MAPE as [kandu_tune()] does, give `train()`
#' `metric = "MAPE", maximize = FALSE` and a `trControl` whose
#' `summaryFunction` returns it, e.g.
#' `function(data, lev, model) c(MAPE = 100 * mean(abs(data$obs - data$pred) / data$obs))`.
#'
#' Other arguments of `train()` that caret does not take itself, such as
#' `scale` or `control`, reach [kandu()]. Case weights given to `train()`
#' (`weights =`) reach [kandu()]'s `weights`.
#' The model's `sort` orders grid points from the most regular (smallest
#' `C`, then widest tube, then widest kernel) to the least, for caret's
#' `selectionFunction = "oneSE"` and `"tolerance"`.
#'
#' @return A list in the form caret expects of a custom model (`library`,
#'   `type = "Regression"`, `parameters`, `grid`, `fit`, `predict`,
#'   `prob = NULL`, `sort`, `label`, `tags`).
#' @seealso [kandu()], [kandu_tune()] for kandu's own tuner.
#' @examples
#' if (requireNamespace("caret", quietly = TRUE)) {
#'   set.seed(1)
#'   tr <- caret::train(mpg ~ wt + hp, data = mtcars, method = kandu_caret(),
#'                      tuneLength = 2,
#'                      trControl = caret::trainControl(method = "cv", number = 3))
#'   tr$bestTune
#'   head(predict(tr, mtcars))
#' }
#' @export
kandu_caret <- function() {
  list(
    label = "Relative-tube support vector regression (kandu)",
    library = "kandu",
    type = "Regression",
    parameters = data.frame(parameter = c("C", "eps", "sigma"),
                            class = c("numeric", "numeric", "numeric"),
                            label = c("Cost", "Tube half-width (%)", "RBF width"),
                            stringsAsFactors = FALSE),
    grid = caret_grid,
    fit = caret_fit,
    predict = function(modelFit, newdata, submodels = NULL) {
      stats::predict(modelFit, newdata)
    },
    prob = NULL,
    sort = function(x) x[order(x$C, -x$eps, -x$sigma), , drop = FALSE],
    tags = c("Kernel Method", "Support Vector Machines", "Regression",
             "Relative Error", "Radial Basis Function")
  )
}

# ---- internal helpers ------------------------------------------------------

caret_grid <- function(x, y, len = NULL, search = "grid") {
  if (is.null(len)) len <- 3L
  len <- check_whole_range(len, "tuneLength", 1, 1e6)
  xy <- check_features_targets(x, y)
  xs <- apply_scaling(xy$x, quiet_scaling(xy$x))
  C_auto <- auto_cost(xy$y)
  if (identical(search, "random")) {
    sigma <- sigma_quantiles(xs, 0.5)
    return(data.frame(C = C_auto * 10^stats::runif(len, -2, 2),
                      eps = 10^stats::runif(len, -0.3, 1.3),
                      sigma = sigma * 2^stats::runif(len, -2, 2)))
  }
  if (len == 1L) {
    return(data.frame(C = C_auto, eps = 5, sigma = sigma_quantiles(xs, 0.5)))
  }
  probs <- seq(0.1, 0.9, length.out = len)
  # The middle quantile is exactly sigma_est()'s (median, not interpolated).
  probs[abs(probs - 0.5) < 1e-12] <- 0.5
  expand.grid(C = C_auto * 10^seq(-1, 1, length.out = len),
              eps = 10^seq(0, 1, length.out = len),
              sigma = unique(sigma_quantiles(xs, probs)))
}

caret_fit <- function(x, y, wts, param, lev, last, classProbs, ...) {
  if ("kernel" %in% names(list(...))) {
    kandu_abort(paste0("`kernel` is a tuning parameter of kandu_caret()'s model, not an argument ",
                       "of train(): its kernel is the RBF kernel, with `sigma` in the grid"),
                "kernel")
  }
  kandu(x, y, kernel = rbf_kernel(sigma = param$sigma), C = param$C, eps = param$eps,
        weights = wts, ...)
}
