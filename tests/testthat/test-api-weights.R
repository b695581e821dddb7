# Case weights through every front end: each sample's box becomes
# 100 C w_i / y_i.

# The dual objective of a fit, 1/2 c'Kc + sum of the tube terms, whose
# value two fits of one problem share at the optimum up to the tolerance.
dual_value <- function(K, y, eps, a, as) {
  coef <- a - as
  e <- eps / 100 * y
  0.5 * drop(crossprod(coef, K %*% coef)) + sum(e * (a + as)) - sum(y * coef)
}

test_that("unit weights give the unweighted fit, bit for bit, through every door", {
  t <- api_toy_xy(60)
  one <- rep(1, 60)
  pairs <- list(
    kandu = list(kandu(t$x, t$y), kandu(t$x, t$y, weights = one)),
    formula = list(kandu(y ~ x1 + x2, data = t$data),
                   kandu(y ~ x1 + x2, data = transform(t$data, w = 1), weights = w)),
    kernel = list(kandu_fit_kernel(kernel_matrix(t$x, kernel = rbf_kernel(1)), t$y),
                  kandu_fit_kernel(kernel_matrix(t$x, kernel = rbf_kernel(1)), t$y,
                                   weights = one)),
    poly = list(kandu(t$x, t$y, kernel = poly_kernel(2), C = 3),
                kandu(t$x, t$y, kernel = poly_kernel(2), C = 3, weights = one))
  )
  for (nm in names(pairs)) {
    a <- pairs[[nm]][[1]]
    b <- pairs[[nm]][[2]]
    expect_identical(b$alpha, a$alpha, info = nm)
    expect_identical(b$alpha_star, a$alpha_star, info = nm)
    expect_identical(b$b, a$b, info = nm)
    expect_identical(b$C, a$C, info = nm)
  }
})

test_that("a weight of 2 has the optimum of the row written twice", {
  t <- api_toy_xy(50, seed = 4)
  kernel <- rbf_kernel(sigma = 1.2)
  C <- kandu:::auto_cost(t$y)
  ctl <- kandu_control(tol = 1e-6)
  for (i in c(3L, 17L, 40L)) {
    w <- rep(1, 50)
    w[i] <- 2
    weighted <- kandu(t$x, t$y, kernel = kernel, C = C, scale = FALSE, weights = w,
                      control = ctl)
    rows <- c(seq_len(50), i)
    twice <- kandu(t$x[rows, ], t$y[rows], kernel = kernel, C = C, scale = FALSE,
                   control = ctl)
    info <- sprintf("row %d", i)
    # The same predictions everywhere, to the tolerance's scale.
    grid <- t$x[c(1, 9, 33), ] + 0.1
    expect_lt(max(abs(predict(weighted, grid) / predict(twice, grid) - 1)), 1e-5, label = info)
    # The two copies' coefficients add up to the weighted row's.
    coef_w <- weighted$alpha - weighted$alpha_star
    coef_t <- twice$alpha - twice$alpha_star
    expect_lt(abs(coef_w[i] - (coef_t[i] + coef_t[51])), 1e-4 * max(abs(coef_w)), label = info)
    # The same dual objective.
    K <- kernel_matrix(t$x, kernel = kernel)
    Kt <- kernel_matrix(t$x[rows, ], kernel = kernel)
    v_w <- dual_value(K, t$y, 5, weighted$alpha, weighted$alpha_star)
    v_t <- dual_value(Kt, t$y[rows], 5, twice$alpha, twice$alpha_star)
    expect_lt(abs(v_w / v_t - 1), 1e-6, label = info)
  }
})

test_that("weights k w with cost C / k fit as weights w with cost C", {
  t <- api_toy_xy(60, seed = 5)
  w <- rep(c(0.5, 1, 3), 20)
  C <- 2 * kandu:::auto_cost(t$y)
  base <- kandu(t$x, t$y, C = C, weights = w)
  for (k in c(4, 1 / 8, 3, 0.1)) {
    other <- kandu(t$x, t$y, C = C / k, weights = k * w)
    info <- sprintf("k = %s", format(k))
    if (log2(k) == round(log2(k))) {
      # A power of two rounds nothing: the same boxes, the same fit.
      expect_identical(other$alpha, base$alpha, info = info)
      expect_identical(other$b, base$b, info = info)
    } else {
      expect_lt(max(abs(fitted(other) / fitted(base) - 1)), 1e-6, label = info)
    }
  }
  # With C = "auto" the weights' scale does not matter.
  expect_lt(max(abs(fitted(kandu(t$x, t$y, weights = 7 * w)) /
                    fitted(kandu(t$x, t$y, weights = w)) - 1)), 1e-6)
})

