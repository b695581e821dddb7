# A panel of public data sets with positive targets, each with a fixed 75/25
# split: held-out MAPE of kandu() with its defaults, of the kandu_tune()
# refit (this version, and optionally an earlier one measured by another
# run of this script), of e1071 on log(y) with its defaults and tuned over a
# grid of similar size, and the tuning times. Writes a Markdown report.
#
# Usage (from the package root, kandu installed in a library on R_LIBS):
#   R_LIBS=build/rlib Rscript bench/panel.R [options]
#     --out=FILE          report (default bench/panel.md)
#     --tune-only=FILE    only run kandu_tune() with its defaults on every set
#                         and save the scores to FILE (an .rds); this mode
#                         uses nothing but kandu_tune(), kandu() and predict(),
#                         so it also runs against earlier versions of kandu
#     --label=COMMIT      with --tune-only: the commit the installed kandu
#                         was built from, for the report
#     --before=FILE       an .rds from --tune-only with an earlier version:
#                         its scores become the "before" columns
#     --sets=a,b,...      only these data sets
#     --no-e1071-tune     skip e1071::tune.svm (its time ratio is then n/a)
#     --diamonds          add the diamonds demo split (4000 / 1000 rows);
#                         e1071's tuning is not run on it (about 45 minutes)
#     --repeats           also run kandu_tune() with 1, 2 and 3 repeats of
#                         the 5-fold split on every set but the diamonds
# bench/panel.sh runs both versions and this script end to end.

suppressPackageStartupMessages(library(kandu))
args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default = NULL) {
  hit <- grep(sprintf("^--%s(=|$)", name), args, value = TRUE)
  if (length(hit) == 0L) return(default)
  v <- sub(sprintf("^--%s=?", name), "", hit[1L])
  if (v == "") TRUE else v
}
out_file <- opt("out", "bench/panel.md")
tune_only <- opt("tune-only")
before_file <- opt("before")
only_sets <- opt("sets")
with_e1071_tune <- is.null(opt("no-e1071-tune"))
with_diamonds <- !is.null(opt("diamonds"))
with_repeats <- !is.null(opt("repeats"))

# ---- the data sets ------------------------------------------------------------
# Each: a data frame without missing values in the columns used, and the
# formula. Rows are split with set.seed(101) and a 75 % training sample.
need <- function(pkg) {
  if (!requireNamespace(pkg, quietly = TRUE)) stop(sprintf("package %s is missing", pkg))
}
from_pkg <- function(name, pkg) {
  need(pkg)
  e <- new.env()
  utils::data(list = name, package = pkg, envir = e)
  get(name, envir = e)
}
panel_sets <- list(
  Boston = function() list(data = from_pkg("Boston", "MASS"), formula = medv ~ .),
  cpus = function() list(data = from_pkg("cpus", "MASS"),
                         formula = perf ~ syct + mmin + mmax + cach + chmin + chmax),
  Cars93 = function() list(data = from_pkg("Cars93", "MASS"),
                           formula = Price ~ MPG.city + MPG.highway + EngineSize + Horsepower +
                             RPM + Weight + Length + Wheelbase + Width + Origin),
  CPS1985 = function() list(data = from_pkg("CPS1985", "AER"), formula = wage ~ .),
  HousePrices = function() list(data = from_pkg("HousePrices", "AER"), formula = price ~ .),
  Journals = function() list(data = from_pkg("Journals", "AER"),
                             formula = subs ~ price + pages + charpp + citations +
                               foundingyear + society),
  CASchools = function() list(data = from_pkg("CASchools", "AER"),
                              formula = read ~ students + teachers + calworks + lunch +
                                computer + expenditure + income + english),
  Salaries = function() list(data = from_pkg("Salaries", "carData"), formula = salary ~ .),
  Prestige = function() list(data = from_pkg("Prestige", "carData"),
                             formula = income ~ education + women + prestige + type),
  mpg = function() {
    need("ggplot2")
    list(data = as.data.frame(ggplot2::mpg), formula = hwy ~ displ + year + cyl + drv + class)
  },
  airquality = function() list(data = datasets::airquality,
                               formula = Ozone ~ Solar.R + Wind + Temp + Month)
)
if (with_diamonds) {
  panel_sets$diamonds <- function() {
    d <- read.csv(system.file("extdata", "diamonds_5000.csv.gz", package = "kandu"))
    list(data = d, formula = price ~ ., split = list(train = 1:4000, test = 4001:5000))
  }
}
if (!is.null(only_sets)) panel_sets <- panel_sets[strsplit(only_sets, ",")[[1L]]]

