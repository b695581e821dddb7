# The checkpoint of kandu_divide(): finished parts saved and taken again.

test_that("a checkpoint keeps every part and a rerun takes them instead of fitting again", {
  skip_if_not_installed("future")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  d <- data.frame(x1 = c(rnorm(60, -3), rnorm(60, 3)), x2 = rnorm(120))
  d$y <- exp(1 + 0.3 * d$x1 - 0.2 * d$x2)
  dir <- tempfile("kandu-checkpoint-")
  run <- function(eps = 5) {
    set.seed(4)
    kandu_divide(y ~ x1 + x2, data = d, k = 2, eps = eps, checkpoint = dir)
  }
  first <- expect_no_message(run())
  expect_length(list.files(dir, "^part-[12]-[0-9a-f]{32}\\.rds$"), 2L)
  taken <- NULL
  second <- withCallingHandlers(run(), kandu_message_checkpoint = function(m) {
    taken <<- m
    invokeRestart("muffleMessage")
  })
  expect_identical(taken$parts, 1:2)
  # A message of the package, as the grid-edge message of kandu_tune() is.
  expect_s3_class(taken, c("kandu_message_checkpoint", "kandu_message", "message", "condition"),
                  exact = TRUE)
  # The very fits, read back: their own clock readings included.
  expect_identical(second$parts, first$parts)
  # Another problem does not take them.
  expect_no_message(run(eps = 2))
  expect_length(list.files(dir, "^part-"), 4L)
})

test_that("a checkpoint file that is not its part's is fitted again, and the thread count does not matter", {
  skip_if_not_installed("future")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  d <- data.frame(x1 = c(rnorm(60, -3), rnorm(60, 3), rnorm(60, 9)), x2 = rnorm(180))
  d$y <- exp(1 + 0.3 * d$x1 - 0.2 * d$x2)
  dir <- tempfile("kandu-checkpoint-")
  run <- function(threads = 1L) {
    set.seed(4)
    kandu_divide(y ~ x1 + x2, data = d, k = 3, checkpoint = dir,
                 control = kandu_control(threads = threads))
  }
  first <- run()
  files <- sort(list.files(dir, "^part-", full.names = TRUE))
  expect_length(files, 3L)
  # Another thread count takes every part.
  taken <- NULL
  again <- withCallingHandlers(run(threads = 2L), kandu_message_checkpoint = function(m) {
    taken <<- m$parts
    invokeRestart("muffleMessage")
  })
  expect_identical(taken, 1:3)
  # Two parts' files swapped, a third cut short: none of them is taken.
  a <- readBin(files[1], "raw", file.size(files[1]))
  file.copy(files[2], files[1], overwrite = TRUE)
  writeBin(a, files[2])
  writeBin(readBin(files[3], "raw", 20L), files[3])
  warned <- character()
  rerun <- withCallingHandlers(run(), kandu_warning_checkpoint = function(w) {
    warned <<- c(warned, w$file)
    invokeRestart("muffleWarning")
  }, kandu_message_checkpoint = function(m) stop("a part was taken"))
  expect_setequal(warned, files)
  x <- d[c(1, 70, 150), ]
  expect_identical(predict(rerun, x), predict(first, x))
  expect_identical(rerun$part_table$rows, first$part_table$rows)
  # The files are whole again and are taken.
  taken <- NULL
  withCallingHandlers(run(), kandu_message_checkpoint = function(m) {
    taken <<- m$parts
    invokeRestart("muffleMessage")
  })
  expect_identical(taken, 1:3)
})

test_that("`checkpoint` must be a folder path", {
  d <- data.frame(x = 1:20, y = exp(seq(0, 1, length.out = 20)))
  file <- tempfile("kandu-not-a-folder-")
  writeLines("x", file)
  cases <- list(list(bad = 1, msg = "must be NULL or the path of a folder"),
                list(bad = c("a", "b"), msg = "must be NULL or the path of a folder"),
                list(bad = NA_character_, msg = "must be NULL or the path of a folder"),
                list(bad = "", msg = "must be NULL or the path of a folder"),
                list(bad = file, msg = "is a file"),
                list(bad = file.path(file, "sub"), msg = "a folder that can be created"))
  for (cs in cases) {
    # The classed error alone, without the file system's own warning.
    err <- expect_error(withCallingHandlers(
      kandu_divide(y ~ x, data = d, k = 2, checkpoint = cs$bad),
      warning = function(w) stop("a warning: ", conditionMessage(w))),
      cs$msg, class = "kandu_error_argument")
    expect_identical(err$arg, "checkpoint")
  }
})

