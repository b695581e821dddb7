# Runs the tasks of kandu_divide() (its parts) and kandu_tune() (its folds
# and widths) through the caller's future plan: as many tasks in flight as
# the plan has workers, results collected as they finish, the first error,
# interrupt or time limit stopping the run at once (no further task is
# started, and the tasks in flight on the plan's workers told to stop),
# and every worker checked for this very version of kandu.

# Runs on a worker. Its environment is the base environment, not kandu's
# namespace, so that a worker without kandu can unserialize it and report
# the missing package instead of failing on the way in; `fun` names the
# function of kandu's namespace that does the task's work. `abandon` is
# the path of the run's abandon flag (see run_watched()), or NULL; a worker
# with another version of kandu, which may not know the flag, runs the
# task unwatched and is then refused by check_worker().
plan_worker <- local(function(task, fun, args, abandon = NULL) {
  host <- Sys.info()[["nodename"]]
  if (!requireNamespace("kandu", quietly = TRUE)) {
    return(list(worker = list(missing = TRUE, host = host, libs = .libPaths())))
  }
  ns <- asNamespace("kandu")
  work <- get(fun, envir = ns)
  watched <- get0("run_watched", envir = ns, mode = "function", inherits = FALSE)
  value <- if (is.null(abandon) || is.null(watched)) {
    do.call(work, c(list(task), args))
  } else {
    watched(abandon, work, task, args)
  }
  list(worker = list(missing = FALSE, host = host, libs = .libPaths(),
                     version = getNamespaceVersion("kandu"), pid = Sys.getpid()),
       value = value)
}, envir = baseenv())

