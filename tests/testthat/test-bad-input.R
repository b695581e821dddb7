# What every exported function does with bad or degenerate input: NULL, NA,
# NaN, Inf, empty, zero-row and one-row data, non-numeric columns, factor or
# non-positive targets, wrong-length warm starts, a kernel matrix too large
# for memory, non-symmetric or non-PSD precomputed kernels. Each case either
# fails with a kandu_error whose message names the argument, or returns a
# documented result; none may crash the session or return a model built
# on numbers that are not finite.

bad_input_data <- function() {
  x <- cbind(a = c(0.1, 0.5, 0.9, 1.4, 2.0, 2.6, 3.1, 3.3),
             b = c(1.0, 0.2, 0.7, 0.3, 0.9, 0.4, 0.8, 0.6))
  y <- exp(1 + 0.5 * x[, "a"]) * (1 + 0.1 * x[, "b"])
  list(x = x, y = y, d = data.frame(y = y, a = x[, "a"], b = x[, "b"]))
}

# A fit that is usable: finite numbers everywhere and every dual coefficient
# inside its box [0, 100 C / y_i].
expect_sound_fit <- function(fit, label) {
  expect_s3_class(fit, "kandu")
  expect_true(is.finite(fit$C) && fit$C > 0, label = paste(label, "has a positive finite C"))
  box <- 100 * fit$C / fit$y
  expect_true(all(is.finite(c(fit$b, fit$alpha, fit$alpha_star, fit$fitted.values))),
              label = paste(label, "has finite coefficients and fitted values"))
  expect_true(all(fit$alpha >= 0 & fit$alpha <= box & fit$alpha_star >= 0 &
                    fit$alpha_star <= box), label = paste(label, "stays in its boxes"))
}

# Each case: a name, a call, the argument its kandu_error_argument must
# name in `arg`, a text its message must hold and, optionally, a text it
# must not hold.
expect_refusals <- function(cases) {
  for (cs in cases) {
    err <- expect_error(cs[[2]](), class = "kandu_error_argument", label = cs[[1]])
    if (is.null(err)) next
    expect_identical(err$arg, cs[[3]], label = cs[[1]])
    expect_match(conditionMessage(err), cs[[4]], fixed = TRUE, label = cs[[1]])
    if (length(cs) > 4L) {
      expect_false(grepl(cs[[5]], conditionMessage(err), fixed = TRUE), label = cs[[1]])
    }
  }
}

