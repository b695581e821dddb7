# The command line of a bench/ script, checked before any work: every
# argument is one of the options the script's header documents (`options`:
# names without "--", given as --name or --name=value) or one of at most
# `positional` leading arguments without "--". A mistyped option stops the
# run with a message instead of being ignored, which would leave the run
# on its default and its report saying otherwise. Sourced from the package
# root, as the scripts run.
check_args <- function(args, options = character(), positional = 0L) {
  dashed <- startsWith(args, "--")
  names <- sub("=.*$", "", substring(args, 3L))
  bad <- args[dashed & !(names %in% options)]
  if (length(bad)) {
    stop(sprintf("unknown option %s; this script takes %s", paste(bad, collapse = " "),
                 if (length(options)) paste0("--", options, collapse = ", ") else "no options"),
         call. = FALSE)
  }
  plain <- which(!dashed)
  if (length(plain) > positional || any(plain > length(plain))) {
    stop(sprintf("unexpected argument %s; this script takes %s", paste(args[!dashed], collapse = " "),
                 if (positional > 0L) sprintf("at most %d before its options", positional)
                 else "no arguments without \"--\""),
         call. = FALSE)
  }
  invisible(args)
}

# Whole numbers >= 1 from the text of an argument (a size, a count), or
# a stop that names the argument.
whole_numbers <- function(text, what) {
  v <- suppressWarnings(as.numeric(strsplit(as.character(text), ",", fixed = TRUE)[[1L]]))
  if (!length(v) || anyNA(v) || any(v < 1 | v != floor(v))) {
    stop(sprintf("%s must be whole numbers >= 1, not \"%s\"", what, text), call. = FALSE)
  }
  v
}

# The names a --sets=a,b value gives, each one of `available` (all of them
# when the option is absent), or a stop that lists the known names.
chosen_names <- function(value, available, what = "--sets") {
  if (is.null(value)) return(available)
  v <- if (isTRUE(value)) character() else strsplit(value, ",", fixed = TRUE)[[1L]]
  bad <- setdiff(v, available)
  if (!length(v) || length(bad)) {
    stop(sprintf("%s: %s; the known names are %s", what,
                 if (length(bad)) paste("unknown name", paste(bad, collapse = ", ")) else "no name",
                 paste(available, collapse = ", ")), call. = FALSE)
  }
  v
}

# Date, machine, commit and command of a run, as lines to print above its
# tables (`script`: its path from the package root).
run_stamp <- function(script, args) {
  cpu <- tryCatch(sub(".*: ", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1L]),
                  error = function(e) "?")
  load <- tryCatch(paste(strsplit(readLines("/proc/loadavg"), " ")[[1L]][1:3], collapse = " "),
                   error = function(e) "?")
  commit <- tryCatch(system("git rev-parse --short HEAD", intern = TRUE)[1L],
                     error = function(e) "?", warning = function(w) "?")
  c(sprintf("date: %s", format(Sys.time(), tz = "UTC", usetz = TRUE)),
    sprintf("machine: %s, %d CPUs, load %s; %s", cpu, parallel::detectCores(), load,
            R.version.string),
    sprintf("commit: %s", commit),
    sprintf("command: R_LIBS=%s Rscript %s %s", Sys.getenv("R_LIBS"), script,
            paste(args, collapse = " ")))
}

# Stops unless data_dir holds diamonds_N.csv for every size N of `sizes`.
check_size_files <- function(data_dir, sizes) {
  files <- sprintf("diamonds_%d.csv", sizes)
  lost <- files[!file.exists(file.path(data_dir, files))]
  if (length(lost)) {
    stop(sprintf("no %s in %s (KANDU_DATA_DIR): N must be a size with its own data file",
                 paste(lost, collapse = ", "), data_dir), call. = FALSE)
  }
}
