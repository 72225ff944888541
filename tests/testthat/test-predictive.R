# Pointwise log-likelihood draws, loo and WAIC, posterior predictive draws
# and simulate() of the formula fits, against closed forms in plain R.

# Small fits whose data come in a shuffled row order, so that the results'
# columns must be mapped back from the sampler's sorted rows; prec = 14 keeps
# the stored draws near full precision.
pred_po_data <- function() {
  d <- poisson_example[poisson_example$cluster <= 12, ]
  withr::with_seed(3, d[sample(nrow(d)), ])
}
pred_cl_data <- function() {
  d <- cumlogit_example[cumlogit_example$cluster <= 15, ]
  d$y <- factor(c("none", "mild", "moderate", "severe")[d$y + 1L],
                levels = c("none", "mild", "moderate", "severe"), ordered = TRUE)
  withr::with_seed(4, d[sample(nrow(d)), ])
}
pred_fit <- function(model, ..., niter = 60L) {
  suppressWarnings(if (model == "poisson")
    morvex_glmm(y ~ x1 + x2 + offset(log(t)) + (1 | cluster), data = pred_po_data(),
                niter = niter, chains = 2, seed = 1, prec = 14, ...)
  else
    morvex_clmm(y ~ x1 + (1 | cluster), nominal = ~ x2, data = pred_cl_data(),
                niter = niter, chains = 2, seed = 1, prec = 14, ...))
}
FP <- pred_fit("poisson")
FC <- pred_fit("cumlogit")

# Row j of the kept draws of chain 2 (the second block of log_lik's rows).
kept_row <- function(fit, file, j) {
  read_samples(fit$dirs[2], file, skip = fit$warmup)[[file]][j, ]
}

test_that("log_lik() at a draw is the closed-form log-likelihood of that draw", {
  j <- 7L
  S1 <- FP$niter - FP$warmup
  # Poisson: log dpois(y, t exp(b0 + b1 x1 + b2 x2 + b_cluster))
  d <- pred_po_data()
  beta <- kept_row(FP, "betaF", j)
  b <- kept_row(FP, "b", j)
  mu <- d$t * exp(beta[["(Intercept)"]] + beta[["x1"]] * d$x1 + beta[["x2"]] * d$x2 + b[d$cluster])
  ll <- log_lik(FP)
  expect_identical(dim(ll), c(2L * S1, nrow(d)))
  expect_identical(colnames(ll), rownames(d))
  expect_close(ll[S1 + j, ], dpois(d$y, mu, log = TRUE), rel = 1e-10)
  # Cumulative logit: P(Y > c) = plogis(a_c + g_c x2 + b1 x1 + b_cluster)
  d <- pred_cl_data()
  th <- kept_row(FC, "betaF", j)
  b <- kept_row(FC, "b", j)
  above <- sapply(0:2, function(cc)
    plogis(th[[sprintf("(Intercept)[Y>%d]", cc)]] + th[[sprintf("x2[Y>%d]", cc)]] * d$x2 +
           th[["x1"]] * d$x1 + b[d$cluster]))
  p <- cbind(1, above) - cbind(above, 0)
  ll <- log_lik(FC)
  expect_identical(colnames(ll), rownames(d))
  expect_close(ll[S1 + j, ], log(p[cbind(seq_len(nrow(d)), as.integer(d$y))]), rel = 1e-10)
})

test_that("log_lik() sums to the library's log-likelihood at every draw", {
  # loglik.sim holds the log-likelihood given the stored random effects; a
  # G-spline Poisson fit stores the random effects' counterparts last
  gs <- suppressWarnings(morvex_glmm(y ~ x1 + x2 + offset(log(t)) + (1 + x1 | cluster),
                                     data = pred_po_data(), re = "gspline", niter = 40,
                                     chains = 2, seed = 1, prec = 14))
  for (fit in list(FP, FC, gs)) {
    stored <- unlist(lapply(fit$dirs, function(d) read_samples(d, "loglik", skip = fit$warmup)$loglik))
    expect_close(rowSums(log_lik(fit)), stored, rel = 1e-9, info = paste(fit$model, fit$re))
  }
})

test_that("log_lik() keeps its precision for categories far in a tail", {
  # F(40) - F(39) is about 1e-17: as a difference of probabilities it is 0
  f <- getFromNamespace("cumlogit_loglik", "morvex")
  common <- matrix(c(40, -40, 0), 3L, 1L)
  logits <- function(cc, r) matrix(c(0, -1)[cc + 1L], length(r), 1L)
  got <- f(c(1L, 1L, 2L), common, logits, 2L)
  expect_close(got[, 1], c(log(exp(-39) - exp(-40)) - log1p(exp(-40)) - log1p(exp(-39)),
                           log(plogis(-40) - plogis(-41)), plogis(-1, log.p = TRUE)), rel = 1e-10)
})

