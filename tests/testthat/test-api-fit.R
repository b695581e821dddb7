test_that("formula and default methods give the same fit", {
  t <- api_toy_xy(50)
  f1 <- kandu(y ~ x1 + x2, data = t$data, eps = 3)
  f2 <- kandu(t$x, t$y, eps = 3)
  expect_identical(f1$alpha, f2$alpha)
  expect_identical(f1$alpha_star, f2$alpha_star)
  expect_identical(f1$b, f2$b)
  expect_identical(f1$kernel$sigma, f2$kernel$sigma)
  expect_identical(unname(fitted(f1)), unname(fitted(f2)))
  # a data frame of numeric columns is taken like the matrix
  f3 <- kandu(t$data[, c("x1", "x2")], t$y, eps = 3)
  expect_identical(f3$alpha, f2$alpha)
})

test_that("one feature given as a vector with attributes fits as the plain column", {
  t <- api_toy_xy(30)
  v <- t$x[, "x1"]
  ref <- kandu(matrix(v, ncol = 1), t$y)
  new <- v[1:5]
  ones <- list(ts = function(a) stats::ts(a), array = function(a) array(a, length(a)),
               units = function(a) structure(a, units = "cm"))
  for (nm in names(ones)) {
    f <- kandu(ones[[nm]](v), t$y)
    expect_identical(f$alpha, ref$alpha, label = nm)
    expect_identical(f$b, ref$b, label = nm)
    expect_identical(predict(ref, ones[[nm]](new)), predict(ref, matrix(new, ncol = 1)),
                     label = nm)
  }
  expect_identical(sigma_est(stats::ts(v)), sigma_est(matrix(v, ncol = 1)))
})

test_that("integer64 features count by their values in every door", {
  skip_if_not_installed("bit64")
  t <- api_toy_xy(30)
  d <- t$data
  d$x1 <- round(1000 * d$x1)
  big <- d
  big$x1 <- bit64::as.integer64(d$x1)
  ref <- kandu(as.matrix(d[, c("x1", "x2")]), d$y)
  m64 <- bit64::as.integer64(round(1000 * t$x))
  dim(m64) <- dim(t$x)
  dimnames(m64) <- dimnames(t$x)
  fits <- list(data_frame = kandu(big[, c("x1", "x2")], d$y),
               formula = kandu(y ~ x1 + x2, data = big))
  for (nm in names(fits)) {
    expect_identical(fits[[nm]]$alpha, ref$alpha, label = nm)
    expect_identical(fits[[nm]]$b, ref$b, label = nm)
  }
  expect_identical(predict(ref, big[1:5, ]), predict(ref, d[1:5, ]))
  expect_identical(predict(fits$formula, big[1:5, ]), predict(fits$formula, d[1:5, ]))
  expect_identical(kandu(m64, d$y)$alpha, kandu(round(1000 * t$x), d$y)$alpha)
})

test_that("multiplying y by k and C by k^2 multiplies the fit by k", {
  t <- api_toy_xy(40)
  base <- kandu(t$x, t$y, C = 2, eps = 4)
  # A power of two scales every intermediate exactly: the same solver path.
  k4 <- kandu(t$x, 4 * t$y, C = 2 * 16, eps = 4)
  expect_identical(k4$sv_index, base$sv_index)
  expect_identical(fitted(k4), 4 * fitted(base))
  expect_identical(predict(k4, t$x[1:5, ]), 4 * predict(base, t$x[1:5, ]))
  # Any other factor scales up to rounding; "auto" C scales by itself.
  k1000 <- kandu(t$x, 1000 * t$y, C = 2 * 1e6, eps = 4)
  expect_equal(fitted(k1000), 1000 * fitted(base), tolerance = 1e-6)
  a1 <- kandu(t$x, t$y, eps = 4)
  a1000 <- kandu(t$x, 1000 * t$y, eps = 4)
  expect_equal(a1000$C, 1e6 * a1$C)
  expect_equal(fitted(a1000), 1000 * fitted(a1), tolerance = 1e-6)
})

