# Every argument check of the R layer, as a table: the call, the condition
# class and the message it must carry (naming the argument and the value).
test_that("every bad argument is refused before the native call with a clear message", {
  t <- api_toy_xy(10)
  x <- t$x
  y <- t$y
  d <- t$data
  y_neg <- y
  y_neg[c(2, 5)] <- c(-1, 0)
  x_na <- x
  x_na[3, 2] <- NA
  n <- length(y)
  ok_ws <- list(alpha = rep(0, n), alpha_star = rep(0, n))
  big_ws <- list(alpha = c(1e9, rep(0, n - 1)), alpha_star = c(0, 1e9, rep(0, n - 2)))
  unbalanced <- list(alpha = c(0.5, rep(0, n - 1)), alpha_star = rep(0, n))
  cases <- list(
    list("y negative/zero", function() kandu(x, y_neg),
         "`y` must be finite and > 0 (the tube is relative to y): 2 of 10 values are not (first at row 2: -1)"),
    list("y NA", function() kandu(x, replace(y, 7, NA)),
         "1 of 10 values is not (first at row 7: NA)"),
    list("y Inf", function() kandu(x, replace(y, 1, Inf)), "first at row 1: Inf"),
    list("y character", function() kandu(x, as.character(y)),
         "`y` must be a numeric vector, not a character vector of length 10"),
    list("y factor", function() kandu(x, factor(y)), "`y` must be a numeric vector, not a factor"),
    list("y too short", function() kandu(x[1, , drop = FALSE], y[1]),
         "`y` must have at least 2 values, not 1"),
    list("x/y lengths", function() kandu(x, y[-1]),
         "`x` must have one row per value of `y`: 10 rows but 9 values"),
    list("x character", function() kandu(matrix(letters[1:20], 10), y),
         "`x` must be a numeric matrix or data frame, not a character matrix"),
    list("x factor column", function() kandu(d[, c("x1", "grp")], y),
         "`x` must have numeric columns only, not factor (column `grp`)"),
    list("x NA", function() kandu(x_na, y),
         "`x` must be finite: 1 value in 1 row is NA, NaN or Inf (first at row 3, column `x2`)"),
    list("C negative", function() kandu(x, y, C = -1),
         "`C` must be a single positive number or \"auto\", not -1"),
    list("C zero", function() kandu(x, y, C = 0), "not 0"),
    list("C string", function() kandu(x, y, C = "big"), "not \"big\""),
    list("C vector", function() kandu(x, y, C = c(1, 2)), "not a numeric vector of length 2"),
    list("eps 100", function() kandu(x, y, eps = 100),
         "`eps` must be a single number in [0, 100) (percent), not 100"),
    list("eps negative", function() kandu(x, y, eps = -0.5), "not -0.5"),
    list("eps NA", function() kandu(x, y, eps = NA_real_), "not NA"),
    list("sigma zero", function() rbf_kernel(sigma = 0),
         "`sigma` must be a single positive number or \"auto\", not 0"),
    list("sigma negative in fit", function() kandu(x, y, kernel = rbf_kernel(-2)), "not -2"),
    list("degree 0", function() poly_kernel(degree = 0),
         "`degree` must be a whole number >= 1, not 0"),
    list("degree fractional", function() poly_kernel(degree = 1.5), "not 1.5"),
    list("offset NA", function() poly_kernel(offset = NA_real_),
         "`offset` must be a single finite number, not NA"),
    list("kernel name", function() kandu(x, y, kernel = "gauss"),
         "`kernel` must be rbf_kernel(), poly_kernel(), linear_kernel() or one of \"rbf\", \"poly\", \"linear\", not \"gauss\""),
    list("scale NA", function() kandu(x, y, scale = NA), "`scale` must be TRUE or FALSE, not NA"),
    list("max_iter 0", function() kandu_control(max_iter = 0),
         "`max_iter` must be a whole number in 1 ... 2147483647, not 0"),
    list("max_iter huge", function() kandu_control(max_iter = 3e9), "not 3e+09"),
    list("max_iter fractional", function() kandu_control(max_iter = 10.5), "not 10.5"),
    list("tol zero", function() kandu_control(tol = 0),
         "`tol` must be a single positive number, not 0"),
    # A cold start's first gap is below max(y): it would stop at once.
    list("tol 1", function() kandu_control(tol = 1),
         "`tol` must be below 1 (the default is 1e-3), not 1"),
    list("n_check zero", function() kandu_control(n_check = 0),
         "`n_check` must be a whole number in 1 ... 2147483647, not 0"),
    list("n_freeze negative", function() kandu_control(n_freeze = -1),
         "`n_freeze` must be a whole number in 0 ... 2147483647, not -1"),
    list("alpha_couple", function() kandu_control(alpha_couple = 2),
         "`alpha_couple` must be a single number in [0, 1], not 2"),
    list("trace", function() kandu_control(trace = "yes"),
         "`trace` must be TRUE or FALSE, not \"yes\""),
    list("joint_step", function() kandu_control(joint_step = c(TRUE, FALSE)),
         "`joint_step` must be TRUE or FALSE, not a logical vector of length 2"),
    list("control type", function() kandu(x, y, control = 5),
         "`control` must be made by kandu_control(), not 5"),
    list("control list", function() kandu(x, y, control = list(tol = -1)),
         "`tol` must be a single positive number, not -1"),
    list("warm start shape", function() kandu_control(warm_start = list(alpha = 1)),
         "`warm_start` must be NULL, a kandu fit or a list with `alpha` and `alpha_star`"),
    list("warm start length", function() kandu(x, y, control = kandu_control(
      warm_start = list(alpha = rep(0, n - 1), alpha_star = rep(0, n)))),
      "`warm_start$alpha` must have length N = 10, not 9"),
    list("warm start NA", function() kandu(x, y, control = kandu_control(
      warm_start = list(alpha = rep(0, n), alpha_star = replace(rep(0, n), 4, NA)))),
      "`warm_start$alpha_star` must be finite: 1 value is not (first at row 4: NA)"),
    list("warm start negative", function() kandu(x, y, control = kandu_control(
      warm_start = list(alpha = replace(rep(0, n), 2, -1), alpha_star = rep(0, n)))),
      "`warm_start$alpha` must lie in [0, 100 C / y_i]: 1 value does not (first at row 2: -1"),
    list("warm start above box", function() kandu(x, y, control = kandu_control(warm_start = big_ws)),
         "`warm_start$alpha` must lie in [0, 100 C / y_i]"),
    list("warm start sum", function() kandu(x, y, control = kandu_control(warm_start = unbalanced)),
         "`warm_start` must satisfy sum(alpha - alpha_star) = 0, not 0.5"),
    list("unknown argument", function() kandu(x, y, epsilo = 3), "unknown argument: `epsilo`"),
    list("e1071's epsilon", function() kandu(x, y, epsilon = 3),
         "`epsilon` is e1071's argument; kandu's is `eps`, the tube's half-width in percent"),
    list("e1071's cost", function() kandu(x, y, cost = 10),
         "`cost` is e1071's argument; kandu's is `C`, in the units of y squared"),
    list("e1071's gamma", function() kandu(x, y, gamma = 0.1),
         "kernel = rbf_kernel(gamma = )"),
    list("e1071's kernel name", function() kandu(x, y, kernel = "radial"),
         "`kernel` = \"radial\" is another package's name; kandu calls this kernel \"rbf\""),
    list("a recipe", function() kandu(structure(list(), class = "recipe"), data = x),
         "`x` is a recipe; kandu takes a formula or a matrix"),
    list("formula without response", function() kandu(~ x1, data = d),
         "`formula` must have a response on its left-hand side"),
    list("formula factor response", function() kandu(grp ~ x1, data = d),
         "the response of `formula` must be a numeric vector, not a factor"),
    list("K not square", function() kandu_fit_kernel(matrix(1, 3, 4), 1:3),
         "`K` must be a square numeric matrix (N x N), not 3 x 4"),
    list("K vs y", function() kandu_fit_kernel(diag(3), 1:4),
         "`K` must have one row per value of `y`: 3 rows but 4 values"),
    list("K NA", function() kandu_fit_kernel(replace(diag(3), 5, NA), 1:3),
         "`K` must be finite: 1 value in 1 row is NA, NaN or Inf (first at row 2, column 2)"),
    list("K asymmetric", function() kandu_fit_kernel(matrix(c(1, 0, 0.5, 1), 2), 1:2),
         "`K` must be symmetric"),
    list("kernel_matrix columns", function() kernel_matrix(x, x[, 1, drop = FALSE], "linear"),
         "`y` must have the 2 columns of `x`, not 1"),
    list("sigma_est n_max", function() sigma_est(x, n_max = 1),
         "`n_max` must be a whole number in 2 ... 2147483647, not 1")
  )
  for (cs in cases) {
    err <- expect_error(cs[[2]](), class = "kandu_error", label = cs[[1]])
    expect_true(grepl(cs[[3]], conditionMessage(err), fixed = TRUE),
                label = sprintf("%s: message \"%s\"", cs[[1]], conditionMessage(err)))
  }
})

