# Interrupts during kernel_matrix() and the dense kernel step of kandu():
# they reach the caller's handler while the native work runs, and leave no
# thread, no memory and no changed result behind. A divided fit or a
# search stopped while its tasks run on the workers of a future plan
# leaves those workers idle and usable.

# Code for a child: 20000 x 2 rows, and a helper that counts threads.
interrupt_child <- function() {
  c("suppressPackageStartupMessages(library(kandu))",
    "set.seed(1); n <- 20000",
    "x <- cbind(x1 = runif(n), x2 = runif(n)); y <- exp(1 + x[, 1] - x[, 2])",
    "threads <- function() length(list.files('/proc/self/task'))",
    "small <- x[1:300, ]",
    "ref <- kernel_matrix(small, kernel = rbf_kernel(sigma = 0.3), threads = 1)")
}

# The child's report after an interrupted call: where the condition was
# caught, the threads before and after, and whether a kernel matrix
# computed afterwards, on 1 and 2 threads, has the bits of one computed
# before.
interrupt_report <- c(
  "cat('caught:', caught, '\\n')",
  "cat('threads:', before, threads(), '\\n')",
  "again <- list(kernel_matrix(small, kernel = rbf_kernel(sigma = 0.3), threads = 1),",
  "              kernel_matrix(small, kernel = rbf_kernel(sigma = 0.3), threads = 2))",
  "cat('same bits:', identical(again[[1]], ref) && identical(again[[2]], ref), '\\n')")

test_that("setTimeLimit() stops kernel_matrix() inside the caller's tryCatch", {
  skip_on_os(c("windows", "mac"))
  for (threads in c(1L, 2L)) {
    out <- run_child_r(c(interrupt_child(),
      "before <- threads()",
      "caught <- 'nothing'",
      sprintf("caught <- tryCatch({ setTimeLimit(elapsed = 0.3, transient = TRUE)
         K <- kernel_matrix(x, kernel = rbf_kernel(sigma = 0.3), threads = %dL)
         'finished' }, error = function(e) conditionMessage(e))", threads),
      "setTimeLimit()",
      "caught <- gsub('\\n', ' ', caught)",
      "cat('matrix kept:', exists('K'), '\\n')",
      interrupt_report))
    label <- paste(c(threads, out), collapse = "\n")
    expect_match(child_field(out, "caught"), "elapsed time limit", label = label)
    expect_identical(child_field(out, "matrix kept"), "FALSE ", label = label)
    th <- as.integer(strsplit(trimws(child_field(out, "threads")), " ")[[1L]])
    expect_identical(th[2L], th[1L], label = label)
    expect_identical(child_field(out, "same bits"), "TRUE ", label = label)
  }
})

test_that("SIGINT during the dense kernel step of kandu() reaches the caller's handler", {
  skip_on_os(c("windows", "mac"))
  for (call in c("kernel_matrix(x, kernel = rbf_kernel(sigma = 0.3), threads = 2L)",
                 paste0("kandu(x, y, kernel = rbf_kernel(sigma = 0.3), eps = 5,",
                        " control = kandu_control(kernel_storage = 'dense', threads = 2L,",
                        " verbose = TRUE))"))) {
    out <- run_child_r(c(interrupt_child(),
      "before <- threads()",
      # The signal comes from another process, as Ctrl-C's would.
      "system(sprintf('(sleep 0.5; kill -INT %d) >/dev/null 2>&1 &', Sys.getpid()))",
      "caught <- 'nothing'",
      sprintf("caught <- tryCatch({ res <- %s; Sys.sleep(3); 'finished' },", call),
      "                  interrupt = function(i) 'interrupt')",
      "cat('result kept:', exists('res'), '\\n')",
      interrupt_report))
    label <- paste(c(call, out), collapse = "\n")
    # Without polling the call finishes first, and the interrupt lands in
    # the sleep after it (or later).
    expect_identical(child_field(out, "caught"), "interrupt ", label = label)
    expect_identical(child_field(out, "result kept"), "FALSE ", label = label)
    # The fit was stopped in its kernel step: the solver never started.
    expect_false(any(grepl("^kandu: N = 20000", out)), label = label)
    th <- as.integer(strsplit(trimws(child_field(out, "threads")), " ")[[1L]])
    expect_identical(th[2L], th[1L], label = label)
    expect_identical(child_field(out, "same bits"), "TRUE ", label = label)
  }
})