test_that("the fit object carries the model, the solver facts and the diagnostics", {
  d <- api_toy_data(60)
  fit <- kandu(y ~ ., data = d, control = kandu_control(trace = TRUE))
  n <- nrow(d)
  expect_s3_class(fit, "kandu")
  expect_type(unclass(fit), "list")
  expect_length(fit$alpha, n)
  expect_length(fit$alpha_star, n)
  # The features as base R standardises them; the width is the median
  # heuristic on them, computed here pair by pair.
  xs <- scale(model.matrix(y ~ ., d)[, -1])
  expect_equal(fit$kernel$sigma, loop_sigma(xs), tolerance = 1e-12)
  expect_equal(unname(fit$SV), unname(xs[fit$sv_index, ]), tolerance = 1e-12)
  expect_equal(fit$C, mean(d$y)^2 / 100)
  expect_true(fit$C_auto)
  expect_setequal(names(fit$scaling), c("center", "scale"))
  expect_identical(names(fit$xlevels), "grp")
  expect_true(fit$solver$converged)
  expect_length(fit$solver$delta_history, fit$solver$iterations)
  expect_length(fit$solver$active_history, fit$solver$iterations)
  expect_named(fit$time, c("kernel", "solver", "total"))
  # The dual's equality constraint and the boxes hold.
  box <- 100 * fit$C / d$y
  expect_lt(abs(sum(fit$alpha - fit$alpha_star)), 1e-8 * sum(box))
  expect_true(all(fit$alpha >= 0 & fit$alpha <= box * (1 + 1e-12)))
  # The fitted values are the intercept plus the kernel expansion over the
  # support vectors, with the kernel computed here from the standardised rows.
  f <- drop(loop_rbf(xs, xs[fit$sv_index, , drop = FALSE], fit$kernel$sigma) %*% fit$coefs) + fit$b
  expect_equal(unname(fitted(fit)), f, tolerance = 1e-10)
  # The diagnostics of those values.
  r <- abs(d$y - f) / d$y
  expect_equal(fit$diagnostics$mape, 100 * mean(r), tolerance = 1e-10)
  expect_equal(fit$diagnostics$coverage, mean(r <= fit$eps / 100 * (1 + 1e-7)))
  # Complementary slackness, up to the solver's tolerance (relative to the
  # pair's larger target): rows well inside their tube are not support
  # vectors, rows well outside sit at their box bound, and free support
  # vectors sit on their tube's edge.
  dist <- tube_distance(fit)
  coef <- fit$alpha - fit$alpha_star
  at_bound <- pmax(fit$alpha, fit$alpha_star) >= box * (1 - 1e-8)
  free <- coef != 0 & !at_bound
  expect_true(all(coef[dist < 0.9] == 0))
  expect_true(all(at_bound[dist > 1.1]))
  expect_gt(sum(free), 0L)
  expect_equal(dist[free], rep(1, sum(free)), tolerance = 0.1)
})

test_that("a fit survives saveRDS and predicts the same afterwards", {
  d <- api_toy_data(30)
  fit <- kandu(y ~ x1 + grp, data = d)
  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path))
  saveRDS(fit, path)
  back <- readRDS(path)
  expect_identical(predict(back, d), predict(fit, d))
})

test_that("scale standardises x only and leaves a constant column with a warning", {
  t <- api_toy_xy(30)
  # With a fixed width, a fit on the standardised features is the fit on
  # the features standardised by base R; new rows take the training scaling.
  fit <- kandu(t$x, t$y, kernel = rbf_kernel(0.7))
  xs <- scale(t$x)
  by_hand <- kandu(xs, t$y, kernel = rbf_kernel(0.7), scale = FALSE)
  expect_equal(fitted(fit), fitted(by_hand), tolerance = api_tol)
  new <- t$x[1:5, ] * 1.1
  new_s <- scale(new, attr(xs, "scaled:center"), attr(xs, "scaled:scale"))
  expect_equal(predict(fit, new), predict(by_hand, new_s), tolerance = api_tol)
  expect_identical(fit$y, t$y)
  fit <- kandu(t$x, t$y)
  x <- cbind(t$x, const = 7)
  expect_warning(fc <- kandu(x, t$y), class = "kandu_warning_constant_column")
  expect_identical(unname(fc$scaling$center[3]), 0)
  expect_identical(unname(fc$scaling$scale[3]), 1)
  # a constant column adds the same amount to every distance: same fit
  expect_equal(fitted(fc), fitted(fit), tolerance = api_tol)
  unscaled <- kandu(t$x, t$y, scale = FALSE)
  expect_null(unscaled$scaling)
})

