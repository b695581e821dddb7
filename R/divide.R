#' Fit by divide and conquer: parts fitted through future
#'
#' Splits the training rows into `k` parts, fits each part on its own (one
#' future per part, each worker receiving only its part's rows) and returns either the `k` local models (`mode =
#' "local"`) or the fit on all rows started from the local solutions (`mode
#' = "exact"`).
#'
#' @section One problem for every part:
#' The parts and the global fit solve pieces of one problem: the features
#' are standardised once with the statistics of all rows (`scale = TRUE`),
#' `sigma = "auto"` is resolved once on all (scaled) rows, `C = "auto"` once
#' on all targets, and `eps` and the solver options of `control` are the
#' same everywhere. Only `max_iter = NULL` is resolved per fit, from the
#' fit's own number of rows.
#'
#' @section Partition:
#' With `partition = "kmeans"` (the default) the rows are clustered by
#' [stats::kmeans()] in the space the kernel sees (the scaled features):
#' on all rows when there are at most `max(20000, 50 k)`, otherwise on a
#' random sample of that many rows. Every row then goes to the part of its
#' nearest centre (ties to the lower centre number), and so do new rows in
#' [predict.kandu_local()]: a training row is always routed to the part that
#' fitted it. `partition = "random"` deals the rows at random into `k` parts
#' of equal size (within one row); new rows go to the part whose mean is
#' nearest, which for random parts is close to arbitrary, so it suits
#' `mode = "exact"` better than `"local"`. Both draw their random numbers
#' from the caller's session: `set.seed()` before the call makes the
#' partition, and with it the whole result, reproducible. A refused call
#' leaves the caller's random numbers as they were, also when it is the
#' parts drawn that refuse it (a part with fewer rows than
#' `calibration_folds`, checked before any part is fitted, or a part too
#' large for `kernel_memory`), so that the corrected call draws the same
#' parts.
#'
#' A part with fewer than `max(2, N / (10 k))` rows is merged into the part
#' with the nearest centre (the smallest part first, ties to the lower
#' part number; the distance between two parts is the least distance
#' between their centres), until no part is that small; its centres then
#' route to the part it joined. The result may therefore have fewer parts
#' than `k`; both numbers are kept.
#'
#' @section Where the parts run:
#' The parts run through \pkg{future}, one future per part, as many at
#' once as the plan has workers, the largest parts first, so the plan the
#' caller set decides where:
#' sequentially by default, on the cores of this machine with
#' `future::plan(future::multisession)`, on other hosts with
#' `future::plan(future::cluster, workers = ...)`, on a batch scheduler
#' with a \pkg{future.batchtools} plan. The package never sets a plan. A
#' worker receives its part's rows (scaled) and targets, the kernel and the
#' options, nothing else. Every part is fitted deterministically, so the
#' model does not depend on the plan, to the bit. Each worker must have
#' the same version of kandu installed as the calling session; otherwise
#' the call stops with an error of class `kandu_error_worker` that names
#' the host and its library paths. Progress is reported through
#' \pkg{progressr}, one step per finished part (see [kandu_tune()] for how
#' to show it).
#'
#' @section On a cluster:
#' Each part is one future, so on a \pkg{future.batchtools} plan each part
#' is one job of the scheduler. kandu ships a template for Slurm:
#' \preformatted{
#' future::plan(future.batchtools::batchtools_slurm,
#'              template = system.file("batchtools", "slurm.tmpl", package = "kandu"),
#'              resources = list(ncpus = 1))
#' set.seed(1)
#' loc <- kandu_divide(price ~ ., data = d, part_size = 5000, checkpoint = "parts")
#' }
#' The jobs see the environment of the submitting session (`R_LIBS`
#' included) and must find the same version of kandu; batchtools lists its
#' Slurm jobs with `squeue --user=$USER`, so `USER` must be set.
#'
#' *Memory.* Each job asks for the memory its part needs (`--mem`): for a
#' part of `n` rows and `p` features, 300 MB for R and the job's packages
#' plus 1.25 times the part's kernel matrix (`8 n^2` bytes), its rows and
#' what the fit allocates besides, as the memory planner counts it (its
#' per-sample vectors, and a byte or more a pass up to `max_iter`); for 9
#' features and the default pass cap about 390 MB for 3000 rows, 550 MB for
#' 5000, 1.3 GB for 10000. `memory` (in MB) in the plan's `resources` replaces it for every
#' job; choose `part_size` so that its parts fit the nodes. A job that the
#' scheduler kills for going over its memory limit ends the call with an
#' error of class `kandu_error_part_memory` that names the part, its rows,
#' the limit and kandu's request, once every other part has finished; any
#' other failed job gives `kandu_error_part_failed`.
#'
#' *Checkpoint.* With `checkpoint = "folder"` every finished part is saved
#' there as soon as it arrives. A rerun with the same rows, seed and
#' settings takes the parts it finds there (a message of class
#' `kandu_message_checkpoint` lists them) and submits only the others, so
#' a failed or interrupted run loses nothing that had finished. The plan
#' and the thread count may differ between the runs; the build of kandu
#' may not. Each file holds its part's key, and one that cannot be read or
#' is not that part's is fitted again with a warning of class
#' `kandu_warning_checkpoint`.
#'
#' *Interrupts.* When the submitting session stops waiting (an interrupt,
#' a time limit, an error), no further part is started, and the jobs of the
#' parts not yet collected are cancelled by their batch ids, through the
#' registry's cluster functions (on Slurm, `scancel`). On workers of the
#' session's own machine (`multisession`, `multicore`, a `cluster` plan on
#' `"localhost"`) the parts in flight stop instead at their next look at a
#' flag file that the session creates in its [tempdir()]: a running fit
#' looks every tenth of a second, a part also before each fit and kernel
#' block (one kernel matrix being computed is finished first). The session
#' waits up to a second for them, so that the workers are free for the
#' next call; nothing of a stopped part is kept or reported, and the flag
#' is removed. Workers on other hosts cannot see the flag: their parts run
#' to the end, and the plan's next future waits for a free worker, as
#' before. An interrupt or time limit that strikes while future is still
#' sending a task to a worker stops the run the same way, but can leave
#' future's connection to that worker out of step; the next call on the
#' plan then fails with `kandu_error_worker`, which says to set the plan
#' anew. The same holds for the predictions of [predict.kandu_local()]
#' and the tasks of [kandu_tune()].
#'
#' *Predictions.* [predict.kandu_local()] sends each part's new rows to a
#' future of their own on any plan but a sequential one, with the part's
#' support vectors and coefficients only; on a batchtools plan each is a
#' job that asks for the memory of its kernel block (at most 2^24 entries)
#' and rows.
#'
#' @section The two modes:
#' \describe{
#'   \item{`"local"`}{the model is the `k` local fits (class
#'     `kandu_local`). It costs about `k` times less kernel memory and
#'     far less time than one fit on all rows; its predictions are those of
#'     each new row's part.}
#'   \item{`"exact"`}{the local solutions, put together in the original row
#'     order, start the fit on all rows, which goes through [kandu()] with
#'     `kandu_control(warm_start = list(alpha, alpha_star))` and so meets
#'     the same stopping rule as a cold fit. The start is feasible as it is:
#'     each sample's box `100 C / y_i` does not depend on the other samples,
#'     and each local solution satisfies `sum(alpha - alpha_star) = 0` over
#'     its part. The result is a `kandu` fit (class `c("kandu_exact",
#'     "kandu")`) with the parts described in its element `divide`. Its
#'     optimality is that of a cold fit; its solution agrees with a cold
#'     fit's within the solver's tolerance, not to the bit.}
#' }
#'
#' @section Tuning:
#' [kandu_tune()] does not tune `k` or the mode. Neither is a parameter of
#' the model: `"exact"` gives the model of [kandu()] whatever `k` is, and
#' `k` (or `part_size`) trades the memory and time of the local fits
#' against the accuracy of `"local"` predictions, a budget choice rather
#' than one for held-out scores. Tune `C`, `eps` and `sigma` with
#' [kandu_tune()] on a sample of the rows, then fit all rows here.
#'
#' @param x A numeric matrix or a data frame of numeric columns, one row
#'   per sample.
#' @param y Numeric vector of positive, finite targets, one per row of `x`.
#' @param formula,data,subset,na.action,model,weights As in [kandu()]; the
#'   case weights go with each row to its part and to the exact fit. Rows of
#'   weight 0 leave the division as they leave a [kandu()] fit, before the
#'   scaling, the width, the cost and the parts are computed; they get the
#'   prediction of the part nearest to them (of the fit, in an exact fit)
#'   and belong to no part: their `assignment` (`divide$assignment`) is
#'   NA.
#' @param k Number of parts, a whole number in 1 ... N (below N with
#'   `partition = "kmeans"`); `NULL` (the default) takes
#'   `ceiling(N / part_size)`.
#' @param part_size Rows per part aimed at when `k` is `NULL`; a whole
#'   number >= 2 (checked also when `k` is given, which then decides).
#'   The kernel matrix of a part of n rows takes 8 n^2 bytes on its worker.
#' @param mode `"local"` (the default) or `"exact"`; see the section on
#'   the modes.
#' @param partition `"kmeans"` (the default) or `"random"`; see the section
#'   on the partition.
#' @param kernel,C,eps,scale As in [kandu()], resolved once for all parts.
#' @param control Solver options from [kandu_control()] for the local fits
#'   and the global fit, without a `warm_start`. On a plan with several
#'   workers each local fit uses one thread unless `threads` is set.
#' @param checkpoint `NULL` (the default) or a folder where every finished
#'   part's fit is saved as it arrives, and from which a rerun on the same
#'   rows, partition and settings takes the parts it finds instead of
#'   running them again (see the section on clusters).
#' @param ... For the formula method, the arguments of the default method;
#'   otherwise unused (an unknown argument is an error).
#' @return For `mode = "local"`, an object of class `kandu_local`, a plain
#'   list (so [saveRDS()] keeps all of it) with
#'   \item{`parts`}{the local fits, `kandu` objects on the scaled rows of
#'     their parts (without `call`).}
#'   \item{`assignment`}{the part of every training row (NA for rows of
#'     weight 0).}
#'   \item{`centres`, `centre_part`}{the routing: the centres (rows, in the
#'     scaled feature space) and the part each one routes to.}
#'   \item{`k`, `k_requested`, `partition`}{the number of parts fitted, the
#'     number asked for and the partition method.}
#'   \item{`part_table`}{one row per part: `part`, `rows`, `sv` (support
#'     vectors), `passes`, `converged` and `seconds` (on its worker).}
#'   \item{`kernel`, `C`, `C_auto`, `eps`, `scaling`, `control`}{the
#'     problem shared by the parts.}
#'   \item{`n`, `n_features`, `feature_names`, `y`, `fitted.values`}{the
#'     training rows; the fitted values are those of each row's part.}
#'   \item{`terms`, `xlevels`, `contrasts`, `na.action`}{for a formula
#'     fit.}
#'   \item{`time`, `workers`, `call`}{seconds spent on the partition, on
#'     the local fits (wall clock) and in total; the number of workers of
#'     the plan; the call.}
#'
#'   For `mode = "exact"`, a [kandu()] fit of class `c("kandu_exact",
#'   "kandu")` whose element `divide` holds `k`, `k_requested`,
#'   `partition`, `assignment`, `part_table`, `local_passes` (the most
#'   passes of any local fit), `global_passes` (the passes of the fit on
#'   all rows from the local start) and `time` (partition, local fits,
#'   global fit).
#' @seealso [kandu()], [predict.kandu_local()], [kandu_local_methods]
#' @examples
#' d <- data.frame(x1 = runif(300), x2 = runif(300))
#' d$y <- exp(1 + 2 * d$x1 - d$x2) * (1 + 0.05 * sin(9 * d$x2))
#' set.seed(1)
#' loc <- kandu_divide(y ~ x1 + x2, data = d, k = 3)
#' loc
#' head(predict(loc, d))
#' # the fit on all rows, started from the three local solutions
#' set.seed(1)
#' ex <- kandu_divide(y ~ x1 + x2, data = d, k = 3, mode = "exact")
#' ex$divide$global_passes
#' # the same parts on two local workers (the plan is the caller's choice)
#' if (requireNamespace("future", quietly = TRUE)) {
#'   old <- future::plan(future::multisession, workers = 2)
#'   set.seed(1)
#'   loc2 <- kandu_divide(y ~ x1 + x2, data = d, k = 3)
#'   future::plan(old)
#'   identical(predict(loc2, d), predict(loc, d))
#' }
#' @export
kandu_divide <- function(x, ...) UseMethod("kandu_divide")

