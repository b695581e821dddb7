# Cross-validated tuning: warm-started C paths, folds, scores, the refit.

# Dual objective of the relative-tube problem (minimised by the solver).
tune_dual <- function(K, y, alpha, alpha_star, eps) {
  e <- eps / 100
  d <- alpha - alpha_star
  0.5 * sum(d * drop(K %*% d)) - sum(alpha * y * (1 - e)) + sum(alpha_star * y * (1 + e))
}

test_that("warm-started and cold fits on a C path reach the same dual objective", {
  d <- api_toy_xy(n = 60L, seed = 3L)
  K <- kernel_matrix(d$x, kernel = rbf_kernel(sigma = 0.4))
  y <- d$y
  control <- kandu_control(tol = 1e-3)
  control$max_iter <- 100000L
  C <- kandu:::auto_cost(y) * c(0.1, 1, 10, 100)
  # The start kandu_tune() uses, and the previous solution as it is.
  cases <- list(
    list(name = "scaled warm start", start = kandu:::scaled_start),
    list(name = "previous solution as it is", start = function(prev, C_prev, C_next, y, weights = NULL) {
      box <- (100 * C_next) / y
      list(alpha = pmin(prev$alpha, box), alpha_star = pmin(prev$alpha_star, box))
    })
  )
  for (eps in c(1, 5)) {
    cold <- kandu:::tune_path(matrix_source(K, control), y, C, eps, control, start = NULL)
    for (cs in cases) {
      warm <- kandu:::tune_path(matrix_source(K, control), y, C, eps, control, start = cs$start)
      for (k in seq_along(C)) {
        info <- sprintf("%s, eps = %s, C = %s", cs$name, eps, format(C[k]))
        w <- warm[[k]]
        cc <- cold[[k]]
        expect_true(w$converged && cc$converged, info = info)
        # The warm start kept the problem feasible.
        box <- (100 * C[k]) / y
        expect_true(all(w$alpha >= 0 & w$alpha <= box * (1 + 1e-12)), info = info)
        expect_true(all(w$alpha_star >= 0 & w$alpha_star <= box * (1 + 1e-12)), info = info)
        expect_lt(abs(sum(w$alpha - w$alpha_star)), 1e-9 * sum(box))
        # Both stopped with a gap of at most tol * max(y); by convexity two
        # such points differ in the dual by at most that gap times their L1
        # distance.
        dist <- sum(abs(w$alpha - cc$alpha)) + sum(abs(w$alpha_star - cc$alpha_star))
        dw <- tune_dual(K, y, w$alpha, w$alpha_star, eps)
        dc <- tune_dual(K, y, cc$alpha, cc$alpha_star, eps)
        expect_lte(abs(dw - dc), control$tol * max(y) * dist + 1e-9 * abs(dc),
                   label = info)
      }
    }
  }
})

test_that("a fold's score is what kandu() fitted on the training rows predicts", {
  d <- api_toy_xy(n = 45L, seed = 4L)
  folds <- list(c(2, 5, 9, 14, 20, 21, 30, 33, 40, 44), c(1, 3, 4, 6, 7, 8, 10, 11))
  C <- kandu:::auto_cost(d$y) * c(0.3, 3)
  tuned <- kandu:::tune_search(d$x, d$y, C = C, eps = 4, sigma = c(0.7, 1.5), folds = folds,
                               warm_start = FALSE, refit = FALSE)
  for (k in seq_along(folds)) {
    test <- folds[[k]]
    for (s in c(0.7, 1.5)) {
      fit <- kandu(d$x[-test, ], d$y[-test], kernel = rbf_kernel(sigma = s), C = C[2],
                   eps = 4)
      pred <- predict(fit, d$x[test, ])
      row <- tuned$fold_results[tuned$fold_results$fold == k & tuned$fold_results$sigma == s &
                                  tuned$fold_results$C == C[2], ]
      info <- sprintf("fold %d, sigma %s", k, s)
      expect_equal(row$mape, 100 * mean(abs(d$y[test] - pred) / d$y[test]),
                   tolerance = 1e-10, info = info)
      expect_equal(row$rmse, sqrt(mean((d$y[test] - pred)^2)), tolerance = 1e-10, info = info)
      inside <- abs(d$y[test] - pred) <= d$y[test] * 0.04 * (1 + 1e-8)
      expect_equal(row$coverage, mean(inside), info = info)
    }
  }
})