test_that("a divided fit or a search stopped by a time limit stops its tasks on the workers", {
  skip_if_not_installed("future")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  on.exit(setTimeLimit(), add = TRUE)
  worker_pids <- function() {
    sort(unlist(future::value(lapply(1:2, function(i) future::future(Sys.getpid())))))
  }
  kandu:::with_private_seed(14L, {
    x <- cbind(x1 = runif(4000), x2 = runif(4000))
    y <- exp(1 + x[, 1] - x[, 2]) * (1 + 0.1 * rnorm(4000))^2
  })
  # Tasks of 2000 rows whose fits, with so large a cost, run to their pass
  # cap: far longer than the limit (ten seconds or so) unless stopped.
  long <- kandu_control(tol = 1e-9, max_iter = 5e7)
  runs <- list(
    divide = function(rows, control) {
      set.seed(1)
      kandu_divide(x[rows, ], y[rows], k = 2, C = 1e6, eps = 1, partition = "random",
                   kernel = rbf_kernel(sigma = 200), control = control)
    },
    tune = function(rows, control) {
      set.seed(1)
      kandu_tune(x[rows, ], y[rows], C = 1e6, eps = 1, sigma = 200, folds = 2, refit = FALSE,
                 control = control)
    })
  small <- 1:300
  # The seconds of the tasks, at every level (the search's tables have a
  # column of them).
  without_clocks <- function(obj) {
    obj <- without_times(obj)
    strip <- function(o) {
      if (!is.list(o)) return(o)
      o$time <- NULL
      o[] <- lapply(o, strip)
      o
    }
    strip(obj)
  }
  fresh <- lapply(runs, function(run) suppressWarnings(run(small, kandu_control())))
  future::plan(future::multisession, workers = 2L)
  pids <- worker_pids()
  for (what in names(runs)) {
    err <- tryCatch({
      setTimeLimit(elapsed = 1, transient = TRUE)
      suppressWarnings(runs[[what]](seq_len(4000), long))
    }, error = function(e) e)
    setTimeLimit()
    expect_match(conditionMessage(err), "time limit", fixed = TRUE, info = what)
    # The tasks in flight have stopped and been collected by the time the
    # call returns: no future of the plan is still running (without the
    # stop both workers went on fitting, and the next future waited).
    expect_identical(future::nbrOfFreeWorkers(), 2L, info = what)
    # The same two workers serve the next futures, and the next run on
    # them gives the bits of a run on a fresh plan.
    expect_identical(worker_pids(), pids, info = what)
    again <- suppressWarnings(runs[[what]](small, kandu_control()))
    expect_identical(without_clocks(again), without_clocks(fresh[[what]]), info = what)
    # The flag that told the workers to stop is gone.
    expect_length(list.files(tempdir(), "^kandu-abandon-"), 0L)
  }
})

