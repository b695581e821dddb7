# End to end on the demo split: kandu() with its defaults against e1071 on
# the comparable constant-tube problem, in one process.
#
#   R_LIBS=<library with kandu> Rscript bench/e2e-demo.R [--threads=2] [--reps=7]
#
# Data: inst/extdata/diamonds_5000.csv.gz, rows 1 to 4000 for training and
# 4001 to 5000 held out (the README's demo split). kandu: kandu(price ~ .,
# data = train) with every default but the thread count (--threads: the
# 2-core machine CI runs on; kandu() takes every core by default), once with
# each solver (`solver = "auto"`, the default, and "pairs"). e1071:
# svm(type = "eps-regression", kernel = "radial") at kandu's own width
# (gamma = 1 / (2 sigma^2)) and the comparable constant tube and cost at
# the mean target (cost = 100 C / mean(y), epsilon = eps / 100 mean(y),
# tolerance = tol mean(y)), scale = FALSE on the features kandu scales the
# same way (the file's features are standardised already, and kandu()
# scales them again to mean 0 and sd 1 on the training rows: e1071 gets
# those scaled columns). Each round fits every method once, in an order
# that rotates from round to round; the table has medians of the elapsed
# seconds of the fitting call, kandu's kernel and solver seconds, and the
# held-out MAPE.
suppressPackageStartupMessages({
  library(kandu)
  library(e1071)
})

args <- commandArgs(TRUE)
arg <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[1L]) else default
}
source("bench/args.R")
check_args(args, c("threads", "reps"))
threads <- as.integer(whole_numbers(arg("threads", "2"), "--threads")[1L])
reps <- as.integer(whole_numbers(arg("reps", "7"), "--reps")[1L])

d <- utils::read.csv(system.file("extdata", "diamonds_5000.csv.gz", package = "kandu"))
train <- d[1:4000, ]
test <- d[4001:5000, ]
mape <- function(y, f) 100 * mean(abs(y - f) / y)

reference <- kandu(price ~ ., data = train, control = kandu_control(threads = threads))
x_scaled <- scale(as.matrix(train[, names(train) != "price"]))
x_test_scaled <- scale(as.matrix(test[, names(test) != "price"]),
                       center = attr(x_scaled, "scaled:center"),
                       scale = attr(x_scaled, "scaled:scale"))
m <- mean(train$price)
sigma <- reference$kernel$sigma

fitters <- list(
  "kandu()" = function() kandu(price ~ ., data = train, control = kandu_control(threads = threads)),
  "kandu(), pair solver" = function()
    kandu(price ~ ., data = train, control = kandu_control(threads = threads, solver = "pairs")),
  e1071 = function()
    e1071::svm(x_scaled, train$price, type = "eps-regression", kernel = "radial",
               gamma = 1 / (2 * sigma^2), scale = FALSE, cost = 100 * reference$C / m,
               epsilon = reference$eps / 100 * m, tolerance = reference$control$tol * m))

runs <- list()
for (r in seq_len(reps)) {
  order <- names(fitters)[(seq_along(fitters) + r - 2L) %% length(fitters) + 1L]
  for (name in order) {
    invisible(gc())
    t <- system.time(fit <- fitters[[name]]())[["elapsed"]]
    pred <- if (name == "e1071") stats::predict(fit, x_test_scaled) else predict(fit, test)
    runs[[length(runs) + 1L]] <- data.frame(
      method = name, elapsed = t, mape = mape(test$price, pred),
      kernel = if (name == "e1071") NA else fit$time[["kernel"]],
      solver = if (name == "e1071") NA else fit$time[["solver"]],
      which = if (name == "e1071") "" else fit$solver$method,
      passes = if (name == "e1071") NA else fit$solver$iterations)
  }
}
runs <- do.call(rbind, runs)
med <- function(name, col) stats::median(runs[runs$method == name, col])
e_s <- med("e1071", "elapsed")

commit <- tryCatch(system("git rev-parse --short HEAD", intern = TRUE), error = function(e) "?")
cpu <- tryCatch(sub(".*: ", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1L]),
                error = function(e) "?")
cat(sprintf("date: %s\nmachine: %s, %d CPUs, load %s\ncommit: %s\ncommand: Rscript bench/e2e-demo.R %s\n\n",
            format(Sys.time(), tz = "UTC", usetz = TRUE), cpu, parallel::detectCores(),
            paste(readLines("/proc/loadavg"), collapse = ""), commit, paste(args, collapse = " ")))
cat(sprintf("kandu(): sigma %.4g, C %.6g, eps %g, tol %g; %d threads; medians of %d rounds\n\n",
            sigma, reference$C, reference$eps, reference$control$tol, threads, reps))
cat("| method | solver | seconds | / e1071 | kernel s | solver s | passes | held-out MAPE % |\n")
cat("|---|---|--:|--:|--:|--:|--:|--:|\n")
for (name in names(fitters)) {
  num <- function(v, f = "%.3f") if (is.na(v)) "" else sprintf(f, v)
  cat(sprintf("| %s | %s | %.3f | %.2f | %s | %s | %s | %.2f |\n", name,
              runs$which[runs$method == name][1L], med(name, "elapsed"), med(name, "elapsed") / e_s,
              num(med(name, "kernel")), num(med(name, "solver")),
              num(med(name, "passes"), "%.0f"), med(name, "mape")))
}
