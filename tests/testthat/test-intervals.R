# Conformal prediction intervals: ranks, coverage, CV+ from kandu(),
# kandu_tune() and local divide models, and the refusals.

sim_rows <- function(n, seed) {
  set.seed(seed)
  d <- data.frame(x1 = runif(n), x2 = runif(n))
  # Skewed errors in percent: a lognormal factor.
  d$y <- exp(1 + 1.5 * d$x1 - d$x2) * exp(rnorm(n, sd = 0.15))
  d
}

test_that("the order statistics follow ceiling((1 - a)(n + 1)) and floor(a (n + 1)) exactly", {
  cases <- data.frame(
    n     = c(9,   8,   19,   99,  100, 39,    19,             12),
    a     = c(0.1, 0.1, 0.05, 0.1, 0.1, 0.025, (1 - 0.9) / 2, 0.25),
    upper = c(9,   9,   19,   90,  91,  39,    19,             10),
    lower = c(1,   0,   1,    10,  10,  1,     1,              3)
  )
  for (i in seq_len(nrow(cases))) {
    expect_identical(kandu:::conformal_rank_upper(cases$n[i], cases$a[i]),
                     as.integer(cases$upper[i]), info = paste("upper, case", i))
    expect_identical(kandu:::conformal_rank_lower(cases$n[i], cases$a[i]),
                     as.integer(cases$lower[i]), info = paste("lower, case", i))
  }
})

test_that("split intervals cover exactly k / (n + 1) of exchangeable rows", {
  # With continuous scores the coverage of a fresh row, over draws of the
  # calibration rows, is (k_hi - k_lo) / (n + 1) exactly: 10 / 13 for the
  # symmetric interval at 0.75 on 12 scores, 11 / 13 for the two-sided one
  # (ranks 12 and 1). One rank off moves either by 1 / 13, 11 standard
  # errors of this simulation.
  set.seed(42)
  reps <- 4000L
  n <- 12L
  hit <- matrix(FALSE, reps, 2L, dimnames = list(NULL, c("symmetric", "two-sided")))
  for (r in seq_len(reps)) {
    f <- exp(runif(n + 1L, 0, 3))
    y <- f * exp(rnorm(n + 1L, 0.05, 0.2))
    conf <- kandu:::new_conformal("split", y = y[1:n], f = f[1:n], group = rep(1L, n),
                                  models = NULL)
    for (sym in c(TRUE, FALSE)) {
      e <- kandu:::conformal_ends(matrix(f[n + 1L]), conf, 0.75, symmetric = sym)
      hit[r, if (sym) 1L else 2L] <- y[n + 1L] >= e$lwr && y[n + 1L] <= e$upr
    }
  }
  cover <- colMeans(hit)
  se <- sqrt(0.8 * 0.2 / reps)
  expect_lt(abs(cover[["symmetric"]] - 10 / 13), 3 * se)
  expect_lt(abs(cover[["two-sided"]] - 11 / 13), 3 * se)
})

test_that("too few scores give an infinite end and a classed warning", {
  conf <- kandu:::new_conformal("split", y = 1:8 + 0.5, f = rep(5, 8), group = rep(1L, 8),
                                models = NULL)
  expect_warning(e <- kandu:::conformal_ends(matrix(c(4, 6)), conf, 0.9, symmetric = TRUE),
                 class = "kandu_warning_interval_infinite")
  expect_identical(e$upr, c(Inf, Inf))
  expect_identical(e$lwr, c(0, 0))
  # 19 scores are enough for the two-sided 90 % interval, 18 are not.
  conf19 <- kandu:::new_conformal("split", y = seq(1, 3, length.out = 19), f = rep(2, 19),
                                  group = rep(1L, 19), models = NULL)
  expect_silent(e <- kandu:::conformal_ends(matrix(2), conf19, 0.9, symmetric = FALSE))
  expect_equal(c(e$lwr, e$upr), c(1, 3))
  conf18 <- conf19
  conf18$y <- conf18$y[-1]; conf18$f <- conf18$f[-1]; conf18$group <- conf18$group[-1]
  conf18$n <- 18L
  w <- expect_warning(kandu:::conformal_ends(matrix(2), conf18, 0.9, symmetric = FALSE),
                      class = "kandu_warning_interval_infinite")
  # The warning asks for as many scores as the rank rule needs, no more.
  expect_identical(w$needed, 19)
  expect_match(conditionMessage(w), "needs at least 19 calibration scores", fixed = TRUE)
  # level, symmetric, the fewest scores with finite ends (each checked
  # against one score fewer)
  for (cs in list(list(0.9, FALSE, 19), list(0.8, FALSE, 9), list(0.8, TRUE, 4),
                  list(0.95, FALSE, 39), list(0.9, TRUE, 9), list(0.5, TRUE, 1))) {
    enough <- kandu:::new_conformal("split", y = seq(1, 3, length.out = cs[[3]]),
                                    f = rep(2, cs[[3]]), group = rep(1L, cs[[3]]),
                                    models = NULL)
    ends <- expect_silent(kandu:::conformal_ends(matrix(2), enough, cs[[1]], cs[[2]]))
    expect_true(all(is.finite(unlist(ends))), info = paste(cs[[3]], "scores at", cs[[1]]))
    if (cs[[3]] > 1) {
      fewer <- kandu:::new_conformal("split", y = enough$y[-1], f = enough$f[-1],
                                     group = enough$group[-1], models = NULL)
      w <- expect_warning(kandu:::conformal_ends(matrix(2), fewer, cs[[1]], cs[[2]]),
                          class = "kandu_warning_interval_infinite")
      expect_identical(w$needed, cs[[3]])
    }
  }
  # A level next to 1 needs more scores than an integer holds: the warning
  # still says how many.
  w <- expect_warning(e <- kandu:::conformal_ends(matrix(2), conf19, 1 - 1e-12, TRUE),
                      class = "kandu_warning_interval_infinite")
  expect_identical(e$upr, Inf)
  expect_gt(w$needed, 9e11)
  expect_match(conditionMessage(w), "a 99.9999999999% interval needs at least 1000022122209 ",
               fixed = TRUE)
  # A new row predicted at or below 0 has no relative interval; a
  # calibration row predicted there counts as the worst score.
  expect_warning(e <- kandu:::conformal_ends(matrix(c(2, -1, NA)), conf19, 0.9, FALSE),
                 class = "kandu_warning_interval_nonpositive")
  expect_identical(e$lwr, c(1, 0, NA))
  expect_identical(e$upr, c(3, Inf, NA))
  conf19$f[19] <- 0
  e <- kandu:::conformal_ends(matrix(2), conf19, 0.9, symmetric = FALSE)
  expect_identical(e$upr, Inf)
})

