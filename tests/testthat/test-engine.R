# The fit engine under every front end, and inputs at the seams between
# them that once gave a plausible wrong answer.

units_data <- function(n = 300L) {
  kandu:::with_private_seed(11, {
    x <- matrix(rnorm(2 * n), n)
    y <- 3 * exp(0.3 * x[, 1] - 0.2 * x[, 2] + rnorm(n, 0, 0.05))
  })
  list(x = x, y = y)
}

test_that("multiplying y by k multiplies the fit by k, from 1e-12 to 1e12", {
  d <- units_data()
  ref <- fitted(kandu(d$x, d$y))
  for (k in 10^c(-12, -10, -6, -1, 2, 6, 12)) {
    f <- fitted(kandu(d$x, d$y * k))
    expect_lt(max(abs(f / k - ref) / ref), 1e-6, label = sprintf("k = %g", k))
  }
  # A power of two is exact: the same bits, scaled.
  expect_identical(kandu(d$x, d$y * 2^-40)$alpha * 2^40, kandu(d$x, d$y)$alpha)
  # The same through a kernel matrix and the tuner's paths.
  K <- kernel_matrix(d$x, kernel = rbf_kernel(1))
  f_ref <- fitted(kandu_fit_kernel(K, d$y))
  f_small <- fitted(kandu_fit_kernel(K, d$y * 1e-10))
  expect_lt(max(abs(f_small / 1e-10 - f_ref) / f_ref), 1e-6)
  set.seed(1)
  tr <- kandu_tune(d$x, d$y, C = "auto", eps = 5, sigma = "auto", folds = 3, refit = FALSE)
  set.seed(1)
  ts <- kandu_tune(d$x, d$y * 1e-10, C = "auto", eps = 5, sigma = "auto", folds = 3,
                   refit = FALSE)
  expect_lt(abs(ts$results$mape / tr$results$mape - 1), 1e-6)
})

test_that("a kernel of a large scale gives the same fit as in small units", {
  # Features times c multiply a linear kernel by c^2 and C = "auto" divides C
  # by c^2: the same functions, with boxes c^2 times smaller.
  d <- units_data(200L)
  x <- d$x + 3
  ref <- kandu(x, d$y, kernel = "linear", scale = FALSE)
  K <- kernel_matrix(d$x, kernel = rbf_kernel(1))
  ref_k <- kandu_fit_kernel(K, d$y)
  w <- rep(c(1, 3), 100)
  ref_w <- kandu(x, d$y, kernel = "linear", scale = FALSE, weights = w)
  cases <- list(
    list(name = "features times 5e4", ref = ref,
         fit = function() kandu(x * 5e4, d$y, kernel = "linear", scale = FALSE)),
    list(name = "features times 1e6", ref = ref,
         fit = function() kandu(x * 1e6, d$y, kernel = "linear", scale = FALSE)),
    list(name = "a kernel matrix times 1e11", ref = ref_k,
         fit = function() kandu_fit_kernel(K * 1e11, d$y)),
    list(name = "weighted, features times 5e4", ref = ref_w,
         fit = function() kandu(x * 5e4, d$y, kernel = "linear", scale = FALSE, weights = w)))
  for (cs in cases) {
    fit <- expect_no_warning(cs$fit())
    expect_true(fit$solver$converged, label = cs$name)
    expect_lt(max(abs(fitted(fit) - fitted(cs$ref)) / d$y), 1e-4, label = cs$name)
  }
})

test_that("a cost that needs y scaled close to overflow still fits inside its boxes", {
  # The smallest boxes are raised by scaling y only as far as the solver's
  # squares stay finite: past that the fit came back with coefficients
  # 1e157 times their boxes and fitted values that were not the intercept.
  d <- units_data(200L)
  ref <- kandu(d$x, d$y, C = 1e-20)
  for (C in c(1e-150, 1e-156, 1e-158)) {
    fit <- expect_no_warning(kandu(d$x, d$y, C = C))
    box <- 100 * C / d$y
    expect_true(all(fit$alpha <= box & fit$alpha_star <= box), label = sprintf("C = %g", C))
    expect_true(fit$solver$converged, label = sprintf("C = %g", C))
    expect_equal(unname(fitted(fit)), unname(fitted(ref)), tolerance = 1e-9,
                 label = sprintf("C = %g", C))
  }
})

