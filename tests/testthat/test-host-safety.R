# R conditions, interrupts and full disks met by a running chain: R goes on as
# it would without the library in between, nothing leaks (make test-asan runs
# this with leak detection), every sample file keeps whole iterations only, and
# the chain can go on.
#
# The drivers are called through .C directly; `fault` arms the host guard's
# test seam: the k-th protected R call from now first evaluates an R
# expression (protected call 1 of a driver is its GetRNGstate, then one
# truncated-gamma draw per sweep under the uniform-SD prior).

fault <- function(k, expr = quote(warning("injected numerical warning"))) {
  invisible(.Call(morvex:::C_morvex_inject_fault, as.integer(k), expr))
}

# 12 clusters of 4: ordinal responses 0..2 and counts.
safety_data <- function(seed = 11) {
  set.seed(seed)
  N <- 12L; ni <- rep(4L, N); n <- sum(ni)
  x <- rnorm(n); b <- rnorm(N, 0, 0.7)[rep(seq_len(N), ni)]
  eta <- 0.6 * x + b
  y <- as.integer((runif(n) < plogis(0.8 + eta)) + (runif(n) < plogis(-0.8 + eta)))
  count <- rpois(n, exp(0.3 + 0.5 * x + b))
  list(N = N, ni = ni, n = n, x = x, y = y, count = count)
}

# One call of a driver with normal random intercepts and all 41 / 33
# arguments; b and the fitted values are stored too, so every file gets a row
# per stored iteration. `state` is what an earlier call handed back, with iter
# set to the last iteration done.
cumlogit_raw <- function(dir, d, niter, nthin = 1L, nwrite = 1L, write_all = 1L,
                         invvar_prior = 2L, state = NULL) {
  if (is.null(state))
    state <- list(ThetaF = c(0.5, -0.5, 0), ThetaRE = double(d$N), REMeanInvVar = c(0, 1), iter = 0L)
  r <- .C(morvex:::C_mcmc_cumlogit, dirP = dir, y = d$y, C = 2L, n = d$n, N = d$N, ni = d$ni,
          X = d$x, V = rep(1, d$n), p = 1L, q = 1L, ThetaF = state$ThetaF,
          priorTheta = c(0, 0, 0, 0.01, 0.01, 0.01), XRE = rep(1, d$n), VRE = double(0),
          pRE = 1L, qRE = 0L, pRE4C = 0L, qRE4C = 0L, interceptIndP = integer(2),
          interceptIndQ = integer(4), ThetaRE = state$ThetaRE, REdist = 1L, hierCenter = 0L,
          REMeanInvVar = state$REMeanInvVar, mean_ivarPrior = c(0L, as.integer(invvar_prior)),
          REMeanPrior = double(2), REInvVarPrior = c(10, 0), lambdaA = 0, dimPar = 0L,
          typePar = 0L, sigmaKnots = 0, lambdaPriorPar = 0, identPar = 0L, auxPar = 0,
          alloc = integer(d$N), iter = as.integer(state$iter),
          nsimul = as.integer(c(niter, nthin, nwrite)), store = c(1L, 1L, 0L, 0L),
          writeAll = as.integer(write_all), prec = 6L, err = 0L)
  r[c("ThetaF", "ThetaRE", "REMeanInvVar", "iter", "err")]
}

