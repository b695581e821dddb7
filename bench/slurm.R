# kandu_divide(mode = "local") and predict() of its model through Slurm
# against plan(cluster) on the same cores, on the full diamonds data.
#
#   table=divide    "local" on the 43152 training rows of diamonds_all.csv
#                   (parts of `part_size` rows, k-means), once on
#                   plan(cluster, workers = 2) (parallelly PSOCK workers on
#                   loopback) and once on plan(batchtools_slurm) with kandu's
#                   template on a one-node cluster with 2 CPUs (one job per
#                   part, one CPU each, so two parts at a time on both
#                   plans): wall seconds, the same model (checked), held-out
#                   MAPE, and the Slurm jobs of the run.
#   table=predict   predict() of that model on n new rows (default 1e6: the
#                   10788 held-out rows and jittered copies, N(0, 0.05^2) on
#                   every standardised feature, seed 17): sequential (this
#                   process, every core), plan(cluster, workers = 2) and
#                   Slurm; seconds and the same values (checked).
#
# Usage (from the package root; the cluster comes from scripts/slurm.sh):
#   R_LIBS=$PWD/build/rlib KANDU_SLURM_ACCOUNTING=1 bash scripts/slurm.sh run -- \
#     Rscript bench/slurm.R table=divide [part_size=5000] [out=bench/slurm.md]
# (with KANDU_SLURM_ACCOUNTING=1 the report has the sacct lines of the run)
# The report is appended to `out` as Markdown, with date, machine, commit
# and command. Data: KANDU_DATA_DIR (default ../shared/data). The model is
# that of bench/divide.R: RBF kernel with sigma = 2.5, eps = 5, C = 1e5,
# tol = 1e-3, scale = FALSE.

suppressPackageStartupMessages({
  library(kandu)
  library(future)
})

opts <- list(table = "divide", n = 1e6, part_size = 5000, out = "bench/slurm.md", seed = 1)
for (a in commandArgs(trailingOnly = TRUE)) {
  kv <- strsplit(a, "=", fixed = TRUE)[[1]]
  if (length(kv) != 2L || !(kv[1] %in% names(opts))) stop("unknown argument: ", a)
  opts[[kv[1]]] <- kv[2]
}
if (!nzchar(Sys.getenv("SLURM_CONF"))) stop("run me through scripts/slurm.sh (SLURM_CONF is unset)")
part_size <- as.integer(opts$part_size)
# The counts the report states: the node's CPUs (scripts/slurm.sh gives it
# the machine's cores unless KANDU_SLURM_CPUS says fewer), the machine's
# cores and the threads of a sequential predict() (kandu's default).
node_cpus <- suppressWarnings(as.integer(system2("sinfo", c("-h", "-o", "%c"), stdout = TRUE)[1L]))
cores <- parallel::detectCores()
threads <- kandu:::resolve_threads(NULL)
data_dir <- Sys.getenv("KANDU_DATA_DIR", "../shared/data")
options(future.cache.path = file.path(tempdir(), "future"))
template <- system.file("batchtools", "slurm.tmpl", package = "kandu")

all <- utils::read.csv(file.path(data_dir, "diamonds_all.csv"))
x_all <- as.matrix(all[, setdiff(names(all), "price")])
y_all <- as.double(all$price)
n_train <- 43152L
x <- x_all[seq_len(n_train), , drop = FALSE]
y <- y_all[seq_len(n_train)]
x_test <- x_all[-seq_len(n_train), , drop = FALSE]
y_test <- y_all[-seq_len(n_train)]
mape <- function(pred) 100 * mean(abs(y_test - pred) / y_test)

cluster <- NULL
set_plan <- function(kind) {
  if (!is.null(cluster)) {
    parallel::stopCluster(cluster)
    cluster <<- NULL
  }
  if (kind == "cluster") {
    cluster <<- parallelly::makeClusterPSOCK(2L, rscript_libs = .libPaths())
    plan(future::cluster, workers = cluster)
    invisible(future.apply::future_lapply(1:4, function(i) {
      loadNamespace("kandu")
      NULL
    }))
  } else if (kind == "slurm") {
    plan(future.batchtools::batchtools_slurm, template = template)
  } else {
    plan(sequential)
  }
}