test_that("the result holds every grid point, the best by each metric and the refit", {
  d <- api_toy_xy(n = 50L, seed = 5L)
  C <- kandu:::auto_cost(d$y) * c(0.1, 1, 10)
  for (metric in c("mape", "coverage", "rmse")) {
    set.seed(11)
    tuned <- kandu_tune(y ~ x1 + x2 + grp, data = d$data, C = C, eps = c(2, 8),
                        sigma = c(0.5, 2), folds = 3, repeats = 1, metric = metric,
                        rule = "min")
    res <- tuned$results
    expect_s3_class(tuned, "kandu_tune")
    expect_equal(nrow(res), 3 * 2 * 2)
    expect_equal(nrow(tuned$fold_results), 3 * 2 * 2 * 3)
    expect_identical(tuned$best, tuned$lowest)
    expect_equal(sort(res$C_rel), rep(c(0.1, 1, 10), each = 4), tolerance = 1e-12)
    expect_true(all(res$converged == 1))
    expect_true(all(res$mape_se > 0 & res$passes > 0))
    best <- if (metric == "coverage") max(res$coverage) else min(res[[metric]])
    expect_equal(tuned$best[[metric]], best, info = metric)
    # The refit is a formula fit of the best grid point on all rows.
    fit <- tuned$fit
    expect_s3_class(fit, "kandu")
    expect_equal(c(fit$kernel$sigma, fit$C, fit$eps),
                 c(tuned$best$sigma, tuned$best$C, tuned$best$eps))
    expect_equal(nobs(fit), 50L)
    expect_equal(predict(tuned, d$data[1:5, ]), predict(fit, d$data[1:5, ]))
    expect_equal(fitted(update(fit)), fitted(fit))
  }
})

test_that("folds come from the caller's seed and cover every row once per repeat", {
  d <- api_toy_xy(n = 40L, seed = 6L)
  run <- function() {
    kandu_tune(d$x, d$y, C = kandu:::auto_cost(d$y), eps = 5, sigma = 1, folds = 4,
               repeats = 2, refit = FALSE)
  }
  set.seed(21)
  a <- run()
  set.seed(21)
  b <- run()
  set.seed(22)
  other <- run()
  expect_identical(a$folds, b$folds)
  no_time <- function(r) r[setdiff(names(r), "time")]
  expect_identical(no_time(a$results), no_time(b$results))
  expect_false(identical(a$folds, other$folds))
  expect_length(a$folds, 8L)
  for (r in 0:1) {
    expect_equal(sort(unlist(a$folds[r * 4 + 1:4], use.names = FALSE)), 1:40)
  }
  expect_true(all(lengths(a$folds) == 10L))
  # A list of held-out rows is used as it is.
  given <- list(1:10, 11:25)
  g <- kandu_tune(d$x, d$y, C = kandu:::auto_cost(d$y), eps = 5, sigma = 1, folds = given,
                  refit = FALSE)
  expect_identical(unname(g$folds), list(1:10, 11:25))
  expect_equal(g$n_folds, 2L)
})

test_that("the default C grid and C_rel centre on kandu()'s \"auto\" cost for every kernel", {
  d <- api_toy_xy(n = 40L, seed = 7L)
  for (k in list(poly_kernel(degree = 2), linear_kernel())) {
    set.seed(1)
    a <- kandu_tune(d$x, d$y, kernel = k, folds = 2, repeats = 1, eps = 5, refit = FALSE)
    auto <- kandu(d$x, d$y, kernel = k)$C
    # A polynomial or linear kernel is larger than 1 on its diagonal, so its
    # "auto" cost is below mean(y)^2 / 100.
    expect_lt(auto, mean(d$y)^2 / 100)
    expect_equal(median(a$grid$C), auto)
    expect_equal(a$results$C_rel, a$results$C / auto)
  }
})

