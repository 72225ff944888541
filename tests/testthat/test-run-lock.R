# A run holds its directory exclusively, from its first check to its last
# write: a second writer (another process, a forked worker that outlived its
# parent) is refused, a lock left by a process that is gone is taken over, and
# the lock goes on every way a run ends.

lock_dir <- function(dir) file.path(normalizePath(dir), "morvex-lock")
host <- function() Sys.info()[["nodename"]]

# A lock as a run of another process leaves it.
write_lock <- function(dir, pid, host, since = "2020-01-02 03:04:05 UTC") {
  dir.create(lock_dir(dir))
  writeLines(c(paste("host:", host), paste("pid:", pid), paste("since:", since), "token: 1-2-3"),
             file.path(lock_dir(dir), "owner"))
}

# A process id that no process has (beyond the largest the system hands out).
absent_pid <- function() {
  top <- suppressWarnings(tryCatch(as.integer(readLines("/proc/sys/kernel/pid_max")),
                                   error = function(e) NA_integer_))
  if (is.na(top)) 2^30 else top + 1
}

expect_unlocked <- function(dir, info = NULL) {
  expect_false(dir.exists(lock_dir(dir)), info = info)
  expect_length(morvex:::runs_env$locks, 0L)
}

# Runs `expr` in a forked R process, slowed down between chunks so that it
# holds `dir` for many seconds, and returns once it has started writing there.
start_slow_writer <- function(dir, expr) {
  job <- parallel::mcparallel({
    options(morvex.chunk_seconds = 0, morvex.chunk_hook = function(iter) Sys.sleep(0.05))
    expr
  })
  deadline <- Sys.time() + 30
  while (!(file.exists(file.path(lock_dir(dir), "owner")) &&
           isTRUE(file.size(file.path(dir, "iteration.sim")) > 0)) && Sys.time() < deadline)
    Sys.sleep(0.02)
  job
}

test_that("while a run of another process writes a directory, every other writer is refused, naming it", {
  skip_on_os("windows")
  d <- poisson_example[poisson_example$cluster <= 6, ]
  dir <- new_dir()
  set.seed(3)
  run_po(dir, niter = 10)
  # Two resume() calls at once: the one in the other process goes first.
  job <- start_slow_writer(dir, resume(dir, niter = 1e4))
  stopped <- FALSE
  stop_writer <- function() {
    tools::pskill(job$pid, tools::SIGKILL)
    suppressWarnings(parallel::mccollect(job))  # reaped: its process id is then free
    stopped <<- TRUE
  }
  withr::defer(if (!stopped) stop_writer())
  owner <- read.dcf(file.path(lock_dir(dir), "owner"))
  expect_identical(as.integer(owner[, "pid"]), job$pid)
  holder <- sprintf("is in use by another run (process %d on host %s since %s)", job$pid, host(),
                    owner[, "since"])
  writers <- list(
    resume = function() resume(dir, niter = 5),
    new_chain = function() run_po(dir, niter = 5),
    overwrite = function() run_po(dir, niter = 5, overwrite = TRUE),
    continuation = function() run_po(dir, init = read_state(dir), niter = 5),
    formula_overwrite = function() morvex_glmm(y ~ x1 + (1 | cluster), data = d, niter = 5,
                                               dir = dir, overwrite = TRUE))
  for (w in names(writers)) {
    err <- expect_error(writers[[w]](), holder, fixed = TRUE, info = w)
    expect_match(conditionMessage(err), sprintf("unlink(\"%s\", recursive = TRUE)", lock_dir(dir)),
                 fixed = TRUE, info = w)
  }
  # Nothing of the run was removed or changed under it: its files are those of
  # its own chain, and they grow.
  rec <- readRDS(file.path(dir, "morvex-run.rds"))
  expect_identical(read_state(dir)$chain, rec$chain)
  expect_true(all(file.exists(file.path(dir, rec$files))))
  size <- file.size(file.path(dir, "iteration.sim"))
  Sys.sleep(0.3)
  expect_gt(file.size(file.path(dir, "iteration.sim")), size)
  # Killed (as a crash leaves it), the run leaves its lock: its process is gone,
  # so the next run takes the lock over and continues the chain.
  stop_writer()
  expect_true(dir.exists(lock_dir(dir)))
  at <- read_state(dir)$iter
  expect_message(fit <- quiet(resume(dir, niter = 5, discard_unfinished = TRUE)),
                 sprintf("the lock left by process %d on host %s since %s, which no longer runs, is taken over",
                         job$pid, host(), owner[, "since"]), fixed = TRUE)
  expect_identical(fit$iter, at + 5L)
  expect_consistent(dir)
  expect_unlocked(dir)
})

