# The working-set solver against the pair solver and e1071, on the same
# problem, in one process.
#
#   R_LIBS=<library with kandu> Rscript bench/working-set.R [--sizes=4000,10000]
#       [--sets=default] [--threads=2] [--reps=1] [--storage=dense] [--memory="4 GB"]
#       [--inner-share=0.1] [--no-e1071]
#
# Data: the first N rows of diamonds_all.csv for training, its last 10788
# rows held out (the demo's split). Model: RBF kernel, sigma = 2.5,
# C = 1e5, eps = 5 (a tube of +-5 %), tol = 1e-3, scale = FALSE (the
# file's features are already scaled). kandu: kandu() with
# kandu_control(solver = "pairs") and with solver = "working-set" at each
# working-set size of --sets (samples per set), --threads threads, the
# kernel kept as --storage says. e1071: svm(type = "eps-regression",
# kernel = "radial", gamma = 1 / (2 sigma^2), cost = 100 C / mean(y),
# epsilon = eps / 100 mean(y), tolerance = tol mean(y), scale = FALSE),
# the comparable constant-tube problem. Reported per fit: seconds in the
# solver (kandu: fit$time[["solver"]]; e1071 has no split), seconds in all,
# passes (kandu) and working sets, the dual objective of kandu's fits
# (0.5 d'K d - sum alpha y (1 - e) + sum alpha* y (1 + e), d = alpha -
# alpha*; lower is better) and the held-out MAPE. With --reps > 1 the
# times are medians over rounds in this process.
suppressPackageStartupMessages(library(kandu))

sigma <- 2.5
C <- 1e5
eps <- 5
tol <- 1e-3
data_dir <- Sys.getenv("KANDU_DATA_DIR", "../shared/data")

args <- commandArgs(TRUE)
arg <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[1L]) else default
}
source("bench/args.R")
check_args(args, c("sizes", "sets", "threads", "reps", "storage", "memory", "inner-share",
                   "no-e1071"))
numbers <- function(text) as.numeric(strsplit(text, ",", fixed = TRUE)[[1L]])
sizes <- whole_numbers(arg("sizes", "4000,10000"), "--sizes")
# Set sizes to compare; "default" leaves the solver's own choice (by N).
sets_arg <- arg("sets", "default")
sets <- if (identical(sets_arg, "default")) NA_real_ else numbers(sets_arg)
threads <- as.integer(arg("threads", "2"))
reps <- as.integer(whole_numbers(arg("reps", "1"), "--reps")[1L])
storage <- arg("storage", "dense")
memory <- arg("memory", NA)  # kernel_memory, e.g. "4 GB"
inner_share <- as.numeric(arg("inner-share", NA))
with_e1071 <- !("--no-e1071" %in% args) && requireNamespace("e1071", quietly = TRUE)

all <- utils::read.csv(file.path(data_dir, "diamonds_all.csv"))
x_all <- as.matrix(all[, setdiff(names(all), "price")])
y_all <- as.double(all$price)
held <- seq.int(43153L, nrow(x_all))
x_test <- x_all[held, , drop = FALSE]
y_test <- y_all[held]

mape <- function(y, f) 100 * mean(abs(y - f) / y)

dual_objective <- function(fit, y) {
  d <- fit$alpha - fit$alpha_star
  f <- fit$fitted.values - fit$b
  e <- eps / 100
  0.5 * sum(d * f) - sum(fit$alpha * y * (1 - e)) + sum(fit$alpha_star * y * (1 + e))
}

fit_kandu <- function(x, y, solver, set_size) {
  control <- kandu_control(tol = tol, threads = threads, kernel_storage = storage,
                           kernel_memory = if (is.na(memory)) NULL else memory,
                           solver = solver)
  if (is.na(set_size) && is.na(inner_share)) {
    return(kandu(x, y, kernel = rbf_kernel(sigma = sigma), C = C, eps = eps, scale = FALSE,
                 control = control))
  }
  # The working-set size and inner share of this measurement are no options
  # of kandu_control() (kandu() refuses a control that carries them); the
  # engine under kandu() reads them, so these fits go through it the way
  # kandu() does with scale = FALSE.
  if (!is.na(set_size)) control$working_set_size <- set_size
  if (!is.na(inner_share)) control$working_set_inner_share <- inner_share
  control$max_iter <- kandu:::resolve_max_iter(control$max_iter, length(y))
  kernel <- kandu:::resolve_kernel(rbf_kernel(sigma = sigma), x)
  res <- kandu:::fit_engine(kandu:::engine_source(x, kernel, control), y, C, eps, control)
  fit <- kandu:::new_fit(res, y, C, eps, control, kernel, n_features = ncol(x), row_names = NULL)
  fit$SV <- x[fit$sv_index, , drop = FALSE]
  structure(fit, class = "kandu")
}

