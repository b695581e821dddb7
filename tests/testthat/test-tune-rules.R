# The ensemble rule of kandu_tune(): its weights, the held-out predictions
# it reads, its nested check, the averaged refit, and the print lines of
# tuning results.

# Fold results of points with given per-fold MAPE (rows folds), as the
# tasks make them.
rules_fold_results <- function(scores, C = seq_len(ncol(scores))) {
  do.call(rbind, lapply(seq_len(ncol(scores)), function(p) {
    data.frame(fold = seq_len(nrow(scores)), sigma = 1, eps = 5, C = C[p], mape = scores[, p],
               coverage = 0.5, rmse = scores[, p], converged = TRUE, capped = FALSE,
               passes = 10, time = 0)
  }))
}

test_that("ensemble weights follow the paired fold scores", {
  ref <- c(10, 12, 11, 13, 9)
  # Paired differences with mean z * sd / sqrt(5): z standard errors.
  e <- c(1, -1, 1, -1, 0)
  behind <- function(z) ref + z * sd(e) / sqrt(5) + e
  # name, fold scores (a column per point), the points taking part, the
  # weights; or, where the others' shares are not the row's point, the
  # points that must get nothing
  cases <- list(
    list(name = "a point that loses on every fold by a lot gets nothing",
         S = cbind(ref, ref + 5 + c(0, 0.1, 0, 0.1, 0)), want = c(1, 0)),
    list(name = "two points equal on every fold share equally",
         S = cbind(ref, ref), want = c(0.5, 0.5)),
    list(name = "a point one paired se behind gets exp(-1) of the best's weight",
         S = cbind(ref, behind(1)), want = c(1, exp(-1)) / (1 + exp(-1))),
    list(name = "excluded points get nothing, however good",
         S = cbind(ref, ref - 3, ref + c(0.2, -0.1, 0.1, 0, 0.1)), ok = c(TRUE, FALSE, TRUE),
         nothing = 2L)
  )
  for (cs in cases) {
    expect_false(is.null(cs$want) && is.null(cs$nothing), info = cs$name)
    ok <- if (is.null(cs$ok)) rep(TRUE, ncol(cs$S)) else cs$ok
    w <- kandu:::ensemble_weights(cs$S, 5L, ok)
    expect_equal(sum(w), 1, info = cs$name)
    if (!is.null(cs$want)) expect_equal(w, cs$want, info = cs$name)
    if (!is.null(cs$nothing)) {
      expect_identical(w[cs$nothing], rep(0, length(cs$nothing)), info = cs$name)
      expect_true(all(w[-cs$nothing] > 0), info = cs$name)
    }
  }
  w <- kandu:::ensemble_weights(cbind(ref, behind(1)), 5L)
  expect_equal(w[2] / w[1], exp(-1))
  S <- cbind(ref, ref - 3, ref + c(0.2, -0.1, 0.1, 0, 0.1))
  w <- kandu:::ensemble_weights(S, 5L, c(TRUE, FALSE, TRUE))
  expect_identical(w[2], 0)
  expect_gt(w[3], 0)
  # Points under the floor are dropped and the rest renormalised.
  S <- cbind(ref, behind(0.3), behind(4))
  w_all <- kandu:::ensemble_weights(S, 5L, floor = 0)
  w <- kandu:::ensemble_weights(S, 5L, floor = 0.05)
  expect_equal(w_all / w_all[1], exp(-c(0, 0.3, 4)))
  expect_identical(w[3], 0)
  expect_equal(w[1:2], w_all[1:2] / sum(w_all[1:2]))
  # More points scoring alike than the floor allows: every share is below
  # it, and the heaviest stay rather than none.
  w <- kandu:::ensemble_weights(cbind(ref, matrix(ref, 5, 149)), 5L)
  expect_equal(w, rep(1 / 150, 150))
})

