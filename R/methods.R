#' Methods for kandu fits
#'
#' Print, summarise and take apart a fit from [kandu()] or
#' [kandu_fit_kernel()].
#'
#' `fitted()` and `residuals()` return one value per training row; with
#' `na.action = na.exclude` in the formula method they are padded with `NA`
#' for the rows that were dropped. Both are named as [lm()] names them: for
#' a formula fit by the row names of the model frame (with `na.exclude`,
#' every row of the data, the padded ones too); for a fit from a matrix by
#' `names(y)`, or else by `rownames(x)`, and unnamed when neither has
#' names. `predict(fit)` gives the fitted values with these names;
#' `predict(fit, newdata)` names its values by the row names of `newdata`,
#' as [predict.lm()] does. Residual types: `"response"` is
#' \eqn{y - f}, `"relative"` is \eqn{(y - f) / y}, `"percent"` is
#' \eqn{100 (y - f) / y}, the scale on which the tube (`eps`) is measured.
#'
#' `coef()` returns the intercept followed by the support vectors'
#' coefficients \eqn{\alpha_i - \alpha^*_i}, named by their training rows.
#'
#' `update()` refits with changed arguments, e.g.
#' `update(fit, eps = 2)` or `update(fit, . ~ . - x3)`; it also updates
#' results of [kandu_tune()] and [kandu_divide()]. Its call is evaluated
#' where the data it names are still the ones the fit was made on: where
#' `update()` is called, or else where the formula was written (the data
#' of a fit made inside a function). Data that have changed since the fit,
#' or that are found nowhere, are an error of class `kandu_error_argument`
#' rather than a fit of other rows; `update(fit, data = d)` refits `d`.
#' A fit from a matrix or from a kernel matrix ([kandu_fit_kernel()]) keeps
#' no copy of its rows: the `x` (or `K`) and `y` its call names must be
#' found where `update()` is called and still be the fit's (its targets,
#' and its fitted values when it predicts them), else the update is that
#' error too; `update(fit, x = , y = )` (or `K = `) refits the rows given.
#' The call's function is kandu's own when its name is not found where the
#' call is evaluated (a fit made with `kandu::kandu()` in a session that
#' did not attach kandu); the fit's recorded call is left as it was. The
#' `finalModel` of a [caret::train()] result with [kandu_caret()] was fitted
#' on caret's own variables, which are gone once `train()` returns:
#' `update()` of it is an error of class `kandu_error_argument` naming
#' `object` (refit with `train()`, or with [kandu()] on the data), unless
#' the update replaces every argument that names them. `predict()` works
#' on it as on any fit; it was fitted on caret's model matrix, not a
#' formula, so `formula()` and `model.frame()` are errors that say so.
#'
#' For a fit made with a formula, `model.frame()` rebuilds the training
#' rows' model frame from the data named in the call (as [lm()] does
#' without `model = TRUE`), and `model.matrix()` gives the feature matrix
#' the model was fitted on, before scaling: factors as indicator columns,
#' without an `(Intercept)` column (the model has its own intercept `b`).
#' A fit from a matrix keeps no copy of its training data; both fail there
#' with an error.
#'
#' `sigma()`, `deviance()` and `logLik()` (and so `AIC()` and `BIC()`) are
#' errors of class `kandu_error_argument` for fits, local models and tuning
#' results: the fit minimises a relative epsilon-insensitive loss, not a
#' likelihood or a sum of squares, so none of them has a value (stats'
#' default `sigma()` would return an empty number). The kernel's width is
#' `fit$kernel$sigma`; the residuals in percent are
#' `residuals(fit, type = "percent")`. So are, for the same reason or
#' because the fit is no linear smoother with a hat matrix, `vcov()`,
#' `confint()`, `anova()`, `extractAIC()` (and so `drop1()`, `add1()` and
#' `step()`), `family()`, `simulate()`, `df.residual()` (stats' default
#' would return `NULL`), `effects()`, `hatvalues()`, `influence()`,
#' `cooks.distance()`, `rstandard()`, `rstudent()` and `dfbeta()`, and
#' `coef()` of a summary, which holds no coefficient table; each message
#' says what to use instead.
#'
#' `terms()` and `labels()` (the formula's term labels) work for fits made
#' with a formula, as `formula()` does. `variable.names()` gives the
#' feature columns the model was fitted on (without an intercept, which
#' the model has apart), `case.names()` the names of the training rows
#' (without rows of weight 0 unless `full = TRUE`, as for [lm()]);
#' `weights()` and `na.action()` of a tuning result are its refit's.
#'
#' `all.equal()` compares two fits, tuning results or local models
#' (`kandu`, `kandu_tune`, `kandu_local`) as lists, and reports every
#' difference in their coefficients, data, kernel, parameters, solver
#' record and call, but none in what records the run rather than the
#' model: the seconds spent (`$time`, and the `time` and `seconds` of the
#' parts, folds and grid points) and the kernel memory budget measured from
#' the memory free when the fit ran (`$storage$budget`; a `kernel_memory`
#' given is compared in `$control`). Two fits of the same call on the same
#' data are then equal. To compare those records too, give
#' `all.equal(unclass(a), unclass(b))`.
#'
#' @param object,x A `kandu` fit (or, for `print.summary.kandu`, its
#'   summary).
#' @param type Residual type: `"response"`, `"relative"` or `"percent"`.
#' @param digits Significant digits to print.
#' @param formula. Changes to the formula, as in [update.formula()].
#' @param formula For `model.frame()`, the fit (the argument is named as in
#'   the generic).
#' @param evaluate Refit (`TRUE`) or return the updated call.
#' @param full For `case.names()` and `variable.names()`: also the rows of
#'   weight 0 (`case.names()`); unused by `variable.names()`.
#' @param target,current For `all.equal()`, the two objects compared.
#' @param fit,model,parm,level,nsim,seed,scale,k Arguments of the generics
#'   that have no value for these models (see Details); unused.
#' @param ... Further arguments: for `update()`, arguments of [kandu()] to
#'   change; for `model.frame()` and `model.matrix()`, arguments of
#'   [model.frame()] to replace those of the call (such as `data`); unused
#'   elsewhere.
#' @return `print()` returns its argument invisibly; `summary()` an object
#'   of class `summary.kandu`; `fitted()`, `residuals()` and `coef()`
#'   numeric vectors; `nobs()` the number of training rows (rows of
#'   weight 0 not counted, as for a weighted [lm()]); `model.frame()` a
#'   data frame and `model.matrix()` a numeric matrix; `update()` a new fit
#'   (or a call).
#' @seealso [kandu()], [predict.kandu()], [plot.kandu()]
#' @examples
#' fit <- kandu(mpg ~ wt + hp, data = mtcars)
#' fit
#' summary(fit)
#' head(residuals(fit, type = "percent"))
#' head(coef(fit))
#' nobs(fit)
#' head(model.matrix(fit))
#' fit2 <- update(fit, eps = 2)
#' c(length(fit$coefs), length(fit2$coefs))   # a narrower tube, more SVs
#' @name kandu_methods
NULL

