# The native fit routine: shape checks, option reading, warm-start lengths
# and the result list, called through .Call on its registered name.

test_that("the result list has twelve named elements of fixed types", {
  pb <- native_problem(n = 20)
  res <- native_fit(pb$Omega, pb$y, list(C = 10, eps = 1))
  expect_identical(names(res), native_result_names)
  expect_identical(names(attributes(res)), "names")
  expect_identical(
    vapply(res, typeof, ""),
    c(alpha = "double", alpha_star = "double", b = "double", converged = "logical",
      iterations = "integer", joint_updates = "integer", k2_fallbacks = "integer",
      decoupling_rate = "double", early_phase_decoupling_rate = "double",
      late_phase_decoupling_rate = "double", delta_history = "NULL",
      active_history = "NULL")
  )
  expect_identical(lengths(res, use.names = FALSE), c(20L, 20L, rep(1L, 8), 0L, 0L))
  for (element in res) expect_null(attributes(element))
  expect_true(res$converged)
  expect_identical(res$joint_updates + res$k2_fallbacks <= res$iterations, TRUE)
})

test_that("rates the solver does not measure are NA", {
  pb <- native_problem(n = 20)
  off <- native_fit(pb$Omega, pb$y, list(block_k4_enabled = FALSE))
  expect_identical(off$decoupling_rate, NA_real_)
  expect_identical(off$early_phase_decoupling_rate, NA_real_)
  expect_identical(off$late_phase_decoupling_rate, NA_real_)
  expect_identical(c(off$joint_updates, off$k2_fallbacks), c(0L, 0L))

  none <- native_fit(pb$Omega, pb$y, list(max_iter = 0L))
  expect_identical(none$iterations, 0L)
  expect_false(none$converged)
  expect_true(all(is.na(unlist(none[8:10]))))

  on <- native_fit(pb$Omega, pb$y, list(C = 10, eps = 1))
  expect_true(on$decoupling_rate >= 0 && on$decoupling_rate <= 1)
})

test_that("histories are returned only with trace", {
  pb <- native_problem(n = 20)
  traced <- native_fit(pb$Omega, pb$y, list(trace = TRUE))
  expect_type(traced$delta_history, "double")
  expect_type(traced$active_history, "integer")
  expect_length(traced$delta_history, length(traced$active_history))
  expect_true(length(traced$delta_history) %in% (traced$iterations - 0:1))
  expect_identical(traced$active_history[1], 40L)

  empty <- native_fit(pb$Omega, pb$y, list(trace = TRUE, max_iter = 0L))
  expect_identical(empty$delta_history, numeric(0))
  expect_identical(empty$active_history, integer(0))
})

test_that("an empty problem passes the shape checks", {
  res <- native_fit(matrix(numeric(0), 0, 0), numeric(0), list())
  expect_identical(res$alpha, numeric(0))
  expect_identical(res$alpha_star, numeric(0))
  expect_identical(res$b, 0)
})

test_that("a single sample stops in the first pass with the documented intercept", {
  res <- native_fit(matrix(1), 40, list(eps = 25, trace = TRUE))
  expect_identical(res$alpha, 0)
  expect_identical(res$alpha_star, 0)
  expect_true(res$converged)
  expect_identical(res$iterations, 1L)
  expect_identical(res$b, 40)
  expect_identical(res$delta_history, -20)
  expect_identical(res$active_history, 2L)
})

test_that("option lists are read by the first exact name that is not NULL", {
  pb <- native_problem(n = 20)
  fit <- function(opts) native_fit(pb$Omega, pb$y, opts)
  base <- fit(list(C = 0.05, eps = 1))
  small_c <- fit(list(C = 0.05, eps = 1))
  other_c <- fit(list(C = 5, eps = 1))
  expect_false(identical(small_c$alpha, other_c$alpha))  # C matters here

  defaults <- fit(list())
  expect_false(identical(fit(list(C = 0.05)), defaults))
  same <- list(
    "NULL opts" = list(fit(NULL), defaults),
    "NULL element" = list(fit(list(C = NULL)), defaults),
    "lower-case key" = list(fit(list(c = 0.05)), defaults),
    "unknown and unnamed elements" = list(fit(list(foo = 1, 2)), defaults),
    "duplicate names, first counts" = list(fit(list(C = 0.05, C = 5, eps = 1)), base),
    "first element NULL" = list(fit(list(C = NULL, C = 0.05)), defaults),
    "named numeric vector" = list(fit(c(C = 0.05, eps = 1)), base),
    "integer and logical values" = list(fit(list(C = 5L, eps = TRUE)), fit(list(C = 5, eps = 1))),
    "warm_start_check is stored only" = list(fit(list(warm_start_check = TRUE)), defaults)
  )
  for (name in names(same)) {
    expect_identical(same[[name]][[1]], same[[name]][[2]], label = name)
  }
})

test_that("integer, logical and NA option values follow R's coercion", {
  pb <- native_problem(n = 20)
  fit <- function(opts) native_fit(pb$Omega, pb$y, opts)

  truncated <- fit(list(max_iter = 10.9, C = 10, eps = 0.5))
  expect_identical(truncated$iterations, 10L)
  expect_identical(truncated, fit(list(max_iter = 10L, C = 10, eps = 0.5)))

  traced_na <- fit(list(trace = NA))
  expect_type(traced_na$delta_history, "double")
  expect_identical(traced_na, fit(list(trace = TRUE)))

  no_block <- fit(list(block_k4_enabled = 0))
  expect_identical(no_block, fit(list(block_k4_enabled = FALSE)))
  expect_identical(no_block$joint_updates, 0L)
})