test_that("bad arguments of every exported function fail with an error naming the argument", {
  t <- bad_input_data()
  x <- t$x
  y <- t$y
  d <- t$d
  fit <- kandu(x, y, kernel = rbf_kernel(1))
  ffit <- kandu(y ~ a + b, data = d, kernel = rbf_kernel(1))
  kfit <- kandu_fit_kernel(kernel_matrix(x, kernel = rbf_kernel(1)), y)
  K <- kernel_matrix(x, kernel = rbf_kernel(1))
  edit_control <- function(...) {
    ctl <- kandu_control()
    edits <- list(...)
    for (nm in names(edits)) ctl[[nm]] <- edits[[nm]]
    ctl
  }
  # name, call, the argument named in `arg` and in the message (in
  # backticks), optionally a text the message must hold and one it must not
  cases <- list(
    list("kandu: x NULL", function() kandu(NULL, y), "x"),
    list("kandu: y NULL", function() kandu(x, NULL), "y"),
    list("kandu: x NaN", function() kandu(replace(x, 3, NaN), y), "x"),
    list("kandu: x -Inf", function() kandu(replace(x, 9, -Inf), y), "x"),
    list("kandu: y NaN", function() kandu(x, replace(y, 2, NaN)), "y"),
    list("kandu: y -Inf", function() kandu(x, replace(y, 8, -Inf)), "y"),
    list("kandu: y zero", function() kandu(x, replace(y, 1, 0)), "y"),
    list("kandu: y negative", function() kandu(x, -y), "y"),
    list("kandu: y factor", function() kandu(x, factor(y)), "y"),
    list("kandu: y character", function() kandu(x, as.character(y)), "y"),
    list("kandu: y complex", function() kandu(x, y + 0i), "y"),
    list("kandu: empty data", function() kandu(x[0, ], y[0]), "y"),
    list("kandu: one row", function() kandu(x[1, , drop = FALSE], y[1]), "y"),
    list("kandu: rows and targets differ", function() kandu(x[-1, ], y), "x"),
    list("kandu: character column", function() kandu(data.frame(a = letters[1:8], b = 1:8), y), "x"),
    list("kandu: factor column", function() kandu(data.frame(a = factor(1:8)), y), "x"),
    list("kandu: list x", function() kandu(list(1, 2), y[1:2]), "x"),
    list("kandu: C NaN", function() kandu(x, y, C = NaN), "C"),
    list("kandu: C Inf", function() kandu(x, y, C = Inf), "C"),
    list("kandu: C NULL", function() kandu(x, y, C = NULL), "C"),
    list("kandu: eps NULL", function() kandu(x, y, eps = NULL), "eps"),
    list("kandu: eps Inf", function() kandu(x, y, eps = Inf), "eps"),
    list("kandu: kernel NULL", function() kandu(x, y, kernel = NULL), "kernel"),
    list("kandu: control NULL", function() kandu(x, y, control = NULL), "control"),
    # A control edited after kandu_control() made it is checked again.
    list("kandu: control edited, tol -1", function() kandu(x, y, control = edit_control(tol = -1)),
         "tol"),
    list("kandu_tune: control edited, max_iter 0", function()
      kandu_tune(x, y, control = edit_control(max_iter = 0L)), "max_iter"),
    list("kandu_divide: control edited, kernel_storage \"sparse\"", function()
      kandu_divide(x, y, k = 2, control = edit_control(kernel_storage = "sparse")),
      "kernel_storage"),
    list("kandu_fit_kernel: control edited, threads 0", function()
      kandu_fit_kernel(K, y, control = edit_control(threads = 0L)), "threads"),
    list("kandu: control with an option it does not have", function()
      kandu(x, y, control = edit_control(tolerance = 1)), "control"),
    list("kandu: scale NULL", function() kandu(x, y, scale = NULL), "scale"),
    list("kandu: warm start too short", function() kandu(x, y, control = kandu_control(
      warm_start = list(alpha = 0, alpha_star = 0))), "warm_start$alpha"),
    list("kandu: warm start empty", function() kandu(x, y, control = kandu_control(
      warm_start = list(alpha = numeric(0), alpha_star = numeric(0)))), "warm_start$alpha"),
    list("kandu: warm start too long", function() kandu(x, y, control = kandu_control(
      warm_start = list(alpha = rep(0, 8), alpha_star = rep(0, 9)))), "warm_start$alpha_star"),
    list("kandu: warm start from a fit on other rows", function() kandu(x[1:5, ], y[1:5],
      control = kandu_control(warm_start = fit)), "warm_start$alpha"),
    list("kandu: warm start NaN", function() kandu(x, y, control = kandu_control(
      warm_start = list(alpha = rep(NaN, 8), alpha_star = rep(0, 8)))), "warm_start$alpha"),
    # A formula fit names `formula` and its response, not a `y` never given.
    list("kandu: formula on zero rows", function() kandu(y ~ a, data = d[0, ]), "formula",
         "the response `y` of `formula` must have at least 2 values, not 0"),
    list("kandu: formula, weights of another length", function()
      kandu(y ~ a, data = d, weights = rep(1, 3)), "weights"),
    list("kandu: formula, na.fail with a missing value", function()
      kandu(y ~ a, data = transform(d, a = replace(a, 2, NA)), na.action = na.fail), "na.action"),
    list("kandu: formula, unknown variable", function() kandu(y ~ a + nowhere, data = d),
         "formula"),
    list("kandu_tune: formula, weights of another length", function()
      kandu_tune(y ~ a, data = d, weights = rep(1, 3)), "weights"),
    list("kandu_divide: formula, weights of another length", function()
      kandu_divide(y ~ a, data = d, weights = rep(1, 3)), "weights"),
    list("kandu: formula on one row", function() kandu(y ~ a, data = d[1, ]), "formula",
         "the response `y` of `formula` must have at least 2 values, not 1"),
    # No rows left once na.action dropped those with a missing value: the
    # error names `data` and the variable missing in every row.
    list("kandu: formula, a variable missing in every row", function()
      kandu(y ~ a + z, data = transform(d, z = NA_real_)), "data"),
    list("kandu: formula with `.`, a factor and a variable missing in every row", function()
      kandu(y ~ ., data = transform(d, g = factor(rep(c("p", "q"), 4)), z = NA)), "data"),
    list("kandu_tune: formula, the response missing in every row", function()
      kandu_tune(y ~ a, data = transform(d, y = NA_real_)), "data"),
    list("kandu_divide: formula, one complete row", function()
      kandu_divide(y ~ a, data = transform(d, a = c(1, rep(NA, 7))), k = 2), "data"),
    # Features that are not finite, which na.omit() keeps (Inf) or na.pass
    # lets through (NA), are named as `data`'s, not as an `x` never given.
    list("kandu: formula, Inf in a feature", function()
      kandu(y ~ a + b, data = transform(d, a = replace(a, 3, Inf))), "data"),
    list("kandu_tune: formula, NA in a feature with na.pass", function()
      kandu_tune(y ~ a + b, data = transform(d, b = replace(b, 2, NA)), na.action = na.pass), "data"),
    # A subset that model.frame() would recycle, or turn into rows of NA
    # that na.omit() drops, fits other rows than those asked for.
    list("kandu: formula, logical subset of another length", function()
      kandu(y ~ a, data = d, subset = c(TRUE, FALSE)), "subset"),
    list("kandu: formula, subset index beyond the rows", function()
      kandu(y ~ a, data = d, subset = c(1:5, 20)), "subset"),
    list("kandu: formula, subset row name that data lacks", function()
      kandu(y ~ a, data = d, subset = c("1", "2", "3", "x")), "subset"),
    list("kandu_tune: formula, logical subset of another length", function()
      kandu_tune(y ~ a, data = d, subset = rep(TRUE, 3)), "subset"),
    list("kandu_divide: formula, subset index NA", function()
      kandu_divide(y ~ a, data = d, subset = c(1:6, NA), k = 2), "subset"),
    list("kandu: formula, factor response", function() kandu(f ~ a, data = transform(d, f = factor(y))),
         "formula"),
    list("kandu: formula, negative response", function() kandu(I(-y) ~ a, data = d), "formula"),
    # A factor of one level cannot be coded: named, not model.matrix()'s
    # unclassed "contrasts can be applied only to factors with 2 or more levels".
    list("kandu: formula, factor of one level", function()
      kandu(y ~ a + g, data = transform(d, g = factor("k"))), "formula", "(`g`)", "contrasts"),
    list("kandu: formula, character variable of one value", function()
      kandu(y ~ a + g, data = transform(d, g = "k")), "formula", "single level in the rows fitted (`g`)"),
    list("kandu: formula, subset leaving a factor one level", function()
      kandu(y ~ a + g, data = transform(d, g = factor(rep(c("p", "q"), 4))), subset = g == "p"),
      "formula", "(`g`)"),
    list("kandu_tune: formula, factor of one level", function()
      kandu_tune(y ~ a + g, data = transform(d, g = factor("k"))), "formula", "(`g`)"),
    list("kandu_divide: formula, factor of one level", function()
      kandu_divide(y ~ a + g, data = transform(d, g = factor("k"))), "formula", "(`g`)"),
    # Two feature columns of one name: the error names `formula`, not the
    # `x` the caller never gave.
    list("kandu: formula, factor level and variable giving one column name", function()
      kandu(y ~ g + g2, data = transform(d, g = factor(rep(c("1", "2"), 4)), g2 = b)),
      "formula", "more than one feature column named `g2` (from the terms `g`, `g2`)",
      "`x` must"),
    list("kandu_tune: formula, factor level and variable giving one column name", function()
      kandu_tune(y ~ g + g2, data = transform(d, g = factor(rep(c("1", "2"), 4)), g2 = b)),
      "formula", "named `g2`"),
    list("kandu_fit_kernel: K NULL", function() kandu_fit_kernel(NULL, y), "K"),
    list("kandu_fit_kernel: K vector", function() kandu_fit_kernel(as.vector(K), y), "K"),
    list("kandu_fit_kernel: K data frame", function() kandu_fit_kernel(as.data.frame(K), y), "K"),
    list("kandu_fit_kernel: K character", function() kandu_fit_kernel(matrix("1", 8, 8), y), "K"),
    list("kandu_fit_kernel: K complex", function() kandu_fit_kernel(K + 0i, y), "K"),
    list("kandu_fit_kernel: K 0 x 0", function() kandu_fit_kernel(matrix(0, 0, 0), numeric(0)), "y"),
    list("kandu_fit_kernel: K 1 x 1", function() kandu_fit_kernel(matrix(1, 1, 1), 1), "y"),
    list("kandu_fit_kernel: K not square", function() kandu_fit_kernel(K[, -1], y), "K"),
    list("kandu_fit_kernel: K NaN", function() kandu_fit_kernel(replace(K, 10, NaN), y), "K"),
    list("kandu_fit_kernel: K Inf", function() kandu_fit_kernel(replace(K, 64, Inf), y), "K"),
    list("kandu_fit_kernel: K not symmetric", function() kandu_fit_kernel(replace(K, 2, 0.99), y), "K"),
    list("kandu_fit_kernel: K not symmetric, in small units", function()
      kandu_fit_kernel(replace(K, 2, 0.99) * 1e-9, y), "K"),
    list("kandu_fit_kernel: K not symmetric, near the smallest double", function()
      kandu_fit_kernel(replace(K, 2, 0.99) * 1e-300, y), "K"),
    list("kandu_fit_kernel: K a multiple of the identity but one entry", function()
      kandu_fit_kernel(replace(diag(8) * 1e-9, 9, 1e-10), y), "K"),
    list("kandu_fit_kernel: y zero", function() kandu_fit_kernel(K, replace(y, 4, 0)), "y"),
    list("kandu_fit_kernel: CV+ calibration asked", function()
      kandu_fit_kernel(K, y, control = kandu_control(calibration = "cv")), "control"),
    list("kandu_fit_kernel: y factor", function() kandu_fit_kernel(K, factor(y)), "y"),
    list("kandu_fit_kernel: warm start wrong length", function() kandu_fit_kernel(K, y,
      control = kandu_control(warm_start = list(alpha = rep(0, 7), alpha_star = rep(0, 7)))),
      "warm_start$alpha"),
    list("predict: character matrix", function() predict(fit, matrix("a", 2, 2)), "newdata"),
    list("predict: list", function() predict(fit, list(1, 2)), "newdata"),
    list("predict: wrong columns", function() predict(fit, x[, 1, drop = FALSE]), "newdata"),
    list("predict: factor column", function() predict(fit, data.frame(a = factor(1:2), b = 1:2)),
         "newdata"),
    list("predict: formula fit, column of logical NA", function()
      predict(ffit, transform(d, b = NA)), "newdata"),
    list("predict: formula fit, character column", function()
      predict(ffit, transform(d, a = as.character(a))), "newdata"),
    list("predict: formula fit, column missing", function() predict(ffit, d[, c("y", "a")]),
         "newdata"),
    # A variable of the missing column's name where the formula was
    # written is not taken in its place.
    list("predict: formula fit, column missing, found beside the formula", function() {
      b <- rep(5, nrow(d))
      f <- kandu(y ~ a + b, data = data.frame(y = d$y, a = d$a, b = d$b), kernel = rbf_kernel(1))
      predict(f, d[, c("y", "a")])
    }, "newdata"),
    # Nor inside a term, as in log(a), where model.frame() would take it.
    list("predict: formula fit, column inside a term missing, found beside the formula", function() {
      a <- d$a
      f <- kandu(y ~ log(a) + b, data = d, kernel = rbf_kernel(1))
      predict(f, d[, c("y", "b")])
    }, "newdata"),
    list("kandu_calibrate: column inside a term missing, found beside the formula", function() {
      b <- d$b
      f <- kandu(y ~ a + poly(b, 2), data = d, kernel = rbf_kernel(1))
      kandu_calibrate(f, d[, c("y", "a")])
    }, "newdata"),
    list("predict: formula of another data frame's columns", function() {
      f <- kandu(d$y ~ d$a + d$b, kernel = rbf_kernel(1))
      predict(f, d[1:3, ])
    }, "newdata"),
    list("predict: precomputed, vector", function() predict(kfit, K[1, ]), "newdata"),
    list("predict: precomputed, wrong columns", function() predict(kfit, K[, 1:3]), "newdata"),
    list("predict: precomputed, character", function() predict(kfit, matrix("1", 2, 8)), "newdata"),
    list("kernel_matrix: x NULL", function() kernel_matrix(NULL), "x"),
    list("kernel_matrix: x NaN", function() kernel_matrix(replace(x, 1, NaN)), "x"),
    list("kernel_matrix: y Inf", function() kernel_matrix(x, replace(x, 2, Inf)), "y"),
    list("kernel_matrix: character column", function() kernel_matrix(data.frame(a = letters)), "x"),
    list("kernel_matrix: factor", function() kernel_matrix(factor(1:3)), "x"),
    list("kernel_matrix: columns differ", function() kernel_matrix(x, x[, 0]), "y"),
    list("kernel_matrix: kernel NULL", function() kernel_matrix(x, kernel = NULL), "kernel"),
    list("sigma_est: x NULL", function() sigma_est(NULL), "x"),
    list("sigma_est: x NA", function() sigma_est(replace(x, 5, NA)), "x"),
    list("sigma_est: character", function() sigma_est(letters), "x"),
    list("sigma_est: n_max NULL", function() sigma_est(x, n_max = NULL), "n_max"),
    list("sigma_est: seed NA", function() sigma_est(x, seed = NA), "seed"),
    list("sigma_est: seed 2^31, all pairs", function() sigma_est(x, seed = 2^31), "seed"),
    list("sigma_est: seed 2^31, a subsample", function() sigma_est(x, n_max = 4, seed = 2^31),
         "seed"),
    list("sigma_est: seed -2^31, a subsample", function() sigma_est(x, n_max = 4, seed = -2^31),
         "seed"),
    list("sigma_est: seed 2^40", function() sigma_est(x, n_max = 4, seed = 2^40), "seed"),
    list("kandu_control: tol NULL", function() kandu_control(tol = NULL), "tol"),
    list("kandu_control: tol NaN", function() kandu_control(tol = NaN), "tol"),
    list("kandu_control: tol Inf", function() kandu_control(tol = Inf), "tol"),
    list("kandu_control: tol 1", function() kandu_control(tol = 1), "tol"),
    list("kandu: control edited, tol 5", function() kandu(x, y, control = edit_control(tol = 5)),
         "tol"),
    list("kandu_control: max_iter NA", function() kandu_control(max_iter = NA), "max_iter"),
    list("kandu_control: max_iter negative", function() kandu_control(max_iter = -1), "max_iter"),
    list("kandu_control: n_check Inf", function() kandu_control(n_check = Inf), "n_check"),
    list("kandu_control: n_freeze NULL", function() kandu_control(n_freeze = NULL), "n_freeze"),
    list("kandu_control: n_freeze NA", function() kandu_control(n_freeze = NA_integer_), "n_freeze"),
    list("kandu_control: joint_step NA", function() kandu_control(joint_step = NA), "joint_step"),
    list("kandu_control: alpha_couple NaN", function() kandu_control(alpha_couple = NaN), "alpha_couple"),
    list("kandu_control: trace NULL", function() kandu_control(trace = NULL), "trace"),
    list("kandu_control: warm start vector", function() kandu_control(warm_start = 1:3), "warm_start"),
    list("kandu_control: warm start character", function() kandu_control(
      warm_start = list(alpha = "a", alpha_star = 1)), "warm_start$alpha"),
    list("kandu_tune: x NULL", function() kandu_tune(NULL, y), "x"),
    list("kandu_tune: one row", function() kandu_tune(x[1, , drop = FALSE], y[1]), "y"),
    list("kandu_tune: y factor", function() kandu_tune(x, factor(y)), "y"),
    list("kandu_tune: y zero", function() kandu_tune(x, replace(y, 3, 0)), "y"),
    list("kandu_tune: x Inf", function() kandu_tune(replace(x, 4, Inf), y), "x"),
    list("kandu_tune: folds NA", function() kandu_tune(x, y, folds = NA), "folds"),
    list("kandu_tune: weights of 0, a fold beyond the rows", function()
      kandu_tune(x, y, weights = replace(rep(1, 8), 2, 0), folds = list(1:4, 5:9)), "folds",
      "`folds[[2]]` must hold distinct row numbers in 1 ... 8"),
    list("kandu_tune: more folds than rows", function() kandu_tune(x, y, folds = 100L), "folds"),
    list("kandu_tune: too few rows to train", function() kandu_tune(x[1:2, ], y[1:2], folds = 2L),
         "folds"),
    list("kandu_tune: repeats 0", function() kandu_tune(x, y, repeats = 0L), "repeats"),
    list("kandu_tune: C grid with NaN", function() kandu_tune(x, y, C = c(1, NaN)), "C"),
    list("kandu_tune: empty C grid", function() kandu_tune(x, y, C = numeric(0)), "C"),
    list("kandu_tune: eps grid at 100", function() kandu_tune(x, y, eps = c(5, 100)), "eps"),
    list("kandu_tune: sigma grid Inf", function() kandu_tune(x, y, sigma = Inf), "sigma"),
    list("kandu_tune: metric", function() kandu_tune(x, y, metric = "r2"), "metric"),
    list("kandu_tune: warm_start NA", function() kandu_tune(x, y, warm_start = NA), "warm_start"),
    list("kandu_tune: control with a warm start", function() kandu_tune(x, y,
      control = kandu_control(warm_start = fit)), "control"),
    # caret's resamples fit other rows than the final model: no one start
    # suits them all (a fit of all rows as the start fails on every fold).
    list("kandu_caret: control with a warm start", function() kandu_caret()$fit(
      x, y, wts = NULL, param = data.frame(C = 1, eps = 5, sigma = 1),
      control = kandu_control(warm_start = fit)), "control"),
    list("kandu_caret: control with a warm start of the resample's length", function()
      kandu_caret()$fit(x[1:6, ], y[1:6], wts = NULL, param = data.frame(C = 1, eps = 5, sigma = 1),
                        control = kandu_control(warm_start = list(alpha = rep(0, 6),
                                                                  alpha_star = rep(0, 6)))),
      "control"),
    # The grid of every combination grows as tuneLength^3: one that no data
    # frame, or no memory left, could hold is refused before it is expanded.
    list("kandu_caret: tuneLength whose grid outgrows a data frame", function()
      kandu_caret()$grid(x, y, len = 2000), "tuneLength", "points, more than a data frame holds"),
    list("kandu_caret: poly tuneLength whose grid outgrows the memory left", function() {
      op <- options(kandu.memory_limit = "1 MB")
      on.exit(options(op))
      kandu_caret("poly")$grid(x, y, len = 40)
    }, "tuneLength", "is more than the memory left"),
    list("rbf_kernel: sigma NULL", function() rbf_kernel(NULL), "sigma"),
    list("rbf_kernel: sigma NaN", function() rbf_kernel(NaN), "sigma"),
    list("rbf_kernel: sigma Inf", function() rbf_kernel(Inf), "sigma"),
    list("rbf_kernel: sigma whose square underflows", function() rbf_kernel(1e-200), "sigma"),
    list("rbf_kernel: sigma the smallest double", function() rbf_kernel(5e-324), "sigma"),
    list("kandu_tune: sigma grid whose square underflows", function()
      kandu_tune(x, y, sigma = c(1e-300, 1)), "sigma"),
    list("poly_kernel: degree NULL", function() poly_kernel(NULL), "degree"),
    list("poly_kernel: degree NA", function() poly_kernel(NA), "degree"),
    list("poly_kernel: degree beyond an integer", function() poly_kernel(degree = 1e10), "degree"),
    list("poly_kernel: offset Inf", function() poly_kernel(offset = Inf), "offset"),
    list("poly_kernel: offset NULL", function() poly_kernel(offset = NULL), "offset")
  )
  for (cs in cases) {
    err <- expect_error(cs[[2]](), class = "kandu_error_argument", label = cs[[1]])
    if (is.null(err)) next
    expect_identical(err$arg, cs[[3]], label = cs[[1]])
    # The message names the argument, or the element of it at fault
    # (`folds[[2]]`, `warm_start$alpha`).
    named <- vapply(paste0("`", cs[[3]], c("`", "[[", "$")), grepl, NA,
                    conditionMessage(err), fixed = TRUE)
    expect_true(any(named),
                label = sprintf("%s: message \"%s\" names `%s`", cs[[1]], conditionMessage(err),
                                cs[[3]]))
    # The optional texts the message must hold and must not hold.
    if (length(cs) > 3L) {
      expect_match(conditionMessage(err), cs[[4]], fixed = TRUE, label = cs[[1]])
    }
    if (length(cs) > 4L) {
      expect_false(grepl(cs[[5]], conditionMessage(err), fixed = TRUE), label = cs[[1]])
    }
  }
})