# The working-set solver's own set size for n rows (working_set_size() of
# src/solver/working_set.cpp).
default_set_size <- function(n) as.integer(min(1024, max(256, n %/% 4)))

fit_e1071 <- function(x, y) {
  m <- mean(y)
  e1071::svm(x, y, type = "eps-regression", kernel = "radial", gamma = 1 / (2 * sigma^2),
             scale = FALSE, epsilon = eps / 100 * m, cost = 100 * C / m, tolerance = tol * m)
}

rows <- list()
for (n in sizes) {
  x <- x_all[seq_len(n), , drop = FALSE]
  y <- y_all[seq_len(n)]
  jobs <- c(list(list(method = "pairs", set = NA)),
            lapply(sets, function(q) list(method = "working-set", set = q)))
  if (with_e1071) jobs <- c(jobs, list(list(method = "e1071", set = NA)))
  times <- lapply(jobs, function(j) list(all = numeric(0), solver = numeric(0)))
  facts <- vector("list", length(jobs))
  for (r in seq_len(reps)) {
    for (k in seq_along(jobs)) {
      j <- jobs[[k]]
      gc()
      t <- system.time(fit <- if (j$method == "e1071") fit_e1071(x, y) else
        fit_kandu(x, y, j$method, j$set))[["elapsed"]]
      times[[k]]$all <- c(times[[k]]$all, t)
      if (j$method == "e1071") {
        times[[k]]$solver <- c(times[[k]]$solver, NA)
        facts[[k]] <- list(passes = fit$tot.nSV, sets = NA, objective = NA,
                           converged = NA,
                           mape = mape(y_test, stats::predict(fit, x_test)))
      } else {
        times[[k]]$solver <- c(times[[k]]$solver, fit$time[["solver"]])
        facts[[k]] <- list(passes = fit$solver$iterations, sets = fit$solver$working_sets,
                           objective = dual_objective(fit, y), converged = fit$solver$converged,
                           mape = mape(y_test, predict(fit, x_test)))
      }
    }
  }
  e_all <- if (with_e1071) stats::median(times[[length(jobs)]]$all) else NA
  for (k in seq_along(jobs)) {
    j <- jobs[[k]]
    a <- stats::median(times[[k]]$all)
    rows[[length(rows) + 1L]] <- data.frame(
      N = n, method = if (j$method != "working-set") j$method else
        sprintf("%s q=%d", j$method, if (is.na(j$set)) default_set_size(n) else j$set),
      solver_s = stats::median(times[[k]]$solver), total_s = a,
      vs_e1071 = a / e_all,
      passes = if (j$method == "e1071") NA else facts[[k]]$passes,
      sets = facts[[k]]$sets, converged = facts[[k]]$converged,
      dual_objective = facts[[k]]$objective, heldout_mape = facts[[k]]$mape)
    print(rows[[length(rows)]], row.names = FALSE)
  }
}

table <- do.call(rbind, rows)
commit <- tryCatch(system("git rev-parse --short HEAD", intern = TRUE), error = function(e) "?")
cpu <- tryCatch(sub(".*: ", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1L]),
                error = function(e) "?")
cat(sprintf("\ndate: %s\nmachine: %s, %d cores, load %s\ncommit: %s\ncommand: Rscript bench/working-set.R %s\n\n",
            format(Sys.time(), tz = "UTC", usetz = TRUE), cpu, parallel::detectCores(),
            paste(readLines("/proc/loadavg"), collapse = ""), commit,
            paste(args, collapse = " ")))
fmt <- function(v, digits) ifelse(is.na(v), "", formatC(v, digits = digits, format = "fg"))
cat("| N | method | solver s | total s | total / e1071 | passes | working sets | dual objective | held-out MAPE % |\n")
cat("|---|---|---|---|---|---|---|---|---|\n")
for (i in seq_len(nrow(table))) {
  t <- table[i, ]
  cat(sprintf("| %d | %s | %s | %s | %s | %s | %s | %s | %s |\n", t$N, t$method,
              fmt(t$solver_s, 3), fmt(t$total_s, 3), fmt(t$vs_e1071, 2),
              fmt(t$passes, 8), fmt(t$sets, 6),
              ifelse(is.na(t$dual_objective), "", formatC(t$dual_objective, digits = 10, format = "g")),
              fmt(t$heldout_mape, 4)))
}
