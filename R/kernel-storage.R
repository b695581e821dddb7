# Where a fit keeps its kernel matrix (dense in memory, or columns computed
# on demand into a cache), how many threads it uses, and the fit entry that
# polls for interrupts and reports progress.

#' How kandu stores the kernel matrix, and its threads
#'
#' A fit reads the N x N kernel matrix of its training rows. [kandu()]
#' keeps it in one of two ways, chosen per fit:
#'
#' \describe{
#'   \item{dense}{the whole matrix in memory, 8 N^2 bytes (3.2 GB at
#'     N = 20000, 14.9 GB at 43152), computed once before the solver runs.}
#'   \item{on demand}{the solver computes the kernel columns it needs from
#'     the training rows, with the package's own kernel code, and keeps them
#'     in a cache of at most `kernel_memory` bytes, dropping the least
#'     recently used column when it is full. Every kernel value equals the
#'     dense matrix's to the bit, so the fit is the same as the dense fit:
#'     every coefficient, the intercept, the passes and the traces (when the
#'     kernel values are finite; for the pair solver with the reference BLAS
#'     that R ships: with another BLAS its dense path follows that BLAS's
#'     order of summation, and the two can differ in the last bits. The
#'     working-set solver sums its products in the reference order on
#'     either path, whatever the BLAS.)}
#' }
#'
#' `kernel_memory` is the memory a fit may add to the session: its kernel
#' matrix or cache, and its own vectors besides (the training rows packed
#' for the kernel code, the solver's per-sample vectors, the result: at most
#' 24 N p + 256 N bytes, and one byte per allowed pass). With
#' `kernel_storage = "auto"` (the default) a fit is dense when 8 N^2 bytes
#' and its own vectors fit in `kernel_memory`, and on demand otherwise, with
#' a cache that fills the rest of `kernel_memory`. The default budget is
#' half the memory the session may still take when the fit starts: on Linux
#' the smallest of the machine's free memory (`MemAvailable` of
#' `/proc/meminfo`), the room under the memory limit of the process's
#' cgroup (a container's or a batch job's, such as Slurm's) and the room
#' under its address-space and data-size limits (`ulimit -v`, `ulimit -d`).
#' `options(kandu.memory_limit = )` (bytes, or a size such as `"8 GB"`)
#' overrides what the machine reports, and 4 GiB is used where it reports
#' nothing. An allocation that fails all the same stops the fit with an
#' error of class `kandu_error_memory` (see [kandu_conditions]). A budget
#' too small for even the 8 columns of a fit on demand is refused before
#' the fit, with the `kernel_memory` (or the limit) that would hold them.
#' Under an address-space limit (`ulimit -v`) every thread besides the
#' caller's reserves address space of its own whether or not it uses it:
#' its stack (`ulimit -s` when the process started, 8 MiB by default) and,
#' with glibc, the 64 MiB of the malloc arena it takes unless a free one
#' exists (a cgroup's memory limit barely sees either). The planner counts
#' them beside the fit's own needs (its kernel matrix or cache and its
#' vectors; for [kernel_matrix()] the matrix, for [predict.kandu()] a
#' block of predictions): the default number of threads becomes as many as
#' fit (at least 1; the fit's `storage$threads` tells how many ran), and a
#' number given by `threads` or `options(kandu.threads)` that does not fit,
#' where one thread would, is refused before any work with an error of
#' class `kandu_error_memory` whose `arg` is `"threads"` and that says how
#' many fit. A thread that cannot start all the same stops the fit with a
#' `kandu_error_memory` naming `threads`, and an allocation that fails while
#' several threads hold their share, though the room left once they are
#' gone would hold it, names fewer `threads` among its remedies.
#'
#' Threads split the kernel matrix of a dense fit, [kernel_matrix()] and
#' [predict.kandu()], the two sweeps over the samples that each pass of the
#' solver makes (from 6144 rows on), and, on demand, each missing column and
#' the full products over the coefficients. Results do not depend on the
#' number of threads, to the bit. While a fit runs, its threads wait for the
#' next pass's work by spinning for a few microseconds, so a fit keeps every
#' thread it was given busy.
#' The default is `getOption("kandu.threads")`, otherwise every core
#' [parallelly::availableCores()] allows (which respects the CPU affinity,
#' cgroups, `mc.cores` and the limits of the job scheduler, and is 1 inside
#' the workers of a `multisession` or `multicore` plan, but not on those of
#' a `cluster` plan, which see every core of their host: give `threads`
#' to fits of your own there); under `R CMD check`
#' (`_R_CHECK_LIMIT_CORES_`) at most 2; under `ulimit -v`, those whose
#' reservations fit (see above). The fits that [kandu_tune()] and
#' [kandu_divide()] run side by side on a plan of several workers take one
#' thread each unless `threads` is given.
#'
#' A long fit can be interrupted (Ctrl-C, or an R interrupt; also
#' [setTimeLimit()]): it stops within a few hundredths of a second
#' between passes or blocks of work, its threads and memory are released,
#' and the session goes on. It reports progress through \pkg{progressr}
#' (see [progressr::handlers()]) and, with `kandu_control(verbose = TRUE)`,
#' in messages.
#'
#' @name kandu_storage
#' @seealso [kandu_control()] for `kernel_storage`, `kernel_memory`,
#'   `threads` and `verbose`; [print.kandu()] shows which path a fit took.
#' @examples
#' d <- data.frame(x1 = runif(200), x2 = runif(200))
#' d$y <- exp(1 + d$x1 - d$x2)
#' # 250 kB: the fit's own vectors (139 KiB, most of it one byte per
#' # allowed pass) and a cache of 67 of the 200 kernel columns
#' fit <- kandu(y ~ x1 + x2, data = d,
#'              control = kandu_control(kernel_memory = "250 kB"))
#' fit$storage
#' dense <- kandu(y ~ x1 + x2, data = d)
#' identical(fit$alpha, dense$alpha)
NULL

