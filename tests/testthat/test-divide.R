# Divide-and-conquer fits: partition, parts through future, local and exact.

# Three well separated groups of rows with a positive, multiplicative target.
divide_toy <- function(n = 120L, seed = 1L) {
  kandu:::with_private_seed(seed, {
    g <- rep_len(1:3, n)
    x1 <- c(-3, 0, 3)[g] + rnorm(n, sd = 0.4)
    x2 <- c(0, 2, 0)[g] + rnorm(n, sd = 0.4)
  })
  y <- exp(1 + 0.3 * x1 - 0.2 * x2) * (1 + 0.05 * sin(5 * x2))
  x <- cbind(x1 = x1, x2 = x2)
  list(x = x, y = y, data = data.frame(y = y, x1 = x1, x2 = x2))
}

# Dual objective of the relative-tube problem, which the solver minimises.
divide_dual <- function(K, y, alpha, alpha_star, eps) {
  e <- eps / 100
  d <- alpha - alpha_star
  0.5 * sum(d * drop(K %*% d)) - sum(alpha * y * (1 - e)) + sum(alpha_star * y * (1 + e))
}

test_that("the parts give the same models under a multisession plan and sequentially", {
  skip_if_not_installed("future")
  d <- divide_toy(150L, seed = 2L)
  run <- function(mode) {
    set.seed(5)
    kandu_divide(d$x, d$y, k = 3, mode = mode, eps = 2)
  }
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  seq_local <- run("local")
  seq_exact <- run("exact")
  future::plan(future::multisession, workers = 2L)
  par_local <- run("local")
  par_exact <- run("exact")
  expect_identical(par_local$workers, 2L)
  expect_identical(without_times(par_local), without_times(seq_local))
  expect_identical(without_times(par_exact), without_times(seq_exact))
  # The parts really ran elsewhere: in other processes than this one.
  pid <- future::value(future::future(Sys.getpid()))
  expect_false(pid == Sys.getpid())
})

test_that("every part and the global fit solve one problem", {
  d <- divide_toy(150L, seed = 3L)
  set.seed(1)
  loc <- kandu_divide(d$x, d$y, k = 3)   # scale, sigma and C all "auto"
  plain <- kandu(d$x, d$y)
  expect_identical(loc$scaling, plain$scaling)
  expect_identical(loc$kernel$sigma, plain$kernel$sigma)
  expect_identical(loc$C, plain$C)
  xs <- kandu:::apply_scaling(d$x, plain$scaling)
  for (j in seq_len(loc$k)) {
    p <- loc$parts[[j]]
    rows <- which(loc$assignment == j)
    info <- paste("part", j)
    expect_identical(p$kernel$sigma, plain$kernel$sigma, info = info)
    expect_identical(p$C, plain$C, info = info)
    expect_identical(p$eps, plain$eps, info = info)
    expect_null(p$scaling)
    # The part saw the globally scaled rows, not rows scaled on their own.
    expect_identical(unname(p$SV), unname(xs[rows[p$sv_index], , drop = FALSE]), info = info)
    expect_identical(p$sv_rows, rows[p$sv_index], info = info)
  }
  # One part is the plain fit, to the bit.
  one <- kandu_divide(d$x, d$y, k = 1)
  expect_identical(one$parts[[1]]$alpha, plain$alpha)
  expect_identical(one$parts[[1]]$alpha_star, plain$alpha_star)
  expect_identical(one$parts[[1]]$b, plain$b)
})

test_that("the local solutions put together are a feasible start of the global problem", {
  d <- divide_toy(180L, seed = 4L)
  C <- kandu:::auto_cost(d$y) * 3
  for (partition in c("kmeans", "random")) {
    set.seed(3)
    loc <- kandu_divide(d$x, d$y, k = 4, partition = partition, C = C, eps = 1)
    ws <- kandu:::combine_part_solutions(loc$parts, loc$assignment, length(d$y))
    box <- (100 * C) / d$y
    info <- partition
    expect_true(all(ws$alpha >= 0 & ws$alpha <= box), info = info)
    expect_true(all(ws$alpha_star >= 0 & ws$alpha_star <= box), info = info)
    # Bound coefficients were clipped onto boxes that the global problem shares.
    expect_true(any(ws$alpha == box | ws$alpha_star == box), info = info)
    expect_lte(abs(sum(ws$alpha - ws$alpha_star)),
               64 * .Machine$double.eps * sum(ws$alpha + ws$alpha_star))
    for (j in seq_len(loc$k)) {
      rows <- loc$assignment == j
      expect_identical(ws$alpha[rows], loc$parts[[j]]$alpha, info = paste(info, j))
      expect_identical(ws$alpha_star[rows], loc$parts[[j]]$alpha_star, info = paste(info, j))
      expect_lte(abs(sum(ws$alpha[rows] - ws$alpha_star[rows])),
                 64 * .Machine$double.eps * sum(ws$alpha[rows] + ws$alpha_star[rows]))
    }
  }
})

