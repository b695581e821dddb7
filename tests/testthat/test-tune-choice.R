# How kandu_tune() chooses a grid point, treats unfinished fits and grid
# edges, sizes its memory, and what its result answers.

# A results table of four grid points as summarise_folds() makes it, with
# the columns the rules read.
choice_table <- function(mape, se, C, sigma = 1, eps = 5, excluded = FALSE) {
  n <- length(mape)
  data.frame(sigma = rep_len(sigma, n), eps = rep_len(eps, n), C = C, mape = mape,
             mape_se = se, coverage = 1 - mape / 100, coverage_se = se / 100,
             rmse = mape, rmse_se = se, excluded = rep_len(excluded, n))
}

test_that("the plain minimum and the one-standard-error rule pick as documented", {
  cases <- list(
    list(name = "lowest mean wins under min",
         tab = choice_table(c(5, 4, 4.5, 6), 0.6, C = c(1, 2, 3, 4)), min = 2, se = 2),
    list(name = "1se takes the smallest C within one se of the best",
         tab = choice_table(c(5, 4, 4.5, 4.7), 0.6, C = c(4, 1, 2, 3)), min = 2, se = 2),
    list(name = "a point beyond one se is not taken, however regular",
         tab = choice_table(c(4.7, 4, 4.5, 6), 0.6, C = c(1, 2, 3, 0.5)), min = 2, se = 2),
    list(name = "among equal C the wider sigma, then the wider eps",
         tab = choice_table(c(4.2, 4, 4.1, 4.3), 0.5, C = 1, sigma = c(1, 1, 2, 2),
                            eps = c(2, 5, 2, 5)), min = 2, se = 4),
    list(name = "equal scores tie to the most regular point under min",
         tab = choice_table(c(4, 4, 5, 6), 0.1, C = c(2, 1, 3, 4)), min = 2, se = 2),
    list(name = "excluded points take no part",
         tab = choice_table(c(3, 4, 4.5, 6), 0.6, C = c(0.5, 2, 3, 4),
                            excluded = c(TRUE, FALSE, FALSE, FALSE)), min = 2, se = 2),
    list(name = "when every point is excluded, all take part",
         tab = choice_table(c(3, 4, 4.5, 6), 0.6, C = c(0.5, 2, 3, 4), excluded = TRUE),
         min = 1, se = 1)
  )
  for (cs in cases) {
    expect_identical(kandu:::select_point(cs$tab, "mape", "min"), as.integer(cs$min),
                     info = cs$name)
    expect_identical(kandu:::select_point(cs$tab, "mape", "1se"), as.integer(cs$se),
                     info = cs$name)
  }
  # Coverage is maximised: the mirror image of the first case.
  tab <- choice_table(c(5, 4, 4.5, 6), 0.6, C = c(1, 2, 3, 4))
  expect_identical(kandu:::select_point(tab, "coverage", "min"), 2L)
})

test_that("the anchored rule leaves the reference only for a clear paired gain", {
  # Five folds; point 1 is the reference. Point 2 is better on every fold by
  # about 1 (a clear gain); point 3 is better on average, by more, but by
  # luck (one fold); point 4 is worse.
  ref <- c(10, 12, 11, 13, 9)
  scores <- list(ref, ref - c(1, 1.2, 0.8, 1.1, 0.9), ref + c(-10, 1, 1, 1, 1), ref + 1)
  make <- function(scores) {
    fold_results <- do.call(rbind, lapply(seq_along(scores), function(p) {
      data.frame(fold = 1:5, sigma = 1, eps = 5, C = p, mape = scores[[p]],
                 coverage = 0.5, rmse = 1, converged = TRUE, capped = FALSE, passes = 10,
                 time = 0)
    }))
    res <- kandu:::summarise_folds(fold_results, C0 = 1, n_folds = 5L)
    kandu:::paired_to_reference(res, fold_results, 1L, "mape", 5L)
  }
  res <- make(scores)
  d2 <- scores[[2]] - ref
  expect_equal(res$vs_ref, vapply(scores, function(s) mean(s - ref), numeric(1)))
  expect_equal(res$vs_ref_se[2], sd(d2) / sqrt(5))
  expect_identical(res$reference, c(TRUE, FALSE, FALSE, FALSE))
  # Point 3 has the lowest mean, so the plain minimum takes it.
  expect_identical(kandu:::select_point(res, "mape", "min"), 3L)
  expect_identical(kandu:::select_point(res, "mape", "anchored"), 2L)
  # Without the clear winner, the reference stays.
  res <- make(scores[c(1, 3, 4)])
  expect_identical(kandu:::select_point(res, "mape", "anchored"), 1L)
  # An excluded reference hands the choice to the plain minimum.
  res$excluded[1] <- TRUE
  expect_identical(kandu:::select_point(res, "mape", "anchored"), 2L)
})

