test_that("the caret grid follows kandu's defaults", {
  t <- api_toy_xy(40)
  m <- kandu_caret()
  expect_true(all(c("library", "type", "parameters", "grid", "fit", "predict", "prob", "sort")
                  %in% names(m)))
  expect_identical(m$type, "Regression")
  expect_null(m$prob)
  expect_identical(m$parameters$parameter, c("C", "eps", "sigma"))
  xs <- kandu:::apply_scaling(t$x, kandu:::scaling_of(t$x))
  auto <- mean(t$y)^2 / 100
  g1 <- m$grid(t$x, t$y, len = 1)
  expect_identical(unlist(g1), c(C = auto, eps = 5, sigma = sigma_est(xs)))
  g3 <- m$grid(as.data.frame(t$x), t$y, len = 3)
  expect_identical(nrow(g3), 27L)
  expect_equal(sort(unique(g3$C)), auto * c(0.1, 1, 10))
  expect_equal(sort(unique(g3$eps)), c(1, 5, 10))
  expect_identical(sort(unique(g3$sigma))[2], sigma_est(xs))
  set.seed(5)
  gr <- m$grid(t$x, t$y, len = 6, search = "random")
  expect_identical(nrow(gr), 6L)
  expect_true(all(gr$C >= auto / 100 & gr$C <= auto * 100))
  expect_true(all(gr$eps >= 0.5 & gr$eps <= 20))
  # most regular first
  s <- m$sort(g3)
  expect_identical(s$C[1], min(g3$C))
  expect_identical(s$eps[1], max(g3$eps))
  expect_identical(s$sigma[1], max(g3$sigma))
  # caret's case weights reach kandu(): unit weights are the unweighted fit.
  expect_identical(m$fit(t$x, t$y, wts = rep(1, 40), param = g1)$alpha,
                   m$fit(t$x, t$y, wts = NULL, param = g1)$alpha)
  w <- rep(c(1, 3), 20)
  expect_identical(m$fit(t$x, t$y, wts = w, param = g1)$weights, w)
  # caret's habit of naming the kernel: the model's kernel is fixed.
  err <- expect_error(m$fit(t$x, t$y, wts = NULL, param = g1, kernel = "poly"),
                      class = "kandu_error_argument")
  expect_match(conditionMessage(err), "method = kandu_caret(\"poly\")", fixed = TRUE)
})

test_that("grids of every length hold kandu's default point, for every kernel", {
  t <- api_toy_xy(40)
  xs <- kandu:::apply_scaling(t$x, kandu:::scaling_of(t$x))
  for (kernel in c("rbf", "poly", "linear")) {
    m <- kandu_caret(kernel)
    k <- kandu:::kernel_resolve(kandu:::as_kernel(kernel), xs)
    auto <- kandu:::auto_cost(t$y, k, xs)
    own <- setdiff(m$parameters$parameter, c("C", "eps"))
    for (len in 1:4) {
      g <- m$grid(t$x, t$y, len = len)
      info <- sprintf("%s, tuneLength %d", kernel, len)
      expect_identical(names(g), c("C", "eps", own), info = info)
      expect_identical(nrow(g), as.integer(len^(2L + length(own) - (kernel == "poly"))),
                       info = info)
      hit <- g$C == auto & g$eps == 5
      if (kernel == "rbf") hit <- hit & g$sigma == sigma_est(xs)
      if (kernel == "poly") hit <- hit & g$degree == 2 & g$offset == 1
      expect_identical(sum(hit), 1L, info = info)
    }
  }
  expect_error(kandu_caret("radial"), class = "kandu_error_argument")
  # the MAPE summary scores as kandu_tune() does
  s <- kandu_caret_summary(data.frame(obs = c(100, 200), pred = c(110, 190)))
  expect_equal(s[["MAPE"]], 7.5)
  expect_equal(s[["RMSE"]], 10)
  # with caret's column of case weights, MAPE is weighted as kandu_tune()'s
  # held-out scores are (3 * 10 % + 1 * 5 %) / 4; RMSE stays caret's
  s <- kandu_caret_summary(data.frame(obs = c(100, 200), pred = c(110, 190), weights = c(3, 1)))
  expect_equal(s[["MAPE"]], 8.75)
  expect_equal(s[["RMSE"]], 10)
})

