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
