# The three kernel routines and the library's registration, called through
# .Call on their registered names.

test_that("the library registers its .Call routines and no dynamic lookup", {
  routines <- getDLLRegisteredRoutines("kandu")
  calls <- routines$.Call
  expect_identical(
    names(calls),
    c("_kandu_kernel_rbf_cpp", "_kandu_kernel_linear_cpp",
      "_kandu_kernel_poly_cpp", "_kandu_kandu_smo_fit_rcpp",
      "_kandu_kernel_matrix_cpp", "_kandu_kandu_fit_source_rcpp",
      "_kandu_memory_sources_cpp", "_kandu_fit_footprint_cpp",
      "_kandu_thread_reservation_cpp")
  )
  expect_identical(
    vapply(calls, function(r) r$numParameters, integer(1), USE.NAMES = FALSE),
    c(3L, 2L, 4L, 3L, 7L, 4L, 2L, 7L, 1L)
  )
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
  expect_false(unclass(getLoadedDLLs()[["kandu"]])$dynamicLookup)
})

test_that("R refuses a call with the wrong number of arguments", {
  X <- diag(2)
  expect_error(
    .Call("_kandu_kernel_linear_cpp", X, X, X, PACKAGE = "kandu"),
    "Incorrect number of arguments (3), expecting 2 for '_kandu_kernel_linear_cpp'",
    fixed = TRUE
  )
  expect_error(
    .Call("_kandu_kandu_smo_fit_rcpp", X, c(1, 1), PACKAGE = "kandu"),
    "Incorrect number of arguments (2), expecting 3",
    fixed = TRUE
  )
})

test_that("kernel values on small integer-valued data equal R's own computation", {
  X1 <- matrix(c(1, -2, 0, 3, 1, 4, 2, -1, -3), 3, 3)
  X2 <- matrix(c(0, 2, 1, 1, -1, 5, 2, 2, 3, 0, 1, -4), 4, 3)
  # Integer-valued inputs make every sum exact, and R's exp is the same
  # function, so the comparison is exact.
  d2 <- outer(rowSums(X1^2), rowSums(X2^2), "+") - 2 * X1 %*% t(X2)
  sigma <- 1.5
  cases <- list(
    linear = list(native_linear(X1, X2), X1 %*% t(X2)),
    rbf = list(native_rbf(X1, X2, sigma), exp(-d2 / ((sigma + sigma) * sigma))),
    poly1 = list(native_poly(X1, X2, 0.5, 1L), X1 %*% t(X2) + 0.5),
    poly2 = list(native_poly(X1, X2, 1, 2L), (X1 %*% t(X2) + 1)^2),
    poly3 = list(native_poly(X1, X2, -1, 3L), (X1 %*% t(X2) - 1)^3)
  )
  for (name in names(cases)) {
    expect_identical(cases[[name]][[1]], cases[[name]][[2]], label = name)
  }
})

test_that("kernel values of real-valued data agree with R to rounding", {
  set.seed(3)
  X1 <- matrix(rnorm(40), 8, 5)
  X2 <- matrix(rnorm(30), 6, 5)
  d2 <- as.matrix(dist(rbind(X1, X2)))[1:8, 9:14]^2
  dimnames(d2) <- NULL
  expect_equal(native_rbf(X1, X2, 0.8), exp(-d2 / (2 * 0.8^2)), tolerance = 1e-13)
  expect_equal(native_linear(X1, X2), X1 %*% t(X2), tolerance = 1e-13)
  expect_equal(native_poly(X1, X2, 2, 4L), (X1 %*% t(X2) + 2)^4, tolerance = 1e-13)
})

test_that("the result is a double matrix with a dim attribute only", {
  X1 <- matrix(1:6, 3, dimnames = list(letters[1:3], c("u", "v")))
  X2 <- matrix(c(1, 2), 1)
  for (K in list(native_linear(X1, X2), native_rbf(X1, X2, 1), native_poly(X1, X2, 0, 3L))) {
    expect_type(K, "double")
    expect_identical(attributes(K), list(dim = c(3L, 1L)))
  }
})

test_that("sums are kept in extended precision and rounded once", {
  # 2^54 + 16 ones: a double running sum would lose every one of them.
  x <- matrix(c(2^27, rep(1, 16)), 1)
  expect_identical(native_linear(x, x), matrix(2^54 + 16))
  expect_identical(native_poly(x, x, 0, 1L), matrix(2^54 + 16))
})

