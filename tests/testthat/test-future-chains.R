# Chains on the session's future::plan() (cl = "future"): the files are those
# of one process, update() continues them there, and a lost worker loses
# only its chain, as on a cluster.

future_fit <- function(dir, niter = 20, ...) {
  morvex_glmm(y ~ x1 + (1 | cluster), data = poisson_example[poisson_example$cluster <= 8, ],
              niter = niter, nwrite = 5, chains = 2, seed = 9, dir = dir, ...)
}

skip_without_future <- function() {
  skip_if_not_installed("future")
  # A worker's start-up scripts would report their own leaks under the
  # sanitizers, which keep to one process.
  skip_if(identical(Sys.getenv("MORVEX_CORES"), "1"), "one process only (MORVEX_CORES=1)")
}

# The plan for the rest of the calling test.
local_plan <- function(..., .env = parent.frame()) {
  old <- future::plan(...)
  withr::defer(future::plan(old), envir = .env)
}

test_that("chains on a multisession plan give the files of one process; update() continues them", {
  skip_without_future()
  local_plan(future::multisession, workers = 2)
  {
    ref <- suppressWarnings(future_fit(new_dir(), cores = 1))
    seed <- get0(".Random.seed", envir = globalenv())
    fit <- suppressWarnings(future_fit(new_dir(), niter = 12, cl = "future"))
    expect_identical(get0(".Random.seed", envir = globalenv()), seed)
    expect_identical(morvex:::chain_iters(fit), c(12L, 12L))
    fit <- suppressWarnings(update(fit, niter = 8, warmup = 10, cl = "future"))
    expect_identical(lapply(fit$dirs, file_texts), lapply(ref$dirs, file_texts))
    expect_equal(fit$table, ref$table)
    # An error in a chain is the fit's error naming it.
    expect_error(future_fit(new_dir(), cl = "future", prior_theta = list(mean = 0, invvar = -1)),
                 "2 of 2 chains failed: chain 1 .*'prior_theta\\$invvar' must be non-negative")
  }
})

test_that("a worker of the plan that dies loses only its chain, which update() runs on", {
  skip_without_future()
  # A plan on a cluster of package parallel, whose workers can be given the
  # hook that kills chain 2's worker mid-run.
  cl <- parallel::makePSOCKcluster(2L)
  withr::defer(for (i in seq_along(cl)) try(parallel::stopCluster(cl[i]), silent = TRUE))
  local_plan(future::cluster, workers = cl)
  {
    ref <- suppressWarnings(future_fit(new_dir(), cores = 1))
    main <- Sys.getpid()
    hook <- function(iter) if (iter == 10 && Sys.getpid() != main &&
                               basename(dynGet("plan")$dir) == "chain2")
      tools::pskill(Sys.getpid(), tools::SIGKILL)
    parallel::clusterCall(cl, function(h) invisible(options(morvex.chunk_hook = h,
                                                            morvex.chunk_seconds = 0)), hook)
    dir <- new_dir()
    w <- NULL
    fit <- withCallingHandlers(future_fit(dir, cl = "future"),
      morvex_chain_failed = function(c) w <<- c,
      warning = function(c) invokeRestart("muffleWarning"))
    expect_match(conditionMessage(w), "1 of 2 chains failed: chain 2 .*its future failed")
    expect_true(fit$interrupted)
    expect_identical(file_texts(fit$dirs[1]), file_texts(ref$dirs[1]))
    # The plan's cluster has lost a node: chain 2 goes on in this process.
    # (its dead worker's lock on chain 2 is taken over, with a message)
    fit <- suppressMessages(suppressWarnings(update(fit)))
    expect_identical(lapply(fit$dirs, file_texts), lapply(ref$dirs, file_texts))
  }
  expect_error(future_fit(new_dir(), cl = "futures"), "'cl' must be a cluster .* or \"future\"")
})