test_that("errors name their argument in the condition", {
  t <- api_toy_xy(10)
  err <- tryCatch(kandu(t$x, t$y, eps = 120), kandu_error = function(e) e)
  expect_s3_class(err, "kandu_error_argument")
  expect_identical(err$arg, "eps")
})

test_that("the kernel matrix's memory is checked before it is allocated", {
  t <- api_toy_xy(10)
  old <- options(kandu.memory_limit = 500)
  on.exit(options(old))
  # Half of 500 bytes holds no column besides the fit's own vectors; a fit
  # on demand needs 8.
  err <- expect_error(kandu(t$x, t$y), class = "kandu_error_memory")
  expect_match(conditionMessage(err),
               "a kernel memory budget of 250.0 bytes holds 0 kernel columns of N = 10 rows besides the fit's own 99.8 KiB; a fit on demand needs at least 8 (640.0 bytes)",
               fixed = TRUE)
  err <- expect_error(kernel_matrix(t$x, kernel = "linear"), class = "kandu_error_memory")
  expect_match(conditionMessage(err),
               "the kernel matrix of N = 10 rows needs 800.0 bytes (8 bytes per entry) but only 500.0 bytes of memory is available",
               fixed = TRUE)
  options(kandu.memory_limit = 2^30)
  # Far beyond what R can index: refused whatever the machine has.
  expect_error(kandu:::plan_matrix(1e8), "more than R can index")
  expect_match(tryCatch(kandu:::plan_matrix(3e5), kandu_error_memory = conditionMessage),
               "needs 670.6 GiB (8 bytes per entry) but only 1.0 GiB", fixed = TRUE)
})
