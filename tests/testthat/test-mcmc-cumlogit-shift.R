# The threshold shift and the interweaving step of the random-intercept SD
# (threshold_shift, interweave_sd of mcmc_cumlogit): argument checks, the
# state the cheap updates leave behind, and simulation-based calibration of
# the sampler with both (quick here, full with MORVEX_VALIDATE=1).

shift_data <- function(N = 20L) {
  d <- morvex::cumlogit_example
  d[d$cluster <= N, ]
}

shift_run <- function(d, dir, niter, ..., store_b = TRUE) {
  n <- nrow(d)
  capture.output(fit <- mcmc_cumlogit(
    d$y, cluster = d$cluster, X = cbind(d$x1, d$x2), V = cbind(rep(1, n)),
    XRE = cbind(rep(1, n)), re_dist = "normal", prior_theta = list(mean = 0, invvar = 0.01),
    prior_re_invvar = list(type = "sduniform", upper = 10), niter = niter, nwrite = 20L,
    store_b = store_b, prec = 15L, dir = dir, ...))
  fit
}

# log-likelihood of the random-intercept model in plain R: P(Y > c) =
# plogis(theta_c + x'beta + b_k).
cumlogit_loglik <- function(d, theta, beta, b) {
  eta <- drop(cbind(d$x1, d$x2) %*% beta) + b[d$cluster]
  pgt <- cbind(1, plogis(outer(eta, theta, "+")), 0)
  sum(log(pgt[cbind(seq_len(nrow(d)), d$y + 1L)] - pgt[cbind(seq_len(nrow(d)), d$y + 2L)]))
}

test_that("the shift needs no centring and columns of ones, the scale move a covariance prior", {
  d <- shift_data()
  n <- nrow(d)
  dir <- tempfile("shift")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  cases <- list(
    list(args = list(threshold_shift = TRUE, hier_center = TRUE), msg = "hier_center = FALSE"),
    list(args = list(interweave_sd = TRUE, prior_re_invvar = list(type = "fixed")),
         msg = "interweave_sd.*\"wishart\" or \"sduniform\""),
    list(args = list(threshold_shift = TRUE, XRE = cbind(d$x1)), msg = "column of ones"),
    list(args = list(threshold_shift = TRUE, V = matrix(0, n, 0), X = cbind(1, d$x1)),
         msg = "column of ones"),
    list(args = list(threshold_shift = NA), msg = "TRUE or FALSE"))
  for (cs in cases) {
    args <- utils::modifyList(list(d$y, cluster = d$cluster, X = cbind(d$x1), XRE = cbind(rep(1, n)),
                                   re_dist = "normal", niter = 2, dir = dir), cs$args)
    expect_error(capture.output(do.call(mcmc_cumlogit, args)), cs$msg)
    expect_length(list.files(dir), 0L)
  }
})

test_that("the moves keep predictors, cells and log-likelihood in step with the state", {
  # The shift updates the linear predictors by additions and keeps the cells;
  # the interweaving step rescales the effects. Every stored log-likelihood
  # must equal the one computed afresh from the stored coefficients and
  # effects, and the chain must have moved.
  d <- shift_data()
  dir <- tempfile("shift")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  set.seed(11)
  shift_run(d, dir, 30, threshold_shift = TRUE, interweave_sd = TRUE)
  s <- read_samples(dir, c("loglik", "betaF", "b"))
  ll <- vapply(seq_len(nrow(s$betaF)), function(t)
    cumlogit_loglik(d, s$betaF[t, 1:3], s$betaF[t, 4:5], s$b[t, ]), numeric(1))
  expect_equal(s$loglik[, 1], ll, tolerance = 1e-10)
  expect_gt(length(unique(s$betaF[, 1])), 20)
})