test_that("the anchored rule's bar grows with the points compared and shrinks with the fold scores", {
  # Point 2 gains 1 with a paired standard error of 0.25 (z = 4) over five
  # folds or over three repeats of them.
  gain_z4 <- function(n_points, n_scores) {
    res <- data.frame(sigma = 1, eps = 5, C = seq_len(n_points), mape = 10,
                      excluded = FALSE, reference = seq_len(n_points) == 1L,
                      vs_ref = c(0, -1, rep(0.5, n_points - 2L)),
                      vs_ref_se = c(0, 0.25, rep(1, n_points - 2L)))
    attr(res, "paired_scores") <- n_scores
    kandu:::select_point(res, "mape", "anchored")
  }
  cases <- data.frame(points = c(2, 45, 45, 3), scores = c(5, 5, 15, 15),
                      chosen = c(2L, 1L, 2L, 2L))
  for (i in seq_len(nrow(cases))) {
    expect_identical(gain_z4(cases$points[i], cases$scores[i]), cases$chosen[i], info = i)
  }
  expect_equal(kandu:::tune_anchor_z(44, 5), stats::qt(1 - 0.05 / 44, 4))
  expect_identical(kandu:::tune_anchor_z(44, 1), Inf)
  expect_identical(kandu:::tune_anchor_z(0, 5), Inf)
})

test_that("the reference is kandu()'s default point, or the grid point nearest to it", {
  d <- api_toy_xy(n = 45L, seed = 21L)
  C0 <- kandu:::auto_cost(d$y)
  set.seed(3)
  tuned <- kandu_tune(d$x, d$y, C = C0 * c(0.1, 1, 10), eps = c(2, 5), folds = 3,
                      repeats = 1, refit = FALSE)
  ref <- tuned$results[tuned$results$reference, ]
  expect_equal(nrow(ref), 1L)
  expect_equal(c(ref$C, ref$eps, ref$sigma), c(C0, 5, kandu(d$x, d$y)$kernel$sigma))
  expect_equal(ref$vs_ref, 0)
  s0 <- ref$sigma
  set.seed(3)
  off <- kandu_tune(d$x, d$y, C = C0 * c(0.2, 3, 30), eps = c(1, 4, 8),
                    sigma = s0 * c(0.25, 2), folds = 3, repeats = 1, refit = FALSE)
  ref <- off$results[off$results$reference, ]
  expect_equal(c(ref$C, ref$eps, ref$sigma), c(C0 * 3, 4, s0 * 2))
})

test_that("fits stopped at the pass cap are continued, then marked and left out", {
  d <- api_toy_xy(n = 40L, seed = 9L)
  C <- kandu:::auto_cost(d$y) * c(0.1, 1000)
  expect_warning(
    tuned <- kandu_tune(d$x, d$y, C = C, eps = 1, sigma = 1, folds = 2, repeats = 1,
                        rule = "min", control = kandu_control(max_iter = 40L),
                        refit = FALSE),
    "left out of the choice", class = "kandu_warning_convergence")
  res <- tuned$results
  fr <- tuned$fold_results
  # A capped fit ran its cap three times: once and two continuations.
  expect_true(all(fr$passes[fr$capped] == 3 * 40))
  expect_true(all(fr$converged | fr$capped))
  expect_identical(res$excluded, res$converged < 1)
  expect_true(res$excluded[res$C == max(C)])
  expect_false(res$excluded[res$C == min(C)])
  expect_identical(tuned$best$C, min(C))
  expect_output(print(tuned), "1 grid point left out of the choice (fits at the pass cap)",
                fixed = TRUE)
  expect_output(print(summary(tuned)), "excl: some fits of the point stopped at the pass cap")
})

