#' Kernels for kandu
#'
#' Describe the kernel of a fit. The objects only hold the kernel's name and
#' parameters; [kernel_matrix()] evaluates them.
#'
#' \describe{
#'   \item{Gaussian (RBF)}{\eqn{k(x, z) = \exp(-\|x - z\|^2 / (2\sigma^2))},
#'     or \eqn{\exp(-\gamma \|x - z\|^2)} with \eqn{\gamma = 1 / (2\sigma^2)}.
#'     `sigma` is a width in the units of the (scaled) features; `gamma` is
#'     the same width written as a precision; either may be given, not both.
#'     `sigma = "auto"` takes the width from the training data with
#'     [sigma_est()] when the model is fitted.
#'     *Coming from kernlab, caret or e1071*: their parameter is the
#'     precision. e1071's `gamma` is kandu's `gamma`; kernlab's `sigma` (in
#'     `rbfdot()`, `ksvm()`, `sigest()`) and caret's `sigma` (method
#'     `"svmRadial"` and its siblings) are also kandu's `gamma`, not kandu's
#'     `sigma`. A kernlab habit of `sigma = 0.1` is
#'     `rbf_kernel(gamma = 0.1)`, a width `sigma = 2.24`;
#'     `rbf_kernel(sigma = 0.1)` would be 22 times narrower.}
#'   \item{polynomial}{\eqn{k(x, z) = (x^\top z + \mathrm{offset})^{degree}}.
#'     e1071's `polynomial` kernel with `gamma = 1` and `coef0 = offset`;
#'     kernlab's `polydot(degree, scale = 1, offset)`.}
#'   \item{linear}{\eqn{k(x, z) = x^\top z}.}
#' }
#'
#' The RBF and linear kernels, and polynomial kernels with `offset >= 0`,
#' are positive semi-definite on any data, so every fit with them is the
#' optimum of a convex problem. A polynomial kernel with a negative offset
#' (and a matrix given to [kandu_fit_kernel()]) may not be: a fit on which
#' the solver meets negative curvature stops with an error of class
#' `kandu_error_indefinite` (see [kandu_conditions]) instead of returning
#' numbers that mean nothing.
#'
#' Wherever a kernel is expected, the strings `"rbf"`, `"poly"` and
#' `"linear"` stand for `rbf_kernel()`, `poly_kernel()` and
#' `linear_kernel()` with their default parameters.
#'
#' @param sigma Width of the Gaussian kernel: a positive number whose
#'   square \eqn{2\sigma^2} does not underflow to 0 (above about 1e-162), or
#'   `"auto"` (the default) for [sigma_est()] on the training features.
#' @param gamma The width as a precision, \eqn{\gamma = 1 / (2\sigma^2)}
#'   (e1071's `gamma`, kernlab's and caret's `sigma`): a positive number, in
#'   place of `sigma`.
#' @param degree Degree of the polynomial, a whole number >= 1.
#' @param offset Constant added to the inner product, a finite number.
#' @param ... Not used: `linear_kernel()` takes no arguments, and any given
#'   is an error that names it.
#' @return An object of class `kandu_kernel`: a list with the element `type`
#'   (`"rbf"`, `"poly"` or `"linear"`) and the kernel's parameters.
#' @seealso [kernel_matrix()], [sigma_est()], [kandu()]
#' @examples
#' rbf_kernel()
#' rbf_kernel(sigma = 2)
#' # the same kernel as e1071::svm(..., gamma = 0.125) and
#' # kernlab::rbfdot(sigma = 0.125)
#' rbf_kernel(gamma = 0.125)
#' poly_kernel(degree = 2, offset = 1)
#' linear_kernel()
#' @name kandu_kernels
NULL

#' @rdname kandu_kernels
#' @export
rbf_kernel <- function(sigma = "auto", gamma = NULL) {
  if (!is.null(gamma)) {
    if (!missing(sigma)) {
      kandu_abort(paste0("give the width of the RBF kernel as `sigma` or as `gamma` ",
                         "(= 1 / (2 sigma^2)), not both"), "gamma")
    }
    gamma <- check_positive(gamma, "gamma")
    sigma <- gamma_sigma(gamma)
    if (!is.finite(sigma) || sigma <= 0 || !(rbf_width(sigma) > 0)) {
      kandu_abort(sprintf("`gamma` must give a finite positive width 1 / sqrt(2 gamma), not %s",
                          describe_value(gamma)), "gamma")
    }
  }
  if (!identical(sigma, "auto")) {
    check_positive(sigma, "sigma", "a single positive number or \"auto\"")
    sigma <- as.double(sigma)
    # Below about 1e-162, 2 sigma^2 underflows to 0 and every kernel value
    # would be 0 / 0 on the diagonal. (A width whose square overflows is
    # the limit of a wide kernel, 1 on finite distances, and stays.)
    if (!(rbf_width(sigma) > 0)) {
      kandu_abort(sprintf(paste0("`sigma` must be a width whose square 2 sigma^2 is a positive ",
                                 "double, not %s (it underflows to 0); scale the features ",
                                 "so that a wider kernel fits them"), describe_value(sigma)),
                  "sigma")
    }
  }
  new_kernel("rbf", sigma = sigma)
}

