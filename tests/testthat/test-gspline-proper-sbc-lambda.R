# Simulation-based calibration under the default prior of the log-weights
# (weight_prior "proper", order 3, the default update) with lambda sampled:
# a cumulative logit model with one G-spline random intercept, and a Poisson
# model with a bivariate G-spline random intercept and slope. Checked: the
# fixed effects, the adjusted intercept(s), the mixture-implied SD(s) (and
# correlation), lambda. Seven knots per margin keep the sweeps cheap.
# Given lambda the log-weights are Gaussian with precision
# lambda Q0 + kappa P1 on the constrained space (Q0 the difference penalty of
# order 3, along both margins for two random effects; P1 the projector onto
# its null space without the constant; kappa = 1/(9 L)). The smoothing
# update is exact for a gamma prior of shape a + 1/2 (one random effect) or
# a + 7/2 (two, shared lambda, order 3), a the settings' shape: lambda is
# drawn from that. Every other block has a proper prior, so the chain started
# at a draw from the joint distribution is stationary.
# Quick versions in the suite; the full ones with MORVEX_VALIDATE=1.

PS <- list(knots = 0.6 * (-3:3), sigma = 0.4, order = 3L, lambda_shape = 4.5,
           lambda_rate = 2.5, theta_invvar = 1, mu_invvar = 4, sd_upper = 1.5, s = 3)

# Penalty of order 3 on one margin or along both of a square grid (first
# index fastest), and its null space without the constant as a projector.
ps_penalty <- function(dim) {
  L1 <- length(PS$knots)
  A <- crossprod(diff(diag(L1), differences = PS$order))
  if (dim == 1L) A else kronecker(diag(L1), A) + kronecker(A, diag(L1))
}
ps_projector <- function(Q0) {
  e <- eigen(Q0, symmetric = TRUE)
  N <- e$vectors[, e$values < 1e-8 * max(e$values), drop = FALSE]
  tcrossprod(N) - 1 / nrow(Q0)
}
PS_Q0 <- lapply(1:2, ps_penalty)
PS_P1 <- lapply(PS_Q0, ps_projector)

# Log-weights given lambda: the Gaussian on the sum-zero space, then the
# constraint (one random effect: mean 0; two: 0 at the reference knot (0, 0)),
# a shift the prior density is invariant to.
ps_logweights <- function(lambda, dim) {
  Q <- lambda * PS_Q0[[dim]] + PS_P1[[dim]] / (nrow(PS_Q0[[dim]]) * PS$s^2)
  e <- eigen(Q, symmetric = TRUE)
  keep <- seq_len(nrow(Q) - 1L)
  a <- drop(e$vectors[, keep] %*% (rnorm(length(keep)) / sqrt(e$values[keep])))
  if (dim == 1L) a - mean(a) else a - a[(nrow(Q) + 1L) / 2L]
}

# The knot coordinates of each log-weight, one column per margin.
ps_grid <- function(dim) {
  if (dim == 1L) cbind(PS$knots) else as.matrix(expand.grid(PS$knots, PS$knots))
}

# Random effects and hyperparameters from the prior; the adjusted means and
# the packed covariance the mixture implies (lower triangle by columns).
ps_draw_re <- function(dim, N) {
  lam <- rgamma(1, PS$lambda_shape + if (dim == 1L) 0.5 else 3.5, PS$lambda_rate)
  a <- ps_logweights(lam, dim)
  w <- exp(a) / sum(exp(a))
  G <- ps_grid(dim)
  d <- runif(dim, 0, PS$sd_upper)
  mu <- rnorm(dim, 0, 1 / sqrt(PS$mu_invvar))
  r <- sample.int(nrow(G), N, replace = TRUE, prob = w)
  b <- sweep(sweep(G[r, , drop = FALSE] + PS$sigma * matrix(rnorm(N * dim), N), 2, d, `*`), 2, mu, `+`)
  m <- colSums(w * G)
  V <- (crossprod(sqrt(w) * sweep(G, 2, m)) + diag(PS$sigma^2, dim)) * tcrossprod(d)
  alloc <- vapply(seq_len(dim), function(j) match(G[r, j], PS$knots) - 4L, integer(N))
  list(lambda = lam, a = a, tau = 1 / d^2, mu = mu, b = b, alloc = as.integer(t(alloc)),
       adj = mu + d * m, var = V[lower.tri(V, diag = TRUE)])
}

