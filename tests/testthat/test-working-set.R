# kandu_control(solver = ): the working-set solver beside the pair solver.

# The model of a fit: everything but the clock, the storage record and the
# options.
ws_model <- function(fit) {
  fit$time <- NULL
  fit$storage <- NULL
  fit$control <- NULL
  fit$call <- NULL
  fit
}

# A kernel memory budget that leaves a cache of `columns` columns to a fit
# of n rows and p features (with the default max_iter).
ws_budget <- function(columns, n, p = 2) {
  kandu:::fit_own_bytes(n, p, max(100000, 50 * n), FALSE, kandu_control(solver = "working-set")) +
    8 * n * columns
}

test_that("solver = is checked and recorded, and the default takes the pair solver on small fits", {
  expect_identical(kandu_control()$solver, "auto")
  expect_identical(kandu_control(solver = "working-set")$solver, "working-set")
  for (bad in list("ws", c("pairs", "auto"), 1, NA_character_, NULL)) {
    err <- expect_error(kandu_control(solver = bad), class = "kandu_error_argument")
    expect_identical(err$arg, "solver")
    expect_match(conditionMessage(err), "\"auto\", \"pairs\", \"working-set\"", fixed = TRUE)
  }
  t <- api_toy_xy(120, seed = 4)
  plain <- kandu(t$x, t$y)
  expect_identical(plain$solver$method, "pairs")
  expect_identical(plain$solver$working_sets, 0)
  ws <- kandu(t$x, t$y, control = kandu_control(solver = "working-set"))
  expect_identical(ws$solver$method, "working-set")
  expect_gt(ws$solver$working_sets, 0)
  expect_true(ws$solver$converged)
  expect_output(print(ws), "working-set solver")
  expect_output(print(summary(ws)), "not used by the working-set solver")
  expect_output(print(kandu_control(solver = "working-set")), "solver = \"working-set\"")
  # "auto" takes the solver that the bench measured faster at each size:
  # the pair solver on small problems, with its bits.
  auto <- kandu(t$x, t$y, control = kandu_control(solver = "pairs"))
  expect_identical(auto$solver$method, "pairs")
  expect_identical(auto$alpha - auto$alpha_star, plain$alpha - plain$alpha_star)
  expect_identical(kandu:::resolve_solver("auto", 999), "pairs")
  expect_identical(kandu:::resolve_solver("auto", 1000), "working-set")
  expect_identical(kandu:::resolve_solver("pairs", 10000), "pairs")
})

# The dual objective of a fit (lower is better).
ws_objective <- function(fit, y) {
  d <- fit$alpha - fit$alpha_star
  f <- fit$fitted.values - fit$b
  e <- fit$eps / 100
  0.5 * sum(d * f) - sum(fit$alpha * y * (1 - e)) + sum(fit$alpha_star * y * (1 + e))
}

test_that("the working-set solver's fit agrees with the pair solver's to the tolerance's scale", {
  t <- api_toy_xy(300, seed = 8)
  cases <- list(
    list(name = "rbf", args = list()),
    list(name = "rbf, C = 10", args = list(C = 10)),
    list(name = "linear", args = list(kernel = "linear")),
    list(name = "weights", args = list(weights = rep(c(0.5, 2), 150))),
    list(name = "tight tol", args = list(), control = list(tol = 1e-5))
  )
  for (cs in cases) {
    ctl <- function(solver) do.call(kandu_control, c(cs$control, list(solver = solver)))
    pairs <- do.call(kandu, c(list(t$x, t$y, control = ctl("pairs")), cs$args))
    ws <- do.call(kandu, c(list(t$x, t$y, control = ctl("working-set")), cs$args))
    expect_true(ws$solver$converged, label = cs$name)
    # Both meet the stopping rule, a gap of at most tol max(y) between
    # selection values: their objectives differ by at most that much per
    # unit of sum |alpha - alpha_star|, and their predictions by a few tol y.
    tol <- pairs$control$tol
    scale <- tol * max(t$y) * sum(abs(pairs$alpha - pairs$alpha_star))
    expect_lt(abs(ws_objective(ws, t$y) - ws_objective(pairs, t$y)), scale, label = cs$name)
    rel <- abs(predict(ws, t$x) - predict(pairs, t$x)) / t$y
    expect_lt(max(rel), 10 * tol, label = cs$name)
    # ... and not to the bit: two different paths.
    expect_false(identical(ws$alpha - ws$alpha_star, pairs$alpha - pairs$alpha_star),
                 label = cs$name)
  }
})