#' @rdname kandu_divide
#' @export
kandu_divide.formula <- function(formula, data = NULL, subset, weights, na.action, ...,
                                 model = TRUE) {
  call <- match.call()
  call[[1L]] <- as.name("kandu_divide")
  check_flag(model, "model")
  refuse_offset_arg(...)
  design <- formula_design(match.call(expand.dots = FALSE), parent.frame())
  fit <- with_formula_given(kandu_divide.default(design$x, design$y, weights = design$weights,
                                                 ...), design$terms)
  with_design(fit, design, call, model)
}

#' @rdname kandu_divide
#' @export
kandu_divide.default <- function(x, y, k = NULL, part_size = 5000L,
                                 mode = c("local", "exact"),
                                 partition = c("kmeans", "random"),
                                 kernel = rbf_kernel(), C = "auto", eps = 5, scale = TRUE,
                                 control = kandu_control(), weights = NULL, checkpoint = NULL,
                                 ...) {
  t_start <- proc.time()[["elapsed"]]
  call <- match.call()
  call[[1L]] <- as.name("kandu_divide")
  check_not_recipe(x)
  check_dots(..., habits = TRUE, hints = lm_hints)
  xy <- check_features_targets(x, y)
  x <- xy$x
  y <- xy$y
  n <- length(y)
  weights <- check_weights(weights, n, y, C, x)
  if (!is.null(weights) && any(weights == 0)) {
    return(divide_without_zero_weights(x, y, weights, call, k = k, part_size = part_size,
                                       mode = mode, partition = partition, kernel = kernel,
                                       C = C, eps = eps, scale = scale, control = control,
                                       checkpoint = checkpoint))
  }
  mode <- check_choice(mode, "mode", c("local", "exact"))
  partition <- check_choice(partition, "partition", c("kmeans", "random"))
  k <- resolve_part_count(k, part_size, n)
  kernel_arg <- as_kernel(kernel)
  C <- check_cost(C)
  eps <- check_eps(eps)
  check_flag(scale, "scale")
  control <- check_control(control, "kandu_divide()",
                           "the local solutions are the start of the global fit")
  checkpoint <- check_checkpoint(checkpoint)
  # The fit on all rows (exact) or every part (local) calibrates on at most
  # the N rows: checked before the partition draws from the caller's stream.
  check_calibration_folds(control, n, if (mode == "exact") "fit" else "divided")

  scaling <- if (scale) scaling_of(x)
  xs <- apply_scaling(x, scaling)
  kernel <- resolve_kernel(kernel_arg, xs)
  # The parts and the global fit share one cost, resolved as kandu() would.
  C <- resolve_cost(C, y, kernel, xs, weights)

  # Refusals that only the parts drawn can tell (a part too small for the
  # calibration folds, or too large for the memory) leave the caller's
  # random numbers as they were.
  rng <- rng_state()
  parts <- seed_kept_on_refusal(rng, partition_rows(xs, k, partition))
  t_part <- proc.time()[["elapsed"]]
  # Parts calibrate for intervals only as the local model; the exact fit
  # calibrates as one (R/intervals.R).
  part_control <- control
  if (mode == "exact") part_control$calibration <- "none"
  local <- seed_kept_on_refusal(rng, {
    # Before any part is fitted: the smallest part is fitted last.
    check_calibration_folds(part_control, min(tabulate(parts$assignment, parts$k)), "part")
    fit_parts(xs, y, weights, parts$assignment, parts$k, kernel, C, eps, part_control,
              checkpoint)
  })
  t_local <- proc.time()[["elapsed"]]
  part_table <- part_summary(local$fits, local$seconds)
  warn_parts_not_converged(part_table)
  time <- c(partition = t_part - t_start, local = t_local - t_part)

  if (mode == "exact") {
    ws <- combine_part_solutions(local$fits, parts$assignment, n)
    control$warm_start <- ws
    # The scaling warned above already; the global fit sees the same columns.
    fit <- seed_kept_on_refusal(rng, withCallingHandlers(
      kandu.default(x, y, kernel = kernel_arg, C = if (isTRUE(attr(C, "auto"))) "auto" else C,
                    eps = eps, scale = scale, control = control, weights = weights),
      kandu_warning_constant_column = function(w) invokeRestart("muffleWarning")))
    t_end <- proc.time()[["elapsed"]]
    fit$call <- call
    fit$divide <- list(
      k = parts$k, k_requested = k, partition = partition,
      assignment = parts$assignment, part_table = part_table,
      local_passes = max(part_table$passes),
      global_passes = fit$solver$iterations,
      workers = plan_workers(),
      time = c(time, global = t_end - t_local, total = t_end - t_start)
    )
    class(fit) <- c("kandu_exact", "kandu")
    return(fit)
  }

  fitted <- numeric(n)
  for (j in seq_len(parts$k)) {
    fitted[parts$assignment == j] <- local$fits[[j]]$fitted.values
  }
  names(fitted) <- training_row_names(x, y)
  coverage <- tube_coverage(y, fitted, eps, weights)
  # The parts leave these checks to the local model as a whole (fit_one_part()).
  warn_if_suspicious(list(coefs = unlist(lapply(local$fits, `[[`, "coefs")), n = n, eps = eps,
                          C = as.double(C), C_auto = isTRUE(attr(C, "auto")),
                          diagnostics = list(coverage = coverage), kernel = kernel),
                     auto_cost(y, kernel, xs, weights),
                     if (width_is_given(kernel_arg)) sigma_reference(xs, kernel$sigma))
  t_end <- proc.time()[["elapsed"]]
  structure(list(
    call = call,
    parts = local$fits,
    assignment = parts$assignment,
    centres = parts$centres,
    centre_part = parts$centre_part,
    k = parts$k,
    k_requested = k,
    partition = partition,
    part_table = part_table,
    kernel = kernel,
    C = as.double(C),
    C_auto = isTRUE(attr(C, "auto")),
    eps = eps,
    scaling = scaling,
    control = control[setdiff(names(control), "warm_start")],
    n = n,
    n_features = ncol(x),
    feature_names = colnames(x),
    y = y,
    fitted.values = fitted,
    weights = weights,
    diagnostics = list(mape = mape(y, fitted, weights),
                       coverage = coverage),
    workers = plan_workers(),
    time = c(time, total = t_end - t_start)
  ), class = "kandu_local")
}