# The RBF width of a precision gamma, sqrt(1 / (2 gamma)) computed as
# sqrt(0.5 / gamma): the same bits wherever 2 gamma is a double, and no
# overflow to a width of 0 for gamma beyond half the largest double.
gamma_sigma <- function(gamma) sqrt(0.5 / gamma)

#' @rdname kandu_kernels
#' @export
poly_kernel <- function(degree = 2L, offset = 1) {
  if (!is_whole(degree) || degree < 1 || degree > .Machine$integer.max) {
    kandu_abort(sprintf("`degree` must be a whole number >= 1, not %s",
                        describe_value(degree)), "degree")
  }
  if (!is_number(offset) || !is.finite(offset)) {
    kandu_abort(sprintf("`offset` must be a single finite number, not %s",
                        describe_value(offset)), "offset")
  }
  new_kernel("poly", degree = as.integer(degree), offset = as.double(offset))
}

#' @rdname kandu_kernels
#' @export
linear_kernel <- function(...) {
  check_dots(..., hints = c("<unnamed>" = "linear_kernel() takes no arguments"))
  new_kernel("linear")
}

#' @export
print.kandu_kernel <- function(x, ...) {
  cat(format(x), "\n", sep = "")
  invisible(x)
}

#' @export
format.kandu_kernel <- function(x, ...) kernel_type(x)$format(x)

