# Running the parts of kandu_divide() and of predict.kandu_local() as one
# future each: per-part memory requests for batch schedulers, a checkpoint
# folder of finished parts, classed errors for parts whose job failed, and
# cancellation of the remaining jobs when the caller stops waiting.

# Memory (MB) that a job fitting a part of `n` rows and `p` features asks
# the scheduler for: the part's kernel matrix (8 n^2 bytes, kept in memory
# when it fits), the solver's and the fit's vectors (about 40 doubles a
# row) and the rows themselves, a quarter more for R's copies and its
# allocator, and 300 MB for R with kandu, future, batchtools and the job's
# data loaded (a Slurm job of a small part peaks at about 230 MB).
part_memory_mb <- function(n, p) {
  bytes <- 8 * n^2 + 8 * n * (40 + 2 * p)
  as.integer(ceiling(300 + 1.25 * bytes / 2^20))
}

# The same for a job predicting `m` new rows from a part with `n_sv`
# support vectors: kernel_expansion() works in blocks of 2^24 entries, and
# a block and its copies take 2.5 times its size (a Slurm job predicting
# 146545 rows from 2600 support vectors peaked at 513 MB), the rows three
# times theirs.
predict_memory_mb <- function(m, n_sv, p) {
  bytes <- 2.5 * 8 * min(as.double(m) * n_sv, 2^24) + 3 * 8 * (m + n_sv) * (p + 2)
  as.integer(ceiling(300 + bytes / 2^20))
}

# Is the current plan a batchtools one (Slurm, SGE, ...)? Its futures take
# a `resources` list, and its jobs' registries can be told to kill them.
plan_is_batchtools <- function() {
  requireNamespace("future", quietly = TRUE) && inherits(future::plan("next"), "batchtools")
}

# The resources of a batchtools plan with `memory` set to what the job
# needs, unless the plan's own resources set it (the user's limit wins).
job_resources <- function(memory_mb) {
  res <- formals(future::plan("next"))$resources
  res <- if (is.null(res)) list() else eval(res, baseenv())
  if (is.null(res$memory)) res$memory <- memory_mb
  res
}

# A key for a part's task: the same rows, targets and settings in the same
# version of kandu give the same key, anything else another one.
part_key <- function(task, settings) {
  file <- tempfile("kandu-key-")
  on.exit(unlink(file))
  con <- file(file, "wb")
  serialize(list(task, settings, as.character(utils::packageVersion("kandu"))), con,
            version = 3L)
  close(con)
  unname(tools::md5sum(file))
}

checkpoint_file <- function(checkpoint, task, key) {
  file.path(checkpoint, sprintf("part-%d-%s.rds", task$id, key))
}

check_checkpoint <- function(checkpoint) {
  if (is.null(checkpoint)) return(NULL)
  if (!is.character(checkpoint) || length(checkpoint) != 1L || is.na(checkpoint) ||
      !nzchar(checkpoint)) {
    kandu_abort(sprintf("`checkpoint` must be NULL or the path of a folder, not %s",
                        describe_value(checkpoint)), "checkpoint")
  }
  if (!dir.exists(checkpoint) && !dir.create(checkpoint, recursive = TRUE)) {
    kandu_abort(sprintf("`checkpoint` must be a folder that can be created, not \"%s\"",
                        checkpoint), "checkpoint")
  }
  checkpoint
}

# Kills the jobs of futures that have not been collected: batchtools
# futures through their registries (the scheduler's scancel, qdel, ...);
# other futures have no portable way to be stopped and are left to end.
cancel_futures <- function(futures) {
  for (f in futures) {
    reg <- if (inherits(f, "BatchtoolsFuture")) f$config$reg
    if (!is.null(reg)) {
      try(suppressMessages(batchtools::killJobs(reg = reg)), silent = TRUE)
    }
  }
  invisible(NULL)
}

