# Validity of the further random-effect terms: simulation-based calibration
# (quick here, full with MORVEX_VALIDATE=1) of crossed terms in the cumulative
# logit model and of an observation-level term beside a random slope in the
# Poisson model, and agreement with a hand-written Stan model.

# ---- simulation-based calibration ----
#
# Each replicate draws the parameters from the (proper) priors the sampler is
# given, the data from the model, starts the chain at the drawn values (a
# posterior draw) and ranks the drawn values among L thinned draws; the ranks
# are uniform exactly when the sampler leaves the posterior invariant. Data
# are drawn again until they pass a check (a selection on the data only,
# which keeps the drawn parameters a posterior draw).

# 10 clusters (g1, the data's order) with 4 or 6 rows, a factor g2 with 5
# levels crossed with them, one level of obs per row.
terms_sbc_design <- function(seed = 20270103L) {
  set.seed(seed)
  ni <- rep(c(4L, 6L), 5L)
  n <- sum(ni)
  list(ni = ni, n = n, cl = rep(seq_along(ni), ni), x = round(rnorm(n, 0, 0.8), 3),
       g2 = factor(sprintf("h%d", sample(rep_len(1:5, n))), levels = sprintf("h%d", 1:5)),
       obs = factor(seq_len(n)))
}

# The priors: fixed effects N(0, 0.7^2) (thresholds N(0, 1), ordered); the
# clusters' (1 + x) effects with mean 0 and a Wishart(4, inv_scale 4 I)
# inverse variance; the further term's effects with, for an intercept, a
# uniform SD on (0, sd_upper), for (1 + x) that Wishart prior, and with
# hier_center a N(0, 1) mean.
TERMS_SBC_PRIOR <- list(theta_sd = 0.7, df = 4, inv_scale = 4, mean_invvar = 1)

# The cases: family, the further term's factor, its coefficients (1: an
# intercept, 2: with the slope of x), SD bound and centring, and the sweeps
# per kept draw of the full calibration. In the Poisson cases the
# observation-level term's mean (hier) stands in for the intercept.
# Thinning: the observation-level effects and their variance form a funnel
# when the SD is small, so that thinned by 10 the variance's ranks are
# U-shaped (p about 2e-6 over 1000 replicates), by 50 they pass. Their mean
# under hier_center moves slowly along with them (a step of variance var2/n
# against the posterior spread of the level): thinned by 50 its ranks are
# still U-shaped (p about 4e-4), by 500 they pass.
TERMS_SBC_CASES <- list(
  cumlogit_crossed = list(family = "cumlogit", term = "g2", d = 1L, sd_upper = 1.5, hier = FALSE,
                          thin = 10),
  cumlogit_crossed_hier = list(family = "cumlogit", term = "g2", d = 1L, sd_upper = 1.5,
                               hier = TRUE, thin = 10),
  cumlogit_crossed_slopes = list(family = "cumlogit", term = "g2", d = 2L, hier = TRUE, thin = 10),
  poisson_obs = list(family = "poisson", term = "obs", d = 1L, sd_upper = 1, hier = FALSE,
                     thin = 50),
  poisson_obs_hier = list(family = "poisson", term = "obs", d = 1L, sd_upper = 1, hier = TRUE,
                          thin = 500))

terms_sbc_X <- function(cs, d)
  if (cs$family == "poisson" && !cs$hier) cbind(1, d$x) else cbind(d$x)

# A term's inverse variance prior and a draw of its effects (k x N) about mu.
terms_sbc_invvar_prior <- function(k, sd_upper) {
  if (k == 1L) list(type = "sduniform", upper = sd_upper)
  else list(type = "wishart", df = TERMS_SBC_PRIOR$df, inv_scale = diag(TERMS_SBC_PRIOR$inv_scale, k))
}
terms_sbc_effects <- function(k, N, sd_upper, mu) {
  Q <- if (k == 1L) matrix(1 / runif(1, 0, sd_upper)^2)
       else rWishart(1, TERMS_SBC_PRIOR$df, diag(1 / TERMS_SBC_PRIOR$inv_scale, k))[, , 1]
  list(Q = Q, mu = mu, b = t(matrix(rnorm(k * N), ncol = k) %*% chol(solve(Q))) + mu)
}
terms_sbc_Z <- function(k, d) cbind(1, d$x)[, seq_len(k), drop = FALSE]