test_that("kandu_calibrate() gives intervals in percent of the prediction with the coverage asked for", {
  d <- sim_rows(1400, 1)
  train <- d[1:300, ]
  cal <- d[301:700, ]
  test <- d[701:1400, ]
  fit <- kandu_calibrate(kandu(y ~ x1 + x2, data = train), cal)
  expect_identical(fit$conformal$method, "split")
  test$x1[3] <- NA
  for (lev in c(0.8, 0.95)) {
    p <- predict(fit, test, interval = "prediction", level = lev)
    expect_named(p, c("fit", "lwr", "upr"))
    expect_identical(rownames(p), rownames(test))
    expect_equal(p$fit, unname(predict(fit, test)))
    expect_true(all(is.na(unlist(p[3, ]))))
    ok <- -3
    # Split calibration: the same ends in percent for every row.
    rel <- cbind(p$lwr / p$fit, p$upr / p$fit)[ok, ]
    expect_lt(max(apply(rel, 2, function(v) diff(range(v)))), 1e-12)
    cover <- mean(test$y[ok] >= p$lwr[ok] & test$y[ok] <= p$upr[ok])
    expect_gt(cover, lev - 3 * sqrt(lev * (1 - lev) / 699) - 0.01)
    expect_lt(cover, lev + 3 * sqrt(lev * (1 - lev) / 699) + 0.02)
  }
  # A matrix fit needs the targets.
  mfit <- kandu(as.matrix(train[, 1:2]), train$y)
  expect_error(kandu_calibrate(mfit, as.matrix(cal[, 1:2])), class = "kandu_error_argument")
  mfit <- kandu_calibrate(mfit, as.matrix(cal[, 1:2]), cal$y)
  expect_equal(predict(mfit, as.matrix(test[-3, 1:2]), interval = "prediction")$upr,
               predict(fit, test[-3, ], interval = "prediction")$upr)
  # A fit on a kernel matrix calibrates on the kernel of its calibration rows.
  k <- rbf_kernel(sigma = 1)
  xs <- as.matrix(train[, 1:2])
  kfit <- kandu_fit_kernel(kernel_matrix(xs, kernel = k), train$y)
  kfit <- kandu_calibrate(kfit, kernel_matrix(as.matrix(cal[, 1:2]), xs, k), cal$y)
  kp <- predict(kfit, kernel_matrix(as.matrix(test[-3, 1:2]), xs, k), interval = "prediction")
  expect_equal(mean(test$y[-3] >= kp$lwr & test$y[-3] <= kp$upr), 0.9, tolerance = 0.04)
})