# The values of fun(task, <args>) for every task, in the order of `tasks`.
# `fun` is the name of a function of kandu's namespace; `args` its further
# arguments, the same for every task (sent with each). As many tasks are in
# flight as the plan has workers (all of them on a batch scheduler, whose
# queue holds the rest).
#   memory_mb  on a batchtools plan, the memory each task's job asks for
#              (unless the plan's resources set it)
#   what       what a task is, for job labels and messages ("part", ...)
#   checkpoint a folder: a task whose value is there is not run again, and
#              every value is saved there as it arrives
# A task that fails in this session (a sequential plan: its interrupt, time
# limit or error is the caller's) stops the run at once. A task whose
# future fails elsewhere (a worker, a job the scheduler killed) is reported
# after the others have finished (and been saved), by part_failure(). A
# worker that is gone (its process killed, its connection broken) is not
# started again by future, and a later future could land on it: then no
# further task is started, and those in flight are collected first. When
# the caller stops waiting (an interrupt, a time limit, an error), the
# batch jobs not yet collected are cancelled, the tasks in flight on other
# workers are told to stop (stop_abandoned()); no further task is started.
run_on_plan <- function(tasks, fun, args, memory_mb = NULL, what = "task", checkpoint = NULL) {
  n <- length(tasks)
  results <- vector("list", n)
  if (n == 0L) return(results)
  done <- logical(n)
  keys <- character(n)
  if (!is.null(checkpoint)) {
    # The key leaves out the progress reporter, which is new every call,
    # and the thread count, which changes no bit of a fit (a multi-worker
    # plan sets it to 1).
    settings <- args[setdiff(names(args), "progress")]
    if (!is.null(settings$settings$control)) settings$settings$control$threads <- NULL
    for (i in seq_len(n)) {
      keys[i] <- part_key(tasks[[i]], settings)
      saved <- read_checkpoint(checkpoint_file(checkpoint, tasks[[i]], keys[i]), keys[i], what)
      if (!is.null(saved)) {
        results[i] <- list(saved$value)
        done[i] <- TRUE
      }
    }
    if (any(done)) {
      message_checkpoint(tasks[done], n, what, checkpoint)
      # The tasks taken from the checkpoint are done: the progress counts
      # them, so that its steps add up to all tasks.
      if (is.function(args$progress)) {
        args$progress(sprintf("%d %ss from the checkpoint", sum(done), what), amount = sum(done))
      }
    }
  }
  # The workers of runs stopped before may have finished meanwhile.
  sweep_abandoned()
  batch <- plan_is_batchtools()
  slots <- if (batch) n else plan_workers()
  if (is.na(slots) || slots < 1L) slots <- 1L
  # Batch jobs are killed instead; a task of a sequential plan runs here.
  abandon <- if (!batch && !plan_is_uniprocess()) tempfile("kandu-abandon-")
  futures <- vector("list", n)
  on.exit({
    left <- Filter(Negate(is.null), futures)
    cancel_futures(left)
    stop_abandoned(left, abandon)
  }, add = TRUE)
  launch <- function(i) {
    label <- sprintf("kandu-%s-%s", what, if (is.null(tasks[[i]]$id)) i else tasks[[i]]$id)
    globals <- list(plan_worker = plan_worker, task = tasks[[i]], fun = fun, args = args,
                    abandon = abandon)
    tryCatch(futures[[i]] <<- if (batch) {
      # future() does not pass `resources` on to a batchtools plan; the
      # plan's own function takes them.
      make_future <- future::plan("next")
      make_future(quote(plan_worker(task, fun, args, abandon)), substitute = FALSE,
                  globals = globals, label = label, resources = job_resources(memory_mb[i]))
    } else {
      future::future(quote(plan_worker(task, fun, args, abandon)), substitute = FALSE,
                     globals = globals, packages = character(0), seed = NULL, lazy = FALSE,
                     label = label)
    }, error = function(e) {
      stop_if_time_limit(e)
      # A batch future whose submission failed (the scheduler refused it,
      # or the caller's time limit struck inside the submission, which
      # future.batchtools turns into its own error) is not returned to us,
      # and nobody else would remove its registry from the working folder.
      if (batch) cancel_futures(list(attr(e, "future", exact = TRUE)))
      # A future that cannot be launched because a worker of the plan is
      # gone (future does not start it again) fails as its task.
      if (inherits(e, "FutureError") && !batch) {
        lost <<- TRUE
        failures[[length(failures) + 1L]] <<- list(task = tasks[[i]], index = i, error = e,
                                                   lost = TRUE)
        return(FALSE)
      }
      abort_globals_size(e, what)
    })
  }
  failures <- list()
  # Set once a worker is known to be gone: no further task is started (each
  # could land on it), those in flight elsewhere are collected and saved.
  lost <- FALSE
  # The errors of futures whose worker broke while they ran, by index:
  # resolved() signals them, value() would again.
  broken <- list()
  is_ready <- function(i) {
    tryCatch(future::resolved(futures[[i]]), error = function(e) {
      stop_if_time_limit(e)
      if (!inherits(e, "FutureError") || batch || inherits(futures[[i]], "UniprocessFuture")) stop(e)
      broken[[as.character(i)]] <<- e
      TRUE
    })
  }
  waiting <- which(!done)
  in_flight <- integer(0)
  while (length(waiting) > 0L || length(in_flight) > 0L) {
    while (!lost && length(in_flight) < slots && length(waiting) > 0L) {
      i <- waiting[1L]
      waiting <- waiting[-1L]
      if (!isFALSE(launch(i))) in_flight <- c(in_flight, i)
    }
    if (lost) waiting <- integer(0)
    if (length(in_flight) == 0L) break
    ready <- in_flight[vapply(in_flight, is_ready, logical(1))]
    if (length(ready) == 0L) {
      # Waiting here hears interrupts and time limits, and, when this run
      # is itself a task on a worker, its caller's abandoning it.
      stop_if_abandoned()
      Sys.sleep(if (batch) 0.2 else 0.005)
      next
    }
    for (i in ready) {
      f <- futures[[i]]
      futures[i] <- list(NULL)
      in_flight <- setdiff(in_flight, i)
      # A future evaluated in this session signals its error here, at once.
      if (inherits(f, "UniprocessFuture")) {
        out <- future::value(f)
      } else {
        out <- broken[[as.character(i)]]
        if (is.null(out)) {
          out <- tryCatch(future::value(f), error = function(e) {
            stop_if_time_limit(e)
            e
          })
        }
        if (inherits(out, "error")) {
          # A future error of a worker's future (not a job's): the worker
          # died or its connection broke.
          gone <- !batch && inherits(out, "FutureError")
          if (gone) lost <- TRUE
          failures[[length(failures) + 1L]] <- list(task = tasks[[i]], index = i, error = out,
                                                    limit = if (batch) job_resources(memory_mb[i])$memory,
                                                    need = if (is.null(memory_mb)) NA else memory_mb[i],
                                                    lost = gone)
          next
        }
      }
      check_worker(out$worker)
      results[i] <- list(out$value)
      done[i] <- TRUE
      if (!is.null(checkpoint)) {
        write_checkpoint(out$value, checkpoint_file(checkpoint, tasks[[i]], keys[i]), keys[i])
      }
    }
  }
  if (length(failures) > 0L) {
    part_failure(failures, n, what, checkpoint, not_run = n - sum(done) - length(failures))
  }
  results
}

