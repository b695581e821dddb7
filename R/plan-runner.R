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
# arguments, the same for every task (sent with each).
run_on_plan <- function(tasks, fun, args) {
  n <- length(tasks)
  results <- vector("list", n)
  if (n == 0L) return(results)
  slots <- plan_workers()
  if (is.na(slots) || slots < 1L) slots <- 1L
  futures <- vector("list", n)
  in_flight <- integer(0)
  launch <- function(i) {
    futures[[i]] <<- future::future(
      plan_worker(task, fun, args),
      globals = list(plan_worker = plan_worker, task = tasks[[i]], fun = fun, args = args),
      packages = character(0), seed = NULL, lazy = FALSE
    )
  }
  next_task <- 1L
  done <- 0L
  while (done < n) {
    while (length(in_flight) < slots && next_task <= n) {
      launch(next_task)
      in_flight <- c(in_flight, next_task)
      next_task <- next_task + 1L
    }
    ready <- in_flight[vapply(futures[in_flight], future::resolved, logical(1))]
    if (length(ready) == 0L) {
      # Waiting here hears interrupts and time limits; no further task is
      # started after one.
      Sys.sleep(0.005)
      next
    }
    for (i in ready) {
      # value() signals a task's error (a memory error, say) here, at once.
      out <- future::value(futures[[i]])
      check_worker(out$worker)
      results[i] <- list(out$value)
      futures[i] <- list(NULL)
      in_flight <- setdiff(in_flight, i)
      done <- done + 1L
    }
  }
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
