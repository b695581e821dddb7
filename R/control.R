#' Solver options for kandu
#'
#' Collects and checks the options of the dual solver. Defaults are those of
#' the native solver, except `max_iter`, which grows with the number of
#' samples; the R layer checks every value before the solver runs.
#'
#' The solver moves two dual coefficients per pass (the maximal violating
#' pair and a partner chosen by second-order gain) and, with `joint_step`,
#' tries a second, weakly coupled pair in the same pass. Coefficients that
#' stay at a bound are frozen out of the work after a few periodic checks
#' and are brought back, with margins recomputed from scratch, before
#' convergence may be declared.
#'
#' Two solvers solve the same dual problem and meet the same stopping rule.
#' The pair solver (`solver = "pairs"`) is the loop above: each
#' pass reads the kernel columns of its pair and sweeps every active
#' coefficient. The working-set solver (`"working-set"`) picks a block of
#' samples at a time (N / 4 of them, at least 256 and at most 1024: the
#' maximal violating pair, the samples with the largest values of the up
#' set and those of the low set with the largest second-order gain against
#' the first), solves the problem restricted to them by pair steps on their
#' kernel block, and then updates the margins of all rows once, by a
#' product over the columns whose coefficients moved, added in a fixed
#' order: its results do not depend on the threads, the kernel storage or
#' the cache. It freezes nothing (a coefficient at its bound that does not
#' violate is never picked), and does not use the joint step (which made
#' its sets' steps slower). It takes more pair steps than the pair solver,
#' but each costs a sweep of its set instead of all rows: on the diamonds
#' (RBF, sigma 2.5, C 1e5, eps 5, 2 threads) bench/working-set.md measured
#' its solver time at 0.4 to 0.75 of the pair solver's from 1000 to 10000
#' rows, and at 0.33 (dense) and 0.43 (within 4 GB) on 43152 rows. So
#' `solver = "auto"` (the
#' default) takes it from 1000 rows and the pair solver below, where both
#' take milliseconds; the fit records which ran in `fit$solver$method`.
#' The two solvers' fits agree to the tolerance's scale, not to the bit.
#'
#' @param tol Relative stopping tolerance: a pass stops the fit when the
#'   gap of the maximal violating pair (i, j) is at most
#'   `tol * max(y[i], y[j])`. Positive, and below 1 without a warm start:
#'   a cold start's first gap is `max(y) (1 - eps/100) - min(y) (1 +
#'   eps/100)`, below `max(y)`, so a `tol` of 1 or more would stop the fit
#'   before its first step, with every coefficient 0 and a constant
#'   prediction. Values below 1 stop as early whenever `tol * max(y)`
#'   exceeds that first gap (for targets of a narrow range, or `tol` near
#'   1), and loose values fit coarsely: useful values lie between about
#'   `1e-5` and `1e-2`. With a warm start any positive `tol` is taken (a
#'   large one returns the start's solution).
#' @param max_iter Cap on the solver's passes: `NULL` (the default) means
#'   `max(100000, 50 N)` (at most `.Machine$integer.max`), since the passes
#'   an SMO solver needs grow with the number of samples N; otherwise a
#'   whole number in 1 ... `.Machine$integer.max`. A fit that reaches it
#'   warns (class `kandu_warning_convergence`). The solver reserves about
#'   one byte per pass, and 13 with `trace = TRUE`, whether or not the passes
#'   are used: a fit whose record alone leaves its kernel memory budget too
#'   small is refused (class `kandu_error_memory`, `arg` `"max_iter"`).
#' @param n_check Passes between freezing checks; `NULL` (the default) means
#'   `min(N, 1000)`. A whole number >= 1 otherwise.
#' @param n_freeze Base of the per-sample number of consecutive checks at a
#'   bound after which a coefficient is frozen; a whole number >= 0.
#' @param joint_step Try the joint four-variable step in every pass
#'   (`TRUE`, the default) or move one pair per pass only.
#' @param alpha_couple Coupling weight in \[0, 1\] by which the joint step
#'   discounts a second pair that is correlated in the kernel with the first.
#' @param trace Record, per pass, the gap of the maximal violating pair and
#'   the number of active coefficients (for `plot(fit, which = 3)`).
#' @param warm_start `NULL` (cold start), a previous `kandu` fit on the same
#'   rows, or a list with numeric vectors `alpha` and `alpha_star` of length
#'   N. The vectors must be finite, lie in `[0, 100 C / y_i]` and satisfy
#'   `sum(alpha - alpha_star) = 0`; they are checked when the model is
#'   fitted.
#' @param kernel_storage Where [kandu()] keeps the kernel matrix:
#'   `"auto"` (the default: dense when 8 N^2 bytes and the fit's own
#'   vectors fit in `kernel_memory`, otherwise on demand), `"dense"` or `"on-demand"` (kernel columns
#'   computed as the solver needs them, in a cache that fills
#'   `kernel_memory`). Both give the same fit; see [kandu_storage].
#' @param kernel_memory Memory a fit may add for its kernel matrix or
#'   cache and its own vectors: `NULL` (the default: half the memory
#'   available when the fit starts), a number of bytes, or a size such as
#'   `"4 GB"` or `"512 MiB"`. A cache must hold at least 8 kernel columns
#'   (64 N bytes); see [kandu_storage].
#' @param threads Threads for the kernel computations of a fit, a whole
#'   number in 1 ... 1024; `NULL` (the default) means
#'   `getOption("kandu.threads")`, else every available core (at most 2
#'   under `R CMD check`). Results do not depend on it.
#' @param verbose Report the progress of a running fit in messages (every
#'   few seconds), besides \pkg{progressr}: messages of class
#'   `kandu_message_verbose` (see [kandu_conditions]), which
#'   [suppressMessages()] silences.
#' @param solver Which dual solver runs: `"auto"` (the default: the one
#'   measured faster for the fit's size, see Details), `"pairs"` (two
#'   coefficients per pass, with the joint step), `"working-set"` (many
#'   coefficients per outer iteration: a working set of samples is chosen
#'   by the same second-order rule, solved by pair steps on its kernel
#'   block, and the gradient of every row is updated once per set).
#'   Both meet the same stopping rule, so their fits agree to the
#'   tolerance's scale, not to the bit; each is deterministic on its own.
#'   The fit records which ran in `fit$solver$method`.
#' @param calibration `"none"` (the default) or `"cv"`: [kandu()] then also
#'   refits the model on the rows outside each of `calibration_folds` folds
#'   and keeps those fits for CV+ prediction intervals
#'   (`predict(fit, newdata, interval = "prediction")`; see
#'   [kandu_intervals]). The folds are a fixed pseudo-random split of the
#'   rows (from a seed of their own). [kandu_fit_kernel()] refuses it (use
#'   [kandu_calibrate()]); the intervals of a [kandu_tune()] result come
#'   from the search's own folds whatever this says.
#' @param calibration_folds Folds of the CV+ calibration, a whole number
#'   of at least 2 (default 5).
#' @param calibration_scores The CV+ scores: `"adaptive"`, the error in
#'   percent of the prediction divided by a difficulty estimate of the
#'   row, built inside each fold from pair refits, so that intervals are
#'   narrow where the model is accurate and wide where it is not (see the
#'   section "Adaptive scores" of [kandu_intervals]); `"relative"`, the
#'   error in percent, the same yardstick for every row; or `"auto"` (the
#'   default): adaptive with at least 3 folds and at least 20 rows outside
#'   every pair of folds, else relative. Adaptive scores cost
#'   \eqn{K (K - 1) / 2} more fits (10 for 5 folds). Used by [kandu()] with
#'   `calibration = "cv"`, by the parts of [kandu_divide()], and by
#'   [kandu_tune()], whose CV+ is always on.
#' @param calibration_merge How CV+ makes one interval of its folds:
#'   `"median"`, each fold's own split-conformal interval (its model
#'   calibrated on its rows), then the median of their lower ends and of
#'   their upper ends; `"pooled"`, the order statistics of the candidate
#'   ends of all rows (Barber et al.'s CV+); or `"auto"` (the default):
#'   median with at least 3 folds when every fold holds at least 2 K
#'   scores beyond each end of the two-sided interval at the level asked
#'   (K folds; 10 for 5 folds: from 500 rows at level 0.8, 1000 at 0.9,
#'   2000 at 0.95), else pooled; the symmetric interval follows the same
#'   choice. The two
#'   guarantees differ (see the section "Merging the folds" of
#'   [kandu_intervals]). Used wherever `calibration_scores` is.
#' @param ... Not used; any argument given here is an error that names it
#'   (and the option meant, for names such as `tolerance` or `maxiter`).
#' @return A list of class `kandu_control`. Every front end checks it again
#'   where it is used, so an option edited afterwards (`ctl$tol <- -1`) or
#'   one it does not have (`ctl$tolerance`) is an error naming it.
#' @seealso [kandu()]
#' @examples
#' kandu_control(tol = 1e-4, trace = TRUE)
#' d <- data.frame(x = seq(0, 3, length.out = 60))
#' d$y <- exp(d$x) * (1 + 0.05 * sin(7 * d$x))
#' fit <- kandu(y ~ x, data = d, control = kandu_control(tol = 1e-2))
#' # refine with a tighter tolerance, starting from the first solution
#' fit2 <- kandu(y ~ x, data = d,
#'               control = kandu_control(tol = 1e-4, warm_start = fit))
#' c(fit$solver$iterations, fit2$solver$iterations)
#' @export
kandu_control <- function(tol = 1e-3, max_iter = NULL, n_check = NULL,
                          n_freeze = 5L, joint_step = TRUE, alpha_couple = 0.5,
                          trace = FALSE, warm_start = NULL,
                          kernel_storage = c("auto", "dense", "on-demand"),
                          kernel_memory = NULL, threads = NULL, verbose = FALSE,
                          calibration = c("none", "cv"), calibration_folds = 5L,
                          calibration_scores = c("auto", "adaptive", "relative"),
                          calibration_merge = c("auto", "median", "pooled"),
                          solver = c("auto", "pairs", "working-set"), ...) {
  check_dots(..., habits = e1071_habits[c("tolerance", "cachesize", "shrinking")],
             aliases = c(tolerance = "tol", maxiter = "max_iter", max_iterations = "max_iter",
                         iterations = "max_iter", memory = "kernel_memory",
                         storage = "kernel_storage", n_threads = "threads", nthreads = "threads",
                         cores = "threads", warmstart = "warm_start", warm = "warm_start"))
  tol <- check_positive(tol, "tol")
  if (tol >= 1 && is.null(warm_start)) {
    kandu_abort(sprintf(paste0("`tol` must be below 1 (the default is 1e-3), not %s: the fit ",
                               "stops when the gap of the maximal violating pair (i, j) is at ",
                               "most tol * max(y_i, y_j), and a cold start's first gap is below ",
                               "max(y), so it would stop before its first step with a constant ",
                               "prediction; useful values lie between about 1e-5 and 1e-2"),
                        format(tol)), "tol")
  }
  if (!is.null(max_iter)) {
    max_iter <- check_whole_range(max_iter, "max_iter", 1, .Machine$integer.max)
  }
  if (!is.null(n_check)) {
    n_check <- check_whole_range(n_check, "n_check", 1, .Machine$integer.max)
  }
  n_freeze <- check_whole_range(n_freeze, "n_freeze", 0, .Machine$integer.max)
  check_flag(joint_step, "joint_step")
  if (!is_number(alpha_couple) || !is.finite(alpha_couple) ||
      alpha_couple < 0 || alpha_couple > 1) {
    kandu_abort(sprintf("`alpha_couple` must be a single number in [0, 1], not %s",
                        describe_value(alpha_couple)), "alpha_couple")
  }
  check_flag(trace, "trace")
  if (!is.null(warm_start)) {
    if (inherits(warm_start, "kandu")) {
      warm_start <- list(alpha = warm_start$alpha, alpha_star = warm_start$alpha_star)
    }
    if (!is.list(warm_start) || !all(c("alpha", "alpha_star") %in% names(warm_start))) {
      kandu_abort(sprintf(paste0("`warm_start` must be NULL, a kandu fit or a list with ",
                                 "`alpha` and `alpha_star`, not %s"),
                          describe_value(warm_start)), "warm_start")
    }
    for (nm in c("alpha", "alpha_star")) {
      v <- warm_start[[nm]]
      if (!is.numeric(v) || is.factor(v)) {
        kandu_abort(sprintf("`warm_start$%s` must be a numeric vector, not %s",
                            nm, describe_value(v)), paste0("warm_start$", nm))
      }
    }
    warm_start <- list(alpha = as.double(warm_start$alpha),
                       alpha_star = as.double(warm_start$alpha_star))
  }
  kernel_storage <- check_choice(kernel_storage, "kernel_storage",
                                 c("auto", "dense", "on-demand"))
  if (!is.null(kernel_memory)) kernel_memory <- parse_bytes(kernel_memory, "kernel_memory")
  if (!is.null(threads)) {
    threads <- check_threads(threads)
    cores <- available_cores()
    if (threads > cores) {
      kandu_warn(sprintf(paste0("`threads` = %d is more than the %d core%s this session may use; ",
                                "the threads will take turns on them, which makes a fit slower, ",
                                "not faster"), threads, cores, if (cores == 1L) "" else "s"),
                 "kandu_warning_threads", threads = threads, cores = cores)
    }
  }
  check_flag(verbose, "verbose")
  calibration <- check_choice(calibration, "calibration", c("none", "cv"))
  solver <- check_choice(solver, "solver", c("auto", "pairs", "working-set"))
  calibration_folds <- check_whole_range(calibration_folds, "calibration_folds", 2,
                                         .Machine$integer.max)
  calibration_scores <- check_choice(calibration_scores, "calibration_scores",
                                     c("auto", "adaptive", "relative"))
  calibration_merge <- check_choice(calibration_merge, "calibration_merge",
                                    c("auto", "median", "pooled"))
  structure(list(tol = tol, max_iter = max_iter, n_check = n_check,
                 n_freeze = n_freeze, joint_step = joint_step,
                 alpha_couple = as.double(alpha_couple), trace = trace,
                 warm_start = warm_start, kernel_storage = kernel_storage,
                 kernel_memory = kernel_memory, threads = threads, verbose = verbose,
                 calibration = calibration, calibration_folds = calibration_folds,
                 calibration_scores = calibration_scores,
                 calibration_merge = calibration_merge, solver = solver),
            class = "kandu_control")
}

