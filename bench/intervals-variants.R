# Interval variants measured on the fits of bench/intervals-splits.R: for
# each split, kandu() with `calibration = "cv"` (5 folds), kandu() with 10
# folds (difficulty models shared by 5 groups of folds, 20 fits), and
# kandu_tune() with its defaults; from each calibration the intervals of
#   pooled  the folds' candidate ends pooled (Barber et al.'s CV+)
#   median  the median of the folds' own split intervals
#   naive   the fit on all rows with the pooled scores' quantiles (no
#           guarantee: how much of the over-coverage the fold models' own
#           errors explain)
# each with the relative scores (y - g) / (g d) and with log scores
# log(y / g) / d (ends g exp(q d)). Prints the mean coverage and median
# width over the splits per set, level and variant, and the summaries
# quoted in bench/intervals-splits.md. Fits are cached in
# build/intervals/variants/<set>-<seed>.rds.
#
# Usage (from the package root, kandu installed in a library on R_LIBS):
#   R_LIBS=build/rlib Rscript bench/intervals-variants.R [--splits=20] [--large-splits=9]
#     [--sets=a,b]
suppressPackageStartupMessages(library(kandu))
args <- commandArgs(trailingOnly = TRUE)
source("bench/panel-sets.R")
source("bench/args.R")
check_args(args, c("splits", "large-splits", "sets"))
levels <- c(0.8, 0.9, 0.95)
source("bench/intervals-methods.R")
n_splits <- whole_numbers(opt("splits", "20"), "--splits")[1L]
n_large <- whole_numbers(opt("large-splits", "9"), "--large-splits")[1L]
sets <- opt("sets")
sets <- chosen_names(sets, names(panel_sets))
dir <- "build/intervals/variants"
dir.create(dir, recursive = TRUE, showWarnings = FALSE)
ns <- asNamespace("kandu")
internal <- function(name) get(name, envir = ns)
rank_hi <- internal("conformal_rank_upper")
rank_lo <- internal("conformal_rank_lower")
kth <- internal("kth_smallest_rows")

ends <- function(P, D, conf, level, type, scale, fit) {
  a <- (1 - level) / 2
  y <- conf$y
  f <- conf$f
  sig <- if (is.null(conf$sigma)) rep(1, length(y)) else conf$sigma
  if (is.null(D)) D <- matrix(1, nrow(P), ncol(P))
  s <- if (scale == "rel") (y - f) / f / sig else log(y / f) / sig
  s[!is.finite(s)] <- NA
  end <- function(g, q, d) if (scale == "rel") g * (1 + q * d) else g * exp(q * d)
  sh <- ifelse(is.na(s), Inf, s)
  sl <- ifelse(is.na(s), -Inf, s)
  grp <- conf$group
  K <- max(grp)
  n <- length(y)
  if (type == "pooled") {
    G <- P[, grp, drop = FALSE]
    Dg <- D[, grp, drop = FALSE]
    kh <- rank_hi(n, a)
    kl <- rank_lo(n, a)
    u <- if (kh > n) rep(Inf, nrow(P)) else kth(end(G, rep(sh, each = nrow(P)), Dg), kh)
    l <- if (kl < 1L) rep(0, nrow(P)) else kth(end(G, rep(sl, each = nrow(P)), Dg), kl)
  } else if (type == "median") {
    L <- U <- matrix(NA_real_, nrow(P), K)
    for (k in seq_len(K)) {
      hk <- sort(sh[grp == k])
      lk <- sort(sl[grp == k])
      m <- length(hk)
      kh <- rank_hi(m, a)
      kl <- rank_lo(m, a)
      U[, k] <- end(P[, k], if (kh > m) Inf else hk[kh], D[, k])
      L[, k] <- end(P[, k], if (kl < 1L) -Inf else lk[kl], D[, k])
    }
    j <- ceiling(K / 2)
    l <- kth(L, j)
    u <- -kth(-U, j)
  } else {
    d <- rowMeans(D)
    u <- end(fit, sort(sh)[rank_hi(n, a)], d)
    l <- end(fit, sort(sl)[rank_lo(n, a)], d)
  }
  list(lwr = pmax(l, 0), upr = u)
}

