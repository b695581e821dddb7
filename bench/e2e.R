# End to end on the diamonds data: kandu (kernel matrix + fit) next to
# e1071::svm and kernlab::ksvm, with the same model as far as their
# parametrisations allow, timed in alternating runs, and the held-out MAPE
# of each.
#
#   R_LIBS=<library with kandu> Rscript bench/e2e.R [N ...]
#
# Sizes N default to 1000 2000 5000 10000 (training rows: diamonds_N.csv).
# Held out: the last 20 % of the rows of diamonds_all.csv (rows 43153 to
# 53940), which no training set contains. Environment: KANDU_DATA_DIR
# (default ../shared/data), KANDU_E2E_REPS (runs per method, default 3).
#
# The model: RBF kernel with sigma = 2.5, tube +-5 % (eps = 5), C = 1e5,
# tolerance 1e-3, features as they are in the files (already scaled).
#   kandu:   kandu(x, y, kernel = rbf_kernel(2.5), C = 1e5, eps = 5,
#            scale = FALSE, control = kandu_control(tol = 1e-3))
#   e1071:   svm(type = "eps-regression", kernel = "radial",
#            gamma = 1 / (2 sigma^2), scale = FALSE,
#            epsilon = eps / 100 x mean(y), cost = 100 C / mean(y),
#            tolerance = tol x mean(y)); other arguments at their defaults
#            (cachesize = 40 MB).
#   kernlab: ksvm(type = "eps-svr", kernel = "rbfdot",
#            kpar = list(sigma = 1 / (2 sigma^2)), C, epsilon and tol as for
#            e1071, scaled = FALSE).
# The peers' absolute tube and cost are kandu's relative ones taken at the
# mean target: the same model for a target at the mean, a different one
# elsewhere (kandu's tube and box scale with each target).
#
# Times: each method once per round, the order rotating from round to
# round; medians over the rounds of the elapsed and the CPU (user + system)
# seconds of the fitting call (for kandu: kandu(), which builds the kernel
# matrix, runs the solver and computes the fitted values). Ratios are
# kandu / peer, so < 1 means kandu is faster. kandu's system CPU seconds
# are shown apart: they are almost all first touches of the fresh kernel
# matrix, whose cost depends on the machine more than on the code.
suppressPackageStartupMessages({
  library(kandu)
  library(e1071)
  library(kernlab)
})

args <- commandArgs(trailingOnly = TRUE)
source("bench/args.R")
check_args(args, positional = Inf)
sizes <- if (length(args)) as.integer(whole_numbers(paste(args, collapse = ","), "the sizes N")) else
  c(1000L, 2000L, 5000L, 10000L)
data_dir <- Sys.getenv("KANDU_DATA_DIR", "../shared/data")
reps <- as.integer(whole_numbers(Sys.getenv("KANDU_E2E_REPS", "3"), "KANDU_E2E_REPS"))
check_size_files(data_dir, sizes)
writeLines(c(run_stamp("bench/e2e.R", args), sprintf("KANDU_E2E_REPS=%d", reps), ""))
sigma <- 2.5
eps <- 5
C <- 1e5
tol <- 1e-3
gamma <- 1 / (2 * sigma^2)

read_xy <- function(file) {
  d <- utils::read.csv(file.path(data_dir, file))
  x <- as.matrix(d[, setdiff(names(d), "price")])
  list(x = x, y = as.double(d$price))
}
all <- read_xy("diamonds_all.csv")
test_rows <- seq.int(floor(0.8 * nrow(all$x)) + 1L, nrow(all$x))
x_test <- all$x[test_rows, , drop = FALSE]
y_test <- all$y[test_rows]
mape <- function(pred) 100 * mean(abs(pred - y_test) / y_test)

