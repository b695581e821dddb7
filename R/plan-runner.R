# Runs the tasks of kandu_divide() (its parts) and kandu_tune() (its folds
# and widths) through the caller's future plan: as many tasks in flight as
# the plan has workers, results collected as they finish, the first error,
# interrupt or time limit stopping the run at once (no further task is
# started), and every worker checked for this very version of kandu.

# Runs on a worker. Its environment is the base environment, not kandu's
# namespace, so that a worker without kandu can unserialize it and report
# the missing package instead of failing on the way in; `fun` names the
# function of kandu's namespace that does the task's work.
plan_worker <- local(function(task, fun, args) {
  host <- Sys.info()[["nodename"]]
  if (!requireNamespace("kandu", quietly = TRUE)) {
    return(list(worker = list(missing = TRUE, host = host, libs = .libPaths())))
  }
  work <- get(fun, envir = asNamespace("kandu"))
  value <- do.call(work, c(list(task), args))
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
# after the others have finished (and been saved), by part_failure(). When
# the caller stops waiting (an interrupt, a time limit, an error), the
# batch jobs not yet collected are cancelled; no further task is started.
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
  batch <- plan_is_batchtools()
  slots <- if (batch) n else plan_workers()
  if (is.na(slots) || slots < 1L) slots <- 1L
  futures <- vector("list", n)
  on.exit(cancel_futures(Filter(Negate(is.null), futures)), add = TRUE)
  launch <- function(i) {
    label <- sprintf("kandu-%s-%s", what, if (is.null(tasks[[i]]$id)) i else tasks[[i]]$id)
    globals <- list(plan_worker = plan_worker, task = tasks[[i]], fun = fun, args = args)
    futures[[i]] <<- if (batch) {
      # future() does not pass `resources` on to a batchtools plan; the
      # plan's own function takes them.
      make_future <- future::plan("next")
      make_future(quote(plan_worker(task, fun, args)), substitute = FALSE, globals = globals,
                  label = label, resources = job_resources(memory_mb[i]))
    } else {
      future::future(quote(plan_worker(task, fun, args)), substitute = FALSE, globals = globals,
                     packages = character(0), seed = NULL, lazy = FALSE, label = label)
    }
  }
  failures <- list()
  waiting <- which(!done)
  in_flight <- integer(0)
  while (length(waiting) > 0L || length(in_flight) > 0L) {
    while (length(in_flight) < slots && length(waiting) > 0L) {
      launch(waiting[1L])
      in_flight <- c(in_flight, waiting[1L])
      waiting <- waiting[-1L]
    }
    ready <- in_flight[vapply(futures[in_flight], future::resolved, logical(1))]
    if (length(ready) == 0L) {
      # Waiting here hears interrupts and time limits.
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
        out <- tryCatch(future::value(f), error = function(e) e)
        if (inherits(out, "error")) {
          failures[[length(failures) + 1L]] <- list(task = tasks[[i]], index = i, error = out,
                                                    limit = if (batch) job_resources(memory_mb[i])$memory,
                                                    need = if (is.null(memory_mb)) NA else memory_mb[i])
          next
        }
      }
      check_worker(out$worker)
      results[i] <- list(out$value)
      if (!is.null(checkpoint)) {
        write_checkpoint(out$value, checkpoint_file(checkpoint, tasks[[i]], keys[i]), keys[i])
      }
    }
  }
  if (length(failures) > 0L) part_failure(failures, n, what, checkpoint)
  results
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

# The number of workers of the caller's plan.
plan_workers <- function() as.integer(min(future::nbrOfWorkers(), .Machine$integer.max))