test_that("caret's MAPE with train(weights =) is the weighted mean of the held-out errors", {
  d <- api_toy_data(n = 40L, seed = 5L)
  w <- rep(c(0.2, 5), 20)
  set.seed(3)
  index <- caret::createFolds(d$y, k = 3, returnTrain = TRUE)
  grid <- data.frame(C = kandu:::auto_cost(d$y), eps = 5, sigma = 1)
  tr <- caret::train(d[, c("x1", "x2")], d$y, method = kandu_caret(), tuneGrid = grid,
                     weights = w, metric = "MAPE", maximize = FALSE,
                     trControl = caret::trainControl(index = index,
                                                     summaryFunction = kandu_caret_summary))
  own <- vapply(index, function(train) {
    fit <- kandu(d[train, c("x1", "x2")], d$y[train], kernel = rbf_kernel(sigma = 1),
                 C = grid$C, eps = 5, weights = w[train])
    test <- setdiff(seq_len(nrow(d)), train)
    e <- abs(d$y[test] - predict(fit, d[test, c("x1", "x2")])) / d$y[test]
    100 * sum(w[test] * e) / sum(w[test])
  }, numeric(1))
  expect_equal(tr$results$MAPE, mean(own), tolerance = 1e-10)
})

test_that("the MAPE summary refuses data without caret's obs and pred", {
  cases <- list(
    list(data.frame(a = 1), "a data frame of 1 row with column `a`"),
    list(data.frame(obs = numeric(0), pred = numeric(0)), "a data frame of 0 rows"),
    list(data.frame(obs = 1:2), "with column `obs`"),
    list(data.frame(obs = c(1, 2), pred = c("a", "b")), "numeric columns `obs` and `pred`"),
    list(list(obs = 1, pred = 1), "a list of length 2"),
    list(data.frame(obs = 1, pred = 1, weights = -1), "`data$weights`"),
    list(data.frame(obs = 1:2, pred = 1:2, weights = c(0, 0)), "not all 0"),
    # a resample of caret's that holds out rows of weight 0 alone
    list(data.frame(obs = 1:2, pred = 1:2, weights = c(0, 0)),
         "are all 0 on the held-out rows of this resample"),
    list(NULL, "NULL"),
    # held-out targets that give no MAPE: caret's own summary gives RMSE and
    # MAE of NA for a missing one, not a score of the other rows
    list(data.frame(obs = c(100, NA, 300), pred = c(110, 190, 280)),
         "`data$obs`, the held-out targets caret hands over, must be finite and > 0"),
    list(data.frame(obs = c(100, NA), pred = c(NA, 190), weights = c(1, 2)),
         "(first at row 2: NA)"),
    list(data.frame(obs = c(100, 0, 300), pred = c(110, 190, 280)), "(first at row 2: 0)"),
    list(data.frame(obs = c(100, 200, Inf), pred = c(110, 190, 280)), "(first at row 3: Inf)")
  )
  for (cs in cases) {
    err <- expect_error(kandu_caret_summary(cs[[1]]), class = "kandu_error_argument",
                        info = cs[[2]])
    expect_match(conditionMessage(err), cs[[2]], fixed = TRUE)
    expect_identical(err$arg, "data")
  }
})

test_that("the MAPE summary leaves out rows without a prediction, as caret's summary does", {
  obs <- c(100, 200, 400, 50)
  pred <- c(110, NA, 380, 60)
  s <- kandu_caret_summary(data.frame(obs = obs, pred = pred))
  # MAPE (10 % + 5 % + 20 %) / 3; RMSE, Rsquared and MAE are caret's
  expect_equal(s[["MAPE"]], 35 / 3)
  expect_equal(s[["RMSE"]], sqrt(200))
  expect_equal(s[["MAE"]], 40 / 3)
  expect_equal(s[["Rsquared"]], cor(c(100, 400, 50), c(110, 380, 60))^2)
  # weighted: (1 * 10 % + 2 * 5 % + 1 * 20 %) / 4; the unknown row's weight is no part of it
  s <- kandu_caret_summary(data.frame(obs = obs, pred = pred, weights = c(1, 7, 2, 1)))
  expect_equal(s[["MAPE"]], 10)
  # the rows with a prediction all of weight 0: no weighted MAPE
  s <- kandu_caret_summary(data.frame(obs = obs, pred = pred, weights = c(0, 1, 0, 0)))
  expect_true(is.na(s[["MAPE"]]))
  expect_equal(s[["RMSE"]], sqrt(200))
  # a failed fit: caret's predictions are NA alone, a logical column
  s <- kandu_caret_summary(data.frame(obs = obs, pred = NA))
  expect_identical(names(s), c("MAPE", "RMSE", "Rsquared", "MAE"))
  expect_true(all(is.na(s)))
  # caret's summary drops the rows without a prediction only: a missing
  # target is no row it leaves out
  cs <- suppressWarnings(caret::defaultSummary(data.frame(obs = c(obs, NA), pred = c(pred, 70))))
  expect_true(is.na(cs[["RMSE"]]) && is.na(cs[["MAE"]]))
})