test_that("a new chain takes both moves by default; with them it continues", {
  d <- shift_data()
  dirs <- replicate(4, tempfile("shift"))
  for (x in dirs) dir.create(x)
  on.exit(unlink(dirs, recursive = TRUE))
  set.seed(5)
  fit <- shift_run(d, dirs[1], 20)
  expect_identical(fit$settings[c("threshold_shift", "interweave_sd")],
                   list(threshold_shift = TRUE, interweave_sd = TRUE))
  expect_true(readRDS(file.path(dirs[1], "morvex-run.rds"))$settings$threshold_shift)
  set.seed(5)
  shift_run(d, dirs[2], 20, threshold_shift = TRUE, interweave_sd = TRUE)
  files <- list.files(dirs[1], "\\.sim$")
  for (f in files)
    expect_identical(readLines(file.path(dirs[2], f)), readLines(file.path(dirs[1], f)), info = f)

  # A chain with the moves continued in two pieces writes the files of one run.
  set.seed(6)
  shift_run(d, dirs[3], 20, threshold_shift = TRUE, interweave_sd = TRUE)
  set.seed(6)
  fit <- shift_run(d, dirs[4], 12, threshold_shift = TRUE, interweave_sd = TRUE)
  shift_run(d, dirs[4], 8, threshold_shift = TRUE, interweave_sd = TRUE, init = fit)
  for (f in files)
    expect_identical(readLines(file.path(dirs[4], f)), readLines(file.path(dirs[3], f)), info = f)
  # The run record lists the moves: a plain chain is not continued with them.
  set.seed(7)
  plain <- shift_run(d, dirs[1], 20, overwrite = TRUE, threshold_shift = FALSE, interweave_sd = FALSE)
  expect_error(shift_run(d, dirs[1], 2, init = plain, threshold_shift = TRUE), "threshold_shift")
  # nor a chain with them continued without them
  set.seed(8)
  moved <- shift_run(d, dirs[2], 4, overwrite = TRUE)
  expect_error(shift_run(d, dirs[2], 2, init = moved, threshold_shift = FALSE), "threshold_shift")
})

test_that("a continued chain keeps the sampler of its record by default", {
  # The plain sampler records neither move, as the chains written before the
  # moves existed: continuing such a chain with the defaults, from its result
  # or by resume() from a record without the arguments, stays plain.
  d <- shift_data()
  n <- nrow(d)
  dirs <- replicate(3, tempfile("shift"))
  for (x in dirs) dir.create(x)
  on.exit(unlink(dirs, recursive = TRUE))
  set.seed(9)
  shift_run(d, dirs[1], 20, threshold_shift = FALSE, interweave_sd = FALSE)
  set.seed(9)
  fit <- shift_run(d, dirs[2], 8, threshold_shift = FALSE, interweave_sd = FALSE)
  expect_null(fit$settings$threshold_shift)
  fit$settings <- NULL  # as a result of an earlier version
  fit <- shift_run(d, dirs[2], 6, init = fit)
  expect_null(fit$settings$threshold_shift)
  rec_path <- file.path(dirs[2], "morvex-run.rds")
  rec <- readRDS(rec_path)
  rec$args$threshold_shift <- rec$args$interweave_sd <- NULL
  saveRDS(rec, rec_path)
  capture.output(resume(dirs[2], niter = 6))
  expect_null(readRDS(rec_path)$settings$threshold_shift)
  files <- list.files(dirs[1], "\\.sim$")
  for (f in files)
    expect_identical(readLines(file.path(dirs[2], f)), readLines(file.path(dirs[1], f)), info = f)

  # A chain that has the moves keeps them.
  set.seed(10)
  fit <- shift_run(d, dirs[3], 8)
  fit <- shift_run(d, dirs[3], 12, init = fit)
  expect_true(fit$settings$interweave_sd)
  set.seed(10)
  shift_run(d, dirs[1], 20, overwrite = TRUE, threshold_shift = TRUE, interweave_sd = TRUE)
  for (f in files)
    expect_identical(readLines(file.path(dirs[3], f)), readLines(file.path(dirs[1], f)), info = f)
})

test_that("by default each move is on exactly where the design allows it", {
  d <- shift_data()
  n <- nrow(d)
  dir <- tempfile("shift")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  one <- cbind(rep(1, n))
  cases <- list(
    list(args = list(), on = c(TRUE, TRUE)),
    list(args = list(hier_center = TRUE), on = c(FALSE, TRUE)),
    list(args = list(XRE = cbind(d$x1)), on = c(FALSE, TRUE)),
    list(args = list(XRE = cbind(1, d$x2)), on = c(TRUE, TRUE)),
    list(args = list(prior_re_invvar = list(type = "fixed")), on = c(TRUE, FALSE)),
    list(args = list(threshold_shift = FALSE), on = c(FALSE, TRUE)),
    list(args = list(re_dist = "none", cluster = NULL, XRE = NULL), on = c(FALSE, FALSE)))
  for (cs in cases) {
    args <- utils::modifyList(list(d$y, cluster = d$cluster, X = cbind(d$x1), V = one, XRE = one,
                                   re_dist = "normal", niter = 3, dir = dir, overwrite = TRUE),
                              cs$args, keep.null = TRUE)
    capture.output(fit <- suppressWarnings(do.call(mcmc_cumlogit, args)))
    got <- c(isTRUE(fit$settings$threshold_shift), isTRUE(fit$settings$interweave_sd))
    expect_identical(got, cs$on, info = deparse(names(cs$args)))
  }
})

