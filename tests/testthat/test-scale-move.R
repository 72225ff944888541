# The scale move of the normal random effects' covariance (scale_move; the
# cumulative logit's interweave_sd): each component's spread moved with the
# standardised effects held, for the clusters' effects of any dimension in
# both families and for the further terms. The state it leaves, continuation,
# its refusals, and simulation-based calibration (quick here, full with
# MORVEX_VALIDATE=1).

# N clusters of 3 or 5 rows with an observation-level x, and a factor g2 of 4
# levels crossed with them.
scale_data <- function(N = 12L, seed = 5L) {
  set.seed(seed)
  ni <- rep(c(3L, 5L), length.out = N)
  cl <- rep(seq_len(N), ni)
  n <- length(cl)
  x <- round(rnorm(n, 0, 0.8), 3)
  g2 <- factor(sample(rep_len(1:4, n)))
  eta <- 0.4 * x + rnorm(N, 0, 0.8)[cl] + rnorm(N, 0, 0.5)[cl] * x + rnorm(4, 0, 0.5)[g2]
  u <- runif(n)
  list(ni = ni, cl = cl, n = n, x = x, g2 = g2, one = rep(1, n),
       count = rpois(n, exp(0.3 + eta)),
       y = as.integer((u < plogis(0.6 + eta)) + (u < plogis(-0.6 + eta))))
}

# The cases: family, the clusters' design and inverse-variance prior, and
# (term) a further term on g2 with (1 + x) effects.
scale_cases <- function(d) {
  ox <- cbind(d$one, d$x)
  list(
    cumlogit_slope = list(family = "cumlogit", X = cbind(d$x), XRE = ox),
    cumlogit_slope_sd = list(family = "cumlogit", X = cbind(d$x), XRE = ox,
                             invvar = list(type = "sduniform", upper = c(3, 3))),
    poisson_slope = list(family = "poisson", X = cbind(1, d$x), XRE = ox),
    cumlogit_term = list(family = "cumlogit", X = cbind(d$x), XRE = cbind(d$one), term = TRUE),
    poisson_term = list(family = "poisson", X = cbind(1, d$x), XRE = cbind(d$one), term = TRUE))
}

scale_term <- function(d) list(list(group = d$g2, XRE = cbind(1, d$x)))

# A chain of case cs; the other moves off unless given.
scale_run <- function(d, cs, dir, niter, ..., shift = FALSE, ridge = FALSE) {
  poisson <- cs$family == "poisson"
  args <- list(if (poisson) d$count else d$y, ni = d$ni, X = cs$X, XRE = cs$XRE,
               re_dist = "normal", prior_theta = list(mean = 0, invvar = 0.1), niter = niter,
               nwrite = 7L, store_b = TRUE, prec = 15L, dir = dir, shift_move = shift,
               ridge_move = ridge, ...)
  if (!is.null(cs$invvar)) args$prior_re_invvar <- cs$invvar
  if (isTRUE(cs$term)) args$terms <- scale_term(d)
  capture.output(fit <- do.call(if (poisson) mcmc_poisson else mcmc_cumlogit, args))
  fit
}

# Log-likelihood in plain R at coefficients beta (cumlogit: C thresholds
# first), the clusters' effects b (nR x N) and the further term's b2 (2 x 4).
scale_loglik <- function(d, cs, beta, b, b2 = NULL) {
  eta_re <- rowSums(cs$XRE * t(b)[d$cl, , drop = FALSE])
  if (!is.null(b2)) eta_re <- eta_re + rowSums(cbind(1, d$x) * t(b2)[as.integer(d$g2), ])
  if (cs$family == "poisson")
    return(obs_loglik(d$count, drop(cs$X %*% beta) + eta_re))
  obs_loglik(d$y, drop(cs$X %*% beta[-(1:2)]) + eta_re, beta[1:2])
}

scale_dirs <- function(k) {
  dirs <- replicate(k, tempfile("scale"))
  for (x in dirs) dir.create(x)
  dirs
}

