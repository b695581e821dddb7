# Adaptive conformal scores: scores divided by a difficulty built inside
# each fold, their coverage, their width against the relative scores, what
# each fold's difficulty may depend on, determinism, weights and refusals.

# Errors in percent whose spread grows with x2: 2 % at x2 = 0, 42 % at 1.
hetero_rows <- function(n, seed) {
  set.seed(seed)
  d <- data.frame(x1 = runif(n), x2 = runif(n))
  d$y <- exp(1 + d$x1 - d$x2) * exp(rnorm(n, sd = 0.02 + 0.4 * d$x2))
  d
}

# The same fit with the relative scores: its calibration without the
# difficulties (the fold fits and out-of-fold predictions are shared).
relative_of <- function(fit) {
  fit$conformal$difficulty <- NULL
  fit$conformal$sigma <- NULL
  fit
}

test_that("scores divided by the difficulty cover as asked for, also where the errors are large", {
  # The ends from fixed models and a fixed difficulty: split conformal on
  # the normalised scores, so each new row is covered with probability
  # (k_hi - k_lo) / (n + 1) = 80 / 100 exactly, whatever its x. The
  # relative scores cover 80 % on average but too few of the rows with
  # large errors. Two identical models stand for the fold models.
  set.seed(3)
  reps <- 600L
  n <- 99L
  m <- 40L
  sd_of <- function(x) 0.03 + 0.4 * x
  hits <- list(adaptive = NULL, relative = NULL)
  noisy <- NULL
  for (r in seq_len(reps)) {
    x <- runif(n + m)
    f <- exp(runif(n + m, 0, 3))
    y <- f * (1 + sd_of(x) * runif(n + m, -1.5, 1.5))
    cal <- seq_len(n)
    new <- n + seq_len(m)
    group <- rep_len(1:2, n)
    conf <- kandu:::new_conformal("cv+", y = y[cal], f = f[cal], group = group,
                                  models = list(NULL, NULL))
    P <- cbind(f[new], f[new])
    e_rel <- kandu:::conformal_ends(P, conf, 0.8, symmetric = FALSE)
    conf$sigma <- sd_of(x[cal])
    e_ad <- kandu:::conformal_ends(P, conf, 0.8, symmetric = FALSE,
                                   difficulty = cbind(sd_of(x[new]), sd_of(x[new])))
    hits$adaptive <- c(hits$adaptive, y[new] >= e_ad$lwr & y[new] <= e_ad$upr)
    hits$relative <- c(hits$relative, y[new] >= e_rel$lwr & y[new] <= e_rel$upr)
    noisy <- c(noisy, x[new] > 0.75)
  }
  se <- function(k) 3 * sqrt(0.8 * 0.2 / k) * 3  # rows of one draw share their calibration
  expect_lt(abs(mean(hits$adaptive) - 0.8), se(length(noisy)))
  expect_lt(abs(mean(hits$adaptive[noisy]) - 0.8), se(sum(noisy)))
  expect_lt(abs(mean(hits$adaptive[!noisy]) - 0.8), se(sum(!noisy)))
  expect_lt(abs(mean(hits$relative) - 0.8), se(length(noisy)))
  expect_lt(mean(hits$relative[noisy]), 0.7)
})