test_that("CV+ of kandu() collects the ends from the fold fits that did not see each row", {
  d <- sim_rows(260, 2)
  train <- d[1:200, ]
  new <- d[201:260, ]
  set.seed(5)
  before <- .Random.seed
  fit <- kandu(y ~ x1 + x2, data = train,
               control = kandu_control(calibration = "cv", calibration_scores = "relative",
                                       tol = 1e-7))
  # The folds come from a seed of their own: the caller's stream is untouched.
  expect_identical(.Random.seed, before)
  conf <- fit$conformal
  expect_identical(as.vector(table(conf$group)), rep(40L, 5))
  # Each fold model is the fit kandu() makes of the other rows ("auto"
  # cost and width resolved on them; the warm start moves it within the
  # solver's tolerance only).
  cold <- kandu(y ~ x1 + x2, data = train[conf$group != 2, ],
                control = kandu_control(tol = 1e-7))
  expect_lt(max(abs(conf$f[conf$group == 2] / predict(cold, train[conf$group == 2, ]) - 1)),
            1e-5)
  # The ends at new rows, from the definition: the order statistics of
  # g_k(i)(x) (1 + s_i) over the n training rows.
  p <- predict(fit, new, interval = "prediction", level = 0.8)
  G <- sapply(1:5, function(k) {
    m <- conf$models[[k]]
    kandu:::fit_expansion(m, kandu:::apply_scaling(as.matrix(new[, 1:2]), m$scaling))
  })
  s <- (train$y - conf$f) / conf$f
  for (i in c(1, 17, 60)) {
    cand <- sort(G[i, conf$group] * (1 + s))
    expect_equal(c(p$lwr[i], p$upr[i]), cand[c(floor(0.1 * 201 + 1e-9), ceiling(0.9 * 201))])
    cand_sym <- G[i, conf$group] * (1 + abs(s))
    expect_equal(predict(fit, new[i, ], interval = "prediction", level = 0.8,
                         symmetric = TRUE)$upr, sort(cand_sym)[ceiling(0.8 * 201)])
  }
  expect_equal(p$fit, unname(predict(fit, new)))
})

test_that("kandu_tune() keeps the chosen point's out-of-fold predictions for CV+", {
  d <- sim_rows(180, 3)
  set.seed(7)
  tuned <- suppressMessages(kandu_tune(y ~ x1 + x2, data = d[1:150, ], eps = c(2, 5),
                                       sigma = c(0.3, 1), C = mean(d$y)^2 / 100 * c(0.3, 3),
                                       folds = 4, rule = "min"))
  conf <- tuned$conformal
  expect_identical(conf$method, "cv+")
  # The kept predictions are those that scored the chosen grid point.
  y <- d$y[1:150]
  mape_fold <- tapply(100 * abs(y - conf$f) / y, conf$group, mean)
  expect_equal(mean(mape_fold), tuned$best$mape, tolerance = 1e-12)
  p <- predict(tuned, d[151:180, ], interval = "prediction", level = 0.9)
  expect_equal(p$fit, unname(predict(tuned, d[151:180, ])))
  expect_true(all(p$lwr < p$upr))
  expect_error(predict(tuned, d[151:180, ], interval = "prediction", levl = 0.9),
               class = "kandu_error_argument")
})

test_that("folds that leave rows out calibrate kandu_tune()'s CV+ on the rows they hold", {
  d <- sim_rows(90, 4)
  train <- d[1:60, ]
  new <- d[61:90, ]
  # Rows 49 to 60 are in no fold: every fold fit sees them, none scores them.
  folds <- split(1:48, rep(1:4, 12))
  tuned <- suppressMessages(kandu_tune(y ~ x1 + x2, data = train, eps = 5, sigma = 1,
                                       C = mean(train$y)^2 / 100, folds = folds,
                                       rule = "min"))
  expect_identical(tuned$conformal$n, 48L)
  # Pooled CV+ from fold fits made here with kandu() on the same rows.
  f_oof <- numeric(48)
  ends_new <- matrix(NA_real_, nrow(new), 4)
  for (k in 1:4) {
    fk <- kandu(y ~ x1 + x2, data = train[-folds[[k]], ], kernel = rbf_kernel(sigma = 1),
                C = mean(train$y)^2 / 100, eps = 5)
    f_oof[folds[[k]]] <- predict(fk, train[folds[[k]], ])
    ends_new[, k] <- predict(fk, new)
  }
  s <- (train$y[1:48] - f_oof) / f_oof
  fold_of <- rep(1:4, 12)
  for (level in c(0.5, 0.8)) {
    a <- (1 - level) / 2
    cand <- ends_new[, fold_of, drop = FALSE]
    lo <- apply(cand * rep(1 + s, each = nrow(new)), 1, sort)[floor(a * 49), ]
    hi <- apply(cand * rep(1 + s, each = nrow(new)), 1, sort)[ceiling((1 - a) * 49), ]
    p <- predict(tuned, new, interval = "prediction", level = level)
    expect_equal(p$lwr, lo, tolerance = 1e-12)
    expect_equal(p$upr, hi, tolerance = 1e-12)
  }
})

