# The memory budget under the process's real limits (resource limits,
# cgroups, options(kandu.memory_limit)), and allocation failures as
# kandu_error_memory.

test_that("options(kandu.memory_limit) is validated, not coerced", {
  bad <- list("abc", "1.5.5 GB", "1e", "1e GB", "", -1, 0, NA, c(1, 2), TRUE, Inf, "1 XB")
  for (value in bad) {
    label <- paste(deparse(value), collapse = "")
    old <- options(kandu.memory_limit = value)
    err <- tryCatch(kandu:::memory_room(), error = function(e) e, warning = function(w) w)
    options(old)
    expect_s3_class(err, "kandu_error_argument")
    expect_identical(err$arg, "kandu.memory_limit", label = label)
    expect_match(conditionMessage(err), "`kandu.memory_limit`", fixed = TRUE, label = label)
  }
  good <- list(list("4 GB", 4e9), list(2^30, 2^30), list("500MiB", 500 * 1024^2),
               list("2e9", 2e9), list(" 1.5 kB ", 1500), list(".5 GiB", 2^29))
  for (case in good) {
    old <- options(kandu.memory_limit = case[[1L]])
    room <- kandu:::memory_room()
    options(old)
    expect_identical(room, list(bytes = case[[2L]], source = "option"), label = case[[1L]])
  }
  # A fit refuses it too, before any work.
  old <- options(kandu.memory_limit = "1.5.5 GB")
  on.exit(options(old))
  t <- api_toy_xy(30)
  expect_error(kandu(t$x, t$y), class = "kandu_error_argument")
})

test_that("kernel_memory sizes with a malformed number are argument errors", {
  for (value in c("1.5.5 GB", "1e", "1e+ MB", "e5", ".", "1..2")) {
    err <- tryCatch(kandu_control(kernel_memory = value), error = function(e) e)
    expect_s3_class(err, "kandu_error_argument")
    expect_identical(err$arg, "kernel_memory", label = value)
  }
  expect_identical(kandu_control(kernel_memory = "1e3 kB")$kernel_memory, 1e6)
  expect_identical(kandu_control(kernel_memory = "1.5e+2MB")$kernel_memory, 1.5e8)
})

# A fake /proc and cgroup mount: files given as path = contents.
fake_tree <- function(files) {
  root <- tempfile("tree")
  for (path in names(files)) {
    full <- file.path(root, path)
    dir.create(dirname(full), recursive = TRUE, showWarnings = FALSE)
    writeLines(files[[path]], full)
  }
  root
}

