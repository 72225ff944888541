# Statistical validity of the cumulative-logit sampler:
# (1) simulation-based calibration (Talts et al. 2018) of every parameter
#     block with proper priors, and
# (2) recovery of known values on 200-cluster data, with agreement with
#     ordinal::clmm (and lme4::glmer for a binary response).
# Each check has a quick version for the ordinary suite; the full versions
# run with MORVEX_VALIDATE=1 (`make validate`).

# ---- simulation-based calibration ----
#
# For each replicate, the parameters are drawn from the prior, the data from
# the model, and the chain is started at the drawn values: these are a draw
# from the posterior given the data, so the chain is stationary from its first
# sweep and no burn-in is needed. The rank of the drawn value among L thinned
# posterior draws is then uniform on 0..L exactly when the sampler leaves the
# posterior invariant; a chi-squared test of the binned ranks checks that for
# every parameter.
#
# The thresholds' independent normal priors are restricted to ordered values
# (the likelihood is zero elsewhere), so they are drawn by rejection. A
# replicate whose data leave any category empty is drawn again: without an
# observation in a middle category the likelihood no longer forces the
# thresholds into order, and the wrappers refuse responses whose lowest or
# highest category is empty. The ranks stay uniform: the prior draw given the
# data is a posterior draw for every data set, so selecting replicates by a
# rule that looks at y alone leaves each kept one a posterior draw.

sbc_design <- function(seed = 20261221) {
  set.seed(seed)
  ni <- rep(c(3L, 5L), 5)  # 10 clusters of unequal size
  n <- sum(ni)
  list(ni = ni, n = n, N = length(ni), cluster = rep(seq_along(ni), ni),
       x1 = rnorm(n), x2 = rbinom(n, 1, 0.5))
}

SBC_DESIGN <- sbc_design()

# Priors shared by every case; the random-effect part has dimension d.
sbc_priors <- function(C, d, prior) {
  list(theta_mean = c(if (C == 1) 0 else c(1, 0, -1), 0), theta_invvar = 1,
       mu_invvar = 4,
       invvar = switch(prior,
                       wishart = list(type = "wishart", df = 4, inv_scale = diag(2, d)),
                       sduniform = list(type = "sduniform", upper = 2)))
}

sbc_re_design <- function(re, des) {
  switch(re, int = cbind(rep(1, des$n)), slope = cbind(1, des$x1))
}

# One draw from the joint distribution of parameters and data.
sbc_draw <- function(C, XRE, pr, des) {
  d <- ncol(XRE)
  repeat {
    repeat {
      th <- rnorm(C, pr$theta_mean[seq_len(C)], 1 / sqrt(pr$theta_invvar))
      if (C == 1 || all(diff(th) < 0)) break
    }
    beta <- rnorm(1, pr$theta_mean[C + 1], 1 / sqrt(pr$theta_invvar))
    mu <- rnorm(d, 0, 1 / sqrt(pr$mu_invvar))
    D <- if (pr$invvar$type == "wishart") {
      matrix(stats::rWishart(1, pr$invvar$df, solve(pr$invvar$inv_scale)), d, d)
    } else {
      diag(1 / runif(d, 0, pr$invvar$upper)^2, d)
    }
    b <- mu + backsolve(chol(D), matrix(rnorm(d * des$N), d, des$N))  # columns ~ N(mu, D^-1)
    eta <- beta * des$x2 + rowSums(XRE * t(b)[des$cluster, , drop = FALSE])
    pgt <- vapply(th, function(t) plogis(t + eta), numeric(des$n))
    y <- as.integer(rowSums(runif(des$n) < pgt))  # one uniform per observation
    if (all(0:C %in% y)) break
  }
  list(theta = c(th, beta), mu = mu, D = D, b = b, y = y)
}

# Elements of the packed variance matrix that are parameters (the
# uniform-SD prior keeps the matrix diagonal).
sbc_var_index <- function(d, prior) {
  if (prior == "wishart") return(seq_len(d * (d + 1) / 2))
  j <- seq_len(d) - 1
  j * (2 * d - j + 1) / 2 + 1  # the diagonal of the packed triangle
}

sbc_param_names <- function(C, d, prior) {
  vi <- sbc_var_index(d, prior)
  lt <- which(lower.tri(diag(d), diag = TRUE), arr.ind = TRUE)[vi, , drop = FALSE]
  c(paste0("theta", seq_len(C) - 1L), "beta", paste0("mu", seq_len(d)),
    sprintf("var%d%d", lt[, 1], lt[, 2]), paste0("b1_", seq_len(d)))
}