# ---- simulation-based calibration ----
#
# As in test-mcmc-cumlogit-validity.R, with random intercepts of mean zero
# (no hierarchical centring, as the moves need): each replicate draws the
# parameters from the prior and the data from the model, starts the chain at
# the drawn values (a posterior draw, so no burn-in) and ranks the drawn value
# among L thinned draws; the ranks are uniform exactly when the sampler leaves
# the posterior invariant.

shift_sbc_design <- function(seed = 20261222) {
  set.seed(seed)
  ni <- rep(c(3L, 5L), 5)
  n <- sum(ni)
  list(ni = ni, n = n, N = length(ni), cluster = rep(seq_along(ni), ni), x2 = rbinom(n, 1, 0.5))
}

shift_sbc_draw <- function(C, prior, des) {
  theta_mean <- if (C == 1) 0 else c(1, 0, -1)
  repeat {
    repeat {
      th <- rnorm(C, theta_mean, 1)
      if (C == 1 || all(diff(th) < 0)) break
    }
    beta <- rnorm(1)
    tau <- if (prior == "wishart") rgamma(1, 4 / 2, rate = 2 / 2) else 1 / runif(1, 0, 2)^2
    b <- rnorm(des$N, 0, 1 / sqrt(tau))
    eta <- beta * des$x2 + b[des$cluster]
    pgt <- vapply(th, function(t) plogis(t + eta), numeric(des$n))
    y <- as.integer(rowSums(runif(des$n) < pgt))
    if (all(0:C %in% y)) break
  }
  list(theta = c(th, beta), theta_mean = c(theta_mean, 0), tau = tau, b = b, y = y)
}

shift_sbc_ranks <- function(C, prior, reps, L, thin, seed) {
  des <- shift_sbc_design()
  invvar <- switch(prior, wishart = list(type = "wishart", df = 4, inv_scale = matrix(2)),
                   sduniform = list(type = "sduniform", upper = 2))
  one <- function(r) {
    s <- shift_sbc_draw(C, prior, des)
    dir <- tempfile(sprintf("ssbc%d_", r))
    dir.create(dir)
    on.exit(unlink(dir, recursive = TRUE))
    capture.output(mcmc_cumlogit(
      s$y, C = C, ni = des$ni, X = cbind(des$x2), V = cbind(rep(1, des$n)),
      XRE = cbind(rep(1, des$n)), re_dist = "normal", threshold_shift = TRUE,
      interweave_sd = TRUE,
      init = list(theta_fixed = s$theta, theta_re = s$b, re_invvar = matrix(s$tau)),
      prior_theta = list(mean = s$theta_mean, invvar = 1), prior_re_invvar = invvar,
      niter = L, nthin = thin, nwrite = L, store_b = TRUE, prec = 15L, dir = dir))
    out <- read_samples(dir, c("betaF", "varR", "b"))
    draws <- cbind(out$betaF, out$varR[, 1], out$b[, 1])
    truth <- c(s$theta, 1 / s$tau, s$b[1])
    # Ties would need a parameter that never moved in L * thin sweeps.
    colSums(sweep(draws, 2, truth, "<"))
  }
  do.call(rbind, run_replicates(reps, one, seed))
}

run_shift_sbc <- function(reps, L, bins, thin, alpha = 0.001) {
  cases <- expand.grid(C = c(1L, 3L), prior = c("wishart", "sduniform"), stringsAsFactors = FALSE)
  npar <- sum(cases$C + 3L)  # thresholds, beta, variance, b_1
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    ranks <- shift_sbc_ranks(cs$C, cs$prior, reps, L, thin, seed = 8e6 + 1e4 * k)
    pv <- apply(ranks, 2, rank_pvalue, L = L, bins = bins)
    expect_ranks_uniform(pv, alpha / npar, paste(cs, collapse = "/"))
  }
}

test_that("calibration with the moves: quick ranks are uniform (4 cases, 100 replicates)", {
  run_shift_sbc(reps = 100, L = 4, bins = 5, thin = 20)
})

test_that("calibration with the moves: full rank uniformity (4 cases, 1000 replicates)", {
  slow_validation()
  run_shift_sbc(reps = 1000, L = 19, bins = 20, thin = 20)
})