# Bytes of a kernel memory budget: a positive number of bytes, or a string
# such as "4 GB", "500MiB" or "2e9" (decimal and binary units).
parse_bytes <- function(x, arg) {
  bad <- function() {
    kandu_abort(sprintf(paste0("`%s` must be a positive number of bytes or a size such as ",
                               "\"4 GB\", not %s"), arg, describe_value(x)), arg)
  }
  if (is.character(x) && length(x) == 1L && !is.na(x)) {
    m <- regmatches(x, regexec(paste0("^\\s*((?:[0-9]+\\.?[0-9]*|\\.[0-9]+)(?:[eE][+-]?[0-9]+)?)",
                                      "\\s*([KMGT]?i?B|bytes?)?\\s*$"), x,
                               ignore.case = TRUE, perl = TRUE))[[1L]]
    if (length(m) == 0L) bad()
    value <- suppressWarnings(as.numeric(m[2L]))
    unit <- toupper(m[3L])
    if (!nzchar(unit)) unit <- "B"
    scale <- switch(unit, B = , BYTE = , BYTES = 1,
                    KB = 1e3, MB = 1e6, GB = 1e9, TB = 1e12,
                    KIB = 1024, MIB = 1024^2, GIB = 1024^3, TIB = 1024^4)
    x <- value * scale
  }
  if (!is_number(x) || !is.finite(x) || x <= 0) bad()
  as.double(x)
}

# The share of the available memory a fit may take by default.
default_memory_share <- 0.5

# The default kernel memory budget, in bytes.
default_kernel_memory <- function() {
  room <- memory_room()$bytes
  if (is.na(room)) 4 * 1024^3 else default_memory_share * room
}

# TRUE when R CMD check asks packages to use at most 2 cores.
check_limits_cores <- function() {
  v <- Sys.getenv("_R_CHECK_LIMIT_CORES_", "")
  nzchar(v) && !tolower(v) %in% c("false", "0", "no")
}

# The number of threads of a fit: `threads` (from kandu_control(), NULL for
# the default), else getOption("kandu.threads"), else every available core;
# at most 2 under R CMD check.
resolve_threads <- function(threads = NULL) {
  if (is.null(threads)) {
    opt <- getOption("kandu.threads")
    threads <- if (!is.null(opt)) check_threads(opt, "kandu.threads") else available_cores()
  }
  if (check_limits_cores()) threads <- min(threads, 2L)
  max(1L, as.integer(threads))
}