test_that("adaptive CV+ of kandu() keeps the coverage and narrows the intervals where errors are small", {
  d <- hetero_rows(3300, 11)
  train <- d[1:300, ]
  test <- d[301:3300, ]
  # Pooled candidate ends throughout (the symmetric interval at 0.8 would
  # otherwise take the median merge: 12 scores per fold beyond its end).
  fit <- kandu(y ~ x1 + x2, data = train,
               control = kandu_control(calibration = "cv", calibration_scores = "adaptive",
                                       calibration_merge = "pooled"))
  rel <- relative_of(fit)
  conf <- fit$conformal
  expect_length(conf$difficulty, 5L)
  expect_true(all(conf$sigma > 0))
  quiet_rows <- test$x2 < 0.3
  noisy_rows <- test$x2 > 0.7
  for (lev in c(0.8, 0.9, 0.95)) {
    p <- predict(fit, test, interval = "prediction", level = lev)
    q <- predict(rel, test, interval = "prediction", level = lev)
    expect_equal(p$fit, q$fit)
    inside <- test$y >= p$lwr & test$y <= p$upr
    tol <- 3 * sqrt(lev * (1 - lev) / nrow(test))
    expect_gt(mean(inside), lev - tol - 0.02, label = paste("coverage at", lev))
    expect_lt(mean(inside), lev + tol + 0.04, label = paste("coverage at", lev))
    w <- (p$upr - p$lwr) / p$fit
    w_rel <- (q$upr - q$lwr) / q$fit
    expect_lt(median(w), median(w_rel), label = paste("median width at", lev))
    expect_lt(mean(w), 0.95 * mean(w_rel), label = paste("mean width at", lev))
    # The intervals follow the spread: narrow where it is 2 to 14 %, wide
    # where it is 30 to 42 %.
    expect_gt(median(w[noisy_rows]), 2 * median(w[quiet_rows]))
    # The relative intervals over-cover the quiet rows and under-cover the
    # noisy ones; the adaptive ones cover both nearer the level.
    gap <- function(ok) abs(mean((test$y >= ok$lwr & test$y <= ok$upr)[noisy_rows]) - lev)
    expect_lt(gap(p), gap(q))
  }
  # The difficulty of a calibration row at prediction time is the one its
  # score was divided by (same fold model, same scaling).
  X <- as.matrix(train[, c("x1", "x2")])
  D <- kandu:::conformal_difficulty(conf, X)
  expect_identical(D[cbind(seq_len(nrow(X)), conf$group)], conf$sigma)
  # The symmetric interval from its definition: the order statistic of
  # g_k(i)(x) (1 + |s_i| / sigma_i d_k(i)(x)).
  new <- test[1:5, ]
  G <- kandu:::model_predictions(conf, as.matrix(new[, c("x1", "x2")]), NULL)
  Dn <- kandu:::conformal_difficulty(conf, as.matrix(new[, c("x1", "x2")]))
  s <- abs(train$y - conf$f) / conf$f / conf$sigma
  ps <- predict(fit, new, interval = "prediction", level = 0.8, symmetric = TRUE)
  for (i in 1:5) {
    cand <- G[i, conf$group] * (1 + s * Dn[i, conf$group])
    expect_equal(ps$upr[i], sort(cand)[ceiling(0.8 * 301)])
  }
})

test_that("adaptive scores are the default where they can be built, and refused where asked for and not", {
  d <- hetero_rows(300, 16)
  cv <- function(...) kandu(y ~ x1 + x2, data = d, control = kandu_control(calibration = "cv", ...))
  expect_identical(kandu_control()$calibration_scores, "auto")
  expect_length(cv()$conformal$difficulty, 5L)
  expect_null(cv(calibration_scores = "relative")$conformal$difficulty)
  # Two folds leave no rows outside a pair; 3 folds of 27 rows leave 9.
  expect_null(cv(calibration_folds = 2)$conformal$difficulty)
  err <- expect_error(cv(calibration_folds = 2, calibration_scores = "adaptive"),
                      class = "kandu_error_argument")
  expect_identical(err$arg, "calibration_scores")
  small <- d[1:27, ]
  expect_null(kandu(y ~ x1 + x2, data = small,
                    control = kandu_control(calibration = "cv",
                                            calibration_folds = 3))$conformal$difficulty)
  expect_error(kandu(y ~ x1 + x2, data = small,
                     control = kandu_control(calibration = "cv", calibration_folds = 3,
                                             calibration_scores = "adaptive")),
               "as few as 9 rows", class = "kandu_error_argument")
  # A search is not thrown away: a warning, and the relative scores.
  set.seed(2)
  expect_warning(tuned <- suppressMessages(kandu_tune(
    y ~ x1 + x2, data = d, eps = 5, sigma = 1, folds = 2,
    control = kandu_control(calibration_scores = "adaptive"))),
    class = "kandu_warning_interval_scores")
  expect_null(tuned$conformal$difficulty)
  set.seed(2)
  tuned <- suppressMessages(kandu_tune(y ~ x1 + x2, data = d, eps = 5, sigma = 1, folds = 3))
  expect_length(tuned$conformal$difficulty, 3L)
  # Folds given by the caller that leave rows out: relative scores.
  given <- list(1:60, 61:120, 121:180)
  tuned <- suppressMessages(kandu_tune(y ~ x1 + x2, data = d, eps = 5, sigma = 1, folds = given))
  expect_null(tuned$conformal$difficulty)
  expect_warning(suppressMessages(kandu_tune(
    y ~ x1 + x2, data = d, eps = 5, sigma = 1, folds = given,
    control = kandu_control(calibration_scores = "adaptive"))),
    "leave some out", class = "kandu_warning_interval_scores")
})

