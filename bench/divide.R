# Divide-and-conquer fits (kandu_divide()) against the exact fit on all rows
# and against e1071, on the diamonds data. Four tables, one per run:
#
#   table=diamonds   train on the first n rows of diamonds_all.csv (default
#                    43152), hold out its last 10788 rows. Exact cold fit
#                    (kandu()), "local" and "exact" from the local start, with
#                    k-means and with random parts, and e1071::svm as the peer:
#                    seconds, passes, held-out MAPE, dual objectives.
#   table=million    n rows (default 1e6) built from the 43152 training rows:
#                    copy 0 is the rows as they are; every further copy adds
#                    N(0, 0.05^2) to each (standardised) feature and multiplies
#                    the price by exp(N(0, 0.03^2)), about 3 percent (seed 13).
#                    "local" on the plan's workers: seconds, peak resident
#                    memory of every worker and of this process, held-out MAPE
#                    against a cold kandu() fit on a random subsample of `sub`
#                    rows (default 50000) of the same data.
#   table=scaling    "local" on the training rows with 1 worker and with
#                    `workers` workers of the same plan, the same parts, one
#                    thread per part fit.
#   table=partition  k-means against random parts at a few k (for the design
#                    choice; small n).
#
# Usage (from the package root, kandu installed in a library on R_LIBS):
#   R_LIBS=<lib> Rscript bench/divide.R table=diamonds [n=43152] [workers=2]
#     [plan=cluster] [part_size=5000] [out=bench/divide.md] [peer=TRUE]
# `plan` is cluster (parallelly PSOCK workers on this host's loopback, the
# mechanism a multi-host plan uses), multisession or sequential. The report
# is appended to `out` as Markdown, with date, machine, commit and command.
# Data: KANDU_DATA_DIR (default ../shared/data).
#
# The model everywhere: RBF kernel with sigma = 2.5, eps = 5 (a tube of +-5
# percent), C = 1e5, tol = 1e-3, scale = FALSE (the features are already
# standardised in the files). e1071 gets the comparable constant-tube problem:
# cost 100 C / mean(y), epsilon eps / 100 x mean(y), tolerance tol x mean(y),
# gamma 1 / (2 sigma^2).

suppressPackageStartupMessages({
  library(kandu)
  library(future)
})

opts <- list(table = "diamonds", n = NA, workers = 2, plan = "cluster", part_size = 5000,
             out = "bench/divide.md", peer = TRUE, sub = 50000, k = "2,4,8", seed = 1)
for (a in commandArgs(trailingOnly = TRUE)) {
  kv <- strsplit(a, "=", fixed = TRUE)[[1]]
  if (length(kv) != 2L || !(kv[1] %in% names(opts))) stop("unknown argument: ", a)
  opts[[kv[1]]] <- kv[2]
}
table <- opts$table
# An unknown plan would have run sequentially, an unknown table failed only
# after the data were read.
if (!(opts$plan %in% c("cluster", "multisession", "sequential"))) {
  stop("plan must be cluster, multisession or sequential, not ", opts$plan)
}
if (!(table %in% c("diamonds", "million", "scaling", "partition"))) {
  stop("table must be diamonds, million, scaling or partition, not ", table)
}
workers <- as.integer(opts$workers)
part_size <- as.integer(opts$part_size)
peer <- as.logical(opts$peer) && requireNamespace("e1071", quietly = TRUE)
data_dir <- Sys.getenv("KANDU_DATA_DIR", "../shared/data")

sigma <- 2.5
eps <- 5
C <- 1e5
tol <- 1e-3
kernel <- rbf_kernel(sigma)

# ---- data --------------------------------------------------------------------

all <- utils::read.csv(file.path(data_dir, "diamonds_all.csv"))
x_all <- as.matrix(all[, setdiff(names(all), "price")])
y_all <- as.double(all$price)
n_train_max <- 43152L
test_rows <- seq.int(n_train_max + 1L, nrow(x_all))
x_test <- x_all[test_rows, , drop = FALSE]
y_test <- y_all[test_rows]
mape <- function(pred) 100 * mean(abs(y_test - pred) / y_test)

training_rows <- function(n) {
  n <- min(as.integer(n), n_train_max)
  list(x = x_all[seq_len(n), , drop = FALSE], y = y_all[seq_len(n)])
}

# ---- plan, clock, memory -----------------------------------------------------