test_that("a grid of more points than the ensemble's floor allows, scoring alike, still tunes", {
  # With a tube that holds every row, all 120 costs give the same fit.
  set.seed(1)
  x <- matrix(rnorm(120), 60)
  y <- 3 * exp(0.3 * x[, 1] + rnorm(60, 0, 0.05))
  tuned <- suppressMessages(kandu_tune(x, y, kernel = rbf_kernel(sigma = 1),
                                       C = 10^seq(-1, 1, length.out = 120), eps = 95, folds = 3))
  expect_equal(sum(tuned$ensemble$members$weight), 1)
  expect_true(all(is.finite(predict(tuned, x[1:5, ]))))
})

test_that("held-out predictions are gathered once per row and repeat, by grid point", {
  folds <- structure(list(c(1L, 3L), c(2L, 4L), c(1L, 2L), c(3L, 4L)), n_folds = 2L,
                     repeats = 2L)
  tasks <- lapply(1:4, function(f) list(kernel = 1L, fold = f))
  per_task <- lapply(1:4, function(f) {
    scores <- data.frame(sigma = 1, eps = 5, C = c(1, 2))
    # prediction = 100 * fold + 10 * point + row
    rows <- folds[[f]]
    list(scores = scores, pred = cbind(100 * f + 10 + rows, 100 * f + 20 + rows))
  })
  oof <- kandu:::oof_from_tasks(per_task, tasks, folds, 4L)
  expect_length(oof, 2L)
  expect_identical(colnames(oof[[1]]), c("1 5 1", "1 5 2"))
  expect_equal(oof[[1]][, 1], c(111, 212, 113, 214))
  expect_equal(oof[[2]][, 2], c(321, 322, 423, 424))
  grown <- kandu:::merge_oof(oof, lapply(oof, function(m) {
    m2 <- m + 1000
    colnames(m2) <- c("1 5 2", "1 5 3")
    m2
  }))
  expect_identical(colnames(grown[[2]]), c("1 5 1", "1 5 2", "1 5 3"))
  expect_equal(grown[[2]][, "1 5 2"], oof[[2]][, "1 5 2"])
})

test_that("the nested check scores each fold's average with weights from the other folds", {
  # Four rows, two folds; y = 10. Point 1 predicts 11 everywhere, point 2
  # predicts 9: each scores 10 % on every fold, their average scores 0.
  y <- rep(10, 4)
  folds <- list(1:2, 3:4)
  S <- matrix(10, 2, 2)
  fr <- rules_fold_results(S)
  res <- kandu:::summarise_folds(fr, C0 = 1, n_folds = 2L)
  oof <- list(matrix(c(11, 11, 11, 11, 9, 9, 9, 9), 4, 2,
                     dimnames = list(NULL, kandu:::point_key(res))))
  r <- kandu:::ensemble_rule(res, fr, oof, y, folds, 2L, "mape", anchor = 1L,
                             n_rows = 1e15)
  expect_equal(r$weights, c(0.5, 0.5))
  expect_equal(r$gain, -10)
  # On 50 rows the anchor keeps half of the weight, in the nested check too:
  # 0.75 * 11 + 0.25 * 9 = 10.5 is 5 % off.
  r <- kandu:::ensemble_rule(res, fr, oof, y, folds, 2L, "mape", anchor = 1L, n_rows = 50)
  expect_equal(r$weights, c(0.75, 0.25))
  expect_equal(r$gain, -5)
  # Point 2 exact on every row: the other point's weight vanishes, and the
  # average is point 2 itself, 10 points better than the anchor.
  oof[[1]][, 2] <- 10
  fr$mape[fr$C == 2] <- 0
  res <- kandu:::summarise_folds(fr, C0 = 1, n_folds = 2L)
  r <- kandu:::ensemble_rule(res, fr, oof, y, folds, 2L, "mape", anchor = 1L,
                             n_rows = 1e15)
  expect_equal(r$weights, c(0, 1))
  expect_equal(r$gain, -10)
  r <- kandu:::ensemble_rule(res, fr, oof, y, folds, 2L, "mape", anchor = 2L,
                             n_rows = 1e15)
  expect_equal(r$gain, 0)
})

