# Small problems for the tests of the R interface.

# A positive target with a multiplicative structure, so relative errors are
# the natural measure; noise-free apart from a smooth wiggle.
api_toy_data <- function(n = 40L, seed = 1L) {
  kandu:::with_private_seed(seed, {
    x1 <- runif(n)
    x2 <- runif(n)
    grp <- factor(sample(c("a", "b", "c"), n, replace = TRUE))
  })
  y <- exp(1 + 2 * x1 - x2 + 0.3 * (grp == "b")) * (1 + 0.05 * sin(9 * x2))
  data.frame(y = y, x1 = x1, x2 = x2, grp = grp)
}

# Numeric part of the toy data as a matrix plus target.
api_toy_xy <- function(n = 40L, seed = 1L) {
  d <- api_toy_data(n, seed)
  list(x = as.matrix(d[, c("x1", "x2")]), y = d$y, data = d)
}

# Relative tolerance for comparisons of two fits that follow the same solver
# path but whose inputs differ in the last bits.
api_tol <- 1e-8

# The median heuristic computed pair by pair, a route independent of
# sigma_est(): sqrt(m / 2), m the median of the squared distances between
# all pairs of rows (the mean of the two middle values for an even count).
loop_sigma <- function(x) {
  n <- nrow(x)
  d2 <- numeric(n * (n - 1) / 2)
  k <- 0L
  for (i in seq_len(n - 1L)) {
    for (j in (i + 1L):n) {
      k <- k + 1L
      d2[k] <- sum((x[i, ] - x[j, ])^2)
    }
  }
  d2 <- sort(d2)
  m <- length(d2)
  sqrt((d2[(m + 1L) %/% 2L] + d2[m %/% 2L + 1L]) / 2 / 2)
}

# The Gaussian kernel exp(-|a_i - b_j|^2 / (2 sigma^2)) between the rows of
# a and b, entry by entry.
loop_rbf <- function(a, b, sigma) {
  K <- matrix(0, nrow(a), nrow(b))
  for (i in seq_len(nrow(a))) {
    for (j in seq_len(nrow(b))) K[i, j] <- exp(-sum((a[i, ] - b[j, ])^2) / (2 * sigma^2))
  }
  K
}

# Distances of the fitted values from the targets in units of the tube's
# half-width: below 1 inside the tube, 1 on its edge, above 1 outside.
tube_distance <- function(fit) {
  unname(abs(fit$y - fit$fitted.values) / fit$y / (fit$eps / 100))
}

# More threads than this machine's cores, on purpose (the results must not
# depend on them): without the warning that says so.
quiet_threads <- function(expr) {
  withCallingHandlers(expr, kandu_warning_threads = function(w) invokeRestart("muffleWarning"))
}

# The training source of fits on the kernel matrix K, for the tuner's C
# paths.
matrix_source <- function(K, control) {
  function() kandu:::engine_source(K, kandu:::precomputed_kernel(), control)
}

# Counts the calls of kandu's internal function `name` (also inside the
# futures of a sequential plan, which run in this process) until the
# calling test ends; `also` is an expression the tracer runs besides.
count_calls <- function(name, also = NULL, frame = parent.frame()) {
  counter <- new.env()
  counter$calls <- 0L
  tracer <- bquote({
    assign("calls", .(counter)$calls + 1L, envir = .(counter))
    .(also)
  })
  suppressMessages(trace(name, tracer, where = asNamespace("kandu"), print = FALSE))
  untrace_it <- bquote(suppressMessages(untrace(.(name), where = asNamespace("kandu"))))
  do.call(on.exit, list(untrace_it, add = TRUE), envir = frame)
  counter
}

# caret loads lubridate, which asks the system for its time zone and warns on
# machines without systemd unless TZ is set; no test depends on the zone.
if (!nzchar(Sys.getenv("TZ"))) Sys.setenv(TZ = "UTC")