test_that("each memory source is read, NA where it does not apply", {
  status <- "Name:\tR\nVmSize:\t  100 kB\nVmData:\t 50 kB"
  meminfo <- "MemTotal:  900 kB\nMemFree:  10 kB\nMemAvailable:  800 kB"
  cases <- list(
    # v2: the limit sits on an ancestor of the process's cgroup ("max"
    # below it), and the smallest room of the chain counts.
    list(files = list(`proc/meminfo` = meminfo, `proc/self/status` = status,
                      `proc/self/cgroup` = "0::/job/step",
                      `cg/job/memory.max` = "3000000000", `cg/job/memory.current` = "1000000000",
                      `cg/job/step/memory.max` = "max", `cg/job/step/memory.current` = "999",
                      `cg/memory.max` = "max", `cg/memory.current` = "5"),
         available = 800 * 1024, cgroup = 2e9),
    list(files = list(`proc/meminfo` = meminfo, `proc/self/status` = status,
                      `proc/self/cgroup` = "0::/job/step",
                      `cg/job/memory.max` = "3000000000", `cg/job/memory.current` = "1000000000",
                      `cg/job/step/memory.max` = "1500000000",
                      `cg/job/step/memory.current` = "600000000"),
         available = 800 * 1024, cgroup = 9e8),
    # v1: the memory hierarchy (controllers listed together), no limit on
    # the process's own group (the largest count), one on the top.
    list(files = list(`proc/meminfo` = meminfo, `proc/self/status` = status,
                      `proc/self/cgroup` = c("5:cpu:/", "4:memory,hugetlb:/a", "0::/"),
                      `cg/memory/a/memory.limit_in_bytes` = "9223372036854771712",
                      `cg/memory/a/memory.usage_in_bytes` = "100",
                      `cg/memory/memory.limit_in_bytes` = "5000000000",
                      `cg/memory/memory.usage_in_bytes` = "1000000000"),
         available = 800 * 1024, cgroup = 4e9),
    # Usage above the limit: no room, not a negative one.
    list(files = list(`proc/self/cgroup` = "0::/",
                      `cg/memory.max` = "100", `cg/memory.current` = "200"),
         available = NA_real_, cgroup = 0),
    # Nothing to read.
    list(files = list(`proc/self/cgroup` = "0::/x"), available = NA_real_, cgroup = NA_real_)
  )
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    root <- fake_tree(cs$files)
    got <- kandu:::memory_sources(file.path(root, "proc"), file.path(root, "cg"))
    unlink(root, recursive = TRUE)
    expect_identical(names(got), c("available", "cgroup", "address_space", "data"))
    expect_identical(got[["available"]], cs$available, label = paste("case", i))
    expect_identical(got[["cgroup"]], cs$cgroup, label = paste("case", i))
  }
  # The smallest source sets the room, and is named.
  room <- kandu:::memory_room(c(available = 8e9, cgroup = 3e9, address_space = NA, data = 5e9))
  expect_identical(room, list(bytes = 3e9, source = "cgroup"))
  expect_identical(kandu:::memory_room(c(available = NA_real_, cgroup = NA_real_)),
                   list(bytes = NA_real_, source = NA_character_))
})

test_that("the address-space limit of the process bounds the room and the default budget", {
  skip_on_os(c("windows", "mac"))
  skip_if_address_sanitized()
  out <- run_child_r(c(
    "s <- kandu:::memory_sources()",
    "cat('address_space:', s[['address_space']], '\\n')",
    "cat('available:', s[['available']], '\\n')",
    "r <- kandu:::memory_room()",
    "cat('room:', r$bytes, r$source, '\\n')",
    "cat('budget:', kandu:::default_kernel_memory(), '\\n')"), prefix = "ulimit -v 4000000;")
  as_space <- as.numeric(child_field(out, "address_space"))
  expect_true(as_space > 0 && as_space < 4000000 * 1024, label = paste(out, collapse = "\n"))
  room <- strsplit(child_field(out, "room"), " ")[[1L]]
  expect_identical(room[2L], "address_space")
  expect_identical(as.numeric(child_field(out, "budget")), 0.5 * as.numeric(room[1L]))
})