test_that("the exact fit meets a cold fit's optimality on the same problem", {
  d <- divide_toy(160L, seed = 5L)
  sigma <- 1.2
  control <- kandu_control(tol = 1e-3)
  for (cs in list(list(eps = 1, C = 10, partition = "kmeans"),
                  list(eps = 5, C = 1, partition = "kmeans"),
                  list(eps = 2, C = 3, partition = "random"))) {
    C <- kandu:::auto_cost(d$y) * cs$C
    info <- sprintf("eps %s, C x %s, %s", cs$eps, cs$C, cs$partition)
    set.seed(7)
    ex <- kandu_divide(d$x, d$y, k = 3, mode = "exact", partition = cs$partition,
                       kernel = rbf_kernel(sigma), C = C, eps = cs$eps, control = control)
    cold <- kandu(d$x, d$y, kernel = rbf_kernel(sigma), C = C, eps = cs$eps, control = control)
    expect_s3_class(ex, c("kandu_exact", "kandu"), exact = TRUE)
    expect_true(ex$warm_started && ex$solver$converged && cold$solver$converged, info = info)
    expect_identical(ex$divide$global_passes, ex$solver$iterations)
    K <- kernel_matrix(kandu:::apply_scaling(d$x, cold$scaling), kernel = rbf_kernel(sigma))
    # Both stopped with a gap of at most tol * max(y); by convexity two such
    # points differ in the dual by at most that gap times their L1 distance.
    dist <- sum(abs(ex$alpha - cold$alpha)) + sum(abs(ex$alpha_star - cold$alpha_star))
    dw <- divide_dual(K, d$y, ex$alpha, ex$alpha_star, cs$eps)
    dc <- divide_dual(K, d$y, cold$alpha, cold$alpha_star, cs$eps)
    expect_lte(abs(dw - dc), control$tol * max(d$y) * dist + 1e-9 * abs(dc), label = info)
    expect_equal(predict(ex, d$x[1:10, ]), predict(cold, d$x[1:10, ]), tolerance = 0.02,
                 info = info)
  }
  # Started from the optimum itself, the global fit has next to nothing to do.
  one <- kandu_divide(d$x, d$y, k = 1, mode = "exact", kernel = rbf_kernel(sigma))
  cold <- kandu(d$x, d$y, kernel = rbf_kernel(sigma))
  expect_lt(one$divide$global_passes, cold$solver$iterations / 10)
})

test_that("small parts are merged into the nearest part, smallest first", {
  # Centres on a line at 0, 1, 2.6, 10 and 11; parts of 30, 1, 3, 30 and 2 rows.
  centres <- cbind(c(0, 1, 2.6, 10, 11), 0)
  assignment <- rep(1:5, c(30, 1, 3, 30, 2))
  parts <- list(assignment = assignment, centres = centres, centre_part = 1:5)
  cases <- list(
    # At least 5 rows: part 2 (1 row) joins part 1 (distance 1, against 1.6
    # to part 3); part 5 joins part 4; part 3 (3 rows) joins the merged
    # part 1, whose nearest centre, that of the old part 2, is 1.6 away.
    list(min_rows = 5, centre_part = c(1L, 1L, 1L, 2L, 2L), k = 2L),
    # Only parts below 3 rows: part 2 to part 1, then part 5 to part 4.
    list(min_rows = 3, centre_part = c(1L, 1L, 2L, 3L, 3L), k = 3L),
    list(min_rows = 1, centre_part = 1:5, k = 5L),
    # Everything is small: all merge into one part.
    list(min_rows = 100, centre_part = rep(1L, 5), k = 1L)
  )
  for (cs in cases) {
    m <- kandu:::merge_small_parts(parts, cs$min_rows)
    info <- paste("min_rows", cs$min_rows)
    expect_identical(m$centre_part, cs$centre_part, info = info)
    expect_identical(m$k, cs$k, info = info)
    expect_identical(m$assignment, cs$centre_part[assignment], info = info)
  }
  # A tie goes to the lower part: the centre at 5 is as far from 4 as from 6.
  tie <- list(assignment = rep(1:3, c(10, 1, 10)), centres = cbind(c(4, 5, 6)),
              centre_part = 1:3)
  expect_identical(kandu:::merge_small_parts(tie, 2)$centre_part, c(1L, 1L, 2L))

  # End to end: 20 random parts of 30 rows leave ten parts of a single row,
  # which cannot be fitted and are merged.
  d <- divide_toy(30L, seed = 6L)
  set.seed(2)
  loc <- kandu_divide(d$x, d$y, k = 20, partition = "random")
  expect_identical(loc$k_requested, 20L)
  # Each single row joins a part of two rows or another single row.
  expect_gte(loc$k, 10L)
  expect_lte(loc$k, 15L)
  expect_true(all(loc$part_table$rows >= 2))
  expect_identical(sum(loc$part_table$rows), 30L)
  expect_length(loc$centre_part, 20L)
  expect_identical(sort(unique(loc$centre_part)), seq_len(loc$k))
  expect_output(print(loc), "20 asked for, small parts merged")
})

