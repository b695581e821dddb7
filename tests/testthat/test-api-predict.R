test_that("predict on the training rows equals the fitted values", {
  d <- api_toy_data(60)
  fit <- kandu(y ~ ., data = d)
  expect_equal(predict(fit, d), fitted(fit), tolerance = 1e-12)
  expect_identical(predict(fit), fitted(fit))
  # in a different row order, the values follow the rows
  idx <- c(5, 1, 60, 2)
  expect_equal(unname(predict(fit, d[idx, ])), unname(fitted(fit)[idx]), tolerance = 1e-12)
  t <- api_toy_xy(60)
  mfit <- kandu(t$x, t$y)
  expect_equal(predict(mfit, t$x), fitted(mfit), tolerance = 1e-12)
})

test_that("rows with missing values in newdata predict NA and leave the others alone", {
  d <- api_toy_data(50)
  fit <- kandu(y ~ ., data = d)
  new <- d[1:6, ]
  new$x1[2] <- NA
  new$grp[4] <- NA
  new$x2[5] <- NaN
  p <- predict(fit, new)
  expect_length(p, 6L)
  expect_identical(unname(is.na(p)), c(FALSE, TRUE, FALSE, TRUE, TRUE, FALSE))
  expect_equal(p[c(1, 3, 6)], predict(fit, d[c(1, 3, 6), ]))
  # the matrix path keeps NA and Inf rows as NA too
  t <- api_toy_xy(50)
  mfit <- kandu(t$x, t$y)
  xm <- t$x[1:4, ]
  xm[2, 1] <- NA
  xm[3, 2] <- Inf
  pm <- predict(mfit, xm)
  expect_identical(unname(is.na(pm)), c(FALSE, TRUE, TRUE, FALSE))
  expect_equal(pm[c(1, 4)], predict(mfit, t$x[c(1, 4), ]))
})

test_that("factor levels are those of training, also for a newdata with fewer levels", {
  d <- api_toy_data(60)
  fit <- kandu(y ~ x1 + grp, data = d)
  one <- d[d$grp == "c", ][1:3, ]
  one$grp <- factor(as.character(one$grp))   # a single level left
  expect_equal(unname(predict(fit, one)),
               unname(predict(fit, d[d$grp == "c", ][1:3, ])), tolerance = 1e-12)
  bad <- d[1:2, ]
  bad$grp <- factor(c("a", "zz"))
  expect_error(predict(fit, bad), class = "kandu_error_argument")
  expect_error(predict(fit, bad), "zz")
  # the message is kandu's, naming the variable and the levels it knows,
  # for factors and character columns, whatever their order of levels
  for (g in list(factor(c("zz", "a"), levels = c("zz", "b", "a")), c("a", "zz"))) {
    bad$grp <- g
    err <- expect_error(predict(fit, bad), class = "kandu_error_argument")
    expect_identical(err$arg, "newdata")
    expect_match(conditionMessage(err),
                 "`newdata` has the level \"zz\" of `grp` that the training rows did not have (they had \"a\", \"b\", \"c\")",
                 fixed = TRUE)
  }
})

test_that("matrix fits match newdata columns by name and check their number", {
  t <- api_toy_xy(40)
  fit <- kandu(t$x, t$y)
  swapped <- t$x[1:5, c("x2", "x1")]
  expect_equal(predict(fit, swapped), predict(fit, t$x[1:5, ]))
  expect_error(predict(fit, t$x[1:5, 1, drop = FALSE]), class = "kandu_error_argument")
  expect_error(predict(fit, unname(t$x[1:5, 1, drop = FALSE])),
               "must have the 2 columns of the training data, not 1", fixed = TRUE)
})

test_that("na.exclude pads fitted values and residuals for dropped rows", {
  d <- api_toy_data(40)
  d$x1[c(3, 10)] <- NA
  fit <- kandu(y ~ x1 + x2, data = d, na.action = na.exclude)
  expect_identical(nobs(fit), 38L)
  expect_length(fitted(fit), 40L)
  expect_identical(unname(which(is.na(fitted(fit)))), c(3L, 10L))
  expect_identical(unname(which(is.na(residuals(fit)))), c(3L, 10L))
  omitted <- kandu(y ~ x1 + x2, data = d)
  expect_length(fitted(omitted), 38L)
})

