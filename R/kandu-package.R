#' kandu: support vector regression with relative tubes
#'
#' Support vector regression for positive targets whose errors count in
#' percent (prices, demand, concentrations). The insensitive tube around a
#' target \eqn{y} runs from \eqn{y (1 - \epsilon/100)} to
#' \eqn{y (1 + \epsilon/100)}, and both dual coefficients of a sample lie in
#' \eqn{[0, 100 C / y]}, so large and small targets are fitted to the same
#' relative accuracy.
#'
#' The main entry points:
#' \itemize{
#'   \item [kandu()] fits a model from a formula or from a matrix and a
#'     target vector; [predict.kandu()], [plot.kandu()], [summary.kandu()]
#'     and the other methods work on the fit.
#'   \item [rbf_kernel()], [poly_kernel()] and [linear_kernel()] describe
#'     the kernel; [sigma_est()] is the width heuristic used by
#'     `rbf_kernel(sigma = "auto")`.
#'   \item [kandu_control()] holds the solver options; [kandu_storage]
#'     tells how a fit keeps its kernel within the memory the process may
#'     take, and how it uses threads.
#'   \item [kandu_tune()] cross-validates C, eps and the kernel's width and
#'     refits the chosen point; [kandu_caret()] is kandu as a model of
#'     \pkg{caret}.
#'   \item [kandu_divide()] splits many rows into parts fitted through
#'     \pkg{future} on any plan, for local models or as the start of the
#'     fit on all rows.
#'   \item With \pkg{broom} loaded, `glance()`, `augment()` and `tidy()`
#'     work on fits, local models and tuning results ([kandu_tidiers]).
#'   \item Case weights: the `weights` argument of [kandu()] and the other
#'     front ends.
#'   \item [kernel_matrix()] and [kandu_fit_kernel()] work with a kernel
#'     matrix computed beforehand.
#' }
#'
#' Errors in the arguments are raised before any native code runs, as
#' conditions of class `kandu_error` (see [kandu_conditions]).
#'
#' @keywords internal
#' @aliases kandu-package
#' @useDynLib kandu, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom stats coef deviance fitted formula logLik model.frame model.matrix nobs predict
#'   residuals sigma
#'   update
#' @importFrom stats anova case.names confint cooks.distance df.residual dfbeta effects
#'   extractAIC family hatvalues influence na.action rstandard rstudent simulate terms
#'   variable.names vcov weights
#' @importFrom graphics plot
"_PACKAGE"