test_that("the constant-column warning names each column, by its number where it has no name", {
  t <- api_toy_xy(30)
  named <- t$x
  colnames(named) <- paste0("f", seq_len(ncol(named)))
  unnamed <- unname(t$x)
  cases <- list(
    list(x = cbind(named, 1), columns = "3"),           # cbind() leaves the new column ""
    list(x = cbind(named, k = 2, 1), columns = c("k", "4")),
    list(x = cbind(unnamed, 1), columns = "3"),
    list(x = cbind(named, const = 7), columns = "const")
  )
  for (case in cases) {
    w <- expect_warning(kandu(case$x, t$y), class = "kandu_warning_constant_column")
    expect_identical(w$columns, case$columns)
    expect_match(conditionMessage(w), paste0(": ", kandu:::backticked(case$columns), "$"))
  }
})

test_that("a fit that stops at max_iter warns with the pass count and advice", {
  t <- api_toy_xy(40)
  w <- expect_warning(fit <- kandu(t$x, t$y, eps = 1, control = kandu_control(max_iter = 3)),
                      class = "kandu_warning_convergence")
  expect_match(conditionMessage(w), "did not converge after 3 passes")
  expect_match(conditionMessage(w), "max_iter")
  expect_false(fit$solver$converged)
  expect_identical(fit$solver$iterations, 3L)
})

test_that("tol of 1 or more is refused for a cold start, taken with a warm start", {
  t <- api_toy_xy(40)
  # The cold start's first gap, max(y) (1 - eps/100) - min(y) (1 + eps/100),
  # is below tol * max(y) for any tol >= 1: no step would be taken.
  traced <- kandu(t$x, t$y, control = kandu_control(trace = TRUE, solver = "pairs"))
  expect_equal(traced$solver$delta_history[1], max(t$y) * 0.95 - min(t$y) * 1.05)
  expect_error(kandu(t$x, t$y, control = kandu_control(tol = 1)), class = "kandu_error_argument")
  # With a warm start a large tol returns the start's solution, as before.
  kept <- kandu(t$x, t$y, control = kandu_control(tol = 2, warm_start = traced))
  expect_identical(kept$alpha, traced$alpha)
  expect_identical(kept$alpha_star, traced$alpha_star)
})

test_that("a warm start from a converged fit reproduces it in few passes", {
  t <- api_toy_xy(50)
  cold <- kandu(t$x, t$y, eps = 2, control = kandu_control(tol = 1e-4))
  warm <- kandu(t$x, t$y, eps = 2, control = kandu_control(tol = 1e-4, warm_start = cold))
  expect_true(warm$warm_started)
  expect_lt(warm$solver$iterations, cold$solver$iterations / 5)
  expect_equal(fitted(warm), fitted(cold), tolerance = 1e-3)
  # a loose fit refined with a warm start ends near the tight cold fit
  loose <- suppressWarnings(kandu(t$x, t$y, eps = 2, control = kandu_control(max_iter = 20)))
  refined <- kandu(t$x, t$y, eps = 2, control = kandu_control(tol = 1e-4, warm_start = loose))
  expect_equal(fitted(refined), fitted(cold), tolerance = 1e-3)
})

test_that("the solver options reach the solver", {
  t <- api_toy_xy(40)
  off <- kandu(t$x, t$y, control = kandu_control(joint_step = FALSE))
  expect_identical(off$solver$joint_updates, 0L)
  expect_true(is.na(off$solver$decoupling_rate))
  on <- kandu(t$x, t$y)
  expect_gt(on$solver$joint_updates + on$solver$k2_fallbacks, 0L)
  expect_null(on$solver$delta_history)
  expect_equal(fitted(off), fitted(on), tolerance = 1e-2)
})

test_that("the kernels other than RBF fit through the same path", {
  t <- api_toy_xy(40)
  for (k in list(linear_kernel(), poly_kernel(2, 1), "linear", "poly")) {
    fit <- kandu(t$x, t$y, kernel = k, C = 10)
    label <- if (is.character(k)) k else k$type
    expect_true(fit$solver$converged, label = label)
    expect_equal(predict(fit, t$x), fitted(fit), tolerance = api_tol, label = label)
  }
})

test_that("kandu_fit_kernel on the kernel matrix matches kandu on the features", {
  t <- api_toy_xy(40)
  fit <- kandu(t$x, t$y, kernel = rbf_kernel(0.8), scale = FALSE, eps = 3)
  K <- kernel_matrix(t$x, kernel = rbf_kernel(0.8))
  kf <- kandu_fit_kernel(K, t$y, eps = 3)
  expect_identical(kf$alpha, fit$alpha)
  expect_identical(kf$b, fit$b)
  expect_identical(kf$kernel$type, "precomputed")
  new <- t$x[c(3, 1, 7), ]
  K_new <- kernel_matrix(new, t$x, kernel = rbf_kernel(0.8))
  expect_equal(predict(kf, K_new), predict(fit, new), tolerance = api_tol)
  # the kernel with the support vectors alone gives the same
  expect_equal(predict(kf, K_new[, kf$sv_index, drop = FALSE]), predict(kf, K_new))
})