test_that("a continued fit ends where a fit with a larger cap ends", {
  d <- api_toy_xy(n = 50L, seed = 22L)
  K <- kernel_matrix(d$x, kernel = rbf_kernel(sigma = 0.5))
  C <- kandu:::auto_cost(d$y) * 100
  control <- kandu_control(tol = 1e-3)
  control$max_iter <- 100000L
  long <- kandu:::tune_path(matrix_source(K, control), d$y, C, 2, control, start = NULL)[[1]]
  expect_true(long$converged)
  control$max_iter <- as.integer(ceiling(long$iterations / 2))
  short <- kandu:::tune_path(matrix_source(K, control), d$y, C, 2, control, start = NULL)[[1]]
  expect_true(short$converged && short$continued >= 1L && !short$capped)
  # Both meet the stopping rule, so their fitted values agree within the
  # tolerance's reach.
  f <- function(r) drop(K %*% (r$alpha - r$alpha_star)) + r$b
  expect_lt(max(abs(f(short) - f(long)) / d$y), 0.02)
})

test_that("the refit is continued from the pass cap until it converges", {
  d <- api_toy_xy(n = 60L, seed = 23L)
  C <- kandu:::auto_cost(d$y) * 30
  full <- kandu(d$x, d$y, kernel = rbf_kernel(sigma = 0.5), C = C, eps = 2)
  cap <- as.integer(ceiling(full$solver$iterations * 0.6))
  tuned <- suppressWarnings(
    kandu_tune(d$x, d$y, C = C, eps = 2, sigma = 0.5, folds = 2, repeats = 1,
               control = kandu_control(max_iter = cap)))
  expect_true(tuned$fit$solver$converged)
  expect_gte(tuned$refit_continued, 1L)
  expect_output(print(tuned), "from the pass cap")
  expect_lt(max(abs(fitted(tuned) - fitted(full)) / d$y), 0.02)
})

test_that("a best score on the grid's edge is reported, and the grid can grow there", {
  # Smooth, noise-free targets: the largest C fits best.
  x <- matrix(seq(0, 2, length.out = 50))
  y <- exp(x[, 1]) * (1 + 0.1 * sin(4 * x[, 1]))
  C <- kandu:::auto_cost(y) * c(0.01, 0.1)
  set.seed(4)
  msg <- expect_message(
    tuned <- kandu_tune(x, y, C = C, eps = c(1, 5), sigma = 0.5, folds = 3, repeats = 1,
                        rule = "min", refit = FALSE),
    class = "kandu_message_grid_edge")
  expect_true(all(c("C_high", "eps_low") %in% msg$edges))
  expect_identical(tuned$edges, msg$edges)
  expect_output(print(tuned), "Edge:    the lowest MAPE sits at the largest C")
  set.seed(4)
  grown <- suppressMessages(
    kandu_tune(x, y, C = C, eps = c(1, 5), sigma = 0.5, folds = 3, repeats = 1,
               rule = "min", extend = TRUE, refit = FALSE))
  # C grows by the ratio of its two largest values, eps halves, and the
  # grid stays a full product; the old points keep their scores on the
  # same folds.
  n_up <- sum(grown$extended == "C_high")
  n_down <- sum(grown$extended == "eps_low")
  expect_gte(n_up, 1L)
  expect_equal(grown$grid$C, C[1] * 10^(0:(1 + n_up)))
  expect_equal(grown$grid$eps, c(1 / 2^(n_down:1), 1, 5)[seq_len(n_down + 2L)])
  expect_equal(nrow(grown$results), length(grown$grid$C) * length(grown$grid$eps))
  old <- merge(tuned$results, grown$results, by = c("sigma", "eps", "C"))
  expect_equal(nrow(old), nrow(tuned$results))
  expect_equal(old$mape.x, old$mape.y)
  expect_lt(grown$lowest$mape, tuned$lowest$mape)
})

