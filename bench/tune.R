# Tuning C, eps and sigma on 2000 diamonds, three ways on one grid and one
# set of folds: (a) kandu_tune() with warm-started C paths and one kernel
# matrix per (fold, sigma), (b) the same search with every grid point fit
# from scratch (the internal kandu:::tune_search(warm_start = FALSE), for
# measurement only), (c) e1071::tune() on the comparable e1071
# grid. (a) and (b) run sequentially and with two workers; e1071 has no
# parallel mode. Writes a Markdown report.
#
# Usage (from the package root, kandu installed in a library on R_LIBS):
#   R_LIBS=build/rlib Rscript bench/tune.R [data.csv] [report.md]

suppressPackageStartupMessages({
  library(kandu)
  library(e1071)
  library(future)
})
args <- commandArgs(trailingOnly = TRUE)
source("bench/args.R")
check_args(args, positional = 2L)
data_file <- if (length(args) >= 1L) args[[1]] else "../shared/data/diamonds_2000.csv"
report <- if (length(args) >= 2L) args[[2]] else "bench/tune.md"

d <- read.csv(data_file)
x <- as.matrix(d[, setdiff(names(d), "price")])
y <- d$price
n <- length(y)
y_mean <- mean(y)
tol <- 1e-3
# High enough that every fit stops by the stopping rule, not by the cap, so
# that cold and warm fits do comparable work.
max_iter <- 1000000L

# The grid: kandu's default C and sigma grids, three tube widths. The
# features are already standardised, so nobody rescales them.
grid <- list(
  C = y_mean^2 / 100 * 10^seq(-1, 1, by = 0.5),
  eps = c(2, 5, 10),
  sigma = kandu:::kernel_type(rbf_kernel())$widths(rbf_kernel(), x)
)
n_points <- prod(lengths(grid))

# The folds e1071::tune() draws after set.seed(1): a permutation cut into
# five consecutive blocks. kandu gets the same held-out rows as a list.
k <- 5L
set.seed(1)
perm <- sample(n)
folds <- unname(split(perm, cut(seq_len(n), breaks = k)))

mape <- function(true, pred) 100 * mean(abs(true - pred) / true)
# Wall-clock seconds, and the CPU seconds of this process (all of the work
# in a sequential run, which makes it the steadier number on a busy machine).
elapsed <- function(expr) {
  t0 <- proc.time()
  value <- force(expr)
  dt <- proc.time() - t0
  list(value = value, seconds = dt[["elapsed"]], cpu = dt[["user.self"]] + dt[["sys.self"]])
}
loadavg <- function() {
  if (file.exists("/proc/loadavg")) paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3],
                                          collapse = " ") else "n/a"
}
# (a) is kandu_tune() itself; (b) its search with the paths switched off.
run_kandu <- function(warm_start) {
  # rule = "min": the best CV score, the one e1071::tune reports.
  args <- list(x, y, C = grid$C, eps = grid$eps, sigma = grid$sigma, folds = folds,
               rule = "min", scale = FALSE,
               control = kandu_control(tol = tol, max_iter = max_iter))
  elapsed(suppressWarnings(
    if (warm_start) do.call(kandu_tune, args) else
      do.call(kandu:::tune_search, c(args, list(warm_start = FALSE)))
  ))
}

runs <- list()
load_start <- loadavg()
cat("e1071::tune ...\n")
set.seed(1)
e1 <- elapsed(e1071::tune(
  e1071::svm, train.x = x, train.y = y,
  ranges = list(gamma = 1 / (2 * grid$sigma^2), cost = 100 * grid$C / y_mean,
                epsilon = grid$eps / 100 * y_mean),
  tunecontrol = e1071::tune.control(sampling = "cross", cross = k, error.fun = mape),
  type = "eps-regression", kernel = "radial", scale = FALSE, tolerance = tol * y_mean
))
held_out <- lapply(e1$value$train.ind, function(tr) sort(setdiff(seq_len(n), tr)))
same_folds <- identical(unname(held_out), lapply(folds, sort))
stopifnot(same_folds)
bp <- e1$value$best.parameters
runs$c_seq <- list(label = "(c) e1071::tune", plan = "sequential", seconds = e1$seconds,
                   cpu = e1$cpu, tasks = NA,
                   mape = e1$value$best.performance,
                   best = sprintf("sigma %.3g, eps %g%%, C %.3g", sqrt(1 / (2 * bp$gamma)),
                                  100 * bp$epsilon / y_mean, bp$cost * y_mean / 100),
                   converged = NA)