# parallelly::availableCores(), which reads the cgroups and the scheduler's
# settings (some 20 ms), looked up again only when one of the settings it
# follows changes: every option of its own (parallelly.availableCores.*, and
# the future.* names it still reads), mc.cores, and the environment
# variables of R, parallelly and the job schedulers it reads. A setting left
# out here would keep a count it no longer allows.
available_cores <- function() {
  opts <- options()
  opts <- opts[grep("^(parallelly|future)\\.availableCores\\.|^mc\\.cores$", names(opts))]
  env <- Sys.getenv()
  env <- env[grep(paste0("^(R_PARALLELLY_|R_FUTURE_|SLURM_|PBS_|PJM_|LSB_|BIOCPARALLEL_)|",
                         "^(NCPUS|NSLOTS|MC_CORES|_R_CHECK_LIMIT_CORES_|IS_BIOC_BUILD_MACHINE|",
                         "BBS_HOME)$"), names(env))]
  key <- paste(c(names(opts), vapply(opts, deparse1, ""), names(env), env), collapse = "\r")
  if (!identical(cores_seen$key, key)) {
    cores_seen$cores <- as.integer(parallelly::availableCores())
    cores_seen$key <- key
  }
  cores_seen$cores
}
cores_seen <- new.env(parent = emptyenv())

check_threads <- function(threads, arg = "threads") {
  if (!is_whole(threads) || threads < 1 || threads > 1024) {
    kandu_abort(sprintf("`%s` must be a whole number of threads in 1 ... 1024, not %s",
                        arg, describe_value(threads)), arg)
  }
  as.integer(threads)
}

# The address space one more thread of a pool reserves (see
# src/memory/memory_room.h): `stack` (its stack and guard page: RLIMIT_STACK
# at the start of the process, 8 MiB by default), `arena` (the 64 MiB that
# glibc's malloc reserves for each new arena of a thread that allocates)
# and `free_arenas` (arenas no live thread holds, which new threads take
# first). Measured here with glibc 2.36 on x86_64, VmSize before and after
# starting idle threads that each allocate a little: 8 MiB + 4 KiB + 64 MiB
# for each.
thread_reservation <- function(proc_root = "/proc") {
  .Call(`_kandu_thread_reservation_cpp`, proc_root)
}

# The threads of a job that takes `need` bytes of address space besides
# its threads (a fit's kernel matrix or cache and its own vectors, a kernel
# matrix, a block of predictions): `threads` as kandu_control() has it
# (NULL for the default) resolved by resolve_threads(). Under an
# address-space limit (ulimit -v) every thread but the caller's reserves
# thread_reservation(), which counts against the limit (and barely against
# a cgroup's memory): the default count is cut to the threads that fit
# with `need` (at least 1); a count the caller gave (`threads`, or
# options(kandu.threads)) that does not fit, where one thread would, is
# refused before any work. The thread count never changes a result.
plan_threads <- function(threads = NULL, need = 0) {
  given <- !is.null(threads) || !is.null(getOption("kandu.threads"))
  threads <- resolve_threads(threads)
  if (threads <= 1L) return(threads)
  room <- memory_sources()[["address_space"]]
  if (is.na(room)) return(threads)
  res <- thread_reservation()
  left <- room - need
  # Workers whose reservations fit in `left`: the first free_arenas of
  # them need a stack only.
  per <- res[["stack"]] + res[["arena"]]
  free <- res[["free_arenas"]]
  workers <- if (left < free * res[["stack"]]) floor(max(0, left) / res[["stack"]]) else
    free + floor((left - free * res[["stack"]]) / per)
  fit <- as.integer(min(threads, 1 + workers))
  if (fit >= threads) return(threads)
  if (!given) return(fit)
  # Where one thread would not hold the job either, fewer threads is not
  # the remedy: the job's own refusals and errors say what is.
  if (left < 0) return(threads)
  reserve <- (threads - 1) * res[["stack"]] + max(0, threads - 1 - free) * res[["arena"]]
  kandu_abort(sprintf(paste0("`threads` = %d would reserve %s of address space (each thread ",
                             "besides the caller's: its stack of %s and up to %s for its ",
                             "malloc arena) beside the %s this work needs, but %s leaves %s. ",
                             "Use fewer `threads`: at most %d fit%s (kandu_control(threads = %d) ",
                             "or options(kandu.threads = %d)), or raise the limit"),
                      threads, format_bytes(reserve), format_bytes(res[["stack"]]),
                      format_bytes(res[["arena"]]), format_bytes(max(0, need)),
                      memory_source_labels[["address_space"]], format_bytes(room), fit,
                      if (fit == 1L) "s" else "", fit, fit),
              "threads", class = "kandu_error_memory", need = need + reserve,
              available = room, fit = fit)
}

