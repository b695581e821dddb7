test_that("kernel_matrix evaluates the three kernels", {
  x <- matrix(c(0, 1, 2, 0.5, -1, 3), ncol = 2)
  z <- matrix(c(1, 0, 2, 2), ncol = 2)
  d2 <- outer(rowSums(x^2), rowSums(z^2), "+") - 2 * x %*% t(z)
  expect_equal(kernel_matrix(x, z, rbf_kernel(1.3)), exp(-d2 / (2 * 1.3^2)))
  expect_equal(kernel_matrix(x, z, "linear"), x %*% t(z))
  expect_equal(kernel_matrix(x, z, poly_kernel(3, 0.5)), (x %*% t(z) + 0.5)^3)
  expect_equal(kernel_matrix(x, z, "poly"), (x %*% t(z) + 1)^2)
  k <- kernel_matrix(x, kernel = rbf_kernel(2))
  expect_identical(dim(k), c(3L, 3L))
  expect_identical(diag(k), rep(1, 3))
  expect_identical(k, t(k))
  # sigma = "auto" is resolved on x
  expect_identical(kernel_matrix(x, kernel = "rbf"), kernel_matrix(x, kernel = rbf_kernel(sigma_est(x))))
  # a data frame of numbers is accepted
  expect_identical(kernel_matrix(as.data.frame(x), kernel = "linear"), kernel_matrix(x, kernel = "linear"))
})

test_that("the RBF width converts to the precision gamma = 1 / (2 sigma^2)", {
  t <- api_toy_xy(40)
  gamma <- 0.7
  sigma <- sqrt(1 / (2 * gamma))
  k <- kernel_matrix(t$x[1:3, ], t$x[4:6, ], rbf_kernel(sigma))
  d2 <- as.matrix(dist(t$x[1:6, ]))[1:3, 4:6]
  expect_equal(k, exp(-gamma * d2^2), ignore_attr = TRUE)
  # gamma is the other way to give the same width
  expect_identical(rbf_kernel(gamma = gamma), rbf_kernel(sigma))
  expect_equal(kernel_matrix(t$x[1:3, ], t$x[4:6, ], rbf_kernel(gamma = gamma)), k)
  expect_output(print(rbf_kernel(gamma = 0.125)), "sigma = 2 (gamma = 1/(2 sigma^2) = 0.125)",
                fixed = TRUE)
  fit <- kandu(t$x, t$y, kernel = rbf_kernel(gamma = gamma))
  expect_identical(fit$kernel$sigma, sigma)
  bad <- list(
    list(call = quote(rbf_kernel(sigma = 1, gamma = 0.5)), msg = "not both"),
    list(call = quote(rbf_kernel("auto", gamma = 0.5)), msg = "not both"),
    list(call = quote(rbf_kernel(gamma = 0)), msg = "`gamma` must be"),
    list(call = quote(rbf_kernel(gamma = "auto")), msg = "`gamma` must be"),
    list(call = quote(rbf_kernel(gamma = c(1, 2))), msg = "`gamma` must be"),
    list(call = quote(rbf_kernel(gamma = 1e-320)), msg = "finite positive width"),
    list(call = quote(rbf_kernel(gamma = 1e308)), msg = "finite positive width")
  )
  for (b in bad) {
    err <- expect_error(eval(b$call), class = "kandu_error_argument", label = deparse(b$call))
    expect_match(conditionMessage(err), b$msg, fixed = TRUE, label = deparse(b$call))
    expect_identical(err$arg, "gamma")
  }
})

test_that("sigma_est is the median heuristic, deterministic, and leaves the RNG alone", {
  t <- api_toy_xy(50)
  expect_equal(sigma_est(t$x), loop_sigma(t$x), tolerance = 1e-14)
  xs <- scale(t$x)
  expect_equal(sigma_est(xs), loop_sigma(xs), tolerance = 1e-14)
  # an odd number of pairs: the middle value itself
  expect_equal(sigma_est(t$x[1:6, ]), loop_sigma(t$x[1:6, ]), tolerance = 1e-14)
  x <- kandu:::with_private_seed(3, matrix(rnorm(3000), ncol = 3))
  set.seed(42)
  before <- .Random.seed
  s1 <- sigma_est(x, n_max = 200)
  expect_identical(.Random.seed, before)
  s2 <- sigma_est(x, n_max = 200)
  expect_identical(s1, s2)
  expect_false(identical(s1, sigma_est(x, n_max = 200, seed = 2)))
  # a subsample of 200 of 1000 Gaussian rows lands near the exact median
  expect_equal(s1, sigma_est(x, n_max = 1000), tolerance = 0.05)
  # duplicated rows do not collapse the width to zero
  dup <- rbind(matrix(0, 10, 2), diag(2))
  expect_gt(sigma_est(dup), 0)
  expect_identical(sigma_est(matrix(1, 5, 2)), 1)
})

test_that("sigma_est does not create a seed where there was none", {
  env <- globalenv()
  had <- exists(".Random.seed", envir = env, inherits = FALSE)
  if (had) {
    saved <- get(".Random.seed", envir = env)
    on.exit(assign(".Random.seed", saved, envir = env))
    rm(".Random.seed", envir = env)
  }
  x <- matrix(seq_len(3000) %% 17, ncol = 3)
  sigma_est(x, n_max = 100)
  expect_false(exists(".Random.seed", envir = env, inherits = FALSE))
})

test_that("kernel objects print their parameters", {
  # (The shorthand strings are checked by their kernel matrices above.)
  expect_output(print(rbf_kernel(2)), "sigma = 2 \\(gamma = 1/\\(2 sigma\\^2\\) = 0.125\\)")
  expect_output(print(rbf_kernel()), "\"auto\"")
  expect_output(print(poly_kernel(3, 0)), "degree = 3, offset = 0")
})
