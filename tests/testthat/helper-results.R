# Results without what describes the run rather than the model: clock
# readings, the workers, and the threads and memory of the machine a fit ran
# on, and the call as written; for comparisons to the bit of results
# reached in different ways (plans, schedulers).
without_times <- function(obj) {
  obj$time <- NULL
  obj$workers <- NULL
  obj$storage <- NULL
  obj$part_table$seconds <- NULL
  obj$call <- NULL
  if (!is.null(obj$parts)) {
    obj$parts <- lapply(obj$parts, function(p) {
      p$time <- NULL
      p$storage <- NULL
      p$control$threads <- NULL
      p
    })
  }
  if (!is.null(obj$divide)) {
    obj$divide$time <- NULL
    obj$divide$workers <- NULL
    obj$divide$part_table$seconds <- NULL
  }
  obj
}
