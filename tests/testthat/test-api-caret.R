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
  expect_equal(sort(unique(g3$eps)), 10^c(0, 0.5, 1))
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
  expect_match(conditionMessage(err), "`kernel` is a tuning parameter of kandu_caret()",
               fixed = TRUE)
})

test_that("caret::train tunes kandu by resampling and predicts with the refit", {
  # caret loads lubridate, which asks the system for its time zone and warns
  # on machines without systemd unless TZ is set.
  if (Sys.getenv("TZ") == "") {
    Sys.setenv(TZ = "UTC")
    on.exit(Sys.unsetenv("TZ"))
  }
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
  # the formula form, a factor among the predictors, and a grid of one's own
  grid <- data.frame(C = c(1, 10), eps = 5, sigma = 1)
  set.seed(2)
  tf <- caret::train(y ~ x1 + grp, data = d, method = kandu_caret(), tuneGrid = grid,
                     trControl = ctrl)
  expect_identical(nrow(tf$results), 2L)
  expect_identical(colnames(tf$finalModel$SV), c("x1", "grpb", "grpc"))
  expect_length(predict(tf, d[1:5, ]), 5L)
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
})