test_that("new rows are routed to the part of their nearest centre", {
  d <- divide_toy(150L, seed = 8L)
  set.seed(4)
  loc <- kandu_divide(y ~ x1 + x2, data = d$data, k = 3)
  expect_identical(loc$k, 3L)
  # Training rows go back to the part that fitted them.
  expect_identical(unname(predict(loc, d$data, type = "part")), loc$assignment)
  expect_equal(predict(loc, d$data), fitted(loc), tolerance = 1e-10)
  # Each centre routes to its own part, and a new row takes its part's fit.
  centres <- t(t(loc$centres) * loc$scaling$scale + loc$scaling$center)
  new <- data.frame(x1 = centres[, 1] + 0.05, x2 = centres[, 2] - 0.05)
  expect_identical(unname(predict(loc, new, type = "part")), loc$centre_part)
  p <- predict(loc, new)
  for (i in seq_len(nrow(new))) {
    part_fit <- loc$parts[[loc$centre_part[i]]]
    xs <- kandu:::apply_scaling(as.matrix(new[i, ]), loc$scaling)
    own <- drop(kernel_matrix(xs, part_fit$SV, part_fit$kernel) %*% part_fit$coefs) + part_fit$b
    others <- setdiff(seq_len(loc$k), loc$centre_part[i])
    expect_equal(unname(p[i]), own, tolerance = 1e-12, info = paste("centre", i))
    other_fit <- loc$parts[[others[1]]]
    other <- drop(kernel_matrix(xs, other_fit$SV, other_fit$kernel) %*% other_fit$coefs) +
      other_fit$b
    expect_false(isTRUE(all.equal(unname(p[i]), other)), info = paste("centre", i))
  }
  # Incomplete rows give NA and leave the others alone.
  new$x2[2] <- NA
  p2 <- predict(loc, new)
  expect_identical(is.na(unname(p2)), c(FALSE, TRUE, FALSE))
  expect_identical(p2[-2], p[-2])
  expect_identical(unname(predict(loc, new, type = "part")), c(loc$centre_part[1], NA, loc$centre_part[3]))
})

test_that("type = \"part\" without newdata gives one named value per training row, as fitted() does", {
  d <- divide_toy(90L, seed = 5L)
  d$data$x1[c(4, 20)] <- NA
  set.seed(3)
  loc <- kandu_divide(y ~ x1 + x2, data = d$data, k = 3, na.action = na.exclude)
  part <- predict(loc, type = "part")
  expect_length(part, 90L)
  expect_identical(names(part), names(fitted(loc)))
  expect_identical(unname(which(is.na(part))), c(4L, 20L))
  expect_identical(unname(part[-c(4, 20)]), loc$assignment)
  # the same as routing the training rows, for a k-means partition
  expect_identical(part, predict(loc, d$data, type = "part"))
  # rows of weight 0 belong to no part
  w <- rep(1, 90)
  w[c(1, 2)] <- 0
  set.seed(3)
  lw <- kandu_divide(d$x, d$y, k = 3, weights = w)
  pw <- predict(lw, type = "part")
  expect_identical(unname(pw), lw$assignment)
  expect_identical(unname(which(is.na(pw))), c(1L, 2L))
})