# ---- the kernel types ------------------------------------------------------
#
# Everything the R layer knows about a kind of kernel lives in its entry of
# kernel_types, so that a new kernel is one entry here (and its native code):
#   name        what print() of a tuning result calls it
#   native      the parameters of the native kernel code: sigma, offset, degree
#   format      one line for print()
#   label       a short label of the resolved kernel (tuning progress)
#   call        the call that makes the resolved kernel (a refit's call)
#   resolve     fixes parameters given as "auto" on the scaled training rows
#   diagonal    the kernel's diagonal k(x_i, x_i) over the rows x
#   finite      TRUE when every value is finite for any finite features
#   bound       an upper bound on |k(x_i, x_j)| over the rows x (may be Inf)
#   params      its parameters as the columns sigma, gamma, degree, offset
#               of a one-row table (NA where it has none)
#   width       the RBF width the tuner searches over, NA for kernels
#               without one
#   with_width  the same kernel with another width (only where width is
#               not NA)
#   widths      the tuner's default widths on the scaled rows x (only where
#               width is not NA)
#   tuning      the parameters caret tunes besides C and eps: caret's tag
#               for the model, the parameters' names and labels, `grid(xs, len)` (len values, kandu's default
#               among them) and `random(xs, len)` (len random draws), each
#               a data frame, and `make(param)`, the kernel of a row of such
#               a frame
kernel_types <- list(
  rbf = list(
    name = "Gaussian (RBF)",
    native = function(k) list(sigma = k$sigma, offset = 0, degree = 1L),
    format = function(k) {
      if (identical(k$sigma, "auto")) {
        "Gaussian (RBF) kernel, sigma = \"auto\" (sigma_est() on the training data)"
      } else {
        sprintf("Gaussian (RBF) kernel, sigma = %s (gamma = 1/(2 sigma^2) = %s)",
                format(k$sigma, digits = 6), format(1 / rbf_width(k$sigma), digits = 6))
      }
    },
    label = function(k) sprintf("sigma = %s", format(k$sigma, digits = 4)),
    call = function(k) call("rbf_kernel", sigma = k$sigma),
    resolve = function(k, x) {
      if (identical(k$sigma, "auto")) k$sigma <- sigma_est(x)
      k
    },
    diagonal = function(k, x) rep(1, nrow(x)),
    # Values are exp(-d / w) with d >= 0 (d = Inf when the squared
    # differences overflow): with w = 2 sigma^2 finite and positive, -d / w
    # lies in [-Inf, 0] and every value in [0, 1]. Only w = 0 (0 / 0 on the
    # diagonal) or w = Inf (Inf / Inf) gives NaN.
    finite = function(k) {
      w <- rbf_width(k$sigma)
      is.finite(w) && w > 0
    },
    bound = function(k, x) if (kernel_types$rbf$finite(k)) 1 else Inf,
    params = function(k) list(sigma = k$sigma, gamma = 1 / rbf_width(k$sigma),
                              degree = NA_integer_, offset = NA_real_),
    width = function(k) k$sigma,
    with_width = function(k, sigma) rbf_kernel(sigma = sigma),
    widths = function(k, x) sigma_quantiles(x, c(0.1, 0.5, 0.9)),
    tuning = list(
      tag = "Radial Basis Function",
      parameters = c(sigma = "RBF width"),
      # Widths from len evenly spaced quantiles of the squared distances
      # between rows, from 10 % to 90 %, the middle one sigma_est()'s.
      grid = function(xs, len) {
        data.frame(sigma = unique(sigma_quantiles(xs, with_default(seq(0.1, 0.9,
                                                                        length.out = len), 0.5))))
      },
      random = function(xs, len) {
        data.frame(sigma = sigma_quantiles(xs, 0.5) * 2^stats::runif(len, -2, 2))
      },
      make = function(param) rbf_kernel(sigma = param$sigma)
    )
  ),
  poly = list(
    name = "polynomial",
    native = function(k) list(sigma = 1, offset = k$offset, degree = k$degree),
    format = function(k) sprintf("polynomial kernel, degree = %d, offset = %s", k$degree,
                                 format(k$offset, digits = 6)),
    label = function(k) sprintf("polynomial, degree %d, offset %s", k$degree, format(k$offset)),
    call = function(k) call("poly_kernel", degree = k$degree, offset = k$offset),
    resolve = function(k, x) k,
    diagonal = function(k, x) (rowSums(x * x) + k$offset)^k$degree,
    finite = function(k) FALSE,
    # |x_i'x_j| is at most the largest squared row norm m (Cauchy-Schwarz).
    bound = function(k, x) {
      m <- if (nrow(x) > 0L) max(rowSums(x^2)) else 0
      (m + abs(k$offset))^k$degree
    },
    params = function(k) list(sigma = NA_real_, gamma = NA_real_, degree = k$degree,
                              offset = k$offset),
    width = function(k) NA_real_,
    tuning = list(
      tag = "Polynomial Model",
      parameters = c(degree = "Polynomial degree", offset = "Offset"),
      # Degrees 1, 2, ... (2, the default, always among them), offset 1.
      grid = function(xs, len) {
        data.frame(degree = with_default(seq_len(len), 2L), offset = 1)
      },
      random = function(xs, len) {
        data.frame(degree = sample.int(4L, len, replace = TRUE),
                   offset = 10^stats::runif(len, -1, 1))
      },
      make = function(param) poly_kernel(degree = param$degree, offset = param$offset)
    )
  ),
  linear = list(
    name = "linear",
    native = function(k) list(sigma = 1, offset = 0, degree = 1L),
    format = function(k) "linear kernel",
    label = function(k) "linear kernel",
    call = function(k) call("linear_kernel"),
    resolve = function(k, x) k,
    diagonal = function(k, x) rowSums(x * x),
    finite = function(k) FALSE,
    bound = function(k, x) if (nrow(x) > 0L) max(rowSums(x^2)) else 0,
    params = function(k) list(sigma = NA_real_, gamma = NA_real_, degree = NA_integer_,
                              offset = NA_real_),
    width = function(k) NA_real_,
    tuning = list(
      tag = "Linear Regression",
      parameters = character(0),
      grid = function(xs, len) data.frame(row.names = 1L),
      random = function(xs, len) data.frame(row.names = seq_len(len)),
      make = function(param) linear_kernel()
    )
  ),
  # A kernel matrix given by the caller (kandu_fit_kernel()); `x` is that
  # matrix itself.
  precomputed = list(
    name = "precomputed",
    format = function(k) "precomputed kernel matrix",
    label = function(k) "precomputed kernel",
    resolve = function(k, x) k,
    diagonal = function(k, x) diag(x),
    finite = function(k) FALSE,
    bound = function(k, x) max(abs(x)),
    params = function(k) list(sigma = NA_real_, gamma = NA_real_, degree = NA_integer_,
                              offset = NA_real_),
    width = function(k) NA_real_
  )
)