# Ranks (0..L) of the drawn values among L draws thinned by `thin`, one row
# per replicate, each replicate seeded with seed + its number in a directory
# of its own. A replicate whose run stops with an error keeps a row of NA and
# its message is collected.
sbc_ranks <- function(C, re, prior, reps, L, thin, seed, cores = validation_cores()) {
  des <- SBC_DESIGN
  XRE <- sbc_re_design(re, des)
  d <- ncol(XRE)
  pr <- sbc_priors(C, d, prior)
  vi <- sbc_var_index(d, prior)
  one <- function(r) {
    s <- sbc_draw(C, XRE, pr, des)
    dir <- tempfile(sprintf("sbc%d_", r))
    dir.create(dir)
    on.exit(unlink(dir, recursive = TRUE))
    error <- tryCatch({
      capture.output(mcmc_cumlogit(
        s$y, C = C, ni = des$ni, X = cbind(des$x2), V = cbind(rep(1, des$n)), XRE = XRE,
        re_dist = "normal", hier_center = TRUE,
        init = list(theta_fixed = s$theta, theta_re = s$b, re_mean = s$mu, re_invvar = s$D),
        prior_theta = list(mean = pr$theta_mean, invvar = pr$theta_invvar),
        prior_re_mean = list(type = "normal", mean = 0, invvar = pr$mu_invvar),
        prior_re_invvar = pr$invvar, niter = L, nthin = thin, nwrite = L, store_b = TRUE,
        prec = 15L, dir = dir))
      NULL
    }, error = function(e) sprintf("replicate %d: %s", r, trimws(conditionMessage(e))))
    if (!is.null(error)) return(list(rank = NULL, stuck = 0L, error = error))
    out <- read_samples(dir, c("betaF", "betaR", "varR", "b"))
    draws <- cbind(out$betaF, out$betaR, out$varR[, vi, drop = FALSE], out$b[, seq_len(d), drop = FALSE])
    truth <- c(s$theta, s$mu, pack_lower(solve(s$D))[vi], s$b[, 1])
    tie <- abs(sweep(draws, 2, truth)) <= 1e-12 * pmax(1, abs(truth))[col(draws)]
    less <- colSums(sweep(draws, 2, truth, "<") & !tie)
    nties <- colSums(tie)
    list(rank = less + vapply(nties, function(k) sample.int(k + 1L, 1L) - 1L, integer(1)),
         stuck = sum(nties == L), error = NULL)
  }
  res <- run_replicates(reps, one, seed, cores)
  ranks <- matrix(NA_integer_, reps, length(sbc_param_names(C, d, prior)),
                  dimnames = list(NULL, sbc_param_names(C, d, prior)))
  for (r in seq_len(reps)) if (!is.null(res[[r]]$rank)) ranks[r, ] <- res[[r]]$rank
  list(ranks = ranks, stuck = sum(vapply(res, `[[`, integer(1), "stuck")),
       errors = unlist(lapply(res, `[[`, "error")))
}

pack_lower <- function(M) M[lower.tri(M, diag = TRUE)]

SBC_CASES <- expand.grid(C = c(1L, 3L), re = c("int", "slope"), prior = c("wishart", "sduniform"),
                         stringsAsFactors = FALSE)