# ---- the memory planner ----------------------------------------------------
#
# Every decision about memory is made here, before any work starts: where a
# fit keeps its kernel (plan_storage()), whether a kernel matrix of m x n
# values can be made at all (plan_matrix()), and the budget both start from.

# The kernel memory a fit may use: `kernel_memory` of its control when
# given, otherwise the default share of the memory the process can still
# take (available_memory()); divided among `workers` fits alive at once.
memory_budget <- function(control, workers = 1L) {
  budget <- if (is.null(control$kernel_memory)) default_kernel_memory() else
    control$kernel_memory
  budget / max(1L, workers)
}

# Refuses a matrix of m x n doubles that R cannot index.
check_indexable <- function(m, n = m) {
  if (as.double(m) * as.double(n) > 2^52) {
    what <- if (m == n) sprintf("N = %.0f rows", m) else sprintf("%.0f x %.0f rows", m, n)
    kandu_abort(sprintf(paste0("the kernel matrix of %s would need %s (8 bytes per entry), ",
                               "more than R can index"),
                        what, format_bytes(8 * as.double(m) * as.double(n))),
                class = "kandu_error_memory")
  }
}

# Refuses a kernel matrix of m x n doubles that R cannot index or that would
# not fit in the memory available, before anything is allocated (for
# kernel_matrix() and its callers).
plan_matrix <- function(m, n = m) {
  check_indexable(m, n)
  need <- 8 * as.double(m) * as.double(n)
  room <- memory_room()
  avail <- room$bytes
  if (!is.na(avail) && need > avail) {
    what <- if (m == n) sprintf("N = %.0f rows", m) else sprintf("%.0f x %.0f rows", m, n)
    kandu_abort(sprintf(paste0("the kernel matrix of %s needs %s (8 bytes per entry) ",
                               "but only %s of memory is available (under %s); give %s%s"),
                        what, format_bytes(need), format_bytes(avail),
                        memory_source_labels[[room$source]], kernel_matrix_advice$rows,
                        if (room$source == "option") {
                          ", or raise options(kandu.memory_limit) if that much is free"
                        } else ""),
                kernel_matrix_advice$arg, class = "kandu_error_memory", need = need,
                available = avail)
  }
  invisible(need)
}

