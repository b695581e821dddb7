# Prediction intervals on repeated random splits: coverage and median
# relative width of kandu's conformal intervals and of the two peers of
# bench/intervals.R, on every set of the tuning panel (bench/panel-sets.R),
# at levels 0.8, 0.9 and 0.95. Sets with at most 1000 training rows run on
# split seeds 101 (the split of bench/intervals.md) to 100 + splits; the
# larger ones (thousands of held-out rows) on seeds 101 to 100 +
# large-splits (1 by default: one split of them already holds thousands
# of held-out rows, but its coverage still moves by about a point with the
# draw of the training rows). One split of
# 20 to 150 held-out rows moves coverage by several points per row and the
# median width by as much as the methods differ; the mean over splits does
# not. Each split's scores are saved to build/intervals/splits/<set>-<seed>.rds
# (a rerun takes them from there; delete the directory to start afresh).
#
# Usage (from the package root, kandu installed in a library on R_LIBS):
#   R_LIBS=build/rlib Rscript bench/intervals-splits.R [--splits=20] [--large-splits=1]
#     [--sets=a,b] [--out=bench/intervals-splits.md]
# Peers: r-cran-e1071, r-cran-ranger; data: r-cran-mass, -aer, -cardata, -ggplot2.
suppressPackageStartupMessages(library(kandu))
args <- commandArgs(trailingOnly = TRUE)
source("bench/panel-sets.R")
source("bench/args.R")
check_args(args, c("splits", "large-splits", "sets", "out"))
levels <- c(0.8, 0.9, 0.95)
source("bench/intervals-methods.R")
for (p in c("e1071", "ranger")) {
  if (!requireNamespace(p, quietly = TRUE)) stop(sprintf("package %s is missing (apt-get install r-cran-%s)", p, p))
}
n_splits <- whole_numbers(opt("splits", "20"), "--splits")[1L]
n_large <- whole_numbers(opt("large-splits", "1"), "--large-splits")[1L]
out_file <- opt("out", "bench/intervals-splits.md")
sets <- opt("sets")
sets <- chosen_names(sets, names(panel_sets))
seeds <- 100L + seq_len(n_splits)
dir <- "build/intervals/splits"
dir.create(dir, recursive = TRUE, showWarnings = FALSE)
# kandu's columns: adaptive scores with the folds' candidate ends pooled
# (`calibration_merge = "pooled"`), and the defaults (the merge of
# "auto"; for kandu() with `calibration = "cv"` alone).
methods <- c(kandu_pool = "kandu() pooled", kandu_ad = "kandu() default",
             tune_pool = "kandu_tune() pooled", tune_ad = "kandu_tune() default",
             e1071 = "e1071 log split", ranger = "ranger QRF")

# ---- one split: every method's coverage and width at every level ----------
run_split <- function(s) {
  y <- s$test[[s$response]]
  X <- design(s)
  t <- c()
  r <- timed(kandu_cv(s)); k <- r$value; t["kandu"] <- r$seconds
  r <- timed(kandu_tuned(s)); kt <- r$value; t["tune"] <- r$seconds
  r <- timed(e1071_split(s, X)); ef <- r$value; t["e1071"] <- r$seconds
  r <- timed(ranger_qrf(s, X)); rf <- r$value; t["ranger"] <- r$seconds
  sc <- function(p) score(y, p$lwr, p$upr)
  S <- do.call(rbind, lapply(levels, function(l) {
    v <- rbind(kandu_pool = sc(quiet(k$pool(l))), kandu_ad = sc(quiet(k$ad(l))),
               tune_pool = sc(quiet(kt$pool(l))), tune_ad = sc(quiet(kt$ad(l))),
               e1071 = sc(ef(l)), ranger = sc(rf(l)))
    data.frame(level = l, method = rownames(v), cover = v[, "cover"], width = v[, "width"],
               row.names = NULL)
  }))
  list(scores = S, times = t, n_train = nrow(s$train), n_test = length(y))
}

done <- list()
for (nm in sets) {
  for (seed in seeds) {
    f <- sprintf("%s/%s-%d.rds", dir, nm, seed)
    if (file.exists(f)) {
      done[[length(done) + 1L]] <- c(readRDS(f), name = nm, seed = seed)
      next
    }
    s <- prepare_set(nm, seed)
    if (nrow(s$train) > 1000L && seed >= seeds[1L] + n_large) break
    # A split whose held-out rows have a factor level its training rows
    # lack cannot be predicted by any model fitted on them: skipped.
    ok <- tryCatch({
      predict(quiet(kandu(s$formula, data = s$train)), s$test)
      TRUE
    }, kandu_error = function(e) FALSE)
    if (!ok) {
      cat(sprintf("%-12s seed %d: skipped (new factor levels in the held-out rows)\n", nm, seed))
      next
    }
    r <- run_split(s)
    saveRDS(r, f)
    done[[length(done) + 1L]] <- c(r, name = nm, seed = seed)
    w <- r$scores[r$scores$level == 0.9, ]
    cat(sprintf("%-12s seed %d (%d / %d rows, %.0f s): width at 0.9 %s\n", nm, seed, r$n_train,
                r$n_test, sum(r$times),
                paste(sprintf("%s %.1f", w$method, w$width), collapse = ", ")))
  }
}