#' @rdname kandu_methods
#' @export
print.kandu <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_object(x, "x")
  print_heading("Relative-tube support vector regression (kandu)", x$call)
  cat("\nKernel:  ", format(x$kernel), "\n", sep = "")
  cat(sprintf("C = %s%s, eps = %s%%, tol = %s\n",
              format(x$C, digits = digits), if (isTRUE(x$C_auto)) " (\"auto\")" else "",
              format(x$eps, digits = digits), format(x$control$tol, digits = digits)))
  cat(sprintf("Samples: %d, support vectors: %d (%.1f%%)\n", x$n, length(x$coefs),
              100 * length(x$coefs) / rows_fitted(x)))
  if (!is.null(x$weights)) cat(format_weights(x$weights, digits), "\n", sep = "")
  s <- x$solver
  cat(sprintf("Solver:  %s after %d passes%s\n",
              if (isTRUE(s$converged)) "converged" else "NOT converged", s$iterations,
              format_working_sets(s)))
  if (!is.null(x$storage)) {
    cat("Storage: ", paste(format_storage(x$storage), collapse = "\n         "), "\n", sep = "")
  }
  cat(sprintf("Training MAPE: %s%%, tube coverage: %.1f%%\n",
              format(x$diagnostics$mape, digits = digits), 100 * x$diagnostics$coverage))
  invisible(x)
}

# The working-set solver's part of the solver line ("" for the pair solver).
format_working_sets <- function(s) {
  if (!identical(s$method, "working-set")) return("")
  sprintf(" of the working-set solver (%.0f working sets)", s$working_sets)
}

# One line on a fit's case weights.
format_weights <- function(w, digits) {
  sprintf("Weights: %s to %s (mean %s)%s; boxes 100 C w_i / y_i%s",
          format(min(w[w > 0]), digits = digits), format(max(w), digits = digits),
          format(mean(w[w > 0]), digits = digits),
          if (any(w == 0)) sprintf(", %d rows of weight 0 left out", sum(w == 0)) else "",
          ", training MAPE and coverage weighted")
}

#' @rdname kandu_methods
#' @export
summary.kandu <- function(object, ...) {
  check_object(object)
  box <- box_bounds(object$C, object$y, object$weights)
  at_bound <- sum(object$alpha[object$sv_index] >= box[object$sv_index] - 1e-10 * box[object$sv_index] |
                  object$alpha_star[object$sv_index] >= box[object$sv_index] - 1e-10 * box[object$sv_index])
  rel <- relative_residual(object$y, object$fitted.values, 100)
  structure(list(
    call = object$call,
    kernel = object$kernel,
    C = object$C, C_auto = object$C_auto, eps = object$eps,
    # The cost "auto" was computed on the rows of weight > 0 alone.
    kernel_size = if (isTRUE(object$C_auto)) {
      keep <- if (is.null(object$weights)) seq_len(object$n) else kept_rows(object$weights)
      auto_cost(object$y[keep], weights = object$weights[keep]) / object$C
    },
    control = object$control,
    n = object$n, n_fitted = rows_fitted(object), n_features = object$n_features,
    scaled = !is.null(object$scaling),
    n_sv = length(object$coefs), n_sv_bound = at_bound,
    b = object$b,
    solver = object$solver[setdiff(names(object$solver), c("delta_history", "active_history"))],
    storage = object$storage,
    time = object$time,
    diagnostics = object$diagnostics,
    residual_quantiles = stats::quantile(rel, c(0, 0.25, 0.5, 0.75, 1), names = FALSE)
  ), class = "summary.kandu")
}