test_that("the footprint of a fit comes from the native code", {
  on_demand <- kandu:::fit_footprint(1000, 3, 5000, FALSE, "on-demand")
  dense <- kandu:::fit_footprint(1000, 3, 5000, FALSE, "dense")
  expect_identical(on_demand[["pinned_columns"]], 8)
  expect_identical(kandu:::fit_footprint(5, 3, 10, FALSE)[["pinned_columns"]], 5)
  expect_identical(dense[["pinned_columns"]], 0)
  # On demand keeps more of its own (the product's packed rows and lists).
  expect_gt(on_demand[["own_bytes"]], dense[["own_bytes"]])
  # A trace keeps two histories per allowed pass, copied once to R.
  traced <- kandu:::fit_footprint(1000, 3, 5000, TRUE)
  expect_gt(traced[["own_bytes"]] - on_demand[["own_bytes"]], 5000 * 12)
  expect_identical(kandu:::fit_own_bytes(1000, 3, 5000, FALSE, kandu_control(solver = "pairs")),
                   on_demand[["own_bytes"]])
  # The working-set solver adds its candidate lists and its set's block;
  # kandu()'s default takes it from 1000 rows and the pair solver below,
  # and the planner counts each where it runs.
  expect_identical(kandu:::fit_own_bytes(999, 3, 5000, FALSE),
                   kandu:::fit_footprint(999, 3, 5000, FALSE)[["own_bytes"]])
  ws <- kandu:::fit_footprint(1000, 3, 5000, FALSE, solver = "working-set")
  expect_gt(ws[["own_bytes"]] - on_demand[["own_bytes"]], 2 * 2 * 1000 * 16 + 256^2 * 8)
  expect_identical(kandu:::fit_own_bytes(8000, 3, 5000, FALSE),
                   kandu:::fit_footprint(8000, 3, 5000, FALSE, solver = "working-set")[["own_bytes"]])
  expect_identical(kandu:::fit_own_bytes(8000, 3, 5000, FALSE, kandu_control(solver = "pairs")),
                   kandu:::fit_footprint(8000, 3, 5000, FALSE)[["own_bytes"]])
  # What the R side says it keeps pinned refuses a budget below it.
  t <- api_toy_xy(40)
  own <- kandu:::fit_own_bytes(40, 2, 100000, FALSE)
  err <- tryCatch(kandu(t$x, t$y, control = kandu_control(kernel_storage = "on-demand",
                                                          kernel_memory = own + 7 * 8 * 40)),
                  error = function(e) e)
  expect_s3_class(err, "kandu_error_memory")
  expect_match(conditionMessage(err), "needs at least 8 ")
})

# Code for a child: n x 2 rows of a smooth positive target.
child_data <- function(n) {
  c("suppressPackageStartupMessages(library(kandu))",
    sprintf("set.seed(1); n <- %d", n),
    "x <- cbind(x1 = runif(n), x2 = runif(n)); y <- exp(1 + x[, 1] - x[, 2])")
}

test_that("kandu() under ulimit -v fits on demand within the limit or stops with kandu_error_memory", {
  skip_on_os(c("windows", "mac"))
  skip_if_address_sanitized()
  out <- run_child_r(c(child_data(30000),
    "res <- tryCatch(kandu(x, y, eps = 5, control = kandu_control(max_iter = 3000)),",
    "                kandu_error_memory = function(e) e, kandu_warning_convergence = function(w) 'warned')",
    "if (identical(res, 'warned')) res <- suppressWarnings(",
    "  kandu(x, y, eps = 5, control = kandu_control(max_iter = 3000)))",
    "cat('outcome:', if (inherits(res, 'kandu')) paste('fit', res$storage$path) else",
    "    paste('memory error', conditionMessage(res)), '\\n')"),
    prefix = "ulimit -v 6000000;")
  outcome <- child_field(out, "outcome")
  # 30000 rows need 6.7 GiB dense: the budget under 6000000 kB is far less.
  expect_match(outcome, "^(fit on-demand|memory error)", label = paste(out, collapse = "\n"))
  expect_match(outcome, "^fit on-demand", label = paste(out, collapse = "\n"))
})

test_that("kandu_tune() under an 8 GB ulimit -v fits or stops with kandu_error_memory", {
  skip_on_os(c("windows", "mac"))
  skip_if_address_sanitized()
  out <- run_child_r(c(child_data(60000),
    "res <- tryCatch(suppressWarnings(kandu_tune(x, y, C = 'auto', eps = 5, sigma = 0.5, folds = 2,",
    "                  control = kandu_control(max_iter = 2000))),",
    "                kandu_error_memory = function(e) e)",
    "cat('outcome:', if (inherits(res, 'kandu_error_memory')) paste('memory error',",
    "    conditionMessage(res)) else paste('tuned', res$fit$storage$path), '\\n')"),
    prefix = "ulimit -v 8000000;")
  outcome <- child_field(out, "outcome")
  expect_match(outcome, "^(tuned on-demand|memory error)", label = paste(out, collapse = "\n"))
})

