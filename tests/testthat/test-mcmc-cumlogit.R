# Driver behaviour: sample files, checkpoints, continuation, errors.

# A small clustered data set: 12 clusters of 4, C = 2 (categories 0..2).
small_data <- function(seed = 1) {
  set.seed(seed)
  N <- 12; ni <- rep(4L, N); n <- sum(ni)
  x <- rnorm(n); b <- rnorm(N, 0, 0.7)[rep(seq_len(N), ni)]
  eta <- 0.6 * x + b
  y <- as.integer((runif(n) < plogis(0.8 + eta)) + (runif(n) < plogis(-0.8 + eta)))
  list(y = y, ni = ni, n = n, X = cbind(x = x), V = cbind(int = rep(1, n)),
       XRE = cbind(b = rep(1, n)))
}

D_SMALL <- small_data()

run_small <- function(dir, d = D_SMALL, ...) {
  args <- list(d$y, ni = d$ni, X = d$X, V = d$V, XRE = d$XRE, re_dist = "normal",
               init = list(theta_fixed = c(0.5, -0.5, 0)), dir = dir)
  args <- set_args(args, list(...))
  out <- NULL
  capture.output(out <- do.call(mcmc_cumlogit, args))
  out
}

test_that("a normal random-intercept run writes the documented files and rows", {
  dir <- new_dir()
  fit <- run_small(dir, niter = 7, nwrite = 3, store_b = TRUE, store_prob = TRUE)
  expect_setequal(list.files(dir), c("iteration.sim", "loglik.sim", "betaF.sim", "varR.sim",
                                     "b.sim", "probability.sim", "morvex-run.rds", "morvex-state.rds"))
  s <- read_samples(dir)
  expect_equal(as.vector(s$iteration), 1:7)
  expect_equal(dim(s$betaF), c(7L, 3L))
  expect_equal(dim(s$varR), c(7L, 2L))  # variance then inverse variance (1 x 1)
  expect_close(s$varR[, 1] * s$varR[, 2], rep(1, 7), rel = 1e-5)
  expect_equal(dim(s$b), c(7L, 12L))
  expect_equal(dim(s$probability), c(7L, 3L * 48L))
  # Probabilities of each observation sum to one.
  expect_close(colSums(matrix(s$probability[7, ], nrow = 3)), rep(1, 48), rel = 1e-5)
  expect_equal(fit$iter, 7L)
  # The returned state is the last stored row (to the file precision).
  expect_close(s$betaF[7, ], unname(fit$theta_fixed), rel = 1e-5, abs = 1e-6)
  expect_close(s$b[7, ], as.vector(fit$theta_re), rel = 1e-5, abs = 1e-6)
  expect_close(s$varR[7, 2], fit$re_invvar[1, 1], rel = 1e-5)
})

test_that("hier_center adds betaR.sim and a full random-effect vector is stored per cluster", {
  dir <- new_dir()
  d <- small_data()
  # The random-effect mean and the fixed coefficients are aliased here, which
  # the vague prior of the mean cannot mend: a warning names the columns.
  expect_warning(
    fit <- run_small(dir, d, XRE = cbind(1, d$X[, 1]), hier_center = TRUE, niter = 3,
                     prior_re_invvar = list(type = "wishart", df = 3, inv_scale = diag(2))),
    "XRE[, 1], XRE[, 2] linearly dependent", fixed = TRUE)
  expect_true(file.exists(file.path(dir, "betaR.sim")))
  s <- read_samples(dir)
  expect_equal(dim(s$betaR), c(3L, 2L))
  expect_equal(dim(s$varR), c(3L, 6L))
  expect_equal(dim(fit$theta_re), c(2L, 12L))
})

test_that("a new chain starts normal random effects at their full conditionals' modes", {
  # Against a plain-R maximisation of each cluster's log-likelihood plus the
  # normal log-density (mean 0, inverse variance the identity), at the given
  # fixed effects: a random intercept, then a random intercept and slope.
  d <- D_SMALL
  theta <- c(0.5, -0.5, 0.3)
  cl <- rep(seq_along(d$ni), d$ni)
  logpost <- function(bk, k, Z) {
    i <- cl == k
    e <- theta[3] * d$X[i, 1] + drop(Z[i, , drop = FALSE] %*% bk)
    F <- cbind(plogis(theta[1] + e), plogis(theta[2] + e))
    P <- cbind(1, F) - cbind(F, 0)
    sum(log(P[cbind(seq_len(sum(i)), d$y[i] + 1L)])) - sum(bk^2) / 2
  }
  for (Z in list(d$XRE, cbind(1, d$X[, 1]))) {
    dir <- new_dir()
    fit <- run_small(dir, XRE = Z, niter = 0, init = list(theta_fixed = theta))
    for (k in c(1, 5, 12)) {
      best <- stats::optim(rep(0, ncol(Z)), function(bk) -logpost(bk, k, Z), method = "BFGS",
                           control = list(reltol = 1e-14))$par
      expect_close(fit$theta_re[, k], best, rel = 1e-5, abs = 1e-6,
                   info = sprintf("cluster %d, %d random coefficients", k, ncol(Z)))
    }
  }
})