#' @rdname kandu_methods
#' @export
print.summary.kandu <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_heading("Relative-tube support vector regression (kandu)", x$call)
  field <- function(label, value) cat(sprintf("  %-17s%s\n", paste0(label, ":"), value))
  cat("\nModel\n")
  field("kernel", format(x$kernel))
  field("C", paste0(format(x$C, digits = digits), if (isTRUE(x$C_auto)) {
    if (x$kernel_size == 1) "  (\"auto\": mean(y)^2 / 100)" else
      sprintf("  (\"auto\": mean(y)^2 / 100 / %s, the kernel's mean diagonal)",
              format(x$kernel_size, digits = digits))
  } else ""))
  field("eps", sprintf("%s%% (tube y * (1 +- %s))", format(x$eps, digits = digits),
                       format(x$eps / 100, digits = digits)))
  field("intercept", format(x$b, digits = digits))
  n_fitted <- if (is.null(x$n_fitted)) x$n else x$n_fitted
  field("samples", paste0(x$n, if (n_fitted < x$n) sprintf(" (%d of weight 0 left out)",
                                                           x$n - n_fitted),
                          if (is.na(x$n_features)) "" else
    sprintf(", features: %d (%s)", x$n_features, if (x$scaled) "standardised" else "unscaled")))
  field("support vectors", sprintf("%d (%.1f%%), %d of them at the box bound",
                                   x$n_sv, 100 * x$n_sv / n_fitted, x$n_sv_bound))
  s <- x$solver
  rate <- function(v) if (is.na(v)) "NA" else sprintf("%.1f%%", 100 * v)
  cat("\nSolver\n")
  cat(sprintf("  %s after %d passes%s (max_iter %d, tol %s)\n",
              if (isTRUE(s$converged)) "converged" else "NOT converged", s$iterations,
              format_working_sets(s), x$control$max_iter, format(x$control$tol)))
  if (identical(s$method, "working-set")) {
    cat("  joint step: not used by the working-set solver\n")
  } else if (isTRUE(x$control$joint_step)) {
    cat(sprintf("  joint steps: %d, single-pair passes: %d, rate %s (early %s, late %s)\n",
                s$joint_updates, s$k2_fallbacks, rate(s$decoupling_rate),
                rate(s$early_phase_decoupling_rate), rate(s$late_phase_decoupling_rate)))
  } else {
    cat("  joint step: off\n")
  }
  cat(sprintf("  time: %.3g s (kernel matrix %.3g s, solver %.3g s)\n",
              x$time[["total"]], x$time[["kernel"]], x$time[["solver"]]))
  if (!is.null(x$storage)) {
    cat("  storage: ", paste(format_storage(x$storage), collapse = "\n           "), "\n",
        sep = "")
  }
  cat("\nTraining fit\n")
  cat(sprintf("  MAPE: %s%%, tube coverage: %.1f%%\n",
              format(x$diagnostics$mape, digits = digits), 100 * x$diagnostics$coverage))
  q <- x$residual_quantiles
  cat("  residuals in percent of y:\n")
  print(structure(signif(q, digits), names = c("Min", "1Q", "Median", "3Q", "Max")),
        digits = digits)
  invisible(x)
}

#' @rdname kandu_methods
#' @export
fitted.kandu <- function(object, ...) {
  check_object(object)
  stats::napredict(object$na.action, object$fitted.values)
}

#' @rdname kandu_methods
#' @export
residuals.kandu <- function(object, type = c("response", "relative", "percent"), ...) {
  check_object(object)
  fit_residuals(object, check_choice(type, "type", c("response", "relative", "percent")))
}

# The residuals of any fit with `y`, `fitted.values` and `na.action`.
fit_residuals <- function(object, type) {
  r <- switch(type, response = object$y - object$fitted.values,
              relative = relative_residual(object$y, object$fitted.values),
              percent = relative_residual(object$y, object$fitted.values, 100))
  names(r) <- names(object$fitted.values)
  stats::naresid(object$na.action, r)
}

#' @rdname kandu_methods
#' @export
coef.kandu <- function(object, ...) {
  check_object(object)
  sv <- object$coefs
  if (is.null(names(sv))) names(sv) <- as.character(object$sv_index)
  c("(Intercept)" = object$b, sv)
}

#' @rdname kandu_methods
#' @export
nobs.kandu <- function(object, ...) rows_fitted(check_object(object))

# The rows a fit or a local model was fitted on: rows of weight 0 are not
# counted, as nobs() of a weighted lm() does not count them.
rows_fitted <- function(object) {
  if (is.null(object$weights)) object$n else sum(object$weights > 0)
}

#' @rdname kandu_methods
#' @export
sigma.kandu <- function(object, ...) abort_no_likelihood(object, "sigma")

#' @rdname kandu_methods
#' @export
sigma.kandu_local <- function(object, ...) abort_no_likelihood(object, "sigma")

#' @rdname kandu_methods
#' @export
sigma.kandu_tune <- function(object, ...) abort_no_likelihood(object, "sigma")

#' @rdname kandu_methods
#' @export
deviance.kandu <- function(object, ...) abort_no_likelihood(object, "deviance")