# `values` with the one nearest to `default` (on a log scale for positive
# values) replaced by `default`, so that a grid of any length holds it.
with_default <- function(values, default) {
  d <- if (all(values > 0) && default > 0) abs(log(values / default)) else abs(values - default)
  values[which.min(d)] <- default
  values
}

new_kernel <- function(type, ...) {
  structure(list(type = type, ...), class = "kandu_kernel")
}

precomputed_kernel <- function() new_kernel("precomputed")

# The entry of kernel_types for a kernel object.
kernel_type <- function(kernel) {
  t <- kernel_types[[kernel$type]]
  if (is.null(t)) {
    kandu_abort(sprintf("unknown kernel type %s", describe_value(kernel$type)), "kernel")
  }
  t
}

kernel_resolve <- function(kernel, x) kernel_type(kernel)$resolve(kernel, x)
# The kernel's size: the mean of its diagonal over the rows x.
kernel_size <- function(kernel, x) mean(kernel_diagonal(kernel, x))
kernel_diagonal <- function(kernel, x) kernel_type(kernel)$diagonal(kernel, x)
kernel_label <- function(kernel) kernel_type(kernel)$label(kernel)
kernel_call <- function(kernel) kernel_type(kernel)$call(kernel)
kernel_params <- function(kernel) kernel_type(kernel)$params(kernel)
kernel_width <- function(kernel) kernel_type(kernel)$width(kernel)
kernel_with_width <- function(kernel, width) kernel_type(kernel)$with_width(kernel, width)
kernel_native <- function(kernel) kernel_type(kernel)$native(kernel)

#' Width of a Gaussian kernel from the data
#'
#' A deterministic heuristic for the width \eqn{\sigma} of the Gaussian kernel
#' \eqn{\exp(-\|x - z\|^2 / (2\sigma^2))}: with \eqn{m} the median of the
#' squared distances between pairs of distinct rows of `x`,
#' \eqn{\sigma = \sqrt{m / 2}}, so that \eqn{2\sigma^2 = m} and a typical pair
#' of points has a kernel value of \eqn{e^{-1}}. In the precision form of
#' e1071 and kernlab this is \eqn{\gamma = 1 / (2\sigma^2) = 1 / m}, the
#' middle value of `kernlab::sigest()`.
#'
#' The result is kandu's `sigma`, a width. kernlab's `sigest()` and caret
#' return the precision, which they also call `sigma`: give theirs to kandu
#' as `rbf_kernel(gamma = )`, and kandu's width to them as
#' `1 / (2 * sigma^2)`.
#'
#' For up to `n_max` rows all pairs are used. For more rows the median is
#' taken over the pairs of `n_max` rows drawn with the seed `seed`; the draw
#' saves and restores the caller's random-number state (`.Random.seed` and
#' the generator kinds), so calling `sigma_est()` never changes the random
#' numbers a session sees afterwards, and the same data always give the same
#' width.
#'
#' @param x Numeric matrix or data frame of numeric columns (the features,
#'   scaled as the model will see them).
#' @param n_max Largest number of rows whose pairs are all used.
#' @param seed Seed of the subsample for more than `n_max` rows, a whole
#'   number in the range of R's integers (as [set.seed()] takes it).
#' @return The width \eqn{\sigma}, a positive number. When every pair of rows
#'   has distance 0 the result is 1.
#' @seealso [rbf_kernel()]
#' @examples
#' x <- scale(as.matrix(mtcars[, c("disp", "hp", "wt")]))
#' s <- sigma_est(x)
#' s
#' 1 / (2 * s^2)   # the same width as e1071's gamma and kernlab's sigma
#' rbf_kernel(gamma = 1 / (2 * s^2))
#' @export
sigma_est <- function(x, n_max = 1000L, seed = 1L) {
  x <- as_feature_matrix(x, "x")
  n_max <- check_whole_range(n_max, "n_max", 2, .Machine$integer.max)
  # set.seed() takes an integer: beyond its range the seed would be NA, and
  # checked only when x has more than n_max rows.
  if (!is_whole(seed) || abs(seed) > .Machine$integer.max) {
    kandu_abort(sprintf("`seed` must be a whole number in -%d ... %d, not %s",
                        .Machine$integer.max, .Machine$integer.max, describe_value(seed)),
                "seed")
  }
  check_finite_matrix(x, "x")
  sigma_quantiles(x, 0.5, n_max, seed)
}

