test_that("residuals of the three types agree with the fitted values", {
  d <- api_toy_data(40)
  fit <- kandu(y ~ ., data = d)
  r <- residuals(fit)
  expect_equal(r, d$y - fitted(fit), ignore_attr = TRUE)
  expect_equal(residuals(fit, type = "relative"), r / d$y, ignore_attr = TRUE)
  expect_equal(residuals(fit, type = "percent"), 100 * r / d$y, ignore_attr = TRUE)
  expect_equal(fit$diagnostics$mape, mean(abs(residuals(fit, "percent"))))
  expect_error(residuals(fit, type = "log"))
})

test_that("coef, nobs and formula describe the model", {
  d <- api_toy_data(40)
  fit <- kandu(y ~ x1 + x2, data = d)
  cf <- coef(fit)
  expect_identical(names(cf)[1], "(Intercept)")
  expect_identical(unname(cf[1]), fit$b)
  expect_identical(unname(cf[-1]), unname(fit$coefs))
  expect_identical(names(cf)[-1], rownames(d)[fit$sv_index])
  expect_identical(nobs(fit), 40L)
  expect_equal(formula(fit), y ~ x1 + x2, ignore_attr = TRUE)
  mfit <- kandu(as.matrix(d[, 2:3]), d$y)
  expect_error(formula(mfit), class = "kandu_error")
})

test_that("update refits with changed arguments and formulas", {
  d <- api_toy_data(40)
  fit <- kandu(y ~ x1 + x2, data = d)
  narrow <- update(fit, eps = 1)
  expect_identical(narrow$eps, 1)
  expect_equal(narrow$alpha, kandu(y ~ x1 + x2, data = d, eps = 1)$alpha)
  fewer <- update(fit, . ~ . - x2)
  expect_identical(colnames(fewer$SV), "x1")
  expect_identical(fewer$eps, fit$eps)
  expect_identical(update(fit, eps = 2, evaluate = FALSE)$eps, 2)
  # default-method fits update too
  x <- as.matrix(d[, 2:3])
  y <- d$y
  mfit <- kandu(x, y)
  expect_identical(update(mfit, C = 3)$C, 3)
})

test_that("print and summary report the model, the solver and the diagnostics", {
  d <- api_toy_data(40)
  fit <- kandu(y ~ ., data = d, eps = 4)
  out <- capture.output(print(fit))
  expect_true(any(grepl("Gaussian (RBF) kernel, sigma = ", out, fixed = TRUE)))
  expect_true(any(grepl("eps = 4%", out, fixed = TRUE)))
  expect_true(any(grepl(sprintf("Samples: 40, support vectors: %d", length(fit$coefs)), out,
                        fixed = TRUE)))
  expect_true(any(grepl("converged after", out)))
  s <- summary(fit)
  expect_s3_class(s, "summary.kandu")
  expect_identical(s$n_sv, length(fit$coefs))
  expect_lte(s$n_sv_bound, s$n_sv)
  sout <- capture.output(print(s))
  expect_true(any(grepl("tube coverage", sout)))
  expect_true(any(grepl("residuals in percent of y", sout)))
  expect_true(any(grepl("joint steps", sout)))
  expect_output(print(kandu_control()), "max_iter = max\\(100000, 50 N\\)")
})

test_that("plot draws the three views and refuses the trace view without a trace", {
  d <- api_toy_data(40)
  traced <- kandu(y ~ ., data = d, control = kandu_control(trace = TRUE))
  plain <- kandu(y ~ ., data = d)
  path <- tempfile(fileext = ".pdf")
  grDevices::pdf(path)
  on.exit({
    grDevices::dev.off()
    unlink(path)
  })
  expect_invisible(plot(traced))
  expect_invisible(plot(traced, which = 3))
  expect_invisible(plot(plain))
  expect_error(plot(plain, which = 3), "kandu_control(trace = TRUE)", fixed = TRUE)
  expect_error(plot(plain, which = 4), class = "kandu_error_argument")
})

test_that("model.frame and model.matrix rebuild a formula fit's training design", {
  d <- api_toy_data(40)
  d$x1[5] <- NA
  fit <- kandu(y ~ x1 + grp, data = d, subset = x2 > 0.1, na.action = na.exclude)
  mf <- model.frame(fit)
  keep <- which(d$x2 > 0.1 & !is.na(d$x1))
  expect_identical(nrow(mf), length(keep))
  expect_identical(mf$y, d$y[keep])
  X <- model.matrix(fit)
  expect_identical(colnames(X), c("x1", "grpb", "grpc"))
  expect_identical(nrow(X), nobs(fit))
  # the rows the model was fitted on, before the scaling
  expect_identical(unname(kandu:::apply_scaling(X, fit$scaling)[fit$sv_index, ]),
                   unname(fit$SV))
  # other data through model.frame's arguments
  expect_identical(nrow(model.matrix(fit, data = d[1:10, ], subset = NULL)), 9L)
  mfit <- kandu(as.matrix(d[, c("x2")]), d$y)
  expect_error(model.matrix(mfit), class = "kandu_error_argument")
  expect_error(model.frame(mfit), "keeps no copy of its training data", fixed = TRUE)
})

test_that("a formula without intercept warns that the model keeps its own", {
  d <- api_toy_data(30)
  w <- expect_warning(f0 <- kandu(y ~ x1 + x2 - 1, data = d),
                      class = "kandu_warning_formula_intercept")
  expect_match(conditionMessage(w), "intercept b", fixed = TRUE)
  expect_warning(kandu(y ~ 0 + x1 + x2, data = d), class = "kandu_warning_formula_intercept")
  f1 <- expect_no_warning(kandu(y ~ x1 + x2, data = d))
  expect_identical(f0$alpha, f1$alpha)
})