test_that("a working-set fit has the same bits for any threads, storage and cache", {
  t <- api_toy_xy(200, seed = 6)
  n <- nrow(t$x)
  want <- kandu(t$x, t$y, C = 10, control = kandu_control(solver = "working-set",
                                                          kernel_storage = "dense",
                                                          threads = 1))
  warm_from <- suppressWarnings(kandu(t$x, t$y, C = 10,
                                      control = kandu_control(max_iter = 200)))
  want_warm <- kandu(t$x, t$y, C = 10, control = kandu_control(
    solver = "working-set", warm_start = warm_from, threads = 1))
  expect_true(want_warm$warm_started)
  for (threads in 1:2) {
    for (columns in c(8, 50, n)) {
      label <- sprintf("%d columns, %d threads", columns, threads)
      ctl <- quiet_threads(kandu_control(solver = "working-set", kernel_storage = "on-demand",
                                         kernel_memory = ws_budget(columns, n),
                                         threads = threads))
      got <- kandu(t$x, t$y, C = 10, control = ctl)
      expect_identical(got$storage$path, "on-demand", label = label)
      expect_identical(ws_model(got), ws_model(want), label = label)
    }
    dense <- kandu(t$x, t$y, C = 10, control = quiet_threads(kandu_control(
      solver = "working-set", kernel_storage = "dense", threads = threads, warm_start = warm_from)))
    expect_identical(ws_model(dense), ws_model(want_warm))
    # A warm start's first product too: the dense one is the on-demand one.
    warm_od <- kandu(t$x, t$y, C = 10, control = quiet_threads(kandu_control(
      solver = "working-set", kernel_storage = "on-demand", kernel_memory = ws_budget(50, n),
      threads = threads, warm_start = warm_from)))
    expect_identical(ws_model(warm_od), ws_model(want_warm))
  }
})

# The reference fit cases beside this checkout (converged, at least 20
# samples, positive targets, a plain option list), as R objects.
reference_fit_cases <- function() {
  dir <- file.path(testthat::test_path(), "..", "..", "..", "shared", "conformance", "cases")
  if (!dir.exists(dir) || !requireNamespace("jsonlite", quietly = TRUE)) return(NULL)
  num <- function(v) vapply(v, function(e) if (is.character(e)) switch(e, "NaN" = NaN,
    "Inf" = Inf, "-Inf" = -Inf, NA_real_) else as.numeric(e), numeric(1))
  out <- list()
  for (f in sort(list.files(dir, pattern = "[.]json$", full.names = TRUE))) {
    cs <- jsonlite::fromJSON(f, simplifyVector = FALSE)
    e <- cs$expected
    if (cs$kind != "fit" || !is.null(e$error) || !isTRUE(e$converged)) next
    om <- cs$input$Omega
    n <- om$dim[[1]]
    if (n < 20 || om$type != "double" || cs$input$y$type != "double") next
    y <- num(cs$input$y$value)
    if (!all(is.finite(y) & y > 0)) next
    o <- cs$input$opts
    if (o$form != "list") next
    names <- vapply(o$entries, function(x) if (is.null(x$name)) "" else x$name, "")
    if (any(names == "") || anyDuplicated(names)) next
    opts <- lapply(o$entries, function(x) switch(x$type, double = num(x$value),
      integer = as.integer(unlist(x$value)), logical = as.logical(unlist(x$value)), NULL))
    names(opts) <- names
    if (any(vapply(opts, is.null, TRUE))) next
    out[[cs$name]] <- list(K = matrix(num(om$data), n, n), y = y, opts = opts,
                           alpha = num(e$alpha), alpha_star = num(e$alpha_star))
  }
  out
}

