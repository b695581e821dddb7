# kandu on real data: diamond prices, a held-out split, e1071 alongside, and
# the three diagnostic plots as PNG files.
#   Rscript scripts/demo.R [output-folder]      (run by scripts/demo.sh)
suppressPackageStartupMessages(library(kandu))

args <- commandArgs(trailingOnly = TRUE)
out_dir <- normalizePath(if (length(args) >= 1L) args[[1L]] else file.path("build", "demo"),
                         mustWork = FALSE)
dir.create(out_dir, recursive = TRUE, showWarnings = FALSE)

data_file <- system.file("extdata", "diamonds_5000.csv.gz", package = "kandu")
d <- read.csv(data_file)
# The rows are already in a random order, so the last fifth is a fair
# held-out set.
n_train <- 4000L
train <- d[seq_len(n_train), ]
test <- d[(n_train + 1L):nrow(d), ]
eps <- 5

elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- expr
  list(value = value, seconds = proc.time()[["elapsed"]] - t0)
}
held_out <- function(pred) {
  r <- abs(test$price - pred) / test$price
  c(mape = 100 * mean(r), coverage = 100 * mean(r <= eps / 100))
}

cat(sprintf("kandu demo: diamond prices, %d rows shipped in the package (%s)\n",
            nrow(d), basename(data_file)))
cat(sprintf("features: %s\n", paste(setdiff(names(d), "price"), collapse = ", ")))
cat(sprintf("training rows: %d, held-out rows: %d, tube: +-%g%%\n\n",
            nrow(train), nrow(test), eps))

fit <- elapsed(kandu(price ~ ., data = train, eps = eps))
pred <- elapsed(predict(fit$value, test))
m <- fit$value
cat(sprintf("kandu: %s, C = %.4g (\"auto\"), %d support vectors, %s after %d passes\n",
            format(m$kernel), m$C, length(m$coefs),
            if (m$solver$converged) "converged" else "NOT converged", m$solver$iterations))
cat(sprintf("       time: kernel matrix %.2f s, solver %.2f s\n\n",
            m$time[["kernel"]], m$time[["solver"]]))

rows <- list(list(name = sprintf("kandu (RBF, eps %g%%)", eps), fit = fit$seconds,
                  predict = pred$seconds, score = held_out(pred$value)))

if (requireNamespace("e1071", quietly = TRUE)) {
  raw <- elapsed(e1071::svm(price ~ ., data = train))
  raw_pred <- elapsed(predict(raw$value, test))
  lg <- elapsed(e1071::svm(log(price) ~ ., data = train))
  lg_pred <- elapsed(exp(predict(lg$value, test)))
  rows <- c(rows, list(
    list(name = "e1071::svm, raw price", fit = raw$seconds, predict = raw_pred$seconds,
         score = held_out(raw_pred$value)),
    list(name = "e1071::svm, log(price)", fit = lg$seconds, predict = lg_pred$seconds,
         score = held_out(lg_pred$value))))
  note <- "e1071 with its defaults (RBF, gamma = 1/9, cost 1, epsilon 0.1 on scaled y)"
} else {
  note <- "e1071 is not installed: its comparison is skipped"
}

cat(sprintf("%-26s %9s %11s %15s %20s\n", "model (same split)", "fit (s)", "predict (s)",
            "held-out MAPE", sprintf("within +-%g%%", eps)))
for (r in rows) {
  cat(sprintf("%-26s %9.2f %11.2f %14.2f%% %19.1f%%\n", r$name, r$fit, r$predict,
              r$score[["mape"]], r$score[["coverage"]]))
}
cat(note, "\n\n", sep = "")

# The convergence view needs the solver's per-pass trace: refit with it.
traced <- update(m, control = kandu_control(trace = TRUE))
files <- c(observed_fitted = "kandu-observed-vs-fitted.png",
           residuals = "kandu-relative-residuals.png",
           convergence = "kandu-convergence.png")
for (k in seq_along(files)) {
  path <- file.path(out_dir, files[[k]])
  if (capabilities("cairo")) {
    grDevices::png(path, width = 1400, height = 1000, res = 150, type = "cairo")
  } else {
    grDevices::png(path, width = 1400, height = 1000, res = 150)
  }
  plot(traced, which = k)
  grDevices::dev.off()
}
cat("plots written to ", out_dir, ":\n", sep = "")
cat(paste0("  ", files, collapse = "\n"), "\n", sep = "")
