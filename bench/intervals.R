# Prediction intervals on held-out rows: empirical coverage and median
# relative width of kandu's conformal intervals at levels 0.8, 0.9 and
# 0.95, against e1071 on log(y) with split-conformal intervals on the log
# scale and ranger's quantile regression forest, on the public panel of
# bench/panel.R (fixed 75/25 splits) and the two diamonds splits. Writes a
# Markdown report.
#
# Usage (from the package root, kandu installed in a library on R_LIBS):
#   R_LIBS=build/rlib Rscript bench/intervals.R [--out=FILE] [--sets=a,b,...] [--no-full]
#     --out=FILE   report (default bench/intervals.md)
#     --sets=...   only these sets (names as in the table)
#     --no-full    leave out the full diamonds (43152 / 10788 rows)
# Data: the panel from R packages (MASS, AER, carData, ggplot2: r-cran-*),
# the demo split shipped in inst/extdata, the full diamonds from
# KANDU_DATA_DIR (default ../shared/data)/diamonds_all.csv: first 43152 rows
# train, last 10788 held out. Peers: r-cran-e1071, r-cran-ranger.
#
# kandu's intervals:
#   kandu() CV+       kandu(control = kandu_control(calibration = "cv")), 5 folds,
#                     two-sided ends (the default) and symmetric (f (1 +- q))
#   ... adaptive      the same fold fits with adaptive scores (the default,
#                     calibration_scores = "auto": scores divided by a difficulty
#                     from 10 pair refits)
#   kandu_tune() CV+  from the search's fold fits of the chosen point, refit predicts;
#                     relative and adaptive scores
#   divide CV+        full diamonds: kandu_divide() local model (9 parts of about
#                     4800 rows), CV+ within each part, relative and adaptive
# One fit with the default adaptive scores gives both columns: without
# its difficulty models (strip()) the calibration is the relative one, the
# same fold fits and scores.
# Peers:
#   e1071 log split   e1071::svm() (defaults) on log(y) fitted on 75 % of the
#                     training rows; the other 25 % calibrate |log y - f| with
#                     rank ceiling(level (n + 1)); interval exp(f +- q)
#   ranger QRF        ranger::ranger(quantreg = TRUE) on all training rows,
#                     quantiles (1 - level) / 2 and (1 + level) / 2
# Width: median over the held-out rows of (upr - lwr) / y, in percent of
# the observed target (the same yardstick for every method).

suppressPackageStartupMessages(library(kandu))
args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default = NULL) {
  hit <- grep(sprintf("^--%s(=|$)", name), args, value = TRUE)
  if (length(hit) == 0L) return(default)
  v <- sub(sprintf("^--%s=?", name), "", hit[1L])
  if (v == "") TRUE else v
}
source("bench/args.R")
check_args(args, c("out", "sets", "no-full"))
out_file <- opt("out", "bench/intervals.md")
only_sets <- opt("sets")
with_full <- is.null(opt("no-full"))
levels <- c(0.8, 0.9, 0.95)
for (p in c("e1071", "ranger")) {
  if (!requireNamespace(p, quietly = TRUE)) stop(sprintf("package %s is missing (apt-get install r-cran-%s)", p, p))
}

# ---- the data sets (those of bench/panel.R, and the diamonds) ---------------
from_pkg <- function(name, pkg) {
  if (!requireNamespace(pkg, quietly = TRUE)) stop(sprintf("package %s is missing", pkg))
  e <- new.env()
  utils::data(list = name, package = pkg, envir = e)
  get(name, envir = e)
}
sets_def <- list(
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
  mpg = function() list(data = as.data.frame(from_pkg("mpg", "ggplot2")),
                        formula = hwy ~ displ + year + cyl + drv + class),
  airquality = function() list(data = datasets::airquality,
                               formula = Ozone ~ Solar.R + Wind + Temp + Month),
  diamonds_5000 = function() {
    d <- read.csv(system.file("extdata", "diamonds_5000.csv.gz", package = "kandu"))
    list(data = d, formula = price ~ ., split = list(train = 1:4000, test = 4001:5000))
  },
  diamonds_all = function() {
    d <- read.csv(file.path(Sys.getenv("KANDU_DATA_DIR", "../shared/data"), "diamonds_all.csv"))
    list(data = d, formula = price ~ ., split = list(train = 1:43152, test = 43153:53940))
  }
)
if (!with_full) sets_def$diamonds_all <- NULL
sets_def <- sets_def[chosen_names(only_sets, names(sets_def))]

