# Diagnostics of long chains: sizes beyond 2^31 (the FFT of 200,000 draws a
# chain) against the closed forms of an AR(1) series.

test_that("diagnostics of 200,000 draws a chain are finite and match the AR(1) closed forms", {
  n <- 2e5
  ar <- function(phi, seed) {
    set.seed(seed)
    sapply(1:2, function(k) as.numeric(stats::filter(rnorm(n), phi, method = "recursive")))
  }
  # Over 20 seeds the ESS estimate scatters by 0.4% (rho = 0) and 1% (rho =
  # 0.5) around the closed form, the MCSE by half that: 5% is several
  # standard deviations.
  for (phi in c(0, 0.5)) {
    x <- ar(phi, seed = 1)
    tau <- (1 + phi) / (1 - phi)
    info <- paste("rho =", phi)
    expect_silent(d <- c(rhat = rhat_rank(x), bulk = ess_bulk(x), tail = ess_tail(x),
                         mcse = mcse_mean(x)))
    expect_true(all(is.finite(d)), info = info)
    expect_close(d[["bulk"]], 2 * n / tau, rel = 0.05, info = info)
    expect_close(d[["mcse"]], sqrt(tau / (1 - phi^2) / (2 * n)), rel = 0.05, info = info)
    expect_lt(abs(d[["rhat"]] - 1), 0.005)
    expect_gt(d[["tail"]], 0.5 * 2 * n / tau)
  }
  x <- ar(0.5, seed = 2)
  tab <- morvex:::draws_summary(lapply(1:2, function(k) cbind(a = x[, k], b = -2 * x[, k])))
  expect_true(all(is.finite(tab)))
  expect_close(tab["b", c("ess_bulk", "ess_tail", "rhat")], tab["a", c("ess_bulk", "ess_tail", "rhat")],
               rel = 1e-8)
})