test_that("niter = 0 creates the files empty and hands back the initial state", {
  dir <- new_dir()
  fit <- run_small(dir, niter = 0)
  sims <- c("iteration.sim", "loglik.sim", "betaF.sim", "varR.sim", "b.sim")
  expect_setequal(list.files(dir), c(sims, "morvex-run.rds", "morvex-state.rds"))
  expect_true(all(file.size(file.path(dir, sims)) == 0))
  expect_equal(read_state(dir)$iter, 0L)
  expect_equal(unname(fit$theta_fixed), c(0.5, -0.5, 0))
  expect_equal(fit$iter, 0L)
  # The entry itself hands back iter + 1.
  d <- small_data()
  capture.output(
    raw <- .C(morvex:::C_mcmc_cumlogit, dir, d$y, 2L, 48L, 12L, d$ni, d$X[, 1], rep(1, 48), 1L, 1L,
              c(0.5, -0.5, 0), c(0, 0, 0, 0.01, 0.01, 0.01), rep(1, 48), double(0), 1L, 0L,
              0L, 0L, integer(2), integer(4), double(12), 1L, 0L, c(0, 1), c(0L, 2L), double(2),
              c(10, 0), 0, 0L, 0L, 0, 0, 0L, 0, integer(12), iter = 5L, c(0L, 1L, 1L),
              integer(4), 1L, 6L, err = 0L))
  expect_equal(raw$err, 0L)
  expect_equal(raw$iter, 6L)
})

test_that("checkpoints: write_all = FALSE stores multiples of nwrite and the last iteration", {
  expect_checkpoint_rows(function(dir, niter, nwrite)
    run_small(dir, niter = niter, nwrite = nwrite, write_all = FALSE))
})

test_that("the entry's own counter overwrites itself in place; the wrapper prints nothing on stdout", {
  dir <- new_dir()
  d <- small_data()
  txt <- capture.output(
    raw <- .C(morvex:::C_mcmc_cumlogit, dir, d$y, 2L, 48L, 48L, rep(1L, 48), d$X[, 1], rep(1, 48),
              1L, 1L, c(0.5, -0.5, 0), c(0, 0, 0, 0.01, 0.01, 0.01), double(0), double(0), 0L, 0L,
              0L, 0L, integer(2), integer(4), double(0), 0L, 0L, double(0), c(0L, 2L), double(2),
              c(10, 0), 0, 0L, 0L, 0, 0, 0L, 0, integer(48), iter = 0L, c(25L, 1L, 10L),
              integer(4), 1L, 6L, err = 0L))
  expect_equal(raw$err, 0L)
  expect_equal(paste(txt, collapse = "\n"), "Iteration 10\b\b20\b\b25")
  txt <- capture.output(
    invisible(mcmc_cumlogit(d$y, X = d$X, V = d$V, init = list(theta_fixed = c(0.5, -0.5, 0)),
                            niter = 25, nwrite = 10, dir = new_dir())))
  expect_identical(txt, character(0))
})

test_that("two calls append, and k + k iterations equal 2k iterations byte for byte", {
  # 2k in chunks of nwrite iterations; k + k with the returned state; k, then
  # resume() from the saved state and random-number state.
  withr::local_options(morvex.chunk_seconds = 0)
  for (re in c("none", "normal")) {
    args <- list(re_dist = re, nwrite = 5, store_b = TRUE, store_prob = TRUE)
    if (re == "none") args <- c(args, list(XRE = NULL, ni = NULL))
    one <- new_dir(); two <- new_dir(); three <- new_dir()
    set.seed(99)
    do.call(run_small, c(list(one, niter = 12), args))
    set.seed(99)
    first <- do.call(run_small, c(list(two, niter = 6), args))
    rows_after_first <- nrow(read_samples(two)$loglik)
    do.call(run_small, c(list(two, init = first, niter = 6), args))
    expect_equal(rows_after_first, 6L)
    expect_identical(file_texts(two), file_texts(one), info = re)
    set.seed(99)
    do.call(run_small, c(list(three, niter = 6), args))
    runif(3)  # resume() restores the stream of the chain
    capture.output(again <- resume(three, niter = 6))
    expect_equal(again$iter, 12L)
    expect_identical(file_texts(three), file_texts(one), info = re)
  }
})