# The caller's time limit (setTimeLimit()) strikes in this session, often
# while future talks to a worker (sending a task's globals, polling, taking
# a value): future then reports it as a failure of that future, its worker
# lost, with R's words for the limit in its message. It is the caller's
# stopping, as an interrupt is: it goes on as the time limit's own error, so
# that no further task is waited for and the tasks in flight are abandoned
# (run_on_plan()'s exit). A task's own errors come from its worker and say
# nothing of this session's limits.
stop_if_time_limit <- function(e) {
  limits <- gettext(c("reached elapsed time limit", "reached CPU time limit"), domain = "R")
  hit <- limits[vapply(limits, grepl, logical(1), x = conditionMessage(e), fixed = TRUE)]
  if (length(hit) > 0L) stop(hit[1L], call. = FALSE)
  invisible()
}

# future refuses to create a future whose globals (the task with its rows,
# and the run's settings) are larger than options(future.globals.maxSize),
# on every plan, with an unclassed error; that one is said as an error of
# the option, any other error of future() passes on as it is.
abort_globals_size <- function(e, what) {
  if (!grepl("future.globals.maxSize", conditionMessage(e), fixed = TRUE)) stop(e)
  kandu_abort(sprintf(paste0("options(future.globals.maxSize) (%s bytes) is too small for the ",
                             "data each %s of this run sends to its future: %s. Raise it above ",
                             "that size, e.g. options(future.globals.maxSize = +Inf)"),
                      format(getOption("future.globals.maxSize", 500 * 1024^2), scientific = FALSE),
                      if (what == "predict") "part's prediction" else what, conditionMessage(e)),
              "future.globals.maxSize", parent = e)
}

# Stopping the tasks of a run that its caller abandoned. Futures have no
# portable way to be stopped, so the caller creates the run's abandon flag,
# a file under its tempdir() whose path each task carries, and a task on a
# worker that can see it (a local worker: multisession, multicore, or a
# cluster node on this host) stops at its next look, leaving the worker
# free for the plan's next future. A worker on another host cannot see the
# flag and runs its task to the end, as it would without one.

# The abandon flags this process watches: those of the tasks it runs for
# another session (several when such a task runs a plan of its own).
abandon_watch <- new.env(parent = emptyenv())
abandon_watch$flags <- character(0)

# Seconds between a running fit's looks at the flags.
abandon_poll_interval <- 0.1

# Seconds the caller waits for its abandoned tasks to stop before it goes
# on; a task still running then (on a remote worker, or in native work
# that does not look, such as one kernel matrix) has its flag removed by a
# later run's sweep_abandoned().
abandon_wait <- 1

# Runs the task on a worker, watching the flag `abandon`: when the caller
# has created it, the task stops at its next look (stop_if_abandoned())
# and its value is NULL, which nobody collects.
run_watched <- function(abandon, work, task, args) {
  old <- abandon_watch$flags
  abandon_watch$flags <- c(old, abandon)
  on.exit(abandon_watch$flags <- old, add = TRUE)
  tryCatch(do.call(work, c(list(task), args)), kandu_abandoned = function(cnd) NULL)
}

# Stops the task this process runs when its caller has abandoned it: a
# condition of class `kandu_abandoned`, not an error, so that no handler of
# errors on the way takes it for a failure; it unwinds through native code
# as an interrupt does. Looks at the file system only while watching.
stop_if_abandoned <- function() {
  flags <- abandon_watch$flags
  if (length(flags) > 0L && any(file.exists(flags))) {
    signalCondition(structure(class = c("kandu_abandoned", "condition"),
                              list(message = "the caller stopped waiting for this task",
                                   call = NULL)))
  }
  invisible()
}