cluster <- NULL
set_plan <- function(kind, w) {
  if (!is.null(cluster)) {
    parallel::stopCluster(cluster)
    cluster <<- NULL
  }
  if (kind == "cluster") {
    cluster <<- parallelly::makeClusterPSOCK(w, rscript_libs = .libPaths())
    plan(future::cluster, workers = cluster)
  } else if (kind == "multisession") {
    plan(multisession, workers = w)
  } else {
    plan(sequential)
  }
  # Load kandu on every worker before anything is timed.
  invisible(future.apply::future_lapply(seq_len(2L * w), function(i) {
    loadNamespace("kandu")
    NULL
  }))
}

timed <- function(expr) {
  gc()
  t0 <- proc.time()
  value <- force(expr)
  dt <- proc.time() - t0
  list(value = value, seconds = dt[["elapsed"]])
}

peak_rss_mb <- function(status = readLines("/proc/self/status")) {
  line <- grep("^VmHWM:", status, value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

# Peak resident memory of every worker of the cluster plan, in MB.
worker_peaks <- function() {
  if (is.null(cluster)) return(NA_real_)
  unlist(parallel::clusterEvalQ(cluster, {
    line <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
  }))
}

# Dual objective 0.5 d'Kd - sum(alpha y (1 - e)) + sum(alpha* y (1 + e)) of
# several solutions (columns), with K built in blocks of rows so that it
# never has to fit in memory whole.
dual_objectives <- function(x, y, sols, block = 1000L) {
  e <- eps / 100
  D <- sapply(sols, function(s) s$alpha - s$alpha_star)
  KD <- matrix(0, nrow(D), ncol(D))
  for (start in seq(1L, nrow(x), by = block)) {
    rows <- start:min(nrow(x), start + block - 1L)
    KD[rows, ] <- kernel_matrix(x[rows, , drop = FALSE], x, kernel) %*% D
  }
  vapply(seq_along(sols), function(j) {
    s <- sols[[j]]
    0.5 * sum(D[, j] * KD[, j]) - sum(s$alpha * y * (1 - e)) + sum(s$alpha_star * y * (1 + e))
  }, numeric(1))
}

loadavg <- function() {
  if (file.exists("/proc/loadavg")) {
    paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")
  } else "n/a"
}
load_start <- loadavg()

control <- kandu_control(tol = tol)
fit_args <- list(kernel = kernel, C = C, eps = eps, scale = FALSE, control = control)
divide <- function(x, y, ...) {
  args <- fit_args
  args[names(list(...))] <- list(...)
  do.call(kandu_divide, c(list(x, y, part_size = part_size), args))
}

lines <- character()
emit <- function(...) {
  l <- sprintf(...)
  cat(l, "\n", sep = "")
  lines <<- c(lines, l)
}
fmt <- function(v, d = 3) formatC(v, digits = d, format = "fg", big.mark = "")

# ---- tables ------------------------------------------------------------------

run_diamonds <- function(n) {
  tr <- training_rows(n)
  emit("### Full diamonds: N = %d training rows, %d held out; plan %s, %d workers, part size %d",
       length(tr$y), length(y_test), opts$plan, workers, part_size)
  emit("")
  emit("| method | k | seconds | local s | global s | global passes | max part passes | held-out MAPE | dual objective |")
  emit("|---|--:|--:|--:|--:|--:|--:|--:|--:|")
  cat("exact cold ...\n")
  cold <- timed(do.call(kandu, c(list(tr$x, tr$y), fit_args)))
  cold_fit <- cold$value
  cold_mape <- mape(predict(cold_fit, x_test))
  set_plan(opts$plan, workers)
  rows <- list()
  for (partition in c("kmeans", "random")) {
    set.seed(as.integer(opts$seed))
    cat("local", partition, "...\n")
    loc <- timed(divide(tr$x, tr$y, partition = partition))
    set.seed(as.integer(opts$seed))
    cat("exact", partition, "...\n")
    ex <- timed(divide(tr$x, tr$y, partition = partition, mode = "exact"))
    rows[[partition]] <- list(loc = loc, ex = ex,
                              start = kandu:::combine_part_solutions(loc$value$parts,
                                                                     loc$value$assignment,
                                                                     length(tr$y)))
  }
  cat("dual objectives ...\n")
  sols <- c(list(cold_fit), lapply(rows, function(r) r$ex$value), lapply(rows, `[[`, "start"))
  duals <- dual_objectives(tr$x, tr$y, lapply(sols, function(s) s[c("alpha", "alpha_star")]))
  emit("| exact, cold | 1 | %s | | %s | %d | | %s | %s |", fmt(cold$seconds),
       fmt(cold$seconds), cold_fit$solver$iterations, fmt(cold_mape, 4), fmt(duals[1], 10))
  for (j in seq_along(rows)) {
    r <- rows[[j]]
    partition <- names(rows)[j]
    lv <- r$loc$value
    ev <- r$ex$value
    emit("| local, %s | %d | %s | %s | | | %d | %s | %s (start) |", partition, lv$k,
         fmt(r$loc$seconds), fmt(lv$time[["local"]]), max(lv$part_table$passes),
         fmt(mape(predict(lv, x_test)), 4), fmt(duals[3 + j], 10))
    emit("| exact from local, %s | %d | %s | %s | %s | %d | %d | %s | %s |", partition, ev$divide$k,
         fmt(r$ex$seconds), fmt(ev$divide$time[["local"]]), fmt(ev$divide$time[["global"]]),
         ev$divide$global_passes, ev$divide$local_passes, fmt(mape(predict(ev, x_test)), 4),
         fmt(duals[1 + j], 10))
  }
  if (peer) {
    cat("e1071 ...\n")
    ym <- mean(tr$y)
    e1 <- timed(e1071::svm(tr$x, tr$y, type = "eps-regression", kernel = "radial",
                           gamma = 1 / (2 * sigma^2), cost = 100 * C / ym,
                           epsilon = eps / 100 * ym, tolerance = tol * ym, scale = FALSE))
    emit("| e1071::svm (constant tube) | 1 | %s | | | | | %s | |", fmt(e1$seconds),
         fmt(mape(predict(e1$value, x_test)), 4))
  }
  km <- rows$kmeans
  dist <- sum(abs(km$ex$value$alpha - cold_fit$alpha)) +
    sum(abs(km$ex$value$alpha_star - cold_fit$alpha_star))
  emit("")
  emit("Ratios (k-means parts): cold seconds / local seconds = %s; cold passes / exact global passes = %s; exact total seconds / cold seconds = %s; held-out MAPE local - cold = %s points.",
       fmt(cold$seconds / km$loc$seconds), fmt(cold_fit$solver$iterations / km$ex$value$divide$global_passes),
       fmt(km$ex$seconds / cold$seconds), fmt(mape(predict(km$loc$value, x_test)) - cold_mape, 3))
  emit("Dual objectives, exact from local - cold = %s; the tolerance's scale, tol x max(y) x (L1 distance of the two solutions) = %s.",
       fmt(duals[2] - duals[1], 4), fmt(tol * max(tr$y) * dist, 4))
  if (peer) emit("e1071 seconds / kandu local seconds = %s.", fmt(e1$seconds / km$loc$seconds))
}

run_million <- function(n) {
  n <- as.integer(n)
  base <- training_rows(n_train_max)
  set.seed(13)
  idx <- rep_len(seq_len(n_train_max), n)
  copy <- (seq_len(n) - 1L) %/% n_train_max
  x <- base$x[idx, , drop = FALSE]
  y <- base$y[idx]
  jit <- copy > 0L
  x[jit, ] <- x[jit, ] + stats::rnorm(sum(jit) * ncol(x), sd = 0.05)
  y[jit] <- y[jit] * exp(stats::rnorm(sum(jit), sd = 0.03))
  rm(idx, copy, jit)
  emit("### %d rows (the 43152 training rows and jittered copies); plan %s, %d workers, part size %d",
       n, opts$plan, workers, part_size)
  emit("")
  set_plan(opts$plan, workers)
  set.seed(as.integer(opts$seed))
  cat("local ...\n")
  loc <- timed(divide(x, y))
  lv <- loc$value
  peaks <- worker_peaks()
  local_mape <- mape(predict(lv, x_test))
  sub_n <- min(as.integer(opts$sub), n)
  set.seed(as.integer(opts$seed))
  sub <- sort(sample.int(n, sub_n))
  cat("subsample fit ...\n")
  sub_fit <- tryCatch(timed(do.call(kandu, c(list(x[sub, ], y[sub]), fit_args))),
                      kandu_error_memory = function(e) e)
  emit("| fit | rows | parts | seconds | partition s | local s | peak RSS per worker (MB) | peak RSS here (MB) | held-out MAPE |")
  emit("|---|--:|--:|--:|--:|--:|--:|--:|--:|")
  emit("| local | %d | %d | %s | %s | %s | %s | %s | %s |", n, lv$k, fmt(loc$seconds),
       fmt(lv$time[["partition"]]), fmt(lv$time[["local"]]),
       paste(round(peaks), collapse = ", "), round(peak_rss_mb()), fmt(local_mape, 4))
  if (inherits(sub_fit, "error")) {
    emit("| kandu() on a random subsample | %d | 1 | not run: %s | | | | | |", sub_n,
         conditionMessage(sub_fit))
  } else {
    emit("| kandu() on a random subsample | %d | 1 | %s | | | | %s | %s |", sub_n,
         fmt(sub_fit$seconds), round(peak_rss_mb()), fmt(mape(predict(sub_fit$value, x_test)), 4))
  }
  emit("")
  emit("Rows per part (min / median / max): %s; passes per part: %s.",
       paste(range_med(lv$part_table$rows), collapse = " / "),
       paste(range_med(lv$part_table$passes), collapse = " / "))
}

range_med <- function(v) c(min(v), stats::median(v), max(v))

run_scaling <- function(n) {
  tr <- training_rows(n)
  emit("### Scaling of \"local\": N = %d, part size %d, plan %s", length(tr$y), part_size, opts$plan)
  emit("")
  emit("| workers | parts | seconds | local s | sum of part seconds |")
  emit("|--:|--:|--:|--:|--:|")
  secs <- c()
  # One thread per part fit at every worker count, so that the table
  # measures workers (with one worker kandu would give a part every core).
  one_thread <- control
  one_thread$threads <- 1L
  for (w in unique(c(1L, workers))) {
    set_plan(opts$plan, w)
    set.seed(as.integer(opts$seed))
    loc <- timed(divide(tr$x, tr$y, control = one_thread))
    lv <- loc$value
    secs[as.character(w)] <- lv$time[["local"]]
    emit("| %d | %d | %s | %s | %s |", w, lv$k, fmt(loc$seconds), fmt(lv$time[["local"]]),
         fmt(sum(lv$part_table$seconds)))
  }
  emit("")
  emit("Speed-up of the local fits, 1 worker / %d workers: %s.", workers,
       fmt(secs[[1]] / secs[[length(secs)]]))
}

run_partition <- function(n) {
  tr <- training_rows(n)
  ks <- as.integer(strsplit(opts$k, ",", fixed = TRUE)[[1]])
  emit("### k-means against random parts: N = %d, plan %s, %d workers", length(tr$y), opts$plan, workers)
  emit("")
  cold <- timed(do.call(kandu, c(list(tr$x, tr$y), fit_args)))
  emit("Exact cold: %s s, %d passes, held-out MAPE %s.", fmt(cold$seconds),
       cold$value$solver$iterations, fmt(mape(predict(cold$value, x_test)), 4))
  emit("")
  emit("| partition | k | largest part | local s | local MAPE | exact s | exact global passes | exact MAPE |")
  emit("|---|--:|--:|--:|--:|--:|--:|--:|")
  set_plan(opts$plan, workers)
  for (k in ks) for (partition in c("kmeans", "random")) {
    set.seed(as.integer(opts$seed))
    loc <- timed(divide(tr$x, tr$y, k = k, partition = partition))
    set.seed(as.integer(opts$seed))
    ex <- timed(divide(tr$x, tr$y, k = k, partition = partition, mode = "exact"))
    emit("| %s | %d | %d | %s | %s | %s | %d | %s |", partition, loc$value$k,
         max(loc$value$part_table$rows), fmt(loc$seconds), fmt(mape(predict(loc$value, x_test)), 4),
         fmt(ex$seconds), ex$value$divide$global_passes, fmt(mape(predict(ex$value, x_test)), 4))
  }
}

n_default <- c(diamonds = n_train_max, million = 1e6, scaling = n_train_max, partition = 10000)
n <- if (is.na(opts$n)) n_default[[table]] else as.numeric(opts$n)
switch(table,
       diamonds = run_diamonds(n),
       million = run_million(n),
       scaling = run_scaling(n),
       partition = run_partition(n),
       stop("unknown table: ", table))
if (!is.null(cluster)) parallel::stopCluster(cluster)
plan(sequential)

cpu <- if (file.exists("/proc/cpuinfo")) {
  sub(".*: ", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1])
} else "?"
mem <- if (file.exists("/proc/meminfo")) {
  sprintf("%.0f GB", as.numeric(gsub("[^0-9]", "", grep("^MemTotal:", readLines("/proc/meminfo"),
                                                         value = TRUE))) / 1024^2)
} else "?"
commit <- tryCatch(system("git rev-parse --short HEAD", intern = TRUE), error = function(e) "?")
footer <- c(
  "",
  sprintf("Run: %s, commit %s. Machine: %s, %d cores, %s; %s, kandu %s.",
          format(Sys.time(), "%Y-%m-%d %H:%M %Z"), commit[1], cpu, parallel::detectCores(), mem,
          R.version.string, packageVersion("kandu")),
  sprintf("Command: `Rscript bench/divide.R %s`. Load average before / after: %s / %s.",
          paste(commandArgs(trailingOnly = TRUE), collapse = " "), load_start, loadavg()),
  ""
)
cat(footer, sep = "\n")
cat(c(lines, footer), sep = "\n", file = opts$out, append = TRUE)