terms_sbc_draw <- function(cs, d) {
  X <- terms_sbc_X(cs, d)
  g <- as.integer(d[[cs$term]])
  Z2 <- terms_sbc_Z(cs$d, d)
  repeat {
    theta <- c(if (cs$family == "cumlogit") sort(rnorm(2), decreasing = TRUE),
               rnorm(ncol(X), 0, TERMS_SBC_PRIOR$theta_sd))
    re1 <- terms_sbc_effects(2L, length(d$ni), NULL, c(0, 0))
    mu2 <- if (cs$hier) rnorm(cs$d, 0, 1 / sqrt(TERMS_SBC_PRIOR$mean_invvar)) else double(cs$d)
    re2 <- terms_sbc_effects(cs$d, max(g), cs$sd_upper, mu2)
    eta <- re1$b[1, d$cl] + re1$b[2, d$cl] * d$x + rowSums(Z2 * t(re2$b)[g, , drop = FALSE])
    lin <- drop(X %*% if (cs$family == "poisson") theta else theta[-(1:2)]) + eta
    if (!is.null(y <- sbc_response(cs$family == "poisson", lin, theta, d$n))) break
  }
  list(y = y, theta = theta, re1 = re1, re2 = re2)
}

terms_sbc_run <- function(cs, d, s, L, thin, dir) {
  pr <- TERMS_SBC_PRIOR
  X <- terms_sbc_X(cs, d)
  fun <- if (cs$family == "poisson") mcmc_poisson else mcmc_cumlogit
  term <- list(group = d[[cs$term]], XRE = terms_sbc_Z(cs$d, d), hier_center = cs$hier,
               prior_re_mean = list(type = "normal", mean = 0, invvar = pr$mean_invvar),
               prior_re_invvar = terms_sbc_invvar_prior(cs$d, cs$sd_upper))
  capture.output(fun(
    s$y, ni = d$ni, X = X, XRE = cbind(1, d$x), re_dist = "normal",
    prior_theta = list(mean = 0, invvar = c(if (cs$family == "cumlogit") c(1, 1),
                                            rep(1 / pr$theta_sd^2, ncol(X)))),
    prior_re_invvar = terms_sbc_invvar_prior(2L),
    terms = list(term),
    init = list(theta_fixed = s$theta, theta_re = s$re1$b, re_mean = c(0, 0), re_invvar = s$re1$Q,
                terms = list(list(theta_re = s$re2$b, re_mean = s$re2$mu, re_invvar = s$re2$Q))),
    niter = L, nthin = thin, nwrite = L, store_b = TRUE, prec = 15L, dir = dir))
  read_samples(dir, c("betaF", "varR", "b", "varR_2", "b_2", if (cs$hier) "betaR_2"))
}

# The packed lower triangle of a variance matrix, as "varR.sim" holds it.
packed_var <- function(Q) {
  V <- solve(Q)
  V[lower.tri(V, diag = TRUE)]
}

# Ranks (0..L) of the drawn values: the fixed effects, each term's variances
# (and covariance), its first level's effects and (hier) the further term's
# mean.
terms_sbc_one <- function(cs, d, L, thin) {
  s <- terms_sbc_draw(cs, d)
  dir <- tempfile("tsbc")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  out <- terms_sbc_run(cs, d, s, L, thin, dir)
  k <- cs$d
  draws <- cbind(out$betaF, out$varR[, 1:3], out$b[, 1:2], out$varR_2[, seq_len(k * (k + 1) / 2)],
                 out$b_2[, seq_len(k)], if (cs$hier) out$betaR_2)
  truth <- c(s$theta, packed_var(s$re1$Q), s$re1$b[, 1], packed_var(s$re2$Q), s$re2$b[, 1],
             if (cs$hier) s$re2$mu)
  stopifnot(ncol(draws) == length(truth), nrow(draws) == L)
  colSums(sweep(draws, 2, truth, "<"))
}

terms_sbc_names <- function(cs) {
  per_term <- function(t, k) c(if (k == 1L) sprintf("var%d", t) else
                                 sprintf(c("var%d", "cov%d", "var%d[x]"), t),
                               sprintf(c("b%d", "b%d[x]"), t)[seq_len(k)])
  c(if (cs$family == "cumlogit") c("theta1", "theta2") else if (!cs$hier) "(Intercept)", "x",
    per_term(1, 2L), per_term(2, cs$d), if (cs$hier) c("mean2", "mean2[x]")[seq_len(cs$d)])
}

# thin_scale: the cases' thinning is multiplied by it.
run_terms_sbc <- function(reps, L, bins, thin_scale = 1, alpha = 0.001) {
  d <- terms_sbc_design()
  pv <- lapply(seq_along(TERMS_SBC_CASES), function(k) {
    cs <- TERMS_SBC_CASES[[k]]
    ranks <- do.call(rbind, run_replicates(reps, function(r) terms_sbc_one(cs, d, L, cs$thin * thin_scale),
                                           seed = 7e6 + 1e4 * k))
    colnames(ranks) <- terms_sbc_names(cs)
    apply(ranks, 2, rank_pvalue, L = L, bins = bins)
  })
  names(pv) <- names(TERMS_SBC_CASES)
  # Bonferroni over all parameters of all cases: family-wise level alpha.
  m <- sum(lengths(pv))
  for (k in names(pv)) expect_ranks_uniform(pv[[k]], alpha / m, k)
  invisible(pv)
}

