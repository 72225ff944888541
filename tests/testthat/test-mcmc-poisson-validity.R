# Statistical validity of the Poisson sampler:
# (1) simulation-based calibration (Talts et al. 2018) of every parameter
#     block with proper priors, and
# (2) recovery of known values on 200-cluster data with exposure offsets, with
#     agreement with lme4::glmer.
# Each check has a quick version for the ordinary suite; the full versions
# run with MORVEX_VALIDATE=1 (`make validate`).

pack_lower <- function(M) M[lower.tri(M, diag = TRUE)]

# ---- simulation-based calibration ----
#
# For each replicate the parameters are drawn from the prior, the counts from
# the model, and the chain is started at the drawn values: a draw from the
# posterior given the counts, so the chain is stationary from its first sweep
# and needs no burn-in. The rank of the drawn value among L thinned posterior
# draws is uniform on 0..L exactly when the sampler leaves the posterior
# invariant; a chi-squared test of the binned ranks checks that for every
# parameter.

sbc_design <- function(seed = 20261222) {
  set.seed(seed)
  ni <- rep(c(3L, 5L), 5)  # 10 clusters of unequal size
  n <- sum(ni)
  list(ni = ni, n = n, N = length(ni), cluster = rep(seq_along(ni), ni),
       x1 = rnorm(n), x2 = rbinom(n, 1, 0.5), offset = log(runif(n, 0.5, 2)))
}

SBC_DESIGN <- sbc_design()

SBC_PRIOR <- list(beta_invvar = 1, mu_invvar = 4,
                  wishart = list(type = "wishart", df = 4, inv_scale = NULL),
                  sduniform = list(type = "sduniform", upper = 1.5))

# Without random effects the fixed part has an intercept; with them the
# random effects carry the mean (hier_center) and the fixed part has x2 only.
sbc_case_design <- function(re, des) {
  list(X = switch(re, none = cbind(1, des$x2), cbind(des$x2)),
       XRE = switch(re, none = NULL, int = cbind(rep(1, des$n)), slope = cbind(1, des$x1)))
}

sbc_invvar_prior <- function(prior, d) {
  pr <- SBC_PRIOR[[prior]]
  if (prior == "wishart") pr$inv_scale <- diag(2, d)
  pr
}

# One draw from the joint distribution of parameters and counts. The rare
# draws with a count above 1000 (a random-effect variance far in the tail of
# its prior) are drawn again: the selection depends on the counts only, so
# the drawn parameters remain a draw from the posterior given the counts.
sbc_draw <- function(X, XRE, prior, des) {
  repeat {
    s <- sbc_draw1(X, XRE, prior, des)
    if (max(s$y) <= 1000) return(s)
  }
}

sbc_draw1 <- function(X, XRE, prior, des) {
  beta <- rnorm(ncol(X), 0, 1 / sqrt(SBC_PRIOR$beta_invvar))
  eta <- des$offset + drop(X %*% beta)
  out <- list(beta = beta)
  if (!is.null(XRE)) {
    d <- ncol(XRE)
    pr <- sbc_invvar_prior(prior, d)
    mu <- rnorm(d, 0, 1 / sqrt(SBC_PRIOR$mu_invvar))
    D <- if (prior == "wishart") {
      matrix(stats::rWishart(1, pr$df, solve(pr$inv_scale)), d, d)
    } else {
      diag(1 / runif(d, 0, pr$upper)^2, d)
    }
    b <- mu + backsolve(chol(D), matrix(rnorm(d * des$N), d, des$N))  # columns ~ N(mu, D^-1)
    eta <- eta + rowSums(XRE * t(b)[des$cluster, , drop = FALSE])
    out <- c(out, list(mu = mu, D = D, b = b))
  }
  out$y <- suppressWarnings(rpois(des$n, exp(eta)))
  out$y[is.na(out$y)] <- .Machine$integer.max
  out
}

# Elements of the packed variance matrix that are parameters (the
# uniform-SD prior keeps the matrix diagonal).
sbc_var_index <- function(d, prior) {
  all <- seq_len(d * (d + 1) / 2)
  if (prior == "wishart") all else cumsum(c(1, d:2))[seq_len(d)]
}