test_that("default grids follow the data and the units of y", {
  d <- api_toy_xy(n = 40L, seed = 7L)
  set.seed(1)
  a <- kandu_tune(d$x, d$y, folds = 3, repeats = 1, eps = 5, refit = FALSE)
  set.seed(1)
  b <- kandu_tune(d$x, 4 * d$y, folds = 3, repeats = 1, eps = 5, refit = FALSE)
  # The grids run around what kandu() would fit by default.
  default_fit <- kandu(d$x, d$y)
  expect_equal(median(a$grid$C), default_fit$C)
  expect_true(all(diff(a$grid$C) > 0))
  expect_equal(b$grid$C, 16 * a$grid$C)
  expect_identical(a$grid$sigma[2], default_fit$kernel$sigma)
  expect_length(a$grid$sigma, 3L)
  expect_true(all(diff(a$grid$sigma) > 0))
  # Below 1000 rows the default tubes start at 2 % and hold kandu()'s default.
  eps_grid <- kandu_tune(d$x, d$y, C = 1, sigma = 1, folds = 2, refit = FALSE)$grid$eps
  expect_equal(eps_grid, c(2, 5, 10))
  expect_true(default_fit$eps %in% eps_grid)
  # Targets that vary by a few percent get tubes in proportion to their
  # spread; the toy's spread is above 20 %.
  expect_gt(sd(log(d$y)), 0.2)
  y_flat <- exp(mean(log(d$y)) + 0.05 * scale(log(d$y))[, 1])
  flat <- kandu_tune(d$x, y_flat, C = 1, sigma = 1, folds = 2, refit = FALSE)$grid$eps
  expect_equal(flat, c(2, 5, 10) * sd(log(y_flat)) / 0.2)
  expect_equal(sd(log(y_flat)), 0.05)
  # "auto" means the single value kandu() would use.
  auto <- kandu_tune(d$x, d$y, C = "auto", sigma = "auto", eps = 5, folds = 2, refit = FALSE)
  expect_identical(auto$grid$C, default_fit$C)
  expect_identical(auto$grid$sigma, default_fit$kernel$sigma)
  # Relative errors do not depend on the units of y when C follows y^2.
  expect_equal(b$results$mape, a$results$mape, tolerance = 1e-10)
  expect_equal(b$results$coverage, a$results$coverage)
})

test_that("a gamma grid means e1071's kernel exp(-gamma |u - v|^2) and gives the sigma search", {
  d <- api_toy_xy(n = 30L, seed = 4L)
  folds <- list(1:10, 11:20, 21:30)
  gamma <- c(2, 0.05, 0.5)
  g <- suppressMessages(kandu_tune(d$x, d$y, gamma = gamma, eps = 5, C = "auto", folds = folds,
                                   refit = FALSE))
  # Each width is the kernel e1071 computes with that gamma on the same
  # (scaled) rows.
  xs <- scale(d$x)
  d2 <- as.matrix(dist(xs))^2
  widths <- sort(g$grid$sigma, decreasing = TRUE)
  for (k in seq_along(gamma)) {
    K <- kernel_matrix(xs, kernel = rbf_kernel(sigma = widths[k]))
    expect_equal(K, exp(-sort(gamma)[k] * d2), tolerance = 1e-12, ignore_attr = TRUE)
  }
  s <- suppressMessages(kandu_tune(d$x, d$y, sigma = g$grid$sigma, eps = 5, C = "auto",
                                   folds = folds, refit = FALSE))
  expect_identical(g$results[names(g$results) != "time"], s$results[names(s$results) != "time"])
  expect_identical(g$gamma, sort(gamma))
  expect_output(print(g), "widths from gamma = 0.05, 0.5, 2", fixed = TRUE)
  expect_null(s$gamma)
})