variants <- function(obj, s, tune) {
  y <- s$test[[s$response]]
  conf <- obj$conformal
  refit <- if (tune) internal("tune_refit")(obj, "predict") else obj
  fit <- if (tune && !is.null(obj$ensemble_fits)) internal("ensemble_predict")(obj, s$test) else
    predict(refit, s$test)
  X <- internal("new_feature_matrix")(refit, s$test)
  P <- internal("model_predictions")(conf, X, fit)
  D <- internal("conformal_difficulty")(conf, X)
  out <- NULL
  for (l in levels) for (type in c("pooled", "median", "naive")) for (sc in c("rel", "log")) {
    e <- suppressWarnings(ends(P, D, conf, l, type, sc, fit))
    v <- score(y, e$lwr, e$upr)
    out <- rbind(out, data.frame(level = l, type = type, scale = sc, cover = v[["cover"]],
                                 width = v[["width"]]))
  }
  out
}

res <- NULL
for (nm in sets) {
  for (seed in 100L + seq_len(n_splits)) {
    f <- sprintf("%s/%s-%d.rds", dir, nm, seed)
    if (file.exists(f)) {
      res <- rbind(res, readRDS(f))
      next
    }
    s <- prepare_set(nm, seed)
    if (nrow(s$train) > 1000L && seed > 100L + n_large) break
    ok <- tryCatch({
      predict(quiet(kandu(s$formula, data = s$train)), s$test)
      TRUE
    }, kandu_error = function(e) FALSE)
    if (!ok) next
    fits <- list(k5 = kandu_cv(s)$fit,
                 k10 = kandu_cv(s, kandu_control(calibration = "cv", calibration_folds = 10))$fit,
                 tune = kandu_tuned(s)$fit)
    one <- do.call(rbind, lapply(names(fits), function(w) {
      cbind(set = nm, seed = seed, who = w, variants(fits[[w]], s, w == "tune"))
    }))
    saveRDS(one, f)
    res <- rbind(res, one)
    cat(nm, seed, "\n")
  }
}

ag <- stats::aggregate(cbind(cover, width) ~ set + level + who + type + scale, data = res, FUN = mean)
for (st in unique(ag$set)) {
  x <- ag[ag$set == st, ]
  cat(sprintf("\n%s (%d splits)\n", st, length(unique(res$seed[res$set == st]))))
  x$key <- paste(x$who, x$type, x$scale)
  w <- stats::reshape(x[, c("key", "level", "cover", "width")], idvar = "key", timevar = "level",
                      direction = "wide")
  print(w[order(w$key), ], digits = 3, row.names = FALSE)
}
pick <- function(w, t, sc) {
  x <- ag[ag$who == w & ag$type == t & ag$scale == sc, ]
  x[order(x$set, x$level), ]
}
compare <- function(a, b, label) {
  r <- b$width / a$width
  ok <- is.finite(r)
  cat(sprintf("%s: narrower on %d of %d rows, geometric mean width ratio %.3f, mean coverage minus level %+.2f against %+.2f\n",
              label, sum(r[ok] < 1), sum(ok), exp(mean(log(r[ok]))),
              mean(b$cover - 100 * b$level), mean(a$cover - 100 * a$level)))
}
cat("\n")
compare(pick("tune", "pooled", "rel"), pick("tune", "pooled", "log"), "kandu_tune(), log against relative scores")
compare(pick("k5", "pooled", "rel"), pick("k5", "pooled", "log"), "kandu(), log against relative scores")
compare(pick("k5", "pooled", "rel"), pick("k10", "pooled", "rel"), "kandu(), 10 folds against 5, pooled")