poisson_raw <- function(dir, d, niter, nthin = 1L, nwrite = 1L, write_all = 1L,
                        invvar_prior = 2L, state = NULL) {
  if (is.null(state))
    state <- list(ThetaF = c(0.3, 0.5), ThetaRE = double(d$N), REMeanInvVar = c(0, 1), iter = 0L)
  r <- .C(morvex:::C_mcmc_poisson, dirP = dir, y = d$count, offset = double(d$n), n = d$n,
          N = d$N, ni = d$ni, X = as.double(rbind(1, d$x)), p = 2L, ThetaF = state$ThetaF,
          priorTheta = c(0, 0, 0.01, 0.01), XRE = rep(1, d$n), pRE = 1L, ThetaRE = state$ThetaRE,
          REdist = 1L, hierCenter = 0L, REMeanInvVar = state$REMeanInvVar,
          mean_ivarPrior = c(0L, as.integer(invvar_prior)), REMeanPrior = double(2),
          REInvVarPrior = 10, lambdaA = 0, dimPar = 0L, typePar = 0L, sigmaKnots = 0,
          lambdaPriorPar = 0, identPar = 0L, auxPar = 0, alloc = integer(d$N),
          iter = as.integer(state$iter), nsimul = as.integer(c(niter, nthin, nwrite)),
          store = c(1L, 1L, 0L, 0L), writeAll = as.integer(write_all), prec = 6L, err = 0L)
  r[c("ThetaF", "ThetaRE", "REMeanInvVar", "iter", "err")]
}

DRIVERS <- list(cumlogit = cumlogit_raw, poisson = poisson_raw)

quietly <- function(expr) {
  out <- NULL
  utils::capture.output(out <- expr)
  out
}

# The state a call handed back, ready for a continuation.
continuing <- function(r) {
  r$iter <- r$iter - 1L
  r[c("ThetaF", "ThetaRE", "REMeanInvVar", "iter")]
}

# Rows of each sample file, each checked to be complete (ends in a line feed,
# as many values as the file's first row).
whole_rows <- function(dir) {
  vapply(sort(list.files(dir, full.names = TRUE)), function(p) {
    txt <- readChar(p, file.size(p), useBytes = TRUE)
    if (!length(txt) || !nzchar(txt)) return(0L)
    if (!endsWith(txt, "\n")) return(-1L)
    fields <- lengths(strsplit(trimws(strsplit(txt, "\n", fixed = TRUE)[[1]]), " +"))
    if (any(fields != fields[1])) -1L else length(fields)
  }, integer(1), USE.NAMES = FALSE)
}

# Streams of this process open on files in dir.
open_in <- function(dir) {
  fds <- list.files("/proc/self/fd", full.names = TRUE)
  targets <- suppressWarnings(Sys.readlink(fds))
  sum(startsWith(targets[!is.na(targets)], normalizePath(dir)))
}

test_that("a warning of R under warn = 2 ends the run with R's own error and keeps whole iterations", {
  skip_if_not(dir.exists("/proc/self/fd"))
  d <- safety_data()
  old <- options(warn = 2)
  on.exit({ options(old); fault(0) }, add = TRUE)
  for (drv in names(DRIVERS)) {
    run <- DRIVERS[[drv]]
    dir <- new_dir()
    on.exit(unlink(dir, recursive = TRUE), add = TRUE)
    theta <- if (drv == "cumlogit") c(0.5, -0.5, 0) else c(0.3, 0.5)
    state <- list(ThetaF = theta, ThetaRE = double(d$N), REMeanInvVar = c(0, 1), iter = 0L)
    state0 <- state
    set.seed(5)
    before <- .Random.seed
    fault(1 + 4)  # in the 4th sweep
    expect_error(quietly(run(dir, d, niter = 10, state = state)),
                 "(converted from warning) injected numerical warning", fixed = TRUE)
    expect_identical(state, state0)
    expect_equal(whole_rows(dir), rep(3L, 6), info = drv)
    expect_equal(as.integer(readLines(file.path(dir, "iteration.sim"))), 1:3)
    expect_equal(open_in(dir), 0L)
    expect_false(identical(.Random.seed, before))
    # The draws up to the failure are in .Random.seed: a fault in the first
    # sweep leaves the state a run of one sweep leaves when the inverse
    # variance is fixed (the updates before the failing draw are the same).
    set.seed(5)
    fault(2)
    expect_error(quietly(run(new_dir(), d, niter = 10)), "injected numerical warning")
    at_fault <- .Random.seed
    set.seed(5)
    quietly(run(new_dir(), d, niter = 1, invvar_prior = 0L))
    expect_identical(at_fault, .Random.seed, info = drv)
  }
})