prepare <- function(name) {
  s <- panel_sets[[name]]()
  d <- as.data.frame(s$data)
  vars <- all.vars(s$formula)
  if (!("." %in% vars)) d <- d[, vars, drop = FALSE]
  d <- d[stats::complete.cases(d), , drop = FALSE]
  rownames(d) <- NULL
  split <- s$split
  if (is.null(split)) {
    set.seed(101)
    tr <- sample(nrow(d), round(0.75 * nrow(d)))
    split <- list(train = sort(tr), test = setdiff(seq_len(nrow(d)), tr))
  }
  response <- all.vars(s$formula)[1L]
  list(name = name, formula = s$formula, response = response,
       train = d[split$train, , drop = FALSE], test = d[split$test, , drop = FALSE])
}

mape <- function(y, p) 100 * mean(abs(y - p) / y)
timed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  v <- force(expr)
  list(value = v, seconds = proc.time()[["elapsed"]] - t0)
}
quiet <- function(expr) suppressWarnings(suppressMessages(expr))

# kandu_tune() with every default, the folds from set.seed(11).
run_tune <- function(s) {
  set.seed(11)
  r <- timed(quiet(kandu_tune(s$formula, data = s$train)))
  tuned <- r$value
  b <- tuned$best
  list(mape = mape(s$test[[s$response]], predict(tuned, s$test)), seconds = r$seconds,
       points = nrow(tuned$results), fits = nrow(tuned$fold_results),
       best = sprintf("C %.3g x auto, eps %g, sigma %.3g", b$C_rel, b$eps, b$sigma),
       tuned = tuned)
}

sets <- lapply(stats::setNames(names(panel_sets), names(panel_sets)), prepare)

if (!is.null(tune_only)) {
  res <- lapply(sets, function(s) {
    cat(s$name, "...\n")
    r <- run_tune(s)
    r$tuned <- NULL
    r
  })
  # The installed kandu may come from another commit than the working tree
  # (bench/panel.sh says which with --label).
  saveRDS(list(version = as.character(packageVersion("kandu")),
               commit = opt("label", "?"), results = res), tune_only)
  quit(save = "no")
}

before <- if (!is.null(before_file)) readRDS(before_file)

# The refit a tuning result would make under another selection rule.
rule_refit_mape <- function(s, tuned, rule) {
  pick <- kandu:::select_point(tuned$results, tuned$metric, rule)
  p <- tuned$results[pick, ]
  fit <- quiet(kandu(s$formula, data = s$train, kernel = rbf_kernel(sigma = p$sigma),
                     C = p$C, eps = p$eps))
  mape(s$test[[s$response]], predict(fit, s$test))
}

# The best held-out MAPE over the tuner's grid: every grid point fitted on
# all training rows and scored on the test rows (what an oracle would pick).
grid_best <- function(s, tuned) {
  res <- tuned$results
  v <- vapply(seq_len(nrow(res)), function(i) {
    fit <- quiet(kandu(s$formula, data = s$train, kernel = rbf_kernel(sigma = res$sigma[i]),
                       C = res$C[i], eps = res$eps[i]))
    mape(s$test[[s$response]], predict(fit, s$test))
  }, numeric(1))
  min(v)
}

e1071_grid <- function(p) {
  list(gamma = 2^c(-2, 0, 2) / p, cost = 2^c(-1, 1, 3, 5, 7),
       epsilon = c(0.01, 0.05, 0.1, 0.2))
}

