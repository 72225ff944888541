# Poisson driver behaviour: sample files and their rows, checkpoints,
# continuation, errors.

# 12 clusters (sizes 4, except one of 1 and one of 3), a covariate, exposures
# entering as offsets; the counts include 0 and 3.
pois_data <- function(seed = 1) {
  set.seed(seed)
  ni <- c(rep(4L, 10), 1L, 3L)
  N <- length(ni); n <- sum(ni); cl <- rep(seq_len(N), ni)
  x <- rnorm(n); t <- runif(n, 0.5, 2); b <- rnorm(N, 0, 0.5)
  y <- rpois(n, t * exp(0.3 + 0.5 * x + b[cl]))
  y[1:2] <- c(0L, 3L)
  list(y = y, ni = ni, n = n, N = N, cl = cl, offset = log(t), X = cbind(int = 1, x = x),
       XRE = cbind(b = rep(1, n)), x = x)
}

D_POIS <- pois_data()

run_pois <- function(dir, d = D_POIS, ...) {
  args <- list(d$y, offset = d$offset, ni = d$ni, X = d$X, XRE = d$XRE, re_dist = "normal",
               dir = dir)
  args <- set_args(args, list(...))
  out <- NULL
  capture.output(out <- do.call(mcmc_poisson, args))
  out
}

# The 33 arguments of the entry for this data set, with the given ones replaced.
formals_raw <- function(dir, d = D_POIS, ...) {
  args <- list(dirP = dir, y = d$y, offset = d$offset, n = d$n, N = d$N, ni = d$ni,
               X = as.double(t(d$X)), p = 2L, ThetaF = c(0.3, 0.5), priorTheta = c(0, 0, 0.01, 0.01),
               XRE = rep(1, d$n), pRE = 1L, ThetaRE = double(d$N), REdist = 1L, hierCenter = 0L,
               REMeanInvVar = c(0, 1), mean_ivarPrior = c(0L, 2L), REMeanPrior = double(2),
               REInvVarPrior = 10, lambdaA = 0, dimPar = 0L, typePar = 0L, sigmaKnots = 0,
               lambdaPriorPar = 0, identPar = 0L, auxPar = 0, alloc = integer(d$N), iter = 0L,
               nsimul = c(3L, 1L, 1L), store = integer(4), writeAll = 1L, prec = 6L, err = 0L)
  utils::modifyList(args, list(...))
}

raw_call <- function(dir, d = D_POIS, ...) {
  out <- NULL
  capture.output(out <- do.call(.C, c(list(morvex:::C_mcmc_poisson), formals_raw(dir, d, ...))))
  out
}

# Expected counts at the state of each stored row, from betaF and b.
ecounts_from_rows <- function(s, d, Z = d$XRE) {
  pRE <- ncol(Z)
  t(vapply(seq_len(nrow(s$betaF)), function(r) {
    b <- matrix(s$b[r, ], pRE)
    exp(d$offset + drop(d$X %*% s$betaF[r, ]) + rowSums(Z * t(b)[d$cl, , drop = FALSE]))
  }, double(d$n)))
}

unpack_lt <- function(v, d) {
  M <- matrix(0, d, d)
  M[lower.tri(M, diag = TRUE)] <- v
  M + t(M) - diag(diag(M), d)
}

