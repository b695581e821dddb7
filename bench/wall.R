# Fits past the memory wall: kandu with its kernel columns computed on
# demand within a memory budget, with threads, against e1071 on the
# comparable constant-tube problem, measured in one run.
#
#   R_LIBS=<library with kandu> Rscript bench/wall.R TARGET [options]
#
# Targets (results in bench/wall.md):
#   full     Train on the first 43152 rows of diamonds_all.csv, hold out its
#            last 10788. kandu on demand at each budget of --budgets (GB,
#            default 0.5,1,2,4,8): time, passes, cache hit rate, columns
#            computed, peak RSS against budget + R's baseline (R with kandu
#            loaded and the data read), held-out MAPE, and whether the
#            coefficients equal the reference fit's to the bit (the dense
#            fit with --dense, which needs about 16 GB; otherwise the fit
#            at the largest budget). e1071 beside it (--e1071-cache MB,
#            default 1000). --before-lib=PATH also runs kandu() with its
#            defaults from the library at PATH (the code before this work:
#            dense, one thread).
#   rows     10^5 rows (--n to change): the 53940 rows of diamonds_all.csv,
#            then a jittered copy of its first rows (every feature plus
#            normal noise of sd 0.05, the price times exp(N(0, 0.02^2)),
#            seed 12) up to N; kandu on demand with an 8 GB budget
#            (--budgets) and e1071: time and peak RSS.
#   e2e      End to end at N = 4000 and 5000 (--sizes): kandu() on the dense
#            path with all threads and with one, e1071 with its default
#            cache; --reps (default 5) rounds in one process, the order
#            rotating; medians; held-out MAPE on the last 10788 rows.
#   threads  1 against 2 threads: kernel_matrix() at N = 10000 and 20000
#            (--sizes), and a fit on demand at N = 20000 with a 1 GB budget
#            (--n, --budgets); --reps rounds, medians.
#
# Every fit of full and rows runs in a child R process, so that its peak
# resident set size (VmHWM of /proc/self/status, read right after the fit,
# before predicting) is its own. The model: RBF kernel, sigma = 2.5,
# C = 1e5, eps = 5 (a tube of +-5 %), tol = 1e-3, scale = FALSE (the files'
# features are already scaled). e1071: svm(type = "eps-regression",
# kernel = "radial", gamma = 1 / (2 sigma^2), cost = 100 C / mean(y),
# epsilon = eps / 100 mean(y), tolerance = tol mean(y), scale = FALSE).
# Environment: KANDU_DATA_DIR (default ../shared/data). Every table is
# printed with the date, machine, load, commit and command.
suppressPackageStartupMessages(library(kandu))

sigma <- 2.5
C <- 1e5
eps <- 5
tol <- 1e-3
gamma <- 1 / (2 * sigma^2)
data_dir <- Sys.getenv("KANDU_DATA_DIR", "../shared/data")

script_path <- function() {
  f <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  normalizePath(sub("^--file=", "", f[1L]))
}

# ---- data -------------------------------------------------------------------

read_all <- function() {
  d <- utils::read.csv(file.path(data_dir, "diamonds_all.csv"))
  list(x = as.matrix(d[, setdiff(names(d), "price")]), y = as.double(d$price))
}

# Training rows and held-out rows of a data set (`data`: kind and n).
load_data <- function(data) {
  all <- read_all()
  held <- seq.int(43153L, nrow(all$x))
  if (data$kind == "first") {
    rows <- seq_len(data$n)
    return(list(x = all$x[rows, , drop = FALSE], y = all$y[rows],
                x_test = all$x[held, , drop = FALSE], y_test = all$y[held]))
  }
  # "stacked": all rows, then a jittered copy of the first ones up to n.
  base <- seq_len(min(data$n, nrow(all$x)))
  extra <- max(0L, data$n - nrow(all$x))
  set.seed(12)
  xj <- all$x[seq_len(extra), , drop = FALSE]
  # (Both dimensions: with no extra rows, nrow(xj) = 0 alone would give a
  # 0 x 0 matrix that does not conform.)
  xj <- xj + matrix(stats::rnorm(length(xj), sd = 0.05), nrow(xj), ncol(xj))
  yj <- all$y[seq_len(extra)] * exp(stats::rnorm(extra, sd = 0.02))
  list(x = rbind(all$x[base, , drop = FALSE], xj), y = c(all$y[base], yj),
       x_test = NULL, y_test = NULL)
}

