# Kernel storage (dense, or columns on demand within a budget), threads,
# interrupts and progress of kandu() fits.

# The model of a fit: everything but the clock and the storage record.
fit_model <- function(fit) {
  fit$time <- NULL
  fit$storage <- NULL
  fit$control <- NULL
  fit$call <- NULL
  fit
}

# A kernel memory budget that leaves a cache of `columns` columns to a fit of
# n rows and p features (with the default max_iter).
cache_budget <- function(columns, n, p = 2, trace = FALSE, max_iter = max(100000, 50 * n)) {
  kandu:::fit_own_bytes(n, p, max_iter, trace) + 8 * n * columns
}

# Threads of this process (Linux).
process_threads <- function() length(list.files("/proc/self/task"))

test_that("a fit on demand is the dense fit, bit for bit, whatever the cache and threads", {
  t <- api_toy_xy(150, seed = 3)
  n <- nrow(t$x)
  cases <- list(
    list(name = "rbf", args = list()),
    list(name = "linear, one pair per pass", args = list(kernel = "linear", C = 0.1),
         control = list(joint_step = FALSE)),
    list(name = "poly 3", args = list(kernel = poly_kernel(3, 1), C = 0.01)),
    list(name = "rbf, freezing often, traced", args = list(eps = 2),
         control = list(n_check = 3, n_freeze = 1, trace = TRUE))
  )
  for (cs in cases) {
    control <- function(...) do.call(kandu_control, c(cs$control, list(...)))
    dense <- do.call(kandu, c(list(t$x, t$y, control = control(kernel_storage = "dense")),
                              cs$args))
    expect_identical(dense$storage$path, "dense", label = cs$name)
    # and from a warm start half way
    half <- suppressWarnings(do.call(kandu, c(list(t$x, t$y, control = control(
      max_iter = max(1L, dense$solver$iterations %/% 2L))), cs$args)))
    warm_control <- control(warm_start = half)
    dense_warm <- do.call(kandu, c(list(t$x, t$y, control = warm_control), cs$args))
    for (columns in c(8, 40, n)) {
      for (threads in 1:3) {
        label <- sprintf("%s, %d columns, %d threads", cs$name, columns, threads)
        ctl <- c(cs$control, list(kernel_storage = "on-demand",
                                  kernel_memory = cache_budget(columns, n,
                                                               trace = isTRUE(cs$control$trace)),
                                  threads = threads))
        got <- do.call(kandu, c(list(t$x, t$y, control = quiet_threads(do.call(kandu_control, ctl))),
                                cs$args))
        expect_identical(got$storage$path, "on-demand", label = label)
        expect_identical(got$storage$cache[["columns"]], columns, label = label)
        expect_identical(fit_model(got), fit_model(dense), label = label)
        if (threads == 2L) {
          ctl$warm_start <- half
          got <- do.call(kandu, c(list(t$x, t$y, control = do.call(kandu_control, ctl)), cs$args))
          expect_identical(fit_model(got), fit_model(dense_warm), label = paste(label, "warm"))
        }
      }
    }
  }
})

test_that("fitted values are the kernel expansion computed in R, to the bit", {
  t <- api_toy_xy(80)
  fit <- kandu(t$x, t$y, kernel = rbf_kernel(0.7), scale = FALSE)
  K <- kernel_matrix(t$x, kernel = rbf_kernel(0.7))
  coef <- fit$alpha - fit$alpha_star
  expect_identical(unname(fitted(fit)), drop(K %*% coef) + fit$b)
  own <- kandu_fit_kernel(K, t$y)
  expect_identical(own$storage$path, "dense")
  expect_identical(unname(fitted(own)), drop(K %*% (own$alpha - own$alpha_star)) + own$b)
  expect_identical(own$alpha, fit$alpha)
})