test_that("refusals of kandu_divide() and kandu_tune() leave the caller's random numbers alone", {
  # Each call draws parts or folds from the caller's stream; a call refused,
  # before the draw or by what was drawn (a part's size), leaves the stream
  # where it was, so that the corrected call draws what this one would have.
  x <- kandu:::with_private_seed(11, cbind(a = runif(60), b = runif(60)))
  y <- exp(1 + x[, 1] - x[, 2])
  cv <- function(K) kandu_control(calibration = "cv", calibration_folds = K)
  tiny <- kandu_control(kernel_memory = 100)
  # name, call, the class of the refusal, the argument named
  cases <- list(
    list("divide: more calibration folds than the smallest part's rows",
         function() kandu_divide(x, y, k = 3, control = cv(30)), "calibration_folds"),
    list("divide, random parts: the same",
         function() kandu_divide(x, y, k = 3, partition = "random", control = cv(25)),
         "calibration_folds"),
    list("divide with a row of weight 0: the same",
         function() kandu_divide(x, y, k = 3, weights = c(0, rep(1, 59)), control = cv(30)),
         "calibration_folds"),
    list("divide, exact: more calibration folds than rows",
         function() kandu_divide(x, y, k = 3, mode = "exact", control = cv(61)),
         "calibration_folds"),
    list("divide: a kernel memory too small for a part",
         function() kandu_divide(x, y, k = 2, control = tiny), "kernel_memory"),
    list("divide, exact: a kernel memory too small for a part",
         function() kandu_divide(x, y, k = 2, mode = "exact", control = tiny), "kernel_memory"),
    list("divide: more parts than distinct rows",
         function() kandu_divide(cbind(a = rep(1:2, 30), b = rep(1:2, 30)), y, k = 3), "k"),
    list("tune: a kernel memory too small for the folds' fits",
         function() kandu_tune(x, y, folds = 3, C = "auto", eps = 5, control = tiny),
         "kernel_memory"),
    list("tune: more calibration folds than the refit's rows",
         function() kandu_tune(x, y, folds = 3, C = "auto", eps = 5, control = cv(61)),
         "calibration_folds"),
    list("tune, formula: the same",
         function() kandu_tune(y ~ a + b, data = data.frame(y = y, x), folds = 3, C = "auto",
                               eps = 5, control = cv(61)),
         "calibration_folds"),
    list("tune: a bad rule", function() kandu_tune(x, y, folds = 3, rule = "nope"), "rule")
  )
  for (cs in cases) {
    set.seed(1)
    before <- .Random.seed
    err <- expect_error(suppressMessages(cs[[2]]()), class = "kandu_error", label = cs[[1]])
    expect_match(conditionMessage(err), sprintf("`%s`", cs[[3]]), fixed = TRUE, label = cs[[1]])
    expect_identical(.Random.seed, before, label = cs[[1]])
  }
  # A session without a seed yet is left without one.
  if (exists(".Random.seed", globalenv())) rm(".Random.seed", envir = globalenv())
  expect_error(kandu_divide(x, y, k = 3, control = cv(30)), class = "kandu_error_argument")
  expect_false(exists(".Random.seed", globalenv()))
})