# ---- measurements -----------------------------------------------------------

# Peak resident set size of this process so far, in bytes.
peak_rss <- function() {
  line <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)
  1024 * as.numeric(gsub("[^0-9]", "", line))
}

gb <- function(bytes) bytes / 1e9

fit_kandu <- function(job, d) {
  if (isTRUE(job$defaults)) {
    return(kandu(d$x, d$y, kernel = rbf_kernel(sigma = sigma), C = C, eps = eps,
                 scale = FALSE, control = kandu_control(tol = tol)))
  }
  kandu(d$x, d$y, kernel = rbf_kernel(sigma = sigma), C = C, eps = eps, scale = FALSE,
        control = kandu_control(tol = tol, kernel_storage = job$storage,
                                kernel_memory = job$budget, threads = job$threads))
}

fit_e1071 <- function(job, d) {
  m <- mean(d$y)
  e1071::svm(d$x, d$y, type = "eps-regression", kernel = "radial", gamma = gamma,
             scale = FALSE, epsilon = eps / 100 * m, cost = 100 * C / m,
             tolerance = tol * m, cachesize = job$cache_mb)
}

# One fit in this process: what the child reports.
measure <- function(job) {
  d <- load_data(job$data)
  invisible(gc())
  base <- peak_rss()
  t <- system.time(fit <- if (job$method == "e1071") fit_e1071(job, d) else fit_kandu(job, d))
  peak <- peak_rss()
  res <- list(elapsed = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]],
              base = base, peak = peak, n = nrow(d$x), budget = job$budget)
  if (!is.null(d$x_test)) {
    pred <- predict(fit, d$x_test)
    res$mape <- 100 * mean(abs(pred - d$y_test) / d$y_test)
  }
  if (job$method == "e1071") {
    res$n_sv <- fit$tot.nSV
  } else {
    res$n_sv <- length(fit$sv_index)
    res$passes <- fit$solver$iterations
    res$converged <- fit$solver$converged
    res$path <- if (is.null(fit$storage)) "dense" else fit$storage$path
    res$threads <- if (is.null(fit$storage)) 1L else fit$storage$threads
    res$cache <- if (is.null(fit$storage)) NULL else fit$storage$cache
    res$alpha <- fit$alpha
    res$alpha_star <- fit$alpha_star
    res$b <- fit$b
  }
  res
}

# Runs measure(job) in a child R process (R_LIBS from job$lib when given).
in_child <- function(job) {
  job_file <- tempfile(fileext = ".rds")
  out <- tempfile(fileext = ".rds")
  on.exit(unlink(c(job_file, out)))
  saveRDS(job, job_file)
  libs <- Sys.getenv("R_LIBS")
  env <- if (!is.null(job$lib)) sprintf("R_LIBS=%s", paste(c(job$lib, libs), collapse = ":"))
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(shQuote(script_path()), "--child", job_file, out), env = env)
  if (status != 0L || !file.exists(out)) stop(sprintf("the child for %s failed", job$label))
  res <- readRDS(out)
  res$label <- job$label
  res
}

same_coefficients <- function(a, b) {
  identical(a$alpha, b$alpha) && identical(a$alpha_star, b$alpha_star) && identical(a$b, b$b)
}

# ---- reports ----------------------------------------------------------------

