# Simulation-based calibration of the GMRF G-spline sampler (Talts et al.
# 2018). lambda ~ Gamma(shape + 1/2, rate): the sampler's Gibbs draw is the
# exact full conditional under that prior (see ?mcmc_gmrf_gspline), and the
# scale proposal targets the same posterior. Given lambda the free log-weights
# of an order-1 penalty under the sum-to-zero constraint are a proper normal;
# the counts of n observations are multinomial with the weights. Each chain
# starts at the prior draw, a posterior draw given the counts, so it is
# stationary from the start and the rank of the prior draw among L thinned
# draws is uniform on 0..L.

gmrf_sbc_ranks <- function(reps, L, thin, scale_proposal, seed, K = 5, n = 40, shape = 1.5,
                           rate = 1) {
  iref <- 3L
  Tm <- diag(K)[, -iref]
  Tm[iref, ] <- -1
  Qr <- crossprod(Tm, gmrf_penalty(1, K) %*% Tm)
  one <- function(r) {
    lam <- rgamma(1, shape + 0.5, rate)
    a <- drop(Tm %*% backsolve(chol(lam * Qr), rnorm(K - 1)))
    N <- drop(rmultinom(1, n, exp(a) / sum(exp(a))))
    fit <- mcmc_gmrf_gspline(N, niter = L, nthin = thin, init_a = a, lambda = lam, order = 1,
                             constraint = "sum", iref = iref,
                             prior_lambda = list(type = "gamma", shape = shape, rate = rate),
                             scale_proposal = scale_proposal, F = 3)
    truth <- c(lambda = lam, a[c(1, 2, 5)])
    draws <- cbind(fit$lambda, fit$a1, fit$a2, fit$a5)
    colSums(sweep(draws, 2, truth, "<"))
  }
  do.call(rbind, run_replicates(reps, one, seed))
}

run_gmrf_sbc <- function(reps, L, bins, thin, alpha = 0.001) {
  bound <- alpha / (2 * 4)
  for (sp in c(FALSE, TRUE)) {
    ranks <- gmrf_sbc_ranks(reps, L, thin, sp, seed = 5e6 + 1e4 * sp)
    pv <- apply(ranks, 2, rank_pvalue, L = L, bins = bins)
    expect_ranks_uniform(pv, bound, sprintf("scale proposal %s", sp))
  }
}

test_that("calibration of lambda and log-weights, both lambda proposals (quick)", {
  run_gmrf_sbc(reps = 300, L = 9, bins = 10, thin = 10)
})

test_that("calibration of lambda and log-weights, both lambda proposals (full)", {
  slow_validation()
  run_gmrf_sbc(reps = 2000, L = 19, bins = 20, thin = 20)
})