for (workers in c(1L, 2L)) {
  if (workers == 1L) {
    plan(sequential)
  } else {
    plan(multisession, workers = workers)
    # Start the workers and load kandu in them before timing.
    invisible(kandu_tune(x[1:60, ], y[1:60], C = y_mean^2 / 100, eps = 5, sigma = 3,
                         folds = 2, refit = FALSE))
  }
  plan_name <- if (workers == 1L) "sequential" else sprintf("multisession, %d workers", workers)
  for (warm in c(TRUE, FALSE)) {
    id <- sprintf("%s_%d", if (warm) "a" else "b", workers)
    cat(id, "...\n")
    r <- run_kandu(warm)
    b <- r$value$best
    runs[[id]] <- list(
      label = if (warm) "(a) kandu_tune, warm C paths + kernel reuse" else
        "(b) every fit from scratch, cold starts",
      plan = plan_name, seconds = r$seconds, cpu = if (workers == 1L) r$cpu else NA,
      mape = b$mape,
      best = sprintf("sigma %.3g, eps %g%%, C %.3g", b$sigma, b$eps, b$C),
      converged = mean(r$value$fold_results$converged),
      tasks = r$value$time[["tasks"]], refit = r$value$time[["refit"]],
      passes = sum(r$value$fold_results$passes))
  }
}
plan(sequential)
load_end <- loadavg()

# Where the savings come from, on the first fold, in CPU seconds: the kernel
# matrix of the training rows, and the solver on the C paths started cold,
# from the previous solution and from the previous solution scaled by the
# ratio of the costs (kernel matrices built beforehand, so only the solver
# and its R wrapper count).
test <- folds[[1]]
K_cpu <- elapsed(for (i in 1:10) kernel_matrix(x[-test, ], kernel = rbf_kernel(sigma = grid$sigma[2])))$cpu / 10
ctrl <- kandu_control(tol = tol, max_iter = max_iter)
# One dense training source per sigma, as kandu_tune()'s warm paths share.
sources <- lapply(grid$sigma, function(sig) {
  kandu:::engine_source(x[-test, , drop = FALSE], rbf_kernel(sigma = sig), ctrl)
})
previous_start <- function(prev, C_prev, C_next, y, weights = NULL) {
  box <- (100 * C_next) / y
  list(alpha = pmin(prev$alpha, box), alpha_star = pmin(prev$alpha_star, box))
}
starts <- list(cold = NULL, previous = previous_start, scaled = kandu:::scaled_start)
path_stats <- lapply(starts, function(start) {
  passes <- 0
  cpu <- 0
  for (src in sources) {
    for (e in grid$eps) {
      r <- elapsed(kandu:::tune_path(function() src, y[-test], grid$C, e, ctrl, start = start))
      passes <- passes + sum(vapply(r$value, `[[`, numeric(1), "iterations"))
      cpu <- cpu + r$cpu
    }
  }
  c(passes = passes, cpu = cpu)
})