test_that("auto storage is dense while 8 N^2 bytes fit the budget and on demand beyond", {
  t <- api_toy_xy(60)
  n <- 60
  own <- kandu:::fit_own_bytes(n, 2, 100000, FALSE)
  # The native count of the fit's buffers, within what ?kandu_storage
  # promises: at most 24 N p + 256 N bytes and one byte per allowed pass.
  expect_identical(own, kandu:::fit_footprint(n, 2, 100000, FALSE)[["own_bytes"]])
  expect_lte(own, 24 * n * 2 + 256 * n + 100000)
  cases <- list(
    list(budget = 8 * n^2 + own, path = "dense", columns = NULL),
    list(budget = 8 * n^2 + own - 1, path = "on-demand", columns = n - 1),
    list(budget = sprintf("%.0f bytes", own + 20.5 * 8 * n), path = "on-demand", columns = 20),
    list(budget = cache_budget(8, n), path = "on-demand", columns = 8)
  )
  dense <- kandu(t$x, t$y)
  for (cs in cases) {
    fit <- kandu(t$x, t$y, control = kandu_control(kernel_memory = cs$budget, threads = 2))
    label <- format(cs$budget)
    expect_identical(fit$storage$path, cs$path, label = label)
    expect_identical(fit$storage$cache[["columns"]], cs$columns, label = label)
    expect_identical(fit_model(fit), fit_model(dense), label = label)
    text <- paste(capture.output(print(fit)), collapse = "\n")
    if (cs$path == "dense") {
      expect_match(text, "Storage: dense kernel matrix (28.1 KiB), 2 threads", fixed = TRUE)
      expect_null(fit$storage$cache)
    } else {
      cache <- fit$storage$cache
      expect_identical(cache[["hits"]] + cache[["computed"]], cache[["requests"]])
      expect_match(text, sprintf("cache of %d of 60 columns", cs$columns), fixed = TRUE)
      expect_match(text, sprintf("hit rate %.1f%%, %d columns computed",
                                 100 * cache[["hits"]] / cache[["requests"]],
                                 cache[["computed"]]), fixed = TRUE)
      expect_match(paste(capture.output(print(summary(fit))), collapse = "\n"),
                   "storage: kernel columns on demand", fixed = TRUE)
    }
  }
  # The default budget is half the available memory.
  old <- options(kandu.memory_limit = 2 * (8 * n^2 + own))
  on.exit(options(old))
  expect_identical(kandu(t$x, t$y)$storage$path, "dense")
  options(kandu.memory_limit = 2 * (8 * n^2 + own) - 2)
  expect_identical(kandu(t$x, t$y)$storage$path, "on-demand")
})

test_that("bad storage, memory and thread settings are classed errors", {
  t <- api_toy_xy(40)
  arg_cases <- list(
    list(quote(kandu_control(threads = 0)), "threads"),
    list(quote(kandu_control(threads = 1.5)), "threads"),
    list(quote(kandu_control(threads = NA)), "threads"),
    list(quote(kandu_control(threads = "2")), "threads"),
    list(quote(kandu_control(threads = c(1, 2))), "threads"),
    list(quote(kandu_control(kernel_memory = -1)), "kernel_memory"),
    list(quote(kandu_control(kernel_memory = "lots")), "kernel_memory"),
    list(quote(kandu_control(kernel_memory = "4 parsecs")), "kernel_memory"),
    list(quote(kandu_control(kernel_storage = "disk")), "kernel_storage"),
    list(quote(kandu_control(verbose = NA)), "verbose"),
    list(quote(kernel_matrix(t$x, threads = 0)), "threads")
  )
  for (cs in arg_cases) {
    err <- expect_error(eval(cs[[1]]), class = "kandu_error_argument", label = deparse(cs[[1]]))
    expect_identical(err$arg, cs[[2]], label = deparse(cs[[1]]))
  }
  old <- options(kandu.threads = 0, kandu.memory_limit = NULL)
  on.exit(options(old))
  err <- expect_error(kandu(t$x, t$y), class = "kandu_error_argument")
  expect_identical(err$arg, "kandu.threads")
  options(kandu.threads = NULL)

  own <- kandu:::fit_own_bytes(40, 2, 100000, FALSE)
  memory_cases <- list(
    list(kandu_control(kernel_memory = cache_budget(7, 40)),
         "holds 7 kernel columns of N = 40 rows besides the fit's own 106.0 KiB; a fit on demand needs at least 8 (2.5 KiB)"),
    list(kandu_control(kernel_memory = 8 * 40^2 - 1 + own, kernel_storage = "dense"),
         "the dense kernel matrix of N = 40 rows needs 12.5 KiB (8 N^2 bytes) but `kernel_memory` leaves 12.5 KiB for it"),
    list(kandu_control(kernel_memory = cache_budget(7, 40), kernel_storage = "on-demand"),
         "needs at least 8")
  )
  for (cs in memory_cases) {
    err <- expect_error(kandu(t$x, t$y, control = cs[[1]]), class = "kandu_error_memory")
    expect_match(conditionMessage(err), cs[[2]], fixed = TRUE)
    expect_identical(err$arg, "kernel_memory")
  }
  # A cache beyond the memory there is (the cache never exceeds the N
  # columns, 12.5 KiB here).
  options(kandu.memory_limit = 1e4)
  err <- expect_error(kandu(t$x, t$y, control = kandu_control(kernel_memory = "1 GB",
                                                               kernel_storage = "on-demand")),
                      class = "kandu_error_memory")
  expect_match(conditionMessage(err), "a cache of 12.5 KiB but only 9.8 KiB of memory is available",
               fixed = TRUE)
})