# Widths sqrt(q / 2) from the quantiles q (at `probs`) of the squared
# distances between pairs of rows of x: all pairs, or those of a seeded
# subsample of n_max rows when x has more (the caller's random state is left
# alone). The width at 0.5 is sigma_est()'s; the default tuning grid takes
# its neighbours from the same distances.
sigma_quantiles <- function(x, probs, n_max = 1000L, seed = 1L) {
  if (ncol(x) == 0L) {
    kandu_abort("`x` must have at least one column to estimate a kernel width", "x")
  }
  n <- nrow(x)
  if (n < 2L) return(1)
  if (n > n_max) {
    rows <- with_private_seed(seed, sort(sample.int(n, n_max)))
    x <- x[rows, , drop = FALSE]
  }
  # Features beyond about 1e154 (or below 1e-154) would overflow (or
  # underflow) when squared: measure them in units of a power of two,
  # which is exact.
  top <- max(abs(x))
  unit <- if (top > 2^500 || (top > 0 && top < 2^-500)) 2^floor(log2(top)) else 1
  d2 <- as.vector(stats::dist(x / unit))^2
  # median(), not the interpolated 50% quantile, which can differ from it
  # in the last bit. More than half of the pairs coincide: the distinct
  # pairs still measure the spread of the data.
  med <- stats::median(d2)
  if (med <= 0) {
    d2 <- d2[d2 > 0]
    if (length(d2) == 0L) return(1)
    med <- stats::median(d2)
  }
  q <- numeric(length(probs))
  mid <- probs == 0.5
  q[mid] <- med
  if (any(!mid)) q[!mid] <- stats::quantile(d2, probs[!mid], names = FALSE)
  if (!all(is.finite(q))) {
    kandu_abort(paste0(given_name("x"), " has distances too large for a kernel width (the squared ",
                       "distances are not finite); scale the features"), given_arg("x"))
  }
  # A low quantile is 0 when many pairs coincide; it gives no width.
  q <- q[q > 0]
  if (length(q) == 0L) return(1)
  width <- unit * sqrt(q / 2)
  w <- rbf_width(width)
  if (!all(is.finite(w) & w > 0)) {
    kandu_abort(sprintf(paste0("%s has distances too %s for a kernel width (the width's ",
                               "square %s); scale the features"), given_name("x"),
                        if (all(is.finite(w))) "small" else "large",
                        if (all(is.finite(w))) "underflows to 0" else "is not finite"),
                given_arg("x"))
  }
  width
}

