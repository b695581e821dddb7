# Inputs that once gave a plausible wrong answer, each run in its own R
# process against the kandu installed in the library given, printing one
# line per case: what the call returned, or the class and start of the
# error it raised.
# Usage: Rscript bench/faults.R LIB [LIB ...]   (one column per library)
args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 0L) stop("give one or more R libraries with kandu installed")
# A library without kandu would fill its column with "there is no package"
# errors that read like the cases' own.
lost <- args[!file.exists(file.path(args, "kandu", "DESCRIPTION"))]
if (length(lost)) stop(sprintf("no kandu installed in %s", paste(lost, collapse = ", ")), call. = FALSE)

setup <- quote({
  suppressPackageStartupMessages(library(kandu))
  set.seed(1)
  X <- matrix(rnorm(600), 300)
  colnames(X) <- c("x1", "x2")
  y <- 3 * exp(0.3 * X[, 1] - 0.2 * X[, 2] + rnorm(300, 0, 0.05))
  d <- data.frame(y = y, X)
  rel <- function(a, b) format(max(abs(a / b - 1)), digits = 2)
})

cases <- list(
  "units of y: kandu(X, y * 1e-10) vs 1e-10 * fit" =
    quote(paste("max rel diff", rel(fitted(kandu(X, y * 1e-10)) / 1e-10, fitted(kandu(X, y))))),
  "units of y: kandu(X, y * 1e-12), support vectors" =
    quote(paste(length(kandu(X, y * 1e-12)$coefs), "SV")),
  "local predict(new_data = X[1:3, ])" = quote({
    loc <- kandu_divide(X, y, k = 3)
    paste(length(predict(loc, new_data = X[1:3, ])), "values")
  }),
  "predict(matrix fit, data.frame(x2, other))" = quote({
    f <- kandu(X, y)
    p <- predict(f, data.frame(x2 = X[1:3, 2], other = 0))
    paste("values", paste(format(p, digits = 4), collapse = " "))
  }),
  "matrix fit with duplicate column names" = quote({
    Xd <- X
    colnames(Xd) <- c("a", "a")
    paste("fit,", length(kandu(Xd, y)$coefs), "SV")
  }),
  "poly_kernel(3, offset = -10)" = quote({
    f <- kandu(X, y, kernel = poly_kernel(3, offset = -10))
    paste("converged:", f$solver$converged, "MAPE", format(f$diagnostics$mape, digits = 4))
  }),
  "kandu_fit_kernel(-diag(200), y)" = quote({
    f <- kandu_fit_kernel(-diag(200), y[1:200])
    paste("converged:", f$solver$converged, "MAPE", format(f$diagnostics$mape, digits = 4))
  }),
  "kandu_fit_kernel(random symmetric K, y)" = quote({
    S <- matrix(rnorm(200^2), 200)
    f <- kandu_fit_kernel(S + t(S), y[1:200])
    paste("converged:", f$solver$converged, "MAPE", format(f$diagnostics$mape, digits = 4))
  }),
  "kandu(y ~ x1 + offset(x2))" = quote({
    f <- kandu(y ~ x1 + offset(x2), data = d)
    paste("fit,", length(f$coefs), "SV")
  }),
  "features * 1e160, scale = TRUE" = quote({
    f <- kandu(X * 1e160, y)
    paste(length(f$coefs), "SV, max rel diff to the unscaled fit", rel(fitted(f), fitted(kandu(X, y))))
  }),
  "sigma_est(X * 1e-160)" = quote(format(sigma_est(X * 1e-160), digits = 4)),
  "augment(fit) after the data changed" = quote({
    f <- kandu(y ~ x1 + x2, data = d)
    d$y <- d$y * 2
    a <- generics::augment(f)
    paste("augment's y / fit's y:", format(mean(a$y / f$y), digits = 3))
  }),
  "kandu_divide(X, y, k = 300)" = quote(class(kandu_divide(X, y, k = 300))[1]),
  "kandu_control(threads = 64)" = quote({
    w <- NULL
    withCallingHandlers(kandu_control(threads = 64),
                        warning = function(c) {
                          w <<- class(c)[1]
                          invokeRestart("muffleWarning")
                        })
    if (is.null(w)) "no warning" else paste("warning", w)
  }),
  "kandu_control(kernel_memory = \"1.5.5 GB\")" = quote(format(kandu_control(kernel_memory = "1.5.5 GB")$kernel_memory)),
  "options(kandu.memory_limit = \"abc\"); kandu(X, y)" = quote({
    options(kandu.memory_limit = "abc")
    paste(length(kandu(X, y)$coefs), "SV")
  }),
  "kandu(X, y, cost = 10)" = quote(paste(length(kandu(X, y, cost = 10)$coefs), "SV")),
  "kandu(X, y, kernel = \"radial\")" = quote(paste(length(kandu(X, y, kernel = "radial")$coefs), "SV"))
)

run_case <- function(lib, expr) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(deparse(setup), sprintf(
    "r <- tryCatch(%s, error = function(e) paste0('error ', class(e)[1], ': ', substr(conditionMessage(e), 1, 70)))",
    paste(deparse(expr), collapse = "\n")), "cat(r, '\\n')"), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE, stderr = FALSE,
                 env = paste0("R_LIBS=", lib))
  paste(trimws(out), collapse = " ")
}

cat("| call |", paste(basename(args), collapse = " | "), "|\n")
cat("|---|", paste(rep("---", length(args)), collapse = "|"), "|\n")
for (nm in names(cases)) {
  res <- vapply(args, run_case, character(1), expr = cases[[nm]])
  cat("|", nm, "|", paste(gsub("\\|", "/", res), collapse = " | "), "|\n")
}
