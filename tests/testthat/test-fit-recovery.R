# A fit survives the loss of a worker and warnings turned into errors: the
# finished chains are returned with a warning naming the failed one, which
# update() runs on, and the fit object saved in its directory is restored by
# read_fit().

recovery_data <- function() poisson_example[poisson_example$cluster <= 8, ]

recovery_fit <- function(dir, ...) {
  morvex_glmm(y ~ x1 + (1 | cluster), data = recovery_data(), niter = 20, nwrite = 5,
              seed = 9, dir = dir, ...)
}

# Kills the process that runs the chain in directory `chain` once it has
# written the rows up to iteration `at` (never the test's own process).
kill_hook <- function(chain, at, before = NULL) {
  main <- Sys.getpid()
  function(iter) {
    if (iter == at && Sys.getpid() != main && basename(dynGet("plan")$dir) == chain) {
      if (is.function(before)) before()
      tools::pskill(Sys.getpid(), tools::SIGKILL)
    }
  }
}

test_that("a forked worker that dies loses only its chain, which update() runs on", {
  skip_on_os("windows")
  ref <- suppressWarnings(recovery_fit(new_dir(), chains = 4))
  dir <- new_dir()
  w <- NULL
  fit <- withr::with_options(list(morvex.chunk_hook = kill_hook("chain3", 10),
                                  morvex.chunk_seconds = 0),
    withCallingHandlers(recovery_fit(dir, chains = 4, cores = 4),
      morvex_chain_failed = function(c) w <<- c,
      warning = function(c) invokeRestart("muffleWarning")))
  expect_s3_class(w, "morvex_chain_failed")
  expect_match(conditionMessage(w), paste0(
    "1 of 4 chains failed: chain 3 \\('[^']*chain3'\\): its worker process ended without a result.*",
    "update\\(fit\\).*read_fit"))
  expect_true(fit$interrupted)
  # Chain 3 stays at its last saved state (iteration 5); the rows its worker
  # wrote after it are gone.
  expect_identical(morvex:::chain_iters(fit), c(20L, 20L, 5L, 20L))
  expect_length(strsplit(file_texts(fit$dirs[3])[["iteration.sim"]], "\n")[[1]], 5L)
  for (k in c(1L, 2L, 4L)) expect_identical(file_texts(fit$dirs[k]), file_texts(ref$dirs[k]))
  expect_warning(coef(fit), class = "morvex_unfinished")
  fit <- suppressWarnings(update(fit))
  expect_false(fit$interrupted)
  expect_identical(lapply(fit$dirs, file_texts), lapply(ref$dirs, file_texts))
  expect_equal(fit$table, ref$table)
})

test_that("a PSOCK worker that dies loses only its chain", {
  skip_if(identical(Sys.getenv("MORVEX_CORES"), "1"), "one process only (MORVEX_CORES=1)")
  ref <- suppressWarnings(recovery_fit(new_dir(), chains = 2))
  dir <- new_dir()
  cl <- parallel::makePSOCKcluster(2L)
  withr::defer(for (i in seq_along(cl)) try(parallel::stopCluster(cl[i]), silent = TRUE))
  parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), .libPaths())
  # Chain 2's worker dies once chain 1 has finished and handed back its result.
  done1 <- function() {
    t0 <- Sys.time()
    while (!identical(tryCatch(morvex::read_state(file.path(dir, "chain1"))$iter,
                               error = function(e) 0L), 20L) && Sys.time() - t0 < 30)
      Sys.sleep(0.02)
    Sys.sleep(0.5)
  }
  hook <- kill_hook("chain2", 10, done1)
  parallel::clusterCall(cl, function(h) invisible(options(morvex.chunk_hook = h,
                                                          morvex.chunk_seconds = 0)), hook)
  w <- NULL
  fit <- withCallingHandlers(recovery_fit(dir, chains = 2, cl = cl),
    morvex_chain_failed = function(c) w <<- c,
    warning = function(c) invokeRestart("muffleWarning"))
  expect_match(conditionMessage(w), "1 of 2 chains failed: chain 2 .*error reading from connection")
  expect_identical(morvex:::chain_iters(fit)[1], 20L)
  expect_identical(file_texts(fit$dirs[1]), file_texts(ref$dirs[1]))
  fit <- suppressWarnings(update(fit))
  expect_identical(lapply(fit$dirs, file_texts), lapply(ref$dirs, file_texts))
})

