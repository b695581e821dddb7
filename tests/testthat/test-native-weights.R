# Case weights and the curvature report of the R layer's fit entry
# (.Call "_kandu_kandu_fit_source_rcpp"), called directly.

fit_source <- function(data, y, opts = list(), storage = "dense", weights = NULL,
                       threads = 1L, kernel = list(type = "rbf", sigma = 1)) {
  setup <- list(storage = storage, threads = threads, weights = weights)
  if (storage == "on-demand") {
    setup$kernel_type <- kernel$type
    setup$sigma <- if (is.null(kernel$sigma)) 1 else kernel$sigma
    setup$offset <- if (is.null(kernel$offset)) 0 else kernel$offset
    setup$degree <- if (is.null(kernel$degree)) 1L else kernel$degree
    setup$budget <- 8 * 8 * nrow(data)  # 8 columns: evictions in most passes
  }
  .Call("_kandu_kandu_fit_source_rcpp", data, y, opts, setup, PACKAGE = "kandu")
}

# The solver's own output (without the cache counters, which depend on
# the source).
fit_bits <- function(res) res[setdiff(names(res), c("storage", "threads", "cache"))]

test_that("weights that are not N finite numbers > 0 are refused with one message", {
  pb <- native_problem(n = 20)
  bad <- list(length = rep(1, 19), na = c(rep(1, 19), NA), inf = c(rep(1, 19), Inf),
              zero = c(rep(1, 19), 0), negative = c(rep(1, 19), -1),
              nan = c(NaN, rep(1, 19)))
  for (nm in names(bad)) {
    expect_error(fit_source(pb$Omega, pb$y, weights = bad[[nm]]),
                 "`weights` must be NULL or N (= 20) finite numbers > 0", fixed = TRUE,
                 info = nm)
  }
  # NULL and an empty vector: the unweighted fit.
  want <- fit_source(pb$Omega, pb$y, list(C = 5))
  expect_identical(fit_source(pb$Omega, pb$y, list(C = 5), weights = numeric(0)), want)
})

test_that("unit weights give the unweighted fit bit for bit, on both sources (extended precision sums against certified sums)", {
  pb <- native_problem(n = 60, seed = 3)
  pb$Omega <- native_rbf(pb$X, pb$X, 1)  # the on-demand kernel's values
  start <- fit_source(pb$Omega, pb$y, list(C = 50, eps = 2, max_iter = 40L))
  cases <- list(
    joint = list(C = 50, eps = 2),
    one_pair = list(C = 50, eps = 2, block_k4_enabled = FALSE),
    freezing = list(C = 500, eps = 1, n_check = 3L, n_freeze = 1L, trace = TRUE),
    warm = list(C = 50, eps = 2, alpha_init = start$alpha,
                alpha_star_init = start$alpha_star)
  )
  ones <- rep(1, 60)
  for (nm in names(cases)) {
    want <- fit_source(pb$Omega, pb$y, cases[[nm]])
    expect_gt(want$iterations, 30)
    expect_identical(fit_source(pb$Omega, pb$y, cases[[nm]], weights = ones), want, info = nm)
    expect_identical(fit_bits(fit_source(pb$X, pb$y, cases[[nm]], "on-demand", ones)),
                     fit_bits(want), info = nm)
  }
})

test_that("weighted fits have the same bits on both sources (a matrix of extended precision sums, columns of certified sums) and 1, 2, 3 threads", {
  pb <- native_problem(n = 80, seed = 5)
  pb$Omega <- native_rbf(pb$X, pb$X, 1)  # the on-demand kernel's values
  w <- 2^((seq_len(80) * 37) %% 80 / 20 - 2)  # in [1/4, 4), scattered
  opts <- list(C = 40, eps = 2, n_check = 10L, trace = TRUE)
  want <- fit_source(pb$Omega, pb$y, opts, weights = w)
  expect_false(identical(fit_bits(want), fit_bits(fit_source(pb$Omega, pb$y, opts))))
  expect_true(all(want$alpha <= 100 * 40 * w / pb$y & want$alpha_star <= 100 * 40 * w / pb$y))
  for (threads in 1:3) {
    expect_identical(fit_bits(fit_source(pb$Omega, pb$y, opts, weights = w, threads = threads)),
                     fit_bits(want))
    expect_identical(fit_bits(fit_source(pb$X, pb$y, opts, "on-demand", w, threads)),
                     fit_bits(want))
  }
  # Only C w enters: a power of two moved from C to the weights changes no bit.
  expect_identical(fit_bits(fit_source(pb$Omega, pb$y, modifyList(opts, list(C = 40 / 8)),
                                       weights = 8 * w)),
                   fit_bits(want))
})