test_that("every stored row follows the state: expected counts with offsets, log-likelihood with log y!", {
  for (hier in c(FALSE, TRUE)) {
    dir <- new_dir()
    Z <- if (hier) cbind(1, D_POIS$x) else D_POIS$XRE
    X <- if (hier) D_POIS$X[, "x", drop = FALSE] else D_POIS$X
    fit <- run_pois(dir, X = X, XRE = Z, hier_center = hier, niter = 6, store_b = TRUE,
                    store_ecount = TRUE, prec = 15L,
                    # the mean of the random slope and the fixed slope are
                    # aliased: a proper prior on the mean identifies them
                    prior_re_mean = list(type = "normal", mean = 0, invvar = 1),
                    prior_re_invvar = if (hier) list(type = "wishart", df = 3, inv_scale = diag(2))
                                      else list(type = "sduniform", upper = 10))
    files <- c("iteration.sim", "loglik.sim", "betaF.sim", "varR.sim", "b.sim", "expectcount.sim")
    expect_setequal(list.files(dir), c(files, if (hier) "betaR.sim", "morvex-run.rds", "morvex-state.rds"))
    s <- read_samples(dir)
    expect_equal(as.vector(s$iteration), 1:6)
    d <- D_POIS
    d$X <- X
    mu <- ecounts_from_rows(s, d, Z)
    expect_close(s$expectcount, mu, rel = 1e-12)
    # The log-likelihood of the model, log y! and y log(mu) terms included.
    expect_close(s$loglik[, 1], apply(mu, 1, function(m) sum(dpois(d$y, m, log = TRUE))), rel = 1e-12)
    # varR: the variance matrix, then its inverse.
    pRE <- ncol(Z)
    k <- pRE * (pRE + 1) / 2
    for (r in 1:6)
      expect_close(unpack_lt(s$varR[r, seq_len(k)], pRE) %*% unpack_lt(s$varR[r, k + seq_len(k)], pRE),
                   diag(pRE), abs = 1e-10)
    # The returned state is the last stored row.
    expect_close(s$betaF[6, ], unname(fit$theta_fixed), rel = 1e-12)
    expect_close(s$b[6, ], as.vector(fit$theta_re), rel = 1e-12)
    expect_close(s$varR[6, k + seq_len(k)], fit$re_invvar[lower.tri(fit$re_invvar, diag = TRUE)],
                 rel = 1e-12)
    if (hier) expect_close(s$betaR[6, ], fit$re_mean, rel = 1e-12)
    expect_equal(fit$iter, 6L)
  }
})

test_that("without normal random effects the given ones stay out of the model", {
  # The entry itself: REdist 0 with random-effect covariates keeps the random
  # effects at their initial values and out of the likelihood. (The wrapper
  # refuses re_dist = "none" with XRE instead of ignoring them.)
  one <- new_dir(); two <- new_dir()
  b0 <- seq(-2, 2, length.out = D_POIS$N)
  rows <- function(dir, f) unname(as.matrix(utils::read.table(file.path(dir, f))))
  common <- list(REdist = 0L, nsimul = c(5L, 1L, 1L), store = c(1L, 0L, 0L, 0L), prec = 12L)
  set.seed(5)
  fit <- do.call(raw_call, c(list(one, ThetaRE = b0), common))
  set.seed(5)
  do.call(raw_call, c(list(two, pRE = 0L, XRE = double(0), ThetaRE = double(0),
                           REMeanInvVar = double(0)), common))
  expect_equal(c(fit$err, fit$ThetaRE), c(0, b0))
  expect_identical(file_texts(one)[c("betaF.sim", "expectcount.sim", "iteration.sim", "loglik.sim")],
                   file_texts(two))
  # Their files are created, and stay empty.
  expect_equal(unname(file.size(file.path(one, c("b.sim", "varR.sim")))), c(0, 0))
  beta <- rows(one, "betaF.sim")
  expect_close(rows(one, "expectcount.sim"),
               t(apply(beta, 1, function(bt) exp(D_POIS$offset + D_POIS$X %*% bt))), rel = 1e-10)
  # Random effects that would overflow do not stop a model without them.
  expect_equal(do.call(raw_call, c(list(new_dir(), ThetaRE = b0 + 300), common))$err, 0L)
})

test_that("niter = 0 creates the files empty and hands back the initial state", {
  dir <- new_dir()
  init <- list(theta_fixed = c(0.2, 0.4), theta_re = matrix(0.1, 1, D_POIS$N), re_invvar = matrix(3), iter = 4L)
  fit <- run_pois(dir, niter = 0, init = init)
  sims <- c("iteration.sim", "loglik.sim", "betaF.sim", "varR.sim", "b.sim")
  expect_setequal(list.files(dir), c(sims, "morvex-run.rds", "morvex-state.rds"))
  expect_true(all(file.size(file.path(dir, sims)) == 0))
  expect_equal(read_state(dir)$iter, 4L)
  expect_equal(unname(fit$theta_fixed), init$theta_fixed)
  expect_equal(fit$theta_re, init$theta_re, ignore_attr = TRUE)
  expect_equal(fit$re_invvar, init$re_invvar)
  expect_equal(fit$iter, 4L)
  # The entry itself hands back iter + 1.
  raw <- raw_call(new_dir(), iter = 4L, nsimul = c(0L, 1L, 1L))
  expect_equal(raw$err, 0L)
  expect_equal(raw$iter, 5L)
})