test_that("the stored log-likelihood is that of the stored draws, and the move acts", {
  d <- scale_data()
  cases <- scale_cases(d)
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    dirs <- scale_dirs(2)
    set.seed(41)
    fit <- scale_run(d, cs, dirs[1], 30)
    expect_true(isTRUE(fit$settings$interweave_sd) || isTRUE(fit$settings$sd_move), info = nm)
    s <- read_samples(dirs[1], c("loglik", "betaF", "b", "varR", if (isTRUE(cs$term)) "b_2"))
    nR <- ncol(cs$XRE)
    ll <- vapply(seq_len(nrow(s$betaF)), function(t)
      scale_loglik(d, cs, s$betaF[t, ], matrix(s$b[t, ], nR),
                   if (isTRUE(cs$term)) matrix(s$b_2[t, ], 2L)), numeric(1))
    expect_equal(s$loglik[, 1], ll, tolerance = 1e-10, info = nm)
    # The draws differ from those without the move from the first sweep on.
    set.seed(41)
    scale_run(d, cs, dirs[2], 30, scale_move = FALSE)
    plain <- read_samples(dirs[2], "varR")$varR
    expect_false(isTRUE(all.equal(plain[1:3, ], s$varR[1:3, ])), info = nm)
    unlink(dirs, recursive = TRUE)
  }
})

test_that("a chain with the scale move continued in pieces writes the files of one run", {
  d <- scale_data()
  cases <- scale_cases(d)
  for (nm in c("cumlogit_slope", "poisson_slope", "cumlogit_term", "poisson_term")) {
    cs <- cases[[nm]]
    dirs <- scale_dirs(2)
    # with the other moves too, as a default chain runs
    set.seed(51)
    scale_run(d, cs, dirs[1], 20, shift = NULL, ridge = NULL)
    set.seed(51)
    fit <- scale_run(d, cs, dirs[2], 12, shift = NULL, ridge = NULL)
    fit <- scale_run(d, cs, dirs[2], 8, init = fit, shift = NULL, ridge = NULL)
    expect_true(isTRUE(fit$settings$interweave_sd) || isTRUE(fit$settings$sd_move), info = nm)
    files <- list.files(dirs[1], "\\.sim$")
    for (f in files)
      expect_identical(readLines(file.path(dirs[2], f)), readLines(file.path(dirs[1], f)),
                       info = paste(nm, f))
    unlink(dirs, recursive = TRUE)
  }
})

test_that("the scale move is on by default where the prior admits it, and refused elsewhere", {
  d <- scale_data()
  cs <- scale_cases(d)$poisson_slope
  dir <- tempfile("scale")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  fit <- scale_run(d, cs, dir, 2, overwrite = TRUE)
  expect_true(fit$settings$sd_move)
  fixed <- list(type = "fixed")
  fit <- scale_run(d, cs, dir, 2, overwrite = TRUE, prior_re_invvar = fixed)
  expect_null(fit$settings$sd_move)
  unlink(list.files(dir, full.names = TRUE))
  expect_error(scale_run(d, cs, dir, 2, prior_re_invvar = fixed, scale_move = TRUE),
               "'scale_move' needs .*\"wishart\" or \"sduniform\"")
  expect_length(list.files(dir), 0L)
})

# ---- simulation-based calibration ----
#
# Each replicate draws the parameters from the prior and the data from the
# model, starts the chain at the drawn values (a posterior draw) and ranks the
# drawn values among L thinned draws of the default sampler (the scale move
# among the moves); the ranks are uniform exactly when the sampler leaves the
# posterior invariant. Clusters of 3 or 5 rows: the effects inform their
# covariance weakly, where the move does most.

SCALE_SBC_CASES <- list(
  cumlogit_slope_wishart = list(family = "cumlogit", prior = "wishart"),
  poisson_slope_wishart = list(family = "poisson", prior = "wishart"),
  poisson_slope_sduniform = list(family = "poisson", prior = "sduniform"),
  poisson_term_slope = list(family = "poisson", prior = "wishart", term = TRUE))

scale_sbc_prior <- function(prior)
  if (prior == "wishart") list(type = "wishart", df = 4, inv_scale = diag(4, 2)) else
    list(type = "sduniform", upper = c(1.5, 1))

