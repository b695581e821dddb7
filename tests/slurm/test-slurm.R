# kandu's parts as Slurm jobs (see helper-slurm.R).

test_that("the cluster is up and runs jobs on its node", {
  expect_true(nzchar(Sys.getenv("SLURM_CONF")))
  expect_match(slurm_cmd("sinfo", c("-h", "-o", "%T")), "idle|mixed|allocated")
  expect_true(file.exists(slurm_template))
})

test_that("divide: each part is a Slurm job, and the models are those of a sequential run", {
  d <- diamonds(3000)
  run <- function(mode) {
    set.seed(11)
    kandu_divide(price ~ ., data = d, k = 4, mode = mode)
  }
  future::plan(future::sequential)
  seq_local <- run("local")
  seq_exact <- run("exact")
  slurm_plan()
  on.exit(future::plan(future::sequential), add = TRUE)
  jobs <- jobs_during({
    sl_local <- run("local")
    sl_exact <- run("exact")
  })
  expect_identical(without_times(sl_local), without_times(seq_local))
  expect_identical(without_times(sl_exact), without_times(seq_exact))
  # One completed job per part of each run, named by its part.
  expect_setequal(jobs$name, paste0("kandu-part-", c(seq_len(sl_local$k), seq_len(sl_exact$divide$k))))
  expect_true(all(jobs$state == "COMPLETED"))
  expect_identical(nrow(jobs), sl_local$k + sl_exact$divide$k)
})

test_that("tune: the same choice and scores through Slurm as sequentially", {
  d <- diamonds(600)
  run <- function() {
    set.seed(3)
    suppressMessages(kandu_tune(price ~ ., data = d, sigma = 2.5, C = c(1e4, 1e5), eps = c(2, 5)))
  }
  future::plan(future::sequential)
  seq_tune <- run()
  slurm_plan()
  on.exit(future::plan(future::sequential), add = TRUE)
  jobs <- jobs_during(sl_tune <- run())
  # Every column but the seconds per fit.
  scores <- function(r) r[setdiff(names(r), "time")]
  expect_identical(scores(sl_tune$best), scores(seq_tune$best))
  expect_identical(scores(sl_tune$results), scores(seq_tune$results))
  expect_identical(scores(sl_tune$fold_results), scores(seq_tune$fold_results))
  expect_identical(predict(sl_tune, d[1:20, ]), predict(seq_tune, d[1:20, ]))
  expect_identical(coef(sl_tune$fit), coef(seq_tune$fit))
  expect_gte(nrow(jobs), 2L)
  expect_true(all(jobs$state == "COMPLETED"))
  # Each job asked for the memory of a fold's fits (480 training rows of
  # 9 features, 120 held out), not the cluster's default.
  want <- kandu:::tune_memory_mb(480, 120, 9, kandu_control())
  expect_true(all(grepl(sprintf("mem=%dM", want), jobs$tres, fixed = TRUE)))
})

test_that("a job whose library lacks kandu stops the call with kandu_error_worker naming the node", {
  d <- diamonds(400)
  slurm_plan()
  on.exit(future::plan(future::sequential), add = TRUE)
  empty <- file.path(tempdir(), "empty-lib")
  dir.create(empty, showWarnings = FALSE)
  old <- Sys.getenv("R_LIBS")
  Sys.setenv(R_LIBS = empty)   # the jobs see the submitting session's environment
  on.exit(Sys.setenv(R_LIBS = old), add = TRUE)
  node <- trimws(slurm_cmd("sinfo", c("-h", "-o", "%N")))
  err <- expect_error(kandu_divide(price ~ ., data = d, k = 2), class = "kandu_error_worker")
  expect_match(conditionMessage(err), sprintf("host \"%s\"", node), fixed = TRUE)
  expect_match(conditionMessage(err), "install kandu", fixed = TRUE)
  expect_match(conditionMessage(err), empty, fixed = TRUE)
})

# Four groups of rows: one of 9000 rows (a 648 MB kernel, kept for the
# whole fit, so that the scheduler's once-a-second memory check sees it
# far above a 350 MB limit) and three of 300.
memory_toy <- function() {
  kandu:::with_private_seed(7L, {
    sizes <- c(9000L, 300L, 300L, 300L)
    g <- rep(1:4, sizes)
    x1 <- c(-6, 0, 6, 0)[g] + rnorm(length(g), sd = 0.5)
    x2 <- c(0, 6, 0, -6)[g] + rnorm(length(g), sd = 0.5)
  })
  y <- exp(1 + 0.2 * x1 - 0.1 * x2) * (1 + 0.05 * sin(3 * x2))
  list(x = cbind(x1 = x1, x2 = x2), y = y)
}

