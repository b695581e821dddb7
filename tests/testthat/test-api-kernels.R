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
    list(call = quote(rbf_kernel(gamma = 1e-320)), msg = "finite positive width")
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

test_that("a precision beyond half the largest double gives its width, without overflow", {
  # 2 gamma overflows there; the width 1 / sqrt(2 gamma) is a small double.
  for (g in c(1e308, .Machine$double.xmax)) {
    k <- rbf_kernel(gamma = g)
    expect_identical(k$sigma, sqrt(0.5 / g), label = format(g))
    expect_gt(kandu:::rbf_width(k$sigma), 0)
    # so narrow a kernel is 1 between equal rows and 0 between the others
    x <- c(0, 1, 0)
    expect_identical(kernel_matrix(matrix(x, 3), kernel = k), 1 * outer(x, x, "=="))
  }
  # Where 2 gamma is a double, the width keeps the bits of sqrt(1 / (2 gamma)).
  for (g in c(2e-308, 1e-300, 1e-10, 0.125, 1 / 3, 7, 1e100, 8e307)) {
    expect_identical(rbf_kernel(gamma = g)$sigma, sqrt(1 / (2 * g)), label = format(g))
  }
  # The tuner takes the same widths from such a grid, and blames `gamma`,
  # not `sigma`, for one that gives none.
  t <- api_toy_xy(20)
  grid <- kandu:::tune_kernels(rbf_kernel(), t$x, TRUE, gamma = c(1e308, 0.5))
  expect_identical(vapply(grid, function(k) k$sigma, numeric(1)), sort(sqrt(0.5 / c(1e308, 0.5))))
  err <- expect_error(kandu_tune(t$x, t$y, gamma = 1e-320), class = "kandu_error_argument")
  expect_identical(err$arg, "gamma")
})

test_that("kernel_matrix() takes the columns of y by name when both sets are named", {
  set.seed(4)
  x <- matrix(rnorm(30), 10, dimnames = list(NULL, c("a", "b", "c")))
  y <- x[1:4, ]
  for (k in list(rbf_kernel(1), linear_kernel(), poly_kernel(3, 0.5))) {
    ref <- kernel_matrix(x, y, kernel = k)
    lab <- format(k)
    expect_identical(kernel_matrix(x, y[, c("c", "a", "b")], kernel = k), ref, label = lab)
    expect_identical(kernel_matrix(as.data.frame(x), as.data.frame(y)[c("b", "c", "a")],
                                   kernel = k), ref, label = lab)
    # unnamed columns on either side: by position, as documented
    expect_identical(kernel_matrix(x, unname(y), kernel = k), ref, label = lab)
    expect_identical(kernel_matrix(unname(x), y[, c("c", "a", "b")], kernel = k),
                     kernel_matrix(unname(x), unname(y[, c("c", "a", "b")]), kernel = k),
                     label = lab)
  }
  expect_identical(diag(kernel_matrix(x, y[, 3:1], kernel = rbf_kernel(1))[1:4, ]), rep(1, 4))
  # names of other columns, or repeated names in another order: no pairing
  # by name can be made
  dup <- x
  colnames(dup) <- c("a", "a", "b")
  bad <- list(
    list("other names", function() kernel_matrix(x, `colnames<-`(y, c("p", "q", "r"))), "lacks"),
    list("one name differs", function() kernel_matrix(x, `colnames<-`(y, c("a", "b", "z"))),
         "lacks `c`"),
    list("repeated names reordered", function() kernel_matrix(dup, dup[, c(3, 1, 2)]), "repeat")
  )
  for (b in bad) {
    err <- expect_error(b[[2]](), class = "kandu_error_argument", label = b[[1]])
    expect_identical(err$arg, "y", label = b[[1]])
    expect_match(conditionMessage(err), b[[3]], fixed = TRUE, label = b[[1]])
  }
  expect_identical(kernel_matrix(dup, dup[1:2, ], "linear"),
                   kernel_matrix(unname(dup), unname(dup[1:2, ]), "linear"))
})