test_that("an edge the grid cannot be extended past says to widen it by hand", {
  d <- api_toy_xy(n = 60L, seed = 34L)
  C0 <- kandu:::auto_cost(d$y)
  # Coverage favours the widest tube, and eps cannot be doubled past 100:
  # extend = TRUE adds nothing and must not be advised.
  for (extend in c(FALSE, TRUE)) {
    set.seed(3)
    msg <- expect_message(
      tuned <- kandu_tune(d$x, d$y, C = C0, eps = c(40, 80), sigma = 1, folds = 3, rule = "min",
                          metric = "coverage", extend = extend, refit = FALSE),
      class = "kandu_message_grid_edge")
    expect_identical(msg$edges, "eps_high", info = extend)
    expect_length(tuned$extended, 0L)
    expect_match(conditionMessage(msg), "widen it there by hand: `extend = TRUE` cannot",
                 fixed = TRUE, info = extend)
    expect_false(grepl("use `extend = TRUE`", conditionMessage(msg), fixed = TRUE))
    expect_output(print(tuned), "widen the grid by hand (extend = TRUE cannot", fixed = TRUE)
  }
  # An eps of 0 is the lowest there is, and a degree of 1: no edge.
  res <- data.frame(sigma = NA_real_, degree = c(1, 2, 1, 2), offset = 1, eps = c(0, 0, 2, 2),
                    C = c(1, 1, 1, 10))
  expect_identical(kandu:::grid_edges(res, 1L), "C_low")
  expect_identical(kandu:::grid_edges(res, 4L), c("C_high", "eps_high", "degree_high"))
  expect_identical(kandu:::grid_edges(transform(res, eps = eps + 1, degree = degree + 1), 1L),
                   c("C_low", "eps_low", "degree_low"))
  set.seed(3)
  quiet <- kandu_tune(d$x, d$y, C = C0, eps = c(0, 1), sigma = 1, folds = 3, rule = "min",
                      metric = "rmse", refit = FALSE)
  expect_false("eps_low" %in% quiet$edges)
  # Edges it can push past keep the advice, or say it was used up.
  grown <- list(edges = "C_high", extended = structure("C_high", rounds = 3L),
                grid = list(C = c(1, 10), eps = 5))
  expect_identical(kandu:::edge_advice(grown),
                   "the grid was extended 3 times already; widen it there by hand")
  grown$extended <- character()
  expect_identical(kandu:::edge_advice(grown), "widen it there or use `extend = TRUE`")
  grown$edges <- c("C_high", "eps_high")
  grown$grid$eps <- c(20, 60)
  expect_match(kandu:::edge_advice(grown),
               "use `extend = TRUE` (not past the widest eps: it doubles eps", fixed = TRUE)
})

test_that("polynomial and linear kernels are tuned over C and eps and refitted as given", {
  d <- api_toy_xy(n = 40L, seed = 24L)
  kernels <- list(poly = poly_kernel(degree = 2, offset = 0.5), linear = linear_kernel(),
                  string = "linear")
  for (nm in names(kernels)) {
    set.seed(5)
    tuned <- kandu_tune(y ~ x1 + x2, data = d$data, kernel = kernels[[nm]],
                        C = kandu:::auto_cost(d$y) * c(0.3, 1), eps = c(2, 5), folds = 3,
                        repeats = 1, rule = "anchored")
    k <- if (is.character(kernels[[nm]])) linear_kernel() else kernels[[nm]]
    expect_true(all(is.na(tuned$results$sigma)), info = nm)
    expect_null(tuned$grid$sigma)
    expect_identical(tuned$fit$kernel, k, info = nm)
    expect_equal(fitted(update(tuned$fit)), fitted(tuned$fit), info = nm)
    ref <- kandu(y ~ x1 + x2, data = d$data, kernel = k, C = tuned$best$C, eps = tuned$best$eps)
    expect_equal(predict(tuned, d$data[1:4, ]), predict(ref, d$data[1:4, ]), info = nm)
    grDevices::pdf(NULL)
    expect_invisible(plot(tuned))
    grDevices::dev.off()
  }
})