timed <- function(expr) {
  gc()
  t0 <- proc.time()
  value <- force(expr)
  list(value = value, seconds = (proc.time() - t0)[["elapsed"]])
}

divide <- function() {
  set.seed(as.integer(opts$seed))
  kandu_divide(x, y, part_size = part_size, kernel = rbf_kernel(2.5), C = 1e5, eps = 5,
               scale = FALSE, control = kandu_control(tol = 1e-3))
}

same_model <- function(a, b) {
  strip <- function(o) {
    o$time <- o$workers <- o$call <- NULL
    o$part_table$seconds <- NULL
    o$parts <- lapply(o$parts, function(p) {
      p$time <- p$storage <- NULL
      p$control$threads <- NULL
      p
    })
    o
  }
  identical(strip(a), strip(b))
}

jobcomp <- file.path(dirname(Sys.getenv("SLURM_CONF")), "log", "jobcomp.log")
last_job <- function() {
  if (!file.exists(jobcomp)) return(0L)
  ids <- as.integer(sub(".*JobId=([0-9]+) .*", "\\1", readLines(jobcomp)))
  max(c(0L, ids))
}
jobs_after <- function(id) {
  Sys.sleep(1)
  lines <- readLines(jobcomp)
  ids <- as.integer(sub(".*JobId=([0-9]+) .*", "\\1", lines))
  l <- lines[ids > id]
  f <- function(name) sub(paste0(".*\\b", name, "=(\\S*).*"), "\\1", l)
  secs <- as.numeric(difftime(as.POSIXct(f("EndTime"), format = "%Y-%m-%dT%H:%M:%S"),
                              as.POSIXct(f("StartTime"), format = "%Y-%m-%dT%H:%M:%S"),
                              units = "secs"))
  data.frame(job = ids[ids > id], name = f("Name"), state = f("JobState"),
             submit = f("SubmitTime"), start = f("StartTime"), end = f("EndTime"),
             seconds = secs, node = f("NodeList"), tres = f("Tres"))
}

lines <- character()
emit <- function(...) {
  l <- sprintf(...)
  cat(l, "\n", sep = "")
  lines <<- c(lines, l)
}
fmt <- function(v, d = 3) formatC(v, digits = d, format = "fg", big.mark = "")

run_divide <- function() {
  emit("### \"local\" on the full diamonds: N = %d rows, part size %d, %d CPUs", n_train, part_size,
       node_cpus)
  emit("")
  set_plan("cluster")
  cl <- timed(divide())
  set_plan("slurm")
  before <- last_job()
  sl <- timed(divide())
  jobs <- jobs_after(before)
  set_plan("sequential")
  emit("| plan | parts | seconds | sum of part fits (s) | held-out MAPE |")
  emit("|---|--:|--:|--:|--:|")
  for (r in list(list("cluster, 2 PSOCK workers on loopback", cl),
                 list(sprintf("batchtools_slurm, one job per part, %d CPUs", node_cpus), sl))) {
    emit("| %s | %d | %s | %s | %s |", r[[1]], r[[2]]$value$k, fmt(r[[2]]$seconds),
         fmt(sum(r[[2]]$value$part_table$seconds)), fmt(mape(predict(r[[2]]$value, x_test)), 4))
  }
  emit("")
  emit("Slurm seconds / cluster seconds = %s; the same model on both plans (all but times): %s.",
       fmt(sl$seconds / cl$seconds), same_model(cl$value, sl$value))
  emit("")
  emit("The Slurm jobs of that run (from the job completion log):")
  emit("")
  emit("| job | name | state | start | end | seconds | node | TRES |")
  emit("|--:|---|---|---|---|--:|---|---|")
  for (i in seq_len(nrow(jobs))) {
    j <- jobs[i, ]
    emit("| %d | %s | %s | %s | %s | %g | %s | %s |", j$job, j$name, j$state, j$start, j$end,
         j$seconds, j$node, j$tres)
  }
  acct <- suppressWarnings(system2("sacct", c(
    "-j", paste(jobs$job, collapse = ","),
    "--format=JobID,JobName%16,State,Submit,Start,Elapsed,AllocCPUS,ReqMem,MaxRSS,NodeList"),
    stdout = TRUE, stderr = TRUE))
  if (length(acct) > 2L && !any(grepl("error", acct, ignore.case = TRUE))) {
    emit("")
    emit("`sacct` of those jobs (job accounting through slurmdbd; MaxRSS is the sampled peak):")
    emit("")
    emit("```")
    for (l in acct) emit("%s", l)
    emit("```")
  }
  emit("")
  emit("Part sizes and seconds on their worker (Slurm run):")
  emit("")
  emit("| part | rows | support vectors | passes | seconds |")
  emit("|--:|--:|--:|--:|--:|")
  pt <- sl$value$part_table
  for (i in seq_len(nrow(pt))) {
    emit("| %d | %d | %d | %d | %s |", pt$part[i], pt$rows[i], pt$sv[i], pt$passes[i],
         fmt(pt$seconds[i]))
  }
}