test_that("a fold's difficulty depends only on the rows outside the fold", {
  # The CV+ guarantee needs each fold's model, difficulty included, to be
  # a function of the rows outside the fold: moving the targets of fold 1
  # leaves fold 1's difficulty as it was (up to the solver's tolerance, as
  # the refits start from the fit on all rows) and changes every other's.
  d <- hetero_rows(200, 12)
  ctrl <- kandu_control(calibration = "cv", calibration_scores = "adaptive", tol = 1e-8)
  a <- kandu(y ~ x1 + x2, data = d, control = ctrl)
  in1 <- a$conformal$group == 1L
  d2 <- d
  d2$y[in1] <- d2$y[in1] * exp(runif(sum(in1), -0.5, 0.5))
  b <- kandu(y ~ x1 + x2, data = d2, control = ctrl)
  expect_identical(b$conformal$group, a$conformal$group)
  da <- a$conformal$difficulty
  db <- b$conformal$difficulty
  expect_identical(da[[1]]$ref, db[[1]]$ref)
  expect_lt(max(abs(da[[1]]$err - db[[1]]$err)), 1e-4)
  expect_lt(max(abs(a$conformal$sigma[in1] - b$conformal$sigma[in1])), 1e-4)
  for (k in 2:5) expect_gt(max(abs(da[[k]]$err - db[[k]]$err)), 0.05)
})

test_that("adaptive intervals are the same bits on every run and thread count", {
  d <- hetero_rows(260, 13)
  ctrl <- function(threads) {
    kandu_control(calibration = "cv", calibration_scores = "adaptive", threads = threads)
  }
  f1 <- kandu(y ~ x1 + x2, data = d[1:200, ], control = ctrl(1L))
  f2 <- kandu(y ~ x1 + x2, data = d[1:200, ], control = ctrl(1L))
  f3 <- kandu(y ~ x1 + x2, data = d[1:200, ], control = ctrl(2L))
  p1 <- predict(f1, d[201:260, ], interval = "prediction")
  expect_identical(p1, predict(f2, d[201:260, ], interval = "prediction"))
  expect_identical(p1, predict(f3, d[201:260, ], interval = "prediction"))
  expect_identical(f1$conformal$sigma, f3$conformal$sigma)
})

test_that("kandu_tune() and local divide models take adaptive scores from the control", {
  d <- hetero_rows(700, 14)
  set.seed(7)
  tuned <- suppressMessages(kandu_tune(y ~ x1 + x2, data = d[1:200, ], eps = c(2, 5),
                                       sigma = c(0.3, 1), folds = 4,
                                       control = kandu_control(calibration_scores = "adaptive")))
  conf <- tuned$conformal
  expect_length(conf$difficulty, 4L)
  new <- d[201:700, ]
  p <- predict(tuned, new, interval = "prediction", level = 0.9)
  expect_equal(p$fit, unname(predict(tuned, new)))
  w <- (p$upr - p$lwr) / p$fit
  expect_gt(median(w[new$x2 > 0.7]), 2 * median(w[new$x2 < 0.3]))
  expect_gt(mean(new$y >= p$lwr & new$y <= p$upr), 0.9 - 3 * sqrt(0.09 / 500) - 0.02)
  # Weighted searches have no intervals, and so no pair refits.
  set.seed(7)
  wt <- suppressMessages(kandu_tune(y ~ x1 + x2, data = d[1:200, ], eps = 5, sigma = 1,
                                    folds = 4, weights = rep(c(1, 2), 100),
                                    control = kandu_control(calibration_scores = "adaptive")))
  expect_null(wt$conformal$difficulty)
  expect_error(predict(wt, new, interval = "prediction"), class = "kandu_error_interval_weights")
  # Each part of a local model calibrates with adaptive scores on its rows.
  set.seed(9)
  loc <- kandu_divide(y ~ x1 + x2, data = d[1:500, ], k = 2,
                      control = kandu_control(calibration = "cv",
                                              calibration_scores = "adaptive"))
  expect_true(all(vapply(loc$parts, function(p) length(p$conformal$difficulty) == 5L,
                         logical(1))))
  pl <- predict(loc, d[501:700, ], interval = "prediction")
  expect_equal(pl$fit, unname(predict(loc, d[501:700, ])))
  expect_true(all(pl$lwr < pl$fit & pl$fit < pl$upr))
  part <- predict(loc, d[501:700, ], type = "part")
  rel <- (pl$upr - pl$lwr) / pl$fit
  expect_gt(min(tapply(rel, part, function(v) diff(range(v)))), 0.05)
})