test_that("a part's job asks for the memory of the part's pass cap", {
  # The solver keeps a byte a pass up to the cap when the joint step is on
  # (the default): a cap of 2e9 passes is 2 GB that a job must ask for.
  small <- kandu:::part_memory_mb(1250, 23, kandu_control(max_iter = 1e5))
  large <- kandu:::part_memory_mb(1250, 23, kandu_control(max_iter = 2e9))
  expect_gte(large - small, (2e9 - 1e5) / 2^20)
  traced <- kandu:::part_memory_mb(1250, 23, kandu_control(max_iter = 2e9, trace = TRUE))
  expect_gt(traced, large)
})

test_that("a failed job's error names what the job was: a part, a part's predictions, a task", {
  fail <- function(i) {
    list(task = list(id = i), index = i, error = simpleError("job died"), limit = NULL,
         need = 400L)
  }
  finished <- c(part = "the other 2 parts finished but are not kept",
                predict = "the predictions of the other 2 parts finished but are not kept",
                task = "the other 2 tasks finished but are not kept")
  for (what in names(finished)) {
    err <- expect_error(kandu:::part_failure(list(fail(1L), fail(2L)), 4L, what, NULL),
                        class = "kandu_error_part_failed")
    expect_match(conditionMessage(err), finished[[what]], fixed = TRUE)
    other <- if (what == "predict") "part" else what
    expect_match(conditionMessage(err), sprintf("(and 1 other %s)", other), fixed = TRUE)
    expect_match(conditionMessage(err), "job died", fixed = TRUE)
  }
})

test_that("a checkpoint is taken again by a session of another character set (LC_CTYPE)", {
  # The keys hash the serialized task, whose header names the session's
  # native encoding; a batch job in the C locale must take the parts a
  # UTF-8 session saved, and the other way round.
  skip_if_not_installed("future")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  here <- Sys.getlocale("LC_CTYPE")
  on.exit(Sys.setlocale("LC_CTYPE", here), add = TRUE)
  others <- if (isTRUE(l10n_info()[["UTF-8"]])) "C" else c("C.UTF-8", "en_US.UTF-8")
  other <- Filter(function(l) nzchar(suppressWarnings(Sys.setlocale("LC_CTYPE", l))), others)
  Sys.setlocale("LC_CTYPE", here)
  skip_if(length(other) == 0L, "no locale of another character set")
  d <- data.frame(x1 = c(rnorm(60, -3), rnorm(60, 3)), x2 = rnorm(120))
  d$y <- exp(1 + 0.3 * d$x1 - 0.2 * d$x2)
  dir <- tempfile("kandu-checkpoint-")
  run <- function() {
    set.seed(4)
    kandu_divide(y ~ x1 + x2, data = d, k = 2, checkpoint = dir)
  }
  first <- run()
  Sys.setlocale("LC_CTYPE", other[1L])
  taken <- NULL
  second <- withCallingHandlers(run(), kandu_message_checkpoint = function(m) {
    taken <<- m$parts
    invokeRestart("muffleMessage")
  })
  Sys.setlocale("LC_CTYPE", here)
  expect_identical(taken, 1:2)
  expect_identical(second$parts, first$parts)
  expect_length(list.files(dir, "^part-"), 2L)
})
test_that("a batch job whose submission fails leaves no registry in the working folder", {
  skip_if_not_installed("future.batchtools")
  wd <- tempfile("kandu-wd-")
  dir.create(wd)
  old_wd <- setwd(wd)
  on.exit({
    setwd(old_wd)
    unlink(wd, recursive = TRUE)
  }, add = TRUE)
  # A scheduler that refuses every job; future.batchtools turns its error
  # (as a time limit striking inside the submission) into its own.
  refuse <- batchtools::makeClusterFunctions(name = "refuse", submitJob = function(reg, jc) {
    stop("the queue is closed")
  })
  old <- future::plan(future.batchtools::batchtools_custom, cluster.functions = refuse)
  on.exit(future::plan(old), add = TRUE)
  set.seed(5)
  x <- cbind(a = runif(60), b = runif(60))
  y <- exp(1 + x[, 1])
  set.seed(1)
  expect_error(kandu_divide(x, y, k = 2), "the queue is closed")
  expect_length(list.files(".future", "^kandu-part-", recursive = TRUE, include.dirs = TRUE), 0L)
})