# Thinning by 50 sweeps is about the largest integrated autocorrelation time
# measured for these cases (40 to 60 sweeps: the random-effect mean, which
# moves with the thresholds, and the variances of a random slope). The kept
# draws then have a lag-one autocorrelation of 0.2 at most, which bends the
# rank histogram of 1000 replicates by a chi-squared noncentrality below 0.5:
# the chance of a false alarm stays at the nominal level.
run_sbc <- function(reps, L, bins, thin = 50, alpha = 0.001) {
  # Bonferroni over all parameters of all cases: family-wise level alpha.
  npar <- vapply(seq_len(nrow(SBC_CASES)), function(k) {
    cs <- SBC_CASES[k, ]
    length(sbc_param_names(cs$C, ncol(sbc_re_design(cs$re, SBC_DESIGN)), cs$prior))
  }, integer(1))
  bound <- alpha / sum(npar)
  for (k in seq_len(nrow(SBC_CASES))) {
    cs <- SBC_CASES[k, ]
    label <- paste(cs, collapse = "/")
    res <- sbc_ranks(cs$C, cs$re, cs$prior, reps, L, thin, seed = 7e6 + 1e4 * k)
    # Every run must finish: the chain may visit any state of the posterior.
    expect_true(length(res$errors) == 0L,
                label = sprintf("%s: %d of %d runs stopped (%s)", label, length(res$errors), reps,
                                paste(utils::head(res$errors, 3), collapse = "; ")))
    # A chain that never moves would tie with the truth and pass by the
    # random tie-break; at thinning 50 no parameter may stay put.
    expect_equal(res$stuck, 0L, info = label)
    ok <- stats::complete.cases(res$ranks)
    pv <- apply(res$ranks[ok, , drop = FALSE], 2, rank_pvalue, L = L, bins = bins)
    expect_ranks_uniform(pv, bound, label)
  }
}

test_that("calibration: replicates give the same ranks on one core and on two", {
  skip_on_os("windows")
  one <- sbc_ranks(3L, "slope", "wishart", reps = 6, L = 4, thin = 5, seed = 99, cores = 1L)
  two <- sbc_ranks(3L, "slope", "wishart", reps = 6, L = 4, thin = 5, seed = 99, cores = 2L)
  expect_identical(two, one)
  expect_false(anyNA(one$ranks))
})

test_that("calibration: quick ranks of every parameter are uniform (8 cases, 100 replicates)", {
  run_sbc(reps = 100, L = 4, bins = 5)
})

test_that("calibration: full rank uniformity (8 cases, 1000 replicates, 20 bins)", {
  slow_validation()
  run_sbc(reps = 1000, L = 19, bins = 20)
})

# ---- recovery of known values, agreement with clmm and glmer ----

# Posterior draws after burn-in of a random-effect model without a mean of
# its own, as clmm and glmer fit it. Returns the fixed coefficients and the
# packed random-effect variance matrix.
recovery_draws <- function(dat, C, XRE, prior_invvar, niter, burn, seed) {
  dir <- tempfile("rec")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  n <- nrow(dat)
  set.seed(seed)
  capture.output(mcmc_cumlogit(
    dat$y, C = C, cluster = dat$cluster, X = cbind(dat$x1, dat$x2), V = cbind(rep(1, n)),
    XRE = XRE, re_dist = "normal",
    init = list(theta_fixed = c(seq(0.5, -0.5, length.out = C), 0, 0)),
    prior_theta = list(mean = 0, invvar = 0.01), prior_re_invvar = prior_invvar,
    niter = burn + niter, nwrite = burn + niter, dir = dir))
  s <- read_samples(dir, c("betaF", "varR"))
  d <- ncol(XRE)
  keep <- -seq_len(burn)
  cbind(s$betaF[keep, , drop = FALSE], s$varR[keep, seq_len(d * (d + 1) / 2), drop = FALSE])
}

# Data from the cumulative logit model with random effects
# b_k ~ N(0, Sigma) on (1, x1) or 1 (then Sigma is 1 x 1).
simulate_clustered <- function(theta, beta, Sigma, N = 200, ni = 10, seed) {
  set.seed(seed)
  n <- N * ni
  cluster <- rep(seq_len(N), each = ni)
  x1 <- rnorm(n)
  x2 <- rbinom(n, 1, 0.5)
  d <- nrow(Sigma)
  b <- matrix(rnorm(N * d), N, d) %*% chol(Sigma)
  Z <- if (d == 1) cbind(rep(1, n)) else cbind(1, x1)
  eta <- beta[1] * x1 + beta[2] * x2 + rowSums(Z * b[cluster, , drop = FALSE])
  pgt <- vapply(theta, function(t) plogis(t + eta), numeric(n))
  data.frame(cluster = cluster, y = as.integer(rowSums(runif(n) < pgt)), x1 = x1, x2 = x2)
}

# Estimates of a peer in the layout here: thresholds, slopes, packed variance.
clmm_estimates <- function(dat, slope) {
  dat$yf <- factor(dat$y, ordered = TRUE)
  dat$g <- factor(dat$cluster)
  f <- if (slope) ordinal::clmm(yf ~ x1 + x2 + (1 + x1 | g), data = dat)
       else ordinal::clmm(yf ~ x1 + x2 + (1 | g), data = dat)
  cf <- coef(f)
  nthr <- length(cf) - 2
  # clmm: logit P(Y <= j) = theta_j - eta; here logit P(Y > j) = theta_j + eta.
  c(-cf[seq_len(nthr)], cf[c("x1", "x2")], pack_lower(as.matrix(ordinal::VarCorr(f)$g)))
}

