# Running R code in a child process under a shell prefix (a ulimit, say),
# with this session's library paths, for the tests of limits and signals.

# The lines the child printed (stdout and stderr together). `prefix` runs
# in bash before Rscript, e.g. "ulimit -v 6000000".
run_child_r <- function(code, prefix = "") {
  file <- tempfile(fileext = ".R")
  on.exit(unlink(file))
  writeLines(code, file)
  rscript <- file.path(R.home("bin"), "Rscript")
  cmd <- sprintf("%s exec %s --vanilla %s 2>&1", prefix, shQuote(rscript), shQuote(file))
  suppressWarnings(system2("bash", c("-c", shQuote(cmd)), stdout = TRUE,
                           env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))))
}

# The value after "key: " on the child's last line starting with key.
child_field <- function(out, key) {
  line <- grep(paste0("^", key, ": "), out, value = TRUE)
  if (length(line) == 0L) return(NA_character_)
  sub(paste0("^", key, ": "), "", line[length(line)])
}

# An address-space limit (ulimit -v) cannot hold AddressSanitizer's shadow
# memory, so a child under one cannot start in the sanitizer stage; those
# tests run in the plain build's stage.
skip_if_address_sanitized <- function() {
  if (grepl("asan", Sys.getenv("LD_PRELOAD"), fixed = TRUE)) {
    testthat::skip("ulimit -v leaves no room for AddressSanitizer's shadow memory")
  }
}