test_that("a time limit that strikes while a task is sent to a worker is the caller's time limit", {
  skip_if_not_installed("future")
  old <- future::plan(future::multisession, workers = 2L)
  on.exit(future::plan(old), add = TRUE)
  on.exit(setTimeLimit(), add = TRUE)
  x <- cbind(x1 = kandu:::with_private_seed(1L, runif(400)))
  y <- exp(1 + x[, 1])
  runs <- list(
    tune = function() kandu_tune(x, y, C = c(1, 10), eps = 5, folds = 3, refit = FALSE),
    divide = function() kandu_divide(x, y, k = 2, partition = "random")
  )
  for (what in names(runs)) {
    # The limit strikes while future sends the first task's globals, where
    # future reports it as a failure of that future; before, the run took
    # it for a lost worker and waited for the tasks in flight.
    sent <- new.env()
    sent$first <- TRUE
    suppressMessages(trace("clusterCall", where = asNamespace("future"), print = FALSE,
      tracer = bquote(if (identical(fun, future:::gassign) && .(sent)$first) {
        assign("first", FALSE, envir = .(sent))
        setTimeLimit(elapsed = 0.05, transient = TRUE)
        Sys.sleep(0.5)
      })))
    set.seed(1)
    err <- tryCatch(runs[[what]](), error = function(e) e)
    setTimeLimit()
    suppressMessages(untrace("clusterCall", where = asNamespace("future")))
    expect_false(sent$first, label = what)
    expect_false(inherits(err, "kandu_error"), label = what)
    expect_match(conditionMessage(err), "time limit", fixed = TRUE, info = what)
    # An exchange cut short can leave future's connection to that worker
    # out of step, which no caller can repair: the next call on the plan
    # either runs or says the worker is lost and to set the plan anew; on
    # a plan set anew it runs.
    set.seed(1)
    again <- tryCatch(suppressWarnings(runs[[what]]()), error = function(e) e)
    if (inherits(again, "error")) {
      expect_s3_class(again, "kandu_error_worker")
      expect_match(conditionMessage(again), "set the plan anew", fixed = TRUE, info = what)
      future::plan(future::multisession, workers = 2L)
      set.seed(1)
      expect_no_error(suppressWarnings(runs[[what]]()))
    }
  }
})

test_that("a worker killed during a divided fit ends it with a worker error, its finished parts saved", {
  skip_if_not_installed("future")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  kandu:::with_private_seed(14L, {
    x <- cbind(x1 = runif(4000), x2 = runif(4000))
    y <- exp(1 + x[, 1] - x[, 2]) * (1 + 0.1 * rnorm(4000))^2
  })
  # Parts of 1000 rows whose fits run to a pass cap of a second or so,
  # so that the kill lands while the first parts are being fitted.
  long <- kandu_control(tol = 1e-9, max_iter = 6e6)
  run <- function(checkpoint = NULL) {
    set.seed(1)
    suppressWarnings(kandu_divide(x, y, k = 4, C = 1e6, eps = 1, partition = "random",
                                  kernel = rbf_kernel(sigma = 200), control = long,
                                  checkpoint = checkpoint))
  }
  reference <- run()
  ck <- tempfile("kandu-ck-")
  on.exit(unlink(ck, recursive = TRUE), add = TRUE)
  future::plan(future::multisession, workers = 2L)
  pids <- sort(unlist(future::value(lapply(1:2, function(i) future::future(Sys.getpid())))))
  system(sprintf("(sleep 0.5; kill -9 %d) >/dev/null 2>&1 &", pids[1L]))
  # Before, future's own unclassed error left at once, the part fitted
  # on the other worker lost.
  err <- expect_error(run(ck), class = "kandu_error_worker")
  expect_s3_class(err, "kandu_error_part_failed")
  expect_match(conditionMessage(err), "a worker of the future plan (multisession) is gone",
               fixed = TRUE)
  expect_match(conditionMessage(err), "set the plan anew with future::plan()", fixed = TRUE)
  saved <- length(list.files(ck, "^part-"))
  expect_match(conditionMessage(err), sprintf("the %d parts that finished are saved", saved),
               fixed = TRUE)
  # The worker is not started again: the next call on the plan says the same
  # (before, an unclassed error of future).
  expect_error(suppressMessages(run(ck)), class = "kandu_error_worker")
  # On the plan set anew, the rerun takes the saved parts and gives the
  # bits of the sequential fit.
  future::plan(future::multisession, workers = 2L)
  took <- NULL
  again <- withCallingHandlers(run(ck), kandu_message_checkpoint = function(m) {
    took <<- m$parts
    invokeRestart("muffleMessage")
  })
  expect_gte(length(took), saved)
  expect_identical(without_times(again), without_times(reference))
})