test_that("log_lik() needs the random effects of every draw", {
  d <- pred_po_data()
  fit <- suppressWarnings(morvex_glmm(y ~ x1 + (1 | cluster), data = d, niter = 20, seed = 1,
                                      store_b = FALSE))
  expect_error(log_lik(fit), "store_b = TRUE")
  expect_error(posterior_predict(fit), "store_b = TRUE")
  # new clusters need no stored random effects
  expect_identical(dim(posterior_predict(fit, random = "new")), c(10L, nrow(d)))
})

test_that("WAIC is lppd minus the sum of the pointwise variances; loo compares fits", {
  skip_if_not_installed("loo")
  ll <- log_lik(FC)
  lppd <- sum(log(colMeans(exp(ll))))
  p_waic <- sum(apply(ll, 2L, var))
  w <- suppressWarnings(loo::waic(FC))  # p_waic above 0.4 for some points
  expect_close(w$estimates["elpd_waic", "Estimate"], lppd - p_waic, rel = 1e-10)
  expect_close(w$estimates["p_waic", "Estimate"], p_waic, rel = 1e-10)
  l <- suppressWarnings(loo::loo(FC))
  expect_s3_class(l, "psis_loo")
  # the relative efficiencies are those of the chains, not of one long chain
  r_eff <- loo::relative_eff(exp(unclass(ll)[, ]), chain_id = attr(ll, "chain"))
  expect_close(l$diagnostics$n_eff,
               suppressWarnings(loo::loo(`attr<-`(ll, "chain", NULL), r_eff = r_eff))$diagnostics$n_eff,
               rel = 1e-12)
  other <- suppressWarnings(morvex_clmm(y ~ x1 + (1 | cluster), data = pred_cl_data(),
                                        niter = 60, chains = 2, seed = 2))
  cmp <- suppressWarnings(loo::loo_compare(list(nominal = l, common = loo::loo(other))))
  expect_setequal(rownames(cmp), c("nominal", "common"))
})

test_that("posterior_predict() reproduces the category frequencies of known parameters", {
  # data from a cumulative logit with known thresholds and random intercepts
  set.seed(11)
  N <- 40; m <- 10; g <- rep(seq_len(N), each = m); x <- rnorm(N * m)
  eta <- 0.8 * x + rnorm(N, 0, 0.5)[g]
  u <- runif(N * m)
  y <- 1L + (u < plogis(1 + eta)) + (u < plogis(-1 + eta))
  d <- data.frame(y = factor(y, levels = 1:3, ordered = TRUE), x = x, g = g)
  fit <- suppressWarnings(morvex_clmm(y ~ x + (1 | g), data = d, niter = 200, chains = 2, seed = 5))
  yrep <- posterior_predict(fit)
  ev <- posterior_epred(fit)
  expect_identical(dim(ev), c(200L, nrow(d), 3L))
  expect_close(apply(ev, c(1L, 2L), sum), matrix(1, 200, nrow(d)), rel = 1e-12)
  freq <- sapply(1:3, function(k) mean(yrep == k))
  # given the probabilities, replicated frequencies are within Monte Carlo error of their mean ...
  p_mean <- apply(ev, 3L, mean)
  expect_true(all(abs(freq - p_mean) < 4 * sqrt(p_mean * (1 - p_mean) / length(yrep))))
  # ... and the fit's replications within sampling error of the observed frequencies
  obs <- as.vector(prop.table(table(d$y)))
  expect_true(all(abs(freq - obs) < 3 * sqrt(obs * (1 - obs) / nrow(d))))
  # replications of new clusters: the marginal frequencies of the true model
  nd <- d
  nd$g <- nd$g + 1000
  true <- sapply(x, function(xi) {
    z <- qnorm(ppoints(200), 0, 0.5)
    a <- cbind(1, plogis(1 + 0.8 * xi + z), plogis(-1 + 0.8 * xi + z), 0)
    colMeans(a[, 1:3] - a[, 2:4])
  })
  ev_new <- posterior_epred(fit, newdata = nd)
  expect_true(all(abs(apply(ev_new, 3L, mean) - rowMeans(true)) < 3 * sqrt(obs * (1 - obs) / nrow(d))))
})