# ---- aggregate: per set and level, the mean over its splits -----------------
long <- do.call(rbind, lapply(done, function(d) {
  cbind(set = d$name, seed = d$seed, n_train = d$n_train, n_test = d$n_test, d$scores)
}))
long$set <- factor(long$set, levels = sets)
agg <- stats::aggregate(cbind(cover, width) ~ set + level + method, data = long, FUN = mean)
se <- stats::aggregate(width ~ set + level + method, data = long,
                       FUN = function(v) if (length(v) > 1L) stats::sd(v) / sqrt(length(v)) else NA)
agg$width_se <- se$width[match(paste(agg$set, agg$level, agg$method),
                               paste(se$set, se$level, se$method))]
info <- stats::aggregate(cbind(n_train, n_test) ~ set, data = unique(long[, c("set", "seed", "n_train", "n_test")]),
                         FUN = mean)
splits <- tapply(long$seed, long$set, function(v) length(unique(v)))
cell <- function(st, l, m) agg[agg$set == st & agg$level == l & agg$method == m, ]
# Per split: whether kandu_tune()'s default is narrower than both peers.
wide <- stats::reshape(long[, c("set", "seed", "level", "method", "width")], direction = "wide",
                       idvar = c("set", "seed", "level"), timevar = "method")
wide$win <- wide$width.tune_ad < wide$width.e1071 & wide$width.tune_ad < wide$width.ranger
win_share <- stats::aggregate(win ~ set + level, data = wide, FUN = mean)

f1 <- function(v) ifelse(is.na(v), "-", sprintf("%.1f", v))
lines <- c(
  report_head("Prediction intervals on repeated splits: coverage and width",
              paste(c("R_LIBS=build/rlib Rscript bench/intervals-splits.R", args), collapse = " ")),
  "",
  paste0("The methods are those of bench/intervals.md (kandu() with `calibration = \"cv\"` ",
         "and kandu_tune(), both with their default adaptive scores, each with the folds' ",
         "candidate ends pooled (`calibration_merge = \"pooled\"`) and with the default merge ",
         "(`\"auto\"`: the median of the folds' own split intervals where every fold holds 2 K ",
         "scores beyond each end, else pooled); e1071 on log(y) with split-conformal ",
         "intervals on the log scale; ranger's ",
         "quantile forest), on every set of the tuning panel (bench/panel-sets.R: 75 % of the ",
         "rows train, at most 2000 of them). Sets with at most 1000 training rows: split seeds ",
         sprintf("101 to %d, ", max(seeds)), "splits whose held-out rows hold a factor level ",
         "absent from training skipped (column `splits`); larger sets: ",
         if (n_large == 1L) "split 101" else sprintf("splits 101 to %d", 100 + n_large),
         ". Cell: mean ",
         "coverage over the splits in % (the coverage of all their held-out rows pooled) / mean ",
         "of the splits' median width (upr - lwr) / y in % of the observed target, its standard ",
         "error over the splits in brackets. **Bold**: the narrowest mean width among the ",
         "columns whose mean coverage is at least the level minus 1 point. `wins`: the share ",
         "of splits where kandu_tune() default is narrower than both peers."),
  "",
  sprintf("| set | splits | train / test | level | %s | wins |", paste(methods, collapse = " | ")),
  sprintf("|---|---:|---|---|%s---:|", strrep("---|", length(methods)))
)
beat <- list()
for (st in sets[sets %in% as.character(long$set)]) {
  for (l in levels) {
    cs <- lapply(names(methods), function(m) cell(st, l, m))
    names(cs) <- names(methods)
    cover <- vapply(cs, function(c) c$cover, numeric(1))
    width <- vapply(cs, function(c) c$width, numeric(1))
    ok <- cover >= 100 * l - 1
    best <- if (any(ok)) names(methods)[ok][which.min(width[ok])] else ""
    txt <- vapply(names(methods), function(m) {
      c <- cs[[m]]
      t <- sprintf("%s / %s%s", f1(c$cover), f1(c$width),
                   if (is.na(c$width_se)) "" else sprintf(" (%s)", f1(c$width_se)))
      if (m == best) sprintf("**%s**", t) else t
    }, character(1))
    ws <- win_share$win[win_share$set == st & win_share$level == l]
    lines <- c(lines, sprintf("| %s | %d | %.0f / %.0f | %.2f | %s | %.2f |", st, splits[[st]],
                              info$n_train[info$set == st], info$n_test[info$set == st], l,
                              paste(txt, collapse = " | "), ws))
    beat[[length(beat) + 1L]] <- data.frame(
      set = st, level = l, best = best, n_test = info$n_test[info$set == st],
      tune_ad_vs_both = width[["tune_ad"]] < width[["e1071"]] && width[["tune_ad"]] < width[["ranger"]],
      kandu_ad_vs_both = width[["kandu_ad"]] < width[["e1071"]] && width[["kandu_ad"]] < width[["ranger"]],
      any_kandu_vs_both = min(width[c("kandu_pool", "kandu_ad", "tune_pool", "tune_ad")]) <
        min(width[c("e1071", "ranger")]),
      tune_pool_vs_both = width[["tune_pool"]] < width[["e1071"]] &&
        width[["tune_pool"]] < width[["ranger"]],
      tune_ad_cover = cover[["tune_ad"]] - 100 * l, kandu_ad_cover = cover[["kandu_ad"]] - 100 * l,
      tune_pool_cover = cover[["tune_pool"]] - 100 * l,
      kandu_pool_cover = cover[["kandu_pool"]] - 100 * l,
      e1071_cover = cover[["e1071"]] - 100 * l, ranger_cover = cover[["ranger"]] - 100 * l)
  }
}
B <- do.call(rbind, beat)
n_sets <- length(unique(B$set))
by_level <- vapply(levels, function(l) sum(B$tune_ad_vs_both[B$level == l]), numeric(1))
by_level_k <- vapply(levels, function(l) sum(B$kandu_ad_vs_both[B$level == l]), numeric(1))
by_level_p <- vapply(levels, function(l) sum(B$tune_pool_vs_both[B$level == l]), numeric(1))
lines <- c(lines, "",
           sprintf(paste0("kandu_tune() default has a narrower mean width than both peers on %s ",
                          "of %d sets at levels %s (pooled: %s); kandu() default on %s. A kandu ",
                          "column is bold on %d of %d rows."),
                   paste(by_level, collapse = " / "), n_sets, paste(levels, collapse = " / "),
                   paste(by_level_p, collapse = " / "), paste(by_level_k, collapse = " / "),
                   sum(B$best %in% c("kandu_pool", "kandu_ad", "tune_pool", "tune_ad")), nrow(B)),
           sprintf(paste0("Mean coverage minus level over all rows, in points: kandu_tune() ",
                          "default %+.2f (lowest %+.1f), kandu() default %+.2f (lowest %+.1f), ",
                          "e1071 %+.2f (lowest %+.1f), ranger %+.2f (lowest %+.1f)."),
                   mean(B$tune_ad_cover), min(B$tune_ad_cover), mean(B$kandu_ad_cover),
                   min(B$kandu_ad_cover), mean(B$e1071_cover), min(B$e1071_cover),
                   mean(B$ranger_cover), min(B$ranger_cover)))