#' @rdname kandu_methods
#' @export
deviance.kandu_local <- function(object, ...) abort_no_likelihood(object, "deviance")

#' @rdname kandu_methods
#' @export
deviance.kandu_tune <- function(object, ...) abort_no_likelihood(object, "deviance")

#' @rdname kandu_methods
#' @export
logLik.kandu <- function(object, ...) abort_no_likelihood(object, "logLik")

#' @rdname kandu_methods
#' @export
logLik.kandu_local <- function(object, ...) abort_no_likelihood(object, "logLik")

#' @rdname kandu_methods
#' @export
logLik.kandu_tune <- function(object, ...) abort_no_likelihood(object, "logLik")

#' @rdname kandu_methods
#' @export
df.residual.kandu <- function(object, ...) abort_no_likelihood(object, "df.residual", "object")

#' @rdname kandu_methods
#' @export
df.residual.kandu_local <- function(object, ...) abort_no_likelihood(object, "df.residual", "object")

#' @rdname kandu_methods
#' @export
df.residual.kandu_tune <- function(object, ...) abort_no_likelihood(object, "df.residual", "object")

#' @rdname kandu_methods
#' @export
vcov.kandu <- function(object, ...) abort_no_likelihood(object, "vcov", "object")

#' @rdname kandu_methods
#' @export
vcov.kandu_local <- function(object, ...) abort_no_likelihood(object, "vcov", "object")

#' @rdname kandu_methods
#' @export
vcov.kandu_tune <- function(object, ...) abort_no_likelihood(object, "vcov", "object")

#' @rdname kandu_methods
#' @export
confint.kandu <- function(object, parm, level = 0.95, ...) abort_no_likelihood(object, "confint", "object")

#' @rdname kandu_methods
#' @export
confint.kandu_local <- function(object, parm, level = 0.95, ...) abort_no_likelihood(object, "confint", "object")

#' @rdname kandu_methods
#' @export
confint.kandu_tune <- function(object, parm, level = 0.95, ...) abort_no_likelihood(object, "confint", "object")

#' @rdname kandu_methods
#' @export
anova.kandu <- function(object, ...) abort_no_likelihood(object, "anova", "object")

#' @rdname kandu_methods
#' @export
anova.kandu_local <- function(object, ...) abort_no_likelihood(object, "anova", "object")

#' @rdname kandu_methods
#' @export
anova.kandu_tune <- function(object, ...) abort_no_likelihood(object, "anova", "object")

#' @rdname kandu_methods
#' @export
extractAIC.kandu <- function(fit, scale = 0, k = 2, ...) abort_no_likelihood(fit, "extractAIC", "fit")

#' @rdname kandu_methods
#' @export
extractAIC.kandu_local <- function(fit, scale = 0, k = 2, ...) abort_no_likelihood(fit, "extractAIC", "fit")

#' @rdname kandu_methods
#' @export
extractAIC.kandu_tune <- function(fit, scale = 0, k = 2, ...) abort_no_likelihood(fit, "extractAIC", "fit")

#' @rdname kandu_methods
#' @export
family.kandu <- function(object, ...) abort_no_likelihood(object, "family", "object")

#' @rdname kandu_methods
#' @export
family.kandu_local <- function(object, ...) abort_no_likelihood(object, "family", "object")

#' @rdname kandu_methods
#' @export
family.kandu_tune <- function(object, ...) abort_no_likelihood(object, "family", "object")

#' @rdname kandu_methods
#' @export
effects.kandu <- function(object, ...) abort_no_likelihood(object, "effects", "object")

#' @rdname kandu_methods
#' @export
effects.kandu_local <- function(object, ...) abort_no_likelihood(object, "effects", "object")

#' @rdname kandu_methods
#' @export
effects.kandu_tune <- function(object, ...) abort_no_likelihood(object, "effects", "object")

#' @rdname kandu_methods
#' @export
simulate.kandu <- function(object, nsim = 1, seed = NULL, ...) abort_no_likelihood(object, "simulate", "object")

#' @rdname kandu_methods
#' @export
simulate.kandu_local <- function(object, nsim = 1, seed = NULL, ...) abort_no_likelihood(object, "simulate", "object")

#' @rdname kandu_methods
#' @export
simulate.kandu_tune <- function(object, nsim = 1, seed = NULL, ...) abort_no_likelihood(object, "simulate", "object")

#' @rdname kandu_methods
#' @export
hatvalues.kandu <- function(model, ...) abort_no_likelihood(model, "hatvalues", "model")

#' @rdname kandu_methods
#' @export
hatvalues.kandu_local <- function(model, ...) abort_no_likelihood(model, "hatvalues", "model")

#' @rdname kandu_methods
#' @export
hatvalues.kandu_tune <- function(model, ...) abort_no_likelihood(model, "hatvalues", "model")

#' @rdname kandu_methods
#' @export
influence.kandu <- function(model, ...) abort_no_likelihood(model, "influence", "model")

#' @rdname kandu_methods
#' @export
influence.kandu_local <- function(model, ...) abort_no_likelihood(model, "influence", "model")

#' @rdname kandu_methods
#' @export
influence.kandu_tune <- function(model, ...) abort_no_likelihood(model, "influence", "model")

