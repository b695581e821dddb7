# A panel of public data sets with positive targets, each with a fixed 75/25
# split (bench/panel-sets.R): held-out MAPE of kandu() with its defaults, of
# the kandu_tune() refit under its default rule (the weighted average of
# grid points) and under the rules "anchored", "min" and "1se" of the same
# search, of e1071 on log(y) with its defaults and tuned over a grid of
# similar size, of kernlab on log(y) and of ranger, and the times. Writes a
# Markdown report.
#
# Usage (from the package root, kandu installed in a library on R_LIBS):
#   R_LIBS=build/rlib Rscript bench/panel.R [options]
#     --out=FILE          report (default bench/panel.md)
#     --sets=a,b,...      only these data sets
#     --no-e1071-tune     skip e1071::tune.svm
#     --no-grid-best      skip fitting every grid point on all training rows
# bench/panel.sh installs the data and peer packages and kandu, then runs it.

suppressPackageStartupMessages(library(kandu))
args <- commandArgs(trailingOnly = TRUE)
source("bench/panel-sets.R")
source("bench/args.R")
check_args(args, c("out", "sets", "no-e1071-tune", "no-grid-best"))
out_file <- opt("out", "bench/panel.md")
only_sets <- opt("sets")
with_e1071_tune <- is.null(opt("no-e1071-tune"))
with_grid_best <- is.null(opt("no-grid-best"))
# e1071's tuning (600 fits) and the grid-best column (every grid point
# refitted) only where the training rows are few enough for the panel's
# time budget.
e1071_tune_max <- 600L
grid_best_max <- 1000L
panel_sets <- panel_sets[chosen_names(only_sets, names(panel_sets))]
dir.create("build/panel", recursive = TRUE, showWarnings = FALSE)

mape <- panel_mape
timed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  v <- force(expr)
  list(value = v, seconds = proc.time()[["elapsed"]] - t0)
}
quiet <- function(expr) suppressWarnings(suppressMessages(expr))

fit_point <- function(s, p) {
  quiet(kandu(s$formula, data = s$train, kernel = rbf_kernel(sigma = p$sigma), C = p$C,
              eps = p$eps))
}

