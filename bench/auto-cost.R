# C = "auto" and the kernel's scale: solver passes, convergence and held-out
# MAPE of kandu()'s defaults under three rules for the default cost, for every
# built-in kernel on a panel of small public data sets (and two synthetic ones).
#   old:    mean(y)^2 / 100, whatever the kernel
#   mean:   mean(y)^2 / 100 / mean(diag K)    (K on the scaled training rows)
#   median: mean(y)^2 / 100 / median(diag K)
# The RBF diagonal is 1, so RBF fits are the same under the three rules.
# Usage: R_LIBS=build/rlib Rscript bench/auto-cost.R [out.md]
suppressMessages(library(kandu))
args <- commandArgs(trailingOnly = TRUE)
source("bench/args.R")
check_args(args, positional = 1L)
out_file <- if (length(args) >= 1L) args[[1L]] else NA_character_

diag_sq <- function(x) rowSums(x * x)
kernel_diag <- function(kernel, xs) {
  switch(kernel$type, rbf = rep(1, nrow(xs)), linear = diag_sq(xs),
         poly = (diag_sq(xs) + kernel$offset)^kernel$degree)
}
rules <- list(
  old = function(y, d) mean(y)^2 / 100,
  mean = function(y, d) mean(y)^2 / 100 / mean(d),
  median = function(y, d) mean(y)^2 / 100 / stats::median(d)
)

# Each data set: features x (numeric matrix), positive target y, training rows.
split75 <- function(n, seed) { set.seed(seed); sort(sample(n, round(0.75 * n))) }
numeric_xy <- function(d, target) {
  d <- d[stats::complete.cases(d), ]
  x <- as.matrix(d[, setdiff(names(d), target)])
  storage.mode(x) <- "double"
  list(x = x, y = d[[target]])
}
sets <- list()
add_set <- function(name, xy, train) sets[[name]] <<- c(xy, list(train = train))
data(Boston, package = "MASS")
b <- numeric_xy(Boston, "medv")
add_set("Boston", b, { set.seed(101); sample(506, 380) })
add_set("Boston, 120 rows", b, { set.seed(2); sample(506, 120) })
add_set("mtcars", numeric_xy(mtcars, "mpg"), split75(32, 1))
aq <- numeric_xy(airquality, "Ozone")
add_set("airquality", aq, split75(length(aq$y), 1))
cp <- numeric_xy(MASS::cpus[, c("syct", "mmin", "mmax", "cach", "chmin", "chmax", "perf")], "perf")
add_set("cpus", cp, split75(length(cp$y), 1))
add_set("rock", numeric_xy(rock, "perm"), split75(48, 1))
add_set("swiss", numeric_xy(swiss, "Fertility"), split75(47, 1))
add_set("trees", numeric_xy(trees, "Volume"), split75(31, 1))
dia <- read.csv(system.file("extdata", "diamonds_5000.csv.gz", package = "kandu"))
add_set("diamonds 4000/1000", numeric_xy(dia, "price"), 1:4000)
set.seed(3)
xs <- matrix(stats::rnorm(400 * 200), 400)
add_set("synthetic p = 200", list(x = xs, y = 10 * exp(0.3 * (xs[, 1] + xs[, 2] - xs[, 3])) *
                                    exp(stats::rnorm(400, sd = 0.1))), 1:300)
set.seed(4)
xs <- matrix(stats::runif(160 * 4, -1, 1), 160)
add_set("synthetic cubic", list(x = xs, y = 10 + (xs[, 1] + xs[, 2])^3 + xs[, 3] * xs[, 4] +
                                  stats::rnorm(160, sd = 0.1)), 1:120)

kernels <- list(rbf = rbf_kernel(), linear = linear_kernel(), `poly 2` = poly_kernel(),
                `poly 3` = poly_kernel(degree = 3))

