# What the plan runner (R/plan-runner.R) needs for batch schedulers and
# long divided fits: per-part memory requests, a checkpoint folder of
# finished parts, classed errors for parts whose job failed, cancellation
# of the remaining jobs, and the predictions of a local model through the
# plan.

# Memory (MB) that a job fitting a part of `n` rows and `p` features with
# `control` asks the scheduler for: the part's kernel matrix (8 n^2 bytes,
# kept in memory when it fits), what the fit allocates besides (its
# per-sample vectors and its per-pass records up to the pass cap, counted
# by fit_own_bytes() as the memory planner counts them) and the rows
# themselves twice, a quarter more for R's copies and its allocator, and
# 300 MB for R with kandu, future, batchtools and the job's data loaded (a
# Slurm job of a small part peaks at about 230 MB).
part_memory_mb <- function(n, p, control) {
  own <- fit_own_bytes(n, p, resolve_max_iter(control$max_iter, n), isTRUE(control$trace),
                       control)
  bytes <- 8 * as.double(n)^2 + own + 16 * as.double(n) * p
  as.integer(ceiling(300 + 1.25 * bytes / 2^20))
}

# The same for a job of kandu_tune(): the fits on a fold's `n_train`
# training rows, one at a time, and the predictions of its `n_test`
# held-out rows in blocks of at most 2^24 kernel values (as below).
tune_memory_mb <- function(n_train, n_test, p, control) {
  block <- 2.5 * 8 * min(as.double(n_test) * n_train, 2^24)
  part_memory_mb(n_train, p, control) + as.integer(ceiling(1.25 * block / 2^20))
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
plan_is_batchtools <- function() inherits(future::plan("next"), "batchtools")

# The resources of a batchtools plan with `memory` set to what the job
# needs, unless the plan's own resources set it (the user's limit wins).
job_resources <- function(memory_mb) {
  res <- formals(future::plan("next"))$resources
  res <- if (is.null(res)) list() else eval(res, baseenv())
  if (is.null(res$memory)) res$memory <- memory_mb
  res
}

# A key for a part's task: the same rows, targets and settings in the same
# build of kandu give the same key, anything else another one. The key is
# of the serialized values without the serialization's header, which names
# the session's native encoding (LC_CTYPE): a session in the C locale must
# find the parts a UTF-8 session saved.
part_key <- function(task, settings) {
  bytes <- serialize(list(task, settings, as.character(utils::packageVersion("kandu")),
                          build_id()), NULL, version = 3L)
  header <- length(serialize(NULL, NULL, version = 3L)) - 4L  # less NULL's own 4 bytes
  file <- tempfile("kandu-key-")
  on.exit(unlink(file))
  writeBin(bytes[-seq_len(header)], file)
  unname(tools::md5sum(file))
}

# The installed code of this session's kandu (its native library and R
# code), so that a package rebuilt under the same version, which may fit
# otherwise, does not take parts an older build saved.
build_id <- local({
  id <- NULL
  function() {
    if (is.null(id)) {
      dll <- getLoadedDLLs()[["kandu"]]
      files <- c(if (!is.null(dll)) dll[["path"]],
                 file.path(system.file(package = "kandu"), "R", "kandu.rdb"))
      id <<- unname(tools::md5sum(files[file.exists(files)]))
    }
    id
  }
})

checkpoint_file <- function(checkpoint, task, key) {
  file.path(checkpoint, sprintf("part-%d-%s.rds", task$id, key))
}

# A saved task's value, or NULL when there is none. Each file holds its
# key beside the value: a file that cannot be read or holds another key
# (cut short, copied over another, written by something else) is not
# taken; it is said so, and the task runs again and replaces it.
read_checkpoint <- function(file, key, what) {
  if (!file.exists(file)) return(NULL)
  saved <- tryCatch(suppressWarnings(readRDS(file)), error = function(e) NULL)
  if (is.list(saved) && identical(names(saved), c("key", "value")) &&
      identical(saved$key, key)) {
    return(saved)
  }
  kandu_warn(sprintf(paste0("the checkpoint file \"%s\" cannot be read or is not this %s's ",
                            "(a file cut short or written over); the %s is run again and the ",
                            "file replaced"), file, what, what),
             class = "kandu_warning_checkpoint", file = file)
  NULL
}

# Saves a task's value with its key, through a temporary file in the same
# folder renamed into place: an interrupt or a full disk leaves either the
# whole file or none.
write_checkpoint <- function(value, file, key) {
  tmp <- tempfile(".part-", tmpdir = dirname(file), fileext = ".tmp")
  on.exit(unlink(tmp), add = TRUE)
  ok <- tryCatch({
    saveRDS(list(key = key, value = value), tmp)
    file.rename(tmp, file)
  }, error = function(e) FALSE, warning = function(w) FALSE)
  if (!isTRUE(ok)) {
    kandu_warn(sprintf(paste0("could not save \"%s\" in the checkpoint folder (is it full or ",
                              "no longer writable?); the fit goes on, but a rerun will run this ",
                              "part again"), file),
               class = "kandu_warning_checkpoint", file = file)
  }
  invisible(isTRUE(ok))
}

check_checkpoint <- function(checkpoint) {
  if (is.null(checkpoint)) return(NULL)
  if (!is.character(checkpoint) || length(checkpoint) != 1L || is.na(checkpoint) ||
      !nzchar(checkpoint)) {
    kandu_abort(sprintf("`checkpoint` must be NULL or the path of a folder, not %s",
                        describe_value(checkpoint)), "checkpoint")
  }
  if (file.exists(checkpoint) && !dir.exists(checkpoint)) {
    kandu_abort(sprintf("`checkpoint` must be a folder, and \"%s\" is a file", checkpoint),
                "checkpoint")
  }
  if (!dir.exists(checkpoint) && !suppressWarnings(dir.create(checkpoint, recursive = TRUE))) {
    kandu_abort(sprintf("`checkpoint` must be a folder that can be created, not \"%s\"",
                        checkpoint), "checkpoint")
  }
  # Before any work: a part fitted and then not saved would be lost.
  if (file.access(checkpoint, 2L) != 0L) {
    kandu_abort(sprintf("`checkpoint` must be a folder this session can write to, and \"%s\" is not",
                        checkpoint), "checkpoint")
  }
  checkpoint
}

# Tells which tasks came from the checkpoint folder.
message_checkpoint <- function(from, n, what, checkpoint) {
  ids <- sort(vapply(from, function(t) as.integer(t$id), integer(1)))
  msg <- sprintf("took %d of %d %ss from the checkpoint \"%s\" (%s%s %s)", length(ids), n,
                 what, checkpoint, what, if (length(ids) == 1L) "" else "s",
                 paste(ids, collapse = ", "))
  kandu_inform(msg, "kandu_message_checkpoint", parts = ids, checkpoint = checkpoint)
}

# Kills the jobs of futures that have not been collected: batchtools
# futures through their registries (the scheduler's scancel, qdel, ...);
# other futures have no portable way to be stopped and are left to end.
# Each job submitted and not known to be done is killed by its batch id.
# batchtools::killJobs() would first ask the scheduler for the running and
# then the queued jobs, and a job that starts between the two questions is
# in neither (a killed job frees the core that a queued one then takes).
# A job that has ended meanwhile is killed in vain, which Slurm's scancel
# takes without complaint. The registry's folder goes too: the future is
# never collected, and its finalizer would otherwise find a job that is
# neither queued nor done, take it for expired and wait for its result
# files (batchtools waits for a slow shared file system) before R can exit.
cancel_futures <- function(futures) {
  regs <- Filter(Negate(is.null), lapply(futures, function(f) {
    if (inherits(f, "BatchtoolsFuture")) f$config$reg
  }))
  for (reg in regs) {
    kill <- reg$cluster.functions$killJob
    st <- reg$status
    if (!is.null(kill) && !is.null(st)) {
      ids <- unique(st$batch.id[!is.na(st$submitted) & is.na(st$done) & !is.na(st$batch.id)])
      for (id in ids) try(suppressMessages(kill(reg, id)), silent = TRUE)
    }
    if (is.character(reg$file.dir)) unlink(reg$file.dir, recursive = TRUE)
  }
  invisible(NULL)
}

# The error for the first failed part, with the number of others that
# failed and where the finished ones are; `not_run` tasks were not started
# (after a worker was lost).
part_failure <- function(failures, n, what, checkpoint, not_run = 0L) {
  f <- failures[[1L]]
  # kandu's own conditions from a part (bad settings, memory) as they are.
  if (inherits(f$error, "kandu_error")) stop(f$error)
  msg <- trimws(conditionMessage(f$error))
  others <- length(failures) - 1L
  finished <- n - length(failures) - not_run
  kept <- if (what == "predict") {
    sprintf("the predictions of the other %d parts finished but are not kept", finished)
  } else if (what != "part") {
    sprintf("the other %d %ss finished but are not kept", finished, what)
  } else if (is.null(checkpoint)) {
    sprintf(paste0("the other %d %ss finished but are not kept: give `checkpoint = ` a folder ",
                   "and a rerun takes the finished %ss from there"), finished, what,
            what)
  } else {
    sprintf(paste0("the %d %ss that finished are saved in the checkpoint \"%s\", from which a ",
                   "rerun with the same data, seed and settings takes them"),
            finished, what, checkpoint)
  }
  noun <- if (what == "predict") "part" else what
  if (not_run > 0L) {
    kept <- sprintf("%s; %d other %s%s %s not started", kept, not_run, noun,
                    if (not_run == 1L) "" else "s", if (not_run == 1L) "was" else "were")
  }
  also <- if (others > 0L) sprintf(" (and %d other %s%s)", others, noun,
                                   if (others == 1L) "" else "s") else ""
  job <- switch(what, part = "part", predict = "the predictions of part", what)
  rows <- if (is.null(f$task$x)) NA_integer_ else nrow(f$task$x)
  id <- if (is.null(f$task$id)) f$index else f$task$id
  killed <- grepl("memory limit|oom-kill|out of memory|OUT_OF_MEMORY", msg, ignore.case = TRUE)
  if (killed) {
    limit <- if (is.numeric(f$limit)) sprintf("%g MB", f$limit) else "(not known)"
    message <- sprintf(paste0("the job of %s %d%s%s was killed by the scheduler for ",
                              "going over its memory limit of %s; kandu asks for %s MB for ",
                              "this job when the plan's resources set no `memory`: raise ",
                              "`memory` there or leave it to kandu; %s"),
                       job, id, if (is.na(rows)) "" else sprintf(" (%d rows)", rows), also,
                       limit, format(f$need), kept)
    class <- c("kandu_error_part_memory", "kandu_error_part_failed")
  } else if (isTRUE(f$lost)) {
    # future starts no new process for a worker that is gone, and every
    # later future sent to it fails the same way, in this call or the next.
    plan <- setdiff(class(future::plan("next")), c("FutureStrategy", "tweaked"))[1L]
    message <- sprintf(paste0("a worker of the future plan (%s) is gone (its R process ended, ",
                              "killed or out of memory, or its connection broke): the future of ",
                              "%s %d%s%s failed: %s; future does not start a lost worker again, ",
                              "so set the plan anew with future::plan() before rerunning; %s"),
                       plan, job, id, if (is.na(rows)) "" else sprintf(" (%d rows)", rows), also,
                       msg, kept)
    class <- c("kandu_error_worker", "kandu_error_part_failed")
  } else {
    message <- sprintf("the future of %s %d%s%s failed: %s; %s", job, id,
                       if (is.na(rows)) "" else sprintf(" (%d rows)", rows), also, msg, kept)
    class <- "kandu_error_part_failed"
  }
  stop(structure(
    class = c(class, "kandu_error", "error", "condition"),
    list(message = message, call = NULL, arg = NULL, part = id, limit = f$limit,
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
      pred[rows] <- fit_expansion(object$parts[[j]], Xs[rows, , drop = FALSE])
    }
    return(pred)
  }
  rows <- lapply(ids, function(j) which(routed == j))
  tasks <- lapply(seq_along(ids), function(i) {
    fit <- object$parts[[ids[i]]]
    list(id = ids[i], x = Xs[rows[[i]], , drop = FALSE],
         model = list(SV = fit$SV, coefs = fit$coefs, b = fit$b, kernel = fit$kernel))
  })
  # As for the fits: one thread per part on several workers unless set.
  threads <- worker_control(object$control, workers)$threads
  memory_mb <- vapply(tasks, function(t) {
    predict_memory_mb(nrow(t$x), length(t$model$coefs), ncol(t$x))
  }, integer(1))
  progress <- progressr::progressor(steps = length(tasks))
  out <- run_on_plan(tasks, "predict_one_part", list(threads = threads, progress = progress),
                     memory_mb = memory_mb, what = "predict")
  for (i in seq_along(ids)) pred[rows[[i]]] <- out[[i]]
  pred
}

# Predicts one part's rows, on a worker (through run_on_plan()).
predict_one_part <- function(task, threads, progress) {
  m <- task$model
  pred <- kernel_expansion(task$x, m$SV, m$coefs, m$b, m$kernel, prediction_threads(threads))
  progress(sprintf("part %d: %d rows predicted", task$id, nrow(task$x)))
  pred
}