test_that("a kernel matrix larger than the free memory is refused before it is allocated", {
  old <- options(kandu.memory_limit = 2^30)
  on.exit(options(old))
  n <- 2e5
  x <- matrix(rep(c(0, 1), n / 2), n, 1)
  cases <- list(
    list("kernel_matrix", function() kernel_matrix(x, kernel = "linear")),
    list("kernel_matrix, two sets", function() kernel_matrix(x, x[1:6000, , drop = FALSE], "linear")),
    list("kandu, forced dense", function() {
      kandu(x, rep(1, n), kernel = "linear", control = kandu_control(kernel_storage = "dense"))
    })
  )
  for (cs in cases) {
    err <- expect_error(cs[[2]](), class = "kandu_error_memory", label = cs[[1]])
    expect_match(conditionMessage(err), "needs .* but .* 1.0 GiB", label = cs[[1]])
  }
  # kandu() computes the columns on demand instead, unless even the 8
  # columns a fit needs at least (12.8 MB here) and its own vectors exceed
  # half the memory.
  options(kandu.memory_limit = 2^24)
  cases <- list(
    list("kandu", function() kandu(x, rep(1, n), kernel = "linear")),
    list("kandu, formula", function() kandu(y ~ x, data = data.frame(y = rep(1, n), x = x[, 1]),
                                            kernel = "linear"))
  )
  for (cs in cases) {
    err <- expect_error(cs[[2]](), class = "kandu_error_memory", label = cs[[1]])
    expect_match(conditionMessage(err), "holds 0 kernel columns of N = 200000 rows",
                 label = cs[[1]])
  }
})

test_that("degenerate but valid input gives the documented result", {
  t <- bad_input_data()
  x <- t$x
  y <- t$y
  fit <- kandu(x, y, kernel = rbf_kernel(1))
  kfit <- kandu_fit_kernel(kernel_matrix(x, kernel = rbf_kernel(1)), y)
  ffit <- kandu(y ~ a + b, data = t$d, kernel = rbf_kernel(1))
  # predictions: no rows give no values; a row with a missing or non-finite
  # feature gives NA, the other rows their usual value
  expect_identical(predict(fit, x[0, , drop = FALSE]), numeric(0))
  expect_identical(unname(predict(fit, NULL)), unname(fitted(fit)))
  p <- predict(fit, rbind(x[1:2, ], c(NA, 1), c(NaN, 1), c(Inf, 0)))
  expect_identical(unname(p), c(unname(predict(fit, x[1:2, ])), NA, NA, NA))
  expect_identical(unname(predict(ffit, t$d[0, ])), numeric(0))
  expect_identical(unname(predict(kfit, matrix(0, 0, 8))), numeric(0))
  pk <- predict(kfit, rbind(kernel_matrix(x[1, , drop = FALSE], x, rbf_kernel(1)), NA))
  expect_identical(is.na(unname(pk)), c(FALSE, TRUE))
  # kernel matrices of zero rows or zero columns
  expect_identical(dim(kernel_matrix(x[0, ], x, "linear")), c(0L, 8L))
  expect_identical(dim(kernel_matrix(x, x[0, ], rbf_kernel(1))), c(8L, 0L))
  expect_identical(kernel_matrix(x[, 0], kernel = "linear"), matrix(0, 8, 8))
  expect_identical(kernel_matrix(x[, 0], kernel = rbf_kernel(1)), matrix(1, 8, 8))
  expect_identical(kernel_matrix(x[1, , drop = FALSE], kernel = rbf_kernel(1)), matrix(1, 1, 1))
  # sigma_est without two distinct rows: width 1
  expect_identical(sigma_est(x[1, , drop = FALSE]), 1)
  expect_identical(sigma_est(x[rep(2, 5), ]), 1)
  # two rows are enough for a fit; a constant target is a valid target
  expect_sound_fit(kandu(x[1:2, ], y[1:2], kernel = rbf_kernel(1)), "two rows")
  expect_sound_fit(kandu(x, rep(3, 8), kernel = rbf_kernel(1)), "constant y")
})

test_that("kernels that are not positive semi-definite are refused, semi-definite ones fit", {
  t <- bad_input_data()
  y <- t$y
  K <- kernel_matrix(t$x, kernel = rbf_kernel(1))
  indefinite <- K
  indefinite[cbind(1:8, 1:8)] <- 0.2  # symmetric, but with negative eigenvalues
  sym <- kandu:::with_private_seed(4, matrix(rnorm(64), 8))
  big <- api_toy_xy(200)
  # name, call and the argument named: `K` of kandu_fit_kernel(), `kernel` of kandu()
  refused <- list(
    list("indefinite", function() kandu_fit_kernel(indefinite, y), "K"),
    list("negative definite", function() kandu_fit_kernel(-K, y), "K"),
    list("minus the identity", function() kandu_fit_kernel(-diag(8), y), "K"),
    list("random symmetric", function() kandu_fit_kernel(sym + t(sym), y), "K"),
    list("integer 2 x 2 with a negative eigenvalue",
         function() kandu_fit_kernel(matrix(c(1L, 2L, 2L, 1L), 2), y[1:2]), "K"),
    list("polynomial with a negative offset",
         function() kandu(big$x, big$y, kernel = poly_kernel(3, offset = -10)), "kernel"),
    # Indefinite on these rows, though the solver's steps meet no negative
    # curvature: it used to stop "converged" at a training MAPE above 100 %.
    list("polynomial with a small negative offset", function() {
      d <- kandu:::with_private_seed(1, data.frame(x1 = rnorm(300), x2 = rnorm(300)))
      d$y <- kandu:::with_private_seed(2, 3 * exp(0.3 * d$x1 - 0.2 * d$x2 + rnorm(300, 0, 0.1)))
      kandu(y ~ x1 + x2, data = d[1:240, ], kernel = poly_kernel(3, -0.1))
    }, "kernel")
  )
  for (cs in refused) {
    err <- expect_error(cs[[2]](), class = "kandu_error_indefinite", info = cs[[1]])
    expect_match(conditionMessage(err), "not positive semi-definite on these rows", fixed = TRUE,
                 info = cs[[1]])
    expect_identical(err$arg, cs[[3]], info = cs[[1]])
    expect_match(conditionMessage(err), sprintf("`%s` is not positive", cs[[3]]), fixed = TRUE,
                 info = cs[[1]])
    expect_lt(err$curvature, -1e-8)
  }
  # Semi-definite kernels with exact zeros (the zero matrix, duplicated rows)
  # and a linear kernel of collinear rows, whose curvatures round to about
  # -1e-16, fit.
  xd <- t$x[c(1:4, 1:4), ]
  collinear <- cbind(t$x[, 1], 2 * t$x[, 1])
  fits <- list(
    list("zero matrix", kandu_fit_kernel(matrix(0, 8, 8), y)),
    list("duplicated rows", kandu(xd, y, kernel = rbf_kernel(1))),
    list("collinear linear", kandu(collinear, y, kernel = "linear", scale = FALSE)),
    # a polynomial of degree 1 with a negative offset is the linear kernel
    # shifted by a constant: negative diagonal, same model
    list("shifted linear", kandu(t$x, y, kernel = poly_kernel(1, offset = -50), scale = FALSE))
  )
  for (cs in fits) expect_sound_fit(cs[[2]], cs[[1]])
})

test_that("a kernel matrix that is not finite never reaches the solver from kandu()", {
  t <- bad_input_data()
  cases <- list(
    list("poly kernel overflowing to Inf", function() kandu(t$x, t$y, kernel = poly_kernel(400, 10))),
    list("rbf width whose square overflows, distances infinite", function() kandu(
      t$x * 1e300, t$y, kernel = rbf_kernel(1e200), scale = FALSE)),
    # kernel_matrix() refuses them too, instead of returning Inf or NaN
    list("kernel_matrix, poly kernel overflowing to Inf", function()
      kernel_matrix(t$x, kernel = poly_kernel(400, 10))),
    list("kernel_matrix, rbf width whose square overflows, distances infinite", function()
      kernel_matrix(rbind(c(1e300, 0), c(-1e300, 0)), kernel = rbf_kernel(1e300))),
    list("kernel_matrix of two sets, linear kernel overflowing", function()
      kernel_matrix(t$x * 1e200, t$x[1:2, ] * 1e200, kernel = "linear"))
  )
  for (cs in cases) {
    err <- expect_error(cs[[2]](), class = "kandu_error_argument", label = cs[[1]])
    expect_identical(err$arg, "kernel", label = cs[[1]])
    expect_match(conditionMessage(err), "entries that are not finite", fixed = TRUE,
                 label = cs[[1]])
  }
  # A width whose square overflows, on finite distances, is the limit of a
  # wide kernel: every entry exp(-d / Inf) = 1, so one constant prediction.
  fit <- kandu(t$x, t$y, kernel = rbf_kernel(1e200))
  expect_sound_fit(fit, "rbf width whose square overflows, distances finite")
  expect_identical(unname(fitted(fit)), rep(unname(fitted(fit)[1]), 8))
  expect_identical(unname(predict(fit, t$x[1:2, ] + 10)), unname(fitted(fit)[1:2]))
  expect_identical(kernel_matrix(t$x, kernel = rbf_kernel(1e200)), matrix(1, 8, 8))
})