test_that("a budget too small for a fit on demand says how much to give, and that much fits", {
  t <- api_toy_xy(40)
  old <- options(kandu.memory_limit = NULL)
  on.exit(options(old))
  amount <- function(msg, pattern) {
    m <- regmatches(msg, regexec(pattern, msg))[[1L]]
    if (length(m) < 2L) NA_character_ else m[2L]
  }
  given <- "give `kernel_memory` of at least ([0-9.]+ [A-Za-z]+) in kandu_control\\(\\)"
  option <- "raise options\\(kandu.memory_limit\\) to at least ([0-9.]+ [A-Za-z]+)"
  # label, control, the option's limit, what the message must advise
  cases <- list(
    list("1 KB", kandu_control(kernel_memory = "1 KB"), NULL, given),
    list("7 columns", kandu_control(kernel_memory = cache_budget(7, 40)), NULL, given),
    list("7 columns, forced", kandu_control(kernel_memory = cache_budget(7, 40),
                                            kernel_storage = "on-demand"), NULL, given),
    list("working-set", kandu_control(kernel_memory = "2 kB", solver = "working-set"), NULL, given),
    list("the option", kandu_control(), "10 kB", option),
    list("the option, given beside", kandu_control(), "10 kB", given)
  )
  for (cs in cases) {
    options(kandu.memory_limit = cs[[3]])
    err <- expect_error(kandu(t$x, t$y, control = cs[[2]]), class = "kandu_error_memory",
                        label = cs[[1]])
    expect_identical(err$arg, "kernel_memory", label = cs[[1]])
    size <- amount(conditionMessage(err), cs[[4]])
    expect_false(is.na(size), label = paste(cs[[1]], conditionMessage(err)))
    # The advised size holds the 8 columns and the fit's own vectors.
    ctl <- cs[[2]]
    if (identical(cs[[4]], option)) options(kandu.memory_limit = size) else ctl$kernel_memory <- size
    fit <- kandu(t$x, t$y, control = ctl)
    expect_identical(fit$storage$path, "on-demand", label = cs[[1]])
    expect_gte(fit$storage$cache[["columns"]], 8)
  }
})

test_that("a pass cap whose record alone exceeds the budget is named, and a smaller one fits", {
  t <- api_toy_xy(40)
  old <- options(kandu.memory_limit = "20 MB")
  on.exit(options(old))
  # label, control, what else the message must advise; each fits once
  # `max_iter` is left at its default (or the trace is left out)
  cases <- list(
    list("1e8 passes", kandu_control(max_iter = 1e8), "give a smaller `max_iter`",
         function(ctl) { ctl$max_iter <- NULL; ctl }),
    list("1e8 passes, working-set", kandu_control(max_iter = 1e8, solver = "working-set"),
         "give a smaller `max_iter`", function(ctl) { ctl$max_iter <- NULL; ctl }),
    list("a trace of 1e6 passes", kandu_control(max_iter = 1e6, trace = TRUE), "or trace = FALSE",
         function(ctl) { ctl$trace <- FALSE; ctl }),
    list("1e8 passes, kernel_memory", kandu_control(max_iter = 1e8, kernel_memory = "1 MB"),
         "(the default, max(100000, 50 N), is 100000 here)",
         function(ctl) { ctl$max_iter <- NULL; ctl })
  )
  for (cs in cases) {
    err <- expect_error(kandu(t$x, t$y, control = cs[[2]]), class = "kandu_error_memory",
                        label = cs[[1]])
    expect_identical(err$arg, "max_iter", label = cs[[1]])
    expect_match(conditionMessage(err), cs[[3]], fixed = TRUE, label = cs[[1]])
    expect_false(grepl("or fewer rows", conditionMessage(err), fixed = TRUE), label = cs[[1]])
    fit <- kandu(t$x, t$y, control = cs[[4]](cs[[2]]))
    expect_true(fit$solver$converged, label = cs[[1]])
  }
})