header <- function(target, args) {
  cpu <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1L]
  mem <- grep("^MemTotal", readLines("/proc/meminfo"), value = TRUE)
  dir <- dirname(script_path())
  commit <- tryCatch(system2("git", c("-C", shQuote(dir), "rev-parse", "--short", "HEAD"),
                             stdout = TRUE, stderr = FALSE), error = function(e) "unknown")
  dirty <- tryCatch(length(system2("git", c("-C", shQuote(dir), "status", "--porcelain",
                                            "--untracked-files=no"),
                                   stdout = TRUE, stderr = FALSE)) > 0L, error = function(e) NA)
  cat(sprintf("## bench/wall.R %s\n\n", target))
  cat(sprintf("- date: %s\n", format(Sys.time(), "%Y-%m-%d %H:%M:%S %Z")))
  cat(sprintf("- machine: %s, %d CPUs, %s\n", sub("^model name\\s*:\\s*", "", cpu),
              parallel::detectCores(), sub("^MemTotal:\\s*", "", mem)))
  cat(sprintf("- load average at the start: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))
  cat(sprintf("- commit: %s%s; kandu %s; %s\n", commit[1L], if (isTRUE(dirty)) " (modified)" else "",
              utils::packageVersion("kandu"), R.version.string))
  cat(sprintf("- command: Rscript bench/wall.R %s\n\n", paste(args, collapse = " ")))
}

md_table <- function(df) {
  cat("| ", paste(names(df), collapse = " | "), " |\n", sep = "")
  cat("|", paste(rep("---:", ncol(df)), collapse = "|"), "|\n", sep = "")
  for (i in seq_len(nrow(df))) {
    cat("| ", paste(vapply(df[i, ], as.character, ""), collapse = " | "), " |\n", sep = "")
  }
  cat("\n")
}

fmt <- function(x, digits = 3) if (is.null(x) || is.na(x)) "-" else format(signif(x, digits))

report_fits <- function(results, reference, e1071) {
  rows <- lapply(results, function(r) {
    cache <- r$cache
    data.frame(
      fit = r$label,
      path = if (is.null(r$path)) "-" else r$path,
      seconds = fmt(r$elapsed),
      "/ e1071" = if (is.null(e1071)) "-" else fmt(r$elapsed / e1071$elapsed, 2),
      passes = if (is.null(r$passes)) "-" else r$passes,
      "hit rate" = if (is.null(cache)) "-" else sprintf("%.1f %%", 100 * cache[["hits"]] / cache[["requests"]]),
      computed = if (is.null(cache)) "-" else format(cache[["computed"]]),
      "peak RSS GB" = fmt(gb(r$peak)),
      "baseline GB" = fmt(gb(r$base)),
      "MAPE %" = if (is.null(r$mape)) "-" else sprintf("%.2f", r$mape),
      "= reference" = if (is.null(r$alpha) || is.null(reference)) "-" else
        if (same_coefficients(r, reference)) "yes" else "NO",
      check.names = FALSE)
  })
  md_table(do.call(rbind, rows))
}

# ---- targets ----------------------------------------------------------------

opt <- function(args, name, default) {
  hit <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(hit)) sub(sprintf("^--%s=", name), "", hit[1L]) else default
}
numbers <- function(s) as.numeric(strsplit(s, ",", fixed = TRUE)[[1L]])