test_that("a precomputed-kernel fit checks the shape of the new kernel", {
  t <- api_toy_xy(30)
  K <- kernel_matrix(t$x, kernel = rbf_kernel(1))
  fit <- kandu_fit_kernel(K, t$y)
  expect_equal(predict(fit, K), fitted(fit), tolerance = 1e-12)
  expect_error(predict(fit, K[, 1:3]), class = "kandu_error_argument")
  K_na <- K[1:3, ]
  K_na[2, 5] <- NA
  expect_identical(unname(is.na(predict(fit, K_na))), c(FALSE, TRUE, FALSE))
})

test_that("predictions in blocks of rows equal one block", {
  t <- api_toy_xy(40)
  fit <- kandu(t$x, t$y)
  xs <- kandu:::apply_scaling(t$x, fit$scaling)
  expand <- function(...) kandu:::kernel_expansion(xs, fit$SV, fit$coefs, fit$b, fit$kernel, 2L, ...)
  one <- expand()
  n_sv <- length(fit$coefs)
  for (rows in c(1, 3, 7)) {
    expect_identical(expand(block_entries = rows * n_sv), one,
                     label = sprintf("%d rows per block", rows))
  }
})

test_that("subset and na.action select the training rows as in lm", {
  d <- api_toy_data(40)
  sub <- kandu(y ~ x1 + x2, data = d, subset = x1 > 0.3)
  direct <- kandu(y ~ x1 + x2, data = d[d$x1 > 0.3, ])
  expect_identical(sub$alpha, direct$alpha)
  expect_identical(nobs(sub), sum(d$x1 > 0.3))
  d$x2[5] <- NA
  expect_error(kandu(y ~ x1 + x2, data = d, na.action = na.fail), "missing values")
  # NA in a logical subset counts as FALSE: na.exclude pads the rows the
  # subset kept, not rows of no one.
  s <- d$x1 > 0.3
  s[c(2, 9)] <- NA
  exc <- kandu(y ~ x1, data = d, subset = s, na.action = na.exclude, model = FALSE)
  expect_identical(length(fitted(exc)), sum(s, na.rm = TRUE))
  expect_identical(exc$alpha, kandu(y ~ x1, data = d[which(s), ])$alpha)
  expect_identical(nrow(model.frame(exc)), sum(s, na.rm = TRUE))
})

test_that("variables inside terms come from newdata; constants and breaks from the formula's side", {
  d <- api_toy_data(40)
  br <- c(-Inf, 0.3, 0.6, Inf)
  m <- 0.5
  fit <- kandu(y ~ cut(x1, breaks = br) + I(x2 - m) + log(x1 + 1), data = d)
  expect_equal(predict(fit, d[c(3, 1, 7), ]), fitted(fit)[c(3, 1, 7)], tolerance = 1e-12)
  # a training column of the formula's side is not taken for newdata's
  x1 <- d$x1
  err <- expect_error(predict(fit, transform(d, x1 = NULL)), class = "kandu_error_argument")
  expect_match(conditionMessage(err), "lacks the variable `x1`", fixed = TRUE)
})

test_that("contrasts set on a factor or by options() are the fit's, also for predict()", {
  d <- api_toy_data(40)
  op <- options(contrasts = c("contr.sum", "contr.poly"))
  by_option <- kandu(y ~ x1 + grp, data = d)
  options(op)
  dh <- d
  contrasts(dh$grp) <- contr.helmert(3)
  on_factor <- kandu(y ~ x1 + grp, data = dh)
  for (cs in list(list(by_option, d, list(grp = "contr.sum")), list(on_factor, dh, NULL))) {
    fit <- cs[[1]]
    X <- model.matrix(y ~ x1 + grp, cs[[2]], contrasts.arg = cs[[3]])[, -1]
    expect_identical(fit$alpha, kandu(X, d$y)$alpha)
    # new rows are coded as the training rows, whatever the option now
    expect_equal(predict(fit, d[c(4, 2, 9), ]), fitted(fit)[c(4, 2, 9)], tolerance = 1e-12)
  }
  for (f in list(kandu, kandu_tune, kandu_divide)) {
    err <- expect_error(f(y ~ x1 + grp, data = d, contrasts = list(grp = "contr.sum")),
                        class = "kandu_error_argument")
    expect_identical(err$arg, "contrasts")
    expect_match(conditionMessage(err), "options(contrasts = )", fixed = TRUE)
  }
})