#' @rdname kandu_methods
#' @export
cooks.distance.kandu <- function(model, ...) abort_no_likelihood(model, "cooks.distance", "model")

#' @rdname kandu_methods
#' @export
cooks.distance.kandu_local <- function(model, ...) abort_no_likelihood(model, "cooks.distance", "model")

#' @rdname kandu_methods
#' @export
cooks.distance.kandu_tune <- function(model, ...) abort_no_likelihood(model, "cooks.distance", "model")

#' @rdname kandu_methods
#' @export
rstandard.kandu <- function(model, ...) abort_no_likelihood(model, "rstandard", "model")

#' @rdname kandu_methods
#' @export
rstandard.kandu_local <- function(model, ...) abort_no_likelihood(model, "rstandard", "model")

#' @rdname kandu_methods
#' @export
rstandard.kandu_tune <- function(model, ...) abort_no_likelihood(model, "rstandard", "model")

#' @rdname kandu_methods
#' @export
rstudent.kandu <- function(model, ...) abort_no_likelihood(model, "rstudent", "model")

#' @rdname kandu_methods
#' @export
rstudent.kandu_local <- function(model, ...) abort_no_likelihood(model, "rstudent", "model")

#' @rdname kandu_methods
#' @export
rstudent.kandu_tune <- function(model, ...) abort_no_likelihood(model, "rstudent", "model")

#' @rdname kandu_methods
#' @export
dfbeta.kandu <- function(model, ...) abort_no_likelihood(model, "dfbeta", "model")

#' @rdname kandu_methods
#' @export
dfbeta.kandu_local <- function(model, ...) abort_no_likelihood(model, "dfbeta", "model")

#' @rdname kandu_methods
#' @export
dfbeta.kandu_tune <- function(model, ...) abort_no_likelihood(model, "dfbeta", "model")

#' @rdname kandu_methods
#' @export
coef.summary.kandu <- function(object, ...) abort_no_likelihood(object, "coef")

#' @rdname kandu_methods
#' @export
coef.summary.kandu_local <- function(object, ...) abort_no_likelihood(object, "coef")

#' @rdname kandu_methods
#' @export
coef.summary.kandu_tune <- function(object, ...) abort_no_likelihood(object, "coef")

# The generics that have no value for a fit, a local model or a tuning
# result, each with why and what to use instead: the relative tube loss is
# no likelihood and the fit no linear smoother of y, so stats' defaults
# would give an empty number without a word (sigma(), df.residual(), coef()
# of a summary, which holds no coefficient table) or fail deep inside
# (confint() asks vcov()). One rule for all of them, in abort_no_likelihood().
no_likelihood <- "it minimises a relative epsilon-insensitive loss, not a likelihood"
no_smoother <- "it is no linear smoother of y with a hat matrix"
training_errors <- paste0("for the training errors see residuals(type = \"percent\"), for ",
                          "held-out errors cross-validation (kandu_tune())")
prediction_intervals <- paste0("for the uncertainty of a prediction, predict(interval = ",
                               "\"prediction\") of a calibrated fit (kandu_calibrate())")
no_value_reasons <- list(
  df.residual = c(paste0(no_smoother, ", so it has no residual degrees of freedom"),
                  "nobs() gives the training rows and length(coef()) - 1 the support vectors"),
  vcov = c(paste0(no_likelihood, ", so its coefficients have no standard errors"),
           prediction_intervals),
  confint = c(paste0(no_likelihood, ", so its coefficients have no standard errors"),
              prediction_intervals),
  anova = c(no_likelihood, "compare models by cross-validation (kandu_tune())"),
  extractAIC = c(no_likelihood, paste0("so drop1(), add1() and step() cannot choose terms ",
                                       "either; compare models by cross-validation (kandu_tune())")),
  family = c(paste(no_likelihood, "and has no error distribution or link"),
             "its tube is eps percent of each target (`$eps`)"),
  effects = c(paste(no_smoother, "and no QR decomposition"), training_errors),
  simulate = c(paste(no_likelihood, "and has no error distribution to draw targets from"),
               prediction_intervals),
  hatvalues = c(no_smoother, training_errors),
  influence = c(no_smoother, training_errors),
  cooks.distance = c(no_smoother, training_errors),
  rstandard = c(no_smoother, training_errors),
  rstudent = c(no_smoother, training_errors),
  dfbeta = c(no_smoother, training_errors),
  coef = c("a summary holds no coefficient table, as there are no standard errors",
           "the coefficients are coef() of the object summarised")
)

# sigma(), deviance() and logLik() of a fit, and the generics above: each
# says why it has no value and what to use instead. `arg` is the argument
# of the generic that took the object.
abort_no_likelihood <- function(object, what, arg = "object") {
  if (what %in% names(no_value_reasons)) {
    reason <- no_value_reasons[[what]]
    kandu_abort(sprintf("%s() has no value for %s: %s; %s", what, no_value_kind(object),
                        reason[[1L]], reason[[2L]]), arg)
  }
  instead <- switch(what,
    sigma = paste0("for the kernel's width see `$kernel$sigma`",
                   if (inherits(object, "kandu_tune")) " of `$fit`" else "",
                   "; for the spread of the errors, residuals(type = \"percent\")"),
    deviance = "for the training error see the MAPE of summary() or residuals()",
    logLik = "so there is no AIC() or BIC() either; compare models by cross-validation (kandu_tune())")
  kandu_abort(sprintf(paste0("%s() has no value for a %s: it minimises a relative ",
                             "epsilon-insensitive loss, not a likelihood; %s"),
                      what, if (inherits(object, "kandu_tune")) "kandu_tune() result" else
                        if (inherits(object, "kandu_local")) "local model of kandu_divide()" else
                          "kandu() fit", instead), "object")
}