test_that("R's handlers see the condition as if R had raised it at the call", {
  d <- safety_data()
  on.exit(fault(0), add = TRUE)
  dir <- new_dir()
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  # A tryCatch exit.
  fault(3)
  w <- tryCatch(quietly(cumlogit_raw(dir, d, niter = 5)), warning = function(w) w)
  expect_s3_class(w, "simpleWarning")
  expect_equal(conditionMessage(w), "injected numerical warning")
  expect_equal(whole_rows(dir), rep(1L, 6))
  # A calling handler that muffles it: the run goes on to its end.
  fault(3)
  r <- withCallingHandlers(quietly(cumlogit_raw(dir, d, niter = 5)),
                           warning = function(w) invokeRestart("muffleWarning"))
  expect_equal(r$err, 0L)
  expect_equal(whole_rows(dir), rep(6L, 6))
  # An R error.
  fault(2, quote(stop("an error of R")))
  expect_error(quietly(poisson_raw(new_dir(), d, niter = 5)), "an error of R", fixed = TRUE)
})

test_that("a malformed .Random.seed under warn = 2 stops the entry before any file", {
  d <- safety_data()
  dir <- new_dir()
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  old <- options(warn = 2)
  on.exit(options(old), add = TRUE)
  assign(".Random.seed", "not a seed", envir = globalenv())
  on.exit(rm(".Random.seed", envir = globalenv()), add = TRUE)
  expect_error(quietly(poisson_raw(dir, d, niter = 3)),
               "(converted from warning) '.Random.seed' is not an integer vector", fixed = TRUE)
  expect_length(list.files(dir), 0L)
})

test_that("a file on a full device: the iteration is taken back in every file, and the chain goes on", {
  skip_if_not(file.exists("/dev/full"))
  d <- safety_data()
  for (drv in names(DRIVERS)) {
    run <- DRIVERS[[drv]]
    whole <- new_dir(); parts <- new_dir()
    on.exit(unlink(c(whole, parts), recursive = TRUE), add = TRUE)
    fitted <- if (drv == "cumlogit") "probability.sim" else "expectcount.sim"
    set.seed(8)
    quietly(run(whole, d, niter = 10, nwrite = 3, write_all = 0L))
    set.seed(8)
    first <- quietly(run(parts, d, niter = 6, nwrite = 3, write_all = 0L))
    seed <- .Random.seed
    # The fitted values, the last file of an iteration, go to a full device:
    # the other files got their rows of iteration 9 before the write failed.
    kept <- file.path(parts, "kept")
    file.rename(file.path(parts, fitted), kept)
    file.symlink("/dev/full", file.path(parts, fitted))
    r <- quietly(run(parts, d, niter = 4, nwrite = 3, write_all = 0L, state = continuing(first)))
    expect_equal(r$err, 99L)
    expect_match(morvex:::last_error_message(), "could not be written")
    unlink(file.path(parts, fitted))
    expect_equal(whole_rows(parts), rep(2L, 6), info = drv)  # checkpoints 3 and 6
    file.rename(kept, file.path(parts, fitted))
    # From the first call's state and RNG state the continuation lines up.
    assign(".Random.seed", seed, envir = globalenv())
    r <- quietly(run(parts, d, niter = 4, nwrite = 3, write_all = 0L, state = continuing(first)))
    expect_equal(r$err, 0L)
    expect_identical(file_texts(parts), file_texts(whole), info = drv)
  }
})

