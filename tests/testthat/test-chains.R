# Several chains: each on its own L'Ecuyer-CMRG stream and in its own
# directory, so the files are the same on any number of processes, and
# update() continues every chain as one longer run.

chain_files <- function(fit) lapply(fit$dirs, file_texts)

small_cl <- function() {
  d <- cumlogit_example[cumlogit_example$cluster <= 10, ]
  d$y <- factor(d$y, ordered = TRUE)
  d
}

test_that("four chains give the same files on one core and forked, each on its own stream", {
  d <- small_cl()
  fit1 <- suppressWarnings(morvex_clmm(y ~ x1 + (1 | cluster), data = d, niter = 20, chains = 4,
                                       cores = 1, seed = 8, dir = new_dir()))
  ref <- chain_files(fit1)
  expect_length(unique(lapply(ref, `[[`, "betaF.sim")), 4L)
  if (.Platform$OS.type == "unix") {
    fit2 <- suppressWarnings(morvex_clmm(y ~ x1 + (1 | cluster), data = d, niter = 20, chains = 4,
                                         cores = 4, seed = 8, dir = new_dir()))
    expect_identical(chain_files(fit2), ref)
  }
  # Chain k's stream is the k-th of parallel's streams from the seed.
  old <- RNGkind()
  withr::defer(RNGkind(old[1L], old[2L], old[3L]))
  set.seed(8, kind = "L'Ecuyer-CMRG")
  s <- .Random.seed
  for (k in 1:2) s <- parallel::nextRNGStream(s)
  assign(".Random.seed", s, envir = globalenv())
  dir <- new_dir()
  o <- order(d$cluster)
  mcmc_cumlogit(d$y[o], cluster = d$cluster[o], X = cbind(d$x1[o]), XRE = matrix(1, nrow(d), 1),
                niter = 20, store_b = TRUE, dir = dir)
  expect_identical(file_texts(dir), ref[[3]])
  # Summaries pool the chains: one row per parameter from all four.
  draws <- morvex:::fit_draws(fit1)
  expect_identical(vapply(draws, nrow, 1L), rep(10L, 4L))
})

test_that("a PSOCK cluster passed as cl gives the files of one process", {
  d <- small_cl()
  ref <- chain_files(suppressWarnings(morvex_clmm(y ~ x1 + (1 | cluster), data = d, niter = 20,
                                                  chains = 4, cores = 1, seed = 8, dir = new_dir())))
  # The sanitizer run keeps to one process (MORVEX_CORES=1): a PSOCK worker's
  # start-up scripts would report their own leaks.
  skip_if(identical(Sys.getenv("MORVEX_CORES"), "1"), "one process only (MORVEX_CORES=1)")
  cl <- parallel::makePSOCKcluster(2L)
  withr::defer(parallel::stopCluster(cl))
  parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), .libPaths())
  fit3 <- suppressWarnings(morvex_clmm(y ~ x1 + (1 | cluster), data = d, niter = 20, chains = 4,
                                       cl = cl, seed = 8, dir = new_dir()))
  expect_identical(chain_files(fit3), ref)
})

test_that("update() continues every chain as one longer run, in parallel too", {
  d <- poisson_example[poisson_example$cluster <= 10, ]
  long <- suppressWarnings(morvex_glmm(y ~ x1 + offset(log(t)) + (1 + x1 | cluster), data = d,
                                       niter = 30, warmup = 10, chains = 2, seed = 4,
                                       dir = new_dir()))
  short <- suppressWarnings(morvex_glmm(y ~ x1 + offset(log(t)) + (1 + x1 | cluster), data = d,
                                        niter = 12, warmup = 10, chains = 2, seed = 4,
                                        dir = new_dir()))
  cores <- if (.Platform$OS.type == "unix") 2L else 1L
  short <- suppressWarnings(update(short, niter = 18, cores = cores))
  expect_identical(chain_files(short), chain_files(long))
  expect_identical(short$niter, 30L)
  expect_equal(short$table, long$table)
  expect_error(update(short, niter = 5, formula = y ~ x2), "continues the chains")
})

test_that("a chain that fails is an error naming it", {
  d <- poisson_example[poisson_example$cluster <= 6, ]
  bad <- list(mean = 0, invvar = -1)
  expect_error(morvex_glmm(y ~ x1 + (1 | cluster), data = d, niter = 5, chains = 2,
                           cores = 2, prior_theta = bad, dir = new_dir()),
               "2 of 2 chains failed: chain 1 .*'prior_theta\\$invvar' must be non-negative")
  expect_error(morvex_glmm(y ~ x1 + (1 | cluster), data = d, niter = 5, prior_theta = bad,
                           dir = new_dir()),
               "^'prior_theta\\$invvar' must be non-negative$")
})

