test_that("glance gives one row with the model, the solver and the diagnostics", {
  skip_if_not_installed("generics")
  d <- api_toy_data(40)
  fits <- list(rbf = kandu(y ~ ., data = d, eps = 4),
               poly = kandu(y ~ x1 + x2, data = d, kernel = poly_kernel(3, 2)))
  for (nm in names(fits)) {
    fit <- fits[[nm]]
    g <- generics::glance(fit)
    expect_identical(nrow(g), 1L, label = nm)
    expect_identical(g$nobs, 40L)
    expect_identical(g$n_sv, length(fit$coefs))
    expect_identical(g$C, fit$C)
    expect_true(g$C_auto)
    expect_identical(g$eps, fit$eps)
    expect_identical(g$kernel, nm)
    expect_identical(g$passes, fit$solver$iterations)
    expect_identical(g$mape, fit$diagnostics$mape)
    expect_identical(g$coverage, fit$diagnostics$coverage)
  }
  g <- generics::glance(fits$rbf)
  expect_identical(g$sigma, fits$rbf$kernel$sigma)
  expect_equal(g$gamma, 1 / (2 * g$sigma^2))
  expect_true(is.na(g$degree) && is.na(g$offset))
  g <- generics::glance(fits$poly)
  expect_identical(c(g$degree, g$offset), c(3, 2))
  expect_true(is.na(g$sigma) && is.na(g$gamma))
})

test_that("augment adds fitted values and residuals to training and new rows", {
  skip_if_not_installed("generics")
  d <- api_toy_data(40)
  d$x2[c(4, 9)] <- NA
  for (na in list(na.omit, na.exclude)) {
    fit <- kandu(y ~ x1 + x2, data = d, na.action = na)
    a <- generics::augment(fit, data = d)
    expect_identical(nrow(a), 40L)
    expect_true(all(c("y", "x1", "x2", "grp", ".fitted", ".resid", ".rel_resid", ".in_tube") %in%
                      names(a)))
    expect_true(all(is.na(a$.fitted[c(4, 9)])))
    kept <- setdiff(1:40, c(4, 9))
    expect_identical(a$.fitted[kept], unname(fit$fitted.values))
    expect_identical(a$.resid[kept], d$y[kept] - a$.fitted[kept])
    expect_equal(a$.rel_resid[kept], unname(fit$y - fit$fitted.values) / fit$y)
    expect_identical(mean(a$.in_tube[kept]), fit$diagnostics$coverage)
    # without data, the model frame: the kept rows only
    m <- generics::augment(fit)
    expect_identical(nrow(m), 38L)
    expect_identical(m$.fitted, unname(fit$fitted.values))
  }
  err <- expect_error(generics::augment(fit, data = d[1:10, ]), class = "kandu_error_argument")
  expect_match(conditionMessage(err), "38 rows", fixed = TRUE)
  # new rows: residuals only where the response is there
  new <- api_toy_data(10, seed = 2)
  a <- generics::augment(fit, newdata = new)
  expect_identical(a$.fitted, unname(predict(fit, new)))
  expect_identical(a$.resid, new$y - a$.fitted)
  b <- generics::augment(fit, newdata = new[c("x1", "x2")])
  expect_identical(b$.fitted, a$.fitted)
  expect_false(any(c(".resid", ".rel_resid", ".in_tube") %in% names(b)))
  # a matrix fit: the target and its fit
  mfit <- kandu(as.matrix(d[-c(4, 9), c("x1", "x2")]), d$y[-c(4, 9)])
  m <- generics::augment(mfit)
  expect_identical(names(m), c("y", ".fitted", ".resid", ".rel_resid", ".in_tube"))
  expect_error(generics::augment(mfit, new_data = d), "unknown argument", fixed = TRUE)
  # row names that carry information are kept in a column
  cars <- generics::augment(kandu(mpg ~ wt, data = mtcars), data = mtcars)
  expect_identical(cars$.rownames, rownames(mtcars))
})

test_that("augment names the columns of new rows given without names as predict reads them", {
  skip_if_not_installed("generics")
  t <- api_toy_xy(40)
  X <- t$x
  new <- unname(api_toy_xy(6, seed = 2)$x)
  named <- kandu(X, t$y)
  unnamed <- kandu(unname(X), t$y)
  one <- kandu(X[, "x1", drop = FALSE], t$y)
  K <- kernel_matrix(X, kernel = rbf_kernel(1))
  kfit <- kandu_fit_kernel(K, t$y)
  # fit, new rows, the columns augment must give them, rows
  cases <- list(
    list("named fit, unnamed matrix", named, new, c("x1", "x2"), 6L),
    list("unnamed fit, unnamed matrix", unnamed, new, c("V1", "V2"), 6L),
    list("named fit, unnamed vector row", named, new[1, ], c("x1", "x2"), 1L),
    list("unnamed fit, unnamed vector row", unnamed, new[1, ], c("V1", "V2"), 1L),
    list("one-column fit, a vector of rows", one, new[, 1], "x1", 6L),
    list("one-column fit, a matrix", one, new[, 1, drop = FALSE], "x1", 6L),
    list("kernel fit, kernel with all training rows", kfit, unname(K[1:3, ]),
         paste0("K", 1:40), 3L),
    list("kernel fit, kernel with the support vectors", kfit, unname(K[1:3, kfit$sv_index]),
         paste0("K", kfit$sv_index), 3L)
  )
  for (cs in cases) {
    a <- generics::augment(cs[[2]], newdata = cs[[3]])
    expect_identical(names(a), c(cs[[4]], ".fitted"), label = cs[[1]])
    expect_identical(nrow(a), cs[[5]], label = cs[[1]])
    expect_identical(a$.fitted, unname(predict(cs[[2]], cs[[3]])), label = cs[[1]])
    # the values of the new rows, not their names
    expect_identical(unname(as.matrix(a[seq_along(cs[[4]])])),
                     unname(matrix(cs[[3]], nrow = cs[[5]])), label = cs[[1]])
  }
  # Names given are kept; only the missing ones are filled in.
  part <- new
  colnames(part) <- c("x1", "")
  expect_identical(names(generics::augment(unnamed, newdata = part)), c("x1", "V2", ".fitted"))
})