test_that("the nested check weighs the average's held-out rows by their case weights", {
  # y = 10, weights 3, 1 in each fold. Point 1 predicts 11, 10 (weighted
  # MAPE 7.5, unweighted 5), point 2 predicts 10, 9 (weighted 2.5,
  # unweighted 5): the weighted fold scores make point 2 the average alone,
  # and it gains 2.5 - 7.5 = -5 on the anchor, in weighted MAPE and RMSE
  # alike (weighted RMSE sqrt(3 / 4) against sqrt(1 / 4)).
  y <- rep(10, 4)
  w <- c(3, 1, 3, 1)
  folds <- list(1:2, 3:4)
  oof <- matrix(c(11, 10, 11, 10, 10, 9, 10, 9), 4, 2)
  fr <- rules_fold_results(matrix(c(7.5, 7.5, 2.5, 2.5), 2, 2))
  fr$rmse <- rep(c(sqrt(0.75), sqrt(0.25)), each = 2)
  res <- kandu:::summarise_folds(fr, C0 = 1, n_folds = 2L)
  colnames(oof) <- kandu:::point_key(res)
  r <- kandu:::ensemble_rule(res, fr, list(oof), y, folds, 2L, "mape", anchor = 1L,
                             n_rows = 1e15, weights = w)
  expect_equal(r$weights, c(0, 1))
  expect_equal(r$gain, -5)
  r <- kandu:::ensemble_rule(res, fr, list(oof), y, folds, 2L, "rmse", anchor = 1L,
                             n_rows = 1e15, weights = w)
  expect_equal(r$gain, sqrt(0.25) - sqrt(0.75))
})