# Runs `fun(task, settings, progress)` for every task, one future per task,
# and returns the values in task order. With a `checkpoint` folder, a task
# whose value is there already is not run again, and every value is saved
# there as soon as it arrives. `memory_mb` (one number per task) is the
# memory request of each job on a batchtools plan. When the caller stops
# waiting (an interrupt, an error), the jobs not yet collected are
# cancelled. A task whose future fails ends the call with an error of class
# `kandu_error_part_memory` (its job went over its memory limit) or
# `kandu_error_part_failed`, after every other task has finished (and, with
# a checkpoint, been saved).
run_part_futures <- function(tasks, fun, settings, progress, memory_mb, what = "part",
                             checkpoint = NULL) {
  n <- length(tasks)
  values <- vector("list", n)
  done <- logical(n)
  keys <- character(n)
  if (!is.null(checkpoint)) {
    for (i in seq_len(n)) {
      keys[i] <- part_key(tasks[[i]], settings)
      file <- checkpoint_file(checkpoint, tasks[[i]], keys[i])
      if (file.exists(file)) {
        values[[i]] <- readRDS(file)
        done[i] <- TRUE
        progress(sprintf("%s %d: from the checkpoint", what, tasks[[i]]$id))
      }
    }
    if (any(done)) {
      ids <- vapply(tasks[done], `[[`, integer(1), "id")
      msg <- sprintf("took %d of %d %ss from the checkpoint \"%s\" (%s%s %s)", sum(done), n,
                     what, checkpoint, what, if (sum(done) == 1L) "" else "s",
                     paste(sort(ids), collapse = ", "))
      message(structure(class = c("kandu_message_checkpoint", "message", "condition"),
                        list(message = paste0(msg, "\n"), call = NULL, parts = sort(ids),
                             checkpoint = checkpoint)))
    }
  }
  batch <- plan_is_batchtools()
  futures <- vector("list", n)
  on.exit(cancel_futures(futures[!done & !vapply(futures, is.null, logical(1))]), add = TRUE)
  for (i in which(!done)) {
    task <- tasks[[i]]
    label <- sprintf("kandu-%s-%d", what, task$id)
    globals <- list(fun = fun, task = task, settings = settings, progress = progress)
    futures[[i]] <- if (batch) {
      # future() does not pass `resources` on to the plan; its strategy
      # function takes them.
      make_future <- future::plan("next")
      make_future(quote(fun(task, settings, progress)), substitute = FALSE,
                  globals = globals, label = label, resources = job_resources(memory_mb[i]))
    } else {
      future::future(fun(task, settings, progress), globals = globals, packages = NULL,
                     seed = NULL, label = label)
    }
  }
  failures <- list()
  pending <- which(!done)
  while (length(pending) > 0L) {
    ready <- pending[vapply(futures[pending], future::resolved, logical(1))]
    for (i in ready) {
      value <- tryCatch(future::value(futures[[i]]), error = function(e) e)
      done[i] <- TRUE
      if (inherits(value, "error")) {
        limit <- if (batch) job_resources(memory_mb[i])$memory
        failures[[length(failures) + 1L]] <- list(task = tasks[[i]], error = value,
                                                  limit = limit, need = memory_mb[i])
        next
      }
      values[i] <- list(value)
      if (!is.null(checkpoint) && !isTRUE(value$missing)) {
        saveRDS(value, checkpoint_file(checkpoint, tasks[[i]], keys[i]))
      }
    }
    pending <- setdiff(pending, ready)
    if (length(pending) > 0L && length(ready) == 0L) Sys.sleep(if (batch) 0.2 else 0.02)
  }
  if (length(failures) > 0L) part_failure(failures, n, what, checkpoint)
  values
}

