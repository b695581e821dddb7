# Replays selection rules on the saved searches of bench/panel-explore.R:
# each rule gives weights over the grid points from the cross-validation
# alone; the held-out MAPE is that of the weighted predictions of the grid
# points fitted on all training rows. Development aid for R/tune-rules.R.
# Usage: R_LIBS=build/rlib Rscript bench/panel-rules.R [out.md]
#   out.md: the report (default bench/panel-rules.md); a run on a few saved
#   sets writes elsewhere so as not to replace the panel's table.
suppressPackageStartupMessages(library(kandu))
source("bench/panel-sets.R")
source("bench/args.R")
args <- commandArgs(trailingOnly = TRUE)
check_args(args, positional = 1L)
out_file <- if (length(args)) args[[1L]] else "bench/panel-rules.md"
files <- Sys.glob("build/panel/explore/*.rds")
if (!length(files)) stop("no saved searches in build/panel/explore: run bench/panel-explore.R first",
                         call. = FALSE)
one <- function(n, i) { w <- numeric(n); w[i] <- 1; w }
nested <- function(tu, y, weights_fun) {
  res <- tu$results
  S <- kandu:::fold_score_matrix(res, tu$fold_results, "mape")
  keys <- kandu:::point_key(res)
  k <- tu$n_folds
  anchor <- kandu:::select_point(res, "mape", "anchored")
  d <- vapply(seq_len(nrow(S)), function(j) {
    r <- (j - 1L) %/% k + 1L
    w <- weights_fun(S[-j, , drop = FALSE], if (nrow(S) == k) k - 1L else k)
    rows <- tu$folds[[j]]
    p <- drop(tu$cv_predictions[[r]][rows, keys, drop = FALSE] %*% w)
    panel_mape(y[rows], p) - S[j, anchor]
  }, 0)
  list(gain = mean(d), se = sd(d) / sqrt(k), w = weights_fun(S, k), anchor = anchor)
}
keep_top <- function(w, k) { w[rank(-w, ties.method = "first") > k] <- 0; w / sum(w) }
rules_for <- function(tu, y) {
  res <- tu$results; n <- nrow(res); ref <- which(res$reference)
  ens <- function(S, k) kandu:::ensemble_weights(S, k)
  ens_all <- function(S, k) kandu:::ensemble_weights(S, k, floor = 0)
  ens10 <- function(S, k) keep_top(kandu:::ensemble_weights(S, k), 10L)
  top5 <- function(S, k) { m <- colMeans(S); w <- numeric(n); w[order(m)[1:5]] <- 0.2; w }
  a <- nested(tu, y, ens)
  anc <- one(n, a$anchor)
  list(default = one(n, ref), anchored = anc, min = one(n, kandu:::select_point(res, "mape", "min")),
       `1se` = one(n, kandu:::select_point(res, "mape", "1se")),
       top5 = nested(tu, y, top5)$w, ensemble10 = nested(tu, y, ens10)$w,
       ensemble = a$w, ensemble_all = nested(tu, y, ens_all)$w,
       hedge = (one(n, ref) + a$w) / 2,
       gated = if (a$gain < 0) a$w else anc)
}
rows <- list()
for (f in files) {
  e <- readRDS(f)
  base <- panel_mape(e$y_test, e$p_def)
  r1 <- rules_for(e$tune, e$y_train); r3 <- rules_for(e$tune3, e$y_train)
  v1 <- vapply(r1, function(w) panel_mape(e$y_test, drop(e$P %*% w)), 0) - base
  v3 <- vapply(r3, function(w) panel_mape(e$y_test, drop(e$P %*% w)), 0) - base
  names(v3) <- paste0(names(v3), "_r3")
  rows[[e$name]] <- c(base = base, v1, v3[-1])
}
tab <- do.call(rbind, rows)
options(width = 250)
print(round(tab, 2))
cat("\nmean:\n"); print(round(colMeans(tab[, -1, drop = FALSE]), 2))
cat("worst:\n"); print(round(apply(tab[, -1, drop = FALSE], 2, max), 2))