test_that("a weighted fit is the same dense, on demand and on any number of threads", {
  t <- api_toy_xy(80, seed = 6)
  w <- kandu:::with_private_seed(3, runif(80, 0.2, 4))
  dense <- kandu(t$x, t$y, weights = w, control = kandu_control(kernel_storage = "dense"))
  for (threads in 1:3) {
    for (columns in c(10, 80)) {
      budget <- 8 * 80 * columns + kandu:::fit_own_bytes(80, 2, 100000, FALSE)
      ctl <- quiet_threads(kandu_control(kernel_storage = "on-demand", kernel_memory = budget,
                                         threads = threads))
      od <- kandu(t$x, t$y, weights = w, control = ctl)
      info <- sprintf("%d threads, %d columns", threads, columns)
      expect_identical(od$storage$path, "on-demand", info = info)
      expect_identical(od$alpha, dense$alpha, info = info)
      expect_identical(od$alpha_star, dense$alpha_star, info = info)
      expect_identical(od$b, dense$b, info = info)
    }
  }
})

test_that("a weight of 0 leaves the row out of the fit and gives it a prediction", {
  t <- api_toy_xy(40, seed = 7)
  w <- rep(1, 40)
  w[c(5, 22)] <- 0
  fit <- kandu(y ~ x1 + x2, data = t$data, weights = w)
  without <- kandu(y ~ x1 + x2, data = t$data[-c(5, 22), ])
  expect_identical(fit$alpha[-c(5, 22)], without$alpha)
  expect_identical(fit$alpha[c(5, 22)], c(0, 0))
  expect_identical(fit$b, without$b)
  expect_length(fitted(fit), 40L)
  expect_equal(unname(fitted(fit)[c(5, 22)]), unname(predict(without, t$data[c(5, 22), ])))
  expect_equal(unname(predict(fit, t$data)), unname(predict(without, t$data)))
  expect_false(any(fit$sv_index %in% c(5, 22)))
})