test_that("a weight of 2 fits as the row given twice", {
  pb <- native_problem(n = 50, seed = 8)
  rows <- c(2, 17, 33)
  w <- replace(rep(1, 50), rows, 2)
  X2 <- rbind(pb$X, pb$X[rows, ])
  y2 <- c(pb$y, pb$y[rows])
  opts <- list(C = 5, eps = 1, tol = 1e-9, max_iter = 1000000L)
  one <- fit_source(pb$X, pb$y, opts, "on-demand", w)
  two <- fit_source(X2, y2, opts, "on-demand")
  expect_true(one$converged && two$converged)
  # Some doubled row sits at its (doubled) box, some does not.
  at_box <- pmax(one$alpha, one$alpha_star)[rows] == 100 * 5 * 2 / pb$y[rows]
  expect_true(any(at_box) && !all(at_box))
  dual <- function(res, K, y) {
    beta <- res$alpha - res$alpha_star
    0.5 * sum(beta * (K %*% beta)) - sum(res$alpha * y * 0.99) + sum(res$alpha_star * y * 1.01)
  }
  expect_equal(dual(one, native_rbf(pb$X, pb$X, 1), pb$y), dual(two, native_rbf(X2, X2, 1), y2),
               tolerance = 1e-6)
  expect_equal(one$f + one$b, (two$f + two$b)[1:50], tolerance = 1e-6)
  beta2 <- (two$alpha - two$alpha_star)
  beta2[rows] <- beta2[rows] + beta2[51:53]
  expect_equal(one$alpha - one$alpha_star, beta2[1:50], tolerance = 1e-6)
})

test_that("indefinite kernels show in the curvature report, rounding-level zeros do not", {
  set.seed(11)
  n <- 200
  X <- matrix(stats::rnorm(n * 3), n)
  y <- exp(1 + 0.3 * X[, 1] + 0.1 * stats::rnorm(n))
  A <- matrix(stats::rnorm(n * n), n)
  x1 <- rep(stats::runif(n / 2, 1, 3), 2) * rep(c(1, 1 + 2^-40), each = n / 2)
  cases <- list(
    poly3_offset = list(K = native_poly(X, X, -10, 3L), indefinite = TRUE),
    minus_identity = list(K = -diag(n), indefinite = TRUE),
    random_symmetric = list(K = (A + t(A)) / 2, indefinite = TRUE),
    # Positive semi-definite with exact zero curvatures (duplicated rows)...
    rbf_duplicates = list(K = native_rbf(rbind(X[1:100, ], X[1:100, ]),
                                         rbind(X[1:100, ], X[1:100, ]), 1), indefinite = FALSE),
    # ...and with rounding below zero (collinear rows of a linear kernel).
    linear_collinear = list(K = native_linear(matrix(x1), matrix(x1)), indefinite = FALSE)
  )
  for (nm in names(cases)) {
    K <- cases[[nm]]$K
    res <- fit_source(K, y, list(C = 1, eps = 5))
    # The report changes nothing: the specified routine's fit.
    expect_identical(res[native_result_names], native_fit(K, y, list(C = 1, eps = 5)), info = nm)
    expect_identical(res$min_diagonal, min(diag(K)), info = nm)
    expect_identical(res$negative_diagonal, as.double(sum(diag(K) < 0)), info = nm)
    expect_gte(res$nonpositive_curvature, res$negative_curvature)
    if (cases[[nm]]$indefinite) {
      expect_gt(res$negative_curvature, 0)
      expect_lt(res$min_relative_curvature, -1e-3)
    } else {
      expect_gt(res$nonpositive_curvature, 0)
      expect_gt(res$min_relative_curvature, -1e-14)
    }
  }
  expect_gt(fit_source(cases$linear_collinear$K, y, list(C = 1, eps = 5))$negative_curvature, 0)
})