test_that("a polynomial search tunes degree and offset, each point as its own kernel", {
  d <- api_toy_xy(n = 36L, seed = 5L)
  folds <- list(1:12, 13:24, 25:36)
  C <- c(0.3, 3) * kandu(d$x, d$y, kernel = "poly")$C
  tuned <- suppressMessages(kandu_tune(d$x, d$y, kernel = poly_kernel(degree = 2, offset = 1),
                                       degree = 1:3, offset = c(1, 4), C = C, eps = 5,
                                       folds = folds, rule = "min"))
  res <- tuned$results
  expect_identical(nrow(res), 12L)
  expect_setequal(paste(res$degree, res$offset), paste(rep(1:3, each = 2), c(1, 4)))
  expect_identical(tuned$grid$degree, c(1, 2, 3))
  expect_identical(tuned$grid$offset, c(1, 4))
  # The reference point is the kernel's own degree and offset.
  expect_identical(unlist(res[res$reference, c("degree", "offset")], use.names = FALSE), c(2, 1))
  # Every point scores as a search with that kernel alone would.
  for (k in list(c(1, 4), c(3, 1))) {
    one <- suppressMessages(kandu_tune(d$x, d$y, kernel = poly_kernel(degree = k[1], offset = k[2]),
                                       C = C, eps = 5, folds = folds, refit = FALSE))
    mine <- res[res$degree == k[1] & res$offset == k[2], ]
    expect_identical(mine$mape, one$results$mape)
    expect_identical(mine$rmse, one$results$rmse)
  }
  # The refit is the chosen point's kernel.
  best <- tuned$best
  expect_identical(tuned$fit$kernel, poly_kernel(degree = best$degree, offset = best$offset))
  expect_identical(tuned$fit$C, best$C)
  expect_output(print(tuned), sprintf("degree = %s, offset = %s", best$degree, best$offset),
                fixed = TRUE)
  expect_output(print(tuned), "x 3 degree x 2 offset = 12 points", fixed = TRUE)
})

test_that("the grid extends the degree and a positive offset by a step, and stops at the floor", {
  C <- c(1, 10)
  kernels <- lapply(c(1, 2), function(g) poly_kernel(degree = g, offset = 1))
  kernels <- c(kernels, lapply(c(1, 2), function(g) poly_kernel(degree = g, offset = 4)))
  up <- kandu:::grid_slab("degree_high", C, 5, kernels)
  expect_identical(up$kernels, list(poly_kernel(degree = 3, offset = 1),
                                    poly_kernel(degree = 3, offset = 4)))
  expect_null(kandu:::grid_slab("degree_low", C, 5, kernels))
  high <- kandu:::grid_slab("offset_high", C, 5, kernels)
  expect_identical(vapply(high$kernels, `[[`, 0, "offset"), c(16, 16))
  low <- kandu:::grid_slab("offset_low", C, 5, kernels)
  expect_identical(vapply(low$kernels, `[[`, 0, "offset"), c(0.25, 0.25))
  zero <- list(poly_kernel(degree = 2, offset = 0), poly_kernel(degree = 2, offset = 1))
  expect_null(kandu:::grid_slab("offset_low", C, 5, zero))
  merged <- kandu:::merge_kernels(kernels, c(up$kernels, kernels[1]))
  expect_identical(vapply(merged, `[[`, 0, "degree"), c(1, 1, 2, 2, 3, 3))
  expect_identical(vapply(merged, `[[`, 0, "offset"), c(1, 4, 1, 4, 1, 4))
})