target_memory <- function(args, data, default_budgets, label) {
  budgets <- numbers(opt(args, "budgets", default_budgets))
  cache_mb <- as.numeric(opt(args, "e1071-cache", "1000"))
  threads <- as.integer(opt(args, "threads", NA))
  if (is.na(threads)) threads <- NULL
  results <- list()
  if (!is.null(before <- opt(args, "before-lib", NULL))) {
    results$before <- in_child(list(method = "kandu", data = data, defaults = TRUE, lib = before,
                                    label = "kandu() before (defaults: dense, 1 thread)"))
  }
  if ("--dense" %in% args) {
    results$dense <- in_child(list(method = "kandu", data = data, storage = "dense",
                                   budget = NULL, threads = threads,
                                   label = "kandu(), dense"))
  }
  for (b in budgets) {
    results[[sprintf("b%g", b)]] <- in_child(list(
      method = "kandu", data = data, storage = "on-demand", budget = b * 1e9, threads = threads,
      label = sprintf("kandu(), on demand, %g GB", b)))
  }
  e1071 <- in_child(list(method = "e1071", data = data, cache_mb = cache_mb,
                         label = sprintf("e1071 (cachesize %g MB)", cache_mb)))
  reference <- if (!is.null(results$dense)) results$dense else results[[length(results)]]
  cat(sprintf("%s; reference for the coefficients: %s\n\n", label, reference$label))
  report_fits(c(results, list(e1071 = e1071)), reference, e1071)
  on_demand <- results[grepl("^b[0-9.]", names(results))]
  cat("Peak RSS against the budget: peak - baseline (GB) and budget (GB):\n\n")
  md_table(do.call(rbind, lapply(on_demand, function(r) data.frame(
    fit = r$label, "peak - baseline" = fmt(gb(r$peak - r$base)), budget = fmt(gb(r$budget)),
    within = if (r$peak - r$base <= r$budget) "yes" else "NO", check.names = FALSE))))
}

target_e2e <- function(args) {
  sizes <- as.integer(numbers(opt(args, "sizes", "4000,5000")))
  reps <- as.integer(opt(args, "reps", "5"))
  all <- read_all()
  held <- seq.int(43153L, nrow(all$x))
  threads_all <- kandu:::resolve_threads(NULL)
  fitters <- list(
    kandu = function(x, y) kandu(x, y, kernel = rbf_kernel(sigma = sigma), C = C, eps = eps,
                                 scale = FALSE, control = kandu_control(tol = tol)),
    kandu_1 = function(x, y) kandu(x, y, kernel = rbf_kernel(sigma = sigma), C = C, eps = eps,
                                   scale = FALSE, control = kandu_control(tol = tol, threads = 1)),
    e1071 = function(x, y) {
      m <- mean(y)
      e1071::svm(x, y, type = "eps-regression", kernel = "radial", gamma = gamma,
                 scale = FALSE, epsilon = eps / 100 * m, cost = 100 * C / m, tolerance = tol * m)
    })
  rows <- list()
  for (n in sizes) {
    x <- all$x[seq_len(n), , drop = FALSE]
    y <- all$y[seq_len(n)]
    runs <- list()
    for (r in seq_len(reps)) {
      order <- names(fitters)[(seq_along(fitters) + r - 2L) %% length(fitters) + 1L]
      for (m in order) {
        invisible(gc())
        t <- system.time(fit <- fitters[[m]](x, y))
        pred <- predict(fit, all$x[held, , drop = FALSE])
        runs[[length(runs) + 1L]] <- data.frame(
          method = m, elapsed = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]],
          mape = 100 * mean(abs(pred - all$y[held]) / all$y[held]),
          kernel = if (m != "e1071") fit$time[["kernel"]] else NA_real_,
          solver = if (m != "e1071") fit$time[["solver"]] else NA_real_)
      }
    }
    runs <- do.call(rbind, runs)
    med <- function(m, col) stats::median(runs[runs$method == m, col])
    rows[[length(rows) + 1L]] <- data.frame(
      N = n,
      "kandu s" = fmt(med("kandu", "elapsed")),
      "kernel s" = fmt(med("kandu", "kernel")),
      "solver s" = fmt(med("kandu", "solver")),
      "kandu 1 thread s" = fmt(med("kandu_1", "elapsed")),
      "e1071 s" = fmt(med("e1071", "elapsed")),
      "kandu / e1071" = fmt(med("kandu", "elapsed") / med("e1071", "elapsed"), 2),
      "1 thread / e1071" = fmt(med("kandu_1", "elapsed") / med("e1071", "elapsed"), 2),
      "MAPE kandu %" = sprintf("%.2f", med("kandu", "mape")),
      "MAPE e1071 %" = sprintf("%.2f", med("e1071", "mape")),
      check.names = FALSE)
  }
  cat(sprintf(paste0("End to end, dense path; kandu with %d threads and with 1; medians of %d ",
                     "rounds in one process; held-out MAPE on %d rows\n\n"),
              threads_all, reps, length(held)))
  md_table(do.call(rbind, rows))
}