test_that("a part killed by its --mem is a classed error; the rest are kept and a rerun takes them", {
  d <- memory_toy()
  checkpoint <- file.path(tempdir(), "checkpoint-mem")
  unlink(checkpoint, recursive = TRUE)
  run <- function(checkpoint = NULL) {
    set.seed(18)   # a seed whose k-means finds the four groups
    kandu_divide(d$x, d$y, k = 4, eps = 5, kernel = rbf_kernel(1), scale = FALSE,
                 checkpoint = checkpoint)
  }
  future::plan(future::sequential)
  plain <- run()
  big <- which.max(plain$part_table$rows)
  expect_identical(sort(plain$part_table$rows), c(300L, 300L, 300L, 9000L))
  on.exit(future::plan(future::sequential), add = TRUE)
  slurm_plan(resources = list(memory = 350))
  jobs <- jobs_during(
    err <- expect_error(run(checkpoint), class = "kandu_error_part_memory"))
  expect_s3_class(err, "kandu_error_part_failed")
  expect_identical(err$part, big)
  expect_identical(err$limit, 350)
  expect_match(conditionMessage(err), sprintf("part %d (9000 rows)", big), fixed = TRUE)
  expect_match(conditionMessage(err), "memory limit of 350 MB", fixed = TRUE)
  expect_match(conditionMessage(err), checkpoint, fixed = TRUE)
  expect_gt(err$need, 350L)
  expect_identical(sum(jobs$state == "COMPLETED"), 3L)
  expect_identical(jobs$name[jobs$state != "COMPLETED"], paste0("kandu-part-", big))
  # The three finished parts were saved as they arrived.
  expect_length(list.files(checkpoint, "^part-"), 3L)

  # The rerun with kandu's own request for the big part runs that part only.
  slurm_plan()
  msgs <- list()
  jobs <- jobs_during(fit <- withCallingHandlers(
    run(checkpoint), kandu_message_checkpoint = function(m) {
      msgs[[length(msgs) + 1L]] <<- m
      invokeRestart("muffleMessage")
    }))
  expect_length(msgs, 1L)
  expect_setequal(msgs[[1]]$parts, setdiff(1:4, big))
  expect_identical(jobs$name, paste0("kandu-part-", big))
  expect_identical(jobs$state, "COMPLETED")
  expect_match(jobs$tres, sprintf("mem=%dM", err$need), fixed = TRUE)
  expect_identical(without_times(fit), without_times(plain))
})

test_that("an interrupt in the submitting session cancels the queued and running jobs", {
  skip_if_not_installed("processx")
  script <- tempfile(fileext = ".R")
  registries <- file.path(tempdir(), "future-interrupted")
  # Jobs of half the node's cores each: two run, two wait, on any node.
  cores <- as.integer(slurm_cmd("sinfo", c("-h", "-o", "%c"))[1])
  writeLines(c(
    "library(kandu)",
    sprintf("options(future.cache.path = %s)", deparse(registries)),
    sprintf(paste("future::plan(future.batchtools::batchtools_slurm, template = %s,",
                  "resources = list(ncpus = %dL))"),
            deparse(slurm_template), max(1L, cores %/% 2L)),
    "d <- read.csv(system.file('extdata', 'diamonds_5000.csv.gz', package = 'kandu'))",
    "set.seed(1)",
    # Parts that run far longer than the test: a tight tube, a large cost
    # and a tolerance they do not reach in minutes.
    "kandu_divide(price ~ ., data = d, k = 4, eps = 0.5, C = 1e9,",
    "             control = kandu_control(tol = 1e-9, max_iter = 5e8))"), script)
  r <- file.path(R.home("bin"), "R")
  p <- processx::process$new(r, c("--no-echo", "--no-restore", "-f", script),
                             stdout = "|", stderr = "2>&1")
  on.exit(if (p$is_alive()) p$kill(), add = TRUE)
  ours <- function() grep(" kandu-part-", queued_jobs(), value = TRUE)
  deadline <- Sys.time() + 60
  repeat {
    q <- ours()
    if (length(q) == 4L && sum(grepl(" RUNNING$", q)) >= 2L &&
        sum(grepl(" PENDING$", q)) >= 1L) break
    if (Sys.time() > deadline || !p$is_alive()) break
    Sys.sleep(0.5)
  }
  expect_gte(sum(grepl(" RUNNING$", q)), 2L)
  expect_gte(sum(grepl(" PENDING$", q)), 1L)
  ids <- as.integer(sub(" .*", "", q))
  # The session has submitted the last job and waits for them.
  Sys.sleep(2)
  expect_length(grep("kandu-part-[0-9]+_[0-9]+$", list.dirs(registries), value = TRUE), 4L)
  p$signal(tools::SIGINT)
  p$wait(30000)
  expect_false(p$is_alive())
  deadline <- Sys.time() + 30
  while (length(ours()) > 0L && Sys.time() < deadline) Sys.sleep(0.5)
  expect_identical(ours(), character())
  Sys.sleep(1)
  states <- finished_jobs()
  expect_true(all(ids %in% states$id))
  expect_true(all(states$state[states$id %in% ids] == "CANCELLED"))
  # The jobs' batchtools registries are gone with them.
  expect_identical(grep("kandu-part", list.dirs(registries), value = TRUE), character())
})

test_that("predict() of a local model runs its parts as Slurm jobs, with the same values", {
  d <- diamonds(3000)
  future::plan(future::sequential)
  set.seed(4)
  loc <- kandu_divide(price ~ ., data = d, k = 3)
  new <- diamonds(5000)[rep(3001:5000, 5), ]
  seq_pred <- predict(loc, new)
  slurm_plan()
  on.exit(future::plan(future::sequential), add = TRUE)
  jobs <- jobs_during(sl_pred <- predict(loc, new))
  expect_identical(sl_pred, seq_pred)
  routed <- sort(unique(predict(loc, new, type = "part")))
  expect_setequal(jobs$name, paste0("kandu-predict-", routed))
  expect_true(all(jobs$state == "COMPLETED"))
})
