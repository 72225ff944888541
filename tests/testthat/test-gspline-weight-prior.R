# The proper prior of the G-spline log-weights (weight_prior = "proper", the
# default for new chains): its settings, a continued chain keeping the prior
# it started with, and simulation-based calibration of a Poisson G-spline
# random intercept of order 3 under it (quick here, full with
# MORVEX_VALIDATE=1). Its conditional moments and the sweeps without data are
# checked against the Gaussian prior in tests/cpp/test_nullSpacePrior.cpp.

test_that("weight_prior: default, codes in the order slots, and what is refused", {
  order_slot <- function(gs, nR = 1L) {
    s <- morvex:::gspline_setup(gs, nR)
    s$typePar[4:(3 + nR)]
  }
  cases <- list(
    list(gs = list(), nR = 1L, code = 13L),
    list(gs = list(weight_prior = "difference"), nR = 1L, code = 3L),
    list(gs = list(order = 1L, update = "block"), nR = 1L, code = 11L),
    list(gs = list(order = 2L), nR = 2L, code = c(12L, 12L)),
    list(gs = list(neighbors = "interaction"), nR = 2L, code = c(1L, 1L)))
  for (cs in cases) expect_identical(order_slot(cs$gs, cs$nR), cs$code)
  expect_error(morvex:::gspline_setup(list(weight_prior = "flat"), 1L), "gspline\\$weight_prior")
  expect_error(morvex:::gspline_setup(list(neighbors = "interaction", weight_prior = "proper"), 2L),
               "not available with neighbors = \"interaction\"")
  # the joint update takes orders 2 and 3 under the proper prior only
  expect_identical(order_slot(list(update = "block", order = 3L)), 13L)
  expect_error(morvex:::gspline_setup(list(update = "block", order = 2L,
                                           weight_prior = "difference"), 1L),
               "under weight_prior = \"difference\"")
})

test_that("a continued chain keeps the prior of the log-weights it was started with", {
  skip_if_not_installed("withr")
  set.seed(11)
  ni <- rep(4L, 10)
  x <- rnorm(sum(ni))
  y <- rpois(sum(ni), exp(0.2 + 0.4 * x + rnorm(10, 0, 0.6)[rep(seq_along(ni), ni)]))
  run <- function(dir, gspline, init = NULL) {
    capture.output(r <- mcmc_poisson(y, ni = ni, X = cbind(x = x), XRE = cbind(rep(1, sum(ni))),
                                     re_dist = "gspline", hier_center = TRUE, gspline = gspline, init = init,
                                     niter = 4L, nwrite = 4L, dir = dir, progress = FALSE))
    r
  }
  gs <- list(K = 4L, delta = 0.8)
  d1 <- withr::local_tempdir()
  # a chain of the difference prior, continued with settings that name no
  # weight_prior (as those of a chain started before it existed)
  old <- run(d1, c(gs, list(weight_prior = "difference")))
  cont <- run(d1, gs, init = old)
  expect_identical(cont$fingerprints, old$fingerprints)
  expect_equal(nrow(read_samples(d1, "lambda")$lambda), 8L)
  # and one of the proper prior likewise
  d2 <- withr::local_tempdir()
  new <- run(d2, gs)
  expect_false(identical(new$fingerprints[["gspline"]], old$fingerprints[["gspline"]]))
  expect_identical(run(d2, gs, init = new)$fingerprints, new$fingerprints)
  # a prior named otherwise than the chain's is refused, as any other setting
  expect_error(run(d2, c(gs, list(weight_prior = "difference")), init = new), "init")
})

# ---- calibration under the proper prior ----
# Seven knots, order 3, the mean constraint: given lambda the log-weights are
# Gaussian on the sum-zero space with precision lambda D'D + kappa P1 (its
# pseudo-inverse the covariance); lambda gamma(shape + 1/2, rate), the prior
# the sampler's smoothing update is exact for, or fixed. Every other block has
# a proper prior, so the chain started at a draw from the joint distribution
# is stationary and the ranks of the drawn values are uniform.
PW_SBC <- list(knots = 0.6 * (-3:3), sigma = 0.4, order = 3L, lambda_fixed = 2,
               lambda_shape = 4.5, lambda_rate = 2.5, theta_invvar = 1, mu_invvar = 4,
               sd_upper = 1.5, sd = 3)