test_that("train() with the MAPE summary goes on past a grid point whose fits fail", {
  skip_if_not_installed("caret")
  d <- api_toy_data(40)
  set.seed(3)
  index <- caret::createFolds(d$y, k = 3, returnTrain = TRUE)
  # C = -1 fails in every resample; caret scores such fits with NA
  grid <- data.frame(C = c(-1, 0.5), eps = 5, sigma = 1)
  tr <- suppressWarnings(caret::train(
    d[, c("x1", "x2")], d$y, method = kandu_caret(), tuneGrid = grid, metric = "MAPE",
    maximize = FALSE, trControl = caret::trainControl(index = index,
                                                      summaryFunction = kandu_caret_summary)))
  expect_identical(tr$bestTune$C, 0.5)
  expect_true(is.na(tr$results$MAPE[tr$results$C == -1]))
  own <- vapply(index, function(train) {
    fit <- kandu(d[train, c("x1", "x2")], d$y[train], kernel = rbf_kernel(sigma = 1), C = 0.5,
                 eps = 5)
    test <- setdiff(seq_len(nrow(d)), train)
    100 * mean(abs(d$y[test] - predict(fit, d[test, c("x1", "x2")])) / d$y[test])
  }, numeric(1))
  expect_equal(tr$results$MAPE[tr$results$C == 0.5], mean(own), tolerance = 1e-10)
})

test_that("scale = FALSE fits a grid of the caller's, and refuses the model's own", {
  t <- api_toy_xy(40)
  x <- t$x * 3
  for (kernel in c("rbf", "poly", "linear")) {
    m <- kandu_caret(kernel)
    own <- m$grid(x, t$y, len = 2)
    for (search in c("grid", "random")) {
      g <- if (search == "grid") own else m$grid(x, t$y, len = 2, search = "random")
      err <- expect_error(m$fit(x, t$y, wts = NULL, param = g[2, , drop = FALSE], scale = FALSE),
                          class = "kandu_error_argument", info = paste(kernel, search))
      expect_identical(err$arg, "scale")
      expect_match(conditionMessage(err), "give a `tuneGrid` for the unscaled features",
                   fixed = TRUE)
    }
    # The model's points with scaling, and other points without, fit as
    # kandu() does.
    expect_s3_class(m$fit(x, t$y, wts = NULL, param = own[1, , drop = FALSE], scale = TRUE),
                    "kandu")
    mine <- own[1, , drop = FALSE]
    mine$C <- mine$C * 2
    if (kernel == "rbf") mine$sigma <- mine$sigma * 3
    fit <- m$fit(x, t$y, wts = NULL, param = mine, scale = FALSE)
    want <- kandu(x, t$y, kernel = kandu:::kernel_types[[kernel]]$tuning$make(mine), C = mine$C,
                  eps = mine$eps, scale = FALSE)
    expect_identical(fit$alpha, want$alpha, info = kernel)
  }
})