test_that("each task carries only its part's rows and a worker function that captures nothing", {
  d <- divide_toy(120L, seed = 14L)
  # The tasks run as futures (sequential here, in this process), so the
  # record is an environment carried inside the traced expression.
  seen <- new.env()
  seen$rows <- list()
  suppressMessages(trace("fit_one_part",
                         bquote(assign("rows", c(.(seen)$rows, list(part$x)), envir = .(seen))),
                         where = asNamespace("kandu"), print = FALSE))
  on.exit(suppressMessages(untrace("fit_one_part", where = asNamespace("kandu"))), add = TRUE)
  set.seed(9)
  loc <- kandu_divide(d$x, d$y, k = 3)
  # The largest part runs first (ties in part order); every task holds its
  # part's rows, scaled with the statistics of all rows, and nothing else.
  run_order <- order(-loc$part_table$rows, loc$part_table$part)
  expect_length(seen$rows, loc$k)
  xs <- kandu:::apply_scaling(d$x, loc$scaling)
  for (i in seq_along(seen$rows)) {
    j <- run_order[i]
    expect_identical(seen$rows[[i]], unname(xs[loc$assignment == j, , drop = FALSE]),
                     info = paste("task", i))
  }
  expect_identical(environment(kandu:::plan_worker), baseenv())
})

test_that("a local model survives saveRDS and predicts the same afterwards", {
  d <- divide_toy(120L, seed = 9L)
  set.seed(6)
  loc <- kandu_divide(y ~ x1 + x2, data = d$data, k = 3)
  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path), add = TRUE)
  saveRDS(loc, path)
  back <- readRDS(path)
  expect_identical(predict(back, d$data[1:20, ]), predict(loc, d$data[1:20, ]))
  # All of it but the environment of the formula, which a file cannot keep.
  no_env <- function(m) {
    attr(m$terms, ".Environment") <- NULL
    attr(attr(m$model, "terms"), ".Environment") <- NULL
    m
  }
  expect_identical(no_env(back), no_env(loc))
})

test_that("progress advances once per part", {
  d <- divide_toy(90L, seed = 10L)
  old <- options(progressr.enable = TRUE)
  on.exit(options(old), add = TRUE)
  updates <- 0L
  set.seed(1)
  withCallingHandlers(
    kandu_divide(d$x, d$y, k = 3),
    progression = function(p) {
      if (identical(p$type, "update")) updates <<- updates + p$amount
    })
  expect_equal(updates, 3)
  # The parts taken from a checkpoint count too: a rerun that fits one part
  # and takes two advances by all three.
  folder <- tempfile("kandu-progress-")
  on.exit(unlink(folder, recursive = TRUE), add = TRUE)
  for (run in 1:2) {
    if (run == 2L) file.remove(list.files(folder, full.names = TRUE)[1L])
    updates <- 0L
    set.seed(1)
    suppressMessages(withCallingHandlers(
      kandu_divide(d$x, d$y, k = 3, checkpoint = folder),
      progression = function(p) {
        if (identical(p$type, "update")) updates <<- updates + p$amount
      }))
    expect_equal(updates, 3, info = run)
  }
})

test_that("settings carried over from other packages are warned about once, on all rows", {
  d <- divide_toy(120L, seed = 12L)
  auto <- kandu(d$x, d$y)$C
  ref <- sigma_est(scale(d$x))
  cases <- list(
    list(args = list(eps = 0.1), class = "kandu_warning_suspicious_eps",
         check = function(w) expect_match(conditionMessage(w), "of 120 training points")),
    list(args = list(C = auto * 1e-6, eps = 1), class = "kandu_warning_suspicious_cost",
         check = function(w) expect_equal(w$auto, auto)),
    list(args = list(kernel = rbf_kernel(ref / 10)), class = "kandu_warning_suspicious_sigma",
         check = function(w) expect_identical(w$sigma_est, ref))
  )
  for (cs in cases) {
    for (mode in c("local", "exact")) {
      seen <- list()
      set.seed(3)
      withCallingHandlers(
        do.call(kandu_divide, c(list(d$x, d$y, k = 3, mode = mode), cs$args)),
        warning = function(w) {
          seen[[length(seen) + 1L]] <<- w
          invokeRestart("muffleWarning")
        })
      info <- paste(cs$class, mode)
      expect_identical(vapply(seen, function(w) class(w)[1L], ""), cs$class, info = info)
      if (length(seen) == 1L) cs$check(seen[[1L]])
    }
  }
})