test_that("an allocation that fails in native code or in R's allocator is kandu_error_memory", {
  skip_on_os(c("windows", "mac"))
  skip_if_address_sanitized()
  # The option claims a terabyte, so the planner lets every allocation
  # through to the allocator, which the address-space limit stops.
  # Each names what can change there: a fit on demand or kernel_matrix()
  # has no storage to switch to.
  cases <- list(
    dense_fit = "kandu(x, y, control = kandu_control(kernel_storage = 'dense', max_iter = 10))",
    cache = paste0("kandu(x, y, control = kandu_control(kernel_storage = 'on-demand',",
                   " kernel_memory = '4 GB', max_iter = 10))"),
    kernel_matrix = "kernel_matrix(x, kernel = rbf_kernel(sigma = 1))"
  )
  advice <- c(dense_fit = "kernel_storage = \"on-demand\"", cache = "a smaller `kernel_memory`",
              kernel_matrix = "fewer rows of `x` or `y` at a time")
  for (name in names(cases)) {
    out <- run_child_r(c(child_data(30000), "options(kandu.memory_limit = 1e12)",
      sprintf("res <- tryCatch({%s; 'no error'}, kandu_error_memory = function(e) e,", cases[[name]]),
      "                error = function(e) paste('other error:', conditionMessage(e)))",
      "cat('outcome:', if (inherits(res, 'kandu_error_memory')) paste('memory error',",
      "    gsub('\\n', ' ', conditionMessage(res))) else res, '\\n')"),
      prefix = "ulimit -v 3000000;")
    outcome <- child_field(out, "outcome")
    expect_match(outcome, "^memory error .*ran out of memory", label = paste(name, outcome))
    expect_match(outcome, advice[[name]], fixed = TRUE, label = name)
    expect_identical(grepl("kernel_storage", outcome, fixed = TRUE), name == "dense_fit",
                     label = name)
  }
})

test_that("an allocation that fails beside many threads under ulimit -v names fewer `threads`", {
  skip_on_os(c("windows", "mac"))
  skip_if_address_sanitized()
  # 7000 rows plan a cache of about 310 MiB within the half of 800000 kB
  # that the budget takes; 64 threads reserve more address space (stacks
  # and buffers) than the other half, and one thread fits.
  code <- c(child_data(7000),
            "for (th in c(1, 64)) {",
            "  res <- tryCatch(suppressWarnings(kandu(x, y, control = kandu_control(threads = th,",
            "                  max_iter = 2000))), error = function(e) e)",
            "  cat(sprintf('threads %d: %s\\n', th, if (inherits(res, 'kandu_error_memory'))",
            "      paste('memory error', res$arg, gsub('\\n', ' ', conditionMessage(res))) else",
            "      if (inherits(res, 'error')) paste('other error', conditionMessage(res)) else 'no error'))",
            "}")
  out <- run_child_r(code, prefix = "ulimit -v 800000;")
  expect_identical(child_field(out, "threads 1"), "no error", label = paste(out, collapse = "\n"))
  outcome <- child_field(out, "threads 64")
  # Where the threads' reservations left room enough, there is nothing to check.
  if (!identical(outcome, "no error")) {
    expect_match(outcome, "^memory error (threads|kernel_memory) ", label = outcome)
    expect_match(outcome, "fewer `threads`", fixed = TRUE, label = outcome)
  }
})