test_that("threads come from the control, the option or the cores, at most 2 under check", {
  old_env <- Sys.getenv("_R_CHECK_LIMIT_CORES_", NA)
  old_opt <- options(kandu.threads = NULL)
  on.exit({
    if (is.na(old_env)) Sys.unsetenv("_R_CHECK_LIMIT_CORES_") else
      Sys.setenv("_R_CHECK_LIMIT_CORES_" = old_env)
    options(old_opt)
  })
  Sys.unsetenv("_R_CHECK_LIMIT_CORES_")
  expect_identical(kandu:::resolve_threads(5L), 5L)
  expect_identical(kandu:::resolve_threads(NULL), as.integer(parallelly::availableCores()))
  options(kandu.threads = 3)
  expect_identical(kandu:::resolve_threads(NULL), 3L)
  expect_identical(kandu:::resolve_threads(1L), 1L)
  Sys.setenv("_R_CHECK_LIMIT_CORES_" = "TRUE")
  expect_identical(kandu:::resolve_threads(NULL), 2L)
  expect_identical(kandu:::resolve_threads(5L), 2L)
  expect_identical(kandu:::resolve_threads(1L), 1L)
  Sys.setenv("_R_CHECK_LIMIT_CORES_" = "false")
  expect_identical(kandu:::resolve_threads(5L), 5L)
  # The thread count a fit used is in its record.
  t <- api_toy_xy(30)
  expect_identical(kandu(t$x, t$y, control = quiet_threads(kandu_control(threads = 3)))$storage$threads,
                   3L)
  # More threads than cores warns: they would only take turns.
  old_cores <- options(mc.cores = 1L)
  on.exit(options(old_cores), add = TRUE)
  w <- expect_warning(kandu_control(threads = 2), class = "kandu_warning_threads")
  expect_match(conditionMessage(w), "more than the 1 core this session may use", fixed = TRUE)
  options(mc.cores = 2L)
  expect_no_warning(kandu_control(threads = 2))
})