test_that("kandu()'s own dense matrix is read by halves, with the bits of a full read and of columns on demand", {
  # 1200 rows: sets of 300, the gathers and the confirming product on both
  # threads.
  t <- api_toy_xy(1200, seed = 12)
  kern <- rbf_kernel(sigma = 0.7)
  ctl <- function(storage, threads = 2) quiet_threads(kandu_control(
    solver = "working-set", kernel_storage = storage, threads = threads))
  core <- function(fit) list(alpha = fit$alpha, alpha_star = fit$alpha_star, b = fit$b,
                             fitted = unname(fitted(fit)), passes = fit$solver$iterations)
  seen <- new.env()
  seen$symmetric <- logical()
  suppressMessages(trace("run_fit_source", where = asNamespace("kandu"), print = FALSE,
                         bquote(assign("symmetric", c(.(seen)$symmetric, symmetric),
                                       envir = .(seen)))))
  on.exit(suppressMessages(untrace("run_fit_source", where = asNamespace("kandu"))), add = TRUE)
  own <- kandu(t$x, t$y, kernel = kern, C = 10, scale = FALSE, control = ctl("dense"))
  K <- kernel_matrix(t$x, t$x, kern)
  given <- kandu_fit_kernel(K, t$y, C = 10, control = ctl("dense"))
  on_demand <- kandu(t$x, t$y, kernel = kern, C = 10, scale = FALSE, control = ctl("on-demand"))
  one_thread <- kandu(t$x, t$y, kernel = kern, C = 10, scale = FALSE, control = ctl("dense", 1))
  # Only kandu()'s own dense matrix counts as symmetric; a caller's is read
  # in full, and on demand there is no matrix.
  expect_identical(seen$symmetric, c(TRUE, FALSE, FALSE, TRUE))
  expect_identical(own$solver$method, "working-set")
  expect_gt(own$solver$working_sets, 3)
  expect_identical(core(given), core(own))
  expect_identical(core(on_demand), core(own))
  expect_identical(core(one_thread), core(own))
})

test_that("on the converged reference fit cases the working-set solver meets the stopping rule and the pair solver's objective", {
  cases <- reference_fit_cases()
  skip_if(length(cases) == 0, "no reference cases beside this checkout")
  checked <- 0L
  for (name in names(cases)) {
    cs <- cases[[name]]
    o <- cs$opts
    C <- if (is.null(o$C)) 1 else o$C
    e <- (if (is.null(o$eps)) 0.1 else o$eps) / 100
    tol <- if (is.null(o$tol)) 1e-3 else o$tol
    box <- 100 * C / cs$y
    # A warm start outside the feasible set (the R layer refuses one) is a
    # different problem for each path: not compared.
    start <- list(o$alpha_init, o$alpha_star_init)
    start <- lapply(start, function(v) if (length(v)) v else numeric(length(cs$y)))
    if (any(unlist(start) < 0) || any(start[[1]] > box) || any(start[[2]] > box) ||
        abs(sum(start[[1]] - start[[2]])) > 1e-9 * sum(box)) next
    o$max_iter <- 1000000L  # the path differs; the pair solver's cap does not apply
    res <- .Call(kandu:::`_kandu_kandu_fit_source_rcpp`, cs$K, cs$y, o,
                 list(storage = "dense", threads = 1L, solver = "working-set"))
    expect_true(res$converged, label = name)
    expect_identical(res$method, "working-set")
    objective <- function(a, as) {
      d <- a - as
      0.5 * sum(d * (cs$K %*% d)) - sum(a * cs$y * (1 - e)) + sum(as * cs$y * (1 + e))
    }
    d <- res$alpha - res$alpha_star
    f <- drop(cs$K %*% d)
    lo <- cs$y * (1 - e) - f
    hi <- cs$y * (1 + e) - f
    up <- c(lo[res$alpha < box - 1e-10], hi[res$alpha_star > 1e-10])
    y_up <- c(cs$y[res$alpha < box - 1e-10], cs$y[res$alpha_star > 1e-10])
    low <- c(lo[res$alpha > 1e-10], hi[res$alpha_star < box - 1e-10])
    y_low <- c(cs$y[res$alpha > 1e-10], cs$y[res$alpha_star < box - 1e-10])
    gap <- max(up) - min(low)
    rule <- tol * max(y_up[which.max(up)], y_low[which.min(low)])
    expect_lte(gap, rule + 1e-9 * sum(abs(d)), label = name)
    expect_true(all(res$alpha >= 0 & res$alpha <= box & res$alpha_star >= 0 &
                      res$alpha_star <= box), label = name)
    scale <- tol * max(cs$y) * max(sum(abs(d)), sum(abs(cs$alpha - cs$alpha_star)))
    expect_lte(abs(objective(res$alpha, res$alpha_star) - objective(cs$alpha, cs$alpha_star)),
               scale, label = name)
    checked <- checked + 1L
  }
  expect_gt(checked, 10L)
})