# Parameters and data of one replicate. Cumulative logit: two thresholds
# (drawn until ordered) and the x2 slope, data drawn again until every
# category occurs; Poisson: the x2 slope with an exposure offset, random
# intercept and slope of z.
ps_draw <- function(family, des) {
  dim <- if (family == "cumlogit") 1L else 2L
  repeat {
    re <- ps_draw_re(dim, des$N)
    bi <- re$b[des$cluster, , drop = FALSE]
    if (family == "cumlogit") {
      repeat {
        th <- rnorm(2, c(1, -1), 1 / sqrt(PS$theta_invvar))
        if (th[2] < th[1]) break
      }
      theta <- c(th, rnorm(1, 0, 1 / sqrt(PS$theta_invvar)))
      eta <- theta[3] * des$x2 + bi[, 1]
      y <- as.integer(rowSums(runif(des$n) < vapply(th, function(t) plogis(t + eta), numeric(des$n))))
      ok <- all(0:2 %in% y)
    } else {
      theta <- rnorm(1, 0, 1 / sqrt(PS$theta_invvar))
      eta <- theta * des$x2 + bi[, 1] + bi[, 2] * des$z
      y <- suppressWarnings(rpois(des$n, exp(des$offset + eta)))
      ok <- !anyNA(y) && max(y) <= 1000
    }
    if (ok) return(c(re, list(theta = theta, y = y)))
  }
}

ps_design <- function() {
  set.seed(20270104)
  ni <- rep(5L, 30)
  n <- sum(ni)
  list(ni = ni, n = n, N = length(ni), cluster = rep(seq_along(ni), ni), x2 = rbinom(n, 1, 0.5),
       z = rnorm(n), offset = log(runif(n, 0.5, 2)))
}

ps_run <- function(family, s, des, L, thin, dir) {
  dim <- if (family == "cumlogit") 1L else 2L
  XRE <- if (dim == 1L) cbind(rep(1, des$n)) else cbind(1, des$z)
  common <- list(
    s$y, ni = des$ni, X = cbind(x2 = des$x2), XRE = XRE, re_dist = "gspline", hier_center = TRUE,
    gspline = list(knots = if (dim == 1L) PS$knots else list(PS$knots, PS$knots),
                   sigma = PS$sigma, order = PS$order,
                   lambda = list(prior = "gamma", shape = PS$lambda_shape, rate = PS$lambda_rate)),
    init = list(theta_fixed = s$theta, theta_re = as.vector(t(s$b)), re_mean = s$mu,
                re_invvar = diag(s$tau, dim), gspline_lambdaA = c(rep(s$lambda, dim), s$a),
                gspline_alloc = s$alloc),
    prior_theta = list(mean = if (dim == 1L) c(1, -1, 0) else 0, invvar = PS$theta_invvar),
    prior_re_mean = list(type = "normal", mean = rep(0, dim), invvar = rep(PS$mu_invvar, dim)),
    prior_re_invvar = list(type = "sduniform", upper = rep(PS$sd_upper, dim)),
    niter = L, nthin = thin, nwrite = L, prec = 15L, dir = dir, progress = FALSE)
  capture.output(if (dim == 1L)
    do.call(mcmc_cumlogit, c(common, list(C = 2, V = cbind(rep(1, des$n)))))
  else do.call(mcmc_poisson, c(common, list(offset = des$offset))))
  read_samples(dir, c("betaF", "betaRadj", "varRadj", "lambda"))
}

# The checked summaries of packed covariance draws (or values): SDs, and the
# correlation for two random effects.
ps_moments <- function(v) {
  v <- rbind(v)
  if (ncol(v) == 1L) return(cbind(sd = sqrt(v[, 1])))
  cbind(sd1 = sqrt(v[, 1]), sd2 = sqrt(v[, 3]), cor = v[, 2] / sqrt(v[, 1] * v[, 3]))
}