#' @export
print.kandu_control <- function(x, ...) {
  cat("kandu solver options\n")
  cat(sprintf("  tol = %s, max_iter = %s, n_check = %s, n_freeze = %d\n",
              format(x$tol), if (is.null(x$max_iter)) "max(100000, 50 N)" else x$max_iter,
              if (is.null(x$n_check)) "min(N, 1000)" else x$n_check, x$n_freeze))
  cat(sprintf("  joint_step = %s, alpha_couple = %s, trace = %s, warm start: %s\n",
              x$joint_step, format(x$alpha_couple), x$trace,
              if (is.null(x$warm_start)) "no" else "yes"))
  if (!is.null(x$kernel_storage)) {
    cat(sprintf("  kernel_storage = \"%s\", kernel_memory = %s, threads = %s, verbose = %s\n",
                x$kernel_storage,
                if (is.null(x$kernel_memory)) "half the available memory" else
                  format_bytes(x$kernel_memory),
                if (is.null(x$threads)) "all available" else x$threads, x$verbose))
  }
  if (!is.null(x$solver) && !identical(x$solver, "auto")) {
    cat(sprintf("  solver = \"%s\"\n", x$solver))
  }
  if (identical(x$calibration, "cv")) {
    cat(sprintf("  calibration = \"cv\" (CV+ intervals from %d fold refits%s)\n",
                x$calibration_folds,
                paste0(if (is.null(x$calibration_scores) || x$calibration_scores == "auto") "" else
                  sprintf(", %s scores", x$calibration_scores),
                  if (is.null(x$calibration_merge) || x$calibration_merge == "auto") "" else
                    sprintf(", %s merge", x$calibration_merge))))
  }
  invisible(x)
}