test_that("the memory check of a dense search counts every kernel matrix alive at once, before any work", {
  mib <- 2^20
  cases <- list(
    # 1000 training and 250 held-out rows: 7.6 MiB + 1.9 MiB per task.
    list(train = 1000, test = 250, refit = 1250, workers = 1, limit = 12 * mib, ok = TRUE),
    list(train = 1000, test = 250, refit = 1250, workers = 2, limit = 12 * mib, ok = FALSE),
    list(train = 1000, test = 250, refit = 1250, workers = 2, limit = 20 * mib, ok = TRUE),
    # The refit alone (11.9 MiB) does not fit.
    list(train = 1000, test = 250, refit = 1250, workers = 1, limit = 10 * mib, ok = FALSE),
    list(train = 1000, test = 250, refit = 0, workers = 1, limit = 10 * mib, ok = TRUE)
  )
  for (cs in cases) {
    withr_limit <- options(kandu.memory_limit = cs$limit)
    info <- sprintf("%d workers, limit %g MiB, refit %d", cs$workers, cs$limit / mib, cs$refit)
    run <- function() {
      kandu:::tune_task_plan(cs$train, cs$test, p = 2, control = kandu_control(kernel_storage = "dense"),
                             workers = cs$workers, n_refit = cs$refit)
    }
    if (cs$ok) {
      expect_no_error(run())
    } else {
      err <- expect_error(run(), class = "kandu_error_memory", info = info)
      task <- 8 * cs$train * (cs$train + cs$test)
      # The tasks are planned first, each against its worker's share; then
      # the refit, alone.
      expect_equal(err$need, if (cs$workers * task > cs$limit) task else 8 * cs$refit^2,
                   info = info)
    }
    options(withr_limit)
  }

  # The size that was once killed by the operating system: 60000 x 2,
  # 5 folds. Kept dense, it stops at once, with the sizes, and no kernel is
  # computed.
  x <- matrix(rnorm(120000), 60000)
  old <- options(kandu.memory_limit = 20 * 2^30)
  on.exit(options(old), add = TRUE)
  counter <- count_calls("compute_kernel")
  dense <- kandu_control(kernel_storage = "dense")
  err <- expect_error(kandu_tune(x, exp(x[, 1]), control = dense), class = "kandu_error_memory")
  expect_match(conditionMessage(err), paste0(
    "the dense kernel matrix of N = 48000 rows needs 17.2 GiB (8 N^2 bytes) and its held-out ",
    "kernel 4.3 GiB but the memory available is 20.0 GiB"), fixed = TRUE)
  expect_equal(err$need, 8 * 48000 * 60000)
  expect_identical(counter$calls, 0L)
  # With a limit that holds the tasks, the refit alone does not fit.
  options(kandu.memory_limit = 25 * 2^30)
  err <- expect_error(kandu_tune(x, exp(x[, 1]), control = dense), class = "kandu_error_memory")
  expect_match(conditionMessage(err), "the dense kernel matrix of N = 60000 rows needs 26.8 GiB",
               fixed = TRUE)
  expect_equal(err$need, 8 * 60000^2)
  expect_identical(counter$calls, 0L)
})

test_that("a search on kernel columns on demand scores every grid point as the dense search does", {
  d <- api_toy_xy(n = 60L, seed = 31L)
  run <- function(control) {
    set.seed(8)
    kandu_tune(d$x, d$y, C = kandu:::auto_cost(d$y) * c(0.5, 2), eps = c(2, 5),
               sigma = c(0.8, 2), folds = 3, repeats = 1, refit = FALSE, control = control)
  }
  dense <- run(kandu_control(kernel_storage = "dense"))
  # 20 columns of the 40 training rows: columns are dropped every pass.
  small <- run(kandu_control(kernel_memory = 40 * 8 * 20 + 24 * 40 * 2 + 256 * 40 + 1e5))
  auto <- run(kandu_control())
  cols <- c("mape", "coverage", "rmse", "passes", "converged")
  expect_identical(small$fold_results[cols], dense$fold_results[cols])
  expect_identical(auto$fold_results[cols], dense$fold_results[cols])
  same <- setdiff(names(dense$best), "time")
  expect_identical(small$best[same], dense$best[same])
})