ps_ranks <- function(family, reps, L, thin, seed) {
  des <- ps_design()
  one <- function(r) {
    s <- ps_draw(family, des)
    dir <- tempfile(sprintf("pssbc%d_", r))
    dir.create(dir)
    on.exit(unlink(dir, recursive = TRUE))
    out <- ps_run(family, s, des, L, thin, dir)
    draws <- cbind(out$betaF, out$betaRadj, ps_moments(out$varRadj), out$lambda[, 1])
    truth <- c(s$theta, s$adj, ps_moments(s$var), s$lambda)
    colSums(sweep(draws, 2, truth, "<"))
  }
  ranks <- do.call(rbind, run_replicates(reps, one, seed))
  colnames(ranks) <- if (family == "cumlogit") c("theta1", "theta2", "x2", "adj", "sd", "lambda")
                     else c("x2", "adj1", "adj2", "sd1", "sd2", "cor", "lambda")
  ranks
}

PS_CASES <- c("cumlogit", "poisson")

# reps, L (draws per replicate), bins and thin: named by family.
run_ps_sbc <- function(reps, L, bins, thin, alpha = 0.001) {
  pv <- lapply(seq_along(PS_CASES), function(k) {
    f <- PS_CASES[k]
    ranks <- ps_ranks(f, reps[[f]], L[[f]], thin[[f]], seed = 8e6 + 1e4 * k)
    apply(ranks, 2, rank_pvalue, L = L[[f]], bins = bins[[f]])
  })
  names(pv) <- PS_CASES
  m <- sum(lengths(pv))
  for (k in names(pv)) expect_ranks_uniform(pv[[k]], alpha / m, paste("proper prior, lambda sampled,", k))
  invisible(pv)
}

test_that("the drawn log-weights have the prior's precision on the constrained space", {
  # the sampler's prior in closed form: covariance of many draws against the
  # pseudo-inverse of the precision (after the same constraint)
  set.seed(5)
  for (dim in 1:2) {
    lam <- 3
    A <- t(replicate(4000, ps_logweights(lam, dim)))
    Q <- lam * PS_Q0[[dim]] + PS_P1[[dim]] / (nrow(PS_Q0[[dim]]) * PS$s^2)
    L <- nrow(Q)
    C <- if (dim == 1L) with(eigen(Q, symmetric = TRUE),
                             vectors[, -L] %*% (t(vectors[, -L]) / values[-L])) else {
      keep <- -((L + 1L) / 2L)
      S <- matrix(0, L, L)
      S[keep, keep] <- solve(Q[keep, keep])
      S
    }
    expect_lt(max(abs(cov(A) - C)) / max(abs(diag(C))), 0.1)
  }
})

test_that("calibration under the proper prior with lambda sampled (quick)", {
  skip_on_os("windows")
  both <- function(x) c(cumlogit = x, poisson = x)
  run_ps_sbc(reps = both(40), L = both(4), bins = both(5), thin = c(cumlogit = 20, poisson = 10))
})

# Thinning: the cumulative logit model's thresholds and random-intercept mean
# are identified by their priors only and move slowly along that ridge (by
# 100 as in test-mcmc-gspline-sbc.R). In the bivariate model lambda mixes
# slowly under the componentwise updates of its 49 log-weights: its ranks
# over 600 replicates are U-shaped thinned by 50 (p 6e-60) and by 500 (p 1e-3
# over 140), uniform by 2000 (p 0.38); 400 replicates of 10 draws keep the
# case within a few minutes on 2 cores (both cases: 176 s on 2 cores).
# p-values of that run: cumulative logit theta1 0.17, theta2 0.32, x2 0.59,
# adj 0.13, sd 0.44, lambda 0.38; bivariate Poisson x2 0.47, adj1 0.12,
# adj2 0.30, sd1 0.59, sd2 0.84, cor 0.026, lambda 0.076.
test_that("calibration under the proper prior with lambda sampled: full", {
  slow_validation()
  pv <- run_ps_sbc(reps = c(cumlogit = 600, poisson = 400), L = c(cumlogit = 19, poisson = 9),
                   bins = c(cumlogit = 20, poisson = 10), thin = c(cumlogit = 100, poisson = 2000))
  message(paste(vapply(names(pv), function(k) sprintf("proper/lambda/%s: %s", k,
    paste(sprintf("%s=%.3f", names(pv[[k]]), pv[[k]]), collapse = " ")), ""), collapse = "\n"))
})
