test_that("fitted values plus residuals give back the targets, also with dropped rows", {
  d <- api_toy_data(40)
  d$x1[c(3, 10)] <- NA
  omitted <- kandu(y ~ ., data = d)
  expect_equal(unname(fitted(omitted) + residuals(omitted)), d$y[-c(3, 10)], tolerance = 1e-14)
  excluded <- kandu(y ~ ., data = d, na.action = na.exclude)
  expect_equal(unname(fitted(excluded) + residuals(excluded)), replace(d$y, c(3, 10), NA),
               tolerance = 1e-14)
  expect_equal(excluded$diagnostics$mape, mean(abs(residuals(excluded, "percent")), na.rm = TRUE))
  expect_error(residuals(omitted, type = "log"))
})

test_that("the residual types take their values from y and the fitted values", {
  # Three rows whose targets and fitted values are round numbers, so that
  # every residual is known by hand.
  fit <- kandu_fit_kernel(diag(3), c(100, 200, 400))
  fit$fitted.values <- c(90, 210, 400)
  cases <- list(
    list("response", c(10, -10, 0)),
    list("relative", c(0.1, -0.05, 0)),
    list("percent", c(10, -5, 0))
  )
  for (cs in cases) {
    expect_equal(unname(residuals(fit, type = cs[[1]])), cs[[2]], tolerance = 1e-15,
                 label = cs[[1]])
  }
  expect_identical(residuals(fit), residuals(fit, type = "response"))
})

# A fit, a local model and a tuning result of one small formula, for the
# generics that must treat the three classes alike.
three_models <- function() {
  d <- api_toy_data(40)
  fit <- kandu(y ~ x1 + x2, data = d)
  set.seed(1)
  local <- kandu_divide(y ~ x1 + x2, data = d, k = 2)
  set.seed(1)
  tuned <- suppressMessages(kandu_tune(y ~ x1 + x2, data = d, folds = 2, C = "auto", eps = 5,
                                       sigma = 1))
  list(fit = fit, local = local, tuned = tuned)
}

test_that("sigma, deviance, logLik, AIC and BIC refuse: the tube loss is no likelihood", {
  cases <- list(
    list(sigma, "sigma() has no value for a kandu() fit", "`$kernel$sigma`"),
    list(deviance, "deviance() has no value", "MAPE"),
    list(logLik, "logLik() has no value", "no AIC() or BIC()"),
    list(AIC, "logLik() has no value", "likelihood"),
    list(BIC, "logLik() has no value", "likelihood")
  )
  for (object in three_models()) {
    for (cs in cases) {
      err <- expect_error(cs[[1]](object), class = "kandu_error_argument",
                          info = paste(class(object)[1L], cs[[2]]))
      expect_match(conditionMessage(err), if (inherits(object, "kandu")) cs[[2]] else
        sub(" for a kandu\\(\\) fit", "", cs[[2]]), fixed = TRUE)
      expect_match(conditionMessage(err), cs[[3]], fixed = TRUE)
      expect_identical(err$arg, "object")
    }
  }
})

