# The memory this session may still take, from every limit that bounds it:
# the machine's free memory, the process's cgroup (a container's or a batch
# job's limit) and its resource limits (ulimit -v, ulimit -d).

# Bytes of room under each source, NA where a source does not apply:
# `available` (MemAvailable of /proc/meminfo), `cgroup` (the limit minus the
# usage of this process's memory cgroup or of an ancestor's, v1 or v2),
# `address_space` (RLIMIT_AS minus VmSize) and `data` (RLIMIT_DATA minus
# VmData). The roots are arguments so that tests can point them at a
# fixture.
memory_sources <- function(proc_root = "/proc", cgroup_root = "/sys/fs/cgroup") {
  .Call(`_kandu_memory_sources_cpp`, proc_root, cgroup_root)
}

# What each source is called in messages.
memory_source_labels <- c(
  available = "the free memory of the machine (MemAvailable)",
  cgroup = "the memory limit of this process's cgroup",
  address_space = "the address-space limit of this process (ulimit -v)",
  data = "the data-size limit of this process (ulimit -d)",
  option = "options(kandu.memory_limit)"
)

# The memory room of the session: a list with `bytes` (NA where no source
# tells) and `source`, the name of the source that set it (one of
# names(memory_source_labels)). options(kandu.memory_limit = ) replaces the
# sources when set (and use_option is TRUE). Reading the sources takes some tens of microseconds, so
# nothing is cached: a limit can change between two fits.
memory_room <- function(sources = memory_sources(), use_option = TRUE) {
  lim <- if (use_option) memory_limit_option()
  if (!is.null(lim)) return(list(bytes = lim, source = "option"))
  known <- sources[!is.na(sources)]
  if (length(known) == 0L) return(list(bytes = NA_real_, source = NA_character_))
  k <- which.min(known)
  list(bytes = unname(known[[k]]), source = names(known)[k])
}

# options(kandu.memory_limit = ): NULL when unset, else its bytes, given as
# a positive number or a size such as "4 GB"; anything else is an argument
# error naming the option.
memory_limit_option <- function() {
  lim <- getOption("kandu.memory_limit")
  if (is.null(lim)) return(NULL)
  parse_bytes(lim, "kandu.memory_limit")
}

# The room in words, for messages: "5.2 GiB (the address-space limit ...)".
format_room <- function(room = memory_room()) {
  if (is.na(room$bytes)) return("unknown")
  sprintf("%s (%s)", format_bytes(room$bytes), memory_source_labels[[room$source]])
}

# The footprint of a fit of n rows and p features with at most max_iter
# passes by `solver` ("pairs" or "working-set", with sets of `set_size`
# samples, NULL for the native default), from the native solver's own
# buffer sizes: `pinned_columns`, the kernel columns a cache on demand must
# hold at once (0 for "dense"), and `own_bytes`, what the fit allocates
# besides its kernel matrix or cache.
fit_footprint <- function(n, p, max_iter, trace, storage = c("on-demand", "dense"),
                          solver = "pairs", set_size = NULL) {
  storage <- match.arg(storage)
  .Call(`_kandu_fit_footprint_cpp`, as.double(n), as.double(p), as.double(max_iter),
        isTRUE(trace), storage, solver, if (is.null(set_size)) 0 else as.double(set_size))
}