test_that("every front end fits through the engine", {
  d <- api_toy_xy(60)
  counter <- count_calls("fit_engine")
  count <- function(expr) {
    counter$calls <- 0L
    suppressMessages(force(expr))
    counter$calls
  }
  expect_identical(count(kandu(d$x, d$y)), 1L)
  expect_identical(count(kandu_fit_kernel(kernel_matrix(d$x, kernel = rbf_kernel(1)), d$y)), 1L)
  set.seed(1)
  # 2 folds x 2 C: 4 fits, and the refit
  expect_identical(count(kandu_tune(d$x, d$y, C = c(1, 2) * kandu:::auto_cost(d$y), eps = 5,
                                    sigma = "auto", folds = 2)), 5L)
  set.seed(1)
  expect_identical(count(kandu_divide(d$x, d$y, k = 3)), 3L)
  set.seed(1)
  expect_identical(count(kandu_divide(d$x, d$y, k = 3, mode = "exact")), 4L)
  tr <- kandu_caret()
  expect_identical(count(tr$fit(d$x, d$y, wts = NULL,
                                param = data.frame(C = 1, eps = 5, sigma = 1))), 1L)
})

test_that("a matrix fit takes new columns by name, never by position", {
  d <- api_toy_xy(40)
  fit <- kandu(d$x, d$y)
  ref <- predict(fit, d$x[1:3, ])
  # reordered and with an extra column: matched by name
  swapped <- data.frame(other = 0, x2 = d$x[1:3, 2], x1 = d$x[1:3, 1])
  expect_identical(predict(fit, swapped), ref)
  # a column missing: an error naming it, not x2 in the place of x1
  err <- expect_error(predict(fit, data.frame(x2 = d$x[1:3, 2], other = 0)),
                      class = "kandu_error_argument")
  expect_match(conditionMessage(err), "it lacks `x1`", fixed = TRUE)
  err <- expect_error(predict(fit, cbind(a = 1:3, b = 1:3)), class = "kandu_error_argument")
  expect_match(conditionMessage(err), "lacks `x1`, `x2`", fixed = TRUE)
  # duplicate names cannot be matched: refused when fitting
  x_dup <- d$x
  colnames(x_dup) <- c("a", "a")
  err <- expect_error(kandu(x_dup, d$y), class = "kandu_error_argument")
  expect_match(conditionMessage(err), "distinct column names: `a` appears more than once",
               fixed = TRUE)
  # local models follow the same rule
  set.seed(1)
  loc <- kandu_divide(d$x, d$y, k = 2)
  expect_error(predict(loc, data.frame(x2 = 1, other = 0)), "it lacks `x1`", fixed = TRUE)
})

test_that("predict() of a local model refuses unknown arguments and takes empty or NA rows", {
  d <- api_toy_xy(40)
  set.seed(1)
  loc <- kandu_divide(d$x, d$y, k = 2)
  err <- expect_error(predict(loc, new_data = d$x[1:3, ]), class = "kandu_error_argument")
  expect_match(conditionMessage(err), "did you mean `newdata`?", fixed = TRUE)
  expect_identical(unname(predict(loc, d$x[0, , drop = FALSE])), numeric(0))
  x_na <- d$x[1:3, ]
  x_na[2, 1] <- NA
  p <- predict(loc, x_na)
  expect_identical(is.na(unname(p)), c(FALSE, TRUE, FALSE))
  expect_identical(unname(p[c(1, 3)]), unname(predict(loc, d$x[c(1, 3), ])))
})