test_that("C = \"auto\" divides mean(y)^2 / 100 by the kernel's mean diagonal", {
  t <- api_toy_xy(40)
  xs <- scale(t$x)
  base <- mean(t$y)^2 / 100
  cases <- list(
    list(kernel = rbf_kernel(0.7), size = 1),
    list(kernel = linear_kernel(), size = mean(diag(kernel_matrix(xs, kernel = "linear")))),
    list(kernel = poly_kernel(3, 2), size = mean(diag(kernel_matrix(xs, kernel = poly_kernel(3, 2)))))
  )
  for (cs in cases) {
    fit <- kandu(t$x, t$y, kernel = cs$kernel)
    expect_equal(fit$C, base / cs$size, tolerance = 1e-12, label = cs$kernel$type)
    expect_true(fit$C_auto)
  }
  # RBF keeps mean(y)^2 / 100 to the bit
  expect_identical(kandu(t$x, t$y)$C, base)
  # A kernel 4 times larger gets a cost 4 times smaller and gives the same fit.
  K <- kernel_matrix(xs, kernel = poly_kernel(2, 1))
  k1 <- kandu_fit_kernel(K, t$y)
  k4 <- kandu_fit_kernel(4 * K, t$y)
  expect_identical(k4$C, k1$C / 4)
  expect_equal(fitted(k4), fitted(k1), tolerance = 1e-12)
  # a kernel without a positive diagonal leaves C unscaled
  expect_identical(kandu:::auto_cost(t$y, linear_kernel(), matrix(0, 3, 2)), base)
})

test_that("the default C converges within the default pass cap for every built-in kernel", {
  skip_if_not_installed("MASS")
  boston <- MASS::Boston
  set.seed(7)
  x200 <- matrix(rnorm(300 * 200), 300)
  cases <- list(
    list(name = "Boston, poly", x = as.matrix(boston[, -14]), y = boston$medv, kernel = "poly"),
    list(name = "Boston 120 rows, poly 3", x = as.matrix(boston[1:120, -c(4, 14)]),
         y = boston$medv[1:120], kernel = poly_kernel(degree = 3)),
    list(name = "300 x 200, linear", x = x200, y = exp(0.3 * (x200[, 1] - x200[, 2])),
         kernel = "linear")
  )
  for (cs in cases) {
    fit <- expect_no_warning(kandu(cs$x, cs$y, kernel = cs$kernel))
    expect_true(fit$solver$converged, label = cs$name)
    expect_lt(fit$solver$iterations, 20000L, label = cs$name)
  }
})