test_that("the progress counter takes iteration numbers of zero and below", {
  cases <- list(list(iter = 0L, backs = 0L, text = "0", digits = 1L),
                list(iter = -1L, backs = 2L, text = "\b\b-1", digits = 2L),
                list(iter = -25L, backs = 1L, text = "\b-25", digits = 3L))
  for (cs in cases) {
    out <- utils::capture.output(
      r <- .C(morvex:::C_print_iter_infoC, flag = 0L, backs = cs$backs, iter = cs$iter,
              nwrite = 1L, lastIter = 10L))
    expect_equal(r$flag, 1L)
    expect_equal(r$backs, cs$digits)
    expect_equal(paste(out, collapse = "\n"), cs$text)
  }
})

# ------------------------------------------------ runs in a child R process

# A job for a child R process: `fun(...)` of the arguments, after set.seed(seed)
# and with the drivers' own progress counter on or off. The child is the same R
# binary as this process (the sanitizer build under make test-asan, with leak
# detection) and writes its pid, then the result, R's RNG state and the time
# the call returned.
child_script <- '
job <- readRDS(commandArgs(trailingOnly = TRUE)[1])
.libPaths(job$libs)
suppressPackageStartupMessages(library(morvex))
if (!job$progress) invisible(.Call(morvex:::C_morvex_set_progress, FALSE))
set.seed(job$seed)
writeLines(as.character(Sys.getpid()), job$pidfile)
res <- do.call(job$fun, job$args)
res$seed <- .Random.seed
res$returned <- Sys.time()
res$message <- morvex:::last_error_message()
saveRDS(res, job$outfile)
'

start_child <- function(fun, args, seed, progress = TRUE, shell_prefix = "") {
  f <- tempfile("mvxchild")
  paths <- list(job = paste0(f, ".job.rds"), script = paste0(f, ".R"), pid = paste0(f, ".pid"),
                out = paste0(f, ".out.rds"), status = paste0(f, ".status"),
                stdout = paste0(f, ".stdout"), stderr = paste0(f, ".stderr"))
  environment(fun) <- globalenv()
  saveRDS(list(fun = fun, args = args, seed = seed, progress = progress, libs = .libPaths(),
               pidfile = paths$pid, outfile = paths$out), paths$job)
  writeLines(child_script, paths$script)
  rbin <- file.path(R.home("bin"), "exec", "R")
  if (!file.exists(rbin)) rbin <- file.path(R.home("bin"), "R")
  asan <- Sys.getenv("ASAN_OPTIONS", unset = NA)
  cmd <- sprintf("(%s ASAN_OPTIONS=%s %s --vanilla --no-echo -f %s --args %s > %s 2> %s; echo $? > %s)",
                 shell_prefix, shQuote(if (is.na(asan)) "" else asan), shQuote(rbin),
                 shQuote(paths$script), shQuote(paths$job), shQuote(paths$stdout),
                 shQuote(paths$stderr), shQuote(paths$status))
  # The shell itself is no part of the check.
  Sys.setenv(ASAN_OPTIONS = "detect_leaks=0")
  on.exit(if (is.na(asan)) Sys.unsetenv("ASAN_OPTIONS") else Sys.setenv(ASAN_OPTIONS = asan))
  system(cmd, wait = FALSE)
  paths
}

wait_for <- function(cond, seconds) {
  t0 <- Sys.time()
  while (!isTRUE(cond())) {
    if (difftime(Sys.time(), t0, units = "secs") > seconds) return(FALSE)
    Sys.sleep(0.02)
  }
  TRUE
}

child_pid <- function(paths) {
  if (!file.exists(paths$pid)) return(NA_integer_)
  as.integer(readLines(paths$pid, warn = FALSE))
}

# Waits for the child to end, kills it (by its pid) if it does not; checks its
# exit status and that the sanitizers reported nothing.
finish_child <- function(paths, seconds = 120) {
  ended <- wait_for(function() file.exists(paths$status) && length(readLines(paths$status)) > 0,
                    seconds)
  if (!ended && !is.na(child_pid(paths))) tools::pskill(child_pid(paths), tools::SIGKILL)
  expect_true(ended, info = "the child R process did not end")
  err <- if (file.exists(paths$stderr)) readLines(paths$stderr, warn = FALSE) else character()
  expect_false(any(grepl("Sanitizer|runtime error", err)), info = paste(err, collapse = "\n"))
  if (ended) expect_equal(readLines(paths$status), "0", info = paste(err, collapse = "\n"))
  res <- if (file.exists(paths$out)) readRDS(paths$out) else NULL
  unlink(unlist(paths))
  res
}