test_that("predict refuses arguments it does not use, naming them", {
  d <- api_toy_data(30)
  fit <- kandu(y ~ x1 + x2, data = d)
  cases <- list(
    list(args = list(d, type = "response", se.fit = TRUE), msg = "unknown arguments: `type`, `se.fit`"),
    list(args = list(new_data = d), msg = "did you mean `newdata`?"),
    list(args = list(d, 5), msg = "unknown argument: `<unnamed>`")
  )
  for (cs in cases) {
    err <- expect_error(do.call(predict, c(list(fit), cs$args)), class = "kandu_error_argument")
    expect_match(conditionMessage(err), cs$msg, fixed = TRUE)
  }
  expect_error(predict(fit, newdata = d, interval = "confidence"), "`interval`", fixed = TRUE)
})

test_that("a matrix fit takes its columns by name from a wider data frame, and one row as a vector", {
  t <- api_toy_xy(30)
  fit <- kandu(t$x, t$y)
  ref <- predict(fit, t$x[1:4, ])
  wide <- data.frame(id = letters[1:4], x2 = t$x[1:4, "x2"], grp = factor(1:4),
                     x1 = t$x[1:4, "x1"])
  expect_equal(predict(fit, wide), ref, ignore_attr = TRUE)
  r3 <- unname(t$x[3, ])
  one <- list(named = c(x2 = r3[2], x1 = r3[1]), plain = r3, list = list(x1 = r3[1], x2 = r3[2]))
  for (nm in names(one)) {
    expect_equal(unname(predict(fit, one[[nm]])), unname(ref[3]), label = nm)
  }
  bad <- list(list(v = c(1, 2, 3), msg = "not a numeric vector of length 3"),
              list(v = c(a = 1, b = 2), msg = "not a vector named `a`, `b`"))
  for (b in bad) {
    err <- expect_error(predict(fit, b$v), class = "kandu_error_argument")
    expect_match(conditionMessage(err), b$msg, fixed = TRUE)
    expect_match(conditionMessage(err), "named `x1`, `x2`", fixed = TRUE)
  }
  # a one-column fit reads a vector as one row per value
  f1 <- kandu(t$x[, 1, drop = FALSE], t$y)
  expect_length(predict(f1, t$x[1:5, 1]), 5L)
  # a formula fit takes one row as a named vector, and says how otherwise
  d <- api_toy_data(30)
  ffit <- kandu(y ~ x1 + x2, data = d)
  expect_equal(unname(predict(ffit, c(x1 = d$x1[[2]], x2 = d$x2[[2]]))), unname(fitted(ffit)[2]),
               tolerance = api_tol)
  expect_error(predict(ffit, c(d$x1[2], d$x2[2])), "one-row data frame", fixed = TRUE)
})

test_that("a precomputed-kernel fit takes named columns of the new kernel by the training rows' names", {
  t <- api_toy_xy(60)
  rn <- paste0("r", 1:48)
  K <- kernel_matrix(t$x[1:48, ], kernel = rbf_kernel(1))
  dimnames(K) <- list(rn, rn)
  fit <- kandu_fit_kernel(K, t$y[1:48])
  K_new <- kernel_matrix(t$x[49:60, ], t$x[1:48, ], kernel = rbf_kernel(1))
  colnames(K_new) <- rn
  ref <- predict(fit, unname(K_new))
  sv <- K_new[, fit$sv_index]
  set.seed(3)
  perm <- sample(48)
  perm_sv <- sample(ncol(sv))
  # N-wide and nSV-wide, in the training order or shuffled: the same values
  expect_identical(predict(fit, K_new), ref)
  expect_identical(predict(fit, K_new[, perm]), ref)
  expect_identical(predict(fit, sv), ref)
  expect_identical(predict(fit, sv[, perm_sv]), ref)
  expect_identical(predict(fit, unname(sv)), ref)
  # names that are not the training rows' are refused, naming `newdata`
  bad <- list(
    list("foreign names, N wide", `colnames<-`(K_new, paste0("z", 1:48))),
    list("one name missing, N wide", `colnames<-`(K_new, replace(rn, 5, "r999"))),
    list("non-support-vector names, nSV wide", `colnames<-`(sv, paste0("z", seq_len(ncol(sv)))))
  )
  for (b in bad) {
    err <- expect_error(predict(fit, b[[2]]), class = "kandu_error_argument", label = b[[1]])
    expect_identical(err$arg, "newdata", label = b[[1]])
    expect_match(conditionMessage(err), "by name; it lacks", fixed = TRUE, label = b[[1]])
  }
  # a fit on an unnamed K knows no names: the columns are taken by position
  fit_u <- kandu_fit_kernel(unname(K), t$y[1:48])
  expect_identical(predict(fit_u, K_new), predict(fit_u, unname(K_new)))
})
