# The Newton steps of the cumulative logit's scale move (scale_newton): each
# log SD (and, under a Wishart prior, each shear) drawn from the normal
# approximation of its conditional with the Metropolis-Hastings correction.
# Where they apply and are refused, what a continued chain keeps, that they
# mix the SD better than the random walk, and simulation-based calibration
# (quick here, full with MORVEX_VALIDATE=1). The stored log-likelihood and
# continuation in pieces under them are in test-scale-move.R (on by default).

newton_data <- function(N, ni, sd = 1, seed = 3L) {
  set.seed(seed)
  ni <- rep_len(ni, N)
  cl <- rep(seq_len(N), ni)
  n <- length(cl)
  x <- round(rnorm(n), 3)
  u <- runif(n)
  eta <- 0.5 * x + rnorm(N, 0, sd)[cl]
  list(ni = ni, cl = cl, n = n, x = x,
       y = as.integer((u < plogis(0.8 + eta)) + (u < plogis(-0.8 + eta))))
}

newton_run <- function(d, dir, niter, ...) {
  capture.output(fit <- mcmc_cumlogit(d$y, ni = d$ni, X = cbind(x = d$x), XRE = cbind(rep(1, d$n)),
                                      re_dist = "normal", niter = niter, nwrite = 5L, store_b = TRUE,
                                      dir = dir, ...))
  fit
}

test_that("the Newton steps are on by default for normal effects through XRE, refused elsewhere", {
  d <- newton_data(12L, 4L)
  dir <- new_dir()
  fit <- newton_run(d, dir, 2L)
  expect_true(fit$settings$scale_newton)
  expect_null(newton_run(d, dir, 2L, scale_newton = FALSE, overwrite = TRUE)$settings$scale_newton)
  expect_null(newton_run(d, dir, 2L, scale_move = FALSE, overwrite = TRUE)$settings$scale_newton)
  unlink(list.files(dir, full.names = TRUE))
  one <- cbind(rep(1, d$n))
  refused <- list(
    no_scale_move = list(XRE = one, scale_move = FALSE),
    vre = list(VRE = one, shift_move = FALSE),
    gspline = list(XRE = one, re_dist = "gspline"))
  for (nm in names(refused)) {
    args <- c(list(d$y, ni = d$ni, X = cbind(x = d$x), niter = 2L, dir = dir,
                   scale_newton = TRUE), refused[[nm]])
    expect_error(capture.output(do.call(mcmc_cumlogit, args)),
                 "'scale_newton' needs the scale move", info = nm)
    expect_length(list.files(dir), 0L)
  }
  expect_error(newton_run(d, dir, 2L, scale_newton = NA), "'scale_newton' must be TRUE or FALSE")
})

test_that("a continued chain keeps the steps its record names", {
  d <- newton_data(12L, 4L)
  for (newton in c(FALSE, TRUE)) {
    dirs <- c(new_dir(), new_dir(), new_dir())
    set.seed(7)
    newton_run(d, dirs[1], 20L, scale_newton = newton)
    # continued by init without the argument, and by resume()
    set.seed(7)
    fit <- newton_run(d, dirs[2], 12L, scale_newton = newton)
    fit <- newton_run(d, dirs[2], 8L, init = fit)
    set.seed(7)
    newton_run(d, dirs[3], 12L, scale_newton = newton)
    capture.output(resume(dirs[3], niter = 8L, progress = FALSE))
    for (f in list.files(dirs[1], "\\.sim$"))
      for (k in 2:3)
        expect_identical(readLines(file.path(dirs[k], f)), readLines(file.path(dirs[1], f)),
                         info = paste(newton, f, k))
  }
})

test_that("the Newton steps mix the SD of a random intercept better than the random walk", {
  # 200 clusters of 8, the other moves off: the lag-1 autocorrelation of log
  # SD over one chain each (walk 0.44, Newton 0.19 with these seeds)
  d <- newton_data(200L, 8L)
  acf1 <- vapply(c(walk = FALSE, newton = TRUE), function(newton) {
    dir <- new_dir()
    set.seed(11)
    newton_run(d, dir, 600L, scale_newton = newton, shift_move = FALSE, ridge_move = FALSE)
    v <- log(read_samples(dir, "varR")$varR[-(1:100), 1])
    stats::acf(v, lag.max = 1L, plot = FALSE)$acf[2L]
  }, numeric(1))
  expect_lt(acf1[["newton"]], 0.7 * acf1[["walk"]])
})