# What an object is, for the messages of abort_no_likelihood().
no_value_kind <- function(object) {
  kind <- if (inherits(object, c("kandu_tune", "summary.kandu_tune"))) "kandu_tune() result" else
    if (inherits(object, c("kandu_local", "summary.kandu_local"))) "local model of kandu_divide()"
    else "kandu() fit"
  if (inherits(object, c("summary.kandu", "summary.kandu_local", "summary.kandu_tune"))) {
    paste("the summary of a", kind)
  } else {
    paste("a", kind)
  }
}

#' @rdname kandu_methods
#' @export
formula.kandu <- function(x, ...) {
  check_object(x, "x")
  if (is.null(x$terms)) {
    kandu_abort("this fit was not made with a formula", "x")
  }
  stats::formula(x$terms)
}

#' @rdname kandu_methods
#' @export
terms.kandu <- function(x, ...) {
  stats::formula(x)  # the check that the fit was made with a formula
  x$terms
}

#' @rdname kandu_methods
#' @export
terms.kandu_local <- function(x, ...) {
  stats::formula(x)
  x$terms
}

#' @rdname kandu_methods
#' @export
terms.kandu_tune <- function(x, ...) stats::terms(tune_refit(check_object(x, "x"), "terms"))

#' @rdname kandu_methods
#' @export
labels.kandu <- function(object, ...) labels(stats::terms(object))

#' @rdname kandu_methods
#' @export
labels.kandu_local <- function(object, ...) labels(stats::terms(object))

#' @rdname kandu_methods
#' @export
labels.kandu_tune <- function(object, ...) labels(stats::terms(object))

#' @rdname kandu_methods
#' @export
variable.names.kandu <- function(object, full = FALSE, ...) {
  check_object(object)
  fit_variable_names(object, feature_names(object))
}

#' @rdname kandu_methods
#' @export
variable.names.kandu_local <- function(object, full = FALSE, ...) {
  check_object(object)
  fit_variable_names(object, object$feature_names)
}

#' @rdname kandu_methods
#' @export
variable.names.kandu_tune <- function(object, full = FALSE, ...) {
  stats::variable.names(tune_refit(check_object(object), "variable.names"))
}

# The feature columns' names, or an error for a model whose features have
# none (a kernel matrix, or a matrix without column names).
fit_variable_names <- function(object, nms) {
  if (is.null(nms)) {
    kandu_abort(paste0("variable.names() has no names for this model: ",
                       if (identical(object$kernel$type, "precomputed"))
                         "it was fitted on a kernel matrix, which has no feature columns"
                       else "its feature matrix had no column names",
                       "; its features are counted by `$n_features`"), "object")
  }
  nms
}

#' @rdname kandu_methods
#' @export
case.names.kandu <- function(object, full = FALSE, ...) {
  check_object(object)
  fit_case_names(object, full)
}

#' @rdname kandu_methods
#' @export
case.names.kandu_local <- function(object, full = FALSE, ...) {
  check_object(object)
  fit_case_names(object, full)
}

#' @rdname kandu_methods
#' @export
case.names.kandu_tune <- function(object, full = FALSE, ...) {
  stats::case.names(tune_refit(check_object(object), "case.names"), full = full)
}

# The training rows' names (their numbers when they had none); rows of
# weight 0 are not fitted, so as for lm() they are left out unless `full`.
fit_case_names <- function(object, full) {
  check_flag(full, "full")
  nms <- names(object$fitted.values)
  if (is.null(nms)) nms <- as.character(seq_len(object$n))
  if (full || is.null(object$weights)) nms else nms[object$weights > 0]
}

#' @rdname kandu_methods
#' @export
weights.kandu_tune <- function(object, ...) {
  stats::weights(tune_refit(check_object(object), "weights"), ...)
}

#' @rdname kandu_methods
#' @export
na.action.kandu_tune <- function(object, ...) {
  stats::na.action(tune_refit(check_object(object), "na.action"))
}

#' @rdname kandu_methods
#' @export
model.frame.kandu <- function(formula, ...) {
  check_object(formula, "formula")
  fit <- formula
  if (is.null(fit$terms)) {
    kandu_abort(paste0("model.frame() and model.matrix() need a fit made with a formula; ",
                       "a fit from a matrix keeps no copy of its training data"), "formula")
  }
  extras <- list(...)
  if (!is.null(fit$model) && length(extras) == 0L) return(fit$model)
  # Rebuild the training frame from the call, where the formula was written,
  # as lm() does for a fit that kept no model frame.
  env <- environment(fit$terms)
  if (is.null(env)) env <- parent.frame()
  mf <- tryCatch(rebuild_frame(fit, env, extras), error = function(e) {
    kandu_abort(sprintf(paste0("the training data of this fit cannot be found again (%s); ",
                               "fit with kandu(..., model = TRUE), the default, to keep them ",
                               "in the fit"), conditionMessage(e)), "formula")
  })
  # The data may have changed since the fit: a frame whose values are no
  # longer the fit's would pair new values with the old fit.
  if (length(extras) == 0L && !is_training_frame(fit, mf)) {
    kandu_abort(paste0("the training data of this fit have changed since it was made (the ",
                       "model frame rebuilt from its call is no longer the fit's); fit with ",
                       "kandu(..., model = TRUE), the default, to keep them in the fit"),
                "formula")
  }
  mf
}