test_that("values far outside what the data suggest warn and name the mix-up", {
  # Both conditions of each rule, on both sides of their thresholds.
  eps_cases <- data.frame(eps = c(0.1, 0.499, 0.5, 0, 0.1, 0.1),
                          sv_share = c(0.95, 0.95, 0.95, 1, 0.9, 0.91),
                          warn = c(TRUE, TRUE, FALSE, FALSE, FALSE, TRUE))
  for (i in seq_len(nrow(eps_cases))) {
    cs <- eps_cases[i, ]
    expect_identical(kandu:::suspicious_eps(cs$eps, cs$sv_share), cs$warn, info = i)
  }
  cost_cases <- data.frame(C = c(1, 0.0099, 0.01, 0.001, 0.001),
                           auto = c(1e5, 1, 1, 1, 1),
                           coverage = c(0.04, 0.05, 0.05, 0.1, 0.099),
                           warn = c(TRUE, TRUE, FALSE, FALSE, TRUE))
  for (i in seq_len(nrow(cost_cases))) {
    cs <- cost_cases[i, ]
    expect_identical(kandu:::suspicious_cost(cs$C, cs$auto, cs$coverage), cs$warn, info = i)
  }
  expect_identical(kandu:::suspicious_sigma(c(0.19, 0.2, 0.21), 1), c(TRUE, FALSE, FALSE))
  # The quick screen before sigma_est() decides as sigma_est() would, on
  # spread, clustered and mostly coinciding rows, around the threshold.
  set.seed(3)
  shapes <- list(normal = matrix(rnorm(6000), 2000),
                 clusters = matrix(rnorm(6000, sd = 0.05), 2000) + 10 * (runif(2000) < 0.1),
                 ties = matrix(round(rexp(6000)), 2000))
  for (nm in names(shapes)) {
    ref <- sigma_est(shapes[[nm]])
    for (sigma in ref * c(0.05, 0.19, 0.21, 0.5, 2)) {
      got <- kandu:::sigma_reference(shapes[[nm]], sigma)
      flagged <- !is.null(got) && kandu:::suspicious_sigma(sigma, got)
      expect_identical(flagged, kandu:::suspicious_sigma(sigma, ref), info = nm)
      if (!is.null(got)) expect_identical(got, ref, info = nm)
    }
  }
  # The habits of e1071 on targets in the thousands.
  d <- api_toy_data(80)
  d$y <- 1000 * d$y
  w <- expect_warning(kandu(y ~ ., data = d, eps = 0.1), class = "kandu_warning_suspicious_eps")
  expect_match(conditionMessage(w), "percent", fixed = TRUE)
  expect_match(conditionMessage(w), "e1071", fixed = TRUE)
  w <- expect_warning(kandu(y ~ ., data = d, C = 1), class = "kandu_warning_suspicious_cost")
  expect_match(conditionMessage(w), "units of y squared", fixed = TRUE)
  expect_s3_class(w, "kandu_warning")
  # kernlab's precision given as kandu's width
  ref <- sigma_est(scale(model.matrix(y ~ ., d)[, -1]))
  w <- expect_warning(kandu(y ~ ., data = d, kernel = rbf_kernel(ref / 6)),
                      class = "kandu_warning_suspicious_sigma")
  expect_match(conditionMessage(w), "rbf_kernel(gamma = ", fixed = TRUE)
  expect_identical(w$sigma_est, ref)
  # the defaults, and deliberate values that work, stay quiet
  quiet <- list(list(), list(eps = 0), list(eps = 0.5), list(C = 1e6),
                list(C = kandu:::auto_cost(d$y) / 50), list(kernel = "poly"),
                list(kernel = "linear"), list(kernel = rbf_kernel(ref / 4)))
  for (args in quiet) {
    expect_no_warning(do.call(kandu, c(list(y ~ ., data = d), args)))
  }
})

test_that("a fit's times are disjoint: the kernel matrix is not counted in the solver's", {
  # A kernel matrix that is slow to compute (the extended-precision power of
  # degree 7 for every entry, on one thread), beside a quick fit.
  t <- api_toy_xy(2500, seed = 9)
  elapsed <- system.time(expect_warning(
    fit <- kandu(t$x, t$y, kernel = poly_kernel(degree = 7, offset = 1),
                 control = kandu_control(threads = 1, kernel_storage = "dense", max_iter = 50)),
    class = "kandu_warning_convergence"))[["elapsed"]]
  expect_gt(fit$time[["kernel"]], 0.05)
  expect_identical(fit$time[["total"]], fit$time[["kernel"]] + fit$time[["solver"]])
  # Two disjoint stretches of the call cannot add up to more than the call.
  expect_lte(fit$time[["total"]], elapsed + 0.02)
})

test_that("a session without a random seed has none after fits, kernels and predictions", {
  t <- api_toy_xy(n = 60L)
  fit <- kandu(t$x, t$y, control = kandu_control(calibration = "cv"))
  K <- kernel_matrix(t$x, kernel = rbf_kernel(sigma = 1))
  calls <- list(
    "formula fit" = function() kandu(y ~ x1 + x2, data = t$data),
    "fit with CV+" = function() kandu(t$x, t$y, control = kandu_control(calibration = "cv")),
    "kernel fit" = function() kandu_fit_kernel(K, t$y),
    "poly kernel" = function() kernel_matrix(t$x, kernel = poly_kernel(degree = 2)),
    "linear kernel" = function() kernel_matrix(t$x, kernel = linear_kernel()),
    "prediction intervals" = function() predict(fit, t$data[1:5, ], interval = "prediction"),
    "tune on given folds" = function() {
      kandu_tune(t$x, t$y, C = c(1, 10), eps = 5, folds = split(seq_len(60), rep(1:3, 20)))
    }
  )
  had <- exists(".Random.seed", globalenv())
  old <- if (had) get(".Random.seed", globalenv())
  on.exit(if (had) assign(".Random.seed", old, envir = globalenv())
          else if (exists(".Random.seed", globalenv())) rm(".Random.seed", envir = globalenv()))
  for (nm in names(calls)) {
    if (exists(".Random.seed", globalenv())) rm(".Random.seed", envir = globalenv())
    calls[[nm]]()
    expect_false(exists(".Random.seed", globalenv()), label = nm)
  }
})