# ---- internal helpers ------------------------------------------------------

# kandu_divide() with zero weights: the division of the other rows (their
# scaling, width, cost and parts), spread over all rows. A row of weight 0
# gets the prediction of the part nearest to it (local) or of the fit
# (exact), and belongs to no part (assignment NA): each part's rows stay
# the rows it was fitted on.
divide_without_zero_weights <- function(x, y, weights, call, ...) {
  keep <- kept_rows(weights)
  fit <- kandu_divide.default(x[keep, , drop = FALSE], y[keep], weights = weights[keep], ...)
  n <- length(y)
  if (inherits(fit, "kandu_exact")) {
    assignment <- rep(NA_integer_, n)
    assignment[keep] <- fit$divide$assignment
    fit <- spread_fit(fit, keep, x, y, weights, call)
    fit$divide$assignment <- assignment
    return(fit)
  }
  dropped <- setdiff(seq_len(n), keep)
  assignment <- rep(NA_integer_, n)
  assignment[keep] <- fit$assignment
  fitted <- numeric(n)
  fitted[keep] <- fit$fitted.values
  fitted[dropped] <- stats::predict(fit, x[dropped, , drop = FALSE])
  names(fitted) <- training_row_names(x, y)
  fit$assignment <- assignment
  with_all_rows(fit, fitted, y, weights, call)
}