test_that("checkpoints: write_all = FALSE stores multiples of nwrite and the last iteration", {
  expect_checkpoint_rows(function(dir, niter, nwrite)
    run_pois(dir, niter = niter, nwrite = nwrite, write_all = FALSE))
  # With every iteration written, b.sim still only gets the checkpoints.
  dir <- new_dir()
  run_pois(dir, niter = 25, nwrite = 10)
  s <- read_samples(dir)
  expect_equal(nrow(s$loglik), 25L)
  expect_equal(nrow(s$b), 3L)
})

test_that("the entry's progress counter overwrites itself in place; the wrapper prints nothing on stdout", {
  txt <- capture.output(raw <- do.call(.C, c(list(morvex:::C_mcmc_poisson), formals_raw(new_dir(),
                                             nsimul = c(25L, 1L, 10L)))))
  expect_equal(raw$err, 0L)
  expect_equal(paste(txt, collapse = "\n"), "Iteration 10\b\b20\b\b25")
  txt <- capture.output(invisible(mcmc_poisson(D_POIS$y, offset = D_POIS$offset, X = D_POIS$X,
                                               niter = 25, nwrite = 10, dir = new_dir())))
  expect_identical(txt, character(0))
  # The printer itself: silent between checkpoints, else back over the last
  # number, print this one and raise the checkpoint flag.
  cases <- list(list(iter = 31L, out = "", flag = 0L, backs = 2L),
                list(iter = 30L, out = "\b\b30", flag = 1L, backs = 2L),
                list(iter = 35L, out = "\b\b35", flag = 1L, backs = 2L),
                list(iter = 100L, lastIter = 200L, out = "\b\b100", flag = 1L, backs = 3L))
  for (cs in cases) {
    res <- NULL
    out <- capture.output(res <- .C(morvex:::C_print_iter_infoP, flag = 0L, backs = 2L,
                                    iter = cs$iter, nwrite = 10L,
                                    lastIter = if (is.null(cs$lastIter)) 35L else cs$lastIter))
    expect_equal(paste(out, collapse = ""), cs$out)
    expect_equal(c(res$flag, res$backs), c(cs$flag, cs$backs))
  }
})

test_that("two calls append, and k + k iterations equal 2k iterations byte for byte", {
  withr::local_options(morvex.chunk_seconds = 0)
  cases <- list(
    list(re_dist = "none", XRE = NULL, ni = NULL),
    list(re_dist = "normal"),
    list(re_dist = "normal", XRE = cbind(1, D_POIS$x), X = D_POIS$X[, "x", drop = FALSE],
         hier_center = TRUE, prior_re_mean = list(type = "normal", mean = 0, invvar = 1),
         prior_re_invvar = list(type = "wishart", df = 3, inv_scale = diag(2))))
  for (cs in cases) {
    label <- paste(names(cs), collapse = ",")
    one <- new_dir(); two <- new_dir()
    common <- c(cs, list(nwrite = 5, store_b = TRUE, store_ecount = TRUE))
    set.seed(99)
    do.call(run_pois, c(list(one, niter = 12), common))
    set.seed(99)
    first <- do.call(run_pois, c(list(two, niter = 6), common))
    rows_after_first <- nrow(read_samples(two)$loglik)
    do.call(run_pois, c(list(two, init = first, niter = 6), common))
    expect_equal(rows_after_first, 6L)
    expect_equal(as.vector(read_samples(two)$iteration), 1:12)
      expect_identical(file_texts(two), file_texts(one), info = label)
    # k, then resume() from the saved state and random-number state
    three <- new_dir()
    set.seed(99)
    do.call(run_pois, c(list(three, niter = 6), common))
    rnorm(2)
    capture.output(resume(three, niter = 6))
    expect_identical(file_texts(three), file_texts(one), info = label)
  }
})

test_that("an infinite initial log-likelihood names the part evaluated first, with no file written", {
  dir <- new_dir()
  b_big <- matrix(c(200, rep(0, D_POIS$N - 1)), 1)
  cases <- list(
    list(init = list(theta_fixed = c(200, 0), theta_re = b_big * 0), msg = "(fixed|random)"),
    # The fixed part sees the random effects through its offset.
    list(init = list(theta_fixed = c(0, 0), theta_re = b_big), msg = "(fixed|random)"),
    list(X = NULL, init = list(theta_re = b_big), msg = "(random|fixed)"),
    list(re_dist = "none", XRE = NULL, ni = NULL, init = list(theta_fixed = c(200, 0)),
         msg = "(fixed|random)"))
  for (cs in cases) {
    args <- c(list(dir, niter = 1), cs[names(cs) != "msg"])
    expect_error(do.call(run_pois, args),
                 paste0("STOP: Initial values lead to infinite likelihood ", cs$msg, "."), fixed = TRUE)
  }
  expect_length(list.files(dir), 0L)
})