rows <- list()
for (nm in names(panel_sets)) {
  s <- prepare_set(nm)
  cat(s$name, "...\n")
  y_test <- s$test[[s$response]]
  plain <- timed(quiet(kandu(s$formula, data = s$train)))
  p_def <- predict(plain$value, s$test)
  set.seed(11)
  tune <- timed(quiet(kandu_tune(s$formula, data = s$train)))
  tuned <- tune$value
  p_tuned <- predict(tuned, s$test)
  res <- tuned$results
  rule_mape <- vapply(c("anchored", "min", "1se"), function(r) {
    i <- kandu:::select_point(res, tuned$metric, r)
    mape(y_test, predict(fit_point(s, res[i, ]), s$test))
  }, numeric(1))
  oracle <- NA_real_
  if (with_grid_best && nrow(s$train) <= grid_best_max) {
    oracle <- min(vapply(seq_len(nrow(res)), function(i) {
      mape(y_test, predict(fit_point(s, res[i, ]), s$test))
    }, numeric(1)))
  }
  # The peers see the same columns as a numeric matrix (factors as
  # indicator columns, their levels taken from all rows so that no fold
  # lacks one), and log(y).
  rhs <- stats::delete.response(stats::terms(s$formula, data = s$train))
  X <- stats::model.matrix(rhs, rbind(s$train, s$test))[, -1L, drop = FALSE]
  x_train <- X[seq_len(nrow(s$train)), , drop = FALSE]
  x_test <- X[nrow(s$train) + seq_len(nrow(s$test)), , drop = FALSE]
  ly <- log(s$train[[s$response]])
  e_def <- timed(quiet(e1071::svm(x_train, ly)))
  e_def_mape <- mape(y_test, exp(stats::predict(e_def$value, x_test)))
  e_tune <- list(mape = NA_real_, seconds = NA_real_)
  if (with_e1071_tune && nrow(s$train) <= e1071_tune_max) {
    p <- ncol(X)
    set.seed(11)
    et <- timed(quiet(e1071::tune.svm(x_train, ly, gamma = 2^c(-2, 0, 2) / p,
                                      cost = 2^c(-1, 1, 3, 5, 7),
                                      epsilon = c(0.01, 0.05, 0.1, 0.2))))
    e_tune <- list(mape = mape(y_test, exp(stats::predict(et$value$best.model, x_test))),
                   seconds = et$seconds)
  }
  set.seed(11)
  kl <- timed(quiet(kernlab::ksvm(x_train, ly, type = "eps-svr", kernel = "rbfdot")))
  kl_mape <- mape(y_test, exp(drop(kernlab::predict(kl$value, x_test))))
  # (x_train may hold a column named y, as the diamonds do.)
  colnames(x_train) <- colnames(x_test) <- sprintf("v%d", seq_len(ncol(x_train)))
  df_train <- data.frame(target. = s$train[[s$response]], x_train)
  df_test <- data.frame(x_test)
  rg <- timed(ranger::ranger(target. ~ ., data = df_train, seed = 11, num.threads = 1))
  rg_mape <- mape(y_test, stats::predict(rg$value, df_test)$predictions)
  # Paired standard error of the tuned-minus-defaults difference over the
  # held-out rows: how much of it the test rows alone could make.
  ape <- function(p) 100 * abs(y_test - p) / y_test
  diff_se <- stats::sd(ape(p_tuned) - ape(p_def)) / sqrt(length(y_test))
  rows[[nm]] <- data.frame(
    set = nm, n_rows = s$n_rows, n_train = nrow(s$train), n_test = nrow(s$test),
    kandu = mape(y_test, p_def), tuned = mape(y_test, p_tuned), diff_se = diff_se,
    anchored = rule_mape[["anchored"]], min = rule_mape[["min"]], one_se = rule_mape[["1se"]],
    grid_best = oracle, e1071 = e_def_mape, e1071_tuned = e_tune$mape, kernlab = kl_mape,
    ranger = rg_mape, kandu_s = plain$seconds, tune_s = tune$seconds, e1071_s = e_def$seconds,
    e1071_tune_s = e_tune$seconds, kernlab_s = kl$seconds, ranger_s = rg$seconds,
    points = nrow(res), members = nrow(tuned$ensemble$members),
    nested = tuned$ensemble$gain, nested_se = tuned$ensemble$gain_se,
    stringsAsFactors = FALSE)
  saveRDS(rows, "build/panel/panel-rows.rds")  # a crash keeps the sets done
  print(rows[[nm]][, c("set", "kandu", "tuned", "anchored", "min", "e1071_tuned", "tune_s",
                       "e1071_tune_s", "members")], row.names = FALSE)
}
tab <- do.call(rbind, rows)

# ---- report ---------------------------------------------------------------------
f2 <- function(v) ifelse(is.na(v), "n/a", sprintf("%.2f", v))
f1 <- function(v) ifelse(is.na(v), "n/a", sprintf("%.1f", v))
pm <- function(v) ifelse(is.na(v), "n/a", sprintf("%+.2f", v))
cpu <- if (file.exists("/proc/cpuinfo")) {
  sub(".*: ", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1])
} else "unknown"
commit <- tryCatch(system("git rev-parse --short HEAD", intern = TRUE), error = function(e) "?")
load <- if (file.exists("/proc/loadavg")) paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3],
                                                  collapse = " ") else "n/a"
d <- tab$tuned - tab$kandu
summ <- function(v) sprintf("mean %+.2f, worst %+.2f, better on %d, worse by more than 0.2 on %d",
                            mean(v), max(v), sum(v < 0), sum(v > 0.2))