check_choice <- function(value, arg, choices) {
  if (identical(value, choices)) return(choices[1L])
  if (!is.character(value) || length(value) != 1L || !(value %in% choices)) {
    kandu_abort(sprintf("`%s` must be one of %s, not %s", arg,
                        paste0("\"", choices, "\"", collapse = ", "), describe_value(value)),
                arg)
  }
  value
}

# The number of parts: `k` as given, or enough parts of `part_size` rows.
resolve_part_count <- function(k, part_size, n) {
  # Checked even when `k` decides, so that a bad value is not silently dropped.
  part_size <- check_whole_range(part_size, "part_size", 2, .Machine$integer.max)
  if (is.null(k)) return(as.integer(ceiling(n / part_size)))
  if (!is_whole(k)) {
    kandu_abort(sprintf("`k` must be NULL or a whole number of parts, not %s",
                        describe_value(k)), "k")
  }
  if (k < 1) {
    kandu_abort(sprintf("`k` must be at least 1, not %s", describe_value(k)), "k")
  }
  if (k > n) {
    kandu_abort(sprintf("`k` must be at most the number of rows N = %d, not %s",
                        n, describe_value(k)), "k")
  }
  as.integer(k)
}

# Splits the rows of the scaled features `xs` into k parts and returns the
# part of every row, the routing centres and the part of every centre.
partition_rows <- function(xs, k, method) {
  n <- nrow(xs)
  if (method == "random") {
    assignment <- sample(rep_len(seq_len(k), n))
    centres <- rowsum(xs, assignment, reorder = TRUE) / tabulate(assignment, k)
    rownames(centres) <- NULL
    parts <- list(assignment = assignment, centres = centres, centre_part = seq_len(k))
  } else {
    centres <- kmeans_centres(xs, k)
    nearest <- nearest_centre(xs, centres)
    parts <- list(assignment = nearest, centres = centres, centre_part = seq_len(nrow(centres)))
  }
  merge_small_parts(parts, max(2, n / (10 * k)))
}