test_that("an interrupt ends a long run within a second, state handed back, and the chain goes on", {
  skip_on_os("windows")
  skip_if(is.na(tools::SIGINT))
  d <- safety_data()
  cases <- list(list(drv = "cumlogit", progress = TRUE, write_all = 0L, nwrite = 7L),
                list(drv = "cumlogit", progress = FALSE, write_all = 1L, nwrite = 1L),
                list(drv = "poisson", progress = TRUE, write_all = 1L, nwrite = 1L),
                list(drv = "poisson", progress = FALSE, write_all = 0L, nwrite = 7L))
  old_progress <- .Call(morvex:::C_morvex_set_progress, FALSE)
  on.exit(.Call(morvex:::C_morvex_set_progress, old_progress), add = TRUE)
  for (cs in cases) {
    info <- paste(cs$drv, "progress", cs$progress)
    run <- DRIVERS[[cs$drv]]
    dir <- new_dir(); whole <- new_dir()
    on.exit(unlink(c(dir, whole), recursive = TRUE), add = TRUE)
    settings <- list(nthin = 10L, nwrite = cs$nwrite, write_all = cs$write_all)
    paths <- start_child(run, c(list(dir = dir, d = d, niter = 1e8), settings), seed = 21,
                         progress = cs$progress)
    started <- wait_for(function() isTRUE(file.size(file.path(dir, "iteration.sim")) > 0), 60)
    expect_true(started, info = info)
    if (!started) {
      finish_child(paths, 0)
      next
    }
    sent <- Sys.time()
    tools::pskill(child_pid(paths), tools::SIGINT)
    res <- finish_child(paths)
    if (is.null(res)) next
    expect_equal(res$err, 90L, info = info)
    expect_lt(as.numeric(difftime(res$returned, sent, units = "secs")), 2)
    done <- res$iter - 1L
    # Every file holds the same whole rows; the interrupt added none.
    stored <- if (cs$write_all) seq_len(done) else seq(cs$nwrite, done, by = cs$nwrite)
    expect_equal(whole_rows(dir), rep(length(stored), 6), info = info)
    expect_equal(as.integer(readLines(file.path(dir, "iteration.sim"))), stored, info = info)
    # Continuing from the state and RNG state handed back gives the files of
    # one uninterrupted run of the same length.
    total <- done + 20L
    assign(".Random.seed", res$seed, envir = globalenv())
    r <- do.call(run, c(list(dir = dir, d = d, niter = total - done, state = continuing(res)),
                        settings))
    expect_equal(r$err, 0L)
    set.seed(21)
    r <- do.call(run, c(list(dir = whole, d = d, niter = total), settings))
    expect_identical(file_texts(dir), file_texts(whole), info = info)
  }
})