test_that("threads that cannot start under ulimit -v are kandu_error_memory naming `threads`", {
  skip_on_os(c("windows", "mac"))
  skip_if_address_sanitized()
  # 200 threads reserve far more address space (their stacks alone) than
  # 1 GB leaves; the kernel of 60 rows needs 28 KiB. A smaller budget or
  # fewer rows would not help: fewer threads does.
  calls <- c(kandu = "kandu(x, y, control = kandu_control(threads = 200))",
             kernel_matrix = "kernel_matrix(x, threads = 200)",
             tune = paste0("kandu_tune(x, y, C = 1, eps = 5, folds = 2, repeats = 1,",
                           " control = kandu_control(threads = 200))"))
  code <- c(child_data(60), "for (nm in names(calls)) {",
            "  res <- tryCatch(suppressWarnings(eval(str2lang(calls[[nm]]))), error = function(e) e)",
            "  cat(nm, ': ', if (inherits(res, 'kandu_error_memory')) paste('memory error', res$arg,",
            "      gsub('\\n', ' ', conditionMessage(res))) else if (inherits(res, 'error'))",
            "      paste('other error', conditionMessage(res)) else 'no error', '\\n', sep = '')",
            "}")
  out <- run_child_r(c(sprintf("calls <- %s", paste(deparse(calls), collapse = "")), code),
                     prefix = "ulimit -v 1000000;")
  for (nm in names(calls)) {
    outcome <- child_field(out, nm)
    # Where the threads did start, there is nothing to check.
    if (identical(outcome, "no error")) next
    expect_match(outcome, "^memory error threads ", label = paste(nm, outcome))
    expect_match(outcome, "Use fewer `threads`", fixed = TRUE, label = nm)
    expect_false(grepl("smaller `kernel_memory`", outcome, fixed = TRUE), label = nm)
  }
  # At least the fit itself ran into the limit.
  expect_match(child_field(out, "kandu"), "^memory error", label = paste(out, collapse = "\n"))
})

test_that("an allocation that fails in kandu's own R code is kandu_error_memory naming what to change", {
  skip_on_os(c("windows", "mac"))
  skip_if_address_sanitized()
  # Each call fails in R's allocator under 1000000 kB, before any native
  # code: the formula's model matrix (200000 rows x 999 indicator columns,
  # 1.5 GiB), the features of 1e7 new rows. The session goes on: a small fit works after each.
  cases <- list(
    list(code = c("set.seed(1); d <- data.frame(g = factor(sample(1000, 2e5, TRUE)), x = runif(2e5))",
                  "d$y <- exp(1 + d$x)",
                  "call <- quote(kandu(y ~ g + x, data = d, control = kandu_control(max_iter = 5, threads = 1)))"),
         arg = "data", advice = "factors with fewer levels"),
    list(code = c(child_data(300), "fit <- kandu(x, y, control = kandu_control(threads = 1))",
                  "nx <- matrix(runif(2e7), ncol = 2, dimnames = list(NULL, c('x1', 'x2')))",
                  "call <- quote(predict(fit, nx))"),
         arg = "newdata", advice = "fewer rows of `newdata` at a time")
  )
  for (case in cases) {
    out <- run_child_r(c("suppressPackageStartupMessages(library(kandu))", case$code,
      "res <- tryCatch({eval(call); 'no error'}, error = function(e) e)",
      "cat('outcome:', if (inherits(res, 'kandu_error_memory')) paste('memory error', res$arg,",
      "    gsub('\\n', ' ', conditionMessage(res))) else if (inherits(res, 'error'))",
      "    paste('other error', class(res)[1], conditionMessage(res)) else res, '\\n')",
      "t <- data.frame(a = runif(50)); t$y <- exp(t$a)",
      "cat('after:', inherits(kandu(y ~ a, data = t, control = kandu_control(threads = 1)), 'kandu'), '\\n')"),
      prefix = "ulimit -v 1000000;")
    outcome <- child_field(out, "outcome")
    expect_match(outcome, paste0("^memory error ", case$arg, " .*ran out of memory"),
                 label = paste(out, collapse = "\n"))
    expect_match(outcome, case$advice, fixed = TRUE, label = outcome)
    expect_match(child_field(out, "after"), "^TRUE", label = paste(out, collapse = "\n"))
  }
})