# Cluster centres of the rows (of a random sample of them for many rows).
kmeans_centres <- function(xs, k) {
  if (k == 1L) return(matrix(colMeans(xs), nrow = 1L, dimnames = list(NULL, colnames(xs))))
  n <- nrow(xs)
  n_sample <- max(20000, 50 * k)
  rows <- if (n > n_sample) sort(sample.int(n, n_sample)) else seq_len(n)
  distinct <- nrow(unique(xs[rows, , drop = FALSE]))
  if (distinct < k) {
    kandu_abort(sprintf(paste0("`k` must be at most the number of distinct rows (%d) to ",
                               "cluster, not %d; choose fewer parts or `partition = \"random\"`"),
                        distinct, k), "k")
  }
  # stats::kmeans() (Hartigan-Wong) needs fewer centres than rows; with as
  # many parts as rows every part would be one row, merged away below.
  if (k >= length(rows)) {
    kandu_abort(sprintf(paste0("`k` must be less than the number of rows (%d) to cluster with ",
                               "`partition = \"kmeans\"`, not %d; choose fewer parts or ",
                               "`partition = \"random\"`"), length(rows), k), "k")
  }
  km <- tryCatch(
    stats::kmeans(xs[rows, , drop = FALSE], centers = k, iter.max = 100L),
    error = function(e) {
      kandu_abort(sprintf(paste0("`k` = %d parts could not be clustered from %d rows (kmeans: %s); ",
                                 "choose fewer parts or `partition = \"random\"`"),
                          k, length(rows), conditionMessage(e)), "k")
    })
  centres <- km$centers
  rownames(centres) <- NULL
  centres
}