# The model frame of a formula fit's call, evaluated in `env`: its formula,
# data, subset, weights and na.action, with the fit's factor levels.
rebuild_frame <- function(fit, env, extras = list(), call = fit$call) {
  fcall <- call
  keep <- match(c("formula", "data", "subset", "weights", "na.action"), names(fcall), 0L)
  fcall <- fcall[c(1L, keep)]
  fcall[[1L]] <- quote(stats::model.frame)
  fcall$formula <- fit$terms
  fcall$drop.unused.levels <- TRUE
  fcall$xlev <- fit$xlevels
  fcall[names(extras)] <- extras
  eval(checked_subset(fcall, env), env)
}

# The values of a model frame (its columns with their names and classes,
# not its terms or row names), and a key of them for a fit that keeps no
# frame: whether data found again are the ones the fit was made on.
frame_values <- function(mf) {
  cols <- lapply(seq_along(mf), function(j) mf[[j]])
  names(cols) <- names(mf)
  cols
}
frame_key <- function(mf) {
  file <- tempfile("kandu-frame-")
  on.exit(unlink(file))
  con <- file(file, "wb")
  serialize(frame_values(mf), con, version = 3L)
  close(con)
  unname(tools::md5sum(file))
}
is_training_frame <- function(fit, mf) {
  if (!is.null(fit$model)) return(identical(frame_values(mf), frame_values(fit$model)))
  if (!is.null(fit$frame_key)) return(identical(frame_key(mf), fit$frame_key))
  # A fit saved before frames had keys: its response at least.
  identical(unname(as.double(stats::model.response(mf))), unname(fit$y))
}

#' @rdname kandu_methods
#' @export
model.matrix.kandu <- function(object, ...) {
  mf <- stats::model.frame(object, ...)
  X <- stats::model.matrix(object$terms, mf, contrasts.arg = object$contrasts)
  X[, colnames(X) != "(Intercept)", drop = FALSE]
}

#' @rdname kandu_methods
#' @method all.equal kandu
#' @export
all.equal.kandu <- function(target, current, ...) all_equal_model(target, current, ...)

#' @rdname kandu_methods
#' @method all.equal kandu_local
#' @export
all.equal.kandu_local <- function(target, current, ...) all_equal_model(target, current, ...)

#' @rdname kandu_methods
#' @method all.equal kandu_tune
#' @export
all.equal.kandu_tune <- function(target, current, ...) all_equal_model(target, current, ...)

# all.equal() of two models as lists, without their records of the run;
# fits nested in them (a tuning result's refits, a local model's parts, the
# fold models of CV+) are compared by these methods in turn.
all_equal_model <- function(target, current, ...) {
  base::all.equal.list(without_run_records(target), without_run_records(current), ...)
}

# What a model records of the run that made it rather than of the model:
# the seconds spent, and the kernel memory budget measured from the memory
# free (the storage path it chose, and a `kernel_memory` given, stay).
without_run_records <- function(obj) {
  if (!is.list(obj)) return(obj)
  obj[["time"]] <- NULL
  if (is.list(obj$storage)) obj$storage[["budget"]] <- NULL
  if (is.data.frame(obj$part_table)) obj$part_table[["seconds"]] <- NULL
  if (is.list(obj$divide)) {
    obj$divide[["time"]] <- NULL
    if (is.data.frame(obj$divide$part_table)) obj$divide$part_table[["seconds"]] <- NULL
  }
  for (tab in c("results", "fold_results", "best", "lowest")) {
    if (is.data.frame(obj[[tab]])) obj[[tab]][["time"]] <- NULL
  }
  if (is.list(obj$ensemble) && is.data.frame(obj$ensemble$members)) {
    obj$ensemble$members[["time"]] <- NULL
  }
  obj
}

#' @rdname kandu_methods
#' @export
update.kandu <- function(object, formula., ..., evaluate = TRUE) {
  update_fit(object, formula., match.call(expand.dots = FALSE)$..., evaluate, parent.frame())
}

#' @rdname kandu_methods
#' @export
update.kandu_tune <- function(object, formula., ..., evaluate = TRUE) {
  update_fit(object, formula., match.call(expand.dots = FALSE)$..., evaluate, parent.frame())
}

#' @rdname kandu_methods
#' @export
update.kandu_local <- function(object, formula., ..., evaluate = TRUE) {
  update_fit(object, formula., match.call(expand.dots = FALSE)$..., evaluate, parent.frame())
}

