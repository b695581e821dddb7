# Replays selection rules on the saved searches of bench/panel-explore.R:
# each rule gives weights over the grid points from the cross-validation
# alone; the held-out MAPE is that of the weighted predictions of the grid
# points fitted on all training rows. Development aid for R/tune-rules.R.
# Usage: R_LIBS=build/rlib Rscript bench/panel-rules.R
suppressPackageStartupMessages(library(kandu))
source("bench/panel-sets.R")
files <- Sys.glob("build/panel/explore/*.rds")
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
cat("\nmean:\n"); print(round(colMeans(tab[, -1]), 2))
cat("worst:\n"); print(round(apply(tab[, -1], 2, max), 2))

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