# The solver that runs a fit of n rows: the one asked for, and for "auto"
# the one bench/working-set.md measured faster at that size.
resolve_solver <- function(solver, n) {
  if (is.null(solver)) solver <- "auto"
  if (solver != "auto") return(solver)
  if (n >= auto_working_set_rows) "working-set" else "pairs"
}

# Rows from which "auto" takes the working-set solver.
auto_working_set_rows <- 1000

# The pass cap for N samples when the caller left it open.
resolve_max_iter <- function(max_iter, n) {
  if (!is.null(max_iter)) return(max_iter)
  as.integer(min(.Machine$integer.max, max(100000, 50 * as.double(n))))
}

# Checks a warm start against the problem it is used for: length N, finite,
# inside the boxes [0, 100 C / y_i] and on the dual's equality constraint.
check_warm_start <- function(ws, y, C, weights = NULL) {
  n <- length(y)
  box <- box_bounds(C, y, weights)
  for (nm in c("alpha", "alpha_star")) {
    v <- ws[[nm]]
    arg <- paste0("warm_start$", nm)
    if (length(v) != n) {
      kandu_abort(sprintf("`%s` must have length N = %d, not %d", arg, n, length(v)), arg)
    }
    bad <- !is.finite(v)
    if (any(bad)) {
      pos <- first_bad_position(bad)
      kandu_abort(sprintf("`%s` must be finite: %d value%s %s not (first at %s: %s)", arg,
                          sum(bad), if (sum(bad) == 1) "" else "s",
                          if (sum(bad) == 1) "is" else "are", pos$text, format(v[pos$index])), arg)
    }
    # Coefficients of a previous fit sit on their bounds up to rounding.
    slack <- 1e-12 * box
    bad <- v < -slack | v > box + slack
    if (any(bad)) {
      pos <- first_bad_position(bad)
      k <- pos$index
      kandu_abort(sprintf(paste0("`%s` must lie in [0, 100 C / y_i]: %d value%s %s not ",
                                 "(first at %s: %s, bound %s)"), arg, sum(bad),
                          if (sum(bad) == 1) "" else "s", if (sum(bad) == 1) "does" else "do",
                          pos$text, format(v[k]), format(box[k])), arg)
    }
  }
  s <- sum(ws$alpha - ws$alpha_star)
  scale <- max(sum(ws$alpha + ws$alpha_star), .Machine$double.xmin)
  if (abs(s) > 1e-9 * scale + 64 * .Machine$double.eps * sqrt(n) * max(box)) {
    kandu_abort(sprintf("`warm_start` must satisfy sum(alpha - alpha_star) = 0, not %s",
                        format(s, digits = 6)), "warm_start")
  }
  invisible(ws)
}
