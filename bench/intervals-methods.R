# The interval methods of bench/intervals.R and bench/intervals-splits.R:
# each takes a prepared set (formula, response, train, test) and returns
# functions of the level giving the held-out rows' (lwr, upr). Needs kandu
# attached and `levels` (the levels asked) defined.

quiet <- function(expr) suppressWarnings(suppressMessages(expr))
timed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  v <- force(expr)
  list(value = v, seconds = proc.time()[["elapsed"]] - t0)
}
# Coverage (%) and median width in % of the observed target.
score <- function(y, lwr, upr) {
  c(cover = 100 * mean(y >= lwr & y <= upr), width = 100 * stats::median((upr - lwr) / y))
}

# ---- the methods: each returns a function of the level giving (lwr, upr) ----
cv_control <- kandu_control(calibration = "cv")
strip <- function(obj) {
  obj$conformal$difficulty <- NULL
  obj$conformal$sigma <- NULL
  obj
}
# The same calibration with the folds' candidate ends pooled whatever the
# rows (the merge that "auto" takes on few rows).
pooled <- function(obj) {
  obj$conformal$merge <- "pooled"
  obj
}
kandu_cv <- function(s, control = cv_control) {
  set.seed(11)
  fit <- quiet(kandu(s$formula, data = s$train, control = control))
  stopifnot(!is.null(fit$conformal$difficulty))
  rel <- strip(fit)
  pool <- pooled(fit)
  list(two = function(l) predict(rel, s$test, interval = "prediction", level = l),
       sym = function(l) predict(rel, s$test, interval = "prediction", level = l,
                                 symmetric = TRUE),
       ad = function(l) predict(fit, s$test, interval = "prediction", level = l),
       pool = function(l) predict(pool, s$test, interval = "prediction", level = l), fit = fit)
}
kandu_tuned <- function(s) {
  set.seed(11)
  tuned <- quiet(kandu_tune(s$formula, data = s$train))
  stopifnot(!is.null(tuned$conformal$difficulty))
  rel <- strip(tuned)
  pool <- pooled(tuned)
  list(two = function(l) predict(rel, s$test, interval = "prediction", level = l),
       ad = function(l) predict(tuned, s$test, interval = "prediction", level = l),
       pool = function(l) predict(pool, s$test, interval = "prediction", level = l),
       fit = tuned)
}
kandu_divided <- function(s) {
  set.seed(11)
  loc <- quiet(kandu_divide(s$formula, data = s$train, part_size = 5000, control = cv_control))
  stopifnot(all(vapply(loc$parts, function(p) !is.null(p$conformal$difficulty), logical(1))))
  rel <- loc
  rel$parts <- lapply(loc$parts, strip)
  list(two = function(l) predict(rel, s$test, interval = "prediction", level = l),
       sym = function(l) predict(rel, s$test, interval = "prediction", level = l,
                                 symmetric = TRUE),
       ad = function(l) predict(loc, s$test, interval = "prediction", level = l), fit = loc)
}
design <- function(s) {
  rhs <- stats::delete.response(stats::terms(s$formula, data = s$train))
  X <- stats::model.matrix(rhs, rbind(s$train, s$test))[, -1L, drop = FALSE]
  list(train = X[seq_len(nrow(s$train)), , drop = FALSE],
       test = X[nrow(s$train) + seq_len(nrow(s$test)), , drop = FALSE])
}
e1071_split <- function(s, X) {
  y <- s$train[[s$response]]
  set.seed(12)
  cal <- sort(sample(length(y), round(0.25 * length(y))))
  m <- quiet(e1071::svm(X$train[-cal, , drop = FALSE], log(y[-cal])))
  r <- abs(log(y[cal]) - stats::predict(m, X$train[cal, , drop = FALSE]))
  f <- stats::predict(m, X$test)
  function(l) {
    n <- length(r)
    k <- ceiling(l * (n + 1) - 1e-9)
    q <- if (k > n) Inf else sort(r)[k]
    list(lwr = exp(f - q), upr = exp(f + q))
  }
}
ranger_qrf <- function(s, X) {
  y <- s$train[[s$response]]
  colnames(X$train) <- colnames(X$test) <- make.names(colnames(X$train), unique = TRUE)
  m <- ranger::ranger(x = as.data.frame(X$train), y = y, quantreg = TRUE, seed = 13,
                      num.threads = 2)
  probs <- sort(c((1 - levels) / 2, (1 + levels) / 2))
  Q <- stats::predict(m, as.data.frame(X$test), type = "quantiles", quantiles = probs)$predictions
  function(l) {
    list(lwr = Q[, match((1 - l) / 2, probs)], upr = Q[, match((1 + l) / 2, probs)])
  }
}

# The first lines of an interval report: title, run facts (date, machine,
# commit, versions) and the command that made it.
report_head <- function(title, cmd) {
  commit <- tryCatch(system("git rev-parse --short HEAD", intern = TRUE), error = function(e) "?")
  cpu <- tryCatch(sub(".*: ", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1L]),
                  error = function(e) "?")
  mem <- tryCatch(round(as.numeric(sub("[^0-9]*([0-9]+).*", "\\1",
                                       grep("MemTotal", readLines("/proc/meminfo"), value = TRUE))) /
                          2^20), error = function(e) NA)
  c(sprintf("# %s", title), "",
    sprintf("Date %s; machine: %d cores (%s), %s GB; commit %s; R %s, kandu %s, e1071 %s, ranger %s.",
            format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), parallel::detectCores(), cpu, mem,
            commit, getRversion(), packageVersion("kandu"), packageVersion("e1071"),
            packageVersion("ranger")),
    "", "Command (from the package root):", "", "```sh", cmd, "```")
}