test_that("an average of grid points gets intervals around its own prediction", {
  d <- sim_rows(180, 3)
  set.seed(7)
  tuned <- suppressMessages(kandu_tune(y ~ x1 + x2, data = d[1:150, ], eps = c(2, 5),
                                       sigma = c(0.3, 1), C = mean(d$y)^2 / 100 * c(0.3, 3),
                                       folds = 4))
  skip_if(is.null(tuned$ensemble_fits), "the search chose a single point")
  members <- tuned$ensemble$members
  expect_gt(nrow(members), 1L)
  # The calibration scores are the average's out-of-fold predictions.
  oof <- tuned$cv_predictions[[1]]
  keys <- kandu:::point_key(members)
  expect_equal(tuned$conformal$f, drop(oof[, keys, drop = FALSE] %*% members$weight),
               tolerance = 1e-12)
  p <- predict(tuned, d[151:180, ], interval = "prediction", level = 0.9)
  expect_equal(p$fit, unname(predict(tuned, d[151:180, ])))
  expect_true(all(p$lwr < p$fit & p$fit < p$upr))
  # A split calibration scores the average too, which the intervals are
  # centred on, not its heaviest member; its ends are the split quantiles
  # of those scores times the average.
  cal <- d[121:150, ]
  tuned_cv <- suppressMessages(kandu_tune(y ~ x1 + x2, data = d[1:120, ], eps = c(2, 5),
                                          sigma = c(0.3, 1),
                                          C = mean(d$y)^2 / 100 * c(0.3, 3), folds = 4,
                                          control = kandu_control(calibration_scores = "relative")))
  skip_if(is.null(tuned_cv$ensemble_fits), "the search chose a single point")
  split <- kandu_calibrate(tuned_cv, cal)
  f_cal <- unname(predict(tuned_cv, cal))
  expect_gt(max(abs(f_cal - unname(predict(tuned_cv$fit, cal)))), 1e-6)
  expect_equal(split$conformal$f, f_cal)
  s <- abs(cal$y - f_cal) / f_cal
  new <- d[151:180, ]
  ps <- predict(split, new, interval = "prediction", level = 0.8, symmetric = TRUE)
  q <- sort(s)[ceiling(0.8 * (length(s) + 1))]
  expect_equal(ps$upr, unname(predict(tuned_cv, new)) * (1 + q))
})

test_that("local divide models calibrate within parts or globally", {
  d <- sim_rows(900, 4)
  set.seed(9)
  loc <- kandu_divide(y ~ x1 + x2, data = d[1:500, ], k = 2,
                      control = kandu_control(calibration = "cv"))
  expect_true(all(vapply(loc$parts, function(p) p$conformal$method == "cv+", logical(1))))
  new <- d[701:900, ]
  p <- predict(loc, new, interval = "prediction")
  expect_equal(p$fit, unname(predict(loc, new)))
  expect_error(predict(loc, new, interval = "prediction", scope = "global"),
               class = "kandu_error_argument")
  cal <- kandu_calibrate(loc, d[501:700, ])
  part <- predict(cal, new, type = "part")
  rel <- function(q) round((q$upr - q$lwr) / q$fit, 12)
  by_part <- tapply(rel(predict(cal, new, interval = "prediction", scope = "part")), part,
                    function(v) length(unique(v)))
  expect_equal(unname(c(by_part)), c(1L, 1L))
  expect_length(unique(rel(predict(cal, new, interval = "prediction", scope = "global"))), 1L)
  # The exact mode calibrates the fit on all rows, not its parts.
  set.seed(9)
  ex <- kandu_divide(y ~ x1 + x2, data = d[1:200, ], k = 2, mode = "exact",
                     control = kandu_control(calibration = "cv"))
  expect_identical(ex$conformal$method, "cv+")
})

test_that("a local model's parts short of calibration scores are named in the warning", {
  d <- sim_rows(700, 4)
  set.seed(9)
  loc <- kandu_divide(y ~ x1 + x2, data = d[1:300, ], k = 3)
  new <- d[601:700, ]
  part_new <- predict(loc, new, type = "part")
  cal <- d[301:600, ]
  part_cal <- predict(loc, cal, type = "part")
  empty <- unname(part_new[1])
  rows <- loc$part_table$rows
  # split calibration: one part without calibration rows, one with 5 (a 90 %
  # interval needs 19)
  few <- setdiff(1:3, empty)[1]
  routed <- c(which(part_cal != empty & part_cal != few), which(part_cal == few)[1:5])
  lc <- kandu_calibrate(loc, cal[routed, ])
  msg <- function(w) conditionMessage(w)
  w <- expect_warning(p <- predict(lc, new, interval = "prediction"),
                      class = "kandu_warning_interval_infinite")
  both <- sort(c(empty, few))
  expect_match(msg(w), sprintf("parts %d (of %d training rows, %d calibration rows) and %d (of %d training rows, %d calibration rows) have fewer",
                               both[1], rows[both[1]], if (both[1] == empty) 0L else 5L,
                               both[2], rows[both[2]], if (both[2] == empty) 0L else 5L),
               fixed = TRUE)
  expect_match(msg(w), "scope = \"global\"", fixed = TRUE)
  expect_identical(sort(w$parts), sort(c(empty, few)))
  short <- part_new %in% c(empty, few)
  expect_identical(p$upr[short], rep(Inf, sum(short)))
  expect_identical(p$lwr[short], rep(0, sum(short)))
  expect_true(all(is.finite(p$upr[!short])))
  # The new rows of the short parts alone: the one part that lacks rows.
  w <- expect_warning(predict(lc, new[part_new == empty, ], interval = "prediction"),
                      class = "kandu_warning_interval_infinite")
  expect_match(msg(w), sprintf("and part %d (of %d training rows) has 0 calibration rows routed to it: the new rows routed there get [0, Inf); calibrate on more rows of that part, divide into fewer parts",
                               empty, rows[empty]), fixed = TRUE)
  # Over all calibration rows there are enough.
  expect_silent(predict(lc, new, interval = "prediction", scope = "global"))
  # CV+ within parts, at a level its parts' rows are too few for: one
  # warning naming each part.
  set.seed(9)
  lcv <- kandu_divide(y ~ x1 + x2, data = d[1:300, ], k = 3,
                      control = kandu_control(calibration = "cv"))
  ws <- list()
  withCallingHandlers(predict(lcv, new, interval = "prediction", level = 0.995),
                      kandu_warning_interval_infinite = function(w) {
                        ws[[length(ws) + 1L]] <<- w
                        invokeRestart("muffleWarning")
                      })
  expect_length(ws, 1L)
  expect_match(msg(ws[[1]]), sprintf("parts 1 (of %d training rows, %d scores), 2 (of %d training rows, %d scores) and 3",
                                     rows[1], rows[1], rows[2], rows[2]), fixed = TRUE)
  expect_match(msg(ws[[1]]), "divide into fewer (larger) parts", fixed = TRUE)
})

