# kandu inside caret next to kandu's own tuner, on the demo's diamonds split
# (the first 4000 rows of inst/extdata/diamonds_5000.csv.gz to train, the
# last 1000 held out): tuned parameters, held-out MAPE and time of
#   - kandu() with its defaults (no tuning), for reference;
#   - kandu_tune() with its defaults (5-fold CV, its default grid, MAPE);
#   - caret::train(method = kandu_caret()) with tuneLength = 3 (27 points),
#     5-fold CV, picking by MAPE;
#   - caret::train(method = kandu_caret()) on kandu_tune()'s grid and folds
#     (tuneGrid and index), so that the two tuners differ only in how they
#     run the fits (caret fits every grid point from scratch, kandu_tune()
#     warm-starts its C paths) and in the refit.
# Everything runs sequentially (no future plan, no parallel backend).
# Usage: R_LIBS=build/rlib Rscript bench/caret.R [out.md] [n_train]
#   n_train < 4000 takes the first n_train training rows (a smoke test).
# Needs caret: bash bench/install-peers.sh
if (Sys.getenv("TZ") == "") Sys.setenv(TZ = "UTC")   # lubridate asks otherwise
suppressMessages({
  library(kandu)
  library(caret)
})
args <- commandArgs(trailingOnly = TRUE)
source("bench/args.R")
check_args(args, positional = 2L)
out_file <- if (length(args) >= 1L && nzchar(args[[1L]])) args[[1L]] else NA_character_
n_train <- if (length(args) >= 2L) as.integer(whole_numbers(args[[2L]], "n_train")[1L]) else 4000L
# Rows 4001 to 5000 are held out; more training rows would include them.
if (n_train > 4000L) stop("n_train must be at most 4000 (rows 4001 to 5000 are held out)", call. = FALSE)

d <- read.csv(system.file("extdata", "diamonds_5000.csv.gz", package = "kandu"))
train <- d[seq_len(n_train), ]
test <- d[4001:5000, ]
mape <- function(y, f) 100 * mean(abs(y - f) / y)
elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- expr
  list(value = value, seconds = proc.time()[["elapsed"]] - t0)
}
mape_summary <- function(data, lev = NULL, model = NULL) {
  c(MAPE = mape(data$obs, data$pred), RMSE = sqrt(mean((data$obs - data$pred)^2)))
}
x <- train[, setdiff(names(train), "price")]
y <- train$price

rows <- list()
add_row <- function(name, points, fits, seconds, params, heldout) {
  rows[[length(rows) + 1L]] <<- data.frame(
    method = name, grid_points = points, fits = fits, seconds = round(seconds, 1),
    C = signif(params$C, 4), eps = signif(params$eps, 3), sigma = signif(params$sigma, 4),
    heldout_mape = round(heldout, 2), stringsAsFactors = FALSE)
}

plain <- elapsed(kandu(price ~ ., data = train))
add_row("kandu() defaults", 1, 1, plain$seconds,
        list(C = plain$value$C, eps = plain$value$eps, sigma = plain$value$kernel$sigma),
        mape(test$price, predict(plain$value, test)))

set.seed(1)
tuned <- elapsed(kandu_tune(price ~ ., data = train))
tv <- tuned$value
add_row("kandu_tune() defaults", nrow(tv$results), nrow(tv$results) * length(tv$folds) + 1,
        tuned$seconds, tv$best, mape(test$price, predict(tv, test)))

ctrl <- trainControl(method = "cv", number = 5, summaryFunction = mape_summary)
set.seed(1)
ct <- elapsed(train(x, y, method = kandu_caret(), tuneLength = 3, metric = "MAPE",
                    maximize = FALSE, trControl = ctrl))
cv <- ct$value
add_row("caret, kandu_caret(), tuneLength = 3", nrow(cv$results),
        nrow(cv$results) * 5 + 1, ct$seconds, cv$bestTune, mape(test$price, predict(cv, test)))

same_grid <- expand.grid(C = tv$grid$C, eps = tv$grid$eps, sigma = tv$grid$sigma)
ctrl_same <- trainControl(method = "cv", summaryFunction = mape_summary,
                          index = lapply(tv$folds, function(f) setdiff(seq_len(nrow(train)), f)),
                          indexOut = tv$folds)
cs <- elapsed(train(x, y, method = kandu_caret(), tuneGrid = same_grid, metric = "MAPE",
                    maximize = FALSE, trControl = ctrl_same))
csv <- cs$value
add_row("caret, kandu_caret(), kandu_tune()'s grid and folds", nrow(same_grid),
        nrow(same_grid) * length(tv$folds) + 1, cs$seconds, csv$bestTune,
        mape(test$price, predict(csv, test)))

res <- do.call(rbind, rows)
md_table <- function(df) {
  c(paste0("| ", paste(names(df), collapse = " | "), " |"),
    paste0("|", paste(rep("---", ncol(df)), collapse = "|"), "|"),
    apply(df, 1, function(r) paste0("| ", paste(trimws(r), collapse = " | "), " |")))
}
load <- sub(".*load average: ", "", system("uptime", intern = TRUE))
lines <- c(
  "# kandu in caret next to kandu_tune() (diamonds demo split)",
  "",
  sprintf("- date: %s", format(Sys.time(), "%Y-%m-%d %H:%M %Z")),
  sprintf("- machine: %s, %s cores, load average at the end %s", Sys.info()[["nodename"]],
          parallel::detectCores(), load),
  sprintf("- commit: %s", tryCatch(system("git rev-parse --short HEAD", intern = TRUE),
                                   error = function(e) "unknown")),
  sprintf("- command: `R_LIBS=build/rlib Rscript bench/caret.R%s`", paste0(" ", args, collapse = "")),
  sprintf("- data: %d training rows, 1000 held out; R %s, caret %s; sequential.",
          nrow(train), getRversion(), utils::packageVersion("caret")),
  "- seconds: wall clock of the whole call (tuning and refit); fits: solver runs.",
  "",
  md_table(res),
  "",
  sprintf(paste0("Time ratio, caret on kandu_tune()'s grid and folds over kandu_tune(): %.1f. ",
                 "Best cross-validated MAPE on that grid: kandu_tune() %.2f, caret %.2f."),
          cs$seconds / tuned$seconds, tv$best$mape, min(csv$results$MAPE)))
if (!is.na(out_file)) writeLines(lines, out_file)
writeLines(lines)