test_that("generics without a value for these models refuse, naming what to use", {
  # generic, its call, the argument it names, a fragment of what to use
  cases <- list(
    list("df.residual", function(o) df.residual(o), "object", "nobs()"),
    list("vcov", function(o) vcov(o), "object", "kandu_calibrate()"),
    list("confint", function(o) confint(o), "object", "kandu_calibrate()"),
    list("anova", function(o) anova(o), "object", "kandu_tune()"),
    list("extractAIC", function(o) extractAIC(o), "fit", "step()"),
    list("extractAIC", function(o) drop1(o), "fit", "step()"),
    list("extractAIC", function(o) step(o, trace = 0), "fit", "step()"),
    list("family", function(o) family(o), "object", "`$eps`"),
    list("effects", function(o) effects(o), "object", "residuals(type = \"percent\")"),
    list("simulate", function(o) simulate(o, nsim = 2), "object", "kandu_calibrate()"),
    list("hatvalues", function(o) hatvalues(o), "model", "residuals(type = \"percent\")"),
    list("influence", function(o) influence(o), "model", "residuals(type = \"percent\")"),
    list("cooks.distance", function(o) cooks.distance(o), "model", "residuals("),
    list("rstandard", function(o) rstandard(o), "model", "residuals("),
    list("rstudent", function(o) rstudent(o), "model", "residuals("),
    list("dfbeta", function(o) dfbeta(o), "model", "residuals("),
    list("coef", function(o) coef(summary(o)), "object", "coef() of the object summarised")
  )
  for (object in three_models()) {
    for (cs in cases) {
      label <- paste(class(object)[1L], cs[[1]])
      err <- expect_error(cs[[2]](object), class = "kandu_error_argument", label = label)
      if (is.null(err)) next
      expect_match(conditionMessage(err), paste0(cs[[1]], "() has no value for "), fixed = TRUE,
                   label = label)
      expect_match(conditionMessage(err), cs[[4]], fixed = TRUE, label = label)
      expect_identical(err$arg, cs[[3]], label = label)
    }
  }
})

test_that("terms, labels, weights, na.action, case and variable names match lm's", {
  d <- api_toy_data(40)
  d$x2[4] <- NA
  d$w <- c(0, 0, rep(c(1, 2), 19))
  fit <- kandu(y ~ x1 + x2 + grp, data = d, weights = w, na.action = na.exclude)
  ref <- lm(y ~ x1 + x2 + grp, data = d, weights = w, na.action = na.exclude)
  set.seed(1)
  tuned <- suppressMessages(kandu_tune(y ~ x1 + x2 + grp, data = d, weights = w,
                                       na.action = na.exclude, folds = 2, C = "auto",
                                       eps = 5, sigma = 1))
  set.seed(1)
  local <- kandu_divide(y ~ x1 + x2 + grp, data = d, weights = w, na.action = na.exclude,
                        k = 2)
  for (object in list(fit, tuned, local)) {
    label <- class(object)[1L]
    expect_identical(attr(terms(object), "term.labels"), attr(terms(ref), "term.labels"),
                     label = label)
    expect_identical(labels(object), labels(ref), label = label)
    expect_identical(variable.names(object), variable.names(ref)[-1L], label = label)
    # lm's case.names() keeps the name of the excluded row; the rows fitted are those
    # of positive weight.
    expect_identical(case.names(object), rownames(d)[-4][d$w[-4] > 0], label = label)
    expect_identical(case.names(object, full = TRUE), rownames(d)[-4], label = label)
  }
  for (object in list(fit, tuned)) {
    expect_equal(weights(object), weights(ref), label = class(object)[1L])
    expect_equal(na.action(object), na.action(ref), label = class(object)[1L])
  }
  mfit <- kandu(as.matrix(d[-4, c("x1", "x2")]), d$y[-4])
  expect_identical(variable.names(mfit), c("x1", "x2"))
  expect_identical(case.names(mfit), rownames(d)[-4])
  kfit <- kandu_fit_kernel(kernel_matrix(as.matrix(d[-4, 2:3]), kernel = rbf_kernel(1)), d$y[-4])
  for (f in list(terms, labels)) expect_error(f(mfit), class = "kandu_error_argument")
  expect_error(variable.names(kfit), "kernel matrix", class = "kandu_error_argument")
})