test_that("the results do not depend on the future plan", {
  skip_if_not_installed("future")
  d <- api_toy_xy(n = 40L, seed = 8L)
  folds <- list(1:13, 14:26, 27:40)
  run <- function() {
    kandu_tune(d$x, d$y, C = kandu:::auto_cost(d$y) * c(0.1, 1), eps = c(2, 5),
               sigma = c(0.5, 1), folds = folds, refit = FALSE)
  }
  seq_res <- run()
  old <- future::plan(future::multisession, workers = 2L)
  on.exit(future::plan(old), add = TRUE)
  par_res <- run()
  expect_identical(par_res$workers, 2L)
  no_time <- function(r) r[setdiff(names(r), "time")]
  expect_identical(no_time(par_res$results), no_time(seq_res$results))
})

test_that("progress advances once per fold, sigma and eps", {
  d <- api_toy_xy(n = 30L, seed = 13L)
  old <- options(progressr.enable = TRUE)
  on.exit(options(old), add = TRUE)
  updates <- 0L
  withCallingHandlers(
    kandu_tune(d$x, d$y, C = kandu:::auto_cost(d$y) * c(0.1, 1), eps = c(2, 5, 10),
               sigma = c(0.5, 1), folds = 3, repeats = 1, refit = FALSE),
    progression = function(p) {
      if (identical(p$type, "update")) updates <<- updates + p$amount
    })
  expect_equal(updates, 3 * 2 * 3)
})

test_that("each fold and width builds its training kernel once, or once per fit when cold", {
  d <- api_toy_xy(n = 30L, seed = 14L)
  # The tasks run as futures (sequential here, in this process), so the
  # counter is an environment carried inside the traced expression.
  counter <- count_calls("compute_kernel")
  C <- kandu:::auto_cost(d$y) * c(0.1, 1)
  for (warm in c(TRUE, FALSE)) {
    counter$calls <- 0L
    kandu:::tune_search(d$x, d$y, C = C, eps = c(2, 5, 10), sigma = c(0.5, 1), folds = 3,
                        repeats = 1, refit = FALSE, warm_start = warm)
    # 3 folds x 2 widths, each with its held-out kernel; then one training
    # kernel per task, or one per fit (3 eps x 2 C).
    expect_equal(counter$calls, 3 * 2 * (1 + if (warm) 1 else 3 * 2),
                 info = paste("warm:", warm))
  }
})