run_predict <- function(n) {
  set_plan("sequential")
  model <- divide()
  set.seed(17)
  idx <- rep_len(seq_len(nrow(x_test)), n)
  new <- x_test[idx, , drop = FALSE]
  jit <- seq_len(n) > nrow(x_test)
  new[jit, ] <- new[jit, ] + stats::rnorm(sum(jit) * ncol(new), sd = 0.05)
  emit("### predict() of the \"local\" model (%d parts) on %d rows, %d CPUs", model$k, n, node_cpus)
  emit("")
  sq <- timed(predict(model, new))
  set_plan("cluster")
  cl <- timed(predict(model, new))
  set_plan("slurm")
  before <- last_job()
  sl <- timed(predict(model, new))
  jobs <- jobs_after(before)
  set_plan("sequential")
  emit("| plan | seconds | jobs or futures |")
  emit("|---|--:|--:|")
  emit("| sequential (this process, %d threads) | %s | |", threads, fmt(sq$seconds))
  emit("| cluster, 2 PSOCK workers on loopback | %s | %d |", fmt(cl$seconds), model$k)
  emit("| batchtools_slurm, one job per part | %s | %d |", fmt(sl$seconds), nrow(jobs))
  emit("")
  emit("Slurm seconds / cluster seconds = %s; Slurm seconds / sequential seconds = %s; the same predictions on the three plans: %s. Job seconds (Slurm's clock, whole seconds): %s.",
       fmt(sl$seconds / cl$seconds), fmt(sl$seconds / sq$seconds),
       identical(sq$value, cl$value) && identical(sq$value, sl$value),
       paste(jobs$seconds, collapse = ", "))
}

switch(opts$table,
       divide = run_divide(),
       predict = run_predict(as.numeric(opts$n)),
       stop("unknown table: ", opts$table))
if (!is.null(cluster)) parallel::stopCluster(cluster)

emit("")
emit("Load average (1, 5, 15 min) at the end: %s; the machine's %d cores are shared with other work, so only the ratios of one run mean anything.",
     paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " "), cores)
cpu <- sub(".*: ", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1])
mem <- sprintf("%.0f GB", as.numeric(gsub("[^0-9]", "", grep("^MemTotal:", readLines("/proc/meminfo"),
                                                             value = TRUE))) / 1024^2)
commit <- tryCatch(system("git rev-parse --short HEAD", intern = TRUE), error = function(e) "?")
footer <- c(
  "",
  sprintf("Run: %s, commit %s. Machine: %s, %d cores, %s; %s, kandu %s, Slurm %s.",
          format(Sys.time(), "%Y-%m-%d %H:%M %Z"), commit[1], cpu, parallel::detectCores(), mem,
          R.version.string, as.character(utils::packageVersion("kandu")),
          sub("slurm ", "", system("sinfo --version", intern = TRUE))),
  sprintf("Command: `R_LIBS=$PWD/build/rlib %sbash scripts/slurm.sh run -- Rscript bench/slurm.R %s`",
          if (Sys.getenv("KANDU_SLURM_ACCOUNTING") == "1") "KANDU_SLURM_ACCOUNTING=1 " else "",
          paste(commandArgs(trailingOnly = TRUE), collapse = " ")),
  "")
cat(c(lines, footer), sep = "\n", file = opts$out, append = TRUE)