test_that("arguments a function does not take, and kernel objects it cannot use, are refused", {
  t <- bad_input_data()
  x <- t$x
  y <- t$y
  K <- kernel_matrix(x, kernel = rbf_kernel(1))
  kfit <- kandu_fit_kernel(K, y)
  fit <- kandu(x, y, kernel = rbf_kernel(1))
  ffit <- kandu(y ~ a + b, data = t$d, kernel = rbf_kernel(1))
  edited <- function(k, ...) utils::modifyList(k, list(...))
  # name, call, the argument named, a part of the message
  cases <- list(
    list("kernel_matrix: sigma", function() kernel_matrix(x, sigma = 1), "sigma",
         "rbf_kernel(sigma = )"),
    list("kernel_matrix: gamma", function() kernel_matrix(x, gamma = 1), "gamma",
         "rbf_kernel(gamma = )"),
    list("kernel_matrix: degree", function() kernel_matrix(x, degree = 2), "degree",
         "poly_kernel(degree = "),
    list("kernel_matrix: a fifth argument", function() kernel_matrix(x, x, "linear", 1L, 5),
         "<unnamed>", "unknown argument"),
    list("kandu_fit_kernel: kernel", function() kandu_fit_kernel(K, y, kernel = "rbf"), "kernel",
         "kernel_matrix(x, kernel = )"),
    list("kandu_fit_kernel: cost", function() kandu_fit_kernel(K, y, cost = 1), "cost",
         "kandu's is `C`"),
    list("kandu_fit_kernel: misspelt", function() kandu_fit_kernel(K, y, scale = FALSE),
         "scale", "unknown argument"),
    list("kandu_control: tolerance", function() kandu_control(tolerance = 1e-4), "tolerance",
         "kandu_control(tol = )"),
    list("kandu_control: maxiter", function() kandu_control(maxiter = 10), "maxiter",
         "did you mean `max_iter`?"),
    list("linear_kernel: an argument", function() linear_kernel(1), "<unnamed>",
         "takes no arguments"),
    list("kandu: precomputed kernel of a fit", function() kandu(x, y, kernel = kfit$kernel),
         "kernel", "kandu_fit_kernel()"),
    list("kandu: the kernel named \"precomputed\"", function() kandu(x, y, kernel = "precomputed"),
         "kernel", "fit on a kernel matrix with kandu_fit_kernel(K, y)"),
    list("kandu_tune: the kernel named \"matrix\"", function()
      kandu_tune(x, y, kernel = "matrix"), "kernel", "kandu_fit_kernel(K, y)"),
    list("kernel_matrix: precomputed kernel of a fit", function()
      kernel_matrix(x, kernel = kfit$kernel), "kernel", "cannot be evaluated on features"),
    list("kandu_tune: precomputed kernel of a fit", function()
      kandu_tune(x, y, kernel = kfit$kernel), "kernel", "cannot be evaluated on features"),
    list("kandu_divide: precomputed kernel of a fit", function()
      kandu_divide(x, y, k = 2, kernel = kfit$kernel), "kernel", "cannot be evaluated on features"),
    list("kandu: rbf kernel edited to sigma -1", function()
      kandu(x, y, kernel = edited(rbf_kernel(1), sigma = -1)), "kernel", "`sigma` must be"),
    list("kandu: rbf kernel edited to a width whose square underflows", function()
      kandu(x, y, kernel = edited(rbf_kernel(1), sigma = 1e-300)), "kernel", "`sigma` must be"),
    list("kernel_matrix: rbf kernel edited to sigma NA", function()
      kernel_matrix(x, kernel = edited(rbf_kernel(1), sigma = NA_real_)), "kernel", "`sigma` must be"),
    list("kandu: poly kernel edited to degree 0", function()
      kandu(x, y, kernel = edited(poly_kernel(2), degree = 0L)), "kernel", "`degree` must be"),
    list("kernel_matrix: poly kernel edited to offset Inf", function()
      kernel_matrix(x, kernel = edited(poly_kernel(2), offset = Inf)), "kernel", "`offset` must be"),
    list("kandu: kernel without a type", function()
      kandu(x, y, kernel = structure(list(sigma = 1), class = "kandu_kernel")), "kernel",
      "must be made by rbf_kernel()"),
    # predict.lm()'s arguments, and broom's, say what to use instead
    list("predict: se.fit", function() predict(ffit, t$d, se.fit = TRUE), "se.fit",
         "interval = \"prediction\" of a calibrated fit"),
    list("predict: interval confidence", function() predict(ffit, t$d, interval = "confidence"),
         "interval", "no standard errors"),
    list("predict: type", function() predict(fit, x, type = "link"), "type", "scale of y"),
    list("predict: na.action", function() predict(ffit, t$d, na.action = na.omit), "na.action",
         "na.omit(newdata)"),
    list("augment: se_fit", function() kandu:::augment.kandu(ffit, newdata = t$d, se_fit = TRUE),
         "se_fit", "no standard errors"),
    list("augment: interval confidence", function() {
      kandu:::augment.kandu(ffit, newdata = t$d, interval = "confidence")
    }, "interval", "no standard errors")
  )
  expect_refusals(cases)
  # a kernel object as its constructor makes it is used as it is
  expect_identical(kernel_matrix(x, kernel = edited(poly_kernel(2), degree = 3L)),
                   kernel_matrix(x, kernel = poly_kernel(3)))
})

test_that("features without columns and targets of extreme scale are refused, naming the argument", {
  t <- bad_input_data()
  big <- replace(rep(1, 8), 3, .Machine$double.xmax)
  huge <- replace(rep(1, 8), 3, 1e306)
  dw <- transform(t$d, w = big)
  rownames(dw) <- paste0("r", 1:8)
  # name, call, the argument named, a part of the message
  cases <- list(
    list("no feature columns, rbf width from the data", function() kandu(t$x[, 0], t$y),
         "x", "at least one column"),
    list("sigma_est on no columns", function() sigma_est(t$x[, 0]), "x", "at least one column"),
    list("kandu_tune on no columns, default sigma grid", function() kandu_tune(
      t$x[, 0], t$y, C = 1, eps = 5, folds = 2L, refit = FALSE), "x", "at least one column"),
    # Kernels that need no width would otherwise fit the intercept alone.
    list("no feature columns, linear kernel", function() kandu(t$x[, 0], t$y, kernel = "linear"),
         "x", "at least one column (feature)"),
    list("no feature columns, polynomial kernel", function()
      kandu(t$x[, 0], t$y, kernel = poly_kernel(2)), "x", "at least one column (feature)"),
    list("no feature columns, rbf width given", function()
      kandu(t$x[, 0], t$y, kernel = rbf_kernel(1)), "x", "at least one column (feature)",
      "to estimate a kernel width"),
    list("kandu_divide on no columns, linear kernel", function()
      kandu_divide(t$x[, 0], t$y, k = 2, kernel = "linear"), "x", "at least one column (feature)"),
    list("targets near the smallest double", function() kandu(t$x, t$y * 1e-300),
         "C", "is 0 for these targets"),
    list("features near the largest double, unscaled", function() kandu(t$x * 1e300, t$y,
      scale = FALSE), "x", "distances too large"),
    list("a cost whose boxes no scaling of y brings above the solver's margins",
         function() kandu(t$x, t$y, C = 1e-300), "C", "give a larger `C`"),
    list("the same through the tuner", function() kandu_tune(
      t$x, t$y, C = c(1e-300, 1), eps = 5, folds = 2L, refit = FALSE), "C", "give a larger `C`"),
    list("a kernel matrix near the largest double, C = \"auto\"", function() kandu_fit_kernel(
      kernel_matrix(t$x, kernel = rbf_kernel(1)) * 1e300, t$y), "C",
      "divide the kernel matrix by a constant"),
    list("a weight near the smallest double", function() kandu(
      t$x, t$y, weights = c(1e-300, rep(1, 7))), "weights", "weights within about 1e150"),
    # Weights so large that C = "auto"'s weighted mean of y or a box
    # 100 C w_i / y_i overflows name the weights and their row, not `C`.
    list("a weight of the largest double", function() kandu(t$x, t$y, weights = big),
         "weights", "overflows (at row 3: 1.798e+308)", "`C` ="),
    list("the same from a formula", function() kandu(y ~ a + b, data = dw, weights = w),
         "weights", "(at row \"r3\": 1.798e+308); keep the weights below about"),
    list("the same with a number for C", function() kandu(t$x, t$y, C = 1, weights = big),
         "weights", "too large to be averaged"),
    list("the same through the tuner", function() kandu_tune(
      t$x, t$y, C = c(1, 2), eps = 5, folds = 2L, refit = FALSE, weights = big), "weights",
      "too large to be averaged"),
    list("the same from a formula through the tuner", function() kandu_tune(
      y ~ a + b, data = dw, weights = w, folds = 2L), "weights", "at row \"r3\""),
    list("the same through kandu_divide()", function() kandu_divide(
      t$x, t$y, k = 2, weights = big), "weights", "too large to be averaged"),
    list("the same from a formula through kandu_divide()", function() kandu_divide(
      y ~ a + b, data = dw, weights = w, k = 2), "weights", "at row \"r3\""),
    list("the same through kandu_caret()", function() kandu_caret()$fit(
      t$x, t$y, wts = big, param = data.frame(C = 1, eps = 5, sigma = 1)), "weights",
      "at row 3"),
    list("a weight whose box overflows with the C given", function() kandu(
      t$x, t$y, C = 100, weights = huge), "weights",
      "at row 3 the weight 1e+306 makes it overflow with C = 100"),
    list("the same with a row of weight 0 before it", function() kandu(
      t$x, t$y, C = 100, weights = replace(huge, 1, 0)), "weights", "at row 3 the weight"),
    list("the same from a formula", function() kandu(
      y ~ a + b, data = transform(dw, w = huge), weights = w, C = 100), "weights",
      "at row \"r3\" the weight 1e+306"),
    list("the same through the tuner's grid", function() kandu_tune(
      t$x, t$y, C = c(1, 100), eps = 5, folds = 2L, refit = FALSE, weights = huge), "weights",
      "overflow with C = 100"),
    list("the same through kandu_divide()", function() kandu_divide(
      t$x, t$y, k = 2, C = 100, weights = huge), "weights", "rescale the weights"),
    list("the same through kandu_caret()", function() kandu_caret()$fit(
      t$x, t$y, wts = huge, param = data.frame(C = 100, eps = 5, sigma = 1)), "weights",
      "keep that row's weight below"),
    list("the same on a kernel matrix", function() kandu_fit_kernel(
      kernel_matrix(t$x, kernel = rbf_kernel(1)), t$y, C = 100, weights = huge), "weights",
      "at row 3 the weight"),
    # C = "auto" is divided by the mean weight: boxes made tiny by one large
    # weight are the weights' doing, not the kernel's.
    list("one weight far above the others, C = \"auto\"", function() kandu(
      t$x, t$y, weights = huge), "weights", "weights within about 1e150",
      "divide the kernel matrix")
  )
  expect_refusals(cases)
})