test_that("a formula with an offset is refused, not fitted without it", {
  d <- api_toy_xy(30)$data
  for (call in list(quote(kandu(y ~ x1 + offset(x2), data = d)),
                    quote(kandu(y ~ x1, data = d, offset = x2)),
                    quote(kandu_divide(y ~ x1 + offset(log(x2 + 1)), data = d, k = 2)),
                    quote(kandu_divide(y ~ x1, data = d, offset = x2, k = 2)))) {
    err <- expect_error(eval(call), class = "kandu_error_argument", info = deparse(call))
    expect_match(conditionMessage(err), "`formula` has an offset", fixed = TRUE)
  }
  # kandu_tune()'s `offset` is the polynomial kernel's grid: a column of
  # `data` given there, as lm()'s offset, is named.
  err <- expect_error(kandu_tune(y ~ x1, data = d, offset = x2), class = "kandu_error_argument")
  expect_identical(err$arg, "offset")
  expect_match(conditionMessage(err), "no offset as lm() has", fixed = TRUE)
})

test_that("features beyond 1e154 or below 1e-154 are scaled, not zeroed", {
  d <- api_toy_xy(40)
  ref <- kandu(d$x, d$y)
  for (k in c(2^520, 2^-520, 1e200, 1e-200)) {
    info <- sprintf("features times %g", k)
    fit <- kandu(d$x * k, d$y)
    expect_gt(length(fit$coefs), 1L)
    expect_lt(max(abs(fitted(fit) / fitted(ref) - 1)), 1e-6, label = info)
  }
  expect_identical(kandu(d$x * 2^520, d$y)$scaling$scale, ref$scaling$scale * 2^520)
  # The width of such features, where its square is a double; a classed
  # error where it is not.
  for (k in c(2^-530, 2^300)) {
    expect_equal(sigma_est(d$x * k) / k, sigma_est(d$x), tolerance = 1e-12,
                 info = sprintf("features times %g", k))
  }
  for (k in c(1e200, 1e-200)) {
    err <- expect_error(sigma_est(d$x * k), class = "kandu_error_argument")
    expect_match(conditionMessage(err), "scale the features", fixed = TRUE)
  }
})

test_that("augment() uses the fit's own data, also after the caller's have changed", {
  d <- api_toy_xy(30)$data
  fit <- kandu(y ~ x1 + x2, data = d)
  before <- kandu:::augment_rows(fit, NULL, NULL)
  d$y <- d$y * 2
  after <- kandu:::augment_rows(fit, NULL, NULL)
  expect_identical(after, before)
  expect_identical(after$y, fit$y)
  # saved and read back without the caller's data
  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path), add = TRUE)
  saveRDS(fit, path)
  rm(d)
  expect_identical(kandu:::augment_rows(readRDS(path), NULL, NULL)$.fitted, before$.fitted)
  # without the model frame, a changed target is refused, not mixed in
  d2 <- api_toy_xy(30)$data
  lean <- kandu(y ~ x1 + x2, data = d2, model = FALSE)
  d2$y <- d2$y + 1
  err <- expect_error(model.frame(lean), class = "kandu_error_argument")
  expect_match(conditionMessage(err), "have changed since it was made", fixed = TRUE)
})

test_that("k up to N parts either fits or gives a classed error", {
  d <- api_toy_xy(20)
  for (partition in c("kmeans", "random")) {
    set.seed(1)
    res <- tryCatch(kandu_divide(d$x, d$y, k = 20, partition = partition),
                    error = function(e) e)
    if (inherits(res, "error")) {
      expect_s3_class(res, "kandu_error_argument")
      expect_identical(res$arg, "k")
    } else {
      expect_s3_class(res, "kandu_local")
      expect_identical(nobs(res), 20L)
    }
  }
})

test_that("messages say what a value is in R's words", {
  cases <- list(
    list(factor(c("a", "b")), "a factor of length 2"),
    list(matrix(1:4, 2), "a 2 x 2 integer matrix"),
    list(c(1.5, 2), "a numeric vector of length 2"),
    list(1:3, "an integer vector of length 3"),
    list(character(0), "an empty character vector")
  )
  for (cs in cases) expect_identical(kandu:::describe_value(cs[[1]]), cs[[2]])
})