# Ranks (0..L) of the drawn values among L draws thinned by `thin`, one row
# per replicate, each replicate seeded with seed + its number in a directory
# of its own; `stuck` counts parameters that never left the truth.
sbc_ranks <- function(re, prior, reps, L, thin, seed, cores = validation_cores()) {
  des <- SBC_DESIGN
  cd <- sbc_case_design(re, des)
  d <- if (is.null(cd$XRE)) 0L else ncol(cd$XRE)
  vi <- if (d) sbc_var_index(d, prior) else integer(0)
  one <- function(r) {
    s <- sbc_draw(cd$X, cd$XRE, prior, des)
    dir <- tempfile(sprintf("sbcp%d_", r))
    dir.create(dir)
    on.exit(unlink(dir, recursive = TRUE))
    args <- list(s$y, offset = des$offset, ni = if (d) des$ni, X = cd$X,
                 prior_theta = list(mean = 0, invvar = SBC_PRIOR$beta_invvar),
                 niter = L, nthin = thin, nwrite = L, prec = 15L, dir = dir)
    if (d) {
      args <- c(args, list(XRE = cd$XRE, re_dist = "normal", hier_center = TRUE,
                           init = list(theta_fixed = s$beta, theta_re = s$b, re_mean = s$mu, re_invvar = s$D),
                           prior_re_mean = list(type = "normal", mean = 0, invvar = SBC_PRIOR$mu_invvar),
                           prior_re_invvar = sbc_invvar_prior(prior, d), store_b = TRUE))
    } else {
      args$init <- list(theta_fixed = s$beta)
    }
    capture.output(do.call(mcmc_poisson, args))
    out <- read_samples(dir)
    draws <- cbind(out$betaF, if (d) cbind(out$betaR, out$varR[, vi, drop = FALSE],
                                           out$b[, seq_len(d), drop = FALSE]))
    truth <- c(s$beta, if (d) c(s$mu, pack_lower(solve(s$D))[vi], s$b[, 1]))
    tie <- abs(sweep(draws, 2, truth)) <= 1e-12 * pmax(1, abs(truth))[col(draws)]
    less <- colSums(sweep(draws, 2, truth, "<") & !tie)
    nties <- colSums(tie)
    list(rank = less + vapply(nties, function(k) sample.int(k + 1L, 1L) - 1L, integer(1)),
         stuck = sum(nties == L))
  }
  res <- run_replicates(reps, one, seed, cores)
  ranks <- do.call(rbind, lapply(res, `[[`, "rank"))
  colnames(ranks) <- c(paste0("beta", seq_len(ncol(cd$X))),
                       if (d) c(paste0("mu", seq_len(d)), paste0("var", vi), paste0("b1_", seq_len(d))))
  list(ranks = ranks, stuck = sum(vapply(res, `[[`, integer(1), "stuck")))
}

SBC_CASES <- rbind(data.frame(re = "none", prior = "none"),
                   expand.grid(re = c("int", "slope"), prior = c("wishart", "sduniform"),
                               stringsAsFactors = FALSE))

# Integrated autocorrelation times measured for these cases are below 12 in
# the median replicate and reach about 70 in the worst of eight (the x2
# coefficient, with a small random-effect variance under the uniform-SD
# prior); thinning by 50 sweeps leaves successive kept draws nearly
# independent.
run_sbc <- function(reps, L, bins, thin = 50, alpha = 0.001) {
  res <- lapply(seq_len(nrow(SBC_CASES)), function(k) {
    sbc_ranks(SBC_CASES$re[k], SBC_CASES$prior[k], reps, L, thin, seed = 8e6 + 1e4 * k)
  })
  pv <- lapply(res, function(r) apply(r$ranks, 2, rank_pvalue, L = L, bins = bins))
  m <- sum(lengths(pv))
  for (k in seq_along(res)) {
    label <- paste(SBC_CASES[k, ], collapse = "/")
    # A chain that never moves would tie with the truth and pass by the
    # random tie-break; at this thinning no parameter may stay put.
    expect_equal(res[[k]]$stuck, 0L, info = label)
    # Bonferroni over all parameters of all cases: family-wise level alpha.
    expect_ranks_uniform(pv[[k]], alpha / m, label)
  }
  invisible(pv)
}