glmer_estimates <- function(dat) {
  f <- lme4::glmer(y ~ x1 + x2 + (1 + x1 | cluster), data = dat, family = binomial)
  c(lme4::fixef(f), pack_lower(as.matrix(lme4::VarCorr(f)$cluster)))
}

check_recovery <- function(draws, truth, peer, label) {
  m <- colMeans(draws)
  s <- apply(draws, 2, sd)
  ess <- coda::effectiveSize(draws)
  # The posterior means are estimated to within 3 Monte Carlo standard errors.
  mcse <- s / sqrt(ess)
  expect_true(all(abs(m - truth) < 3 * s + 3 * mcse),
              label = sprintf("%s: posterior means %s within 3 sd of the truth %s (sd %s)", label,
                              toString(signif(m, 3)), toString(signif(truth, 3)), toString(signif(s, 2))))
  expect_true(all(abs(m - peer) < pmax(0.1, s) + 3 * mcse),
              label = sprintf("%s: posterior means %s close to the peer's %s (sd %s)", label,
                              toString(signif(m, 3)), toString(signif(peer, 3)), toString(signif(s, 2))))
}

test_that("recovery (quick): the shipped 200-cluster example agrees with its truth and with clmm", {
  skip_if_not_installed("ordinal")
  skip_if_not_installed("coda")
  dat <- morvex::cumlogit_example
  draws <- recovery_draws(dat, C = 3, XRE = cbind(rep(1, nrow(dat))),
                          prior_invvar = list(type = "sduniform", upper = 100),
                          niter = 1500, burn = 300, seed = 11)
  check_recovery(draws, truth = c(1, 0, -1.5, 0.8, -0.5, 1), peer = clmm_estimates(dat, FALSE),
                 label = "cumlogit_example")
})

test_that("recovery (full): random intercepts and slopes, C = 3 against clmm and C = 1 against glmer", {
  slow_validation()
  skip_if_not_installed("ordinal")
  skip_if_not_installed("lme4")
  # Wishart priors on the inverse variance with an inverse scale of order one.
  # A small inverse scale is not vague: it gives a variance a density like
  # sigma^-4 near zero, which pulls the weakly identified slope variance of
  # binary data far below the likelihood's estimate (and the chain then mixes
  # slowly there).
  Sigma <- matrix(c(1, 0.15, 0.15, 0.25), 2)
  cases <- list(
    list(label = "C = 3, intercept (Wishart prior)", C = 3, theta = c(1, 0, -1.5), Sigma = matrix(1),
         prior = list(type = "wishart", df = 2, inv_scale = 1), peer = function(d) clmm_estimates(d, FALSE)),
    list(label = "C = 3, intercept and slope", C = 3, theta = c(1, 0, -1.5), Sigma = Sigma,
         prior = list(type = "wishart", df = 3, inv_scale = diag(1, 2)),
         peer = function(d) clmm_estimates(d, TRUE)),
    list(label = "C = 1, intercept and slope", C = 1, theta = 0.3, Sigma = Sigma,
         prior = list(type = "wishart", df = 3, inv_scale = diag(1, 2)), peer = glmer_estimates))
  # The cases run in parallel; each seeds its data and its chain itself.
  fits <- run_replicates(length(cases), function(k) {
    cs <- cases[[k]]
    dat <- simulate_clustered(cs$theta, beta = c(0.8, -0.5), Sigma = cs$Sigma, seed = 100 + k)
    XRE <- if (nrow(cs$Sigma) == 1) cbind(rep(1, nrow(dat))) else cbind(1, dat$x1)
    list(draws = recovery_draws(dat, cs$C, XRE, cs$prior, niter = 10000, burn = 1000, seed = 200 + k),
         peer = cs$peer(dat))
  }, seed = NULL)
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    check_recovery(fits[[k]]$draws, truth = c(cs$theta, 0.8, -0.5, pack_lower(cs$Sigma)),
                   peer = fits[[k]]$peer, label = cs$label)
  }
})