fitters <- list(
  kandu = function(x, y) {
    kandu(x, y, kernel = rbf_kernel(sigma = sigma), C = C, eps = eps, scale = FALSE,
          control = kandu_control(tol = tol))
  },
  e1071 = function(x, y) {
    m <- mean(y)
    e1071::svm(x, y, type = "eps-regression", kernel = "radial", gamma = gamma,
               scale = FALSE, epsilon = eps / 100 * m, cost = 100 * C / m,
               tolerance = tol * m)
  },
  kernlab = function(x, y) {
    m <- mean(y)
    kernlab::ksvm(x, y, type = "eps-svr", kernel = "rbfdot", kpar = list(sigma = gamma),
                  C = 100 * C / m, epsilon = eps / 100 * m, tol = tol * m, scaled = FALSE)
  }
)
n_sv <- list(
  kandu = function(f) length(f$sv_index),
  e1071 = function(f) f$tot.nSV,
  kernlab = function(f) kernlab::nSV(f)
)

rows <- list()
for (n in sizes) {
  train <- read_xy(sprintf("diamonds_%d.csv", n))
  methods <- names(fitters)
  runs <- list()
  for (r in seq_len(reps)) {
    order <- methods[(seq_along(methods) + r - 2L) %% length(methods) + 1L]
    for (m in order) {
      gc(FALSE)
      t <- system.time(fit <- fitters[[m]](train$x, train$y))
      runs[[length(runs) + 1L]] <- data.frame(
        method = m, elapsed = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]],
        sys = t[["sys.self"]],
        mape = mape(predict(fit, x_test)), n_sv = n_sv[[m]](fit),
        kernel = if (m == "kandu") fit$time[["kernel"]] else NA_real_,
        solver = if (m == "kandu") fit$time[["solver"]] else NA_real_,
        passes = if (m == "kandu") fit$solver$iterations else NA_integer_)
      rm(fit)
    }
  }
  runs <- do.call(rbind, runs)
  med <- function(m, col) stats::median(runs[runs$method == m, col])
  row <- data.frame(N = n)
  for (m in methods) {
    row[[paste0(m, "_s")]] <- med(m, "elapsed")
    row[[paste0(m, "_cpu")]] <- med(m, "cpu")
    row[[paste0(m, "_mape")]] <- med(m, "mape")
    row[[paste0(m, "_nsv")]] <- med(m, "n_sv")
  }
  row$kandu_sys_s <- med("kandu", "sys")
  row$kandu_kernel_s <- med("kandu", "kernel")
  row$kandu_solver_s <- med("kandu", "solver")
  row$kandu_passes <- med("kandu", "passes")
  row$ratio_e1071 <- row$kandu_s / row$e1071_s
  row$ratio_e1071_cpu <- row$kandu_cpu / row$e1071_cpu
  row$ratio_kernlab <- row$kandu_s / row$kernlab_s
  row$ratio_kernlab_cpu <- row$kandu_cpu / row$kernlab_cpu
  rows[[length(rows) + 1L]] <- row
  cat(sprintf(paste0("N = %d: kandu %.3f s (kernel %.3f, solver %.3f, %d passes; system %.3f), ",
                     "e1071 %.3f s, kernlab %.3f s; kandu/e1071 %.2f (CPU %.2f); ",
                     "MAPE %.2f / %.2f / %.2f %%\n"),
              n, row$kandu_s, row$kandu_kernel_s, row$kandu_solver_s, row$kandu_passes,
              row$kandu_sys_s,
              row$e1071_s, row$kernlab_s, row$ratio_e1071, row$ratio_e1071_cpu,
              row$kandu_mape, row$e1071_mape, row$kernlab_mape))
}
tab <- do.call(rbind, rows)
cat(sprintf("\nMedians of %d alternating runs; seconds; MAPE in %% on %d held-out rows.\n",
            reps, length(test_rows)))
print(format(tab[c("N", "kandu_s", "kandu_kernel_s", "kandu_solver_s", "e1071_s", "kernlab_s",
                   "ratio_e1071", "ratio_kernlab")], digits = 3), row.names = FALSE)
cat("\nCPU seconds (user + system):\n")
print(format(tab[c("N", "kandu_cpu", "kandu_sys_s", "e1071_cpu", "kernlab_cpu", "ratio_e1071_cpu",
                   "ratio_kernlab_cpu")], digits = 3), row.names = FALSE)
cat("\nHeld-out MAPE (%) and support vectors:\n")
print(format(tab[c("N", "kandu_mape", "e1071_mape", "kernlab_mape", "kandu_nsv", "e1071_nsv",
                   "kernlab_nsv")], digits = 4), row.names = FALSE)
