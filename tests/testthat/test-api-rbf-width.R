# The R layer's width w = 2 sigma^2 of the Gaussian kernel (which decides
# whether a kernel matrix must be scanned for values that are not finite)
# against the w the native kernel divides by, seen through kernel values.

# Widths from a seeded log-uniform draw between lo and hi.
rbf_width_sigmas <- function(n, lo, hi, seed) {
  set.seed(seed)
  exp(stats::runif(n, log(lo), log(hi)))
}

# The largest double s in (lo, hi) with pred(s) FALSE, and the next one,
# with pred(s) TRUE, for a predicate that switches once on [lo, hi].
rbf_width_boundary <- function(pred, lo, hi) {
  repeat {
    mid <- lo / 2 + hi / 2
    if (mid <= lo || mid >= hi) return(c(lo, hi))
    if (pred(mid)) hi <- mid else lo <- mid
  }
}

test_that("the native RBF kernel divides by the R layer's width, to the bit", {
  # Where sigma^2 is subnormal, (sigma + sigma) * sigma and 2 * sigma^2
  # round differently; elsewhere the width is checked on ordinary values.
  sigmas <- c(rbf_width_sigmas(40, 2^-537, 2^-511, seed = 1),
              rbf_width_sigmas(20, 1e-3, 1e3, seed = 2),
              rbf_width_sigmas(10, 2^510, 2^513, seed = 3))
  other_form_caught <- 0L
  for (s in sigmas) {
    # Points 0, t, 2t, 3t with t a power of two: every squared distance
    # (0, 1, 4 or 9 times t^2) is exact in R and in the native sums.
    t <- 2^floor(log2(s))
    x <- matrix(c(0, t, 2 * t, 3 * t), ncol = 1)
    d2 <- outer(drop(x), drop(x), "-")^2
    # The native kernel itself: kernel_matrix() refuses the NaN of Inf / Inf
    # (rows beyond 2^512, widths whose square overflows).
    K <- kandu:::compute_kernel(x, x, rbf_kernel(sigma = s))
    expect_identical(K, exp(-d2 / kandu:::rbf_width(s)), label = sprintf("sigma = %a", s))
    if (!identical(K, exp(-d2 / (2 * s^2)))) other_form_caught <- other_form_caught + 1L
  }
  # The table tells the native rounding from the plain formula.
  expect_gt(other_form_caught, 0L)
})

test_that("the R layer skips the scan of a kernel matrix exactly when its entries are finite", {
  # Coinciding rows (distance 0) and a distance that overflows (Inf): w = 0
  # gives 0 / 0 on the diagonal and w = Inf gives Inf / Inf.
  x <- matrix(c(0, 0, 1, 1e200), ncol = 1)
  w <- function(s) kandu:::rbf_width(s)
  sigmas <- c(
    rbf_width_boundary(function(s) w(s) > 0, 1e-170, 1e-150),
    rbf_width_boundary(function(s) !is.finite(w(s)), 1e150, 1e160),
    rbf_width_sigmas(20, 1e-170, 1e-150, seed = 4),
    rbf_width_sigmas(20, 1e-3, 1e3, seed = 5),
    rbf_width_sigmas(20, 1e150, 1e160, seed = 6)
  )
  finite <- logical(length(sigmas))
  for (i in seq_along(sigmas)) {
    # Made without rbf_kernel(), which refuses a width whose square
    # underflows, and evaluated by the native kernel, as kernel_matrix()
    # refuses entries that are not finite.
    k <- kandu:::new_kernel("rbf", sigma = sigmas[i])
    finite[i] <- all(is.finite(kandu:::compute_kernel(x, x, k)))
    expect_identical(kandu:::kernel_entries_finite(k), finite[i],
                     label = sprintf("sigma = %a", sigmas[i]))
  }
  # Both sides of both edges are in the table.
  expect_identical(finite[1:4], c(FALSE, TRUE, TRUE, FALSE))
})

test_that("kernel_matrix() of two sets warns when it estimates the width from the first alone", {
  x <- kandu:::with_private_seed(3L, matrix(runif(60), 30))
  new <- kandu:::with_private_seed(4L, matrix(runif(10) * 3, 5))
  w <- expect_warning(K <- kernel_matrix(new, x), class = "kandu_warning_auto_width")
  # The kernel is the one estimated from the new rows, as before, and the
  # warning names the training rows' own width.
  expect_identical(w$kernel$sigma, sigma_est(new))
  expect_identical(K, kernel_matrix(new, x, rbf_kernel(sigma_est(new))))
  expect_match(conditionMessage(w), deparse1(sigma_est(x)), fixed = TRUE)
  # One set, the same set twice, a width given and kernels without a width
  # have nothing to warn about.
  quiet <- list(function() kernel_matrix(x), function() kernel_matrix(x, x),
                function() kernel_matrix(new, x, rbf_kernel(1)),
                function() kernel_matrix(new, x, "linear"),
                function() kernel_matrix(new, x, poly_kernel(2)))
  for (f in quiet) expect_no_warning(f())
})