test_that("fits from a formula name the formula and its response, not the `x` and `y` never given", {
  t <- bad_input_data()
  # The response is `price`: a message naming `y` names nothing the caller wrote.
  d <- data.frame(price = t$y, a = t$x[, "a"], b = t$x[, "b"])
  # Row 2 is dropped by na.omit: the bad value sits at data row 6, the
  # model frame's fifth row.
  d_na <- transform(d, a = replace(a, 2, NA), price = replace(price, 6, 0))
  # name, call, the argument named, a part of the message, a part it must not hold
  cases <- list(
    list("kandu: response 0 after a dropped row", function() kandu(price ~ a + b, data = d_na),
         "formula", "the response `price` of `formula` must be finite and > 0", "`y`"),
    list("kandu: the row is the data's", function() kandu(price ~ a + b, data = d_na),
         "formula", "(first at row \"6\": 0)"),
    list("kandu_tune: response 0", function() kandu_tune(price ~ a + b, data = d_na),
         "formula", "the response `price` of `formula`", "`y`"),
    list("kandu_divide: response 0", function() kandu_divide(price ~ a + b, data = d_na, k = 2),
         "formula", "the response `price` of `formula`", "`y`"),
    list("kandu: one row", function() kandu(price ~ a + b, data = d[1, ]), "formula",
         "the response `price` of `formula` must have at least 2 values", "`y`"),
    list("kandu: Inf feature", function() kandu(price ~ a + b, data = transform(d, b = replace(b, 3, Inf))),
         "data", "`data` gives 1 row with a feature that is NA, NaN or Inf (first at row \"3\", column `b`", "`x`"),
    list("kandu_tune: NA feature kept by na.pass", function()
      kandu_tune(price ~ a + b, data = transform(d, b = replace(b, 3, NA)), na.action = na.pass),
      "data", "`data` gives 1 row with a feature that is NA, NaN or Inf (first at row \"3\", column `b`", "`x`"),
    list("kandu_divide: Inf feature", function()
      kandu_divide(price ~ a + b, data = transform(d, b = replace(b, 3, Inf)), k = 2),
      "data", "`data` gives 1 row with a feature that is NA, NaN or Inf (first at row \"3\", column `b`", "`x`"),
    list("kandu: features near the largest double, unscaled", function()
      kandu(price ~ a + b, data = transform(d, a = a * 1e300, b = b * 1e300), scale = FALSE),
      "formula", "the feature matrix of `formula` has distances too large", "`x`"),
    list("kandu: targets near the largest double, C = \"auto\"", function()
      kandu(price ~ a + b, data = transform(d, price = price * 1e300)),
      "C", "rescale the response `price` of `formula`", "`y`"),
    # Matrix fits keep naming `x` and `y`, also after a formula fit failed.
    list("kandu on a matrix: y 0", function() kandu(t$x, replace(t$y, 6, 0)), "y",
         "`y` must be finite and > 0 (the tube is relative to y): 1 of 8 values is not (first at row 6: 0)"),
    list("kandu on a matrix: Inf feature", function() kandu(replace(t$x, 3, Inf), t$y), "x",
         "`x` must be finite")
  )
  expect_refusals(cases)
  # The constant-column warning, through every formula door; a matrix fit
  # names `x`.
  dk <- transform(d, k = 1)
  calls <- list(kandu = function() kandu(price ~ ., data = dk, kernel = rbf_kernel(1)),
                tune = function() kandu_tune(price ~ ., data = dk, C = 1, eps = 5, sigma = 1,
                                             folds = 2L, repeats = 1L),
                divide = function() kandu_divide(price ~ ., data = dk, k = 2),
                matrix = function() kandu(as.matrix(dk[c("a", "b", "k")]), dk$price))
  for (nm in names(calls)) {
    msgs <- character(0)
    withCallingHandlers(calls[[nm]](), kandu_warning_constant_column = function(w) {
      msgs <<- c(msgs, conditionMessage(w))
      invokeRestart("muffleWarning")
    }, kandu_warning = function(w) invokeRestart("muffleWarning"))
    expect_length(msgs, 1L)
    want <- if (nm == "matrix") "`x` has 1 constant column, left unscaled: `k`" else
      "the feature matrix of `formula` has 1 constant column, left unscaled: `k`"
    expect_identical(msgs, want, label = nm)
  }
})

test_that("predictions that overflow are refused, not returned as NaN or Inf", {
  t <- bad_input_data()
  pfit <- kandu(t$x, t$y, kernel = poly_kernel(degree = 3))
  ffit <- kandu(y ~ a + b, data = t$d, kernel = poly_kernel(degree = 2))
  kfit <- kandu_fit_kernel(kernel_matrix(t$x, kernel = rbf_kernel(1)), t$y)
  cases <- list(
    list("poly kernel, rows near 1e300", function() predict(pfit, t$x * 1e300), "newdata",
         "prediction is not finite"),
    list("poly kernel, rows near 1e154", function() predict(pfit, t$x[1:2, ] * 1e154),
         "newdata", "overflows on features of this magnitude"),
    list("formula fit, one row of 1e300", function() predict(ffit, data.frame(a = 1e300, b = 1)),
         "newdata", "prediction is not finite"),
    list("poly kernel, intervals", function() predict(
      kandu_calibrate(pfit, t$x, t$y * 1.02), t$x * 1e300, interval = "prediction"), "newdata",
      "prediction is not finite"),
    list("kernel matrix near the largest double", function() predict(
      kfit, matrix(c(1.7e308, -1.7e308), 2, 8)), "newdata", "prediction is not finite")
  )
  expect_refusals(cases)
  # Missing features still give NA, and finite rows their predictions.
  p <- predict(pfit, rbind(t$x[1, ], c(NA, 1)))
  expect_true(is.finite(p[1]) && is.na(p[2]))
  expect_identical(unname(p[1]), unname(fitted(pfit)[1]))
})