test_that("RBF gives exactly 1 on identical rows and on the diagonal", {
  set.seed(5)
  X <- matrix(rnorm(60), 20, 3)
  K <- native_rbf(X, X, 0.7)
  expect_identical(diag(K), rep(1, 20))
  expect_identical(K, t(K))
  expect_identical(native_rbf(X[c(4, 4), ], X[4, , drop = FALSE], 2), matrix(c(1, 1)))
})

test_that("a matrix with itself equals the same data at another address", {
  set.seed(9)
  X <- matrix(rnorm(130 * 4), 130, 4)
  Y <- X + 0  # equal values, distinct vector
  expect_identical(native_rbf(X, X, 1.3), native_rbf(X, Y, 1.3))
  expect_identical(native_linear(X, X), native_linear(X, Y))
  expect_identical(native_poly(X, X, 1, 3L), native_poly(X, Y, 1, 3L))
})

test_that("NA and NaN in the data stay apart in a kernel of a matrix with itself", {
  X <- matrix(c(1, NA, 3, NaN, 2, 0), 3, 2)
  K <- native_linear(X, X)
  # K(i, j) and K(j, i) are each computed as defined; R tells them apart
  # by the payload of the NaN they carry.
  Y <- X + 0
  expect_identical(is.na(K), is.na(native_linear(X, Y)))
  expect_identical(is.nan(K), is.nan(native_linear(X, Y)))
  expect_identical(K[3, 3], 9)
})

test_that("empty shapes give empty or constant matrices", {
  X3 <- matrix(1, 3, 2)
  X0 <- matrix(numeric(0), 0, 2)
  expect_identical(native_linear(X0, X3), matrix(numeric(0), 0, 3))
  expect_identical(native_rbf(X3, X0, 1), matrix(numeric(0), 3, 0))
  expect_identical(native_poly(X0, X0, 1, 2L), matrix(numeric(0), 0, 0))

  Z1 <- matrix(numeric(0), 2, 0)
  Z2 <- matrix(numeric(0), 3, 0)
  expect_identical(native_linear(Z1, Z2), matrix(0, 2, 3))
  expect_identical(native_rbf(Z1, Z2, 4), matrix(1, 2, 3))
  expect_identical(native_poly(Z1, Z2, 2, 5L), matrix(32, 2, 3))
})

test_that("non-finite values propagate and a NaN sigma gives NaN", {
  X1 <- matrix(c(Inf, 1), 2)
  X2 <- matrix(c(2, 0, -1), 3)
  expect_identical(native_linear(X1, X2)[1, ], c(Inf, NaN, -Inf))
  expect_true(all(is.nan(native_rbf(X1, X2, NaN))))
  expect_true(all(is.na(native_rbf(X1, X2, NA_real_))))
  expect_identical(native_poly(X1, X2, Inf, 1L)[2, ], c(Inf, Inf, Inf))
})

test_that("integer and logical inputs and scalars are coerced to double", {
  Xi <- matrix(c(1L, 0L, -2L, 3L), 2)
  Xl <- matrix(c(TRUE, FALSE, TRUE, TRUE), 2)
  expect_identical(native_linear(Xi, Xl), native_linear(Xi + 0, Xl + 0))
  expect_identical(native_rbf(Xi, Xl, 2L), native_rbf(Xi + 0, Xl + 0, 2))
  expect_identical(native_poly(Xi, Xi, 1L, 3), native_poly(Xi + 0, Xi + 0, 1, 3L))
  # A double degree is truncated by R's integer coercion.
  expect_identical(native_poly(Xi, Xi, 1, 2.9), native_poly(Xi, Xi, 1, 2L))
  expect_identical(native_poly(Xi, Xi, TRUE, TRUE), native_poly(Xi, Xi, 1, 1L))
})

