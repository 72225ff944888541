# Rank-normalised R-hat, bulk/tail ESS and MCSE against package posterior,
# and the summary of a fit against coda and posterior on its sample files.

ar_chains <- function(n, chains, phi, shift = 0, seed = 1) {
  set.seed(seed)
  sapply(seq_len(chains), function(k) {
    x <- as.numeric(stats::filter(rnorm(n), phi, method = "recursive"))
    x + shift * (k - 1)
  })
}

test_that("the diagnostics equal posterior's", {
  skip_if_not_installed("posterior")
  cases <- list(
    list(n = 200, chains = 4, phi = 0), list(n = 201, chains = 4, phi = 0.9),
    list(n = 57, chains = 1, phi = 0.5), list(n = 300, chains = 2, phi = -0.3),
    list(n = 100, chains = 3, phi = 0.95, shift = 1), list(n = 40, chains = 2, phi = 0.2))
  for (cs in cases) {
    x <- do.call(ar_chains, cs)
    info <- paste(names(cs), unlist(cs), collapse = " ")
    expect_close(rhat_rank(x), posterior::rhat(x), rel = 1e-12, info = info)
    expect_close(ess_bulk(x), posterior::ess_bulk(x), rel = 1e-10, info = info)
    expect_close(ess_tail(x), posterior::ess_tail(x), rel = 1e-10, info = info)
    expect_close(mcse_mean(x), posterior::mcse_mean(x), rel = 1e-10, info = info)
  }
  # Discrete draws (ties) rank as posterior ranks them.
  set.seed(3)
  x <- matrix(rpois(400, 2), ncol = 4)
  expect_close(ess_bulk(x), posterior::ess_bulk(x), rel = 1e-10)
  expect_close(rhat_rank(x), posterior::rhat(x), rel = 1e-12)
})

test_that("constant draws give NA and chains apart give a large R-hat", {
  expect_identical(rhat_rank(matrix(1, 10, 2)), NA_real_)
  expect_identical(ess_bulk(rep(2, 30)), NA_real_)
  x <- ar_chains(500, 4, 0)
  expect_lt(abs(rhat_rank(x) - 1), 0.01)
  # Independent draws: the bulk ESS is about the number of draws.
  expect_lt(abs(ess_bulk(x) / 2000 - 1), 0.15)
  expect_gt(rhat_rank(ar_chains(500, 4, 0, shift = 1)), 1.2)
})

test_that("summary() equals coda's and posterior's figures from read_samples()", {
  skip_if_not_installed("coda")
  d <- cumlogit_example[cumlogit_example$cluster <= 20, ]
  fit <- suppressWarnings(morvex_clmm(y ~ x1 + x2 + (1 + x1 | cluster), data = d, niter = 60,
                                      warmup = 20, chains = 2, seed = 3, dir = new_dir()))
  tab <- summary(fit)$table
  per_chain <- lapply(fit$dirs, function(dd) {
    s <- read_samples(dd, c("betaF", "varR"), skip = 20)
    v <- s$varR
    `colnames<-`(cbind(s$betaF, sqrt(v[, 1]), sqrt(v[, 3]), v[, 2] / sqrt(v[, 1] * v[, 3])),
                 rownames(tab))
  })
  ml <- coda::mcmc.list(lapply(per_chain, coda::mcmc))
  cs <- summary(ml, quantiles = c(0.025, 0.5, 0.975))
  expect_close(tab[, "mean"], cs$statistics[, "Mean"], rel = 1e-12)
  expect_close(tab[, "sd"], cs$statistics[, "SD"], rel = 1e-12)
  expect_close(tab[, c("2.5%", "50%", "97.5%")], cs$quantiles, rel = 1e-12)
  skip_if_not_installed("posterior")
  arr <- posterior::as_draws_array(aperm(simplify2array(per_chain), c(1, 3, 2)))
  ps <- posterior::summarise_draws(arr, "rhat", "ess_bulk", "ess_tail", "mcse_mean")
  expect_close(tab[, "rhat"], ps$rhat, rel = 1e-12)
  expect_close(tab[, "ess_bulk"], ps$ess_bulk, rel = 1e-10)
  expect_close(tab[, "ess_tail"], ps$ess_tail, rel = 1e-10)
  expect_close(tab[, "mcse"], ps$mcse_mean, rel = 1e-10)
  # The same draws through the methods for coda and posterior.
  expect_close(unlist(coda::as.mcmc.list(fit)), unlist(ml), rel = 0)
  expect_identical(dimnames(coda::as.mcmc.list(fit)[[1]])[[2]], rownames(tab))
  pd <- posterior::as_draws(fit)
  expect_s3_class(pd, "draws_array")
  expect_close(as.vector(pd), as.vector(arr), rel = 0)
  expect_error(coda::as.mcmc(fit), "as.mcmc.list")
})