scale_sbc_Q <- function(prior)
  if (prior == "wishart") rWishart(1, 4, diag(0.25, 2))[, , 1] else
    diag(1 / runif(2, 0, c(1.5, 1))^2)

scale_sbc_one <- function(cs, d, L, thin) {
  poisson <- cs$family == "poisson"
  Z <- cbind(1, d$x)
  X <- if (poisson) Z else cbind(d$x)
  repeat {
    theta <- c(if (!poisson) sort(rnorm(2), decreasing = TRUE), rnorm(ncol(X), 0, 0.7))
    Q <- scale_sbc_Q(cs$prior)
    b <- t(matrix(rnorm(2 * length(d$ni)), ncol = 2) %*% chol(solve(Q)))
    eta <- rowSums(Z * t(b)[d$cl, ])
    if (isTRUE(cs$term)) {
      Q2 <- scale_sbc_Q("wishart")
      b2 <- t(matrix(rnorm(8), ncol = 2) %*% chol(solve(Q2)))
      eta <- eta + rowSums(Z * t(b2)[as.integer(d$g2), ])
    }
    lin <- drop(X %*% if (poisson) theta else theta[-(1:2)]) + eta
    if (!is.null(y <- sbc_response(poisson, lin, theta, d$n))) break
  }
  dir <- tempfile("ssbc")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  init <- list(theta_fixed = theta, theta_re = b, re_mean = c(0, 0), re_invvar = Q)
  terms <- NULL
  if (isTRUE(cs$term)) {
    init$terms <- list(list(theta_re = b2, re_mean = c(0, 0), re_invvar = Q2))
    terms <- list(list(group = d$g2, XRE = Z, prior_re_invvar = scale_sbc_prior("wishart")))
  }
  capture.output((if (poisson) mcmc_poisson else mcmc_cumlogit)(
    y, ni = d$ni, X = X, XRE = Z, re_dist = "normal", scale_move = TRUE, terms = terms,
    init = init, prior_theta = list(mean = 0, invvar = c(if (!poisson) c(1, 1),
                                                         rep(1 / 0.49, ncol(X)))),
    prior_re_invvar = scale_sbc_prior(cs$prior), niter = L, nthin = thin, nwrite = L,
    store_b = TRUE, prec = 15L, dir = dir))
  out <- read_samples(dir, c("betaF", "varR", "b", if (isTRUE(cs$term)) c("varR_2", "b_2")))
  # (a diagonal precision under the uniform SDs: no covariance to rank)
  V <- solve(Q)
  v <- if (cs$prior == "wishart") 1:3 else c(1L, 3L)
  draws <- cbind(out$betaF, out$varR[, v], out$b[, 1:2],
                 if (isTRUE(cs$term)) cbind(out$varR_2[, 1:3], out$b_2[, 1:2]))
  truth <- c(theta, V[lower.tri(V, diag = TRUE)][v], b[, 1],
             if (isTRUE(cs$term)) c(solve(Q2)[lower.tri(Q2, diag = TRUE)], b2[, 1]))
  colSums(sweep(draws, 2, truth, "<"))
}

run_scale_sbc <- function(reps, L, bins, thin, alpha = 0.001) {
  d <- scale_data(N = 10L, seed = 20270104L)
  ranks <- lapply(seq_along(SCALE_SBC_CASES), function(k)
    do.call(rbind, run_replicates(reps, function(r) scale_sbc_one(SCALE_SBC_CASES[[k]], d, L, thin),
                                  seed = 8e6 + 1e4 * k)))
  expect_cases_calibrated(setNames(ranks, names(SCALE_SBC_CASES)), L, bins, alpha)
}

test_that("calibration with the scale move: quick ranks are uniform (4 cases, 100 replicates)", {
  run_scale_sbc(reps = 100, L = 4, bins = 5, thin = 5)
})

test_that("calibration with the scale move: full rank uniformity (4 cases, 1000 replicates)", {
  slow_validation()
  run_scale_sbc(reps = 1000, L = 19, bins = 20, thin = 10)
})