rows <- list()
for (s in sets) {
  cat(s$name, "...\n")
  y_test <- s$test[[s$response]]
  plain <- timed(quiet(kandu(s$formula, data = s$train)))
  tune <- run_tune(s)
  tuned <- tune$tuned
  rules <- vapply(c("min", "1se"), function(r) rule_refit_mape(s, tuned, r), numeric(1))
  oracle <- grid_best(s, tuned)
  # e1071 sees the same columns as a numeric matrix (factors as indicator
  # columns, their levels taken from all rows so that no fold lacks one),
  # and log(y).
  rhs <- stats::delete.response(stats::terms(s$formula, data = s$train))
  X <- stats::model.matrix(rhs, rbind(s$train, s$test))[, -1L, drop = FALSE]
  x_train <- X[seq_len(nrow(s$train)), , drop = FALSE]
  x_test <- X[nrow(s$train) + seq_len(nrow(s$test)), , drop = FALSE]
  ly <- log(s$train[[s$response]])
  e_def <- quiet(e1071::svm(x_train, ly))
  e_def_mape <- mape(y_test, exp(stats::predict(e_def, x_test)))
  e_tune <- list(mape = NA_real_, seconds = NA_real_, points = NA_integer_)
  if (with_e1071_tune && s$name != "diamonds") {
    g <- e1071_grid(ncol(X))
    set.seed(11)
    et <- timed(quiet(e1071::tune.svm(x_train, ly, gamma = g$gamma, cost = g$cost,
                                      epsilon = g$epsilon)))
    e_tune <- list(mape = mape(y_test, exp(stats::predict(et$value$best.model, x_test))),
                   seconds = et$seconds, points = nrow(et$value$performances))
  }
  b <- if (!is.null(before)) before$results[[s$name]]
  rows[[s$name]] <- data.frame(
    set = s$name, n_train = nrow(s$train), n_test = nrow(s$test),
    kandu = mape(y_test, predict(plain$value, s$test)),
    before = if (is.null(b)) NA_real_ else b$mape,
    after = tune$mape, after_min = rules[["min"]], after_1se = rules[["1se"]],
    grid_best = oracle, e1071 = e_def_mape, e1071_tuned = e_tune$mape,
    before_s = if (is.null(b)) NA_real_ else b$seconds, after_s = tune$seconds,
    e1071_s = e_tune$seconds, before_points = if (is.null(b)) NA_integer_ else b$points,
    after_points = tune$points, after_fits = tune$fits, e1071_points = e_tune$points,
    best_before = if (is.null(b)) "" else b$best, best_after = tune$best,
    stringsAsFactors = FALSE)
  print(rows[[s$name]][, c(1, 4:8, 13:15, 20)])
}
tab <- do.call(rbind, rows)

# The held-out MAPE of the default refit with 1, 2 and 3 repeats of the
# 5-fold split, minus that of kandu()'s defaults, and the seconds taken.
repeat_rows <- NULL
if (with_repeats) {
  for (s in sets[names(sets) != "diamonds"]) {
    cat(s$name, "repeats ...\n")
    y_test <- s$test[[s$response]]
    base <- tab$kandu[tab$set == s$name]
    v <- lapply(1:3, function(r) {
      set.seed(11)
      t <- timed(quiet(kandu_tune(s$formula, data = s$train, repeats = r)))
      c(mape(y_test, predict(t$value, s$test)) - base, t$seconds)
    })
    repeat_rows <- c(repeat_rows, sprintf("| %s | %s |", s$name, paste(vapply(v, function(z) {
      sprintf("%+.2f | %.2f", z[1], z[2])
    }, character(1)), collapse = " | ")))
  }
}

# ---- report ---------------------------------------------------------------------
f2 <- function(v) ifelse(is.na(v), "n/a", sprintf("%.2f", v))
f1 <- function(v) ifelse(is.na(v), "n/a", sprintf("%.1f", v))
cpu <- if (file.exists("/proc/cpuinfo")) {
  sub(".*: ", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1])
} else "unknown"
commit <- tryCatch(system("git rev-parse --short HEAD", intern = TRUE), error = function(e) "?")
load <- if (file.exists("/proc/loadavg")) paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3],
                                                  collapse = " ") else "n/a"
