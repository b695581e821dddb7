# The threaded kernel-matrix routine: the same matrices as the three
# single-threaded kernel routines for any thread count, and its argument
# checks.

native_kernel_matrix <- function(X1, X2, kernel_type, sigma = 1, offset = 0,
                                 degree = 1L, threads = 1L) {
  .Call("_kandu_kernel_matrix_cpp", X1, X2, kernel_type, sigma, offset,
        degree, threads, PACKAGE = "kandu")
}

test_that("every thread count gives the single-threaded matrices of extended precision sums, bit for bit", {
  set.seed(12)
  # 130 rows: more than two tiles of 64; a NaN-free matrix with itself is
  # computed as a triangle and mirrored, one with NA in full.
  X <- matrix(rnorm(130 * 4), 130)
  X_na <- X
  X_na[c(3, 200, 451)] <- c(NA, NaN, Inf)
  Y <- matrix(rnorm(7 * 4), 7)
  # 20 features: enough for the vector sums of every build, both terms
  # (fewer are summed in extended precision directly).
  W <- matrix(rnorm(70 * 20), 70) * rep(10^seq(-3, 3, length.out = 20), each = 70)
  W_na <- W
  W_na[c(5, 333, 1000)] <- c(NA, NaN, -Inf)
  V <- matrix(rnorm(9 * 20), 9)
  cases <- list(
    list("rbf", W, W, 50, 0, 1L, native_rbf(W, W, 50)),
    list("linear", W_na, W_na, 1, 0, 1L, native_linear(W_na, W_na)),
    list("linear", V, W, 1, 0, 1L, native_linear(V, W)),
    list("poly", W, V, 1, 2, 2L, native_poly(W, V, 2, 2L)),
    list("rbf", X, X, 1.3, 0, 1L, native_rbf(X, X, 1.3)),
    list("rbf", X_na, X_na, 0.7, 0, 1L, native_rbf(X_na, X_na, 0.7)),
    list("rbf", Y, X, 2, 0, 1L, native_rbf(Y, X, 2)),
    list("linear", X, Y, 1, 0, 1L, native_linear(X, Y)),
    list("poly", X_na, X_na, 1, -0.5, 3L, native_poly(X_na, X_na, -0.5, 3L)),
    list("poly", Y, X, 1, 1, 2L, native_poly(Y, X, 1, 2L))
  )
  for (threads in c(1L, 2L, 3L)) {
    for (case in cases) {
      got <- native_kernel_matrix(case[[2]], case[[3]], case[[1]], case[[4]],
                                  case[[5]], case[[6]], threads)
      expect_identical(got, case[[7]],
                       label = sprintf("%s with %d threads", case[[1]], threads))
    }
  }
  expect_identical(dim(native_kernel_matrix(X[0, ], X, "rbf", threads = 2L)),
                   c(0L, 130L))
})

test_that("bad arguments fail with fixed messages, the columns first", {
  X <- matrix(1:6, 3)
  cases <- list(
    list(list(X, matrix(1:3, 1), "rbf", -1, 0, 1L, 0L),
         "X1 and X2 must have the same number of columns"),
    list(list(X, X, "rbf", 0, 0, 1L, 2L), "`sigma` must be positive"),
    list(list(X, X, "poly", 1, 0, 0L, 2L), "`degree` must be >= 1"),
    list(list(X, X, "poly", 1, 0, NA_integer_, 2L), "`degree` must be >= 1"),
    list(list(X, X, "gaussian", 1, 0, 1L, 2L),
         "`kernel_type` must be \"linear\", \"rbf\" or \"poly\""),
    list(list(X, X, "rbf", 1, 0, 1L, 0L), "`threads` must be >= 1"),
    list(list(X, X, "rbf", 1, 0, 1L, NA_integer_), "`threads` must be >= 1"),
    list(list(X, X, "rbf", c(1, 2), 0, 1L, 1L),
         "Expecting a single value: [extent=2].")
  )
  for (case in cases) {
    expect_error(do.call(native_kernel_matrix, case[[1]]), case[[2]],
                 fixed = TRUE, label = case[[2]])
  }
  # A NaN width is let through, as by the single-threaded routine.
  expect_true(all(is.nan(native_kernel_matrix(X, X, "rbf", NaN, threads = 2L))))
})