test_that("the default rule averages refits of its members, in predict, fitted and residuals", {
  d <- api_toy_data(n = 60L, seed = 31L)
  set.seed(4)
  tuned <- kandu_tune(y ~ x1 + x2 + grp, data = d, eps = c(2, 5), sigma = c(0.5, 1, 2),
                      folds = 3)
  expect_identical(tuned$rule, "ensemble")
  m <- tuned$ensemble$members
  expect_gt(nrow(m), 1L)
  expect_equal(sum(m$weight), 1)
  expect_true(all(diff(m$weight) <= 0))
  expect_true(kandu:::same_point(m[1, ], tuned$best))
  expect_length(tuned$ensemble_fits, nrow(m))
  # On 60 rows the anchored rule's point keeps at least 50 / 110 of the
  # weight: the cross-validation on so few rows is a noisy guide.
  anchored <- tuned$results[kandu:::select_point(tuned$results, "mape", "anchored"), ]
  expect_gte(m$weight[kandu:::same_point(m, anchored)], 50 / 110)
  # Every member is kandu() refitted on all rows at its point.
  refits <- lapply(seq_len(nrow(m)), function(k) {
    kandu(y ~ x1 + x2 + grp, data = d, kernel = rbf_kernel(sigma = m$sigma[k]), C = m$C[k],
          eps = m$eps[k])
  })
  new <- api_toy_data(n = 7L, seed = 32L)
  want <- Reduce(`+`, Map(function(f, w) w * predict(f, new), refits, m$weight))
  expect_equal(predict(tuned, new), want)
  want_fit <- Reduce(`+`, Map(function(f, w) w * fitted(f), refits, m$weight))
  expect_equal(fitted(tuned), want_fit)
  expect_equal(unname(residuals(tuned, type = "percent")),
               unname(100 * (d$y - want_fit) / d$y))
  expect_equal(unname(residuals(tuned)), unname(d$y - want_fit))
  expect_error(coef(tuned), "coef(x$ensemble_fits[[k]])", fixed = TRUE,
               class = "kandu_error_ensemble")
  # The message names what the members differ in, which need not be the
  # kernel.
  cases <- list(
    list(m = data.frame(sigma = 1, eps = 5, C = c(0.1, 0.05)), want = "differ in cost (`C`):"),
    list(m = data.frame(sigma = NA_real_, eps = c(2, 5), C = 1), want = "differ in tube (`eps`):"),
    list(m = data.frame(sigma = c(1, 2), eps = 5, C = c(1, 2)),
         want = "differ in kernel width (`sigma`) and cost (`C`):"),
    list(m = data.frame(sigma = NA_real_, degree = c(1, 2, 2), offset = c(1, 1, 3), eps = 5,
                        C = c(1, 1, 2)),
         want = "3 fits that differ in degree, offset and cost (`C`):")
  )
  for (cs in cases) {
    obj <- list(ensemble = list(members = cs$m), ensemble_fits = vector("list", nrow(cs$m)))
    err <- expect_error(kandu:::abort_ensemble_coef(obj), class = "kandu_error_ensemble")
    expect_match(conditionMessage(err), cs$want, fixed = TRUE)
    expect_false(grepl("kernels", conditionMessage(err)))
  }
  # The held-out predictions behind the weights are those of the folds'
  # fits (from scratch here, so that they match kandu() to the last bits).
  xy <- api_toy_xy(n = 45L, seed = 4L)
  folds <- list(c(2, 5, 9, 14, 20, 21, 30, 33, 40, 44), c(1, 3, 4, 6, 7, 8, 10, 11))
  C <- kandu:::auto_cost(xy$y) * c(0.3, 3)
  cold <- kandu:::tune_search(xy$x, xy$y, C = C, eps = 4, sigma = c(0.7, 1.5), folds = folds,
                              warm_start = FALSE, refit = FALSE)
  for (k in seq_along(folds)) {
    test <- folds[[k]]
    fit <- kandu(xy$x[-test, ], xy$y[-test], kernel = rbf_kernel(sigma = 1.5), C = C[1], eps = 4)
    key <- kandu:::point_key(data.frame(sigma = 1.5, eps = 4, C = C[1]))
    expect_equal(unname(cold$cv_predictions[[1]][test, key]), unname(predict(fit, xy$x[test, ])),
                 tolerance = 1e-10)
  }
  # Tube coverage has no average: the anchored rule chooses, alone.
  set.seed(4)
  cov <- kandu_tune(y ~ x1 + x2 + grp, data = d, eps = c(2, 5), sigma = c(0.5, 1, 2),
                    folds = 3, metric = "coverage")
  expect_null(cov$ensemble)
  expect_null(cov$ensemble_fits)
  expect_identical(cov$best, kandu:::grid_row(cov$results,
                                               kandu:::select_point(cov$results, "coverage",
                                                                    "anchored")))
  expect_output(print(cov), "Average: not for tube coverage")
  # and the line of the choice names that rule, not an average
  expect_output(print(cov), "Chosen by tube coverage (kandu() defaults unless clearly beaten): ",
                fixed = TRUE)
  chosen <- grep("^Chosen", capture.output(print(cov)), value = TRUE)
  expect_false(grepl("average", chosen))
})