test_that("infinite initial log-likelihood stops the call naming the part, with no file written", {
  dir <- new_dir()
  d <- small_data()
  # Equal thresholds give the middle category probability 0.
  expect_error(run_small(dir, init = list(theta_fixed = c(0, 0, 0)), niter = 1),
               "STOP: Initial values lead to infinite likelihood (fixed|random).", fixed = TRUE)
  # Without fixed effects the random part is evaluated on its own.
  expect_error(
    run_small(dir, V = matrix(0, d$n, 0), X = NULL, XRE = NULL, VRE = d$V,
              init = list(theta_fixed = numeric(0)), niter = 1),
    "STOP: Initial values lead to infinite likelihood (random|fixed).", fixed = TRUE)
  expect_length(list.files(dir), 0L)
})

test_that("an unknown REdist is refused by the entry before any file is touched", {
  dir <- new_dir()
  d <- small_data()
  raw <- .C(morvex:::C_mcmc_cumlogit, dir, d$y, 2L, 48L, 12L, d$ni, d$X[, 1], rep(1, 48), 1L, 1L,
            c(0.5, -0.5, 0), c(0, 0, 0, 0.01, 0.01, 0.01), rep(1, 48), double(0), 1L, 0L,
            0L, 0L, integer(2), integer(4), double(12), REdist = 3L, 0L, c(0, 1), c(0L, 2L),
            double(2), c(10, 0), 0, 0L, 0L, 0, 0, 0L, 0, integer(12), 0L, c(5L, 1L, 1L),
            integer(4), 1L, 6L, err = 0L)
  expect_equal(raw$err, 1L)
  expect_equal(morvex:::last_error_message(), "File mcmc_cumlogit: Unknown REdist argument\n\n")
  expect_length(list.files(dir), 0L)
})

test_that("bad input is refused before the library runs, naming the argument", {
  dir <- new_dir()
  d <- small_data()
  bad <- list(
    list(list(y = c(d$y[-1], 5L), C = 2), "'y'"),
    list(list(y = c(d$y[-1], -1L)), "'y'"),
    list(list(y = c(d$y[-1], 0.5)), "'y'"),
    list(list(ni = c(d$ni[-1], 5L)), "'ni'"),
    list(list(ni = c(0L, d$ni)), "'ni'"),
    list(list(X = d$X[-1, , drop = FALSE]), "'X'"),
    list(list(X = cbind(c(NA, d$X[-1, 1]))), "'X'"),
    list(list(prior_re_invvar = list(type = "gamma")), "'prior_re_invvar$type'"),
    list(list(prior_re_mean = list(type = "flat")), "'prior_re_mean$type'"),
    list(list(init = list(theta_fixed = c(1, 2))), "'init$theta_fixed'"),
    list(list(nwrite = 0), "'nwrite'"),
    list(list(niter = -1), "'niter'"),
    list(list(re_dist = "gspline", gspline = list(K = -1L)), "'gspline$K'"),
    list(list(dir = file.path(dir, "nope")), "'dir'"))
  for (b in bad) {
    args <- utils::modifyList(list(dir = dir, d = d, niter = 2), b[[1]])
    expect_error(do.call(run_small, args), b[[2]], fixed = TRUE)
  }
  expect_length(list.files(dir), 0L)
})

test_that("an error during the run keeps only whole iterations, the caller's state and the RNG state", {
  skip_if_not(file.exists("/dev/full"))
  dir <- new_dir()
  d <- small_data()
  init <- run_small(dir, d, niter = 0)
  # Rows for loglik.sim cannot be written: the first store fails after
  # iteration.sim got its row, which is then taken back.
  unlink(file.path(dir, "loglik.sim"))
  file.symlink("/dev/full", file.path(dir, "loglik.sim"))
  set.seed(3)
  before <- .Random.seed
  expect_error(run_small(dir, d, init = init, niter = 3), "could not be written")
  expect_false(identical(.Random.seed, before))  # the draws made are accounted for
  expect_equal(file.size(file.path(dir, "iteration.sim")), 0)
  expect_equal(unname(init$theta_fixed), c(0.5, -0.5, 0))
  # The files still match the record of the call before, so once the device
  # is replaced the chain goes on from there.
  expect_equal(read_state(dir)$iter, 0L)
  unlink(file.path(dir, "loglik.sim"))
  file.create(file.path(dir, "loglik.sim"))
  fit <- run_small(dir, d, init = init, niter = 2)
  expect_equal(fit$iter, 2L)
  expect_equal(trimws(readLines(file.path(dir, "iteration.sim"))), c("1", "2"))
})