test_that("methods of fits, tuning results and local models refuse bad arguments, naming them", {
  d <- api_toy_data(80, seed = 5)
  train <- d[1:50, ]
  cal <- d[51:80, ]
  fit <- kandu(y ~ x1 + x2, data = train)
  calibrated <- kandu_calibrate(fit, cal)
  set.seed(2)
  tuned <- suppressMessages(kandu_tune(y ~ x1 + x2, data = train, C = "auto", eps = c(2, 5),
                                       folds = 3))
  set.seed(2)
  bare <- suppressMessages(kandu_tune(y ~ x1 + x2, data = train, C = "auto", eps = c(2, 5),
                                      folds = 3, refit = FALSE))
  set.seed(3)
  loc <- kandu_divide(y ~ x1 + x2, data = train, k = 2)
  set.seed(3)
  traced <- kandu_divide(y ~ x1 + x2, data = train, k = 2,
                         control = kandu_control(trace = TRUE))
  set.seed(3)
  mloc <- kandu_divide(as.matrix(train[c("x1", "x2")]), train$y, k = 2)
  loc_cal <- kandu_calibrate(loc, cal)
  mfit <- kandu(as.matrix(train[c("x1", "x2")]), train$y)
  # A model as caret's train() fits it, its call naming the model's own variables.
  cfit <- kandu_caret()$fit(as.matrix(train[c("x1", "x2")]), train$y, wts = NULL,
                            param = data.frame(C = 1, eps = 5, sigma = 1))
  cfit_factor <- kandu_caret()$fit(cbind(as.matrix(train[c("x1", "x2")]), gb = rep(0:1, 25)),
                                   train$y, wts = NULL, param = data.frame(C = 1, eps = 5, sigma = 1))
  kfit <- kandu_fit_kernel(kernel_matrix(as.matrix(train[c("x1", "x2")]), kernel = rbf_kernel(1)),
                           train$y)
  Kt <- kernel_matrix(as.matrix(cal[c("x1", "x2")]), as.matrix(train[c("x1", "x2")]),
                      kernel = rbf_kernel(1))
  path <- tempfile(fileext = ".pdf")
  grDevices::pdf(path)
  on.exit({
    grDevices::dev.off()
    unlink(path)
  })
  # A vector named like the response, and as long as the calibration rows,
  # where the formula was written: calibration rows without the response
  # must not be scored against it.
  y <- rep(3, nrow(cal))
  # name, call, the argument named, a part of the message, a message part it must not hold
  cases <- list(
    list("kandu_calibrate: calibration rows without the response", function()
      kandu_calibrate(fit, cal[c("x1", "x2")]), "newdata",
      "lacks the variable `y` of the response"),
    list("kandu_calibrate: a calibration target given as y that is not positive", function()
      kandu_calibrate(fit, cal, y = replace(cal$y, 2, 0)), "y", "(first at row 2: 0)"),
    list("kandu_calibrate: weights for the calibration rows", function()
      kandu_calibrate(fit, cal, weights = rep(1, nrow(cal))), "weights",
      "calibration rows take no weights"),
    list("kandu_calibrate: data for newdata", function() kandu_calibrate(fit, data = cal),
         "data", "did you mean `newdata`?"),
    list("kandu_calibrate of a local model: calibration rows without the response", function()
      kandu_calibrate(loc, cal[c("x1", "x2")]), "newdata",
      "lacks the variable `y` of the response"),
    # A fit from a matrix has no formula: its calibration targets are `y`.
    list("kandu_calibrate of a matrix fit without y", function()
      kandu_calibrate(mfit, as.matrix(cal[c("x1", "x2")])), "y",
      "a fit from a matrix takes them as `y`", "formula"),
    list("kandu_calibrate of a local model on a matrix without y", function()
      kandu_calibrate(mloc, as.matrix(cal[c("x1", "x2")])), "y",
      "a fit from a matrix takes them as `y`", "formula"),
    list("kandu_calibrate of a kernel matrix fit without y", function()
      kandu_calibrate(kfit, kernel_matrix(as.matrix(cal[c("x1", "x2")]),
                                          as.matrix(train[c("x1", "x2")]), rbf_kernel(1))),
      "y", "a fit from a kernel matrix takes them as `y`", "formula"),
    # Bad targets are refused by kandu()'s rule, naming the first of them.
    list("kandu_calibrate: y with NA at row 3", function()
      kandu_calibrate(fit, cal, y = replace(cal$y, 3, NA)), "y",
      "`y` must be finite and > 0 (the tube is relative to y): 1 of 30 values is not (first at row 3: NA)"),
    list("kandu_calibrate: y 0 and negative", function()
      kandu_calibrate(mfit, as.matrix(cal[c("x1", "x2")]), y = replace(cal$y, c(5, 9), c(0, -2))),
      "y", "2 of 30 values are not (first at row 5: 0)"),
    list("kandu_calibrate: the response in newdata with NA", function()
      kandu_calibrate(fit, transform(cal, y = replace(y, 4, NA))), "newdata",
      "the response `y` of the fit's formula in `newdata` must be finite and > 0 (the tube is relative to y): 1 of 30 values is not (first at row \"54\": NA)"),
    list("kandu_calibrate: y a list", function() kandu_calibrate(fit, cal, y = as.list(cal$y)),
         "y", "`y` must be a numeric vector, not a list of length 30"),
    list("kandu_calibrate: y a two-column matrix", function()
      kandu_calibrate(fit, cal, y = cbind(cal$y, cal$y)), "y",
      "`y` must be a numeric vector, not a 30 x 2 numeric matrix"),
    list("kandu: more calibration folds than rows", function()
      kandu(y ~ x1 + x2, data = train[1:8, ],
            control = kandu_control(calibration = "cv", calibration_folds = 10)),
      "calibration_folds", "more than the 8 rows", "`C`"),
    list("kandu on a matrix with C given: more calibration folds than rows", function()
      kandu(as.matrix(train[1:30, c("x1", "x2")]), train$y[1:30], C = 1,
            control = kandu_control(calibration = "cv", calibration_folds = 40)),
      "calibration_folds", "use at most 30 folds", "at least 2 values"),
    list("kandu_divide: more calibration folds than a part's rows", function() {
      set.seed(4)
      kandu_divide(y ~ x1 + x2, data = train[1:20, ], k = 5, partition = "random",
                   control = kandu_control(calibration = "cv", calibration_folds = 5))
    }, "calibration_folds", "is more than the 4 rows"),
    # Each call says which rows the folds must fit in, and what to change.
    list("kandu_divide: more calibration folds than a part's rows, the advice", function() {
      set.seed(4)
      kandu_divide(y ~ x1 + x2, data = train[1:20, ], k = 5, partition = "random",
                   control = kandu_control(calibration = "cv", calibration_folds = 5))
    }, "calibration_folds",
    "the 4 rows of kandu_divide()'s smallest part (each part calibrates by CV+ on its own rows): each fold needs a row; use at most 4 folds, or divide into fewer (larger) parts"),
    list("kandu_divide: more calibration folds than its rows", function()
      kandu_divide(y ~ x1 + x2, data = train, k = 2,
                   control = kandu_control(calibration = "cv", calibration_folds = 51)),
      "calibration_folds",
      "more than the 50 rows being divided: each fold needs a row; use at most as many folds as the smallest part has rows"),
    list("kandu_divide, exact: more calibration folds than rows", function()
      kandu_divide(y ~ x1 + x2, data = train, k = 2, mode = "exact",
                   control = kandu_control(calibration = "cv", calibration_folds = 51)),
      "calibration_folds", "more than the 50 rows being fitted: each fold needs a row; use at most 50 folds",
      "part"),
    list("kandu_tune: more calibration folds than the refit's rows", function()
      kandu_tune(y ~ x1 + x2, data = train, C = "auto", eps = 5, folds = 3,
                 control = kandu_control(calibration = "cv", calibration_folds = 51)),
      "calibration_folds", "more than the 50 rows of kandu_tune()'s refit: each fold needs a row; use at most 50 folds",
      "part"),
    list("kandu: more calibration folds than rows, the advice", function()
      kandu(y ~ x1 + x2, data = train,
            control = kandu_control(calibration = "cv", calibration_folds = 51)),
      "calibration_folds", "use at most 50 folds", "kandu_divide()"),
    list("kandu: calibration folds that leave one training row", function()
      kandu(y ~ x1 + x2, data = train[1:3, ], C = 1,
            control = kandu_control(calibration = "cv", calibration_folds = 2)),
      "calibration_folds", "fewer than 2 training rows per fold on the 3 rows being fitted; use 3 folds"),
    # A model of caret's train() from a formula with a factor has the
    # factor's indicator columns: new rows are coded by the train() result.
    list("predict of a model fitted by caret's train(), newdata with a factor", function()
      predict(cfit_factor, transform(cal, g = factor(rep(c("a", "b"), 15)))), "newdata",
      "fitted by caret's train() on the columns its formula made (a train() result's `finalModel`): call predict() on the train() result",
      "formula method"),
    # `x` and `y` here are not caret's rows (y is a vector of the calibration
    # rows' length): the call of caret's model must not be evaluated on them.
    list("update of a model fitted by caret's train()", function() update(cfit, C = 2),
         "object", "fitted by caret's train() (a train() result's `finalModel`)"),
    list("update of a model fitted by caret's train(), its rows given", function()
      update(cfit, x = as.matrix(train[c("x1", "x2")]), y = train$y), "object",
      "the arguments `kernel`, `C`, `eps`, `weights` of its call", "`x`"),
    list("residuals: unknown type", function() residuals(fit, type = "pearson"), "type",
         "must be one of"),
    list("residuals: partial type", function() residuals(fit, type = "perc"), "type",
         "not \"perc\""),
    list("residuals of a tuning result: unknown type", function()
      residuals(tuned, type = "pearson"), "type", "must be one of"),
    list("residuals of a local model: unknown type", function()
      residuals(loc, type = "pearson"), "type", "must be one of"),
    list("plot intervals: newdata of 0 rows", function() plot(calibrated, newdata = cal[0, ]),
         "newdata", "has no rows"),
    list("plot intervals: no row with a prediction", function()
      plot(calibrated, newdata = transform(cal[1:3, ], x1 = NA_real_)), "newdata",
      "no row with a prediction > 0"),
    list("plot of a tuning result: which", function() plot(tuned, which = 1), "which",
         "plot(x$fit, which = )"),
    # Misspelt arguments of plot() are refused, not drawn with a warning
    # per view that they are no graphical parameters.
    list("plot of a fit: which misspelt", function() plot(fit, whihc = 1), "whihc",
         "unknown argument: `whihc`; did you mean `which`?"),
    list("plot of a local model: level misspelt", function() plot(loc, levl = 0.5), "levl",
         "did you mean `level`?"),
    list("plot of a tuning result: metric misspelt", function() plot(tuned, metirc = "rmse"),
         "metirc", "did you mean `metric`?"),
    list("plot of a fit: ask not a flag", function() plot(fit, ask = NA), "ask",
         "`ask` must be TRUE or FALSE, not NA"),
    list("plot of a local model: ask a string", function() plot(loc, ask = "yes"), "ask",
         "not \"yes\""),
    list("model.frame of a tuning result without refit", function() model.frame(bare),
         "object", "refit = TRUE"),
    list("model.matrix of a tuning result without refit", function() model.matrix(bare),
         "object", "refit = TRUE"),
    list("formula of a tuning result without refit", function() formula(bare), "object",
         "refit = TRUE"),
    list("formula of a local model on a matrix", function() formula(mloc), "x",
         "not fitted with a formula"),
    list("model.matrix of a local model on a matrix", function() model.matrix(mloc),
         "formula", "keeps no copy of its training data"),
    list("plot of a local model: which = 3, parts traced", function() plot(traced, which = 3),
         "which", "draw a part's convergence with plot(x$parts[[j]], which = 3)",
         "fit with control"),
    list("plot of a local model: which = 3, no trace", function() plot(loc, which = 1:3),
         "which", "not available for a local model"),
    list("predict of a local model: parts and intervals", function()
      predict(loc_cal, cal[1:3, ], type = "part", interval = "prediction"), "type",
      "has no interval"),
    # One row of a kernel matrix taken as K[i, ] lost its matrix shape.
    list("predict of a kernel fit: one kernel row as a vector", function()
      predict(kfit, Kt[1, ]), "newdata", "keep the matrix shape, e.g. K[2, , drop = FALSE]"),
    list("predict of a kernel fit: a vector of the support vectors' columns", function()
      predict(kfit, Kt[1, kfit$sv_index]), "newdata", "K[2, , drop = FALSE]"),
    list("predict of a kernel fit: a vector of another length", function()
      predict(kfit, Kt[1, 1:3]), "newdata", "not a numeric vector of length 3", "drop = FALSE"),
    list("kandu_calibrate of a kernel fit: one kernel row as a vector", function()
      kandu_calibrate(kfit, Kt[1, ], y = 3), "newdata", "K[2, , drop = FALSE]"),
    list("augment of a kernel fit: one kernel row as a vector", function()
      generics::augment(kfit, newdata = Kt[1, ]), "newdata", "K[2, , drop = FALSE]"),
    # A kernel fit has no CV+: the advice is its own calibration.
    list("predict of an uncalibrated kernel fit with an interval", function()
      predict(kfit, Kt, interval = "prediction"), "interval",
      "needs a calibrated fit: call kandu_calibrate(fit, K_new, y_new)", "calibration = \"cv\""),
    list("augment of an uncalibrated kernel fit with an interval", function()
      generics::augment(kfit, newdata = Kt, interval = "prediction"), "interval",
      "kandu_calibrate(fit, K_new, y_new)", "calibration = \"cv\"")
  )
  expect_refusals(cases)
  # Targets as kandu() takes them: a one-column matrix or data frame is its
  # column, and calibrates as the vector does.
  by_vector <- kandu_calibrate(fit, cal, y = cal$y)$conformal
  expect_identical(kandu_calibrate(fit, cal, y = matrix(cal$y))$conformal, by_vector)
  expect_identical(kandu_calibrate(fit, cal, y = data.frame(t = cal$y))$conformal, by_vector)
  expect_identical(calibrated$conformal, by_vector)
  expect_error(model.frame(bare), class = "kandu_error_no_refit")
  # The arguments that conflicted each work on their own.
  expect_identical(predict(loc_cal, cal[1:3, ], type = "part"),
                   predict(loc, cal[1:3, ], type = "part"))
  expect_s3_class(predict(loc_cal, cal[1:3, ], interval = "prediction"), "data.frame")
})

