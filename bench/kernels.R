# RBF kernel matrix of X with itself: kandu's native routine against
# kernlab::kernelMatrix and a base-R dist() expression.
#
#   R_LIBS=<library with kandu> Rscript bench/kernels.R [N ...]
#
# Data: p = 9, the scaled features of ../shared/data/diamonds_N.csv; p = 50,
# standard normal values. Each timing is the median of 3 runs (elapsed and
# CPU = user + system seconds); ratios are peer / kandu, so > 1 means kandu
# is faster. The three results are checked to agree to 1e-12.
suppressPackageStartupMessages({
  library(kandu)
  library(kernlab)
})

args <- commandArgs(trailingOnly = TRUE)
source("bench/args.R")
check_args(args, positional = Inf)
sizes <- if (length(args)) as.integer(whole_numbers(paste(args, collapse = ","), "the sizes N")) else
  c(1000L, 2000L, 5000L)
data_dir <- Sys.getenv("KANDU_DATA_DIR", "../shared/data")
check_size_files(data_dir, sizes)
writeLines(c(run_stamp("bench/kernels.R", args), ""))
sigma <- 1  # kandu's width: exp(-d / (2 sigma^2))
reps <- 3L

timed <- function(expr_fun) {
  runs <- vapply(seq_len(reps), function(r) {
    gc(FALSE)
    t <- system.time(res <- expr_fun())
    rm(res)
    c(elapsed = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]])
  }, numeric(2))
  apply(runs, 1, stats::median)
}

features <- function(n, p) {
  if (p == 9L) {
    path <- file.path(data_dir, sprintf("diamonds_%d.csv", n))
    d <- utils::read.csv(path)
    X <- scale(as.matrix(d[, setdiff(names(d), "price")]))
  } else {
    set.seed(n + p)
    X <- matrix(stats::rnorm(n * p), n, p)
  }
  attributes(X) <- list(dim = dim(X))
  X
}

methods <- list(
  kandu = function(X) .Call("_kandu_kernel_rbf_cpp", X, X, sigma, PACKAGE = "kandu"),
  kernlab = function(X) kernlab::kernelMatrix(kernlab::rbfdot(sigma = 1 / (2 * sigma^2)), X),
  dist = function(X) exp(-as.matrix(stats::dist(X))^2 / (2 * sigma^2))
)

rows <- list()
for (n in sizes) {
  for (p in c(9L, 50L)) {
    X <- features(n, p)
    K <- methods$kandu(X)
    for (m in c("kernlab", "dist")) {
      other <- unclass(methods[[m]](X))
      attributes(other) <- list(dim = dim(other))
      stopifnot(max(abs(other - K)) < 1e-12)
    }
    rm(K, other)
    t <- lapply(methods, function(f) timed(function() f(X)))
    rows[[length(rows) + 1L]] <- data.frame(
      N = n, p = p,
      kandu = t$kandu[["elapsed"]], kernlab = t$kernlab[["elapsed"]],
      dist = t$dist[["elapsed"]],
      kernlab_ratio = t$kernlab[["elapsed"]] / t$kandu[["elapsed"]],
      dist_ratio = t$dist[["elapsed"]] / t$kandu[["elapsed"]],
      kandu_cpu = t$kandu[["cpu"]], kernlab_cpu = t$kernlab[["cpu"]],
      dist_cpu = t$dist[["cpu"]],
      kernlab_cpu_ratio = t$kernlab[["cpu"]] / t$kandu[["cpu"]]
    )
    r <- rows[[length(rows)]]
    cat(sprintf("N = %d, p = %d: kandu %.3f s, kernlab %.3f s (x%.2f), dist %.3f s (x%.2f)\n",
                n, p, r$kandu, r$kernlab, r$kernlab_ratio, r$dist, r$dist_ratio))
  }
}
tab <- do.call(rbind, rows)
cat("\nElapsed seconds (median of 3) and ratios peer / kandu:\n")
print(format(tab[c("N", "p", "kandu", "kernlab", "dist", "kernlab_ratio", "dist_ratio")],
             digits = 3), row.names = FALSE)
cat("\nCPU seconds (user + system, median of 3):\n")
print(format(tab[c("N", "p", "kandu_cpu", "kernlab_cpu", "dist_cpu", "kernlab_cpu_ratio")],
             digits = 3), row.names = FALSE)