test_that("each task of a search keeps its kernels by kandu()'s rule on its share of the budget", {
  mib <- 2^20
  plan <- function(n_train, n_test, control, workers) {
    kandu:::tune_task_plan(n_train, n_test, p = 2, control = control, workers = workers,
                           n_refit = n_train + n_test)
  }
  # 1000 training and 250 held-out rows: 7.6 + 1.9 MiB of kernels per task.
  one <- plan(1000, 250, kandu_control(kernel_memory = 12 * mib), 1L)
  expect_identical(one$path, "dense")
  two <- plan(1000, 250, kandu_control(kernel_memory = 12 * mib), 2L)
  expect_identical(two$path, "on-demand")
  expect_lte(two$columns * 8 * 1000, 6 * mib)
  expect_identical(plan(1000, 250, kandu_control(kernel_memory = 12 * mib,
                                                 kernel_storage = "on-demand"), 1L)$path,
                   "on-demand")
  # The case that was once killed by the operating system (60000 x 2,
  # 5 folds) runs on demand instead of stopping.
  old <- options(kandu.memory_limit = 20 * 2^30)
  on.exit(options(old), add = TRUE)
  big <- plan(48000, 12000, kandu_control(), 2L)
  expect_identical(big$path, "on-demand")
  expect_lte(big$columns * 8 * 48000, 10 * 2^30 / 2)
  # Threads: one per task on several workers unless set, kandu()'s on one.
  expect_identical(two$threads, 1L)
  expect_identical(one$threads, kandu:::resolve_threads(NULL))
  expect_identical(plan(1000, 250, quiet_threads(kandu_control(threads = 3)), 2L)$threads, 3L)
  # A budget too small for the columns a pass needs is refused before any work.
  expect_error(plan(1000, 250, kandu_control(kernel_memory = 1e5), 1L),
               class = "kandu_error_memory")
})

test_that("a tuning result answers fitted, residuals, coef and nobs from its refit", {
  d <- api_toy_xy(n = 40L, seed = 25L)
  set.seed(6)
  tuned <- kandu_tune(y ~ x1 + x2, data = d$data, C = kandu:::auto_cost(d$y) * c(0.3, 1),
                      eps = 5, folds = 3, repeats = 1, rule = "anchored")
  fit <- tuned$fit
  expect_identical(fitted(tuned), fitted(fit))
  expect_identical(residuals(tuned, type = "percent"), residuals(fit, type = "percent"))
  expect_identical(coef(tuned), coef(fit))
  expect_identical(nobs(tuned), 40L)
  expect_identical(as.data.frame(tuned), tuned$results)
  set.seed(6)
  bare <- kandu_tune(y ~ x1 + x2, data = d$data, C = kandu:::auto_cost(d$y) * c(0.3, 1),
                     eps = 5, folds = 3, repeats = 1, refit = FALSE)
  # nobs() counts the rows cross-validated, which need no refit.
  expect_identical(nobs(bare), 40L)
  for (f in list(fitted, residuals, coef, function(o) predict(o, d$data))) {
    expect_error(f(bare), "call kandu_tune() with `refit = TRUE`", fixed = TRUE,
                 class = "kandu_error_no_refit")
  }
  expect_identical(as.data.frame(bare), bare$results)
})

test_that("cross-validation is repeated as asked (once by default), and listed repeats are kept", {
  for (cs in list(list(n = 40L, repeats = NULL, want = 1L), list(n = 40L, repeats = 3L, want = 3L),
                  list(n = 600L, repeats = 2L, want = 2L))) {
    d <- api_toy_xy(n = cs$n, seed = 26L)
    tuned <- kandu_tune(d$x, d$y, C = "auto", eps = 5, sigma = 1, repeats = cs$repeats,
                        refit = FALSE)
    expect_identical(tuned$repeats, cs$want, info = cs$n)
    expect_length(tuned$folds, 5L * cs$want)
    expect_identical(length(unique(unlist(tuned$folds))), cs$n, info = cs$n)
  }
  d <- api_toy_xy(n = 20L, seed = 27L)
  folds <- list(1:10, 11:20, seq(1, 20, 2), seq(2, 20, 2))
  tuned <- kandu_tune(d$x, d$y, C = "auto", eps = 5, sigma = 1, folds = folds, repeats = 2,
                      refit = FALSE)
  expect_identical(c(tuned$n_folds, tuned$repeats), c(2L, 2L))
  # The standard error divides by the folds of one repeat.
  fr <- tuned$fold_results
  expect_equal(tuned$results$mape_se, sd(fr$mape) / sqrt(2))
})