test_that("tidy gives one row per support vector, and the grid of a tuning result", {
  skip_if_not_installed("generics")
  d <- api_toy_data(40)
  fit <- kandu(y ~ ., data = d, eps = 2)
  td <- generics::tidy(fit)
  expect_identical(td$row, fit$sv_index)
  expect_identical(td$name, rownames(d)[fit$sv_index])
  expect_identical(td$coefficient, unname(fit$coefs))
  expect_identical(td$alpha - td$alpha_star, td$coefficient)
  expect_identical(sum(td$at_bound), summary(fit)$n_sv_bound)
  set.seed(3)
  tuned <- kandu_tune(y ~ x1 + x2, data = d, C = kandu:::auto_cost(d$y) * c(0.3, 3),
                      eps = c(2, 5), sigma = c(0.5, 1), folds = 3)
  tg <- generics::tidy(tuned)
  expect_identical(nrow(tg), nrow(tuned$results))
  expect_identical(sum(tg$best), 1L)
  b <- tg[tg$best, ]
  expect_identical(c(b$sigma, b$eps, b$C), c(tuned$best$sigma, tuned$best$eps, tuned$best$C))
})

test_that("glance and augment of a tuning result describe its average and predict with it", {
  skip_if_not_installed("generics")
  d <- api_toy_data(60, seed = 21L)
  set.seed(5)
  tuned <- suppressMessages(kandu_tune(y ~ x1 + x2, data = d, eps = c(2, 5),
                                       sigma = c(0.5, 1, 2), folds = 3))
  m <- tuned$ensemble$members
  skip_if(nrow(m) < 2L || length(unique(m$eps)) < 2L, "the average holds one tube")
  g <- generics::glance(tuned)
  expect_identical(nrow(g), 1L)
  expect_identical(g$members, nrow(m))
  expect_identical(g$points, nrow(tuned$results))
  expect_identical(c(g$sigma, g$eps, g$C, g$mape), c(m$sigma[1], m$eps[1], m$C[1], m$mape[1]))
  expect_identical(g$gain, tuned$ensemble$gain)
  # Training rows: the average's fitted values and residuals, and no tube
  # flag for an average of two tubes.
  a <- generics::augment(tuned)
  expect_equal(a$.fitted, unname(fitted(tuned)))
  expect_equal(a$.resid, unname(residuals(tuned)))
  expect_false(".in_tube" %in% names(a))
  new <- api_toy_data(9, seed = 22L)
  an <- generics::augment(tuned, newdata = new, interval = "prediction", conf.level = 0.8)
  p <- predict(tuned, new, interval = "prediction", level = 0.8)
  expect_identical(an$.fitted, unname(predict(tuned, new)))
  expect_identical(an$.lower, p$lwr)
  expect_identical(an$.upper, p$upr)
  expect_identical(an$.resid, new$y - an$.fitted)
  expect_error(generics::augment(tuned, newdata = new, level = 0.8), "unknown argument",
               class = "kandu_error_argument")
  # A single point keeps its tube flag.
  set.seed(5)
  one <- suppressMessages(kandu_tune(y ~ x1 + x2, data = d, eps = c(2, 5), sigma = c(0.5, 1, 2),
                                     folds = 3, rule = "anchored"))
  expect_identical(generics::glance(one)$members, 1L)
  expect_true(is.na(generics::glance(one)$gain))
  expect_identical(generics::augment(one)$.in_tube,
                   unname(abs(d$y - fitted(one)) <= d$y * one$best$eps / 100))
})

test_that("the tidiers are registered when generics loads, without importing it", {
  skip_if_not_installed("generics")
  expect_false(any(c("generics", "broom") %in% names(getNamespaceImports("kandu"))))
  script <- c(
    "library(kandu)",
    "stopifnot(!isNamespaceLoaded('generics'))",
    "fit <- kandu(mpg ~ wt + hp, data = mtcars)",
    "g <- generics::glance(fit)",
    "stopifnot(nrow(g) == 1L, g$nobs == 32L)",
    "cat('ok\\n')"
  )
  file <- tempfile(fileext = ".R")
  on.exit(unlink(file))
  writeLines(script, file)
  out <- system2(file.path(R.home("bin"), "Rscript"), file, stdout = TRUE, stderr = TRUE,
                 env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  expect_identical(tail(out, 1), "ok")
})