# The progress callback and its interval for a fit's native monitor
# (`report` the fit's own callback or NULL, called every `interval`
# seconds). A fit on a watching worker gets a callback every
# abandon_poll_interval seconds, which looks at the flags and passes on
# to `report` at its own interval; the callback changes nothing in the fit.
watched_progress <- function(report, interval) {
  if (length(abandon_watch$flags) == 0L) {
    return(list(progress = report, progress_interval = interval))
  }
  last <- proc.time()[["elapsed"]]
  callback <- function(p) {
    stop_if_abandoned()
    now <- proc.time()[["elapsed"]]
    if (!is.null(report) && now - last >= interval) {
      last <<- now
      report(p)
    }
    invisible(NULL)
  }
  list(progress = callback, progress_interval = min(interval, abandon_poll_interval))
}

# Runs abandoned by their callers whose tasks may still be running: for
# each abandon flag (the names), the futures that were in flight.
abandoned_runs <- new.env(parent = emptyenv())

# Called as run_on_plan() ends, with the futures not collected: creates the
# run's flag when any of them runs on a worker, and waits up to
# abandon_wait seconds for them to stop.
stop_abandoned <- function(futures, abandon) {
  futures <- Filter(function(f) !inherits(f, c("UniprocessFuture", "BatchtoolsFuture")), futures)
  if (is.null(abandon) || length(futures) == 0L) return(invisible())
  if (!isTRUE(suppressWarnings(file.create(abandon)))) return(invisible())
  # Registered before the wait, which a second interrupt may cut short.
  assign(abandon, futures, envir = abandoned_runs)
  sweep_abandoned(abandon_wait)
}

# Collects the abandoned futures that have stopped, dropping their values
# (nothing of them is relayed: they are no failure of any call), and
# removes the flag of each run whose futures have all stopped; waits up to
# `wait` seconds for the rest.
sweep_abandoned <- function(wait = 0) {
  deadline <- proc.time()[["elapsed"]] + wait
  repeat {
    for (flag in ls(abandoned_runs, all.names = TRUE)) {
      futures <- get(flag, envir = abandoned_runs)
      ended <- vapply(futures, future_ended, logical(1))
      if (all(ended)) {
        unlink(flag)
        rm(list = flag, envir = abandoned_runs)
      } else {
        assign(flag, futures[!ended], envir = abandoned_runs)
      }
    }
    if (length(ls(abandoned_runs, all.names = TRUE)) == 0L ||
        proc.time()[["elapsed"]] >= deadline) break
    Sys.sleep(0.01)
  }
  invisible()
}

# TRUE when an abandoned future has ended, its value then collected (which
# frees its worker for the plan); one whose worker or plan is gone counts
# as ended.
future_ended <- function(f) {
  ended <- tryCatch(future::resolved(f), error = function(e) TRUE)
  if (ended) try(future::value(f, stdout = FALSE, signal = FALSE), silent = TRUE)
  ended
}

# A worker must have loaded this very version of kandu: another version
# might fit differently.
check_worker <- function(worker) {
  here <- getNamespaceVersion("kandu")
  if (isTRUE(worker$missing)) {
    kandu_abort(sprintf(paste0("the workers of the future plan must have kandu installed: ",
                               "it is missing on host \"%s\" (library paths %s); install kandu %s ",
                               "there, e.g. with R CMD INSTALL into one of those paths, or ",
                               "choose a plan whose workers have it"),
                        worker$host, paste0("\"", worker$libs, "\"", collapse = ", "), here),
                class = "kandu_error_worker", host = worker$host)
  }
  if (!identical(worker$version, here)) {
    kandu_abort(sprintf(paste0("the workers of the future plan must run the same kandu as this ",
                               "session (%s), but host \"%s\" has %s; install kandu %s there"),
                        here, worker$host, worker$version, here),
                class = "kandu_error_worker", host = worker$host)
  }
  invisible(worker)
}

# The control of fits that run side by side on `workers` workers: one
# thread each unless `threads` is set, since workers of some plans (cluster)
# see every core, and fits that each spin up all of them would fight over
# the cores.
worker_control <- function(control, workers) {
  if (is.null(control$threads) && isTRUE(workers > 1L)) control$threads <- 1L
  control
}

# TRUE when the caller's plan evaluates its futures in this session.
plan_is_uniprocess <- function() inherits(future::plan("next"), "uniprocess")

# The number of workers of the caller's plan.
plan_workers <- function() as.integer(min(future::nbrOfWorkers(), .Machine$integer.max))