prepare <- function(name) {
  s <- sets_def[[name]]()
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
  list(name = name, formula = s$formula, response = all.vars(s$formula)[1L],
       train = d[split$train, , drop = FALSE], test = d[split$test, , drop = FALSE])
}

source("bench/intervals-methods.R")

# ---- run -------------------------------------------------------------------
sets <- lapply(stats::setNames(names(sets_def), names(sets_def)), prepare)
rows <- list()
times <- list()
example <- NULL
for (s in sets) {
  cat(s$name, "...\n")
  y <- s$test[[s$response]]
  X <- design(s)
  full <- s$name == "diamonds_all"
  m <- list()
  tm <- c()
  if (full) {
    r <- timed(kandu_divided(s)); m$`kandu() CV+` <- r$value; tm["kandu"] <- r$seconds
  } else {
    r <- timed(kandu_cv(s)); m$`kandu() CV+` <- r$value; tm["kandu"] <- r$seconds
    r <- timed(kandu_tuned(s)); m$`kandu_tune() CV+` <- r$value; tm["tune"] <- r$seconds
  }
  r <- timed(e1071_split(s, X)); e1071_f <- r$value; tm["e1071"] <- r$seconds
  r <- timed(ranger_qrf(s, X)); ranger_f <- r$value; tm["ranger"] <- r$seconds
  times[[s$name]] <- tm
  for (l in levels) {
    sc <- function(p) score(y, p$lwr, p$upr)
    k <- quiet(m$`kandu() CV+`$two(l))
    ks <- quiet(m$`kandu() CV+`$sym(l))
    ka <- quiet(m$`kandu() CV+`$ad(l))
    kt <- if (!full) quiet(m$`kandu_tune() CV+`$two(l))
    kta <- if (!full) quiet(m$`kandu_tune() CV+`$ad(l))
    none <- c(cover = NA, width = NA)
    rows[[length(rows) + 1L]] <- data.frame(
      set = s$name, n_train = nrow(s$train), n_test = nrow(s$test), level = l,
      t(c(kandu = sc(k), kandu_sym = sc(ks), kandu_ad = sc(ka),
          tune = if (full) none else sc(kt), tune_ad = if (full) none else sc(kta),
          e1071 = sc(e1071_f(l)), ranger = sc(ranger_f(l)))))
  }
  if (s$name == "diamonds_5000") {
    p <- predict(m$`kandu_tune() CV+`$fit, s$test[1, , drop = FALSE], interval = "prediction",
                 level = 0.9)
    example <- sprintf(paste0("held-out diamond %s (observed %s dollars): %s dollars, 90 %% sure ",
                              "within %s to %s dollars, that is %+.1f %% to %+.1f %% of the ",
                              "prediction"), rownames(s$test)[1L],
                       format(y[1L], big.mark = " "),
                       format(round(p$fit), big.mark = " "), format(round(p$lwr), big.mark = " "),
                       format(round(p$upr), big.mark = " "),
                       100 * (p$lwr / p$fit - 1), 100 * (p$upr / p$fit - 1))
    cat(example, "\n")
  }
}
res <- do.call(rbind, rows)
print(res, digits = 3)

