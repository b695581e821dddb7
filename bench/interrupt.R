# A long fit interrupted from R, as Ctrl-C would: how long it takes to stop,
# the threads and memory it leaves, and a fit right after it.
#
#   R_LIBS=<library with kandu> Rscript bench/interrupt.R [n] [seconds] [step]
#
# Fits the first n rows of diamonds_all.csv (default 20000; RBF sigma 2.5,
# C 1e5, eps 5, scale = FALSE) on every core; a child process sends SIGINT
# to this R session after `seconds` (default 5). `step` says what runs when
# the signal comes:
#   solver  (default) the solver, kernel columns on demand (a 1 GB budget);
#   dense   kandu() with kernel_storage = "dense": its kernel step;
#   kernel  kernel_matrix() of the n rows.
# Prints the time from the signal to the interrupt condition in R, the
# session's threads (/proc/self/task) and resident memory before and
# after, and a small fit run afterwards. A call that returns before the
# signal is reported as such: there is nothing to measure, so give a
# larger n or fewer seconds.
suppressPackageStartupMessages(library(kandu))
args <- commandArgs(trailingOnly = TRUE)
source("bench/args.R")
check_args(args, positional = 3L)
n <- if (length(args) >= 1L) as.integer(whole_numbers(args[1L], "n")[1L]) else 20000L
after <- if (length(args) >= 2L) suppressWarnings(as.numeric(args[2L])) else 5
if (!is.finite(after) || after <= 0) stop("seconds must be a positive number", call. = FALSE)
step <- if (length(args) >= 3L) args[3L] else "solver"
stopifnot(step %in% c("solver", "dense", "kernel"))
data_dir <- Sys.getenv("KANDU_DATA_DIR", "../shared/data")

threads_now <- function() length(list.files("/proc/self/task"))
rss_mb <- function() {
  s <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmRSS:", s, value = TRUE))) / 1024
}

d <- utils::read.csv(file.path(data_dir, "diamonds_all.csv"), nrows = n)
x <- as.matrix(d[, setdiff(names(d), "price")])
y <- d$price

cat(sprintf("date: %s; commit: %s; kandu from %s; N = %d; step %s; signal after %g s\n",
            format(Sys.time(), tz = "UTC"),
            system2("git", c("rev-parse", "--short", "HEAD"), stdout = TRUE),
            dirname(find.package("kandu")), n, step, after))
cat(sprintf("before: %d threads, RSS %.0f MB\n", threads_now(), rss_mb()))
# The signal's time is written by the child just before it sends it.
stamp <- tempfile()
system(sprintf("(sleep %g; date +%%s.%%N > %s; kill -INT %d) >/dev/null 2>&1 &", after, stamp,
               Sys.getpid()))
seen <- NULL
where <- "the call finished first"
t0 <- Sys.time()
# The inner handler is the caller's; an interrupt that arrives only after
# the call returned lands in the sleep, under the outer handler.
returned <- NULL
tryCatch({
  got <- tryCatch(
    switch(step,
      solver = kandu(x, y, kernel = rbf_kernel(sigma = 2.5), C = 1e5, eps = 5, scale = FALSE,
                     control = kandu_control(kernel_storage = "on-demand",
                                             kernel_memory = "1 GB")),
      dense = kandu(x, y, kernel = rbf_kernel(sigma = 2.5), C = 1e5, eps = 5, scale = FALSE,
                    control = kandu_control(kernel_storage = "dense")),
      kernel = kernel_matrix(x, kernel = rbf_kernel(sigma = 2.5))),
    interrupt = function(i) {
      seen <<- Sys.time()
      where <<- "inside the caller's handler"
    })
  if (where == "the call finished first") {
    returned <- Sys.time()
    Sys.sleep(30)
  }
}, interrupt = function(i) {
  seen <<- Sys.time()
  where <<- "after the call returned"
})
sent <- as.numeric(readLines(stamp))
unlink(stamp)
# A call that returned before the signal was sent was not interrupted at
# all: the signal then only cut the sleep, which says nothing of the call.
if (!is.null(returned) && as.numeric(returned) < sent) {
  cat(sprintf(paste0("result: no interrupt to measure: the call returned %.2f s after it began, ",
                     "%.2f s before the signal (give a larger n or fewer seconds)\n"),
              as.numeric(returned - t0, units = "secs"), sent - as.numeric(returned)))
} else {
  cat(sprintf("result: interrupt %s, %.2f s after the call began\n", where,
              as.numeric(seen - t0, units = "secs")))
  cat(sprintf("time from the signal to the interrupt in R: %.3f s\n", as.numeric(seen) - sent))
}
got <- NULL
invisible(gc())
cat(sprintf("after: %d threads, RSS %.0f MB (after gc)\n", threads_now(), rss_mb()))
t1 <- Sys.time()
small <- kandu(x[1:2000, ], y[1:2000], kernel = rbf_kernel(sigma = 2.5), C = 1e5, eps = 5,
               scale = FALSE)
cat(sprintf("a fit of 2000 rows afterwards: %s after %d passes, %.2f s; %d threads after it\n",
            if (small$solver$converged) "converged" else "not converged",
            small$solver$iterations, as.numeric(Sys.time() - t1, units = "secs"), threads_now()))