test_that("a row of weight 0 changes nothing but its own fitted value, through every door", {
  t <- api_toy_xy(80, seed = 9)
  # The row of weight 0 is an outlier in its features and its target: were
  # it counted in the scaling, the width, the cost, the parts or the folds,
  # the other rows' fits would move.
  d <- t$data
  d$x1[7] <- 1000
  d$y[7] <- 1e6
  x <- as.matrix(d[, c("x1", "x2")])
  w <- rep(c(1, 2), 40)
  w0 <- replace(w, 7, 0)
  new <- t$data[1:10, ]
  doors <- list(
    kandu = function(x, y, w) kandu(x, y, weights = w),
    local = function(x, y, w) kandu_divide(x, y, k = 2, weights = w),
    exact = function(x, y, w) kandu_divide(x, y, k = 2, weights = w, mode = "exact"),
    tune = function(x, y, w) kandu_tune(x, y, weights = w, C = "auto", eps = 5, folds = 3),
    tune_formula = function(x, y, w) {
      kandu_tune(y ~ x1 + x2, data = data.frame(y = y, x), weights = w, C = "auto", eps = 5,
                 folds = 3)
    })
  for (door in names(doors)) {
    set.seed(4)
    with0 <- suppressMessages(doors[[door]](x, d$y, w0))
    set.seed(4)
    without <- suppressMessages(doors[[door]](x[-7, ], d$y[-7], w[-7]))
    expect_identical(unname(predict(with0, new)), unname(predict(without, new)), info = door)
    fitted0 <- fitted(with0)
    expect_length(fitted0, 80L)
    # As for a weighted lm(), the row of weight 0 is not an observation.
    expect_identical(nobs(with0), 79L, info = door)
    if (requireNamespace("generics", quietly = TRUE)) {
      expect_identical(generics::glance(with0)$nobs, 79L, info = door)
    }
    expect_equal(unname(fitted0[7]), unname(predict(without, d[7, ])), info = door)
    expect_identical(unname(fitted0[-7]), unname(fitted(without)), info = door)
  }
  set.seed(4)
  tuned <- suppressMessages(kandu_tune(x, d$y, weights = w0, C = "auto", eps = 5, folds = 3))
  expect_identical(tuned$rows_left_out, 7L)
  expect_false(7L %in% unlist(tuned$folds))
  expect_setequal(unlist(tuned$folds), setdiff(1:80, 7))
  expect_true(all(is.na(tuned$cv_predictions[[1]][7, ])))
  expect_output(print(tuned), "on 79 rows \\(1 of weight 0 left out\\)")
  # Given folds keep their rows of weight > 0, renumbered among them.
  set.seed(4)
  given <- suppressMessages(kandu_tune(x, d$y, weights = w0, C = "auto", eps = 5,
                                       folds = list(1:40, 41:80)))
  expect_identical(given$folds, list(setdiff(1:40, 7), 41:80))
  set.seed(4)
  ex <- kandu_divide(x, d$y, k = 2, weights = w0, mode = "exact")
  expect_true(is.na(ex$divide$assignment[7]))
  set.seed(4)
  loc <- kandu_divide(x, d$y, k = 2, weights = w0)
  expect_identical(loc$assignment[7], NA_integer_)
  expect_output(print(loc), "Samples: 79 in 2 parts \\(k-means\\), 1 of weight 0 left out")
  # Each part keeps the rows it was fitted on: the tidy rows carry their
  # own weights.
  if (requireNamespace("generics", quietly = TRUE)) {
    td <- generics::tidy(loc)
    expect_false(7L %in% td$row)
    expect_identical(td$weight, w0[td$row])
  }
})

test_that("a given fold that weights of 0 empty or overfill is refused in the caller's rows", {
  t <- api_toy_xy(80, seed = 9)
  x <- as.matrix(t$data[, c("x1", "x2")])
  # Valid folds of all 80 rows; rows 1 to 40 have weight 0 and leave the
  # search, so the messages must not speak of the 40 renumbered rows.
  w_half <- replace(rep(1, 80), 1:40, 0)
  cases <- list(
    list(folds = list(1:40, 41:60, 61:80), msg = "`folds[[1]]` holds only rows of weight 0"),
    list(folds = list(41:80, 1:40),
         msg = "`folds[[1]]` holds out 40 of the 40 rows of positive weight and leaves fewer than 2"),
    list(folds = list(c(11:40, 80), c(1:10, 41:79)),
         msg = "`folds[[2]]` holds out 39 of the 40 rows of positive weight")
  )
  for (cs in cases) {
    err <- expect_error(kandu_tune(x, t$y, weights = w_half, folds = cs$folds, C = "auto", eps = 5,
                                   rule = "min"), class = "kandu_error_argument")
    expect_match(conditionMessage(err), cs$msg, fixed = TRUE)
    expect_false(grepl("1 ... 40", conditionMessage(err), fixed = TRUE))
    expect_identical(err$arg, "folds")
  }
})

test_that("weights that are not finite numbers >= 0 are refused, naming the argument", {
  t <- api_toy_xy(10)
  cases <- list(
    list(rep(1, 9), "one weight per row (10)"),
    list(c(rep(1, 9), NA), "`weights` must be finite and >= 0"),
    list(c(rep(1, 9), -1), "first at row 10: -1"),
    list(c(rep(1, 9), Inf), "`weights` must be finite and >= 0"),
    list(rep(0, 10), "`weights` must not all be 0"),
    list(c(1, rep(0, 9)), "at least 2 rows with a weight > 0"),
    list(as.character(rep(1, 10)), "not a character vector"),
    list(factor(rep(1, 10)), "not a factor")
  )
  for (cs in cases) {
    err <- expect_error(kandu(t$x, t$y, weights = cs[[1]]), class = "kandu_error_argument")
    expect_match(conditionMessage(err), cs[[2]], fixed = TRUE)
    expect_identical(err$arg, "weights")
  }
  err <- expect_error(kandu_fit_kernel(diag(10), t$y, weights = c(0, rep(1, 9))),
                      class = "kandu_error_argument")
  expect_match(conditionMessage(err), "leave the rows out of `K`", fixed = TRUE)
})