test_that("calibration with further terms (quick): ranks are uniform, 5 cases", {
  run_terms_sbc(reps = 100, L = 4, bins = 5, thin_scale = 0.2)
})

test_that("calibration with further terms: full rank uniformity (5 cases, 20 bins)", {
  slow_validation()
  pv <- run_terms_sbc(reps = 1000, L = 19, bins = 20)
  message(paste(sprintf("%s: %s", names(pv), vapply(pv, function(p)
    paste(sprintf("%s=%.3f", names(p), p), collapse = " "), "")), collapse = "\n"))
})

# ---- agreement with a hand-written Stan model ----
#
# Overdispersed counts (lme4's grouseticks): TICKS ~ YEAR + (1 | LOCATION) +
# (1 | obs), under the same priors in both: N(0, 100^2) fixed effects and
# each SD uniform on (0, 100). Stan draws the location effects non-centred
# and the observation-level effects centred (the counts inform them well).

TERMS_STAN_CODE <- "
data {
  int<lower=1> N; int<lower=1> K; int<lower=1> J;
  matrix[N, K] X; int<lower=1, upper=J> loc[N]; int<lower=0> y[N];
  real<lower=0> beta_sd; real<lower=0> sd_upper;
}
parameters {
  vector[K] beta;
  real<lower=0, upper=sd_upper> sd_loc;
  real<lower=0, upper=sd_upper> sd_obs;
  vector[J] z_loc;
  vector[N] e_obs;
}
model {
  beta ~ normal(0, beta_sd);
  z_loc ~ std_normal();
  e_obs ~ normal(0, sd_obs);
  y ~ poisson_log(X * beta + sd_loc * z_loc[loc] + e_obs);
}
"

test_that("an observation-level term beside a cluster term agrees with Stan", {
  slow_validation()
  skip_if_not_installed("rstan")
  skip_if_not_installed("posterior")
  skip_if_not_installed("lme4")
  # Debian's rstan finds the Boost headers of the system's package only when told.
  if (dir.exists("/usr/include/boost")) rstan::rstan_options(boost_lib = "/usr/include")
  gt <- local({ e <- new.env(); utils::data("grouseticks", package = "lme4", envir = e); e$grouseticks })
  gt$obs <- factor(seq_len(nrow(gt)))
  cores <- min(4L, validation_cores())
  fit <- morvex_glmm(TICKS ~ YEAR + (1 | LOCATION) + (1 | obs), data = gt, niter = 22000,
                     warmup = 2000, chains = 4, cores = cores, seed = 7,
                     prior_theta = list(mean = 0, invvar = 1e-4),
                     prior_re_invvar = list(type = "sduniform", upper = 100))
  # the observation-level term's prior is the default uniform SD on (0, 100)
  expect_identical(prior_summary(fit)$re_terms[[1]][c("type", "upper", "group")],
                   list(type = "sduniform", upper = 100, group = "obs"))
  X <- stats::model.matrix(~ YEAR, gt)
  loc <- as.integer(droplevels(gt$LOCATION))
  sm <- rstan::stan_model(model_code = TERMS_STAN_CODE)
  sf <- rstan::sampling(sm, data = list(N = nrow(X), K = ncol(X), J = max(loc), X = X, loc = loc,
                                        y = gt$TICKS, beta_sd = 100, sd_upper = 100),
                        chains = 4, iter = 6000, warmup = 1000, seed = 7, refresh = 0,
                        cores = cores)
  draws <- rstan::extract(sf, pars = c("beta", "sd_loc", "sd_obs"), permuted = FALSE)
  pars <- c("(Intercept)", "YEAR96", "YEAR97", "sd[(Intercept)|LOCATION]", "sd[(Intercept)|obs]")
  stan <- t(vapply(seq_along(pars), function(j)
    c(mean = mean(draws[, , j]), mcse = posterior::mcse_mean(draws[, , j])), double(2)))
  ours <- fit$table[pars, c("mean", "mcse")]
  bound <- 4 * sqrt(ours[, "mcse"]^2 + stan[, "mcse"]^2)
  diff <- ours[, "mean"] - stan[, "mean"]
  message(paste(sprintf("%s: morvex %.4f (mcse %.4f), Stan %.4f (mcse %.4f), diff %.4f, bound %.4f",
                        pars, ours[, "mean"], ours[, "mcse"], stan[, "mean"], stan[, "mcse"],
                        diff, bound), collapse = "\n"))
  expect_true(all(abs(diff) < bound),
              label = sprintf("posterior means within 4 MCSE: differences %s, bounds %s",
                              paste(sprintf("%.4f", diff), collapse = " "),
                              paste(sprintf("%.4f", bound), collapse = " ")))
})