# Index of the nearest centre of every row (squared Euclidean distance,
# ties to the lower index). Training rows and new rows take this one path,
# so a training row is routed to the part that fitted it.
nearest_centre <- function(xs, centres, block = 65536L) {
  n <- nrow(xs)
  out <- integer(n)
  if (n == 0L) return(out)
  for (start in seq(1L, max(n, 1L), by = block)) {
    rows <- start:min(n, start + block - 1L)
    tx <- t(xs[rows, , drop = FALSE])
    best <- rep(Inf, length(rows))
    which_best <- rep(1L, length(rows))
    for (j in seq_len(nrow(centres))) {
      d <- colSums((tx - centres[j, ])^2)
      closer <- d < best
      best[closer] <- d[closer]
      which_best[closer] <- j
    }
    out[rows] <- which_best
  }
  out
}

# Merges every part below `min_rows` into the nearest other part, smallest
# first, and numbers the remaining parts 1, 2, ... in their first order.
merge_small_parts <- function(parts, min_rows) {
  centre_part <- parts$centre_part
  assignment <- parts$assignment
  centre_dist <- as.matrix(stats::dist(parts$centres))
  repeat {
    ids <- sort(unique(centre_part))
    if (length(ids) < 2L) break
    sizes <- tabulate(assignment, max(ids))[ids]
    small <- which(sizes < min_rows)
    if (length(small) == 0L) break
    from <- ids[small[which.min(sizes[small])]]
    own <- centre_part == from
    d <- centre_dist[own, !own, drop = FALSE]
    target <- centre_part[!own][arrayInd(which.min(d), dim(d))[, 2L]]
    # Ties in which.min go to the first centre, in part order of the rest.
    centre_part[own] <- target
    assignment[assignment == from] <- target
  }
  ids <- sort(unique(centre_part))
  relabel <- match(seq_len(max(ids)), ids)
  list(assignment = relabel[assignment], centres = parts$centres,
       centre_part = relabel[centre_part], k = length(ids))
}