test_that("a lock of a process that is gone is taken over; another host's lock is honoured", {
  cases <- list(
    list(pid = absent_pid(), host = host(), taken = TRUE),
    list(pid = Sys.getpid(), host = host(), taken = TRUE),  # left by this session
    list(pid = 1L, host = "elsewhere.invalid", taken = FALSE),
    list(pid = absent_pid(), host = "elsewhere.invalid", taken = FALSE))
  for (cs in cases) {
    info <- paste(cs$pid, cs$host)
    # An earlier run's files, and the lock: overwrite = TRUE removes the files
    # only under a lock that is taken over.
    dir <- new_dir()
    run_po(dir, niter = 4)
    write_lock(dir, cs$pid, cs$host)
    before <- dir_snapshot(dir)
    if (cs$taken) {
      msgs <- character(0)
      withCallingHandlers(fit <- run_po(dir, niter = 6, overwrite = TRUE), message = function(m) {
        msgs <<- c(msgs, conditionMessage(m))
        invokeRestart("muffleMessage")
      })
      if (cs$pid == Sys.getpid()) expect_length(msgs, 0L)
      else expect_match(msgs, sprintf("the lock left by process %d on host %s since 2020-01-02 03:04:05 UTC",
                                      cs$pid, cs$host), fixed = TRUE)
      expect_equal(as.vector(read_samples(dir)$iteration), 1:6, info = info)
      expect_consistent(dir, info)
      expect_unlocked(dir, info)
    } else {
      err <- expect_error(run_po(dir, niter = 6, overwrite = TRUE),
                          sprintf("(process %d on host elsewhere.invalid since 2020-01-02 03:04:05 UTC)",
                                  cs$pid), fixed = TRUE, info = info)
      expect_match(conditionMessage(err), "cannot be checked from this host", info = info)
      expect_match(conditionMessage(err), sprintf("unlink(\"%s\", recursive = TRUE)", lock_dir(dir)),
                   fixed = TRUE, info = info)
      expect_identical(dir_snapshot(dir), before, info = info)
      # Removed as the message says, the lock no longer stands in the way.
      unlink(lock_dir(dir), recursive = TRUE)
      expect_identical(run_po(dir, niter = 6, overwrite = TRUE)$iter, 6L)
      expect_unlocked(dir, info)
    }
  }
  # A stale lock alone does not make a directory busy for a new run or fit.
  dir <- new_dir()
  write_lock(dir, absent_pid(), host())
  expect_message(run_po(dir, niter = 3), "is taken over")
  dir <- new_dir()
  write_lock(dir, absent_pid(), host())
  d <- poisson_example[poisson_example$cluster <= 6, ]
  expect_message(suppressWarnings(morvex_glmm(y ~ x1 + (1 | cluster), data = d, niter = 5, dir = dir)),
                 "is taken over")
  expect_unlocked(dir)
})

test_that("the lock goes when a run ends, fails, is refused or is interrupted", {
  interrupt <- function(iter) if (iter == 10)
    stop(structure(class = c("interrupt", "condition"), list(message = "", call = NULL)))
  fail <- function(iter) if (iter == 10) stop("failed in a chunk")
  dir <- new_dir()
  ends <- list(
    done = function() run_po(dir, niter = 5),
    refused = function() expect_error(run_po(dir, niter = 5), "already holds files of a run"),
    mismatch = function() expect_error(run_po(dir, init = read_state(dir), nthin = 2, niter = 5),
                                       "nthin = 1, this call has 2"),
    resumed = function() resume(dir, niter = 3),
    failed = function() withr::with_options(list(morvex.chunk_seconds = 0, morvex.chunk_hook = fail),
      expect_error(resume(dir, niter = 10), "failed in a chunk")),
    interrupted = function() withr::with_options(list(morvex.chunk_seconds = 0, morvex.chunk_hook = interrupt),
      expect_warning(resume(dir, niter = 10, discard_unfinished = TRUE), class = "morvex_interrupted")))
  for (e in names(ends)) {
    ends[[e]]()
    expect_unlocked(dir, e)
  }
  expect_consistent(dir)
  expect_false(any(grepl("lock", list.files(dir, all.files = TRUE))))
})
