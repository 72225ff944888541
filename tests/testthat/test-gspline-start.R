# The start of a new G-spline chain under the default settings (proper prior,
# order 3): the log-weights of the standard normal shape are a quadratic,
# which the order-3 penalty leaves at exactly 0, so lambda's first Gibbs draw
# comes from its prior's rate alone, gamma(1 + (T - 2)/2, 0.005) with mean
# 4.4e4 on the default bivariate grid (T = 441). Without the joint move of
# lambda with the log-weights the one-at-a-time updates then barely moved the
# log-weights (by about 0.1 in 2000 sweeps) and lambda stayed near 1.2e4; the
# move (on by default) takes lambda to the range of its posterior (near 800
# here) within some 20 sweeps, where the log-weights move (by 0.3-0.6 in 150
# sweeps, against 0.06-0.15 without the move).

test_that("a default bivariate G-spline chain leaves its start (both families)", {
  set.seed(1)
  G <- 80; g <- rep(seq_len(G), each = 6); x <- rnorm(length(g))
  eta <- 0.3 + 0.5 * x + rnorm(G, 0, 0.8)[g] + rnorm(G, 0, 0.4)[g] * x
  d <- data.frame(g = g, x = x, count = rpois(length(g), exp(eta)),
                  grade = factor(1L + (runif(length(g)) < plogis(eta + 0.5)) +
                                   (runif(length(g)) < plogis(eta - 0.5))))
  trapped <- (1 + (441 - 2) / 2) / 0.005
  for (family in c("poisson", "cumlogit")) {
    dir <- new_dir()
    args <- list(data = d, re = "gspline", niter = 150L, warmup = 0L, seed = 3, dir = dir,
                 progress = FALSE, overwrite = TRUE)
    suppressWarnings(if (family == "poisson")
      do.call(morvex_glmm, c(list(count ~ x + (1 + x | g)), args)) else
      do.call(morvex_clmm, c(list(grade ~ x + (1 + x | g)), args)))
    s <- read_samples(dir, c("lambda", "logweight"))
    lambda <- s$lambda[, 1]
    expect_lt(median(lambda[-(1:50)]), trapped / 10,
              label = paste(family, "median lambda after 50 sweeps"))
    a <- s$logweight
    expect_gt(max(abs(sweep(a, 2, a[1, ]))), 0.25, label = paste(family, "largest move of a log-weight"))
  }
})