# Where the kernel of n training rows with p features goes, decided (and
# refused, with classed errors) before any work starts: a list with `path`
# ("dense" or "on-demand"), `budget` (bytes), `dense_bytes`, `columns` (the
# cache's capacity on demand) and `threads`. `workers` fits of this size
# are alive at once and share the memory; `held_out` rows have their kernel
# against these rows kept in memory beside a dense matrix (the tuner's
# held-out rows; on demand they are scored in blocks instead).
plan_storage <- function(n, p, control, workers = 1L, held_out = 0) {
  n <- as.double(n)
  dense_bytes <- 8 * n^2
  held_bytes <- 8 * as.double(held_out) * n
  column_bytes <- 8 * n
  own <- fit_own_bytes(n, p, control$max_iter, isTRUE(control$trace), control)
  given <- !is.null(control$kernel_memory)
  budget <- memory_budget(control, workers)
  storage <- control$kernel_storage
  if (is.null(storage)) storage <- "auto"
  what <- sprintf("N = %.0f rows", n)
  path <- switch(storage,
    auto = if (dense_bytes + held_bytes + own <= budget) "dense" else "on-demand",
    storage)
  if (path == "dense") {
    check_indexable(n, n)
    check_indexable(held_out, n)
    # A forced dense fit may use the memory there is, not only the share
    # the automatic choice leaves it.
    avail <- available_memory()
    room <- if (given) budget - own else avail / max(1L, workers)
    need <- dense_bytes + held_bytes
    if (!is.na(room) && need > room) {
      kandu_abort(sprintf(paste0("the dense kernel matrix of %s needs %s (8 N^2 bytes)%s but %s; ",
                                 "use kernel_storage = \"on-demand\" or \"auto\"%s"),
                          what, format_bytes(dense_bytes),
                          if (held_bytes > 0) sprintf(" and its held-out kernel %s",
                                                      format_bytes(held_bytes)) else "",
                          if (given) {
                            sprintf("`kernel_memory` leaves %s for it", format_bytes(max(0, room)))
                          } else {
                            sprintf("the memory available is %s%s", format_bytes(avail),
                                    if (workers > 1L) sprintf(" for %d workers", workers) else "")
                          },
                          if (workers > 1L) ", fewer workers, or a subsample of the rows" else ""),
                  "kernel_memory", class = "kandu_error_memory",
                  need = need, available = avail, workers = workers)
    }
    return(list(path = "dense", budget = budget, dense_bytes = dense_bytes,
                columns = n, threads = plan_threads(control$threads, need + own)))
  }
  # The columns the solver keeps pinned, as the native cache counts them.
  needed <- fit_footprint(n, p, control$max_iter, isTRUE(control$trace))[["pinned_columns"]]
  columns <- min(n, max(0, floor((budget - own) / column_bytes)))
  if (columns < needed && !given) {
    # The room is read from the process's size, which counts the garbage R
    # has not collected yet: collect it before refusing the default budget.
    invisible(gc(verbose = FALSE))
    budget <- memory_budget(control, workers)
    columns <- min(n, max(0, floor((budget - own) / column_bytes)))
  }
  if (columns < needed) {
    # The solver keeps a record of every pass it may make (and with a trace,
    # its history): a cap raised far above the default can take more than
    # the budget by itself, and then the cap, not the budget or the rows,
    # is what to change.
    trace <- isTRUE(control$trace)
    default_iter <- resolve_max_iter(NULL, n)
    holds <- function(max_iter, trace) {
      fit_own_bytes(n, p, max_iter, trace, control) + needed * column_bytes <= budget
    }
    remedies <- c(
      if (control$max_iter > default_iter && holds(default_iter, trace)) {
        sprintf(paste0("a smaller `max_iter` in kandu_control() (the default, ",
                       "max(100000, 50 N), is %.0f here)"), as.double(default_iter))
      },
      if (trace && holds(control$max_iter, FALSE)) "trace = FALSE")
    by_passes <- length(remedies) > 0L
    advice <- if (by_passes) {
      sprintf("; %s of it is the solver's record of up to `max_iter` = %.0f passes%s: give %s",
              format_bytes(own - fit_own_bytes(n, p, 1L, trace, control)),
              as.double(control$max_iter), if (trace) " with their trace" else "",
              paste(remedies, collapse = " or "))
    } else {
      budget_advice((own + needed * column_bytes) * max(1L, workers), given, workers)
    }
    kandu_abort(sprintf(paste0("a kernel memory budget of %s holds %.0f kernel columns of %s ",
                               "besides the fit's own %s; a fit on demand needs at least %.0f ",
                               "(%s)%s"),
                        format_bytes(budget), columns, what, format_bytes(own), needed,
                        format_bytes(needed * column_bytes), advice),
                if (by_passes) "max_iter" else "kernel_memory", class = "kandu_error_memory")
  }
  cache_bytes <- columns * column_bytes
  avail <- available_memory()
  if (given && !is.na(avail) && cache_bytes > avail) {
    kandu_abort(sprintf(paste0("`kernel_memory` (%s) asks for a cache of %s but only %s of ",
                               "memory is available"), format_bytes(budget * workers),
                        format_bytes(cache_bytes), format_bytes(avail)),
                "kernel_memory", class = "kandu_error_memory")
  }
  list(path = "on-demand", budget = budget, dense_bytes = dense_bytes, columns = columns,
       threads = plan_threads(control$threads, cache_bytes + own))
}