# The precision of the log-weights given lambda, and the unit vector of the
# quadratic trend (orthogonal to the constant and the linear one).
pw_sbc_precision <- function(lambda) {
  L <- length(PW_SBC$knots)
  k <- PW_SBC$order
  X <- scale(outer(seq_len(L), seq_len(k - 1L), `^`), scale = FALSE)
  P1 <- X %*% solve(crossprod(X), t(X))
  lambda * crossprod(diff(diag(L), differences = k)) + P1 / (L * PW_SBC$sd^2)
}
PW_SBC_QUADRATIC <- local({
  q <- qr.Q(qr(cbind(1, seq_along(PW_SBC$knots), seq_along(PW_SBC$knots)^2)))[, 3]
  q / sqrt(sum(q^2))
})

pw_sbc_draw <- function(lambda, des) {
  pr <- PW_SBC
  L <- length(pr$knots)
  lam <- if (lambda == "fixed") pr$lambda_fixed else rgamma(1, pr$lambda_shape + 0.5, pr$lambda_rate)
  e <- eigen(pw_sbc_precision(lam), symmetric = TRUE)
  keep <- seq_len(L - 1L)
  a <- drop(e$vectors[, keep] %*% (rnorm(L - 1L) / sqrt(e$values[keep])))
  a <- a - mean(a)
  w <- exp(a) / sum(exp(a))
  tau <- 1 / runif(1, 0, pr$sd_upper)^2
  mu <- rnorm(1, 0, 1 / sqrt(pr$mu_invvar))
  repeat {
    r <- sample.int(L, des$N, replace = TRUE, prob = w)
    b <- mu + (pr$knots[r] + pr$sigma * rnorm(des$N)) / sqrt(tau)
    theta <- rnorm(1, 0, 1 / sqrt(pr$theta_invvar))
    y <- suppressWarnings(rpois(des$n, exp(des$offset + theta * des$x2 + b[des$cluster])))
    if (!anyNA(y) && max(y) <= 1000) break
  }
  m <- sum(w * pr$knots)
  list(lambda = lam, a = a, tau = tau, mu = mu, alloc = r - (L + 1L) / 2L, b = b, theta = theta,
       y = y, adj = c(mu + m / sqrt(tau), (pr$sigma^2 + sum(w * (pr$knots - m)^2)) / tau))
}

pw_sbc_ranks <- function(lambda, reps, L, thin, seed, update = "slice") {
  des <- local({
    set.seed(20270103)
    ni <- rep(5L, 30)
    list(ni = ni, n = sum(ni), N = length(ni), cluster = rep(seq_along(ni), ni),
         x2 = rbinom(sum(ni), 1, 0.5), offset = log(runif(sum(ni), 0.5, 2)))
  })
  pr <- PW_SBC
  one <- function(r) {
    s <- pw_sbc_draw(lambda, des)
    dir <- tempfile(sprintf("pwsbc%d_", r))
    dir.create(dir)
    on.exit(unlink(dir, recursive = TRUE))
    capture.output(mcmc_poisson(
      s$y, ni = des$ni, X = cbind(x2 = des$x2), XRE = cbind(rep(1, des$n)), offset = des$offset,
      re_dist = "gspline", hier_center = TRUE,
      gspline = list(knots = pr$knots, sigma = pr$sigma, order = pr$order, update = update,
                     lambda = if (lambda == "fixed") list(prior = "fixed") else
                       list(prior = "gamma", shape = pr$lambda_shape, rate = pr$lambda_rate)),
      init = list(theta_fixed = s$theta, theta_re = s$b, re_mean = s$mu,
                  re_invvar = matrix(s$tau), gspline_lambdaA = c(s$lambda, s$a),
                  gspline_alloc = s$alloc),
      prior_theta = list(mean = 0, invvar = pr$theta_invvar),
      prior_re_mean = list(type = "normal", mean = 0, invvar = pr$mu_invvar),
      prior_re_invvar = list(type = "sduniform", upper = pr$sd_upper),
      niter = L, nthin = thin, nwrite = L, prec = 15L, dir = dir, progress = FALSE))
    out <- read_samples(dir, c("betaF", "betaRadj", "varRadj", "lambda", "logweight"))
    draws <- cbind(out$betaF, out$betaRadj, out$varRadj, out$logweight[, 1],
                   out$logweight %*% PW_SBC_QUADRATIC, if (lambda != "fixed") out$lambda)
    truth <- c(s$theta, s$adj, s$a[1], sum(s$a * PW_SBC_QUADRATIC),
               if (lambda != "fixed") s$lambda)
    colSums(sweep(draws, 2, truth, "<"))
  }
  ranks <- do.call(rbind, run_replicates(reps, one, seed))
  colnames(ranks) <- c("x2", "betaRadj", "varRadj", "a[-3]", "quadratic",
                       if (lambda != "fixed") "lambda")
  ranks
}

