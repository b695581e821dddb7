# Interrupts during kernel_matrix() and the dense kernel step of kandu():
# they reach the caller's handler while the native work runs, and leave no
# thread, no memory and no changed result behind.

# Code for a child: 20000 x 2 rows, and a helper that counts threads.
interrupt_child <- function() {
  c("suppressPackageStartupMessages(library(kandu))",
    "set.seed(1); n <- 20000",
    "x <- cbind(x1 = runif(n), x2 = runif(n)); y <- exp(1 + x[, 1] - x[, 2])",
    "threads <- function() length(list.files('/proc/self/task'))",
    "small <- x[1:300, ]",
    "ref <- kernel_matrix(small, kernel = rbf_kernel(sigma = 0.3), threads = 1)")
}

# The child's report after an interrupted call: where the condition was
# caught, the threads before and after, and whether a kernel matrix
# computed afterwards, on 1 and 2 threads, has the bits of one computed
# before.
interrupt_report <- c(
  "cat('caught:', caught, '\\n')",
  "cat('threads:', before, threads(), '\\n')",
  "again <- list(kernel_matrix(small, kernel = rbf_kernel(sigma = 0.3), threads = 1),",
  "              kernel_matrix(small, kernel = rbf_kernel(sigma = 0.3), threads = 2))",
  "cat('same bits:', identical(again[[1]], ref) && identical(again[[2]], ref), '\\n')")

test_that("setTimeLimit() stops kernel_matrix() inside the caller's tryCatch", {
  skip_on_os(c("windows", "mac"))
  for (threads in c(1L, 2L)) {
    out <- run_child_r(c(interrupt_child(),
      "before <- threads()",
      "caught <- 'nothing'",
      sprintf("caught <- tryCatch({ setTimeLimit(elapsed = 0.3, transient = TRUE)
         K <- kernel_matrix(x, kernel = rbf_kernel(sigma = 0.3), threads = %dL)
         'finished' }, error = function(e) conditionMessage(e))", threads),
      "setTimeLimit()",
      "caught <- gsub('\\n', ' ', caught)",
      "cat('matrix kept:', exists('K'), '\\n')",
      interrupt_report))
    label <- paste(c(threads, out), collapse = "\n")
    expect_match(child_field(out, "caught"), "elapsed time limit", label = label)
    expect_identical(child_field(out, "matrix kept"), "FALSE ", label = label)
    th <- as.integer(strsplit(trimws(child_field(out, "threads")), " ")[[1L]])
    expect_identical(th[2L], th[1L], label = label)
    expect_identical(child_field(out, "same bits"), "TRUE ", label = label)
  }
})

test_that("SIGINT during the dense kernel step of kandu() reaches the caller's handler", {
  skip_on_os(c("windows", "mac"))
  for (call in c("kernel_matrix(x, kernel = rbf_kernel(sigma = 0.3), threads = 2L)",
                 paste0("kandu(x, y, kernel = rbf_kernel(sigma = 0.3), eps = 5,",
                        " control = kandu_control(kernel_storage = 'dense', threads = 2L,",
                        " verbose = TRUE))"))) {
    out <- run_child_r(c(interrupt_child(),
      "before <- threads()",
      # The signal comes from another process, as Ctrl-C's would.
      "system(sprintf('(sleep 0.5; kill -INT %d) >/dev/null 2>&1 &', Sys.getpid()))",
      "caught <- 'nothing'",
      sprintf("caught <- tryCatch({ res <- %s; Sys.sleep(3); 'finished' },", call),
      "                  interrupt = function(i) 'interrupt')",
      "cat('result kept:', exists('res'), '\\n')",
      interrupt_report))
    label <- paste(c(call, out), collapse = "\n")
    # Without polling the call finishes first, and the interrupt lands in
    # the sleep after it (or later).
    expect_identical(child_field(out, "caught"), "interrupt ", label = label)
    expect_identical(child_field(out, "result kept"), "FALSE ", label = label)
    # The fit was stopped in its kernel step: the solver never started.
    expect_false(any(grepl("^kandu: N = 20000", out)), label = label)
    th <- as.integer(strsplit(trimws(child_field(out, "threads")), " ")[[1L]])
    expect_identical(th[2L], th[1L], label = label)
    expect_identical(child_field(out, "same bits"), "TRUE ", label = label)
  }
})
