# Calls every native routine of kandu directly, on ordinary input and on
# every way out by an error: shape and value checks, conversion errors of
# the arguments and of the options (half way through the option list),
# length errors thrown by the solver, an R error inside the conversion of
# `opts`, and an allocation R refuses. Meant to run under AddressSanitizer
# or valgrind, which watch for invalid accesses and leaks on these paths.
# Usage: Rscript scripts/sanitize-calls.R [COUNTS_FILE]
# Prints "sanitize-calls: N passed, M failed, 0 skipped" and writes "N M 0"
# to COUNTS_FILE (see scripts/results.sh); exits with status 1 when a case
# failed.
suppressPackageStartupMessages(library(kandu))
args <- commandArgs(trailingOnly = TRUE)

fit <- function(Omega, y, opts = list()) {
  .Call("_kandu_kandu_smo_fit_rcpp", Omega, y, opts, PACKAGE = "kandu")
}
k_lin <- function(X1, X2) .Call("_kandu_kernel_linear_cpp", X1, X2, PACKAGE = "kandu")
k_rbf <- function(X1, X2, s) .Call("_kandu_kernel_rbf_cpp", X1, X2, s, PACKAGE = "kandu")
k_poly <- function(X1, X2, o, d) {
  .Call("_kandu_kernel_poly_cpp", X1, X2, o, d, PACKAGE = "kandu")
}
# The entries the R layer fits through: the fit over a kernel source (dense,
# or columns on demand with a cache and a thread pool), the threaded kernel
# matrix, the memory sources and the fit's footprint.
fit_source <- function(data, y, opts = list(), setup = list(storage = "dense", threads = 1L)) {
  .Call("_kandu_kandu_fit_source_rcpp", data, y, opts, setup, PACKAGE = "kandu")
}
on_demand <- function(columns, threads, ...) {
  list(storage = "on-demand", threads = threads, kernel_type = "rbf", sigma = 1, offset = 0,
       degree = 1L, budget = 8 * 6 * columns, ...)
}
k_threaded <- function(X1, X2, type, threads) {
  .Call("_kandu_kernel_matrix_cpp", X1, X2, type, 1, 1, 2L, threads, PACKAGE = "kandu")
}

X <- cbind(c(0.1, 0.4, 0.9, 1.3, 2.0, 2.2), c(1, 0, 1, 0, 1, 0))
K <- k_rbf(X, X, 1)
y <- c(10, 12, 15, 11, 20, 18)
big <- matrix(0, 2e5, 1)  # 2e5 x 2e5 doubles: far beyond memory

# A class whose as.list() fails: an R error raised while Rcpp converts opts.
as.list.kandu_boom <- function(x, ...) stop("boom from as.list")
assign("as.list.kandu_boom", as.list.kandu_boom, envir = globalenv())

# A warning turned into an error long-jumps out of R's coercion; if that
# coercion runs inside the binding, the jump must not skip its C++ objects.
with_warn2 <- function(expr) {
  old <- options(warn = 2)
  on.exit(options(old))
  expr
}
complex_ws <- complex(real = rep(1, 6), imaginary = 1)

is_fit <- function(r, n) {
  is.list(r) && length(r) == 12L && length(r$alpha) == n &&
    length(r$alpha_star) == n
}
# A result of the R layer's fit entry: the twelve elements and its own.
is_source_fit <- function(r, n) {
  is.list(r) && length(r$alpha) == n && length(r$f) == n && is.finite(r$b)
}