test_that("an interrupt stops the chains after it and update() finishes the fit", {
  d <- poisson_example[poisson_example$cluster <= 8, ]
  full <- suppressWarnings(morvex_glmm(y ~ x1 + (1 | cluster), data = d, niter = 20, nwrite = 5,
                                       chains = 3, seed = 9, dir = new_dir()))
  # The hook raises an interrupt once, after chain 1 wrote the rows of
  # iterations 11..15 and before they are recorded.
  hit <- new.env()
  hook <- function(iter) if (iter == 15 && is.null(hit$done)) {
    hit$done <- TRUE
    stop(structure(class = c("interrupt", "condition"), list(message = "", call = NULL)))
  }
  dir <- new_dir()
  warned <- NULL
  withr::with_options(list(morvex.chunk_hook = hook, morvex.chunk_seconds = 0), {
    fit <- withCallingHandlers(
      morvex_glmm(y ~ x1 + (1 | cluster), data = d, niter = 20, nwrite = 5, chains = 3, seed = 9,
                  dir = dir),
      morvex_interrupted = function(w) {
        if (is.null(w$target)) warned <<- w
        invokeRestart("muffleWarning")
      })
  })
  expect_match(conditionMessage(warned), "chains at iterations 10, 0, 0 of 20: update\\(fit\\) finishes it")
  expect_true(fit$interrupted)
  expect_length(list.files(file.path(dir, "chain2")), 0L)
  expect_output(print(fit), "update\\(\\) finishes them")
  # Until then the methods use the draws it completed.
  expect_warning(summary(fit), "chain 1 is still inside its warm-up", class = "morvex_unfinished")
  expect_warning(coef(fit), "chains 2, 3 have no draws yet", class = "morvex_unfinished")
  fit <- suppressWarnings(update(fit))
  expect_false(fit$interrupted)
  expect_identical(chain_files(fit), chain_files(full))
  expect_equal(fit$table, full$table)
})

test_that("overwrite = TRUE replaces an earlier fit's files chain by chain", {
  d <- poisson_example[poisson_example$cluster <= 8, ]
  dir <- new_dir()
  suppressWarnings(morvex_glmm(y ~ x2 + (1 | cluster), data = d, niter = 7, chains = 2, seed = 1,
                               dir = dir))
  fit <- suppressWarnings(morvex_glmm(y ~ x1 + (1 | cluster), data = d, niter = 12, chains = 2,
                                      seed = 2, dir = dir, overwrite = TRUE))
  ref <- suppressWarnings(morvex_glmm(y ~ x1 + (1 | cluster), data = d, niter = 12, chains = 2,
                                      seed = 2, dir = new_dir()))
  expect_identical(chain_files(fit), chain_files(ref))
})

test_that("chains interrupted in their workers are finished by update()", {
  skip_on_os("windows")
  d <- poisson_example[poisson_example$cluster <= 8, ]
  full <- suppressWarnings(morvex_glmm(y ~ x1 + (1 | cluster), data = d, niter = 20, nwrite = 5,
                                       chains = 2, seed = 9, dir = new_dir()))
  # Each forked worker raises one interrupt, after its chain wrote the rows
  # of iterations 11..15 and before they are recorded.
  hit <- new.env()
  hook <- function(iter) if (iter == 15 && is.null(hit$done)) {
    hit$done <- TRUE
    stop(structure(class = c("interrupt", "condition"), list(message = "", call = NULL)))
  }
  dir <- new_dir()
  fit <- withr::with_options(list(morvex.chunk_hook = hook, morvex.chunk_seconds = 0),
    suppressWarnings(morvex_glmm(y ~ x1 + (1 | cluster), data = d, niter = 20, nwrite = 5,
                                 chains = 2, cores = 2, seed = 9, dir = dir)))
  expect_true(fit$interrupted)
  expect_identical(morvex:::chain_iters(fit), c(10L, 10L))
  # Rows after the saved state (as a worker killed mid-chunk leaves them) go.
  cat("99\n", file = file.path(fit$dirs[2], "iteration.sim"), append = TRUE)
  fit <- suppressWarnings(update(fit, cores = 2))
  expect_identical(chain_files(fit), chain_files(full))
})