# ---- report ----------------------------------------------------------------
cpu <- if (file.exists("/proc/cpuinfo")) {
  sub(".*: ", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1])
} else "unknown"
sx <- function(a, b) sprintf("%.2f", runs[[b]]$seconds / runs[[a]]$seconds)
fmt_row <- function(r) {
  sprintf("| %s | %s | %.1f | %s | %s | %.3f | %s | %s |", r$label, r$plan, r$seconds,
          if (is.na(r$cpu)) "n/a" else sprintf("%.1f", r$cpu),
          if (is.na(r$tasks)) "n/a" else sprintf("%.1f", r$tasks), r$mape, r$best,
          if (is.na(r$converged)) "n/a" else sprintf("%.1f%%", 100 * r$converged))
}
commit <- tryCatch(system("git rev-parse --short HEAD", intern = TRUE), error = function(e) "?")
lines <- c(
  "# Tuning benchmark: kandu_tune against fits from scratch and e1071::tune",
  "",
  sprintf("Run: %s, commit %s. Machine: %s, %d cores, %s; R %s, BLAS %s.",
          format(Sys.time(), "%Y-%m-%d %H:%M %Z"), commit[1], cpu, parallel::detectCores(),
          utils::sessionInfo()$running, paste(R.version$major, R.version$minor, sep = "."),
          basename(extSoftVersion()[["BLAS"]])),
  sprintf("Packages: kandu %s, e1071 %s, future %s, future.apply %s.",
          packageVersion("kandu"), packageVersion("e1071"), packageVersion("future"),
          packageVersion("future.apply")),
  sprintf("Load average before / after: %s / %s (the machine is shared).", load_start, load_end),
  "",
  sprintf("Data: `%s`, %d rows, %d standardised features, target `price` (mean %.1f).",
          basename(data_file), n, ncol(x), y_mean),
  sprintf(paste0("Grid: %d points = %d C (mean(y)^2/100 x 10^(-1, -0.5, 0, 0.5, 1)) x ",
                 "eps (%s %%) x sigma (%s: the 10/50/90%% distance quantiles). ",
                 "5-fold cross-validation on the folds e1071::tune draws after set.seed(1) ",
                 "(checked identical), tol = %g, max_iter = %d, scale = FALSE; every run ",
                 "includes its refit on all rows; the two-worker runs start their workers ",
                 "before the clock starts."),
          n_points, length(grid$C), paste(grid$eps, collapse = ", "),
          paste(signif(grid$sigma, 3), collapse = ", "), tol, max_iter),
  paste0("e1071 grid: gamma = 1/(2 sigma^2), epsilon = eps/100 * mean(y), cost = 100 C / mean(y), ",
         "tolerance = tol * mean(y), scale = FALSE; score MAPE through `error.fun`. Its problem ",
         "is the absolute-tube SVR, so its fits and best MAPE differ from kandu's by design."),
  "",
  paste0("| run | plan | total time (s) | CPU time (s) | task time, summed (s) | ",
         "best CV MAPE (%) | best grid point | fits converged |"),
  "|---|---|---:|---:|---:|---:|---|---:|",
  vapply(runs[c("a_1", "b_1", "a_2", "b_2", "c_seq")], fmt_row, character(1)),
  "",
  sprintf(paste0("Speed-up of (a) over (b), time (b) / time (a): %s sequential (CPU time: %.2f), ",
                 "%s with two workers."),
          sx("a_1", "b_1"), runs$b_1$cpu / runs$a_1$cpu, sx("a_2", "b_2")),
  sprintf(paste0("Speed-up of two workers over one, time (sequential) / time (two workers): ",
                 "(a) %s, (b) %s. Time (c) / time (a, sequential): %s."),
          sx("a_2", "a_1"), sx("b_2", "b_1"), sx("a_1", "c_seq")),
  sprintf("Solver passes over all CV fits: (a) %.0f, (b) %.0f.", runs$a_1$passes, runs$b_1$passes),
  paste0("CPU time is this process's own (all of the work when sequential). Task time is the ",
         "wall-clock time of the (fold, sigma) tasks added up; with two workers, task time / ",
         "total time is the number of tasks that ran at once, and task time against the ",
         "sequential run's shows how much each task was slowed by the other load on the machine."),
  "",
  "Where the savings come from, fold 1 only, in CPU seconds (solver and its R wrapper; kernel matrices built beforehand):",
  "",
  "| start of each fit on the C path | solver passes | CPU time (s) |",
  "|---|---:|---:|",
  sprintf("| cold | %.0f | %.2f |", path_stats$cold[["passes"]], path_stats$cold[["cpu"]]),
  sprintf("| previous solution as it is | %.0f | %.2f |", path_stats$previous[["passes"]],
          path_stats$previous[["cpu"]]),
  sprintf("| previous solution x C[k]/C[k-1] (kandu_tune) | %.0f | %.2f |",
          path_stats$scaled[["passes"]], path_stats$scaled[["cpu"]]),
  "",
  sprintf(paste0("One training kernel matrix (%d rows) takes %.3f CPU s; (a) builds %d of them ",
                 "(one per fold and sigma), (b) %d (one per fit). Over the five folds that is ",
                 "about %.1f CPU s saved by reusing kernel matrices and %.1f CPU s saved in the ",
                 "solver by the scaled warm starts (fold 1 times five)."),
          n - length(test), K_cpu, k * length(grid$sigma), k * n_points,
          (k * n_points - k * length(grid$sigma)) * K_cpu,
          k * (path_stats$cold[["cpu"]] - path_stats$scaled[["cpu"]])),
  ""
)
writeLines(lines, report)
cat(lines, sep = "\n")