# update() of fits, tuning results and local models. The call is evaluated
# where its training data are the fit's: where update() is called, as
# R's update() does, or else where the formula was written (the data of a
# fit made inside a function, or a name that means other data where
# update() is called). An update that gives `data` itself is evaluated
# where it is called. Data found nowhere unchanged are an error, not a fit
# of other rows.
update_fit <- function(object, formula., extras, evaluate, caller) {
  call <- object$call
  if (is.null(call)) kandu_abort("the fit has no call to update", "object")
  if (!missing(formula.)) {
    if (is.null(object$terms)) {
      kandu_abort("`formula.` needs a fit made with a formula", "formula.")
    }
    pos <- if ("formula" %in% names(call)) "formula" else 2L
    call[[pos]] <- stats::update.formula(stats::formula(object$terms), formula.)
  }
  if (length(extras)) {
    existing <- !is.na(match(names(extras), names(call)))
    for (a in names(extras)[existing]) call[[a]] <- extras[[a]]
    if (any(!existing)) {
      call <- c(as.list(call), extras[!existing])
      call <- as.call(call)
    }
  }
  if (!evaluate) return(call)
  caret_args <- setdiff(caret_call_args(object$call), names(extras))
  if (length(caret_args)) {
    kandu_abort(sprintf(paste0("this model was fitted by caret's train() (a train() result's ",
                               "`finalModel`): the argument%s %s of its call name variables of ",
                               "train() that exist no more, so update() cannot refit it; refit ",
                               "with caret::train() (a `tuneGrid` for other values), or with ",
                               "kandu() on the data, e.g. kandu(x, y, C = ..., eps = ...)"),
                        if (length(caret_args) == 1L) "" else "s", backticked(caret_args)),
                "object")
  }
  env <- update_env(object, names(extras), caller)
  eval(with_own_function(call, env), env)
}

# The call to evaluate in `env`: a kandu function that is not found there by
# its name (kandu loaded but not attached, the fit made by kandu::kandu())
# is called as kandu's own, while a function of that name that `env` sees
# (the caller's own) is left to win. The fit's stored call is not touched:
# print() shows it as it was written.
with_own_function <- function(call, env) {
  fn <- call[[1L]]
  if (!is.name(fn)) return(call)
  name <- as.character(fn)
  if (!name %in% getNamespaceExports("kandu") || exists(name, envir = env, mode = "function")) {
    return(call)
  }
  call[[1L]] <- call("::", as.name("kandu"), fn)
  call
}

update_env <- function(object, changed, caller) {
  # A tuning result's training frame is its refit's.
  ref <- if (inherits(object, "kandu_tune")) object$fit else object
  if (is.null(ref$terms)) {
    check_call_rows(ref, object$call, changed, caller)
    return(caller)
  }
  if ("data" %in% changed) return(caller)
  if (is.null(ref$model) && is.null(ref$frame_key)) return(caller)
  formula_env <- environment(ref$terms)
  for (env in unique(c(list(caller), if (!is.null(formula_env)) list(formula_env)))) {
    mf <- tryCatch(rebuild_frame(ref, env, call = object$call), error = function(e) NULL)
    if (!is.null(mf) && is_training_frame(ref, mf)) return(env)
  }
  kandu_abort(paste0("the training data of this fit are not found unchanged, neither where ",
                     "update() is called nor where the fit was made, so update() cannot refit ",
                     "them; give the data as update(object, data = ...)"), "object")
}

# A fit from a matrix or a kernel matrix keeps no copy of its rows, but its
# targets and fitted values tell them: the rows and targets its call names
# (`x` or `K`, and `y`), found in `env` where update() evaluates the call,
# must be the fit's targets and give, predicted by the fit, its fitted
# values (to rounding), else update() would refit other rows. Arguments the
# update replaces (`changed`) are the caller's new rows. A local model has
# no single fit to predict them with.
check_call_rows <- function(ref, call, changed, env) {
  if (is.null(ref) || inherits(ref, "kandu_local") || is.null(ref$fitted.values)) {
    return(invisible())
  }
  rows <- if (identical(ref$kernel$type, "precomputed")) "K" else "x"
  args <- as.list(call)
  if (any(c(rows, "y") %in% changed) || !all(c(rows, "y") %in% names(args))) {
    return(invisible())
  }
  same <- tryCatch({
    y <- eval(args$y, env)
    f <- suppressWarnings(stats::predict(ref, eval(args[[rows]], env)))
    fitted <- unname(ref$fitted.values)
    is.numeric(y) && identical(unname(as.double(y)), unname(as.double(ref$y))) &&
      length(f) == length(fitted) &&
      isTRUE(max(abs(unname(f) - fitted)) <= 1e-9 * max(abs(fitted)))
  }, error = function(e) FALSE)
  if (!isTRUE(same)) {
    kandu_abort(sprintf(paste0("the training rows of this fit (`%s` and `y` of its call) are not ",
                               "found unchanged where update() is called, so update() cannot ",
                               "refit them; give them as update(object, %s = ..., y = ...)"),
                        rows, rows), "object")
  }
  invisible()
}

# ---- internal helpers ------------------------------------------------------

# The first lines of every print and summary of fits and tuning results:
# what the object is, then the call that made it (when it has one).
print_heading <- function(title, call) {
  cat(title, "\n", sep = "")
  if (!is.null(call)) {
    cat("\nCall:\n", paste(deparse(call), collapse = "\n"), "\n", sep = "")
  }
}