# Cases: lambda fixed or gamma with the componentwise slice draws, and gamma
# with the block update (its normal approximation and acceptance ratio carry
# the null-space term).
PW_SBC_CASES <- list(fixed = c("fixed", "slice"), gamma = c("gamma", "slice"),
                     block = c("gamma", "block"))

run_pw_sbc <- function(reps, L, bins, thin, alpha = 0.001) {
  pv <- lapply(seq_along(PW_SBC_CASES), function(k) {
    cs <- PW_SBC_CASES[[k]]
    ranks <- pw_sbc_ranks(cs[1], reps, L, thin[[cs[2]]], seed = 7e6 + 1e4 * k, update = cs[2])
    apply(ranks, 2, rank_pvalue, L = L, bins = bins)
  })
  names(pv) <- names(PW_SBC_CASES)
  m <- sum(lengths(pv))
  for (k in names(pv)) expect_ranks_uniform(pv[[k]], alpha / m, paste("proper prior,", k))
  invisible(pv)
}

test_that("calibration under the proper prior of order 3 (quick): ranks are uniform", {
  skip_on_os("windows")
  run_pw_sbc(reps = 40, L = 4, bins = 5, thin = c(slice = 10, block = 5))
})

# The componentwise updates move along the null-space trends slowly (their
# prior SD, 1/sqrt(kappa) = 7.9 as a unit vector, against conditional SDs of
# a single log-weight near 0.2): starting at the truth, the draws of the end
# log-weight a[-3] stay on one side of it and its ranks are U-shaped, p down
# to 2e-5 over 600 replicates thinned by 100, 1e-3 by 400, above 0.01 by
# 1500. The block update moves along them at once (p above 0.05 thinned by 20).
test_that("calibration under the proper prior of order 3: full (20 bins)", {
  slow_validation()
  pv <- run_pw_sbc(reps = 600, L = 19, bins = 20, thin = c(slice = 1500, block = 20))
  message(paste(vapply(names(pv), function(k) sprintf("proper/%s: %s", k,
    paste(sprintf("%s=%.3f", names(pv[[k]]), pv[[k]]), collapse = " ")), ""), collapse = "\n"))
})

test_that("prior_summary() names the prior of the log-weights the chains ran under", {
  d <- poisson_example[poisson_example$cluster <= 12, ]
  for (wp in c("proper", "difference")) {
    gs <- list(K = 8L, order = 2L)
    if (wp == "difference") gs$weight_prior <- wp
    fit <- suppressWarnings(morvex_glmm(y ~ x1 + (1 | cluster), data = d, niter = 5, seed = 2,
                                        dir = new_dir(), re = "gspline", gspline = gs))
    p <- prior_summary(fit)
    expect_identical(p$gspline$weight_prior, wp)
    expect_match(capture.output(print(p)), sprintf("weight prior \"%s\"", wp), all = FALSE)
  }
})