test_that("with warnings as errors the fit is restored by read_fit()", {
  ref <- suppressWarnings(recovery_fit(new_dir(), chains = 2))
  for (chains in 1:2) {
    dir <- new_dir()
    err <- withr::with_options(list(warn = 2),
      tryCatch(recovery_fit(dir, chains = chains), error = function(e) e))
    expect_match(conditionMessage(err), sprintf("read_fit\\(\"%s\"\\)", normalizePath(dir)),
                 fixed = FALSE, info = chains)
    fit <- read_fit(dir)
    expect_s3_class(fit, "morvex_fit")
    expect_identical(length(fit$dirs), chains)
    if (chains == 2L) expect_equal(fit$table, ref$table)
    cf <- coef(fit)
    expect_equal(cf, fit$table[names(cf), "mean"])
    # A moved directory: the fit is rebuilt from where it is now.
    moved <- tempfile("mvx")
    withr::defer(unlink(moved, recursive = TRUE))
    file.rename(dir, moved)
    back <- read_fit(moved)
    expect_equal(coef(back), cf)
    back <- suppressWarnings(update(back, niter = 5))
    expect_identical(morvex:::chain_iters(back), rep(25L, chains))
    expect_identical(read_fit(moved)$niter, 25L)
  }
  expect_error(read_fit(tempdir()), "holds no saved fit")
})

test_that("the saved fit is covered by the busy-directory check and by overwrite", {
  dir <- new_dir()
  suppressWarnings(recovery_fit(dir, chains = 2))
  # Only the top directory holds the saved fit: another fit there is refused.
  unlink(file.path(dir, c("chain1", "chain2")), recursive = TRUE)
  expect_error(recovery_fit(dir, chains = 2), "morvex-fit.rds.*overwrite = TRUE")
  expect_error(recovery_fit(dir, chains = 1), "morvex-fit.rds.*overwrite = TRUE")
  fit <- suppressWarnings(recovery_fit(dir, chains = 1, overwrite = TRUE))
  expect_identical(read_fit(dir)$dirs, fit$dirs)
})

test_that("a cluster made for the run is awaited when one of its workers dies", {
  skip_if(identical(Sys.getenv("MORVEX_CORES"), "1"), "one process only (MORVEX_CORES=1)")
  d <- recovery_data()
  d <- d[order(d$cluster), ]
  old <- RNGkind()
  withr::defer(RNGkind(old[1L], old[2L], old[3L]))
  set.seed(1, kind = "L'Ecuyer-CMRG")
  here <- environment()
  dirs <- vapply(1:3, function(i) new_dir(here), "")
  job <- function(k, niter) list(
    entry = "mcmc_poisson", target = niter, replaced = NA_character_, seed_state = .Random.seed,
    args = list(y = d$y, cluster = d$cluster, X = cbind(1, d$x1), XRE = matrix(1, nrow(d), 1),
                niter = niter, nwrite = 5, dir = dirs[k], progress = FALSE))
  # Chain 1's worker dies at once; chain 2 is still running then, chain 3
  # waits for a free worker and never starts.
  jobs <- list(job(1, 20), job(2, 300), job(3, 20))
  cl <- parallel::makePSOCKcluster(2L)
  withr::defer(morvex:::stop_nodes(cl))
  parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), .libPaths())
  hook <- kill_hook(basename(dirs[1]), 5)
  environment(hook)$main <- -1
  parallel::clusterCall(cl, function(h) invisible(options(morvex.chunk_hook = h,
                                                          morvex.chunk_seconds = 0)), hook)
  res <- morvex:::cluster_results(jobs, cl, own = TRUE)
  expect_s3_class(res[[1]], "morvex_chain_error")
  expect_match(res[[1]]$message, "not finished when the cluster failed \\(error reading from connection\\)")
  expect_s3_class(res[[2]], "morvex_mcmc")
  expect_identical(res[[2]]$iter, 300L)
  expect_s3_class(res[[3]], "morvex_chain_error")
  expect_true(res[[1]]$ended && res[[3]]$ended)
})