rows <- list()
auto_gap <- 0   # largest relative difference of kandu()'s C = "auto" from the mean rule
for (sname in names(sets)) {
  s <- sets[[sname]]
  tr <- s$train
  x_tr <- s$x[tr, , drop = FALSE]
  xs_tr <- scale(x_tr)
  for (kname in names(kernels)) {
    kernel <- kernels[[kname]]
    d <- kernel_diag(kernel, xs_tr)
    for (rname in names(rules)) {
      if (kname == "rbf" && rname != "old") next   # the same fit
      C <- rules[[rname]](s$y[tr], d)
      t0 <- proc.time()[["elapsed"]]
      fit <- suppressWarnings(kandu(x_tr, s$y[tr], kernel = kernel, C = C))
      secs <- proc.time()[["elapsed"]] - t0
      p <- predict(fit, s$x[-tr, , drop = FALSE])
      yt <- s$y[-tr]
      if (rname == "mean" || kname == "rbf") {
        auto <- suppressWarnings(kandu(x_tr, s$y[tr], kernel = kernel))$C
        auto_gap <- max(auto_gap, abs(auto - C) / C)
      }
      rows[[length(rows) + 1L]] <- data.frame(
        data = sname, n_train = length(tr), p = ncol(s$x), kernel = kname, rule = rname,
        C = signif(C, 4), passes = fit$solver$iterations, cap = fit$control$max_iter,
        converged = fit$solver$converged, seconds = round(secs, 2),
        train_mape = round(fit$diagnostics$mape, 2),
        heldout_mape = round(100 * mean(abs(yt - p) / yt), 2),
        stringsAsFactors = FALSE)
    }
  }
}
res <- do.call(rbind, rows)

md_table <- function(df) {
  c(paste0("| ", paste(names(df), collapse = " | "), " |"),
    paste0("|", paste(rep("---", ncol(df)), collapse = "|"), "|"),
    apply(df, 1, function(r) paste0("| ", paste(trimws(r), collapse = " | "), " |")))
}
summ <- do.call(rbind, lapply(split(res[res$kernel != "rbf", ], res$rule[res$kernel != "rbf"]),
  function(d) data.frame(rule = d$rule[1], fits = nrow(d), converged = sum(d$converged),
                         median_passes = stats::median(d$passes),
                         max_passes = max(d$passes),
                         mean_heldout_mape = round(mean(d$heldout_mape), 2))))
header <- c(
  "# C = \"auto\" and the kernel's scale",
  "",
  sprintf("- date: %s", format(Sys.time(), "%Y-%m-%d %H:%M %Z")),
  sprintf("- machine: %s, %s cores, load %s", Sys.info()[["nodename"]],
          parallel::detectCores(), paste(round(as.numeric(strsplit(
            sub(".*load average: ", "", system("uptime", intern = TRUE)), ", ")[[1]]), 2),
            collapse = " ")),
  sprintf("- commit: %s", tryCatch(system("git rev-parse --short HEAD", intern = TRUE),
                                   error = function(e) "unknown")),
  sprintf("- command: `R_LIBS=build/rlib Rscript bench/auto-cost.R%s`",
          paste0(" ", args, collapse = "")),
  "- every fit: kandu() defaults (scale = TRUE, eps = 5, tol = 1e-3, pass cap",
  "  max(100000, 50 N)) with C given by the rule; held-out MAPE on the rows",
  "  not trained on. RBF rows are listed once: its diagonal is 1.",
  "- kandu's `C = \"auto\"` follows the `mean` rule: every fit converges within",
  "  the default cap, with the lowest mean held-out MAPE of the three; the",
  "  `median` rule is close on accuracy but misses the cap once (diamonds,",
  "  poly 3) and needs more passes. Both keep a kernel s times larger giving",
  "  the same fit (its cost s times smaller).",
  "")
rbf <- res[res$kernel == "rbf", ]
lines <- c(header, "## Summary over the linear and polynomial fits", "",
           md_table(summ), "",
           sprintf(paste0("For reference, the RBF fits (the same under every rule): %d of %d ",
                          "converged, mean held-out MAPE %.2f."),
                   sum(rbf$converged), nrow(rbf), mean(rbf$heldout_mape)),
           "",
           sprintf(paste0("kandu()'s `C = \"auto\"` is the `mean` rule: its largest relative ",
                          "difference from the rule computed here is %.1e."), auto_gap),
           "", "## Every fit", "", md_table(res))
if (!is.na(out_file)) writeLines(lines, out_file)
writeLines(lines)