test_that("the entry refuses G-spline arrays it cannot use, unknown REdist and negative counts before touching files", {
  dir <- new_dir()
  y_neg <- D_POIS$y
  y_neg[5] <- -1L
  cases <- list(
    list(args = list(REdist = 2L),
         msg = "File mcmc_poisson: the dimension of the G-spline must lie in 1..1, got 0 (dimPar[1])\n\n"),
    list(args = list(REdist = 3L), msg = "File mcmc_poisson: Unknown REdist argument\n\n"),
    list(args = list(REdist = -1L), msg = "File mcmc_poisson: Unknown REdist argument\n\n"),
    list(args = list(y = y_neg), msg = "File mcmc_poisson: Counts y must be non-negative\n\n"))
  for (cs in cases) {
    set.seed(1)
    seed <- .Random.seed
    raw <- do.call(raw_call, c(list(dir), cs$args))
    expect_equal(raw$err, 1L)
    expect_equal(morvex:::last_error_message(), cs$msg)
    expect_identical(.Random.seed, seed)
    expect_equal(raw$ThetaF, c(0.3, 0.5))
  }
  expect_length(list.files(dir), 0L)
})

test_that("bad input is refused before the library runs, naming the argument", {
  dir <- new_dir()
  d <- D_POIS
  bad <- list(
    list(list(y = c(d$y[-1], -1L)), "'y'"),
    list(list(y = c(d$y[-1], 0.5)), "'y'"),
    list(list(y = c(d$y[-1], NA)), "'y'"),
    list(list(offset = c(d$offset[-1], Inf)), "'offset'"),
    list(list(offset = c(d$offset[-1], NA)), "'offset'"),
    list(list(offset = d$offset[-1]), "'offset'"),
    list(list(ni = c(d$ni[-1], 5L)), "'ni'"),
    list(list(X = d$X[-1, , drop = FALSE]), "'X'"),
    list(list(XRE = d$XRE[-1, , drop = FALSE]), "'XRE'"),
    list(list(XRE = matrix(0, d$n, 0)), "'re_dist'"),
    list(list(re_dist = "gspline", gspline = list(K = -1L)), "'gspline$K'"),
    list(list(prior_re_invvar = list(type = "gamma")), "'prior_re_invvar$type'"),
    list(list(prior_re_invvar = list(type = "sduniform", upper = -1)), "'prior_re_invvar$upper'"),
    list(list(prior_re_mean = list(type = "flat")), "'prior_re_mean$type'"),
    list(list(prior_theta = list(mean = 0, invvar = -1)), "'prior_theta$invvar'"),
    list(list(init = list(theta_fixed = c(1, 2, 3))), "'init$theta_fixed'"),
    list(list(init = list(re_invvar = matrix(-1))), "'init$re_invvar'"),
    list(list(init = "start"), "'init'"),
    list(list(hier_center = NA), "'hier_center'"),
    list(list(nwrite = 0), "'nwrite'"),
    list(list(niter = -1), "'niter'"),
    list(list(nthin = 1.5), "'nthin'"),
    list(list(prec = 0), "'prec'"),
    list(list(dir = file.path(dir, "nope")), "'dir'"))
  for (b in bad) {
    args <- utils::modifyList(list(dir = dir, d = d, niter = 2), b[[1]])
    expect_error(do.call(run_pois, args), b[[2]], fixed = TRUE)
  }
  expect_length(list.files(dir), 0L)
})

test_that("by default the chain starts near the mode, so that no block is stuck at its start", {
  # A cluster with large counts sits far from 0; from b = 0 the scoring
  # proposal's reverse move would be too improbable ever to be accepted.
  d <- D_POIS
  d$y[d$cl == 3] <- d$y[d$cl == 3] + 25L
  dir <- new_dir()
  set.seed(2)
  run_pois(dir, d, niter = 50, store_b = TRUE)
  s <- read_samples(dir)
  moved <- apply(s$b, 2, function(v) length(unique(v)))
  expect_true(all(moved > 10))
  expect_gt(length(unique(s$betaF[, 1])), 10)
})