test_that("the refits of a search warn once, and not about the search's own widths", {
  warnings_of <- function(expr) {
    seen <- list()
    withCallingHandlers(suppressMessages(expr), warning = function(w) {
      seen[[class(w)[1L]]] <<- c(seen[[class(w)[1L]]], conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    lengths(seen)
  }
  d <- api_toy_data(60L, 3L)
  d_const <- transform(d, x2 = 1)
  C2 <- kandu:::auto_cost(d$y) * c(0.5, 1)
  cases <- list(
    # One feature: the narrowest default width is more than 5 times below
    # sigma_est(); the search chose it, so nobody is told to rewrite it.
    list(name = "default widths, one feature", call = function() kandu_tune(y ~ x1, data = d),
         want = integer(0)),
    # A constant column: every member refit would say so again.
    list(name = "constant column", call = function() kandu_tune(y ~ x1 + x2, data = d_const),
         want = c(kandu_warning_constant_column = 1L)),
    list(name = "constant column, x and y", call = function() {
      kandu_tune(as.matrix(d_const[c("x1", "x2")]), d$y)
    }, want = c(kandu_warning_constant_column = 1L)),
    # A narrow width the caller gave is still called suspicious, once for
    # the two members that share it.
    list(name = "a narrow width given", call = function() {
      kandu_tune(y ~ x1, data = d, kernel = rbf_kernel(0.02), C = C2, eps = 5)
    }, want = c(kandu_warning_suspicious_sigma = 1L)),
    # A narrow tube the members share: once, though their support vectors differ.
    list(name = "a narrow tube given", call = function() {
      d100 <- api_toy_data(100L, 3L)
      kandu_tune(y ~ x1, data = d100, C = kandu:::auto_cost(d100$y) * c(0.5, 1), eps = 0.2)
    }, want = c(kandu_warning_suspicious_eps = 1L))
  )
  for (cs in cases) {
    set.seed(1)
    got <- warnings_of(tuned <- cs$call())
    expect_identical(got, cs$want, info = cs$name)
    expect_gt(nrow(tuned$ensemble$members), 1L)
  }
})

test_that("bad arguments are refused before any fit", {
  d <- api_toy_xy(n = 30L, seed = 10L)
  ws <- kandu_control(warm_start = list(alpha = rep(0, 30), alpha_star = rep(0, 30)))
  cases <- list(
    list(args = list(C = -1), arg = "C", msg = "`C` must be NULL or a vector of positive"),
    list(args = list(C = c(1, NA)), arg = "C", msg = "`C` must be NULL"),
    list(args = list(eps = 100), arg = "eps", msg = "`eps` must be NULL or a vector of numbers in [0, 100)"),
    list(args = list(sigma = "wide"), arg = "sigma", msg = "`sigma` must be NULL"),
    list(args = list(kernel = "linear", sigma = 1), arg = "sigma",
         msg = "`sigma` must be NULL for a linear kernel"),
    list(args = list(kernel = rbf_kernel(sigma = 2), sigma = c(1, 2)), arg = "sigma",
         msg = "`sigma` must be NULL when `kernel` has a width of its own"),
    list(args = list(kernel = "sigmoid"), arg = "kernel", msg = "`kernel` must be rbf_kernel()"),
    list(args = list(C = "automatic"), arg = "C", msg = "`C` must be NULL"),
    list(args = list(rule = "2se"), arg = "rule", msg = "`rule` must be one of"),
    list(args = list(extend = NA), arg = "extend", msg = "`extend` must be TRUE or FALSE"),
    list(args = list(folds = list(1:10, 5:15)), arg = "folds",
         msg = "`folds[[1]]` and `folds[[2]]` both hold out row 5 (and 5 more)"),
    list(args = list(folds = list(1:5, 6:10, 11:15), repeats = 2), arg = "repeats",
         msg = "`repeats` must divide the number of folds"),
    list(args = list(folds = 1), arg = "folds", msg = "`folds` must be a whole number"),
    list(args = list(folds = list(c(1, 31))), arg = "folds",
         msg = "`folds[[1]]` must hold distinct row numbers in 1 ... 30"),
    list(args = list(folds = list(1:29)), arg = "folds", msg = "at least 2 rows for training"),
    # One held-out fold per repeat has no spread to weigh or compare grid
    # points by, under every rule, as `folds = 1` has none.
    list(args = list(folds = list(1:15)), arg = "folds",
         msg = "`folds` must hold at least 2 folds per repeat, not 1 fold in 1 repeat"),
    list(args = list(folds = list(1:15), rule = "min"), arg = "folds",
         msg = "at least 2 folds per repeat"),
    list(args = list(folds = list(1:15), rule = "anchored"), arg = "folds",
         msg = "at least 2 folds per repeat"),
    list(args = list(folds = list(1:15), rule = "1se"), arg = "folds",
         msg = "at least 2 folds per repeat"),
    list(args = list(folds = list(1:15, 16:30), repeats = 2), arg = "folds",
         msg = "not 2 folds in 2 repeats"),
    list(args = list(metric = "mse"), arg = "metric", msg = "`metric` must be one of"),
    list(args = list(control = ws), arg = "control", msg = "must not carry a `warm_start`"),
    # Fits from scratch are for measurement only, not an option of kandu_tune().
    list(args = list(warm_start = FALSE), arg = "warm_start", msg = "unknown argument: `warm_start`"),
    list(args = list(cost = 1), arg = "cost", msg = "kandu_tune()'s is `C`"),
    list(args = list(coef0 = 1), arg = "coef0", msg = "kandu_tune()'s is `offset`"),
    list(args = list(gamma = 0), arg = "gamma", msg = "`gamma` must be NULL or a vector of positive"),
    list(args = list(gamma = 1e-320), arg = "gamma", msg = "giving finite widths"),
    list(args = list(gamma = 1, sigma = 1), arg = "gamma", msg = "not both"),
    list(args = list(kernel = rbf_kernel(sigma = 2), gamma = 1), arg = "gamma",
         msg = "`gamma` must be NULL when `kernel` has a width of its own"),
    list(args = list(kernel = "poly", gamma = 1), arg = "gamma",
         msg = "`gamma` must be NULL for a polynomial kernel"),
    list(args = list(degree = 2), arg = "degree", msg = "`degree` must be NULL for a Gaussian"),
    list(args = list(kernel = "linear", offset = 1), arg = "offset",
         msg = "`offset` must be NULL for a linear kernel"),
    list(args = list(kernel = "poly", degree = c(1, 2.5)), arg = "degree",
         msg = "`degree` must be NULL or a vector of whole numbers >= 1"),
    list(args = list(kernel = "poly", degree = 0), arg = "degree", msg = "whole numbers >= 1"),
    list(args = list(kernel = "poly", offset = c(1, Inf)), arg = "offset",
         msg = "`offset` must be NULL or a vector of finite numbers")
  )
  # A refusal draws no folds: the caller's random numbers stay where they were.
  set.seed(4)
  seed <- .Random.seed
  for (cs in cases) {
    err <- expect_error(do.call(kandu_tune, c(list(d$x, d$y), cs$args)),
                        cs$msg, fixed = TRUE, class = "kandu_error_argument")
    expect_identical(err$arg, cs$arg, info = cs$msg)
    expect_identical(.Random.seed, seed, info = cs$msg)
  }
})

test_that("print, summary and plot describe the search", {
  d <- api_toy_xy(n = 36L, seed = 12L)
  set.seed(2)
  tuned <- kandu_tune(y ~ x1 + x2, data = d$data, C = kandu:::auto_cost(d$y) * c(0.1, 1),
                      eps = c(2, 5), sigma = c(0.5, 1), folds = 3, repeats = 1)
  expect_output(print(tuned), "Chosen by MAPE (average of grid points weighted by their fold scores): sigma = ",
                fixed = TRUE)
  expect_output(print(tuned), "Average: [0-9]+ grid points, weights 0[.][0-9]+")
  expect_output(print(tuned), "8 grid points|2 C x 2 eps x 2 sigma = 8 points")
  # Printing gives the same text for the same search; the seconds are in
  # the summary.
  set.seed(2)
  again <- kandu_tune(y ~ x1 + x2, data = d$data, C = kandu:::auto_cost(d$y) * c(0.1, 1),
                      eps = c(2, 5), sigma = c(0.5, 1), folds = 3, repeats = 1)
  expect_identical(capture.output(print(again)), capture.output(print(tuned)))
  expect_output(print(summary(tuned)), "Time: ")
  s <- summary(tuned, n = 3)
  expect_s3_class(s, "summary.kandu_tune")
  expect_equal(s$results$mape[1], tuned$best$mape)
  expect_output(print(s), "Best 3 of 8 grid points by held-out MAPE")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_invisible(plot(tuned))
  expect_invisible(plot(tuned, metric = "coverage", se = FALSE))
})

test_that("the refit of a formula search fits the rows and weights the search drew", {
  # subset and weights that draw random numbers are evaluated once.
  d <- api_toy_data(60, seed = 8)
  set.seed(5)
  t <- suppressMessages(kandu_tune(y ~ x1 + x2, data = d, subset = runif(60) > 0.3,
                                   weights = runif(60) + 0.5, C = "auto", eps = 5,
                                   sigma = "auto", folds = 3, rule = "min"))
  set.seed(5)
  rows <- runif(60) > 0.3
  w <- runif(60) + 0.5
  expect_identical(nobs(t$fit), nobs(t))
  expect_identical(names(fitted(t$fit)), rownames(d)[rows])
  expect_identical(unname(t$fit$weights), w[rows])
})