test_that("weighted fits and bad values are refused with a reason", {
  d <- hetero_rows(120, 15)
  ctrl <- kandu_control(calibration = "cv", calibration_scores = "adaptive")
  wfit <- kandu(y ~ x1 + x2, data = d[1:80, ], weights = rep(c(1, 3), 40), control = ctrl)
  expect_null(wfit$conformal$difficulty)
  expect_error(predict(wfit, d[81:120, ], interval = "prediction"),
               class = "kandu_error_interval_weights")
  for (bad in list("local", NA, 1, c("relative", "relative", "adaptive"))) {
    err <- expect_error(kandu_control(calibration = "cv", calibration_scores = bad),
                        class = "kandu_error_argument")
    expect_identical(err$arg, "calibration_scores")
  }
  expect_output(print(ctrl), "adaptive scores")
})

test_that("a split calibration of a fit with difficulty models divides by their mean", {
  # The mean of the folds' difficulties depends on the training rows only,
  # so the calibration rows' normalised scores and a new row's are
  # exchangeable: split conformal's guarantee, intervals that follow the
  # spread, and narrower than the relative ones.
  d <- hetero_rows(4000, 17)
  train <- d[1:300, ]
  cal <- d[301:1000, ]
  test <- d[1001:4000, ]
  fit <- kandu(y ~ x1 + x2, data = train, control = kandu_control(calibration = "cv"))
  split <- kandu_calibrate(fit, cal)
  plain <- kandu_calibrate(relative_of(fit), cal)
  expect_identical(split$conformal$method, "split")
  expect_length(split$conformal$sigma, nrow(cal))
  expect_null(plain$conformal$sigma)
  for (lev in c(0.8, 0.95)) {
    p <- predict(split, test, interval = "prediction", level = lev)
    q <- predict(plain, test, interval = "prediction", level = lev)
    expect_equal(p$fit, unname(predict(fit, test)))
    cover <- mean(test$y >= p$lwr & test$y <= p$upr)
    tol <- 3 * sqrt(lev * (1 - lev) / nrow(test))
    expect_gt(cover, lev - tol - 0.02)
    expect_lt(cover, lev + tol + 0.03)
    w <- (p$upr - p$lwr) / p$fit
    expect_lt(mean(w), 0.95 * mean((q$upr - q$lwr) / q$fit))
    expect_gt(median(w[test$x2 > 0.7]), 2 * median(w[test$x2 < 0.3]))
  }
  # The ends from the definition: g(x) (1 + q d(x)), q the order
  # statistic of the calibration rows' scores divided by their d.
  X <- as.matrix(test[1:4, c("x1", "x2")])
  dn <- rowMeans(kandu:::conformal_difficulty(fit$conformal, X))
  s <- sort((cal$y - predict(fit, cal)) / predict(fit, cal) / split$conformal$sigma)
  p <- predict(split, test[1:4, ], interval = "prediction", level = 0.8)
  expect_equal(p$upr, p$fit * (1 + s[ceiling(0.9 * 701)] * dn))
  expect_equal(p$lwr, p$fit * (1 + s[floor(0.1 * 701)] * dn))
})

test_that("pair refits that predict rows at or below 0 give no stray warning", {
  # C = 1e12 and a pass cap the fits reach leave pair refits far from their
  # optimum, predicting some of their held-out rows at or below 0: those
  # rows get the largest error of their fold, without a NaN on the way.
  set.seed(1)
  n <- 200
  x <- matrix(runif(n * 2), n)
  y <- exp(1 + x[, 1] - x[, 2]) * (1 + 0.1 * rnorm(n))
  seen <- list()
  fit <- withCallingHandlers(
    kandu(x, y, C = 1e12, control = kandu_control(calibration = "cv", max_iter = 2000,
                                                  calibration_scores = "adaptive")),
    warning = function(w) {
      seen[[length(seen) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })
  unclassed <- Filter(function(w) !inherits(w, "kandu_warning"), seen)
  expect_identical(vapply(unclassed, conditionMessage, ""), character(0))
  expect_true(any(vapply(seen, inherits, NA, "kandu_warning_convergence")))
  errs <- unlist(lapply(fit$conformal$difficulty, `[[`, "err"))
  expect_true(all(is.finite(errs)))
})
