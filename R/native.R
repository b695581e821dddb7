# The R layer's calls into native routines that allocate: an allocation
# that fails there, in the native code or in R's allocator, becomes one
# classed condition that names the sizes and what to change.

# .Call(routine, ...) for `what` (words such as "the kernel matrix of N =
# 30000 rows") that needs about `need` bytes (NA when not known), run on
# `threads` threads. An error from a failed allocation becomes
# `kandu_error_memory`, with `advice` (further arguments of
# abort_out_of_memory(): what the caller can change); every other condition
# passes unchanged.
native_call <- function(routine, ..., what, need = NA_real_, threads = 1L, advice = list()) {
  # Garbage that R has not collected yet holds address space (ulimit -v)
  # and cgroup memory that the native code's own allocations cannot reuse:
  # an allocation that failed is tried once more after a collection.
  failed <- FALSE
  value <- tryCatch(.Call(routine, ...), error = function(e) {
    if (!is_allocation_error(e)) stop(e)
    failed <<- TRUE
  })
  if (!failed) return(value)
  invisible(gc(verbose = FALSE))
  withCallingHandlers(
    .Call(routine, ...),
    error = function(e) {
      if (is_allocation_error(e)) {
        do.call(abort_out_of_memory, c(list(what, need, conditionMessage(e), threads), advice))
      }
    })
}

# TRUE for the errors of a failed allocation: native code's tagged message
# (see src/binding/interrupt_poll.h), R's "cannot allocate", the
# "'R_Calloc' could not allocate memory" of R's own C code (rowSums() of a
# large logical matrix, say) and a bare std::bad_alloc.
is_allocation_error <- function(e) {
  msg <- conditionMessage(e)
  startsWith(msg, "kandu: out of memory") ||
    grepl("cannot allocate (vector|memory)", msg) ||
    grepl("could not (re-)?allocate memory", msg) ||
    grepl("std::bad_alloc", msg, fixed = TRUE)
}

# `remedies` are what to change first, before the rows (`rows`: what
# fewer rows means where the allocation was); `arg` is the condition's
# argument unless a thread could not start.
abort_out_of_memory <- function(what, need, native, threads = 1L,
                                remedies = c("a smaller `kernel_memory` (kandu_control())",
                                             "kernel_storage = \"on-demand\""),
                                rows = "fewer rows", arg = "kernel_memory") {
  # What the machine and the process's limits leave, whatever the option
  # says: the option may be why the allocation was tried.
  room <- memory_room(use_option = FALSE)
  # A thread that could not be started: under an address-space limit
  # (ulimit -v) each thread reserves room for its stack and its own
  # allocations, which no kernel budget counts; fewer threads is the cure.
  thread <- grepl("a thread could not be started", native, fixed = TRUE)
  advice <- if (thread) {
    paste0("Use fewer `threads` (kandu_control(threads = ), or options(kandu.threads = )): ",
           "each thread reserves memory of its own, which counts against ",
           "an address-space limit such as ulimit -v")
  } else {
    items <- c(remedies, rows,
               # The threads that did start hold address space of their own
               # (stacks and buffers), which the budget does not count: when
               # the room left once they are gone would hold what failed, they
               # are what the allocation lacked.
               if (threads > 1L && identical(room$source, "address_space") && !is.na(need) &&
                   need <= room$bytes) {
                 sprintf(paste0("fewer `threads` than %d (each reserves address ",
                                "space of its own, which counts against ulimit -v but not ",
                                "against the budget)"), threads)
               })
    last <- length(items)
    if (last > 1L) items[last] <- paste("or", items[last])
    paste0("Use ", paste(items, collapse = ", "))
  }
  msg <- sprintf("%s ran out of memory%s; the room left to this session is %s. %s (%s)",
                 what,
                 if (is.na(need)) "" else sprintf(": it needs about %s", format_bytes(need)),
                 format_room(room), advice, native)
  cnd <- structure(class = c("kandu_error_memory", "kandu_error", "error", "condition"),
                   list(message = msg, call = NULL,
                        arg = if (thread) "threads" else arg, need = need,
                        available = room$bytes, source = room$source))
  stop(cnd)
}

# Evaluates `expr`, in which kandu's own R code allocates (model frames,
# copies of the rows, predictions): R's "cannot allocate vector of size
# ..." there becomes kandu_error_memory for `what`, with `remedies` and
# `rows` as in abort_out_of_memory() and `arg` the argument to change.
# Conditions of kandu (the native calls' own memory errors) pass unchanged.
with_memory_guard <- function(expr, what, remedies = character(0), rows = "fewer rows",
                              arg = NULL) {
  withCallingHandlers(expr, error = function(e) {
    stop_if_allocation(e, what, remedies = remedies, rows = rows, arg = arg)
  })
}

# The same for a handler that catches errors to explain them otherwise (as
# argument errors): an allocation that failed is no bad argument.
stop_if_allocation <- function(e, what, remedies = character(0), rows = "fewer rows",
                               arg = NULL) {
  if (!inherits(e, "kandu_error") && is_allocation_error(e)) {
    abort_out_of_memory(what, NA_real_, conditionMessage(e), remedies = remedies, rows = rows,
                        arg = arg)
  }
  invisible(e)
}