test_that("kernel argument errors reach R with their exact messages", {
  X3 <- matrix(1, 2, 3)
  X4 <- matrix(1, 2, 4)
  df <- data.frame(a = 1:2, b = 3:4)
  chr <- matrix(c("a", "b"), 1)
  type_msg <- function(type, target = "double") {
    sprintf("Not compatible with requested type: [type=%s; target=%s].", type, target)
  }
  cases <- list(
    list("data frame X1", function() native_linear(df, X3), type_msg("list")),
    list("character X1", function() native_rbf(chr, chr, 1), type_msg("character")),
    list("character X2", function() native_linear(X3, chr), type_msg("character")),
    list("plain vector X1", function() native_linear(1:3, X3), "Not a matrix."),
    list("plain vector X2", function() native_poly(X3, c(1, 2, 3), 1, 2L), "Not a matrix."),
    list("X1 before X2", function() native_linear(1:3, df), "Not a matrix."),
    list("X2 before sigma", function() native_rbf(X3, 1:3, "a"), "Not a matrix."),
    list("sigma of length 2", function() native_rbf(X3, X3, c(1, 2)),
         "Expecting a single value: [extent=2]."),
    list("sigma of length 0", function() native_rbf(X3, X3, numeric(0)),
         "Expecting a single value: [extent=0]."),
    list("character sigma", function() native_rbf(X3, X3, "1"), type_msg("character")),
    list("sigma before columns", function() native_rbf(X3, X4, c(1, 2)),
         "Expecting a single value: [extent=2]."),
    list("offset of length 2", function() native_poly(X3, X3, c(1, 2), 2L),
         "Expecting a single value: [extent=2]."),
    list("character degree", function() native_poly(X3, X3, 1, "2"),
         type_msg("character", "integer")),
    list("degree before offset", function() native_poly(X3, X3, "a", 1:3),
         "Expecting a single value: [extent=3]."),
    list("linear columns", function() native_linear(X3, X4),
         "X1 and X2 must have the same number of columns"),
    list("rbf columns before sigma", function() native_rbf(X3, X4, -1),
         "X1 and X2 must have the same number of columns"),
    list("poly columns before degree", function() native_poly(X3, X4, 1, 0L),
         "X1 and X2 must have the same number of columns"),
    list("sigma zero", function() native_rbf(X3, X3, 0), "`sigma` must be positive"),
    list("sigma negative", function() native_rbf(X3, X3, -1), "`sigma` must be positive"),
    list("sigma -Inf", function() native_rbf(X3, X3, -Inf), "`sigma` must be positive"),
    list("degree zero", function() native_poly(X3, X3, 1, 0L), "`degree` must be >= 1"),
    list("degree NA", function() native_poly(X3, X3, 1, NA_integer_), "`degree` must be >= 1"),
    list("degree 0.5", function() native_poly(X3, X3, 1, 0.5), "`degree` must be >= 1")
  )
  for (case in cases) {
    expect_error(case[[2]](), case[[3]], fixed = TRUE, label = case[[1]])
  }
})

test_that("a large kernel of a matrix with itself matches the same data elsewhere", {
  # Several result tiles, a partial last tile and a mirrored lower triangle.
  set.seed(11)
  X <- matrix(rnorm(301 * 9), 301, 9)
  K <- native_rbf(X, X, 2)
  expect_identical(K, native_rbf(X, X + 0, 2))
  expect_identical(K[300:301, 1:2], native_rbf(X[300:301, ], X[1:2, ], 2))
  expect_identical(K[1:2, 300:301], native_rbf(X[1:2, ], X[300:301, ], 2))
})

test_that("an R error raised while an argument is coerced reaches R unchanged", {
  X <- matrix(c(1, 2, 3, 4), 2)
  Xc <- X + 1i  # coercing to double warns that imaginary parts are dropped
  jumps <- list(
    X1 = function() native_linear(Xc, X),
    X2 = function() native_rbf(X, Xc, 1),
    sigma = function() native_rbf(X, X, 1 + 1i),
    offset = function() native_poly(X, X, 1 + 1i, 2L),
    degree = function() native_poly(X, X, 1, 3e9)
  )
  for (name in names(jumps)) {
    expect_error(
      with_warnings_as_errors(jumps[[name]]()),
      "(converted from warning)", fixed = TRUE, label = name
    )
  }
  expect_error(
    tryCatch(native_linear(Xc, X), warning = function(w) stop("caught: ", conditionMessage(w))),
    "caught: imaginary parts discarded in coercion", fixed = TRUE
  )
  # Without the error, the warning is only a warning.
  expect_warning(K <- native_linear(Xc, X), "imaginary parts discarded")
  expect_identical(K, X %*% t(X))
})

test_that("an argument converted before such an error is released", {
  # Had the error jumped over the converted X1, R would keep it forever.
  vcells <- function() gc()["Vcells", "used"]
  before <- vcells()
  local({
    X1 <- matrix(0, 1e6, 2)
    expect_error(with_warnings_as_errors(native_linear(X1, matrix(1i, 2, 2))))
  })
  expect_lt(vcells() - before, 1e6)
})