# The error for the first failed part, with the number of others that
# failed and where the finished ones are.
part_failure <- function(failures, n, what, checkpoint) {
  f <- failures[[1L]]
  # kandu's own conditions from a part (bad settings, memory) as they are.
  if (inherits(f$error, "kandu_error")) stop(f$error)
  msg <- trimws(conditionMessage(f$error))
  others <- length(failures) - 1L
  kept <- if (what != "part") {
    sprintf("the predictions of the other %d parts finished but are not kept",
            n - length(failures))
  } else if (is.null(checkpoint)) {
    sprintf(paste0("the other %d %ss finished but are not kept: give `checkpoint = ` a folder ",
                   "and a rerun takes the finished %ss from there"), n - length(failures), what,
            what)
  } else {
    sprintf(paste0("the %d %ss that finished are saved in the checkpoint \"%s\", from which a ",
                   "rerun with the same data, seed and settings takes them"),
            n - length(failures), what, checkpoint)
  }
  also <- if (others > 0L) sprintf(" (and %d other part%s)", others,
                                   if (others == 1L) "" else "s") else ""
  job <- if (what == "part") "part" else "the predictions of part"
  rows <- nrow(f$task$x)
  killed <- grepl("memory limit|oom-kill|out of memory|OUT_OF_MEMORY", msg, ignore.case = TRUE)
  if (killed) {
    limit <- if (is.numeric(f$limit)) sprintf("%g MB", f$limit) else "(not known)"
    message <- sprintf(paste0("the job of %s %d (%d rows)%s was killed by the scheduler for ",
                              "going over its memory limit of %s; kandu asks for %d MB for ",
                              "this job when the plan's resources set no `memory`: raise ",
                              "`memory` there or leave it to kandu; %s"),
                       job, f$task$id, rows, also, limit, f$need, kept)
    class <- c("kandu_error_part_memory", "kandu_error_part_failed")
  } else {
    message <- sprintf("the future of %s %d (%d rows)%s failed: %s; %s", job, f$task$id, rows,
                       also, msg, kept)
    class <- "kandu_error_part_failed"
  }
  stop(structure(
    class = c(class, "kandu_error", "error", "condition"),
    list(message = message, call = NULL, arg = NULL, part = f$task$id, limit = f$limit,
         need = f$need, checkpoint = checkpoint, parent = f$error)))
}

# ---- predictions of a local model through the plan ---------------------------

# Predictions for the scaled rows `Xs`, each routed to the part `routed`.
# On a sequential plan the parts are evaluated here, one after another;
# on any other plan each part that has rows to predict is one future, which
# receives those rows and the part's support vectors and coefficients only.
# The values are the same either way, to the bit.
predict_parts <- function(object, Xs, routed) {
  pred <- numeric(nrow(Xs))
  ids <- sort(unique(routed))
  workers <- plan_workers()
  if (!plan_is_batchtools() && (is.na(workers) || workers <= 1L)) {
    for (j in ids) {
      rows <- routed == j
      pred[rows] <- kernel_expansion(Xs[rows, , drop = FALSE], object$parts[[j]])
    }
    return(pred)
  }
  rows <- lapply(ids, function(j) which(routed == j))
  tasks <- lapply(seq_along(ids), function(i) {
    fit <- object$parts[[ids[i]]]
    list(id = ids[i], x = Xs[rows[[i]], , drop = FALSE],
         model = list(SV = fit$SV, coefs = fit$coefs, b = fit$b, kernel = fit$kernel,
                      control = list(threads = fit$control$threads)))
  })
  # As for the fits: one thread per part on several workers unless set.
  threads <- object$control$threads
  if (is.null(threads) && isTRUE(workers > 1L)) threads <- 1L
  memory_mb <- vapply(tasks, function(t) {
    predict_memory_mb(nrow(t$x), length(t$model$coefs), ncol(t$x))
  }, integer(1))
  progress <- progressr::progressor(steps = length(tasks))
  out <- run_part_futures(tasks, predict_worker, list(threads = threads), progress, memory_mb,
                          what = "predict")
  check_workers(out)
  for (i in seq_along(ids)) pred[rows[[i]]] <- out[[i]]$pred
  pred
}

# Runs on a worker and predicts one part's rows; its environment is the
# base environment for the reason given at part_worker().
predict_worker <- local(function(task, settings, progress) {
  if (!requireNamespace("kandu", quietly = TRUE)) {
    return(list(missing = TRUE, host = Sys.info()[["nodename"]], libs = .libPaths()))
  }
  predict_part <- get("predict_one_part", envir = asNamespace("kandu"))
  predict_part(task, settings, progress)
}, envir = baseenv())

predict_one_part <- function(task, settings, progress) {
  model <- task$model
  model$control$threads <- settings$threads
  pred <- kernel_expansion(task$x, model)
  progress(sprintf("part %d: %d rows predicted", task$id, nrow(task$x)))
  list(missing = FALSE, pred = pred, version = getNamespaceVersion("kandu"),
       host = Sys.info()[["nodename"]], pid = Sys.getpid())
}