test_that("print names the best score of the chosen metric, extension rounds and the chosen row", {
  d <- api_toy_data(n = 60L, seed = 33L)
  C <- kandu:::auto_cost(d$y) * c(0.01, 0.1, 1)
  for (metric in c("mape", "rmse", "coverage")) {
    set.seed(8)
    tuned <- kandu_tune(y ~ x1 + x2 + grp, data = d, C = C, eps = c(2, 5, 20), sigma = 1,
                        folds = 3, metric = metric, rule = "min")
    # Another point chosen: the line names the best score of the metric.
    other <- which(!kandu:::same_point(tuned$results, tuned$lowest))[1L]
    tuned$best <- kandu:::grid_row(tuned$results, other)
    line <- grep("^(Lowest|Highest):", capture.output(print(tuned)), value = TRUE)
    want <- switch(metric,
      mape = sprintf("Lowest: .*MAPE %.2f%%", tuned$lowest$mape),
      rmse = sprintf("Lowest: .*RMSE %s", format(tuned$lowest$rmse, digits = 4)),
      coverage = sprintf("Highest: .*coverage %.1f%%", 100 * max(tuned$results$coverage)))
    expect_match(line, want, info = metric)
    # The plain minimum is named by the metric's best score too.
    chosen <- grep("^Chosen by", capture.output(print(tuned)), value = TRUE)
    expect_match(chosen, sprintf("(%s):", if (metric == "coverage") "highest" else "lowest"),
                 fixed = TRUE, info = metric)
    if (length(tuned$edges)) {
      expect_message(kandu:::message_grid_edges(tuned),
                     sprintf("the %s cross-validated", if (metric == "coverage") "highest" else "lowest"),
                     class = "kandu_message_grid_edge")
    }
  }
  # The chosen row is shown even when it ranks below the first n.
  set.seed(8)
  tuned <- kandu_tune(y ~ x1 + x2 + grp, data = d, C = C, eps = c(2, 5, 20), sigma = 1,
                      folds = 3, rule = "1se")
  rank <- match(TRUE, kandu:::same_point(summary(tuned)$results, tuned$best))
  expect_gt(rank, 1L)
  out <- capture.output(print(summary(tuned, n = 1)))
  expect_true(any(grepl("chosen", out)))
  expect_true(any(grepl("and the chosen point", out)))
  # Extension counts rounds, not edges crossed.
  expect_identical(kandu:::extend_rounds_text(structure(c("C_high", "eps_low"), rounds = 1L)),
                   "once")
  expect_identical(kandu:::extend_rounds_text(structure(rep("C_high", 3), rounds = 3L)),
                   "3 times")
})

test_that("grid values that differ in the last bits stay two points", {
  # 0.3 and 0.1 * 3 print alike to 15 digits; so do 1 and 1 + 4e-16.
  xy <- api_toy_xy(n = 60L, seed = 2L)
  folds <- list(1:15, 16:30, 31:45, 46:60)
  for (case in list(list(C = c(0.3, 0.1 * 3), sigma = 1), list(C = 0.3, sigma = c(1, 1 + 4e-16)))) {
    tuned <- suppressMessages(kandu:::tune_search(xy$x, xy$y, C = case$C, eps = 5, sigma = case$sigma,
                                                  folds = folds, rule = "min", refit = FALSE))
    expect_identical(nrow(tuned$results), 2L)
    expect_identical(ncol(tuned$cv_predictions[[1]]), 2L)
    fr <- tuned$fold_results
    for (i in 1:2) {
      own <- fr$C == tuned$results$C[i] & fr$sigma == tuned$results$sigma[i]
      expect_identical(sum(own), 4L)
      expect_equal(tuned$results$mape_se[i], sd(fr$mape[own]) / 2)
    }
  }
})

test_that("grid point keys and the search do not depend on OutDec, scipen or digits", {
  # as.character() follows OutDec ("0,3") and scipen ("1e-04" or "0.0001");
  # the keys name the columns of `cv_predictions` and match scores to points.
  xy <- api_toy_xy(n = 30L, seed = 3L)
  folds <- list(1:10, 11:20, 21:30)
  C <- kandu:::auto_cost(xy$y) * c(1e-5, 1e5)
  search <- function() {
    suppressMessages(kandu:::tune_search(xy$x, xy$y, C = C, eps = c(0.3, 5), sigma = 1.5e-3 * 1000,
                                         folds = folds, refit = FALSE))
  }
  ref <- search()
  sessions <- list(list(OutDec = ","), list(scipen = 100), list(scipen = -100), list(digits = 22))
  for (opts in sessions) {
    old <- options(opts)
    tuned <- tryCatch(search(), finally = options(old))
    info <- names(opts)
    expect_identical(colnames(tuned$cv_predictions[[1]]), colnames(ref$cv_predictions[[1]]),
                     info = info)
    expect_identical(tuned$cv_predictions, ref$cv_predictions, info = info)
    expect_identical(tuned$results[names(tuned$results) != "time"],
                     ref$results[names(ref$results) != "time"], info = info)
    expect_identical(tuned$best$mape, ref$best$mape, info = info)
  }
})