# ---- report ----------------------------------------------------------------
f1 <- function(v) ifelse(is.na(v), "-", sprintf("%.1f", v))
cmd <- paste(c("R_LIBS=build/rlib Rscript bench/intervals.R", args), collapse = " ")
lines <- c(
  report_head("Prediction intervals: coverage and width on held-out rows", cmd),
  "",
  paste0("Each cell: empirical coverage of the held-out rows in % / median width ",
         "(upr - lwr) / y in % of the observed target. kandu: `kandu()` with ",
         "`kandu_control(calibration = \"cv\")` (CV+, 5 fold refits; two-sided ends, and ",
         "symmetric f (1 +- q), relative scores); *adaptive*: the same fold fits with the ",
         "default adaptive scores (each score divided by the row's difficulty, the mean log ",
         "error of its nearest neighbours under pair refits, within each fold; two-sided ends); ",
         "`kandu_tune()` with its defaults (CV+ from the chosen ",
         "point's fold fits, the refit predicts), relative and adaptive scores; on the full ",
         "diamonds `kandu_divide()` local ",
         "(9 parts of about 4800 rows, CV+ within each part) in the kandu() columns. e1071: ",
         "`svm()` on log(y) with its defaults, fitted on 75 % of the training rows, split-conformal ",
         "on the other 25 % on the log scale. ranger: quantile regression forest ",
         "(`quantreg = TRUE`, 500 trees) on all training rows. **Bold**: the narrowest of the ",
         "methods whose coverage is at least the level minus 2 points."),
  "",
  "| set | train / test | level | kandu() CV+ | kandu() CV+ symmetric | kandu() CV+ adaptive | kandu_tune() CV+ | kandu_tune() CV+ adaptive | e1071 log split | ranger QRF |",
  "|---|---|---|---|---|---|---|---|---|---|"
)
winners <- character(0)
for (i in seq_len(nrow(res))) {
  r <- res[i, ]
  cells <- list(kandu = c(r$kandu.cover, r$kandu.width),
                kandu_sym = c(r$kandu_sym.cover, r$kandu_sym.width),
                kandu_ad = c(r$kandu_ad.cover, r$kandu_ad.width),
                tune = c(r$tune.cover, r$tune.width),
                tune_ad = c(r$tune_ad.cover, r$tune_ad.width),
                e1071 = c(r$e1071.cover, r$e1071.width),
                ranger = c(r$ranger.cover, r$ranger.width))
  ok <- vapply(cells, function(v) !is.na(v[1L]) && v[1L] >= 100 * r$level - 2, logical(1))
  widths <- vapply(cells, `[`, numeric(1), 2L)
  best <- if (any(ok)) names(cells)[ok][which.min(widths[ok])] else ""
  txt <- vapply(names(cells), function(nm) {
    v <- cells[[nm]]
    t <- sprintf("%s / %s", f1(v[1L]), f1(v[2L]))
    if (nm == best) sprintf("**%s**", t) else t
  }, character(1))
  lines <- c(lines, sprintf("| %s | %d / %d | %.2f | %s |", r$set, r$n_train, r$n_test, r$level,
                            paste(txt, collapse = " | ")))
  winners <- c(winners, best)
}
# Summary: how often kandu's two-sided CV+ (kandu_tune where there is one)
# is narrower than both peers, and the coverage gaps on the large sets.
kw <- ifelse(is.na(res$tune.width), res$kandu.width, res$tune.width)
kc <- ifelse(is.na(res$tune.cover), res$kandu.cover, res$tune.cover)
narrower <- kw < res$e1071.width & kw < res$ranger.width
kwa <- ifelse(is.na(res$tune_ad.width), res$kandu_ad.width, res$tune_ad.width)
kca <- ifelse(is.na(res$tune_ad.cover), res$kandu_ad.cover, res$tune_ad.cover)
narrower_ad <- kwa < res$e1071.width & kwa < res$ranger.width
# Narrowest with coverage: the column covers at least level - 2 points and
# is narrower than each peer that does.
covers <- function(cv) !is.na(cv) & cv >= 100 * res$level - 2
beats <- function(w, cv) {
  covers(cv) & (!covers(res$e1071.cover) | w < res$e1071.width) &
    (!covers(res$ranger.cover) | w < res$ranger.width)
}
win_rel <- beats(kw, kc)
win_ad <- beats(kwa, kca)
kandu_bold <- winners %in% c("kandu", "kandu_sym", "kandu_ad", "tune", "tune_ad")
big <- res$n_test >= 1000
gaps <- function(cover) {
  k <- big & !is.na(cover)
  paste(sprintf("%s %.2f: %+.1f", res$set[k], res$level[k], (cover - 100 * res$level)[k]),
        collapse = ", ")
}
lines <- c(lines, "",
           sprintf(paste0("Rows where a kandu column is the narrowest of all the columns that ",
                          "cover at least the level minus 2 points (bold): %d of %d."),
                   sum(kandu_bold), nrow(res)),
           sprintf(paste0("kandu_tune() CV+ adaptive (kandu_divide() adaptive on the full ",
                          "diamonds) covers at least the level minus 2 points and is narrower ",
                          "than each peer that does on %d of %d rows (%d of %d sets at level ",
                          "0.9); with relative scores on %d rows."),
                   sum(win_ad), nrow(res), sum(win_ad[res$level == 0.9]),
                   sum(res$level == 0.9), sum(win_rel)),
           sprintf(paste0("Narrower than both peers whatever their coverage: adaptive %d of %d ",
                          "rows, relative %d."), sum(narrower_ad), nrow(res), sum(narrower)),
           sprintf(paste0("Adaptive against relative scores, same fold fits: narrower on %d of %d ",
                          "kandu() rows and %d of %d kandu_tune() rows; median width ratio %.3f ",
                          "(kandu()) and %.3f (kandu_tune()); mean coverage minus level %+.1f ",
                          "and %+.1f points (relative: %+.1f and %+.1f)."),
                   sum(res$kandu_ad.width < res$kandu.width), nrow(res),
                   sum(res$tune_ad.width < res$tune.width, na.rm = TRUE),
                   sum(!is.na(res$tune.width)),
                   stats::median(res$kandu_ad.width / res$kandu.width),
                   stats::median(res$tune_ad.width / res$tune.width, na.rm = TRUE),
                   mean(res$kandu_ad.cover - 100 * res$level),
                   mean(res$tune_ad.cover - 100 * res$level, na.rm = TRUE),
                   mean(res$kandu.cover - 100 * res$level),
                   mean(res$tune.cover - 100 * res$level, na.rm = TRUE)),
           sprintf(paste0("Sets with at least 1000 held-out rows: coverage minus level, in points, ",
                          "kandu() CV+ %s; kandu() CV+ adaptive %s; kandu_tune() CV+ %s; ",
                          "kandu_tune() CV+ adaptive %s."),
                   gaps(res$kandu.cover), gaps(res$kandu_ad.cover), gaps(res$tune.cover),
                   gaps(res$tune_ad.cover)),
           "", "Seconds per set (kandu: the calibrated fit; tune: the search with its refit):", "",
           "| set | kandu | kandu_tune | e1071 | ranger |", "|---|---|---|---|---|")
for (nm in names(times)) {
  t <- times[[nm]]
  g <- function(k) if (k %in% names(t)) sprintf("%.1f", t[[k]]) else "-"
  lines <- c(lines, sprintf("| %s | %s | %s | %s | %s |", nm, g("kandu"), g("tune"), g("e1071"),
                            g("ranger")))
}
if (!is.null(example)) {
  lines <- c(lines, "", paste0("Example on the diamonds demo split (kandu_tune() CV+ with its ",
                               "default adaptive scores, level 0.9):"), "",
             paste0("    ", example))
}
writeLines(lines, out_file)
cat("wrote", out_file, "\n")