# Against the peers that cover: kandu_tune() default covers at least the
# level minus 1 point and is narrower than each peer whose mean coverage
# does too (a peer that covers less than asked may be narrower for that).
fair <- lapply(levels, function(l) {
  x <- B[B$level == l, ]
  w <- function(m) vapply(x$set, function(st) cell(st, l, m)$width, numeric(1))
  ok <- function(gap) gap >= -1
  win <- ok(x$tune_ad_cover) & (!ok(x$e1071_cover) | w("tune_ad") < w("e1071")) &
    (!ok(x$ranger_cover) | w("tune_ad") < w("ranger"))
  x$set[win]
})
lines <- c(lines, sprintf(paste0("Against the peers that cover (mean coverage at least the level ",
                                 "minus 1 point), kandu_tune() default covers as well and is ",
                                 "narrower than each on %s of %d sets at levels %s (at 0.9: %s)."),
                          paste(lengths(fair), collapse = " / "), n_sets,
                          paste(levels, collapse = " / "),
                          paste(fair[[which(levels == 0.9)]], collapse = ", ")))
big <- B[B$n_test >= 1000, ]
if (nrow(big) > 0L) {
  lines <- c(lines, sprintf(paste0("Sets with at least 1000 held-out rows, coverage minus level ",
                                   "(kandu_tune() default, kandu() default; pooled: kandu_tune(), ",
                                   "kandu()): %s."),
                            paste(sprintf("%s %.2f %+.1f, %+.1f (%+.1f, %+.1f)", big$set, big$level,
                                          big$tune_ad_cover, big$kandu_ad_cover,
                                          big$tune_pool_cover, big$kandu_pool_cover),
                                  collapse = "; ")))
}
tm <- do.call(rbind, lapply(done, function(d) d$times))
lines <- c(lines, "", sprintf(paste0("Seconds per split, mean over all (kandu() calibrated fit, ",
                                      "kandu_tune() search with refit and pair refits, e1071, ",
                                      "ranger): %s."),
                              paste(sprintf("%s %.1f", colnames(tm), colMeans(tm)),
                                    collapse = ", ")))
# The hand-written reading below the results is kept.
if (file.exists(out_file)) {
  old <- readLines(out_file)
  at <- grep("^## Reading", old)
  if (length(at) > 0L) lines <- c(lines, "", old[at[1L]:length(old)])
}
writeLines(lines, out_file)
cat("wrote", out_file, "\n")