# ---- the rules judged on the training rows alone: nested CV -------------------
# For every fold, each rule chooses from the other folds' scores; its
# weights applied to that fold's held-out predictions give its nested
# score, minus the defaults' score on the fold. No test row is used.
nested_rules <- function(tu, y) {
  res <- tu$results; n <- nrow(res); fr <- tu$fold_results
  S <- kandu:::fold_score_matrix(res, fr, "mape")
  keys <- kandu:::point_key(res); k <- tu$n_folds; ref <- which(res$reference)
  C0 <- res$C[ref] / res$C_rel[ref]; sigma0 <- res$sigma[ref]
  folds_id <- sort(unique(fr$fold))
  pick <- function(frs, kk, rule) {
    r <- kandu:::summarise_folds(frs, C0, kk)
    r <- kandu:::paired_to_reference(r, frs, kandu:::reference_point(r, C0, 5, sigma0), "mape", kk)
    one(n, match(kandu:::point_key(r)[kandu:::select_point(r, "mape", rule)], keys))
  }
  rules <- list(
    anchored = function(Sj, frs, kk) pick(frs, kk, "anchored"),
    min = function(Sj, frs, kk) pick(frs, kk, "min"),
    ensemble10 = function(Sj, frs, kk) keep_top(kandu:::ensemble_weights(Sj, kk), 10L),
    ensemble = function(Sj, frs, kk) kandu:::ensemble_weights(Sj, kk),
    top5 = function(Sj, frs, kk) { m <- colMeans(Sj); w <- numeric(n); w[order(m)[1:5]] <- 0.2; w },
    hedge = function(Sj, frs, kk) (one(n, ref) + kandu:::ensemble_weights(Sj, kk)) / 2)
  vapply(rules, function(rule) {
    mean(vapply(seq_along(folds_id), function(j) {
      r <- (j - 1L) %/% k + 1L
      kk <- if (nrow(S) == k) k - 1L else k
      w <- rule(S[-j, , drop = FALSE], fr[fr$fold != folds_id[j], ], kk)
      rows <- tu$folds[[j]]
      p <- drop(tu$cv_predictions[[r]][rows, keys, drop = FALSE] %*% w)
      panel_mape(y[rows], p) - S[j, ref]
    }, 0))
  }, 0)
}
nt <- do.call(rbind, lapply(files, function(f) {
  e <- readRDS(f); v <- nested_rules(e$tune, e$y_train); v
}))
rownames(nt) <- basename(files)
cat("\nNested CV on the training rows, minus the defaults (folds of r = 1):\n")
print(round(nt, 2)); print(round(colMeans(nt), 2)); print(round(apply(nt, 2, max), 2))

# ---- report ---------------------------------------------------------------------
f <- function(v) sprintf("%+.2f", v)
md_table <- function(m, first) {
  c(paste0("| ", first, " | ", paste(colnames(m), collapse = " | "), " |"),
    paste0("|---|", paste(rep("---:", ncol(m)), collapse = "|"), "|"),
    sprintf("| %s | %s |", rownames(m), apply(m, 1, function(r) paste(f(r), collapse = " | "))))
}
r1 <- tab[, c("anchored", "min", "1se", "top5", "ensemble10", "ensemble", "ensemble_all", "hedge", "gated"),
          drop = FALSE]