# ---- simulation-based calibration ----
#
# As in test-scale-move.R: each replicate draws the parameters from the prior
# and the data from the model, starts at the drawn values and ranks them
# among L thinned draws of the default sampler (Newton steps on). A random
# intercept under both priors of its SD, and a random slope under uniform SDs
# (the scales without shears; the Wishart shears are in test-scale-move.R).

NEWTON_SBC_CASES <- list(
  intercept_sduniform = list(d = 1L, prior = "sduniform"),
  intercept_wishart = list(d = 1L, prior = "wishart"),
  slope_sduniform = list(d = 2L, prior = "sduniform"))

newton_sbc_prior <- function(cs)
  if (cs$prior == "wishart") list(type = "wishart", df = 4, inv_scale = diag(4, cs$d)) else
    list(type = "sduniform", upper = c(1.5, 1)[seq_len(cs$d)])

newton_sbc_Q <- function(cs)
  if (cs$prior == "wishart") rWishart(1, 4, diag(0.25, cs$d))[, , 1, drop = FALSE][, , 1] else
    diag(1 / runif(cs$d, 0, c(1.5, 1)[seq_len(cs$d)])^2, cs$d)

newton_sbc_one <- function(cs, d, L, thin) {
  Z <- cbind(1, d$x)[, seq_len(cs$d), drop = FALSE]
  repeat {
    theta <- c(sort(rnorm(2), decreasing = TRUE), rnorm(1, 0, 0.7))
    Q <- as.matrix(newton_sbc_Q(cs))
    b <- t(matrix(rnorm(cs$d * length(d$ni)), ncol = cs$d) %*% chol(solve(Q)))
    lin <- d$x * theta[3] + rowSums(Z * t(b)[d$cl, , drop = FALSE])
    if (!is.null(y <- sbc_response(FALSE, lin, theta, d$n))) break
  }
  dir <- tempfile("nsbc")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  capture.output(mcmc_cumlogit(
    y, ni = d$ni, X = cbind(d$x), XRE = Z, re_dist = "normal",
    init = list(theta_fixed = theta, theta_re = b, re_mean = rep(0, cs$d), re_invvar = Q),
    prior_theta = list(mean = 0, invvar = c(1, 1, 1 / 0.49)),
    prior_re_invvar = newton_sbc_prior(cs), niter = L, nthin = thin, nwrite = L,
    store_b = TRUE, prec = 15L, dir = dir))
  out <- read_samples(dir, c("betaF", "varR", "b"))
  V <- solve(Q)
  v <- if (cs$d == 1L) 1L else c(1L, 3L)
  draws <- cbind(out$betaF, out$varR[, v, drop = FALSE], out$b[, seq_len(cs$d), drop = FALSE])
  truth <- c(theta, V[lower.tri(V, diag = TRUE)][v], b[, 1])
  colSums(sweep(draws, 2, truth, "<"))
}

run_newton_sbc <- function(reps, L, bins, thin, alpha = 0.001) {
  d <- newton_data(10L, c(3L, 5L), seed = 20270103L)
  ranks <- lapply(seq_along(NEWTON_SBC_CASES), function(k)
    do.call(rbind, run_replicates(reps, function(r) newton_sbc_one(NEWTON_SBC_CASES[[k]], d, L, thin),
                                  seed = 9e6 + 1e4 * k)))
  expect_cases_calibrated(setNames(ranks, names(NEWTON_SBC_CASES)), L, bins, alpha)
}

test_that("calibration with the Newton steps: quick ranks are uniform (3 cases, 100 replicates)", {
  run_newton_sbc(reps = 100, L = 4, bins = 5, thin = 5)
})

test_that("calibration with the Newton steps: full rank uniformity (3 cases, 1000 replicates)", {
  slow_validation()
  run_newton_sbc(reps = 1000, L = 19, bins = 20, thin = 10)
})
