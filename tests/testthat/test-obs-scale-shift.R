# An observation-level random intercept beside the clusters' in the Poisson
# model: its scale steps carry the fixed intercept along (ObsScaleShift,
# src/model/obsScaleShift.h). Calibration, the stored log-likelihood, chains
# continued across calls, and the mixing of the term's SD.

# 10 clusters of 4 rows, one level of obs per row; intercept and x fixed.
obs_shift_design <- function(seed = 20270103L) {
  set.seed(seed)
  ni <- rep(4L, 10L)
  n <- sum(ni)
  list(ni = ni, n = n, cl = rep(seq_along(ni), ni), x = round(rnorm(n, 0, 0.8), 3),
       obs = seq_len(n))
}

# Priors: N(0, 0.7^2) fixed effects (the intercept's prior enters the move),
# SDs uniform on (0, 1) for both terms.
obs_shift_run <- function(d, s, L, thin, dir) {
  sdu <- list(type = "sduniform", upper = 1)
  capture.output(mcmc_poisson(
    s$y, ni = d$ni, X = cbind(1, d$x), XRE = matrix(1, d$n, 1), re_dist = "normal",
    prior_theta = list(mean = 0, invvar = 1 / 0.49), prior_re_invvar = sdu,
    terms = list(list(group = d$obs, prior_re_invvar = sdu)),
    init = list(theta_fixed = s$theta, theta_re = matrix(s$b, 1), re_invvar = matrix(1 / s$sd[1]^2),
                terms = list(list(theta_re = matrix(s$e, 1), re_invvar = matrix(1 / s$sd[2]^2)))),
    niter = L, nthin = thin, nwrite = L, store_b = TRUE, prec = 15L, dir = dir))
  read_samples(dir, c("betaF", "varR", "b", "varR_2", "b_2"))
}

# A replicate: parameters from the priors and counts from the model (both
# drawn again when a count reaches 200), the chain started there; ranks
# (0..L) of the drawn values among the L kept draws.
obs_shift_draw <- function(d) {
  repeat {
    s <- list(theta = rnorm(2, 0, 0.7), sd = runif(2))
    s$b <- rnorm(length(d$ni), 0, s$sd[1])
    s$e <- rnorm(d$n, 0, s$sd[2])
    lin <- s$theta[1] + s$theta[2] * d$x + s$b[d$cl] + s$e
    if (!is.null(s$y <- sbc_response(TRUE, lin, NULL, d$n))) return(s)
  }
}
obs_shift_one <- function(d, L, thin) {
  s <- obs_shift_draw(d)
  dir <- tempfile("obsshift")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  out <- obs_shift_run(d, s, L, thin, dir)
  draws <- cbind(out$betaF, out$varR[, 1], out$varR_2[, 1], out$b[, 1], out$b_2[, 1])
  truth <- c(s$theta, s$sd^2, s$b[1], s$e[1])
  colSums(sweep(draws, 2, truth, "<"))
}

test_that("calibration of cluster + observation-level Poisson terms with the move (quick)", {
  d <- obs_shift_design()
  L <- 4L
  ranks <- do.call(rbind, run_replicates(200, function(r) obs_shift_one(d, L, thin = 4),
                                         seed = 8.1e6))
  colnames(ranks) <- c("(Intercept)", "x", "var_g", "var_obs", "b[1]", "e[1]")
  expect_cases_calibrated(list(obs_shift = ranks), L = L, bins = 5, alpha = 0.001)
})

# Overdispersed counts: 60 clusters of 10, mean count about 2 (the benchmark's
# recipe, smaller).
obs_shift_counts <- function(G = 60L, ni = 10L, seed = 20270103L) {
  set.seed(seed)
  n <- G * ni
  d <- data.frame(g = factor(rep(seq_len(G), each = ni)), obs = factor(seq_len(n)), x = rnorm(n))
  d$count <- rpois(n, exp(0.5 + 0.3 * d$x + rnorm(G, sd = 0.5)[d$g] + rnorm(n, sd = 0.4)))
  d
}

test_that("the stored log-likelihood and continued chains hold with the move", {
  d <- obs_shift_counts(G = 12L)
  fit <- suppressWarnings(morvex_glmm(count ~ x + (1 | g) + (1 | obs), data = d, niter = 40,
                                      warmup = 10, seed = 2, dir = new_dir(), progress = FALSE))
  m <- as.matrix(fit)
  e <- read_samples(fit$dir, "b_2", skip = 10)$b_2
  b <- read_samples(fit$dir, "b", skip = 10)$b
  eta <- m[, "(Intercept)"] + outer(m[, "x"], d$x) + b[, as.integer(d$g)] + e
  ll <- rowSums(stats::dpois(matrix(d$count, nrow(eta), nrow(d), byrow = TRUE), exp(eta),
                             log = TRUE))
  stored <- read_samples(fit$dir, "loglik", skip = 10)$loglik[, 1]
  expect_close(stored, ll, rel = 1e-5)

  args <- list(y = d$count, cluster = d$g, X = cbind(1, d$x), XRE = matrix(1, nrow(d), 1),
               terms = list(list(group = d$obs)))
  whole <- new_dir(); parts <- new_dir()
  set.seed(5); do.call(mcmc_poisson, c(args, list(niter = 30, nwrite = 10, dir = whole)))
  set.seed(5); a <- do.call(mcmc_poisson, c(args, list(niter = 10, nwrite = 10, dir = parts)))
  do.call(mcmc_poisson, c(args, list(niter = 20, nwrite = 10, dir = parts, init = a)))
  expect_identical(file_texts(parts), file_texts(whole))
})

test_that("the observation-level SD mixes faster with the intercept carried along", {
  # Before the move (plain scale steps with the intercept held) the lag-1
  # autocorrelation of the SD was 0.66-0.70 over seeds 1-4 here; with it 0.59-0.62.
  d <- obs_shift_counts()
  fit <- suppressWarnings(morvex_glmm(count ~ x + (1 | g) + (1 | obs), data = d, niter = 3000,
                                      warmup = 500, seed = 3, dir = new_dir(), progress = FALSE,
                                      store_b = FALSE))
  s <- as.matrix(fit)[, "sd[(Intercept)|obs]"]
  expect_lt(stats::acf(s, lag.max = 1, plot = FALSE)$acf[2], 0.64)
})