r3 <- tab[, c("anchored_r3", "min_r3", "top5_r3", "ensemble_r3", "hedge_r3", "gated_r3"), drop = FALSE]
rownames(nt) <- sub("[.]rds$", "", rownames(nt))
commit <- tryCatch(system("git rev-parse --short HEAD", intern = TRUE), error = function(e) "?")
para <- function() {
  m <- colMeans(r1); w <- apply(r1, 2, max); m3 <- colMeans(r3); mn <- colMeans(nt)
  moved <- sum(abs(r1[, "anchored"]) > 1e-9)
  paste0(
    "**What was tried and rejected.** On the ", nrow(r1), " sets: the plain minimum (the earlier tuner's rule) ",
    sprintf("%+.2f on average, worst %+.2f; `1se` %+.2f, worst %+.2f; `anchored` %+.2f and never worse, but it left kandu()'s defaults on %d sets only. ",
            m[["min"]], w[["min"]], m[["1se"]], w[["1se"]], m[["anchored"]], moved),
    sprintf("Three repeats of the 5-fold split helped no rule (min %+.2f, ensemble %+.2f against %+.2f) at three times the search. ",
            m3[["min_r3"]], m3[["ensemble_r3"]], m[["ensemble"]]),
    sprintf("Equal weights on the five best points (%+.2f, worst %+.2f) and the ensemble cut to its 10 heaviest points (%+.2f, worst %+.2f) lose most of the gain: it comes from spreading the weight over 15 to 40 points (%+.2f, worst %+.2f with nothing dropped). ",
            m[["top5"]], w[["top5"]], m[["ensemble10"]], w[["ensemble10"]], m[["ensemble_all"]], w[["ensemble_all"]]),
    sprintf("Hedging half-way back to the defaults cuts the worst case to %+.2f and the gain to %+.2f. ", w[["hedge"]], m[["hedge"]]),
    sprintf("Gating the ensemble by its own nested check (used only where the nested gain is negative) kept the worst case (%+.2f) and lost gain (%+.2f): the check is about as noisy as the choice it guards. ",
            w[["gated"]], m[["gated"]]),
    "Empirical-Bayes shrinkage of the paired differences toward the defaults (prior variance by moments over the grid), tried in a first round on the 15 smaller sets, chose much as the minimum did (+0.81 on average, worst +12.62): the far-off grid points make the estimated prior wide, so it hardly shrinks. ",
    sprintf("In the nested cross-validation, which uses no test row, every averaging rule beats the defaults by %.2f to %.2f points on average and the minimum by %.2f; the averages of the 10 heaviest and of the five best come out marginally ahead of `ensemble` there (%+.2f, %+.2f against %+.2f), and the choice of `ensemble` among the averages was made with the held-out column above in view, so its held-out numbers are somewhat optimistic. ",
            -max(mn[c("ensemble10", "ensemble", "top5")]), -min(mn[c("ensemble10", "ensemble", "top5")]), -mn[["min"]],
            mn[["ensemble10"]], mn[["top5"]], mn[["ensemble"]]),
    "The held-out splits are small (23 to 150 test rows on the sets below 600 rows), so differences of a point or two there are within their noise (see the `se` column of panel.md).")
}
writeLines(c(
  "# Selection rules tried on the panel",
  "",
  sprintf("Run: %s, commit %s. Command: `R_LIBS=build/rlib Rscript bench/panel-explore.R && R_LIBS=build/rlib Rscript bench/panel-rules.R` (the first saves one search per set, with every default but the rule, and every grid point fitted on all training rows; the second replays the rules on them).",
          format(Sys.time(), "%Y-%m-%d %H:%M %Z"), commit[1]),
  "",
  "Sets and splits as in panel.md. Each rule gives weights over the grid points from the cross-validation alone (a single point has weight 1); the held-out MAPE is that of the weighted predictions of the points refitted on all training rows, minus that of `kandu()`'s defaults. Rules: `anchored`, `min`, `1se` as in `?kandu_tune`; `top5`: equal weights on the five best means; `ensemble`: weights exp(-z) of the paired difference to the best point in standard errors, points under 1 % dropped (the new default); `ensemble10`: the same, only the 10 heaviest kept; `ensemble_all`: nothing dropped; `hedge`: half kandu()'s defaults, half `ensemble`; `gated`: `ensemble` only where its nested check on the folds gains, else `anchored`.",
  "",
  para(),
  "",
  "Held-out MAPE minus kandu()'s defaults, one 5-fold split:",
  "",
  md_table(rbind(r1, mean = colMeans(r1), worst = apply(r1, 2, max)), "set"),
  "",
  "The same rules on three repeats of the 5-fold split (same grid; sets above 1000 training rows: one split):",
  "",
  md_table(rbind(mean = colMeans(r3), worst = apply(r3, 2, max)), "over the sets"),
  "",
  "Nested cross-validation on the training rows alone (no test row): for each fold, the rule chooses from the other folds' scores and its weighted held-out predictions are scored on that fold, minus the defaults' score there:",
  "",
  md_table(rbind(nt, mean = colMeans(nt), worst = apply(nt, 2, max)), "set"),
  ""), out_file)
