# Helpers of the Slurm stage (scripts/slurm.sh runs these tests against a
# one-node cluster on loopback; SLURM_CONF names it).

slurm_template <- system.file("batchtools", "slurm.tmpl", package = "kandu")
# The batchtools registries go under build/, not into the test folder.
options(future.cache.path = file.path(tempdir(), "future"))

# A Slurm plan with kandu's template; `resources` as in the template.
slurm_plan <- function(resources = list()) {
  future::plan(future.batchtools::batchtools_slurm, template = slurm_template,
               resources = resources)
}

slurm_cmd <- function(cmd, args) {
  system2(cmd, args, stdout = TRUE, stderr = TRUE)
}

# Jobs in the queue (any state), as "id name state".
queued_jobs <- function() {
  slurm_cmd("squeue", c("-h", "-o", shQuote("%i %j %T")))
}

# The finished jobs that the job completion log lists, one row each.
finished_jobs <- function() {
  log <- file.path(dirname(Sys.getenv("SLURM_CONF")), "log", "jobcomp.log")
  lines <- if (file.exists(log)) readLines(log) else character()
  field <- function(name) sub(paste0(".*\\b", name, "=(\\S*).*"), "\\1", lines)
  data.frame(id = as.integer(field("JobId")), name = field("Name"), state = field("JobState"),
             nodes = field("NodeList"), tres = field("Tres"), stringsAsFactors = FALSE)
}

# The jobs that finished while `expr` ran.
jobs_during <- function(expr) {
  before <- max(c(0L, finished_jobs()$id))
  force(expr)
  # slurmctld writes a job's completion record once the job has ended.
  Sys.sleep(1)
  jobs <- finished_jobs()
  jobs[jobs$id > before, , drop = FALSE]
}

diamonds <- function(n) {
  d <- read.csv(system.file("extdata", "diamonds_5000.csv.gz", package = "kandu"))
  d[seq_len(n), ]
}

# without_times(), shared with the testthat suite.
source(file.path("..", "testthat", "helper-results.R"), local = TRUE)