#' Kernel matrix between two sets of rows
#'
#' Evaluates a kernel between every row of `x` and every row of `y` with the
#' package's native kernels (sums of products and squared differences are
#' accumulated in extended precision and rounded once).
#'
#' @param x Numeric matrix (or data frame of numeric columns), m rows.
#' @param y Numeric matrix with the same columns, n rows; `NULL` (the
#'   default) means `x`. When both `x` and `y` have column names, the
#'   columns of `y` are taken by name (a name of `x` that `y` lacks is an
#'   error); otherwise by position.
#' @param kernel A kernel from [rbf_kernel()], [poly_kernel()] or
#'   [linear_kernel()], or one of the strings `"rbf"`, `"poly"`, `"linear"`.
#'   `sigma = "auto"` is resolved with [sigma_est()] on `x`: the kernel of
#'   new rows `x` with training rows `y` then has the new rows' width, not
#'   the width of the training rows' kernel, and a warning of class
#'   `kandu_warning_auto_width` says so (it carries the resolved kernel in
#'   `kernel`); for predictions of a [kandu_fit_kernel()] fit give both the
#'   same width, e.g. `rbf_kernel(sigma_est(x_train))`.
#' @param threads Threads to compute the matrix with (the result does not
#'   depend on it, to the bit); `NULL` (the default) means
#'   `getOption("kandu.threads")`, else every available core (see
#'   [kandu_storage]).
#' @param ... Not used; any argument given here is an error that names it
#'   (a kernel's `sigma` belongs in `kernel = rbf_kernel(sigma = )`).
#' @return The m x n numeric matrix of kernel values. A kernel whose values
#'   are not finite on these rows (a polynomial that overflows, a width whose
#'   square overflows on distances that overflow) is an error of class
#'   `kandu_error_argument`.
#' @seealso [kandu_fit_kernel()] fits on such a matrix.
#' @examples
#' x <- matrix(c(0, 1, 2, 0, 1, 0), ncol = 2)
#' kernel_matrix(x, kernel = rbf_kernel(sigma = 1))
#' kernel_matrix(x, x[1:2, ], kernel = "linear")
#' @export
kernel_matrix <- function(x, y = NULL, kernel = rbf_kernel(), threads = NULL, ...) {
  check_dots(..., hints = kernel_hints)
  if (!is.null(threads)) threads <- check_threads(threads)
  kernel <- as_kernel(kernel)
  x <- as_feature_matrix(x, "x")
  check_finite_matrix(x, "x")
  if (is.null(y)) {
    y <- x
    two_sets_same <- function(a, b) TRUE
  } else {
    two_sets_same <- identical
    y <- as_feature_matrix(y, "y")
    check_finite_matrix(y, "y")
    if (ncol(y) != ncol(x)) {
      kandu_abort(sprintf("`y` must have the %d columns of `x`, not %d", ncol(x), ncol(y)), "y")
    }
    if (!is.null(colnames(x)) && !is.null(colnames(y))) {
      y <- columns_by_name(y, colnames(x), "y", "the columns of `x`")
    }
  }
  resolved <- resolve_kernel(kernel, x)
  # With two sets, a width estimated from `x` alone is rarely what the
  # caller meant: the kernel of new rows against training rows must have
  # the training kernel's width, and the one estimated from the new rows
  # differs from it by a little, which moves predictions without a word.
  if (!two_sets_same(x, y) && !identical(resolved, kernel)) {
    kandu_warn(sprintf(paste0("the kernel's width \"auto\" was estimated from `x` alone (%s); ",
                              "the kernel of new rows against training rows needs the training ",
                              "kernel's width: if `y` holds the training rows, give `kernel = %s`"),
                       kernel_label(resolved), deparse1(kernel_call(resolve_kernel(kernel, y)))),
               "kandu_warning_auto_width", kernel = resolved)
  }
  kernel <- resolved
  need <- plan_matrix(nrow(x), nrow(y))
  K <- compute_kernel(x, y, kernel, plan_threads(threads, need), advice = kernel_matrix_advice)
  # An overflowing polynomial, or an RBF width whose square overflows on
  # distances that overflow too (Inf / Inf), gives entries that are not
  # finite: refused as kandu() refuses them.
  if (!kernel_entries_finite(kernel) && !all_finite(K)) abort_kernel_not_finite("`x` and `y`")
  K
}

# Kernel parameters given to a function that takes a kernel object.
kernel_hints <- c(
  sigma = "the width belongs to the kernel: `kernel = rbf_kernel(sigma = )`",
  gamma = "the width belongs to the kernel: `kernel = rbf_kernel(gamma = )`",
  degree = "the degree belongs to the kernel: `kernel = poly_kernel(degree = , offset = )`",
  offset = "the offset belongs to the kernel: `kernel = poly_kernel(degree = , offset = )`"
)

# ---- internal helpers ------------------------------------------------------

# What to change when the matrix of kernel_matrix() does not fit: it has
# no budget or storage of its own, only its rows.
kernel_matrix_advice <- list(remedies = character(0), arg = "x",
                             rows = paste0("fewer rows of `x` or `y` at a time (the matrix in ",
                                           "blocks of rows)"))

# Names other packages give their kernels, and the kandu kernel meant.
kernel_aliases <- c(radial = "rbf", gaussian = "rbf", rbfdot = "rbf", polynomial = "poly",
                    polydot = "poly", vanilladot = "linear")

as_kernel <- function(kernel) {
  if (inherits(kernel, "kandu_kernel")) return(check_kernel_object(kernel))
  made <- c(rbf = "rbf_kernel()", poly = "poly_kernel()", linear = "linear_kernel()")
  if (is.character(kernel) && length(kernel) == 1L && !is.na(kernel)) {
    if (kernel %in% names(made)) return(eval(str2lang(made[[kernel]])))
    meant <- kernel_aliases[tolower(kernel)]
    if (!is.na(meant)) {
      kandu_abort(sprintf(paste0("`kernel` = \"%s\" is another package's name; kandu calls ",
                                 "this kernel \"%s\" (%s)%s"), kernel, meant, made[[meant]],
                          if (meant == "rbf") paste0(", whose `sigma` is a width: give e1071's ",
                                                     "`gamma` as rbf_kernel(gamma = )") else ""),
                  "kernel")
    }
  }
  # A kernel matrix of the caller's own has its own front end.
  own_matrix <- is.character(kernel) && length(kernel) == 1L && !is.na(kernel) &&
    tolower(kernel) %in% c("precomputed", "matrix")
  kandu_abort(sprintf(paste0("`kernel` must be rbf_kernel(), poly_kernel(), ",
                             "linear_kernel() or one of \"rbf\", \"poly\", \"linear\", not %s%s"),
                      describe_value(kernel),
                      if (own_matrix) "; fit on a kernel matrix with kandu_fit_kernel(K, y)" else ""),
              "kernel")
}