test_that("the tuner and divide carry the weights into every fit", {
  t <- api_toy_xy(60, seed = 8)
  w <- rep(c(1, 2), 30)
  set.seed(3)
  tw <- suppressMessages(kandu_tune(y ~ x1 + x2, data = transform(t$data, w = w), weights = w,
                                    C = "auto", eps = 5, sigma = "auto", folds = 3))
  expect_identical(tw$fit$weights, w)
  # Unit weights: the same scores and refit as no weights.
  set.seed(3)
  t1 <- suppressMessages(kandu_tune(t$x, t$y, weights = rep(1, 60), C = "auto", eps = c(2, 5),
                                    folds = 3))
  set.seed(3)
  t0 <- suppressMessages(kandu_tune(t$x, t$y, C = "auto", eps = c(2, 5), folds = 3))
  expect_identical(t1$results$mape, t0$results$mape)
  expect_identical(t1$fit$alpha, t0$fit$alpha)
  set.seed(2)
  loc <- kandu_divide(t$x, t$y, k = 2, weights = w)
  for (j in seq_along(loc$parts)) {
    expect_identical(loc$parts[[j]]$weights, w[loc$assignment == j], info = j)
  }
  set.seed(2)
  ex <- kandu_divide(t$x, t$y, k = 2, weights = w, mode = "exact")
  expect_identical(ex$weights, w)
  expect_lt(max(abs(fitted(ex) / fitted(kandu(t$x, t$y, weights = w)) - 1)), 0.01)
})

test_that("summary and print of a fit with weights of 0 describe the rows it was fitted on", {
  t <- api_toy_xy(60, seed = 3)
  w0 <- rep(c(1, 0, 2), 20)
  keep <- w0 > 0
  lines_with <- function(obj, text) {
    grep(text, capture.output(print(obj)), value = TRUE, fixed = TRUE)
  }
  # The RBF kernel's mean diagonal is 1; a polynomial kernel's is not.
  for (kernel in list(rbf_kernel(1), poly_kernel(2))) {
    label <- kernel$type
    fit <- kandu(t$x, t$y, weights = w0, kernel = kernel)
    without <- kandu(t$x[keep, ], t$y[keep], weights = w0[keep], kernel = kernel)
    expect_identical(fit$C, without$C, label = label)
    s <- summary(fit)
    # The kernel size that "auto" divided by, the same as on the kept rows.
    expect_identical(s$kernel_size, summary(without)$kernel_size, label = label)
    expect_identical(lines_with(s, "C:"), lines_with(summary(without), "C:"), label = label)
    # Shares of support vectors among the 40 rows fitted, not the 60 given.
    share <- sprintf("support vectors: %d (%.1f%%)", length(fit$coefs),
                     100 * length(fit$coefs) / 40)
    expect_length(lines_with(fit, share), 1L)
    expect_length(lines_with(s, share), 1L)
    expect_length(lines_with(s, "samples:         60 (20 of weight 0 left out), features: 2"), 1L)
    # The weights of the rows fitted: 1 and 2, mean 1.5.
    expect_length(lines_with(fit, "Weights: 1 to 2 (mean 1.5), 20 rows of weight 0 left out"), 1L)
  }
  expect_identical(summary(kandu(t$x[keep, ], t$y[keep], weights = w0[keep]))$kernel_size, 1)
  # An exact divide fit: its parts hold the 40 rows of weight > 0, in
  # summary() as in print().
  set.seed(6)
  ex <- kandu_divide(t$x, t$y, k = 2, weights = w0, mode = "exact")
  parts_line <- "Samples: 40 in 2 parts (k-means), 20 of weight 0 left out"
  expect_length(lines_with(ex, parts_line), 1L)
  expect_length(lines_with(summary(ex), parts_line), 1L)
  expect_identical(summary(ex)$kernel_size, 1)
})