test_that("inputs of other shapes and classes are refused by their shape and class", {
  t <- bad_input_data()
  x <- t$x
  y <- t$y
  fit <- kandu(x, y, kernel = rbf_kernel(1))
  cases <- list(
    list("kandu: 3-d array x", function() kandu(array(x, c(8, 2, 1)), y), "x",
         "not a 8 x 2 x 1 numeric array", "vector"),
    list("kandu: Date y", function() kandu(x, as.Date("2020-01-01") + 1:8), "y",
         "not a Date vector of length 8"),
    list("kandu: weights a one-dimensional array of the wrong length", function()
      kandu(x, y, weights = array(1, 9)), "weights", "not a 9 numeric array")
  )
  # A sparse or dense Matrix in place of a matrix: the conversion to use.
  if (requireNamespace("Matrix", quietly = TRUE)) {
    sp <- Matrix::Matrix(x, sparse = TRUE)
    de <- Matrix::Matrix(x, sparse = FALSE)
    cases <- c(cases, list(
      list("kandu: dgCMatrix x", function() kandu(sp, y), "x",
           "not a 8 x 2 dgCMatrix object; convert it with as.matrix()"),
      list("kandu_tune: dgCMatrix x", function() kandu_tune(sp, y), "x", "as.matrix()"),
      list("sigma_est: dgeMatrix x", function() sigma_est(de), "x",
           "not a 8 x 2 dgeMatrix object; convert it with as.matrix()"),
      list("predict: dgeMatrix newdata", function() predict(fit, de), "newdata", "as.matrix()")
    ))
  }
  expect_refusals(cases)
})

test_that("objects from another build, edited by hand or not fits are refused by name", {
  set.seed(8)
  n <- 120
  d <- data.frame(a = runif(n), b = runif(n))
  d$y <- exp(1 + d$a - 0.5 * d$b) * exp(rnorm(n, sd = 0.1))
  x <- as.matrix(d[c("a", "b")])
  new <- d[1:5, ]
  fit <- kandu(x, d$y, kernel = rbf_kernel(1))
  cv8 <- kandu(y ~ a + b, data = d, kernel = rbf_kernel(1),
               control = kandu_control(calibration = "cv", calibration_folds = 8))
  tune <- suppressMessages(kandu_tune(y ~ a + b, data = d, C = c(10, 100), eps = c(2, 5),
                                      sigma = 1, folds = 3))
  local <- kandu_divide(y ~ a + b, data = d, k = 2, kernel = rbf_kernel(1))
  exact <- kandu_divide(x, d$y, k = 2, mode = "exact", kernel = rbf_kernel(1))
  edit <- function(obj, f) f(obj)
  pred <- function(obj) {
    formula_fit <- !is.null(obj[["terms"]]) || !is.null(obj[["fit"]][["terms"]])
    function() predict(obj, if (formula_fit) new else x[1:5, ])
  }
  interval <- function(obj) function() predict(obj, new, interval = "prediction")
  msg <- "is not a kandu fit that this kandu can use"
  expect_refusals(list(
    # Fields an older build did not write, or a list that is no fit.
    list("predict: no SV", pred(edit(fit, function(o) {o$SV <- NULL; o})), "object", "`SV`"),
    list("coef: no fields", function() coef(structure(list(a = 1), class = "kandu")),
         "object", msg),
    list("print: no fields", function() print(structure(list(), class = "kandu")), "x", msg),
    list("glance: no fields",
         function() kandu:::glance.kandu(structure(list(), class = "kandu")),
         "x", msg),
    list("tune with class kandu", pred(edit(tune, function(o) {class(o) <- "kandu"; o})),
         "object", msg),
    # Edits that gave other numbers silently.
    list("predict: SV without a column",
         pred(edit(fit, function(o) {o$SV <- o$SV[, 1, drop = FALSE]; o})), "object", "`SV`"),
    list("interval: calibration groups cut short",
         interval(edit(cv8, function(o) {o$conformal$group <- o$conformal$group[-1]; o})),
         "object", "`conformal`"),
    list("interval: difficulties dropped",
         interval(edit(cv8, function(o) {o$conformal$sigma <- NULL; o})), "object", "`conformal`"),
    list("predict: ensemble record dropped", pred(edit(tune, function(o) {o$ensemble <- NULL; o})),
         "object", "`ensemble`"),
    list("nobs: tune without n", function() nobs(edit(tune, function(o) {o$n <- NULL; o})),
         "object", "`n`"),
    list("predict: local centres without a column",
         pred(edit(local, function(o) {o$centres <- o$centres[, 1, drop = FALSE]; o})),
         "object", "`centres`"),
    # Edits that failed deep inside with R's own errors.
    list("predict: coefs cut short", pred(edit(fit, function(o) {o$coefs <- o$coefs[-1]; o})),
         "object", "`sv_index`"),
    list("predict: sigma not a number",
         pred(edit(fit, function(o) {o$kernel$sigma <- "wide"; o})), "object", "`kernel`"),
    list("predict: threads not a number",
         pred(edit(fit, function(o) {o$control$threads <- "many"; o})), "object", "`control`"),
    list("interval: 8 folds without their difficulty map",
         interval(edit(cv8, function(o) {o$conformal$fold_difficulty_model <- NULL; o})),
         "object", "`conformal`"),
    list("predict: local part dropped",
         pred(edit(local, function(o) {o$parts[[1]] <- NULL; o})), "object", "`centre_part`"),
    list("print: exact fit without its division's partition",
         function() print(edit(exact, function(o) {o$divide$partition <- NULL; o})), "x",
         "`divide`"),
    list("summary: no solver record",
         function() summary(edit(fit, function(o) {o$solver$iterations <- NULL; o})), "object",
         "`solver`")
  ))
  err <- expect_error(predict(edit(fit, function(o) {o$SV <- NULL; o}), x),
                      class = "kandu_error_object")
  expect_match(conditionMessage(err), "refit it with this kandu", fixed = TRUE)
  # Fields added by later builds are optional: without them the answers stay.
  kfit <- kandu_fit_kernel(kernel_matrix(x, kernel = rbf_kernel(1)), d$y)
  old_k <- kfit
  old_k$sv_diagonal <- NULL
  K_new <- kernel_matrix(x[1:5, ], x, kernel = rbf_kernel(1))
  expect_identical(predict(old_k, K_new), predict(kfit, K_new))
  five <- kandu(y ~ a + b, data = d, kernel = rbf_kernel(1),
                control = kandu_control(calibration = "cv"))
  old_five <- five
  old_five$conformal$fold_difficulty_model <- NULL
  expect_identical(predict(old_five, new, interval = "prediction"),
                   predict(five, new, interval = "prediction"))
})