test_that("caret::train tunes kandu by resampling and predicts with the refit", {
  skip_if_not_installed("caret")
  d <- api_toy_data(40)
  ctrl <- caret::trainControl(method = "cv", number = 3)
  set.seed(2)
  tr <- caret::train(d[, c("x1", "x2")], d$y, method = kandu_caret(), tuneLength = 2,
                     trControl = ctrl)
  expect_identical(nrow(tr$results), 8L)
  expect_s3_class(tr$finalModel, "kandu")
  best <- tr$bestTune
  expect_identical(tr$finalModel$C, best$C)
  expect_identical(tr$finalModel$eps, best$eps)
  expect_identical(tr$finalModel$kernel$sigma, best$sigma)
  # the refit on all rows is kandu() with the chosen values
  ref <- kandu(d[, c("x1", "x2")], d$y, kernel = rbf_kernel(best$sigma), C = best$C,
               eps = best$eps)
  expect_identical(unname(predict(tr, d)), unname(predict(ref, d)))
  # The final model predicts as any fit; its call names caret's own
  # variables, so update() refuses it unless it is given them all again.
  fm <- tr$finalModel
  expect_identical(unname(predict(fm, d)), unname(predict(ref, d)))
  err <- expect_error(update(fm, C = 2 * best$C), class = "kandu_error_argument")
  expect_identical(err$arg, "object")
  expect_match(conditionMessage(err), "refit with caret::train()", fixed = TRUE)
  expect_error(formula(fm), "not made with a formula", class = "kandu_error_argument")
  expect_error(model.frame(fm), "need a fit made with a formula", class = "kandu_error_argument")
  up <- update(fm, x = d[, c("x1", "x2")], y = d$y, kernel = rbf_kernel(best$sigma),
               C = 2 * best$C, eps = best$eps, weights = NULL)
  expect_identical(up$alpha, kandu(d[, c("x1", "x2")], d$y, kernel = rbf_kernel(best$sigma),
                                   C = 2 * best$C, eps = best$eps)$alpha)
  # the formula form, a factor among the predictors, and a grid of one's own
  grid <- data.frame(C = c(1, 10), eps = 5, sigma = 1)
  set.seed(2)
  tf <- caret::train(y ~ x1 + grp, data = d, method = kandu_caret(), tuneGrid = grid,
                     trControl = ctrl)
  expect_identical(nrow(tf$results), 2L)
  expect_identical(colnames(tf$finalModel$SV), c("x1", "grpb", "grpc"))
  expect_length(predict(tf, d[1:5, ]), 5L)
  # A grid mixing "auto" with numbers reaches the model as strings.
  mixed <- data.frame(C = "auto", eps = 5, sigma = c("auto", "1"), stringsAsFactors = FALSE)
  set.seed(2)
  tm <- caret::train(d[, c("x1", "x2")], d$y, method = kandu_caret(), tuneGrid = mixed,
                     trControl = ctrl)
  expect_identical(nrow(tm$results), 2L)
  expect_true(all(is.finite(tm$results$RMSE)))
  set.seed(2)
  t1 <- caret::train(d[, c("x1", "x2")], d$y, method = kandu_caret(),
                     tuneGrid = data.frame(C = "auto", eps = 5, sigma = 1,
                                           stringsAsFactors = FALSE), trControl = ctrl)
  expect_identical(tm$results$RMSE[tm$results$sigma == "1"], t1$results$RMSE)
  # arguments of kandu() pass through train()
  set.seed(2)
  tu <- caret::train(d[, c("x1", "x2")], d$y, method = kandu_caret(), tuneGrid = grid[1, ],
                     trControl = caret::trainControl(method = "none"), scale = FALSE)
  expect_null(tu$finalModel$scaling)
  # random search draws tuneLength points
  set.seed(2)
  trr <- caret::train(d[, c("x1", "x2")], d$y, method = kandu_caret(), tuneLength = 3,
                      trControl = caret::trainControl(method = "cv", number = 3,
                                                      search = "random"))
  expect_identical(nrow(trr$results), 3L)
  # the polynomial model tunes the degree, picking by MAPE
  ctrl_mape <- caret::trainControl(method = "cv", number = 3,
                                   summaryFunction = kandu_caret_summary)
  set.seed(2)
  tp <- caret::train(d[, c("x1", "x2")], d$y, method = kandu_caret("poly"), tuneLength = 2,
                     metric = "MAPE", maximize = FALSE, trControl = ctrl_mape)
  expect_true(all(c("MAPE", "degree", "offset") %in% names(tp$results)))
  expect_identical(tp$finalModel$kernel$degree, as.integer(tp$bestTune$degree))
  best <- tp$results[which.min(tp$results$MAPE), ]
  expect_identical(tp$bestTune$C, best$C)
})

test_that("a grid mixing \"auto\" with numbers is read alike under options(OutDec = \",\")", {
  # c("auto", 1.5) holds "1,5" under OutDec = ","; it is the width 1.5.
  skip_if_not_installed("caret")
  d <- api_toy_data(40)
  ctrl <- caret::trainControl(method = "cv", number = 3)
  train_mixed <- function() {
    grid <- expand.grid(C = c(1, 10), eps = 5, sigma = c("auto", 1.5), stringsAsFactors = FALSE)
    set.seed(2)
    caret::train(d[, c("x1", "x2")], d$y, method = kandu_caret(), tuneGrid = grid,
                 trControl = ctrl)
  }
  ref <- train_mixed()
  comma <- options(OutDec = ",")
  tr <- tryCatch(train_mixed(), finally = options(comma))
  expect_true(all(is.finite(tr$results$RMSE)))
  expect_identical(tr$results$RMSE, ref$results$RMSE)
  expect_identical(tr$bestTune$sigma == "auto", ref$bestTune$sigma == "auto")
  # caret's order of regularity, with the widths as numbers.
  sort_grid <- kandu_caret()$sort
  grid <- data.frame(C = 1, eps = 5, sigma = c("auto", "1,5", "0,5"), stringsAsFactors = FALSE)
  comma <- options(OutDec = ",")
  sorted <- tryCatch(sort_grid(grid), finally = options(comma))
  expect_identical(sorted$sigma, c("1,5", "0,5", "auto"))
})