# A kernel object to evaluate on features, as its constructor would make it
# from its parameters: an object edited after it was made (a width of -1)
# or the precomputed kernel of a kandu_fit_kernel() fit would otherwise
# reach the native code.
check_kernel_object <- function(kernel) {
  if (!is.list(kernel) || !is.character(kernel$type) || length(kernel$type) != 1L ||
      is.na(kernel$type)) {
    kandu_abort(sprintf("`kernel` must be made by rbf_kernel(), poly_kernel() or linear_kernel(), not %s",
                        describe_value(unclass(kernel))), "kernel")
  }
  type <- kernel_type(kernel)
  if (is.null(type$call)) {
    kandu_abort(sprintf(paste0("`kernel` is a %s, which cannot be evaluated on features: fit on ",
                               "the kernel matrix with kandu_fit_kernel(), or give kandu's kernel ",
                               "of the features, e.g. rbf_kernel()"), format(kernel)), "kernel")
  }
  tryCatch(eval(type$call(kernel), environment(check_kernel_object)), kandu_error = function(e) {
    kandu_abort(sprintf("`kernel` has parameters its constructor refuses: %s",
                        conditionMessage(e)), "kernel")
  })
}

# Fixes parameters given as "auto" (the RBF width) on the (scaled)
# training features.
resolve_kernel <- function(kernel, x) kernel_resolve(kernel, x)

# The one place that calls the native kernels. Both matrices are double
# matrices with the same columns; the result is a fresh m x n matrix,
# computed with `threads` threads, to the same bits whatever their number.
# `advice` says what to change when it does not fit (see native_call()).
compute_kernel <- function(x1, x2, kernel, threads = 1L, advice = list()) {
  # Between kernel blocks, a task its caller abandoned stops (R/plan-runner.R).
  stop_if_abandoned()
  nat <- kernel_native(kernel)
  native_call(`_kandu_kernel_matrix_cpp`, x1, x2, kernel$type, nat$sigma, nat$offset,
              nat$degree, as.integer(threads),
              what = sprintf("the kernel matrix of %.0f x %.0f rows", nrow(x1), nrow(x2)),
              need = 8 * as.double(nrow(x1)) * nrow(x2), threads = threads, advice = advice)
}

# A double matrix from a matrix or a data frame of numeric columns.
# `factors` says what to do with a factor column instead.
as_feature_matrix <- function(x, arg, factors = "use the formula method for factors") {
  if (is.data.frame(x)) {
    ok <- vapply(x, function(col) (is.numeric(col) || is.logical(col)) && !is.factor(col),
                 logical(1))
    if (!all(ok)) {
      kandu_abort(sprintf(paste0("`%s` must have numeric columns only, not %s ",
                                 "(column `%s`); %s"),
                          arg, class(x[[which(!ok)[1L]]])[1L], names(x)[which(!ok)[1L]], factors),
                  arg)
    }
    x <- as.matrix(plain_integer64(x))
  }
  # One feature as a vector, also one with attributes (a ts, a
  # one-dimensional array, a vector with units): its values are the column.
  if (is.atomic(x) && is.numeric(x) && length(dim(x)) < 2L) x <- matrix(as.double(x), ncol = 1L)
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x))) {
    what <- if (is.matrix(x)) sprintf("a %s matrix", typeof(x)) else describe_value(x)
    # A matrix of another class (Matrix's dgCMatrix, dgeMatrix) has rows and
    # columns; kandu computes with dense base matrices.
    advice <- if (length(dim(x)) == 2L && !is.matrix(x)) "; convert it with as.matrix()" else ""
    kandu_abort(sprintf("`%s` must be a numeric matrix or data frame, not %s%s", arg, what, advice),
                arg)
  }
  # (See plain_integer64().)
  if (inherits(x, "integer64")) x <- array(as.double(x), dim(x), dimnames(x))
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