test_that("integer and logical Omega and y are coerced to double", {
  Omega <- diag(3L) + 1L
  y <- c(10L, 20L, 30L)
  expect_identical(native_fit(Omega, y, list()), native_fit(Omega + 0, y + 0, list()))
  expect_identical(
    native_fit(matrix(TRUE, 2, 2), c(1L, 2L), list()),
    native_fit(matrix(1, 2, 2), c(1, 2), list())
  )
})

test_that("warm starts of length N or 0 are taken; other lengths are refused", {
  pb <- native_problem(n = 20)
  cold <- native_fit(pb$Omega, pb$y, list())
  expect_identical(native_fit(pb$Omega, pb$y, list(alpha_init = numeric(0))), cold)
  warm <- native_fit(pb$Omega, pb$y, list(alpha_init = cold$alpha, alpha_star_init = cold$alpha_star))
  expect_true(warm$converged)
  expect_error(
    native_fit(pb$Omega, pb$y, list(alpha_init = rep(0, 7))),
    "`alpha_init` must be empty or have length N (= 20), not 7",
    fixed = TRUE
  )
  expect_error(
    native_fit(pb$Omega, pb$y, list(alpha_star_init = rep(0, 21))),
    "`alpha_star_init` must be empty or have length N (= 20), not 21",
    fixed = TRUE
  )
})

test_that("fit argument errors reach R with their exact messages", {
  pb <- native_problem(n = 3)
  Omega <- pb$Omega
  y <- pb$y
  type_msg <- function(type, target = "double") {
    sprintf("Not compatible with requested type: [type=%s; target=%s].", type, target)
  }
  cases <- list(
    list("non-square Omega", function() native_fit(matrix(0, 3, 4), y, list()),
         "Omega must be square (N x N)"),
    list("shape before options", function() native_fit(matrix(0, 3, 4), y, list(C = "x")),
         "Omega must be square (N x N)"),
    list("y length", function() native_fit(Omega, c(y, 1), list()),
         "length(y) must equal nrow(Omega)"),
    list("y length before options", function() native_fit(Omega, y[1:2], list(eps = 1:2)),
         "length(y) must equal nrow(Omega)"),
    list("Omega without dim", function() native_fit(c(Omega), y, list()), "Not a matrix."),
    list("character Omega", function() native_fit(matrix("1", 1, 1), 1, list()),
         type_msg("character")),
    list("data frame Omega", function() native_fit(as.data.frame(Omega), y, list()),
         type_msg("list")),
    list("character y", function() native_fit(Omega, c("1", "2", "3"), list()),
         type_msg("character")),
    list("character C", function() native_fit(Omega, y, list(C = "2")), type_msg("character")),
    list("eps of length 2", function() native_fit(Omega, y, list(eps = c(1, 2))),
         "Expecting a single value: [extent=2]."),
    list("trace of length 0", function() native_fit(Omega, y, list(trace = logical(0))),
         "Expecting a single value: [extent=0]."),
    list("character max_iter", function() native_fit(Omega, y, list(max_iter = "5")),
         type_msg("character", "integer")),
    list("list n_freeze", function() native_fit(Omega, y, list(n_freeze = list(1))),
         type_msg("list", "integer")),
    list("character warm_start_check", function() native_fit(Omega, y, list(warm_start_check = "yes")),
         type_msg("character", "logical")),
    list("function block_k4_enabled", function() native_fit(Omega, y, list(block_k4_enabled = sum)),
         type_msg("builtin", "logical")),
    list("character alpha_init", function() native_fit(Omega, y, list(alpha_init = c("0", "0", "0"))),
         type_msg("character")),
    list("keys read in order", function() native_fit(Omega, y, list(trace = "a", C = 1:2)),
         "Expecting a single value: [extent=2]."),
    list("warm start length", function() native_fit(Omega, y, list(alpha_init = 1)),
         "`alpha_init` must be empty or have length N (= 3), not 1"),
    list("negative max_iter with the joint step", function() native_fit(Omega, y, list(max_iter = -1L)),
         "cannot create std::vector larger than max_size()"),
    list("as.list error passes unchanged",
         function() native_fit(Omega, y, getNativeSymbolInfo("_kandu_kernel_rbf_cpp", "kandu")$address),
         "cannot coerce type 'externalptr' to vector of type 'list'")
  )
  for (case in cases) {
    expect_error(case[[2]](), case[[3]], fixed = TRUE, label = case[[1]])
  }
})

test_that("an R error raised while an option is coerced reaches R unchanged", {
  pb <- native_problem(n = 6)
  ws <- complex(real = rep(0, 6), imaginary = 1)
  cases <- list(
    list("warm start", function() {
      native_fit(pb$Omega, pb$y, list(alpha_init = rep(0, 6), alpha_star_init = ws))
    }, "(converted from warning) imaginary parts discarded in coercion"),
    list("integer option", function() native_fit(pb$Omega, pb$y, list(C = 2, max_iter = 3e9)),
         "(converted from warning) NAs introduced by coercion to integer range"),
    list("Omega", function() native_fit(pb$Omega + 1i, pb$y, list()),
         "(converted from warning) imaginary parts discarded in coercion")
  )
  for (case in cases) {
    expect_error(with_warnings_as_errors(case[[2]]()), case[[3]], fixed = TRUE, label = case[[1]])
  }
  expect_warning(
    res <- native_fit(pb$Omega, pb$y, list(alpha_init = rep(0, 6), alpha_star_init = ws)),
    "imaginary parts discarded"
  )
  expect_identical(
    res,
    native_fit(pb$Omega, pb$y, list(alpha_init = rep(0, 6), alpha_star_init = rep(0, 6)))
  )
})