target_threads <- function(args) {
  sizes <- as.integer(numbers(opt(args, "sizes", "10000,20000")))
  reps <- as.integer(opt(args, "reps", "5"))
  n_fit <- as.integer(opt(args, "n", "20000"))
  budget <- numbers(opt(args, "budgets", "1"))[1L]
  all <- read_all()
  rows <- list()
  for (n in sizes) {
    x <- all$x[seq_len(n), , drop = FALSE]
    times <- matrix(NA_real_, reps, 2)
    for (r in seq_len(reps)) {
      for (th in if (r %% 2L) 1:2 else 2:1) {
        invisible(gc())
        times[r, th] <- system.time(K <- kernel_matrix(x, kernel = rbf_kernel(sigma),
                                                        threads = th))[["elapsed"]]
        rm(K)
      }
    }
    med <- apply(times, 2, stats::median)
    rows[[length(rows) + 1L]] <- data.frame(
      what = sprintf("kernel_matrix(), N = %d", n), "1 thread s" = fmt(med[1]),
      "2 threads s" = fmt(med[2]), "speed-up" = fmt(med[1] / med[2], 3), check.names = FALSE)
  }
  x <- all$x[seq_len(n_fit), , drop = FALSE]
  y <- all$y[seq_len(n_fit)]
  times <- matrix(NA_real_, reps, 2)
  for (r in seq_len(reps)) {
    for (th in if (r %% 2L) 1:2 else 2:1) {
      invisible(gc())
      times[r, th] <- system.time(kandu(x, y, kernel = rbf_kernel(sigma = sigma), C = C,
                                        eps = eps, scale = FALSE,
                                        control = kandu_control(tol = tol, threads = th,
                                                                kernel_storage = "on-demand",
                                                                kernel_memory = budget * 1e9))
                                  )[["elapsed"]]
    }
  }
  med <- apply(times, 2, stats::median)
  rows[[length(rows) + 1L]] <- data.frame(
    what = sprintf("kandu() on demand, N = %d, %g GB", n_fit, budget),
    "1 thread s" = fmt(med[1]), "2 threads s" = fmt(med[2]),
    "speed-up" = fmt(med[1] / med[2], 3), check.names = FALSE)
  cat(sprintf("1 against 2 threads, medians of %d rounds (the order alternating)\n\n", reps))
  md_table(do.call(rbind, rows))
}

# ---- main -------------------------------------------------------------------

args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1L && args[1L] == "--child") {
  saveRDS(measure(readRDS(args[2L])), args[3L])
  quit(save = "no")
}
target <- if (length(args)) args[1L] else "full"
# The options each target reads; any other stops the run before its fits.
memory_options <- c("n", "budgets", "e1071-cache", "threads", "before-lib", "dense")
target_options <- list(full = memory_options, rows = memory_options, e2e = c("sizes", "reps"),
                       threads = c("sizes", "reps", "n", "budgets"))
if (!(target %in% names(target_options))) stop("TARGET must be full, rows, e2e or threads")
source(file.path(dirname(script_path()), "args.R"))
check_args(args, target_options[[target]], positional = 1L)
header(target, args)
switch(target,
  full = target_memory(args, list(kind = "first", n = as.integer(opt(args, "n", "43152"))),
                       "0.5,1,2,4,8", "Full diamonds"),
  rows = {
    n <- as.integer(opt(args, "n", "100000"))
    target_memory(args, list(kind = "stacked", n = n), "8",
                  sprintf("%d rows (diamonds_all and a jittered copy)", n))
  },
  e2e = target_e2e(args),
  threads = target_threads(args),
  stop("TARGET must be full, rows, e2e or threads"))