both <- !is.na(tab$e1071_tune_s)
lines <- c(
  "# Panel: held-out MAPE of kandu() defaults, kandu_tune() rules and peers",
  "",
  sprintf("Run: %s, commit %s. Machine: %s, %d cores (shared with other jobs); R %s. Load average at the end: %s.",
          format(Sys.time(), "%Y-%m-%d %H:%M %Z"), commit[1], cpu, parallel::detectCores(),
          paste(R.version$major, R.version$minor, sep = "."), load),
  sprintf("Command: `R_LIBS=build/rlib Rscript bench/panel.R %s` (or `bash bench/panel.sh`)",
          paste(args, collapse = " ")),
  "",
  paste0("Each set (bench/panel-sets.R): rows with a missing value in a used column dropped, ",
         "`set.seed(101)` and a 75 % training sample, the rest held out; sets with more than ",
         panel_train_cap, " training rows train every method on a fixed sample of ",
         panel_train_cap, " of them (`set.seed(102)`) and are scored on all held-out rows. ",
         "`set.seed(11)` before each tuner. MAPE in percent on the held-out rows. ",
         "kandu: `kandu(formula, data = train)`; tuned: `predict()` of ",
         "`kandu_tune(formula, data = train)` with every default (rule \"ensemble\"); ",
         "`anchored`, `min`, `1se`: the refit of the point those rules choose in the same search; ",
         "`grid best`: the best held-out MAPE of any grid point fitted on all training rows ",
         sprintf("(an oracle; up to %d training rows). ", grid_best_max),
         "`se`: the standard error of the tuned-minus-defaults difference over the held-out rows. ",
         "e1071: `svm(x, log(y))`, predictions `exp()`ed, with its defaults and tuned by `tune.svm` ",
         "(10-fold CV, gamma (1/4, 1, 4) / p, cost 2^(-1, 1, 3, 5, 7), epsilon (0.01, 0.05, 0.1, 0.2): ",
         sprintf("60 points; up to %d training rows). ", e1071_tune_max),
         "kernlab: `ksvm(x, log(y))`, eps-SVR with its automatic RBF width. ranger: ",
         "`ranger(y ~ .)` with its defaults, one thread."),
  "",
  "| set | rows | train / test | kandu | tuned | tuned - kandu (se) | anchored | min | 1se | grid best | e1071 log | e1071 log tuned | kernlab log | ranger |",
  "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
  sprintf("| %s | %d | %d / %d | %s | %s | %s (%.2f) | %s | %s | %s | %s | %s | %s | %s | %s |",
          tab$set, tab$n_rows, tab$n_train, tab$n_test, f2(tab$kandu), f2(tab$tuned),
          pm(d), tab$diff_se, f2(tab$anchored), f2(tab$min), f2(tab$one_se), f2(tab$grid_best),
          f2(tab$e1071), f2(tab$e1071_tuned), f2(tab$kernlab), f2(tab$ranger)),
  "",
  sprintf("Over the %d sets, minus kandu()'s defaults (points of MAPE):", nrow(tab)),
  "",
  sprintf("- tuned (ensemble, the default): %s", summ(d)),
  sprintf("- anchored: %s", summ(tab$anchored - tab$kandu)),
  sprintf("- min: %s", summ(tab$min - tab$kandu)),
  sprintf("- 1se: %s", summ(tab$one_se - tab$kandu)),
  # (No line for e1071's tuning where it ran on no set: its mean would be NaN.)
  if (any(both)) sprintf("- e1071 log tuned (%d sets): %s", sum(!is.na(tab$e1071_tuned)),
                         summ(stats::na.omit(tab$e1071_tuned - tab$kandu))),
  "",
  "Times in seconds (kandu_tune: the whole call, search and refits of every member):",
  "",
  "| set | kandu | kandu_tune | grid points | members averaged | nested CV gain (se) | e1071 | e1071 tune | kernlab | ranger |",
  "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
  sprintf("| %s | %.2f | %.1f | %d | %d | %s (%s) | %.2f | %s | %.2f | %.2f |", tab$set, tab$kandu_s,
          tab$tune_s, tab$points, tab$members, pm(tab$nested), f2(tab$nested_se), tab$e1071_s,
          f1(tab$e1071_tune_s), tab$kernlab_s, tab$ranger_s),
  "",
  if (any(both)) c(
    sprintf(paste0("Default search against e1071::tune.svm (60 points, 600 fits) on the %d sets ",
                   "where both ran: %.1f s against %.1f s, 1/%.1f."),
            sum(both), sum(tab$tune_s[both]), sum(tab$e1071_tune_s[both]),
            sum(tab$e1071_tune_s[both]) / sum(tab$tune_s[both])),
    ""),
  "The rules tried on the way to the default, held out and nested: [panel-rules.md](panel-rules.md).",
  ""
)
writeLines(lines, out_file)
cat(lines, sep = "\n")