test_that("print and summary show the parts, their passes and times", {
  d <- divide_toy(120L, seed = 11L)
  set.seed(8)
  loc <- kandu_divide(d$x, d$y, k = 3)
  expect_output(print(loc), "local fits of 3 parts")
  expect_output(print(loc), "Per part \\(min / median / max\\): rows")
  s <- summary(loc)
  expect_s3_class(s, "summary.kandu_local")
  expect_output(print(s), "part rows +sv passes converged seconds")
  expect_identical(nobs(loc), 120L)
  set.seed(8)
  ex <- kandu_divide(d$x, d$y, k = 3, mode = "exact")
  expect_output(print(ex), "Global fit: [0-9]+ passes from the local start")
  expect_output(print(summary(ex)), "Parts:")
  expect_identical(ex$divide$part_table$passes, loc$part_table$passes)
})

test_that("bad arguments are refused with classed errors", {
  d <- divide_toy(30L, seed = 12L)
  ws <- kandu_control(warm_start = list(alpha = rep(0, 30), alpha_star = rep(0, 30)))
  cases <- list(
    list(args = list(k = 0), arg = "k", msg = "`k` must be at least 1, not 0"),
    list(args = list(k = -2), arg = "k", msg = "`k` must be at least 1"),
    list(args = list(k = 31), arg = "k", msg = "`k` must be at most the number of rows N = 30, not 31"),
    list(args = list(k = 2.5), arg = "k", msg = "`k` must be NULL or a whole number"),
    list(args = list(k = "two"), arg = "k", msg = "`k` must be NULL or a whole number"),
    list(args = list(part_size = 1), arg = "part_size", msg = "`part_size` must be a whole number in 2"),
    # `k` decides, but a bad `part_size` beside it is not dropped silently.
    list(args = list(k = 2, part_size = NA), arg = "part_size",
         msg = "`part_size` must be a whole number in 2 ... 2147483647, not NA"),
    list(args = list(k = 2, part_size = -1), arg = "part_size", msg = "`part_size` must be a whole number in 2"),
    list(args = list(k = 2, part_size = 2.5), arg = "part_size", msg = "`part_size` must be a whole number in 2"),
    # k-means needs fewer centres than rows (each part would be one row).
    list(args = list(k = 30), arg = "k",
         msg = "`k` must be less than the number of rows (30) to cluster with `partition = \"kmeans\"`, not 30"),
    list(args = list(mode = "fast"), arg = "mode", msg = "`mode` must be one of \"local\", \"exact\""),
    list(args = list(partition = "grid"), arg = "partition", msg = "`partition` must be one of"),
    list(args = list(control = ws), arg = "control", msg = "must not carry a `warm_start`"),
    list(args = list(workers = 2), arg = "workers", msg = "unknown argument: `workers`")
  )
  for (cs in cases) {
    err <- expect_error(do.call(kandu_divide, c(list(d$x, d$y), cs$args)),
                        cs$msg, fixed = TRUE, class = "kandu_error_argument")
    expect_identical(err$arg, cs$arg, info = cs$msg)
  }
  # More parts than distinct rows cannot be clustered.
  x_dup <- d$x[rep(1:4, length.out = 30), ]
  expect_error(kandu_divide(x_dup, d$y, k = 5), "distinct rows (4)", fixed = TRUE,
               class = "kandu_error_argument")

  set.seed(1)
  loc <- kandu_divide(d$x, d$y, k = 2)
  new_cases <- list(
    list(newdata = unname(d$x[, 1, drop = FALSE]), msg = "`newdata` must have the 2 columns"),
    list(newdata = d$x[, 1, drop = FALSE], msg = "it lacks `x2`"),
    list(newdata = cbind(d$x, x3 = 1)[, c("x1", "x3")], msg = "it lacks `x2`"),
    list(newdata = data.frame(a = 1, b = 2), msg = "it lacks `x1`, `x2`")
  )
  for (cs in new_cases) {
    err <- expect_error(predict(loc, cs$newdata), cs$msg, fixed = TRUE,
                        class = "kandu_error_argument")
    expect_identical(err$arg, "newdata")
  }
  expect_error(predict(loc, d$x, type = "link"), "`type` must be one of", fixed = TRUE,
               class = "kandu_error_argument")
})