test_that("calibration: replicates give the same ranks on one core and on two", {
  skip_on_os("windows")
  one <- sbc_ranks("slope", "sduniform", reps = 6, L = 4, thin = 5, seed = 99, cores = 1L)
  two <- sbc_ranks("slope", "sduniform", reps = 6, L = 4, thin = 5, seed = 99, cores = 2L)
  expect_identical(two, one)
})

test_that("calibration: quick ranks of every parameter are uniform (5 cases, 100 replicates)", {
  run_sbc(reps = 100, L = 4, bins = 5)
})

test_that("calibration: full rank uniformity (5 cases, 1000 replicates, 20 bins)", {
  slow_validation()
  run_sbc(reps = 1000, L = 19, bins = 20)
})

# ---- recovery of known values, agreement with glmer ----

# Counts with exposure offsets and random effects b_k ~ N(0, Sigma) on 1 or
# (1, x1): the model of the shipped example.
simulate_counts <- function(beta, Sigma, N = 200, ni = 10, seed) {
  set.seed(seed)
  n <- N * ni
  cluster <- rep(seq_len(N), each = ni)
  x1 <- rnorm(n)
  x2 <- rbinom(n, 1, 0.5)
  t <- runif(n, 0.5, 2)
  d <- nrow(Sigma)
  b <- matrix(rnorm(N * d), N, d) %*% chol(Sigma)
  Z <- if (d == 1) cbind(rep(1, n)) else cbind(1, x1)
  eta <- beta[1] + beta[2] * x1 + beta[3] * x2 + rowSums(Z * b[cluster, , drop = FALSE])
  data.frame(cluster = cluster, y = rpois(n, t * exp(eta)), x1 = x1, x2 = x2, t = t)
}

# Posterior draws after burn-in: the fixed coefficients and the packed
# random-effect variance matrix (random effects of mean 0, as glmer fits them).
recovery_draws <- function(dat, XRE, prior_invvar, niter, burn, seed) {
  dir <- tempfile("recp")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  set.seed(seed)
  capture.output(mcmc_poisson(
    dat$y, offset = log(dat$t), cluster = dat$cluster, X = cbind(1, dat$x1, dat$x2),
    XRE = XRE, re_dist = "normal", prior_theta = list(mean = 0, invvar = 0.01),
    prior_re_invvar = prior_invvar, niter = burn + niter, nwrite = burn + niter, dir = dir))
  s <- read_samples(dir, c("betaF", "varR"))
  d <- ncol(XRE)
  keep <- -seq_len(burn)
  cbind(s$betaF[keep, , drop = FALSE], s$varR[keep, seq_len(d * (d + 1) / 2), drop = FALSE])
}

# Random effects: "int" (1 | cluster), "slope" (1 + x1 | cluster) or "diag",
# intercept and slope independent.
glmer_estimates <- function(dat, re) {
  form <- switch(re, int = y ~ x1 + x2 + (1 | cluster), slope = y ~ x1 + x2 + (1 + x1 | cluster),
                 diag = y ~ x1 + x2 + (1 | cluster) + (0 + x1 | cluster))
  f <- lme4::glmer(form, offset = log(t), data = dat, family = poisson)
  vc <- lme4::VarCorr(f)
  c(lme4::fixef(f), if (re == "diag") vapply(vc, function(v) v[1, 1], double(1))
                    else pack_lower(as.matrix(vc$cluster)))
}