# What to change when a budget holds too few kernel columns: `total` is the
# `kernel_memory` the fits need (the budget is that divided among the
# `workers`), `given` whether the caller set `kernel_memory`; otherwise the
# budget is the default share of options(kandu.memory_limit) or of the
# memory the machine reports.
budget_advice <- function(total, given, workers = 1L) {
  fewer <- if (workers > 1L) sprintf(", or fewer workers than %d", workers) else ""
  if (given) {
    return(sprintf("; give `kernel_memory` of at least %s in kandu_control()%s",
                   format_bytes(total, up = TRUE), fewer))
  }
  if (!is.null(getOption("kandu.memory_limit"))) {
    return(sprintf(paste0("; raise options(kandu.memory_limit) to at least %s (a fit takes ",
                          "%.0f%% of it by default) or give `kernel_memory` of at least %s in ",
                          "kandu_control()%s"),
                   format_bytes(total / default_memory_share, up = TRUE), 100 * default_memory_share,
                   format_bytes(total, up = TRUE), fewer))
  }
  sprintf(paste0("; the default budget is %.0f%% of the memory this session may still take, ",
                 "%s: give `kernel_memory` of at least %s in kandu_control() if that much is ",
                 "free%s, or fewer rows"),
          100 * default_memory_share, format_room(memory_room(use_option = FALSE)),
          format_bytes(total, up = TRUE), fewer)
}


# The plan of a fit on the caller's kernel matrix, read in place.
plan_precomputed <- function(n, control) {
  list(path = "dense", budget = NA_real_, dense_bytes = 8 * as.double(n)^2, columns = n,
       threads = plan_threads(control$threads, fit_own_bytes(n, 0, control$max_iter,
                                                            isTRUE(control$trace), control)))
}

# Bytes a fit of n rows and p features adds besides its kernel matrix or
# cache, at most, counted by the native code from its buffers (the packed
# features, the solver's per-sample vectors and per-pass records, the
# product's and the cache's bookkeeping, the result, and the working-set
# solver's lists and block when `control` has it run on n rows): see
# fit_footprint().
fit_own_bytes <- function(n, p, max_iter, trace, control = NULL) {
  fit_footprint(n, p, max_iter, trace, solver = resolve_solver(control$solver, n),
                set_size = control$working_set_size)[["own_bytes"]]
}

# The solver on `data` (the kernel matrix for plan$path "dense", the
# training features for "on-demand"), through the entry that polls for
# interrupts and reports progress. The result list of the native fit plus
# `f` (the final product; fitted values are f + b), `storage`, `threads`
# and `cache`. `progress = FALSE` leaves out the progress reports.
# `symmetric`: the dense matrix is symmetric to the bit (kandu computed it
# from one set of rows), which the working-set solver's gathers use.
run_fit_source <- function(data, y, C, eps, control, plan, kernel = NULL, weights = NULL,
                           progress = TRUE, symmetric = FALSE) {
  # A task its caller abandoned starts no further fit, and a watched fit
  # looks at the flags as it runs (R/plan-runner.R).
  stop_if_abandoned()
  opts <- solver_options(C, eps, control)
  setup <- c(list(storage = plan$path, threads = plan$threads),
             watched_progress(if (progress) fit_progress(control$verbose, environment()),
                              progress_interval))
  if (!is.null(weights)) setup$weights <- as.double(weights)
  setup$solver <- resolve_solver(control$solver, length(y))
  # Samples per working set: the native default unless a bench sets it.
  if (!is.null(control$working_set_size)) {
    setup$working_set_size <- as.integer(control$working_set_size)
  }
  if (!is.null(control$working_set_inner_share)) {
    setup$working_set_inner_share <- as.double(control$working_set_inner_share)
  }
  if (plan$path == "dense" && symmetric) setup$symmetric_kernel <- TRUE
  if (plan$path == "on-demand") {
    setup <- c(setup, list(kernel_type = kernel$type), kernel_native(kernel))
    setup$budget <- plan$columns * 8 * nrow(data)
  }
  if (isTRUE(control$verbose)) {
    kandu_inform(sprintf("kandu: N = %d, %s", length(y), format_plan(plan, length(y))),
                 "kandu_message_verbose")
  }
  t0 <- proc.time()[["elapsed"]]
  res <- native_call(`_kandu_kandu_fit_source_rcpp`, data, y, opts, setup,
                     what = sprintf("the fit of N = %d rows (%s)", length(y),
                                    format_plan(plan, length(y))),
                     need = fit_own_bytes(length(y), if (plan$path == "dense") 0 else ncol(data),
                                          control$max_iter, isTRUE(control$trace), control) +
                       if (plan$path == "dense") 0 else 8 * plan$columns * nrow(data),
                     threads = plan$threads,
                     advice = if (plan$path == "on-demand") {
                       list(remedies = "a smaller `kernel_memory` (kandu_control())")
                     })
  if (isTRUE(control$verbose)) {
    kandu_inform(sprintf("kandu: %s after %d passes, %.3g s", if (res$converged) "converged" else
      "stopped", res$iterations, proc.time()[["elapsed"]] - t0), "kandu_message_verbose")
  }
  res
}