test_that("a device filling up mid-run leaves whole iterations in every file, and the chain goes on", {
  skip_on_os("windows")
  d <- safety_data()
  dir <- new_dir()
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  # The child may write no file beyond a few kilobytes (RLIMIT_FSIZE; the
  # signal it raises is ignored, so the write fails with EFBIG part way
  # through a row).
  paths <- start_child(cumlogit_raw, list(dir = dir, d = d, niter = 500), seed = 4,
                       progress = FALSE, shell_prefix = "trap '' XFSZ; ulimit -f 40;")
  res <- finish_child(paths)
  expect_equal(res$err, 99L)
  expect_match(res$message, "could not be written")
  k <- whole_rows(dir)
  expect_true(k[1] > 1 && all(k == k[1]), info = paste(k, collapse = " "))
  expect_equal(as.integer(readLines(file.path(dir, "iteration.sim"))), seq_len(k[1]))
  # Going on from the last stored state: the rows follow on in every file.
  s <- read_samples(dir)
  last <- k[1]
  state <- list(ThetaF = unname(s$betaF[last, ]), ThetaRE = unname(s$b[last, ]),
                REMeanInvVar = c(0, s$varR[last, 2]), iter = last)
  r <- quietly(cumlogit_raw(dir, d, niter = 4, state = state))
  expect_equal(r$err, 0L)
  expect_equal(whole_rows(dir), rep(last + 4L, 6))
  expect_equal(as.integer(readLines(file.path(dir, "iteration.sim"))), seq_len(last + 4L))
})

# ------------------------------------------------ iterations of many sweeps

# A run of the wrapper whose iterations take hours (1e9 sweeps), in a child R
# process or here; warnings are collected.
long_iterations <- function(dir, d, max_time = Inf) {
  warned <- character(0)
  fit <- withCallingHandlers(
    mcmc_poisson(d$count, ni = d$ni, X = cbind(1, d$x), XRE = matrix(1, d$n, 1), niter = 3,
                 nthin = 1e9, dir = dir, progress = FALSE, max_time = max_time),
    warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  list(fit = fit, warned = warned)
}

test_that("an interrupt within an iteration of many sweeps ends the run after the sweep in progress", {
  skip_on_os("windows")
  skip_if(is.na(tools::SIGINT))
  d <- safety_data()
  dir <- new_dir()
  paths <- start_child(long_iterations, list(dir = dir, d = d), seed = 6, progress = FALSE)
  # the set-up call has made the record: the first iteration's sweeps run
  started <- wait_for(function() file.exists(file.path(dir, "morvex-run.rds")), 60)
  expect_true(started)
  Sys.sleep(0.3)
  sent <- Sys.time()
  tools::pskill(child_pid(paths), tools::SIGINT)
  res <- finish_child(paths, 20)
  skip_if(is.null(res))
  expect_lt(as.numeric(difftime(res$returned, sent, units = "secs")), 2)
  expect_identical(res$fit$iter, 0L)
  expect_match(res$warned, "interrupted after iteration 0 (0 of the 3 iterations", fixed = TRUE)
  expect_match(res$warned, "it ended within iteration 1: the state saved is that after some of its sweeps",
               fixed = TRUE)
  st <- read_state(dir)
  expect_identical(st$iter, 0L)
  expect_identical(st$theta_fixed, res$fit$theta_fixed)
  expect_equal(file.size(file.path(dir, "iteration.sim")), 0)
})

test_that("max_time ends a run within an iteration of many sweeps, its state saved to go on from", {
  d <- safety_data()
  dir <- new_dir()
  set.seed(6)
  t0 <- proc.time()[["elapsed"]]
  err <- expect_error(long_iterations(dir, d, max_time = 1), class = "error")
  expect_lt(proc.time()[["elapsed"]] - t0, 30)
  expect_match(conditionMessage(err), sprintf(paste(
    "this run has taken max_time = 1 s; stopped after iteration 0 with the chain state saved",
    "in '%s': resume(dir, max_time = Inf) goes on"), dir), fixed = TRUE)
  expect_match(conditionMessage(err), "it ended within iteration 1: the state saved", fixed = TRUE)
  st <- read_state(dir)
  expect_identical(st$iter, 0L)
  expect_equal(file.size(file.path(dir, "iteration.sim")), 0)
  # resume() takes the chain on from the sweeps done
  expect_error(resume(dir, max_time = 0.3), "stopped after iteration 0")
  again <- read_state(dir)
  expect_false(identical(again$theta_fixed, st$theta_fixed))
  expect_identical(readRDS(file.path(dir, "morvex-run.rds"))$iter, 0L)
})