# With 200 clusters the posterior is close to normal: its mean differs from
# the maximum-likelihood estimate by a small fraction of a posterior standard
# deviation (for a variance about 4 / (number of clusters) of its value from
# the skewness, under 0.2 sd here).
check_recovery <- function(draws, truth, peer, label) {
  m <- colMeans(draws)
  s <- apply(draws, 2, sd)
  mcse <- s / sqrt(coda::effectiveSize(draws))
  expect_true(all(abs(m - truth) < 3 * s + 3 * mcse),
              label = sprintf("%s: posterior means %s within 3 sd of the truth %s (sd %s)", label,
                              toString(signif(m, 3)), toString(signif(truth, 3)), toString(signif(s, 2))))
  expect_true(all(abs(m - peer) < 0.5 * s + 3 * mcse),
              label = sprintf("%s: posterior means %s close to glmer's %s (sd %s, mcse %s)", label,
                              toString(signif(m, 3)), toString(signif(peer, 3)),
                              toString(signif(s, 2)), toString(signif(mcse, 2))))
}

test_that("recovery (quick): the shipped example agrees with its truth and with glmer", {
  skip_if_not_installed("lme4")
  skip_if_not_installed("coda")
  dat <- morvex::poisson_example
  draws <- recovery_draws(dat, cbind(rep(1, nrow(dat))), list(type = "sduniform", upper = 100),
                          niter = 3000, burn = 500, seed = 11)
  check_recovery(draws, truth = c(0.5, 0.3, -0.4, 0.25), peer = glmer_estimates(dat, "int"),
                 label = "poisson_example")
})

test_that("recovery (quick): random intercepts and slopes agree with the truth and with glmer", {
  skip_if_not_installed("lme4")
  skip_if_not_installed("coda")
  Sigma <- matrix(c(0.25, 0.05, 0.05, 0.09), 2)
  dat <- simulate_counts(c(0.5, 0.3, -0.4), Sigma, seed = 31)
  draws <- recovery_draws(dat, cbind(1, dat$x1), list(type = "wishart", df = 3, inv_scale = diag(0.01, 2)),
                          niter = 3000, burn = 500, seed = 32)
  check_recovery(draws, truth = c(0.5, 0.3, -0.4, pack_lower(Sigma)), peer = glmer_estimates(dat, "slope"),
                 label = "intercept and slope")
})

test_that("recovery (full): long chains on new data sets, both random-effect designs and priors", {
  slow_validation()
  skip_if_not_installed("lme4")
  Sigma <- matrix(c(0.25, 0.05, 0.05, 0.09), 2)
  cases <- list(
    list(label = "intercept, uniform SD prior", Sigma = matrix(0.25),
         prior = list(type = "sduniform", upper = 100)),
    list(label = "intercept, Wishart prior", Sigma = matrix(0.25),
         prior = list(type = "wishart", df = 2, inv_scale = 0.01)),
    list(label = "intercept and slope, Wishart prior", Sigma = Sigma,
         prior = list(type = "wishart", df = 3, inv_scale = diag(0.01, 2))),
    list(label = "intercept and slope, uniform SD prior", Sigma = diag(c(0.25, 0.09)),
         prior = list(type = "sduniform", upper = 100)))
  # The cases run in parallel; each seeds its data and its chain itself.
  fits <- run_replicates(length(cases), function(k) {
    cs <- cases[[k]]
    slope <- nrow(cs$Sigma) == 2
    dat <- simulate_counts(c(0.5, 0.3, -0.4), cs$Sigma, seed = 300 + k)
    XRE <- if (slope) cbind(1, dat$x1) else cbind(rep(1, nrow(dat)))
    draws <- recovery_draws(dat, XRE, cs$prior, niter = 20000, burn = 1000, seed = 400 + k)
    truth <- c(0.5, 0.3, -0.4, pack_lower(cs$Sigma))
    diagonal <- slope && cs$prior$type == "sduniform"
    if (diagonal) {
      # A diagonal precision: the covariance is not a parameter.
      draws <- draws[, -5]
      truth <- truth[-5]
    }
    list(draws = draws, truth = truth,
         peer = glmer_estimates(dat, if (diagonal) "diag" else if (slope) "slope" else "int"))
  }, seed = NULL)
  for (k in seq_along(cases)) check_recovery(fits[[k]]$draws, fits[[k]]$truth, fits[[k]]$peer, cases[[k]]$label)
})