format_plan <- function(plan, n) {
  threads <- sprintf("%d thread%s", plan$threads, if (plan$threads == 1L) "" else "s")
  if (plan$path == "dense") {
    return(sprintf("dense kernel matrix (%s), %s", format_bytes(plan$dense_bytes), threads))
  }
  sprintf("kernel columns on demand, cache of %.0f of %d columns (%s), %s", plan$columns, n,
          format_bytes(8 * plan$columns * n), threads)
}

# Seconds between progress reports of a running fit.
progress_interval <- 0.5
# Seconds between the messages of kandu_control(verbose = TRUE).
verbose_interval <- 5

# The progress callback of a fit: a progressr progressor, made at the first
# report and finished when `frame` (the caller's frame) ends, and with
# `verbose` a message every verbose_interval seconds. The progress bar
# follows the gap of the maximal violating pair on a log scale, from the
# first report to the stopping threshold.
fit_progress <- function(verbose, frame) {
  state <- new.env(parent = emptyenv())
  state$bar <- NULL
  state$done <- 0L
  state$first_gap <- NA_real_
  state$last_message <- -Inf
  function(p) {
    gap <- p[["gap"]]
    threshold <- p[["threshold"]]
    if (is.na(state$first_gap)) state$first_gap <- gap
    span <- log(state$first_gap / threshold)
    share <- if (is.finite(span) && span > 0) log(state$first_gap / gap) / span else 0
    done <- as.integer(floor(99 * min(1, max(0, share))))
    text <- sprintf("pass %.0f, gap %s (stops at %s), %.0f of %.0f coefficients active",
                    p[["passes"]], format(gap, digits = 3), format(threshold, digits = 3),
                    p[["active"]], p[["coefficients"]])
    if (is.null(state$bar)) {
      state$bar <- progressr::progressor(steps = 100L, envir = frame)
    }
    step <- max(0L, done - state$done)
    state$done <- state$done + step
    state$bar(amount = step, message = text)
    now <- proc.time()[["elapsed"]]
    if (isTRUE(verbose) && now - state$last_message >= verbose_interval) {
      state$last_message <- now
      kandu_inform(paste0("kandu: ", text), "kandu_message_verbose")
    }
    invisible(NULL)
  }
}

# A short description of a fit's kernel storage, for print() and summary():
# one line, or two on demand.
format_storage <- function(storage) {
  plan <- list(path = storage$path, threads = storage$threads,
               dense_bytes = storage$dense_bytes, columns = storage$cache[["columns"]])
  text <- format_plan(plan, storage$n)
  if (storage$path == "dense") return(text)
  cache <- storage$cache
  rate <- if (cache[["requests"]] > 0) cache[["hits"]] / cache[["requests"]] else NA_real_
  c(paste0(text, ";"), sprintf("hit rate %.1f%%, %.0f columns computed", 100 * rate,
                               cache[["computed"]]))
}