# Fits one part, on a worker (through run_on_plan()).
fit_one_part <- function(part, settings, progress) {
  t0 <- proc.time()[["elapsed"]]
  fit <- withCallingHandlers(
    kandu.default(part$x, part$y, kernel = settings$kernel, C = settings$C,
                  eps = settings$eps, scale = FALSE, control = settings$control,
                  weights = part$weights),
    # Reported once for all parts by the caller, with the part numbers.
    kandu_warning_convergence = function(w) invokeRestart("muffleWarning"),
    # Settings that look carried over from another package are judged once
    # on all rows by the caller (the global fit, or the local model), not
    # once per part on the part's rows.
    kandu_warning_suspicious_eps = function(w) invokeRestart("muffleWarning"),
    kandu_warning_suspicious_cost = function(w) invokeRestart("muffleWarning"),
    kandu_warning_suspicious_sigma = function(w) invokeRestart("muffleWarning"))
  fit$call <- NULL
  seconds <- proc.time()[["elapsed"]] - t0
  progress(sprintf("part %d: %d rows, %d passes", part$id, length(part$y),
                   fit$solver$iterations))
  list(fit = fit, seconds = seconds)
}

# Fits every part through future; the largest parts start first so that
# the last ones to finish are small. Returns the fits in part order and the
# seconds each took on its worker.
fit_parts <- function(xs, y, weights, assignment, k, kernel, C, eps, control,
                      checkpoint = NULL) {
  rows <- split(seq_along(y), factor(assignment, levels = seq_len(k)))
  order_run <- order(-lengths(rows), seq_len(k))
  tasks <- lapply(order_run, function(j) {
    list(id = j, x = unname(xs[rows[[j]], , drop = FALSE]), y = unname(y[rows[[j]]]),
         weights = weights[rows[[j]]])
  })
  control <- worker_control(control, plan_workers())
  settings <- list(kernel = kernel, C = as.double(C), eps = eps, control = control)
  progress <- progressr::progressor(steps = k)
  # One future per part, each job asking a batch scheduler for its part's
  # memory (R/divide-batch.R); finished parts kept in the checkpoint.
  memory_mb <- vapply(tasks, function(t) part_memory_mb(nrow(t$x), ncol(t$x), control), integer(1))
  out <- run_on_plan(tasks, "fit_one_part", list(settings = settings, progress = progress),
                     memory_mb = memory_mb, what = "part", checkpoint = checkpoint)
  out <- out[order(order_run)]
  fits <- lapply(out, `[[`, "fit")
  for (j in seq_len(k)) {
    fits[[j]]$sv_rows <- rows[[j]][fits[[j]]$sv_index]
  }
  list(fits = fits, seconds = vapply(out, `[[`, numeric(1), "seconds"))
}

part_summary <- function(fits, seconds) {
  data.frame(
    part = seq_along(fits),
    rows = vapply(fits, function(f) f$n, integer(1)),
    sv = vapply(fits, function(f) length(f$coefs), integer(1)),
    passes = vapply(fits, function(f) as.integer(f$solver$iterations), integer(1)),
    converged = vapply(fits, function(f) isTRUE(f$solver$converged), logical(1)),
    seconds = seconds
  )
}

warn_parts_not_converged <- function(part_table) {
  bad <- part_table$part[!part_table$converged]
  if (length(bad) > 0L) {
    kandu_warn(sprintf(paste0("the solver did not converge on %d of %d parts (part%s %s); ",
                              "raise `max_iter` in kandu_control() or loosen `tol`"),
                       length(bad), nrow(part_table), if (length(bad) == 1L) "" else "s",
                       paste(bad, collapse = ", ")),
               "kandu_warning_convergence", iterations = part_table$passes[bad])
  }
}

# The local solutions in the original row order: a feasible start for the
# fit on all rows, since each box 100 C / y_i is the sample's own and each
# part's coefficients already satisfy sum(alpha - alpha_star) = 0.
combine_part_solutions <- function(fits, assignment, n) {
  alpha <- numeric(n)
  alpha_star <- numeric(n)
  for (j in seq_along(fits)) {
    rows <- which(assignment == j)
    alpha[rows] <- fits[[j]]$alpha
    alpha_star[rows] <- fits[[j]]$alpha_star
  }
  list(alpha = alpha, alpha_star = alpha_star)
}