test_that("parts on several workers take one thread each unless threads are set", {
  skip_if_not_installed("future")
  skip_if_not_installed("parallelly")
  d <- divide_toy(120L, seed = 14L)
  # PSOCK workers of a cluster plan see every core of the machine.
  # Stopped here, not by a finalizer that could later close a connection
  # another cluster has taken over.
  cl <- parallelly::makeClusterPSOCK(2L)
  old <- future::plan(future::cluster, workers = cl)
  on.exit({
    future::plan(old)
    parallel::stopCluster(cl)
  }, add = TRUE)
  part_threads <- function(control) {
    set.seed(2)
    loc <- kandu_divide(d$x, d$y, k = 2, control = control)
    vapply(loc$parts, function(p) p$storage$threads, integer(1))
  }
  expect_identical(part_threads(kandu_control()), c(1L, 1L))
  expect_identical(part_threads(kandu_control(threads = 2)), c(2L, 2L))
})

test_that("a plan whose workers lack kandu stops with an error that says what to install", {
  skip_if_not_installed("future")
  skip_if_not_installed("parallelly")
  system_libs <- c(.Library.site, .Library)
  skip_if(nzchar(system.file(package = "kandu", lib.loc = system_libs)),
          "kandu is installed in a system library, which every worker sees")
  d <- divide_toy(40L, seed = 13L)
  empty_lib <- tempfile("nokandu")
  dir.create(empty_lib)
  cl <- parallelly::makeClusterPSOCK(1L, rscript_libs = empty_lib, autoStop = TRUE)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  old <- future::plan(future::cluster, workers = cl)
  on.exit(future::plan(old), add = TRUE)
  # Both front ends that run through the plan say the same.
  doors <- list(
    divide = function() kandu_divide(d$x, d$y, k = 2),
    tune = function() kandu_tune(d$x, d$y, C = "auto", eps = 5, sigma = "auto", folds = 2)
  )
  for (door in names(doors)) {
    set.seed(1)
    err <- expect_error(doors[[door]](), class = "kandu_error_worker", info = door)
    expect_s3_class(err, "kandu_error")
    expect_match(conditionMessage(err), "must have kandu installed", fixed = TRUE, info = door)
    expect_match(conditionMessage(err), paste("install kandu", packageVersion("kandu")),
                 fixed = TRUE, info = door)
    expect_match(conditionMessage(err), empty_lib, fixed = TRUE, info = door)
    expect_identical(err$host, Sys.info()[["nodename"]], info = door)
  }
})

test_that("a future.globals.maxSize too small for a task is an error of that option", {
  # future refuses such a future on every plan, with an unclassed error.
  skip_if_not_installed("future")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  d <- divide_toy(120L, seed = 3L)
  doors <- list(
    divide = function() kandu_divide(d$x, d$y, k = 2),
    tune = function() kandu_tune(d$x, d$y, C = "auto", eps = 5, sigma = "auto", folds = 2)
  )
  for (door in names(doors)) {
    set.seed(1)
    small <- options(future.globals.maxSize = 1000)
    err <- tryCatch(expect_error(doors[[door]](), class = "kandu_error_argument", info = door),
                    finally = options(small))
    expect_identical(err$arg, "future.globals.maxSize", info = door)
    expect_match(conditionMessage(err), "options(future.globals.maxSize) (1000 bytes)",
                 fixed = TRUE, info = door)
    expect_match(conditionMessage(err), "Raise it", fixed = TRUE, info = door)
    # The session is not left broken: the next call runs.
    set.seed(1)
    expect_no_error(suppressMessages(doors[[door]]()))
  }
})

test_that("a time limit stops a divided fit at once, not after the remaining parts", {
  d <- divide_toy(16000L, seed = 14L)
  # Every part takes far longer than the limit, which is set as the first
  # part starts (so the partition's time does not count), and longer than
  # the native code's interval between checks for R's limits: parts of
  # 1000 rows could converge within one interval and never be stopped, and
  # so could parts of 3000 on every core. One thread keeps each part's
  # native work well past the interval whatever the machine.
  control <- kandu_control(tol = 1e-6, joint_step = FALSE, threads = 1L)
  counter <- count_calls("fit_one_part", quote(setTimeLimit(elapsed = 0.01, transient = TRUE)))
  on.exit(setTimeLimit(), add = TRUE)
  set.seed(1)
  err <- tryCatch(kandu_divide(d$x, d$y, k = 4, partition = "random", control = control),
                  error = function(e) e)
  setTimeLimit()
  expect_match(conditionMessage(err), "time limit", fixed = TRUE)
  # The limit fired in the first part; the other three never started.
  expect_identical(counter$calls, 1L)
})