# bit64's integer64 keeps its numbers in the bits of doubles, which
# as.matrix() and model.matrix() would pass on as other (tiny) numbers: the
# integer64 columns of a data frame (or model frame) become doubles, by
# bit64's as.double(), before either sees them.
plain_integer64 <- function(d) {
  big <- vapply(d, inherits, logical(1), "integer64")
  if (any(big)) {
    if (!identical(class(d), "data.frame")) d <- as.data.frame(d)
    d[big] <- lapply(d[big], as.double)
  }
  d
}

# TRUE when every entry of a double matrix is finite, in one pass that
# allocates nothing: the sum is accumulated in extended precision where
# the platform has it, so it overflows only when an entry is infinite; a
# sum that overflows in plain double precision falls back to the
# entrywise test. (range() would copy the whole matrix first, and
# is.finite() allocates a logical one.)
all_finite <- function(x) {
  is.finite(sum(x)) || all(is.finite(x))
}

# TRUE when the kernel's entries are finite for any finite features, so
# that its matrix needs no scan.
kernel_entries_finite <- function(kernel) kernel_type(kernel)$finite(kernel)

# TRUE when every entry of the kernel matrix of the rows of x is finite, by
# the kernel's bound. FALSE means only that the bound overflows.
kernel_entries_bounded <- function(kernel, x) is.finite(kernel_type(kernel)$bound(kernel, x))

# The width w = 2 sigma^2 of the Gaussian kernel exp(-d / w), rounded as the
# native kernel rounds it. Other forms (2 * sigma^2) differ in the last bit
# where sigma^2 is subnormal, and there decide whether w underflows to 0;
# the package's tests compare this w with the native kernel's values.
rbf_width <- function(sigma) (sigma + sigma) * sigma

check_finite_matrix <- function(x, arg, label = backticked(arg)) {
  bad <- !is.finite(x)
  if (any(bad)) {
    pos <- first_bad_position(bad, dim(x), rownames(x), colnames(x))
    kandu_abort(sprintf("%s must be finite: %d value%s in %d row%s %s NA, NaN or Inf (first at %s)",
                        label, sum(bad), if (sum(bad) == 1) "" else "s",
                        sum(rowSums(bad) > 0), if (sum(rowSums(bad) > 0) == 1) "" else "s",
                        if (sum(bad) == 1) "is" else "are", pos$text), arg)
  }
  invisible(x)
}

# Free memory in bytes, or NA where the platform does not tell: the
# smallest room of the machine's free memory, the process's cgroup and its
# resource limits (memory_room() in R/memory.R).
# options(kandu.memory_limit = bytes) overrides what the machine reports.
available_memory <- function() {
  memory_room()$bytes
}

format_bytes <- function(b, up = FALSE) {
  units <- c("bytes", "KiB", "MiB", "GiB", "TiB", "PiB")
  k <- max(1L, min(length(units), floor(log(max(b, 1), 1024)) + 1L))
  v <- b / 1024^(k - 1L)
  # Rounded up, a size shown as advice is enough.
  if (up) v <- ceiling(10 * v) / 10
  sprintf("%.1f %s", v, units[k])
}

# Evaluates `expr` under seed `seed` and puts the caller's random-number
# state back afterwards, so a heuristic never shifts the user's streams.
with_private_seed <- function(seed, expr) {
  old <- rng_state()
  on.exit(restore_rng_state(old))
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
           sample.kind = "Rejection")
  expr
}

# The caller's random-number state (its generator and `.Random.seed`, or
# that it has none yet), and putting it back.
rng_state <- function() {
  env <- globalenv()
  had_seed <- exists(".Random.seed", envir = env, inherits = FALSE)
  list(had_seed = had_seed, seed = if (had_seed) get(".Random.seed", envir = env, inherits = FALSE),
       kind = RNGkind())
}
restore_rng_state <- function(state) {
  env <- globalenv()
  suppressWarnings(do.call(RNGkind, as.list(state$kind)))
  if (state$had_seed) {
    assign(".Random.seed", state$seed, envir = env)
  } else if (exists(".Random.seed", envir = env, inherits = FALSE)) {
    rm(".Random.seed", envir = env)
  }
  invisible()
}

# Evaluates `expr`, which draws from the caller's random numbers, and puts
# the caller's state (`state`, taken before the draw) back if `expr` stops
# with a refusal: a check that can only be made on what was drawn (the
# sizes of the parts) leaves the stream where it was, as the checks made
# before the draw do, so that the corrected call draws what this one did.
seed_kept_on_refusal <- function(state, expr) {
  withCallingHandlers(expr, error = function(e) {
    if (inherits(e, c("kandu_error_argument", "kandu_error_memory"))) restore_rng_state(state)
  })
}