test_that("the default thread count follows every core setting changed in the session", {
  old_opt <- options(kandu.threads = NULL)
  on.exit(options(old_opt), add = TRUE)
  # Each limits the session to one core; the count seen before must not stay.
  cases <- list(
    "option parallelly.availableCores.system" = list(opt = list(parallelly.availableCores.system = 1L)),
    "option parallelly.availableCores.custom" = list(opt = list(parallelly.availableCores.custom = function() 1L)),
    "LSF's LSB_DJOB_NUMPROC" = list(env = c(LSB_DJOB_NUMPROC = "1")),
    "Slurm's SLURM_CPUS_ON_NODE" = list(env = c(SLURM_JOB_ID = "1", SLURM_CPUS_ON_NODE = "1"))
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    before <- kandu:::resolve_threads(NULL)
    old <- options(cs$opt)
    old_env <- Sys.getenv(names(cs$env), NA, names = TRUE)
    if (length(cs$env)) do.call(Sys.setenv, as.list(cs$env))
    now <- kandu:::resolve_threads(NULL)
    seen <- as.integer(parallelly::availableCores())
    options(old)
    for (v in names(old_env)) {
      if (is.na(old_env[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old_env[v]))
    }
    expect_identical(seen, 1L, label = nm)
    expect_identical(now, 1L, label = nm)
    expect_identical(kandu:::resolve_threads(NULL), before, label = nm)
  }
})

test_that("predictions and kernel matrices do not depend on the threads", {
  t <- api_toy_xy(70)
  k <- kernel_matrix(t$x, kernel = poly_kernel(2), threads = 1)
  for (threads in 2:3) {
    expect_identical(kernel_matrix(t$x, kernel = poly_kernel(2), threads = threads), k)
  }
  fits <- lapply(1:3, function(th) kandu(t$x, t$y, control = quiet_threads(kandu_control(threads = th))))
  p <- predict(fits[[1]], t$x[1:25, ])
  expect_identical(predict(fits[[2]], t$x[1:25, ]), p)
  expect_identical(predict(fits[[3]], t$x[1:25, ]), p)
})

# A fit that runs for many seconds with either solver: 3000 rows on demand
# with the smallest cache, a tolerance it does not reach within ten million
# passes.
long_fit_data <- function() {
  t <- api_toy_xy(3000, seed = 7)
  list(x = t$x, y = t$y,
       control = kandu_control(kernel_memory = cache_budget(8, 3000, max_iter = 1e7),
                               tol = 1e-6, threads = 2, max_iter = 1e7))
}

test_that("setTimeLimit() stops a long fit, which leaves nothing behind", {
  skip_on_os(c("windows", "mac"))  # counts threads in /proc
  d <- long_fit_data()
  d$control$verbose <- TRUE
  before <- process_threads()
  msgs <- character()
  # The limit may fire while the message handler runs, so the handler sits
  # inside the tryCatch() (an outer calling handler runs without the inner
  # exiting handlers).
  err <- tryCatch(withCallingHandlers({
    setTimeLimit(elapsed = 0.5, transient = TRUE)
    kandu(d$x, d$y, C = 1e3, control = d$control)
  }, message = function(m) {
    msgs <<- c(msgs, conditionMessage(m))
    invokeRestart("muffleMessage")
  }), error = function(e) e)
  setTimeLimit()
  expect_match(conditionMessage(err), "elapsed time limit")
  # Stopped inside the solver: it never said how it ended.
  expect_match(msgs[1], "^kandu: N = 3000, kernel columns on demand")
  expect_false(any(grepl("after [0-9]+ passes", msgs)))
  expect_identical(process_threads(), before)
  # The session goes on: a fit afterwards is the fit it would have been.
  small <- api_toy_xy(50)
  expect_identical(fit_model(kandu(small$x, small$y,
                                   control = kandu_control(kernel_memory = cache_budget(9, 50)))),
                   fit_model(kandu(small$x, small$y)))
})

test_that("a user interrupt stops the fit entry and reaches R as an interrupt", {
  skip_on_os(c("windows", "mac"))
  d <- long_fit_data()
  before <- process_threads()
  opts <- list(C = 1e3, eps = 5, tol = 1e-6, max_iter = 1e8)
  calls <- 0
  # The progress callback interrupts the process the first time it runs, as
  # Ctrl-C would (the signal sets R's pending interrupt).
  interrupt_me <- function(p) {
    calls <<- calls + 1
    tools::pskill(Sys.getpid(), tools::SIGINT)
  }
  setup <- list(storage = "on-demand", kernel_type = "rbf", sigma = 1, budget = 8 * 8 * 3000,
                threads = 2L, progress = interrupt_me, progress_interval = 0)
  got <- tryCatch(.Call("_kandu_kandu_fit_source_rcpp", d$x, d$y, opts, setup, PACKAGE = "kandu"),
                  interrupt = function(i) "interrupted")
  expect_identical(got, "interrupted")
  # R's pending interrupt is looked at right after the callback returns.
  expect_identical(calls, 1)
  expect_identical(process_threads(), before)
})

test_that("an error in the progress callback ends the fit with that error", {
  d <- api_toy_xy(400)
  setup <- list(storage = "on-demand", kernel_type = "rbf", sigma = 1, budget = 8 * 8 * 400,
                threads = 2L, progress = function(p) stop("no more"), progress_interval = 0)
  expect_error(.Call("_kandu_kandu_fit_source_rcpp", d$x, d$y, list(C = 1e3, tol = 1e-6), setup,
                     PACKAGE = "kandu"), "no more")
})

test_that("progress reports are the state of the reported passes", {
  d <- api_toy_xy(300)
  reports <- list()
  setup <- list(storage = "on-demand", kernel_type = "rbf", sigma = 1, budget = 8 * 8 * 300,
                threads = 1L, progress = function(p) reports[[length(reports) + 1L]] <<- p,
                progress_interval = 0)
  res <- .Call("_kandu_kandu_fit_source_rcpp", d$x, d$y, list(C = 1e3, tol = 1e-4, trace = TRUE),
               setup, PACKAGE = "kandu")
  expect_gt(length(reports), 3)
  passes <- vapply(reports, function(p) p[["passes"]], numeric(1))
  expect_identical(passes, 32 * seq_along(reports))
  gaps <- vapply(reports, function(p) p[["gap"]], numeric(1))
  expect_identical(gaps, res$delta_history[passes])
  expect_identical(vapply(reports, function(p) p[["active"]], numeric(1)),
                   as.double(res$active_history[passes]))
  expect_named(reports[[1]], c("passes", "gap", "threshold", "active", "coefficients",
                               "reconstructions"))
})

test_that("progress goes to progressr on a log scale of the gap, and to messages when verbose", {
  report <- function(passes, gap) {
    c(passes = passes, gap = gap, threshold = 0.01, active = 10, coefficients = 20,
      reconstructions = 0)
  }
  old <- options(progressr.enable = TRUE)  # progressr is off in batch mode
  on.exit(options(old))
  amounts <- numeric()
  texts <- character()
  msgs <- character()
  withCallingHandlers({
    progress <- kandu:::fit_progress(verbose = TRUE, environment())
    progress(report(32, 100))    # the start: nothing done
    progress(report(64, 1))      # half way from 100 to 0.01 on a log scale
    progress(report(96, 10))     # the gap grew back: no step back
    progress(report(128, 0.01))  # at the threshold: 99 of 100 steps
  }, progression = function(p) {
    if (identical(p$type, "update")) {
      amounts <<- c(amounts, p$amount)
      texts <<- c(texts, conditionMessage(p))
    }
  }, message = function(m) {
    msgs <<- c(msgs, conditionMessage(m))
    invokeRestart("muffleMessage")
  })
  expect_identical(amounts, c(0, 49, 0, 50))
  expect_match(texts[2], "pass 64, gap 1 (stops at 0.01), 10 of 20 coefficients active",
               fixed = TRUE)
  # Messages every few seconds: here only the first.
  expect_length(msgs, 1)
  expect_match(msgs, "^kandu: pass 32, gap 100")
  # A verbose fit says where its kernel is and how it ended.
  t <- api_toy_xy(30)
  msgs <- capture_messages(kandu(t$x, t$y, control = kandu_control(verbose = TRUE, threads = 1)))
  expect_length(msgs, 2)
  expect_match(msgs[1], "kandu: N = 30, dense kernel matrix (7.0 KiB), 1 thread", fixed = TRUE)
  expect_match(msgs[2], "^kandu: converged after [0-9]+ passes, [0-9.e-]+ s")
  # They are kandu's messages, by class, and say what the fit returns.
  cnds <- list()
  fit <- withCallingHandlers(
    kandu(t$x, t$y, control = kandu_control(verbose = TRUE, threads = 1)),
    message = function(m) {
      cnds[[length(cnds) + 1L]] <<- m
      invokeRestart("muffleMessage")
    })
  for (m in cnds) expect_s3_class(m, c("kandu_message_verbose", "kandu_message"), exact = FALSE)
  expect_match(conditionMessage(cnds[[2]]),
               sprintf("converged after %d passes", fit$solver$iterations), fixed = TRUE)
  expect_silent(suppressMessages(kandu(t$x, t$y, control = kandu_control(verbose = TRUE))))
})

test_that("a kernel whose values overflow is refused on demand too", {
  x <- matrix(c(1e200, 1, 2, 3), 4, 1)
  y <- c(1, 2, 3, 4)
  for (storage in c("dense", "on-demand")) {
    expect_error(kandu(x, y, kernel = "linear", scale = FALSE,
                       control = kandu_control(kernel_storage = storage)),
                 "not finite", label = storage)
  }
})
