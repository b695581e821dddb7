# Direct calls of the registered native routines, bypassing the R layer's
# own argument checks, and a small seeded problem for them.

native_rbf <- function(X1, X2, sigma) {
  .Call("_kandu_kernel_rbf_cpp", X1, X2, sigma, PACKAGE = "kandu")
}

native_linear <- function(X1, X2) {
  .Call("_kandu_kernel_linear_cpp", X1, X2, PACKAGE = "kandu")
}

native_poly <- function(X1, X2, offset, degree) {
  .Call("_kandu_kernel_poly_cpp", X1, X2, offset, degree, PACKAGE = "kandu")
}

native_fit <- function(Omega, y, opts = list()) {
  .Call("_kandu_kandu_smo_fit_rcpp", Omega, y, opts, PACKAGE = "kandu")
}

# Names of the fit's result list, in order.
native_result_names <- c(
  "alpha", "alpha_star", "b", "converged", "iterations", "joint_updates",
  "k2_fallbacks", "decoupling_rate", "early_phase_decoupling_rate",
  "late_phase_decoupling_rate", "delta_history", "active_history"
)

# An RBF kernel matrix of n seeded random points in p dimensions (computed
# in R, independently of the native kernels) and positive targets that
# depend on the points.
native_problem <- function(n = 20, p = 3, seed = 1, sigma = 1) {
  old_seed <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(
    if (is.null(old_seed)) rm(".Random.seed", envir = globalenv())
    else assign(".Random.seed", old_seed, envir = globalenv())
  )
  set.seed(seed)
  X <- matrix(stats::rnorm(n * p), n, p)
  y <- pmax(50 + 20 * X[, 1] + 5 * stats::runif(n), 1)
  Omega <- exp(-as.matrix(stats::dist(X))^2 / (2 * sigma^2))
  dimnames(Omega) <- NULL
  list(X = X, Omega = Omega, y = y)
}

# Evaluates expr with warnings turned into errors, as options(warn = 2) does.
with_warnings_as_errors <- function(expr) {
  old <- options(warn = 2)
  on.exit(options(old))
  expr
}