test_that("under ulimit -v the default threads are those whose reservations fit, and a count given that does not fit is refused", {
  skip_on_os(c("windows", "mac"))
  skip_if_address_sanitized()
  # A stack limit of 1000000 kB gives every thread a stack of nearly 1 GB,
  # so under a 1 GB address-space limit no thread fits beside the caller's,
  # whatever the cores; without the planner counting them, the threads of
  # the default count could not start.
  bits <- tempfile(fileext = ".rds")
  on.exit(unlink(bits))
  code <- c(child_data(300),
    "cat('stack:', system('ulimit -s', intern = TRUE), '\\n')",
    "show <- function(nm, expr) {",
    "  res <- tryCatch(expr, error = function(e) e)",
    "  cat(nm, ': ', if (inherits(res, 'kandu_error_memory')) paste('memory error', res$arg,",
    "      gsub('\\n', ' ', conditionMessage(res))) else if (inherits(res, 'error'))",
    "      paste('other error', conditionMessage(res)) else if (inherits(res, 'kandu'))",
    "      paste('fit', res$storage$threads) else 'value', '\\n', sep = '')",
    "  invisible(res)",
    "}",
    "f <- show('default', kandu(x, y))",
    "K <- show('kernel_matrix default', kernel_matrix(x))",
    "p <- show('predict', predict(f, x))",
    "show('given', kandu(x, y, control = kandu_control(threads = 2)))",
    "show('kernel_matrix given', kernel_matrix(x, threads = 2))",
    "show('tune given', kandu_tune(x, y, C = 1, eps = 5, folds = 2, control = kandu_control(threads = 2)))",
    "options(kandu.threads = 2)",
    "show('option', kandu(x, y))",
    sprintf("saveRDS(list(alpha = f$alpha, b = f$b, K = K, p = p), %s)", deparse(bits)))
  out <- run_child_r(code, prefix = "ulimit -s 1000000 && ulimit -v 1000000 &&")
  all <- paste(out, collapse = "\n")
  expect_identical(child_field(out, "stack"), "1000000 ", label = all)
  expect_identical(child_field(out, "default"), "fit 1", label = all)
  expect_identical(child_field(out, "kernel_matrix default"), "value", label = all)
  expect_identical(child_field(out, "predict"), "value", label = all)
  for (nm in c("given", "kernel_matrix given", "tune given", "option")) {
    outcome <- child_field(out, nm)
    expect_match(outcome, "^memory error threads ", label = paste(nm, outcome))
    expect_match(outcome, "Use fewer `threads`: at most 1 fits", fixed = TRUE, label = nm)
    expect_match(outcome, "ulimit -v", fixed = TRUE, label = nm)
  }
  # The thread count changes no bit: the child's one thread against this
  # session's every core and one thread.
  got <- readRDS(bits)
  set.seed(1); n <- 300
  x <- cbind(x1 = runif(n), x2 = runif(n)); y <- exp(1 + x[, 1] - x[, 2])
  for (th in list(NULL, 1L)) {
    ref <- kandu(x, y, control = kandu_control(threads = th))
    expect_identical(got$alpha, ref$alpha)
    expect_identical(got$b, ref$b)
    expect_identical(got$p, predict(ref, x))
  }
  expect_identical(got$K, kernel_matrix(x))
})

test_that("every message of a failed allocation in R becomes kandu_error_memory", {
  # R's vector allocator, R_alloc(), and R_Calloc()/R_Realloc() of R's own
  # C code (rowSums() of a matrix of 25000000 rows under ulimit -v 2000000
  # fails in R_Calloc).
  msgs <- c("cannot allocate vector of size 45.8 Mb",
            "cannot allocate memory block of size 2.0 Gb",
            "'R_Calloc' could not allocate memory (25000000 of 16 bytes)",
            "'R_Realloc' could not re-allocate memory (400000000 bytes)")
  for (msg in msgs) {
    err <- tryCatch(kandu:::stop_if_allocation(simpleError(msg), "the prediction of 10 new rows",
                                               rows = "fewer rows of `newdata` at a time",
                                               arg = "newdata"),
                    error = function(e) e)
    expect_s3_class(err, "kandu_error_memory")
    expect_identical(err$arg, "newdata", label = msg)
    expect_match(conditionMessage(err), "fewer rows of `newdata` at a time", fixed = TRUE, label = msg)
  }
})