cases <- list(
  # name, expression, NULL for success (with a check) or the error text
  list("linear", quote(k_lin(X, X)), function(r) all(dim(r) == c(6, 6))),
  list("rbf", quote(k_rbf(X, X[1:2, ], 0.5)), function(r) all(dim(r) == c(6, 2))),
  list("poly degree 3", quote(k_poly(X, X, 1, 3L)), function(r) all(dim(r) == c(6, 6))),
  list("no rows", quote(k_lin(X[0, , drop = FALSE], X)), function(r) all(dim(r) == c(0, 6))),
  list("no columns", quote(k_rbf(X[, 0], X[, 0], 1)), function(r) all(r == 1)),
  list("non-finite data", quote(k_poly(rbind(c(NaN, Inf), c(-Inf, 0)), X, NA_real_, 2L)),
       function(r) all(dim(r) == c(2, 6))),
  list("NaN sigma", quote(k_rbf(X, X, NaN)), function(r) all(is.nan(r))),
  list("integer matrix", quote(k_lin(matrix(1:6, 3), matrix(1:4, 2))),
       function(r) all(dim(r) == c(3, 2))),
  list("column mismatch", quote(k_rbf(X, cbind(X, 1), -1)),
       "X1 and X2 must have the same number of columns"),
  list("zero sigma", quote(k_rbf(X, X, 0)), "`sigma` must be positive"),
  list("NA degree", quote(k_poly(X, X, 0, NA_integer_)), "`degree` must be >= 1"),
  list("two sigmas", quote(k_rbf(X, X, c(1, 2))), "Expecting a single value: [extent=2]."),
  list("character matrix", quote(k_lin(matrix("a", 2, 2), X)), "Not compatible with requested type"),
  list("data frame", quote(k_lin(as.data.frame(X), X)), "Not compatible with requested type"),
  list("vector", quote(k_lin(1:3, X)), "Not a matrix."),
  list("kernel result too large", quote(k_lin(big, big)), "cannot allocate"),

  list("fit", quote(fit(K, y)), function(r) is_fit(r, 6) && isTRUE(r$converged)),
  list("fit traced, no joint step", quote(fit(K, y, list(trace = TRUE, block_k4_enabled = FALSE))),
       function(r) is_fit(r, 6) && length(r$delta_history) == r$iterations),
  list("warm start", quote(fit(K, y, list(alpha_init = rep(0.5, 6), alpha_star_init = rep(2, 6)))),
       function(r) is_fit(r, 6)),
  list("warm start, one side, out of box", quote(fit(K, y, list(alpha_star_init = c(-1, 1e9, NaN, Inf, 0, 1)))),
       function(r) is_fit(r, 6)),
  list("empty problem", quote(fit(matrix(0, 0, 0), numeric(0), list(trace = TRUE))),
       function(r) is_fit(r, 0) && r$iterations == 1L),
  list("no pass", quote(fit(K, y, list(max_iter = 0L, trace = TRUE))),
       function(r) is_fit(r, 6) && length(r$delta_history) == 0L),
  list("awkward targets", quote(fit(K, c(0, -1, NaN, Inf, 1e-300, 5), list(max_iter = 500L))),
       function(r) is_fit(r, 6)),
  list("non-finite kernel", quote(fit(replace(K, 3, NaN), y, list(max_iter = 200L))),
       function(r) is_fit(r, 6)),
  list("opts as numeric vector", quote(fit(K, y, c(C = 2, max_iter = 50))), function(r) is_fit(r, 6)),
  list("opts NULL", quote(fit(K, y, NULL)), function(r) is_fit(r, 6)),
  list("not square", quote(fit(matrix(0, 3, 4), 1:3)), "Omega must be square (N x N)"),
  list("y too long", quote(fit(K[1:3, 1:3], 1:4)), "length(y) must equal nrow(Omega)"),
  list("y character", quote(fit(K, as.character(y))), "Not compatible with requested type"),
  list("negative max_iter, joint step", quote(fit(K, y, list(max_iter = -1L))),
       "cannot create std::vector larger than max_size()"),
  list("negative max_iter, trace only",
       quote(fit(K, y, list(max_iter = -5L, block_k4_enabled = FALSE, trace = TRUE))),
       "vector::reserve"),
  list("NA max_iter", quote(fit(K, y, list(max_iter = NA))),
       "cannot create std::vector larger than max_size()"),
  list("warm start too short", quote(fit(K, y, list(alpha_init = c(1, 2)))), "`alpha_init` must be empty or have length N"),
  list("warm start too long, after a good one",
       quote(fit(K, y, list(alpha_init = rep(1, 6), alpha_star_init = rep(1, 7)))),
       "`alpha_star_init` must be empty or have length N"),
  # Conversion errors after some options (and a warm-start vector) were read.
  list("bad n_check after three options", quote(fit(K, y, list(C = 2, eps = 1, tol = 0.01, n_check = "a"))),
       "Not compatible with requested type"),
  list("bad trace after warm starts",
       quote(fit(K, y, list(alpha_init = rep(1, 6), alpha_star_init = rep(1, 6), trace = c(TRUE, FALSE)))),
       "Expecting a single value: [extent=2]."),
  list("list-valued option", quote(fit(K, y, list(alpha_couple = list(1)))), "Not compatible with requested type"),
  list("function-valued warm start", quote(fit(K, y, list(alpha_init = sum))), "Not compatible with requested type"),
  list("as.list fails", quote(fit(K, y, structure(1, class = "kandu_boom"))), "boom from as.list"),
  list("warning as error while coercing a warm start",
       quote(with_warn2(fit(K, y, list(alpha_init = rep(1, 6), alpha_star_init = complex_ws)))),
       "imaginary parts discarded in coercion"),
  list("warning as error while coercing an integer option",
       quote(with_warn2(fit(K, y, list(C = 2, max_iter = 3e9)))),
       "NAs introduced by coercion to integer range"),
  list("fit source, dense, 2 threads",
       quote(fit_source(K, y, list(C = 5), list(storage = "dense", threads = 2L))),
       function(r) is_source_fit(r, 6) && isTRUE(r$converged)),
  list("fit source, on demand, 8 columns, 2 threads, weights",
       quote(fit_source(X, y, list(C = 5, trace = TRUE), on_demand(8, 2L, weights = 1:6))),
       function(r) is_source_fit(r, 6) && r$cache[["columns"]] == 6),
  list("fit source, on demand, warm start, 3 threads",
       quote(fit_source(X, y, list(C = 5, alpha_init = rep(0.1, 6), alpha_star_init = rep(0.1, 6)),
                        on_demand(6, 3L))),
       function(r) is_source_fit(r, 6)),
  list("fit source, weights of the wrong length",
       quote(fit_source(K, y, list(), list(storage = "dense", threads = 1L, weights = 1:5))),
       "`weights` must be NULL or N (= 6) finite numbers > 0"),
  list("fit source, unknown storage", quote(fit_source(K, y, list(), list(storage = "disk"))),
       "`storage` must be"),
  list("fit source, cache too small", quote(fit_source(X, y, list(), on_demand(1, 1L))),
       "columns"),
  list("fit source, zero threads", quote(fit_source(K, y, list(), list(storage = "dense", threads = 0L))),
       "`threads` must be >= 1"),
  list("kernel matrix, 2 threads", quote(k_threaded(X, X, "poly", 2L)),
       function(r) identical(r, k_poly(X, X, 1, 2L))),
  list("kernel matrix, unknown kernel", quote(k_threaded(X, X, "laplace", 1L)), "kernel"),
  list("kernel matrix too large", quote(k_threaded(big, big, "linear", 2L)), "cannot allocate"),
  list("memory sources",
       quote(.Call("_kandu_memory_sources_cpp", "/proc", "/sys/fs/cgroup", PACKAGE = "kandu")),
       function(r) is.numeric(r) && length(r) >= 4L),
  list("fit footprint",
       quote(.Call("_kandu_fit_footprint_cpp", 100, 3, 1000, FALSE, "on-demand", "pairs", 0,
                   PACKAGE = "kandu")),
       function(r) is.numeric(r) && all(r > 0)),
  list("fit footprint of the working-set solver",
       quote(.Call("_kandu_fit_footprint_cpp", 100, 3, 1000, FALSE, "dense", "working-set", 256,
                   PACKAGE = "kandu")),
       function(r) is.numeric(r) && r[["own_bytes"]] > 100 * 64),
  list("fit footprint, unknown solver",
       quote(.Call("_kandu_fit_footprint_cpp", 100, 3, 1000, FALSE, "dense", "newton", 0,
                   PACKAGE = "kandu")),
       "`solver` must be"),
  list("warning caught by tryCatch while coercing a warm start",
       quote(tryCatch(fit(K, y, list(alpha_init = rep(1, 6), alpha_star_init = complex_ws)),
                      warning = function(w) stop(conditionMessage(w)))),
       "imaginary parts discarded in coercion")
)

n_pass <- 0L
n_fail <- 0L
for (case in cases) {
  name <- case[[1]]
  expect <- case[[3]]
  res <- tryCatch(list(value = eval(case[[2]])), error = function(e) list(error = conditionMessage(e)))
  ok <- if (is.function(expect)) {
    is.null(res$error) && isTRUE(expect(res$value))
  } else {
    !is.null(res$error) && grepl(expect, res$error, fixed = TRUE)
  }
  if (ok) {
    n_pass <- n_pass + 1L
  } else {
    n_fail <- n_fail + 1L
    cat(sprintf("FAILED: %s: %s\n", name,
                if (is.null(res$error)) "no error or wrong result" else res$error))
  }
}
# Run the garbage collector so that anything freed too early is touched.
invisible(gc())
cat(sprintf("sanitize-calls: %d passed, %d failed, 0 skipped\n", n_pass, n_fail))
if (length(args) >= 1) writeLines(paste(n_pass, n_fail, 0L), args[[1]])
quit(save = "no", status = if (n_fail > 0L) 1L else 0L)