test_that("new clusters draw one effect per cluster and draw, shared by its rows", {
  d <- pred_po_data()
  nd <- rbind(data.frame(x1 = 0, x2 = 1, t = 1, cluster = c(101, 101, 102)), d[2, names(d) != "y"])
  ev <- posterior_epred(FP, newdata = nd)
  expect_identical(dim(ev), c(60L, 4L))
  expect_identical(ev[, 1], ev[, 2])
  expect_true(all(ev[, 1] != ev[, 3]))
  # a cluster of the fit is at its own effects: the draws of its observation
  expect_close(ev[, 4], posterior_epred(FP)[, 2], rel = 1e-12)
  expect_true(all(posterior_epred(FP, newdata = nd[4, ], random = "new") != ev[, 4]))
  expect_error(posterior_predict(FP, ndraws = 61), "at most 60")
  # 400 new clusters at x = 0, t = 1: log E(y) = b0 + b, b ~ N(0, sd^2) of the draw
  nd <- data.frame(x1 = 0, x2 = 0, t = 1, cluster = 1000 + seq_len(400))
  kept <- function(file) do.call(rbind, lapply(FP$dirs, function(d)
    read_samples(d, file, skip = FP$warmup)[[file]]))
  z <- (log(posterior_epred(FP, newdata = nd)) - kept("betaF")[, "(Intercept)"]) / sqrt(kept("varR")[, 1])
  expect_lt(abs(mean(z)), 4 / sqrt(length(z)))
  expect_lt(abs(var(as.vector(z)) - 1), 4 * sqrt(2 / length(z)))
})

test_that("simulate() with a seed is reproducible and leaves the session's stream", {
  set.seed(9)
  before <- .Random.seed
  s1 <- simulate(FC, nsim = 3, seed = 42)
  expect_identical(.Random.seed, before)
  expect_identical(simulate(FC, nsim = 3, seed = 42), s1)
  expect_false(identical(simulate(FC, nsim = 3, seed = 43), s1))
  expect_identical(dim(s1), c(nrow(pred_cl_data()), 3L))
  expect_identical(rownames(s1), rownames(pred_cl_data()))
  expect_identical(levels(s1$sim_1), levels(pred_cl_data()$y))
  expect_true(is.ordered(s1$sim_1))
  sp <- simulate(FP, nsim = 2, seed = 1)
  expect_true(all(sp$sim_1 == round(sp$sim_1) & sp$sim_1 >= 0))
})

test_that("pp_check() plots observed against replicated responses", {
  skip_if_not_installed("bayesplot")
  p <- bayesplot::pp_check(FC, ndraws = 20)
  expect_s3_class(p, "ggplot")
  expect_error(bayesplot::pp_check(FC, type = "nothing"), "ppc_nothing")
})

test_that("loo agrees with brms on the same model (validation)", {
  skip_if(Sys.getenv("MORVEX_VALIDATE") == "", "set MORVEX_VALIDATE=1 to run validations")
  skip_if_not_installed("brms")
  skip_if_not_installed("loo")
  # Debian's rstan finds the Boost headers of the system's package only when
  # told (its BH package holds none).
  if (dir.exists("/usr/include/boost"))
    rstan::rstan_options(boost_lib = "/usr/include")
  d <- poisson_example[poisson_example$cluster <= 60, ]
  ours <- suppressWarnings(morvex_glmm(y ~ x1 + x2 + offset(log(t)) + (1 | cluster), data = d,
                                       niter = 4000, chains = 4, seed = 1))
  ref <- suppressWarnings(brms::brm(y ~ x1 + x2 + offset(log(t)) + (1 | cluster), data = d,
                                    family = poisson(), chains = 4, iter = 2000, seed = 1,
                                    refresh = 0))
  lo <- suppressWarnings(loo::loo(ours))
  lr <- suppressWarnings(loo::loo(ref))
  se <- sqrt(lo$estimates["elpd_loo", "SE"]^2 + lr$estimates["elpd_loo", "SE"]^2)
  # the same model under vague priors: the expected log predictive densities
  # agree to well within their standard errors
  expect_lt(abs(lo$estimates["elpd_loo", "Estimate"] - lr$estimates["elpd_loo", "Estimate"]),
            0.5 * se)
  expect_lt(abs(lo$estimates["p_loo", "Estimate"] - lr$estimates["p_loo", "Estimate"]),
            0.15 * lr$estimates["p_loo", "Estimate"] + 2)
  cmp <- loo::loo_compare(list(morvex = lo, brms = lr))
  expect_lt(abs(cmp[2, "elpd_diff"]), 2 * cmp[2, "se_diff"] + 1)
})