test_that("coef gives the intercept and the support vectors' coefficients that predict", {
  d <- api_toy_data(40)
  fit <- kandu(y ~ x1 + x2, data = d)
  cf <- coef(fit)
  expect_identical(names(cf)[1], "(Intercept)")
  expect_identical(names(cf)[-1], rownames(d)[fit$sv_index])
  # A prediction is the intercept plus the coefficients times the kernel
  # between the new row and the support vectors, named by their rows.
  x <- as.matrix(d[, c("x1", "x2")])
  xs <- scale(x)
  rownames(xs) <- rownames(d)
  new <- x[c(2, 7, 30), ] + 0.05
  new_s <- scale(new, attr(xs, "scaled:center"), attr(xs, "scaled:scale"))
  sv <- xs[names(cf)[-1], , drop = FALSE]
  by_hand <- cf[[1]] + drop(loop_rbf(new_s, sv, fit$kernel$sigma) %*% cf[-1])
  expect_equal(unname(predict(fit, as.data.frame(new))), by_hand, tolerance = 1e-10)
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

test_that("update refits the fit's own data, wherever it is called, or refuses", {
  d <- api_toy_data(60)
  other <- api_toy_data(30, seed = 9)
  same_fit <- function(a, b) {
    expect_identical(a$n, b$n)
    expect_identical(a$alpha, b$alpha)
  }
  # Made inside a function: its data are that function's `loc`.
  make <- function(rows, fun = kandu, ...) {
    loc <- rows
    fun(y ~ x1 + x2, data = loc, ...)
  }
  fit <- make(d)
  want <- kandu(y ~ x1 + x2, data = d, eps = 2)
  same_fit(update(fit, eps = 2), want)
  loc <- other  # another `loc` where update() is called
  same_fit(update(fit, eps = 2), want)
  # A helper with a local object of the fit's data's name.
  tr <- d
  fit_tr <- kandu(y ~ x1 + x2, data = tr)
  helper <- function(f) {
    tr <- other
    update(f, eps = 2)
  }
  same_fit(helper(fit_tr), want)
  # `data` given: those rows.
  same_fit(update(fit_tr, data = other), kandu(y ~ x1 + x2, data = other))
  # The data changed since the fit, with the model frame kept or not.
  fit_nomodel <- kandu(y ~ x1 + x2, data = tr, model = FALSE)
  tr$x2[3] <- tr$x2[3] + 1
  for (f in list(fit_tr, fit_nomodel)) {
    err <- expect_error(update(f, eps = 2), "not found unchanged", class = "kandu_error_argument")
  }
  # Fits from a matrix and from a kernel matrix keep no rows, but their
  # targets and fitted values tell whether the call's rows are still theirs.
  xm <- as.matrix(d[c("x1", "x2")])
  ym <- d$y
  mfit <- kandu(xm, ym)
  Km <- kernel_matrix(xm, kernel = rbf_kernel(1))
  kfit <- kandu_fit_kernel(Km, ym)
  same_fit(update(mfit, eps = 2), kandu(xm, ym, eps = 2))
  same_fit(update(kfit, eps = 2), kandu_fit_kernel(Km, ym, eps = 2))
  xm_was <- xm
  Km_was <- Km
  ym_was <- ym
  xm[3, 2] <- xm[3, 2] + 1
  Km <- Km^2  # another positive semi-definite kernel of the same rows
  for (f in list(mfit, kfit)) {
    expect_error(update(f, eps = 2), "not found unchanged where update() is called",
                 fixed = TRUE, class = "kandu_error_argument")
  }
  xm <- xm_was
  Km <- Km_was
  ym[5] <- ym[5] * 2
  for (f in list(mfit, kfit)) {
    expect_error(update(f, eps = 2), "not found unchanged", class = "kandu_error_argument")
  }
  ym <- ym_was
  # Rows given to update() are the caller's new rows.
  same_fit(update(kfit, K = Km^2), kandu_fit_kernel(Km^2, ym))
  same_fit(update(mfit, x = xm[, 2:1]), kandu(xm[, 2:1], ym))
  # Made inside a function, whose rows are gone: refused, naming what to give.
  inside <- function(fun, rows) {
    rows_here <- rows
    fun(rows_here, ym)
  }
  err <- expect_error(update(inside(kandu, xm), C = 2), class = "kandu_error_argument")
  expect_match(conditionMessage(err), "give them as update(object, x = ..., y = ...)", fixed = TRUE)
  err <- expect_error(update(inside(kandu_fit_kernel, Km), C = 2), class = "kandu_error_argument")
  expect_match(conditionMessage(err), "(`K` and `y` of its call)", fixed = TRUE)
  # A feature changed, not the response: model.frame() refuses too.
  expect_error(model.frame(fit_nomodel), "have changed since it was made",
               class = "kandu_error_argument")
  # Tuning results and local models alike.
  set.seed(3)
  tuned <- suppressMessages(make(d, kandu_tune, C = "auto", eps = 5, sigma = "auto", folds = 3))
  set.seed(3)
  again <- suppressMessages(update(tuned, eps = 2))
  set.seed(3)
  want_t <- suppressMessages(kandu_tune(y ~ x1 + x2, data = d, C = "auto", eps = 2,
                                        sigma = "auto", folds = 3))
  same_fit(again$fit, want_t$fit)
  set.seed(3)
  loc_fit <- make(d, kandu_divide, k = 2)
  set.seed(3)
  expect_identical(predict(update(loc_fit, eps = 2), other),
                   {set.seed(3); predict(kandu_divide(y ~ x1 + x2, data = d, k = 2, eps = 2), other)})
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
  # Rows well outside their tube are support vectors at their box bound;
  # rows well inside are not support vectors.
  dist <- tube_distance(fit)
  expect_gte(s$n_sv_bound, sum(dist > 1.1))
  expect_lte(s$n_sv_bound, sum(dist > 0.9))
  expect_gte(s$n_sv, sum(dist > 1.1))
  expect_lte(s$n_sv, sum(dist > 0.9))
  expect_gt(s$n_sv, s$n_sv_bound)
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
  # A working-set fit traces once per set: its view says so.
  sets <- kandu(y ~ ., data = d, control = kandu_control(trace = TRUE, solver = "working-set"))
  grDevices::dev.control("enable")
  expect_invisible(plot(sets, which = 3))
  drawn <- unlist(lapply(recordPlot()[[1]], function(op) {
    vapply(op[[2]], function(a) if (is.character(a)) paste(a, collapse = " ") else "", "")
  }))
  expect_true(any(grepl(sprintf("in %d working sets", sets$solver$working_sets), drawn)))
  expect_true(any(drawn == "working set"))
  expect_false(any(grepl("active coefficients", drawn)))
  expect_invisible(plot(plain))
  expect_error(plot(plain, which = 3), "kandu_control(trace = TRUE)", fixed = TRUE)
  expect_error(plot(plain, which = 4), class = "kandu_error_argument")
})

test_that("plot() takes titles from `...`, leaves out rows of weight 0 and keeps a layout", {
  d <- api_toy_data(60, seed = 3)
  # Rows of weight 0 with targets far below the others (residuals near
  # -9900%): not fitted, not drawn.
  w <- rep(c(1, 1, 0), 20)
  d$y[w == 0] <- d$y[w == 0] / 100
  fit <- kandu(y ~ x1 + x2, data = d, weights = w, control = kandu_control(trace = TRUE))
  set.seed(1)
  tuned <- suppressMessages(kandu_tune(y ~ x1 + x2, data = d[w > 0, ], sigma = c(0.5, 1),
                                       eps = 5, C = "auto", folds = 3))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  texts <- function() unlist(lapply(recordPlot()[[1]], function(op) {
    vapply(op[[2]], function(a) if (is.character(a)) paste(a, collapse = " ") else "", "")
  }))
  for (k in 1:3) {
    expect_no_warning(expect_invisible(plot(fit, which = k, main = "mine", xlab = "f", col = 2)))
    expect_true("mine" %in% texts())
  }
  expect_no_warning(plot(tuned, main = "mine", ylab = "score"))
  expect_true(all(c("mine", "score") %in% texts()))
  plot(fit, which = 1)
  expect_gt(10^graphics::par("usr")[3L], min(d$y[w > 0]) / 2)
  # The share inside the tube is the printed (weighted) coverage.
  expect_true(sprintf("inside (%.1f%%)", 100 * fit$diagnostics$coverage) %in% texts())
  expect_true(any(grepl("20 rows of weight 0 not shown", texts(), fixed = TRUE)))
  plot(fit, which = 2)
  expect_gt(graphics::par("usr")[3L], -1000)
  # The panels of a tuning result fill the figures of a layout, which
  # stays as it was.
  graphics::layout(matrix(c(1, 1, 2, 3), 2))
  plot(1)
  first <- graphics::par("fig")
  plot(tuned)
  plot(1)
  expect_equal(graphics::par("fig"), first)
  graphics::layout(1)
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

test_that("formula, model.frame and model.matrix of tuning results and local models", {
  d <- api_toy_data(60, seed = 4)
  fit <- kandu(y ~ x1 + grp, data = d)
  set.seed(2)
  tuned <- suppressMessages(kandu_tune(y ~ x1 + grp, data = d, C = "auto", eps = c(2, 5),
                                       folds = 3))
  set.seed(2)
  loc <- kandu_divide(y ~ x1 + grp, data = d, k = 2)
  for (obj in list(tune = tuned, local = loc)) {
    expect_identical(formula(obj), formula(fit))
    expect_identical(model.frame(obj), model.frame(fit))
    # without an (Intercept) column, as the model has its own intercept
    expect_identical(model.matrix(obj), model.matrix(fit))
    expect_identical(nrow(model.matrix(obj, data = d[1:7, ])), 7L)
  }
  expect_identical(colnames(model.matrix(loc)), c("x1", "grpb", "grpc"))
  # the rows each part was fitted on, before the scaling
  X <- kandu:::apply_scaling(model.matrix(loc), loc$scaling)
  part <- loc$parts[[1]]
  expect_identical(unname(X[loc$assignment == 1, , drop = FALSE][part$sv_index, ]),
                   unname(part$SV))
  # A tuning result on a matrix refers to its refit, made without a formula.
  set.seed(2)
  mtuned <- suppressMessages(kandu_tune(as.matrix(d[c("x1", "x2")]), d$y, C = "auto", eps = 5,
                                        folds = 3))
  expect_error(model.frame(mtuned), "keeps no copy of its training data", fixed = TRUE,
               class = "kandu_error_argument")
  expect_error(formula(mtuned), class = "kandu_error_argument")
})

test_that("a formula without intercept warns that the model keeps its own", {
  d <- api_toy_data(30)
  w <- expect_warning(f0 <- kandu(y ~ x1 + x2 - 1, data = d),
                      class = "kandu_warning_formula_intercept")
  expect_match(conditionMessage(w), "intercept b", fixed = TRUE)
  expect_warning(kandu(y ~ 0 + x1 + x2, data = d), class = "kandu_warning_formula_intercept")
  f1 <- expect_no_warning(kandu(y ~ x1 + x2, data = d))
  expect_identical(f0$alpha, f1$alpha)
  # `y ~ 0` has no predictor: the error alone, no warning before it
  expect_no_warning(expect_error(kandu(y ~ 0, data = d), "at least one predictor",
                                 class = "kandu_error_argument"))
  expect_no_warning(expect_error(kandu_tune(y ~ -1, data = d), "at least one predictor",
                                 class = "kandu_error_argument"))
})

test_that("fitted, residuals and predict are named by the rows, as lm() names them", {
  d <- api_toy_data(30)
  rownames(d) <- paste0("row", seq_len(30))
  d$x1[4] <- NA
  x <- unname(as.matrix(d[-4, c("x1", "x2")]))
  y <- setNames(d$y[-4], rownames(d)[-4])
  xr <- x
  rownames(xr) <- paste0("x", seq_len(29))
  ref <- lm(y ~ x)
  refe <- lm(y ~ x1 + x2, data = d, na.action = na.exclude)
  q <- function(expr) suppressWarnings(suppressMessages(expr))
  # what each fit's fitted values and residuals must be named
  cases <- list(
    list("formula, na.exclude", kandu(y ~ x1 + x2, data = d, na.action = na.exclude),
         names(fitted(refe))),
    list("matrix, names(y)", kandu(x, y), names(fitted(ref))),
    list("matrix, names(y) over rownames(x)", kandu(xr, y), names(y)),
    list("matrix, rownames(x)", kandu(xr, unname(y)), rownames(xr)),
    list("matrix, none", kandu(x, unname(y)), NULL),
    list("matrix, weight 0", kandu(x, y, weights = c(0, rep(1, 28))), names(y)),
    list("kandu_tune, matrix", q(kandu_tune(x, y, folds = 2, C = "auto", eps = 5,
                                            sigma = "auto")), names(y)),
    list("kandu_divide, matrix", kandu_divide(x, y, k = 2), names(y)),
    list("kandu_divide exact, matrix", kandu_divide(x, y, k = 2, mode = "exact"), names(y)),
    list("kandu_divide, weight 0", kandu_divide(x, y, k = 2, weights = c(0, rep(1, 28))),
         names(y))
  )
  for (cs in cases) {
    fit <- cs[[2]]
    expect_identical(names(fitted(fit)), cs[[3]], label = cs[[1]])
    expect_identical(names(residuals(fit)), cs[[3]], label = cs[[1]])
    expect_identical(names(predict(fit)), cs[[3]], label = cs[[1]])
    # new rows are named by their own row names, as predict.lm() names them
    expect_identical(names(predict(fit, if (is.null(fit$terms)) xr[2:3, ] else d[2:3, ])),
                     if (is.null(fit$terms)) rownames(xr)[2:3] else rownames(d)[2:3],
                     label = cs[[1]])
  }
})

test_that("update() refits with kandu's own functions when kandu is loaded but not attached", {
  # A session that never attaches kandu: the calls the fits record name
  # kandu(), kandu_tune() and kandu_divide(), which it cannot see.
  out <- run_child_r(c(
    "d <- data.frame(y = exp(seq(1, 2, length.out = 30)), x1 = sin(1:30), x2 = cos(1:30))",
    "x <- as.matrix(d[c('x1', 'x2')])",
    "ok <- function(key, expr) {",
    "  r <- tryCatch(expr, error = function(e) paste('error:', conditionMessage(e)))",
    "  cat(key, ': ', if (isTRUE(r)) 'TRUE' else paste(format(r), collapse = ' '), '\\n', sep = '')",
    "}",
    "fit <- kandu::kandu(y ~ x1 + x2, data = d)",
    "ok('formula', identical(fitted(update(fit, C = 2)), fitted(kandu::kandu(y ~ x1 + x2, data = d, C = 2))))",
    "ok('call', identical(update(fit, C = 2)$call, quote(kandu(formula = y ~ x1 + x2, data = d, C = 2))))",
    "ok('stored', identical(fit$call, quote(kandu(formula = y ~ x1 + x2, data = d))))",
    "ok('matrix', identical(fitted(update(kandu::kandu(x, d$y), eps = 2)), fitted(kandu::kandu(x, d$y, eps = 2))))",
    "set.seed(1); tu <- kandu::kandu_tune(x, d$y, C = 'auto', eps = c(2, 5), sigma = 1, folds = 2)",
    "set.seed(2); a <- update(tu, eps = 3); set.seed(2)",
    "b <- kandu::kandu_tune(x, d$y, C = 'auto', eps = 3, sigma = 1, folds = 2)",
    "ok('tune', identical(fitted(a), fitted(b)))",
    "set.seed(1); lo <- kandu::kandu_divide(y ~ x1 + x2, data = d, k = 2)",
    "set.seed(3); a <- update(lo, eps = 3); set.seed(3)",
    "ok('local', identical(fitted(a), fitted(kandu::kandu_divide(y ~ x1 + x2, data = d, k = 2, eps = 3))))",
    "ex <- kandu::kandu_divide(y ~ x1 + x2, data = d, k = 2, mode = 'exact')",
    "ok('exact', inherits(update(ex, C = 2), 'kandu_exact'))",
    # a function of that name that the caller sees is still the one called
    "kandu <- function(...) 'the caller\\'s own'",
    "ok('own', update(fit, C = 2))"
  ))
  for (key in c("formula", "call", "stored", "matrix", "tune", "local", "exact")) {
    expect_identical(child_field(out, key), "TRUE", label = paste(key, paste(out, collapse = "\n")))
  }
  expect_identical(child_field(out, "own"), "the caller's own")
})

test_that("all.equal() of two runs of one call is TRUE, and reports every difference of the model", {
  d <- api_toy_data(60, seed = 4)
  fit <- function(...) kandu(y ~ x1 + x2, data = d, ...)
  local <- function(...) {
    set.seed(3)
    kandu_divide(y ~ x1 + x2, data = d, k = 2, ...)
  }
  tune <- function(...) {
    set.seed(3)
    suppressMessages(kandu_tune(y ~ x1 + x2, data = d, C = "auto", folds = 3, ...))
  }
  a <- fit()
  l <- local()
  tn <- tune(eps = c(2, 5))
  ex <- local(mode = "exact")
  # Runs of one call differ only in their seconds and measured memory budget.
  runs <- list(fit = list(a, fit()), local = list(l, local()), tune = list(tn, tune(eps = c(2, 5))),
               exact = list(ex, local(mode = "exact")),
               cv = list(fit(control = kandu_control(calibration = "cv")),
                         fit(control = kandu_control(calibration = "cv"))))
  for (nm in names(runs)) {
    expect_true(isTRUE(all.equal(runs[[nm]][[1]], runs[[nm]][[2]])), label = nm)
  }
  # Those records are there to compare when asked for.
  slow <- a
  slow$time[["total"]] <- slow$time[["total"]] + 1
  expect_true(isTRUE(all.equal(a, slow)))
  expect_match(all.equal(unclass(a), unclass(slow)), "^Component .time.: ", all = FALSE)
  # Every difference of the model is reported, at any depth.
  other_data <- d
  other_data$y[3] <- other_data$y[3] * 1.01
  a2 <- a
  a2$alpha[1] <- a2$alpha[1] + 1e-3
  l2 <- l
  l2$parts[[2]]$alpha[1] <- l2$parts[[2]]$alpha[1] + 1e-3
  tn2 <- tn
  tn2$fit$b <- tn2$fit$b + 1e-3
  tn3 <- tn
  tn3$results$mape[1] <- tn3$results$mape[1] * 1.001
  ex2 <- ex
  ex2$alpha[2] <- ex2$alpha[2] + 1e-3
  cases <- list(
    list("coefficients", a, a2, "^Component .alpha.: "),
    list("eps", a, fit(eps = 3), "^Component .eps.: "),
    list("C", a, fit(C = 2 * a$C), "^Component .C.: "),
    list("kernel", a, fit(kernel = rbf_kernel(2)), "^Component .kernel.: "),
    list("data", a, kandu(y ~ x1 + x2, data = other_data), "^Component .y.: "),
    list("a kernel memory given", a, fit(control = kandu_control(kernel_memory = 1e8)),
         "^Component .control.: "),
    list("a part's coefficients", l, l2, "^Component .parts.: Component 2: "),
    list("the number of parts", l, {set.seed(3); kandu_divide(y ~ x1 + x2, data = d, k = 3)},
         "^Component .k.: "),
    list("the refit of a tuning result", tn, tn2, "^Component .fit.: Component .b.: "),
    list("the grid of a tuning result", tn, tune(eps = c(2, 6)), "^Component .grid.: "),
    list("a grid point's score", tn, tn3, "^Component .results.: Component .mape.: "),
    list("the global fit of an exact division", ex, ex2, "^Component .alpha.: ")
  )
  for (cs in cases) {
    diff <- all.equal(cs[[2]], cs[[3]])
    expect_true(is.character(diff), label = cs[[1]])
    if (!is.character(diff)) next
    expect_match(diff, cs[[4]], all = FALSE, label = cs[[1]])
    expect_false(any(grepl("time|budget|seconds", diff)), label = cs[[1]])
  }
})