panel <- tab[tab$set != "diamonds", ]
lines <- c(
  "# Panel: held-out MAPE of kandu() defaults, kandu_tune() and e1071",
  "",
  sprintf("Run: %s, commit %s%s. Machine: %s, %d cores; R %s. Load average at the end: %s.",
          format(Sys.time(), "%Y-%m-%d %H:%M %Z"), commit[1],
          if (is.null(before)) "" else sprintf(" (before: commit %s)", before$commit[1]),
          cpu, parallel::detectCores(), paste(R.version$major, R.version$minor, sep = "."), load),
  sprintf("Command: `R_LIBS=build/rlib Rscript bench/panel.R %s`", paste(args, collapse = " ")),
  "",
  paste0("Each set: rows with a missing value in a used column dropped, `set.seed(101)` and a ",
         "75 % training sample, the rest held out; `set.seed(11)` before each tuner. MAPE in ",
         "percent on the held-out rows. kandu: `kandu(formula, data = train)`; tuned: the refit ",
         "of `kandu_tune(formula, data = train)` with every default. `min` and `1se`: the refit ",
         "of the same search under the plain minimum and the one-standard-error rule; ",
         "`grid best`: the best held-out MAPE of any point of the tuner's grid fitted on all ",
         "training rows. e1071: `svm(log(y) ~ ., train)`, predictions `exp()`ed, with its ",
         "defaults and tuned by `tune.svm` (10-fold CV, gamma (1/4, 1, 4) / p, cost ",
         "2^(-1, 1, 3, 5, 7), epsilon (0.01, 0.05, 0.1, 0.2): 60 points)."),
  "",
  "| set | train / test | kandu | tuned before | tuned after | min | 1se | grid best | e1071 log | e1071 log tuned | tune s before | tune s after | e1071 tune s | after / e1071 time |",
  "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
  sprintf("| %s | %d / %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |",
          tab$set, tab$n_train, tab$n_test, f2(tab$kandu), f2(tab$before), f2(tab$after),
          f2(tab$after_min), f2(tab$after_1se), f2(tab$grid_best), f2(tab$e1071),
          f2(tab$e1071_tuned), f1(tab$before_s), f1(tab$after_s), f1(tab$e1071_s),
          ifelse(is.na(tab$e1071_s), "n/a", sprintf("1/%.0f", tab$e1071_s / tab$after_s))),
  "",
  sprintf(paste0("Over the %d panel sets (diamonds apart): tuned after minus kandu defaults, ",
                 "mean %+.2f, worst %+.2f points; tuned before minus kandu defaults, mean %s, ",
                 "worst %s; sets where the tuned refit is worse than the defaults by more ",
                 "than 0.1 point: after %d, before %s."),
          nrow(panel), mean(panel$after - panel$kandu), max(panel$after - panel$kandu),
          if (all(is.na(panel$before))) "n/a" else sprintf("%+.2f", mean(panel$before - panel$kandu)),
          if (all(is.na(panel$before))) "n/a" else sprintf("%+.2f", max(panel$before - panel$kandu)),
          sum(panel$after - panel$kandu > 0.1),
          if (all(is.na(panel$before))) "n/a" else sum(panel$before - panel$kandu > 0.1)),
  sprintf("Tuning time, kandu_tune after / e1071::tune.svm: total %.1f s / %.1f s = 1/%.0f.",
          sum(panel$after_s), sum(panel$e1071_s), sum(panel$e1071_s) / sum(panel$after_s)),
  "",
  "Chosen points (C as a multiple of the default cost, eps in percent, sigma) and grid sizes:",
  "",
  "| set | before | after | grid points before / after | CV fits after |",
  "|---|---|---|---:|---:|",
  sprintf("| %s | %s | %s | %s / %d | %d |", tab$set, tab$best_before, tab$best_after,
          ifelse(is.na(tab$before_points), "n/a", tab$before_points), tab$after_points,
          tab$after_fits),
  ""
)
if (!is.null(repeat_rows)) {
  lines <- c(lines,
    "Repeats of the 5-fold split (`kandu_tune(formula, data = train, repeats = r)`, every other default): held-out MAPE minus kandu()'s defaults, and tuning seconds:",
    "",
    "| set | r = 1 | s | r = 2 | s | r = 3 | s |",
    "|---|---:|---:|---:|---:|---:|---:|",
    repeat_rows, "")
}
writeLines(lines, out_file)
cat(lines, sep = "\n")