test_that("with the median merge, the warning of too few scores tells each set's smallest fold", {
  d <- sim_rows(400, 4)
  median_cv <- kandu_control(calibration = "cv", calibration_merge = "median")
  catch <- function(expr) {
    ws <- list()
    value <- withCallingHandlers(expr, kandu_warning_interval_infinite = function(w) {
      ws[[length(ws) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })
    list(value = value, warnings = ws)
  }
  # CV+ within the parts of a local model: each part's 5 folds have fewer
  # than the 39 scores a 95 % interval needs, so each part is named with
  # its rows and its smallest fold's scores.
  set.seed(9)
  lcv <- kandu_divide(y ~ x1 + x2, data = d[1:300, ], k = 3, control = median_cv)
  rows <- lcv$part_table$rows
  fewest <- vapply(lcv$parts, function(p) min(tabulate(p$conformal$group, 5L)), integer(1))
  expect_true(all(fewest < 39L & rows >= 39L))
  got <- catch(predict(lcv, d[301:400, ], interval = "prediction", level = 0.95))
  expect_length(got$warnings, 1L)
  w <- got$warnings[[1]]
  expect_match(conditionMessage(w), sprintf(paste0(
    "needs at least 39 calibration scores for a finite end, and with calibration_merge = ",
    "\"median\" each fold's own interval needs them (the ends are infinite when at least half ",
    "the folds have fewer), and parts 1 (of %d training rows, %d scores in the smallest of its ",
    "5 folds), 2 (of %d training rows, %d scores in the smallest of its 5 folds) and 3 (of %d ",
    "training rows, %d scores in the smallest of its 5 folds) have fewer"),
    rows[1], fewest[1], rows[2], fewest[2], rows[3], fewest[3]), fixed = TRUE)
  expect_match(conditionMessage(w), "use calibration_merge = \"pooled\"", fixed = TRUE)
  expect_identical(w$available, min(fewest))
  expect_identical(w$needed, 39)
  # One fit of 88 rows: folds of 18, 18, 18, 17 and 17 scores. The
  # symmetric interval at 18 / 19 needs 18 scores: two folds short of 5
  # leave the median's ends finite, without a warning.
  f <- kandu(y ~ x1 + x2, data = d[1:88, ], control = median_cv)
  expect_identical(sort(tabulate(f$conformal$group, 5L)), c(17L, 17L, 18L, 18L, 18L))
  got <- catch(predict(f, d[301:400, ], interval = "prediction", level = 18 / 19,
                       symmetric = TRUE))
  expect_length(got$warnings, 0L)
  expect_true(all(is.finite(got$value$upr)))
  # At 0.95 it needs 19: every fold is short, and the smallest has 17.
  got <- catch(predict(f, d[301:400, ], interval = "prediction", level = 0.95,
                       symmetric = TRUE))
  expect_length(got$warnings, 1L)
  expect_match(conditionMessage(got$warnings[[1]]),
               "needs at least 19 calibration scores for a finite end, and with calibration_merge = \"median\"",
               fixed = TRUE)
  expect_match(conditionMessage(got$warnings[[1]]),
               "and the smallest of the 5 folds has only 17: the interval is infinite there",
               fixed = TRUE)
  expect_identical(got$value$upr, rep(Inf, 100))
})

test_that("intervals are refused with a reason", {
  d <- sim_rows(120, 6)
  fit <- kandu(y ~ x1 + x2, data = d[1:80, ])
  new <- d[81:120, ]
  expect_error(predict(fit, new, interval = "prediction"), class = "kandu_error_no_calibration")
  cal <- kandu_calibrate(fit, new)
  expect_error(predict(cal, interval = "prediction"), class = "kandu_error_argument")
  for (bad in list(0, 1, 1.5, NA, "0.9", c(0.8, 0.9))) {
    err <- expect_error(predict(cal, new, interval = "prediction", level = bad),
                        class = "kandu_error_argument")
    expect_identical(err$arg, "level")
  }
  expect_error(predict(cal, new, interval = "confidence"), class = "kandu_error_argument")
  weighted <- cal
  weighted$weights <- rep(1, 80)
  expect_error(predict(weighted, new, interval = "prediction"),
               class = "kandu_error_interval_weights")
  expect_error(kandu_calibrate(weighted, new), class = "kandu_error_interval_weights")
  expect_error(kandu_control(calibration = "jackknife"), class = "kandu_error_argument")
  expect_error(kandu_control(calibration_folds = 1), class = "kandu_error_argument")
})

test_that("new rows without a prediction get NA ends, and no new rows no ends, through every calibration", {
  d <- sim_rows(700, 12)
  train <- d[1:600, ]
  new <- d[601:640, ]
  set.seed(3)
  fits <- list(
    pooled = kandu(y ~ x1 + x2, data = train[1:150, ], control = kandu_control(calibration = "cv")),
    median = kandu(y ~ x1 + x2, data = train, control = kandu_control(calibration = "cv")),
    split = kandu_calibrate(kandu(y ~ x1 + x2, data = train[1:300, ]), train[301:600, ]),
    tune = suppressMessages(kandu_tune(y ~ x1 + x2, data = train[1:150, ], folds = 3, eps = 5,
                                       C = "auto")),
    local = kandu_divide(y ~ x1 + x2, data = train, k = 2,
                         control = kandu_control(calibration = "cv")))
  some_na <- new
  some_na$x1[c(2, 5)] <- NA
  all_na <- new
  all_na$x2 <- NA_real_
  for (name in names(fits)) {
    fit <- fits[[name]]
    full <- predict(fit, new, interval = "prediction", level = 0.8)
    expect_true(all(is.finite(full$lwr) & full$lwr < full$upr), info = name)
    none <- predict(fit, new[0, ], interval = "prediction", level = 0.8)
    expect_identical(dim(none), c(0L, 3L), info = name)
    expect_identical(names(none), c("fit", "lwr", "upr"), info = name)
    gaps <- predict(fit, some_na, interval = "prediction", level = 0.8)
    expect_true(all(is.na(unlist(gaps[c(2, 5), ]))), info = name)
    expect_identical(gaps[-c(2, 5), ], full[-c(2, 5), ], info = name)
    blank <- predict(fit, all_na, interval = "prediction", level = 0.8)
    expect_true(all(is.na(unlist(blank))), info = name)
    expect_identical(nrow(blank), nrow(new), info = name)
  }
  # The 600-row fit's folds are large enough at 0.8 for the median merge.
  sizes <- tabulate(fits$median$conformal$group)
  expect_identical(kandu:::resolve_merge(fits$median$conformal$merge, sizes, 0.1), "median")
})

test_that("kandu_calibrate() refuses rows without a prediction and warns of rows the fit saw", {
  d <- sim_rows(400, 14)
  train <- d[1:200, ]
  held <- d[201:400, ]
  set.seed(5)
  fits <- list(formula = kandu(y ~ x1 + x2, data = train),
               matrix = kandu(as.matrix(train[, c("x1", "x2")]), train$y),
               local = kandu_divide(y ~ x1 + x2, data = train, k = 2))
  rows <- function(name, r) if (name == "matrix") as.matrix(r[, c("x1", "x2")]) else r
  for (name in names(fits)) {
    fit <- fits[[name]]
    cal <- function(r) kandu_calibrate(fit, rows(name, r), y = r$y)
    expect_error(cal(held[0, ]), class = "kandu_error_argument")
    blank <- held
    blank$x1 <- NA_real_
    err <- expect_error(cal(blank), class = "kandu_error_argument")
    expect_identical(err$arg, "newdata")
    expect_warning(seen <- cal(train[1:100, ]), class = "kandu_warning_calibration_seen")
    expect_identical(seen$conformal$n, 100L, info = name)
    # Held-out rows, a few training rows among them, and a copy of a
    # training row's features with another target: no warning.
    mixed <- rbind(held[1:95, ], train[1:5, ], transform(train[6, ], y = 2 * y))
    expect_no_warning(cal(mixed))
  }
})

test_that("kandu_calibrate() warns when a fit on a kernel matrix is calibrated on its own rows", {
  d <- sim_rows(300, 15)
  x <- as.matrix(d[, c("x1", "x2")])
  tr <- 1:150
  K <- kernel_matrix(x[tr, ], kernel = rbf_kernel(1))
  fit <- kandu_fit_kernel(K, d$y[tr])
  K_held <- kernel_matrix(x[151:300, ], x[tr, ], kernel = rbf_kernel(1))
  sv <- fit$sv_index
  # the training kernel (N wide or nSV wide), its rows in another order, or
  # recomputed by kernel_matrix(): the fit saw these rows
  seen <- list(
    list("training K", K, d$y[tr]),
    list("training K, support vectors' columns", K[, sv], d$y[tr]),
    list("training rows reversed", K[150:1, ], d$y[150:1]),
    list("recomputed", kernel_matrix(x[tr, ], x[tr, ], kernel = rbf_kernel(1)), d$y[tr])
  )
  for (s in seen) {
    expect_warning(kandu_calibrate(fit, s[[2]], s[[3]]), class = "kandu_warning_calibration_seen",
                   label = s[[1]])
  }
  # held-out rows are not taken for seen ones, even when every target is a
  # training target, nor are training rows of the kernel with other targets
  expect_no_warning(kandu_calibrate(fit, K_held, d$y[151:300]))
  expect_no_warning(kandu_calibrate(fit, K_held, d$y[tr][c(sv, sv)][1:150]))
  expect_no_warning(kandu_calibrate(fit, K, 2 * d$y[tr]))
  expect_no_warning(kandu_calibrate(fit, rbind(K_held[1:140, ], K[sv[1:4], ]),
                                    c(d$y[151:290], d$y[sv[1:4]])))
})

test_that("augment() and plot() show the intervals", {
  skip_if_not_installed("generics")
  d <- sim_rows(300, 8)
  fit <- kandu_calibrate(kandu(y ~ x1 + x2, data = d[1:150, ]), d[151:250, ])
  new <- d[251:300, ]
  a <- generics::augment(fit, newdata = new, interval = "prediction", conf.level = 0.8)
  p <- predict(fit, new, interval = "prediction", level = 0.8)
  expect_equal(a$.lower, p$lwr)
  expect_equal(a$.upper, p$upr)
  expect_false(".lower" %in% names(generics::augment(fit, newdata = new)))
  # augment() takes the level as `conf.level`, and a bad one is refused by that name.
  err <- expect_error(generics::augment(fit, newdata = new, interval = "prediction",
                                        conf.level = 90), class = "kandu_error_argument")
  expect_identical(err$arg, "conf.level")
  expect_match(conditionMessage(err), "^`conf.level` must be a single number in \\(0, 1\\)")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  drawn <- plot(fit, newdata = new, level = 0.8)
  expect_equal(drawn, p)
  # A local model draws its parts' intervals, with no graphical warning.
  set.seed(2)
  loc <- kandu_divide(y ~ x1 + x2, data = d[1:250, ], k = 2,
                      control = kandu_control(calibration = "cv"))
  expect_no_warning(drawn_local <- plot(loc, newdata = new, level = 0.8))
  expect_identical(drawn_local, predict(loc, new, interval = "prediction", level = 0.8))
  set.seed(2)
  tuned <- suppressMessages(kandu_tune(y ~ x1 + x2, data = d[1:250, ], folds = 3, eps = 5,
                                       C = "auto"))
  expect_no_warning(drawn_tuned <- plot(tuned, newdata = new, level = 0.8))
  expect_identical(drawn_tuned, predict(tuned, new, interval = "prediction", level = 0.8))
  err <- expect_error(generics::augment(tuned, newdata = new, interval = "prediction",
                                        conf.level = "0.8"), class = "kandu_error_argument")
  expect_identical(err$arg, "conf.level")
})

test_that("the median merge takes the middle ends of the folds' own split intervals", {
  # Five fold models that disagree at the new rows; each fold's interval is
  # split conformal on its own 30 rows, and the merged ends are the 3rd
  # smallest lower end and the 3rd largest upper end.
  set.seed(21)
  n <- 150L
  group <- rep_len(1:5, n)
  f <- exp(runif(n, 0, 2))
  y <- f * exp(rnorm(n, 0.02 * group, 0.1 * group))
  P <- matrix(exp(runif(4 * 5, 0, 2)), 4, 5)
  D <- matrix(runif(4 * 5, 0.5, 2), 4, 5)
  sigma <- runif(n, 0.5, 2)
  for (adaptive in c(FALSE, TRUE)) {
    for (sym in c(FALSE, TRUE)) {
      conf <- kandu:::new_conformal("cv+", y = y, f = f, group = group,
                                    models = vector("list", 5), merge = "median",
                                    sigma = if (adaptive) sigma)
      e <- kandu:::conformal_ends(P, conf, 0.8, symmetric = sym,
                                  difficulty = if (adaptive) D)
      s <- (y - f) / f / (if (adaptive) sigma else 1)
      a <- if (sym) 0.2 else 0.1
      lo <- hi <- matrix(NA_real_, 4, 5)
      for (k in 1:5) {
        sk <- if (sym) sort(abs(s[group == k])) else sort(s[group == k])
        q_hi <- sk[ceiling((1 - a) * 31)]
        q_lo <- if (sym) -q_hi else sk[floor(a * 31 + 1e-9)]
        d <- if (adaptive) D[, k] else 1
        hi[, k] <- P[, k] * (1 + q_hi * d)
        lo[, k] <- P[, k] * (1 + q_lo * d)
      }
      info <- sprintf("adaptive %s, symmetric %s", adaptive, sym)
      expect_equal(e$lwr, pmax(apply(lo, 1, function(v) sort(v)[3]), 0), info = info)
      expect_equal(e$upr, apply(hi, 1, function(v) sort(v, decreasing = TRUE)[3]), info = info)
      pooled <- conf
      pooled$merge <- "pooled"
      expect_false(isTRUE(all.equal(e, kandu:::conformal_ends(
        P, pooled, 0.8, symmetric = sym, difficulty = if (adaptive) D))), info = info)
    }
  }
})

test_that("\"auto\" merges by the median only with 3 folds and 2 K scores beyond each end", {
  cases <- data.frame(
    sizes = c("100,100,100,100,100", "100,100,100,100,99", "40,40,40", "39,40,40",
              "100,100", "1000,1000,1000,1000,1000,1000,1000,1000,1000,1000",
              "199,199,199,199,199,199,199,199,199,199"),
    a = c(0.1, 0.1, 0.15, 0.15, 0.5, 0.025, 0.1),
    merge = c("median", "pooled", "median", "pooled", "pooled", "median", "pooled")
  )
  for (i in seq_len(nrow(cases))) {
    sizes <- as.integer(strsplit(cases$sizes[i], ",")[[1]])
    expect_identical(kandu:::resolve_merge("auto", sizes, cases$a[i]), cases$merge[i],
                     info = paste("case", i))
    # A calibration saved before the choice (no `merge`) pooled at every size.
    expect_identical(kandu:::resolve_merge(NULL, sizes, cases$a[i]), "pooled")
  }
  expect_identical(kandu:::resolve_merge("pooled", rep(1000L, 5), 0.1), "pooled")
  expect_identical(kandu:::resolve_merge("median", rep(10L, 5), 0.1), "median")
  # The control carries the choice into the calibration; bad values are
  # refused by name.
  d <- sim_rows(600, 22)
  fit <- kandu(y ~ x1 + x2, data = d[1:500, ],
               control = kandu_control(calibration = "cv", calibration_scores = "relative"))
  expect_identical(fit$conformal$merge, "auto")
  new <- d[501:600, ]
  # 100 rows a fold: 10 beyond each end at 0.8 (median), 2.5 at 0.95 (pooled).
  with_merge <- function(m, lev, sym = FALSE) {
    g <- fit
    g$conformal$merge <- m
    predict(g, new, interval = "prediction", level = lev, symmetric = sym)
  }
  expect_identical(predict(fit, new, interval = "prediction", level = 0.8), with_merge("median", 0.8))
  expect_identical(predict(fit, new, interval = "prediction", level = 0.95),
                   with_merge("pooled", 0.95))
  expect_false(identical(with_merge("median", 0.8), with_merge("pooled", 0.8)))
  # A fit saved by a build without the choice keeps its pooled intervals.
  expect_identical(with_merge(NULL, 0.8), with_merge("pooled", 0.8))
  # The symmetric interval follows the two-sided one's choice: at 0.9 its
  # own tail would hold 10 scores a fold, the two-sided one's 5.
  expect_identical(predict(fit, new, interval = "prediction", level = 0.9, symmetric = TRUE),
                   with_merge("pooled", 0.9, sym = TRUE))
  expect_false(identical(with_merge("median", 0.9, sym = TRUE), with_merge("pooled", 0.9, sym = TRUE)))
  expect_identical(predict(fit, new, interval = "prediction", level = 0.8, symmetric = TRUE),
                   with_merge("median", 0.8, sym = TRUE))
  pf <- kandu(y ~ x1 + x2, data = d[1:100, ],
              control = kandu_control(calibration = "cv", calibration_merge = "pooled"))
  expect_identical(pf$conformal$merge, "pooled")
  for (bad in list("mean", NA, 2, c("median", "pooled"))) {
    err <- expect_error(kandu_control(calibration_merge = bad), class = "kandu_error_argument")
    expect_identical(err$arg, "calibration_merge")
  }
  # Too few scores in a fold for the level asked: infinite ends, with the warning.
  small <- fit
  small$conformal$merge <- "median"
  expect_warning(p <- predict(small, new[1:3, ], interval = "prediction", level = 0.99),
                 class = "kandu_warning_interval_infinite")
  expect_identical(p$upr, rep(Inf, 3))
})

test_that("the median merge covers as asked where fold models disagree, and pooling covers more", {
  # Fold models that each err by their own noise at every row (as refits
  # on different rows do): each fold's split interval covers 80 % of a
  # new row; pooled candidate ends add the models' disagreement and cover
  # more, with wider intervals; the merged median stays within the bound
  # 1 - 5 alpha / 3 and near the level.
  set.seed(23)
  K <- 5L
  n <- 1000L
  group <- rep_len(seq_len(K), n)
  reps <- 40L
  m_new <- 200L
  cover <- width <- matrix(NA_real_, reps, 2L, dimnames = list(NULL, c("median", "pooled")))
  for (r in seq_len(reps)) {
    truth <- exp(runif(n, 0, 2))
    f <- truth * exp(rnorm(n, 0, 0.15))          # fold model k(i) at row i
    y <- truth * exp(rnorm(n, 0, 0.1))
    truth_new <- exp(runif(m_new, 0, 2))
    P <- truth_new * exp(matrix(rnorm(m_new * K, 0, 0.15), m_new, K))
    y_new <- truth_new * exp(rnorm(m_new, 0, 0.1))
    for (m in c("median", "pooled")) {
      conf <- kandu:::new_conformal("cv+", y = y, f = f, group = group,
                                    models = vector("list", K), merge = m)
      e <- kandu:::conformal_ends(P, conf, 0.8, symmetric = FALSE)
      cover[r, m] <- mean(y_new >= e$lwr & y_new <= e$upr)
      width[r, m] <- median((e$upr - e$lwr) / y_new)
    }
  }
  expect_gt(mean(cover[, "median"]), 1 - 5 * 0.2 / 3)
  expect_gt(mean(cover[, "median"]), 0.78)
  expect_gt(mean(cover[, "pooled"]), mean(cover[, "median"]) + 0.02)
  expect_lt(mean(width[, "median"]), mean(width[, "pooled"]))
})
