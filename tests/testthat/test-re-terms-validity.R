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

# The priors: fixed effects N(0, 0.7^2) (thresholds N(0, 1), ordered), the
# clusters' (1 + x) effects with mean 0 and a Wishart(4, inv_scale 4 I)
# inverse variance, the further term's intercepts with a uniform SD on
# (0, sd_upper) and, with hier_center, a N(0, 1) mean.
TERMS_SBC_PRIOR <- list(theta_sd = 0.7, df = 4, inv_scale = 4, mean_invvar = 1)

# The cases: family, the further term's factor, its SD bound and centring,
# and the sweeps per kept draw of the full calibration. In the Poisson cases
# the observation-level term's mean (hier) stands in for the intercept.
# Thinning: the observation-level effects and their variance form a funnel
# when the SD is small, so that thinned by 10 the variance's ranks are
# U-shaped (p about 2e-6 over 1000 replicates), by 50 they pass. Their mean
# under hier_center moves slowly along with them (a step of variance var2/n
# against the posterior spread of the level): thinned by 50 its ranks are
# still U-shaped (p about 4e-4), by 500 they pass.
TERMS_SBC_CASES <- list(
  cumlogit_crossed = list(family = "cumlogit", term = "g2", sd_upper = 1.5, hier = FALSE, thin = 10),
  cumlogit_crossed_hier = list(family = "cumlogit", term = "g2", sd_upper = 1.5, hier = TRUE,
                               thin = 10),
  poisson_obs = list(family = "poisson", term = "obs", sd_upper = 1, hier = FALSE, thin = 50),
  poisson_obs_hier = list(family = "poisson", term = "obs", sd_upper = 1, hier = TRUE, thin = 500))

terms_sbc_X <- function(cs, d)
  if (cs$family == "poisson" && !cs$hier) cbind(1, d$x) else cbind(d$x)

terms_sbc_draw <- function(cs, d) {
  pr <- TERMS_SBC_PRIOR
  X <- terms_sbc_X(cs, d)
  g <- d[[cs$term]]
  N2 <- nlevels(g)
  repeat {
    theta <- c(if (cs$family == "cumlogit") sort(rnorm(2), decreasing = TRUE),
               rnorm(ncol(X), 0, pr$theta_sd))
    Q1 <- rWishart(1, pr$df, diag(1 / pr$inv_scale, 2))[, , 1]
    b1 <- t(matrix(rnorm(2 * length(d$ni)), ncol = 2) %*% chol(solve(Q1)))
    Q2 <- 1 / runif(1, 0, cs$sd_upper)^2
    mu2 <- if (cs$hier) rnorm(1, 0, 1 / sqrt(pr$mean_invvar)) else 0
    b2 <- mu2 + rnorm(N2, 0, 1 / sqrt(Q2))
    eta <- b1[1, d$cl] + b1[2, d$cl] * d$x + b2[as.integer(g)]
    if (cs$family == "poisson") {
      y <- rpois(d$n, exp(drop(X %*% theta) + eta))
      if (max(y) < 200) break
    } else {
      e <- drop(X %*% theta[-(1:2)]) + eta
      u <- runif(d$n)
      y <- as.integer((u < plogis(theta[1] + e)) + (u < plogis(theta[2] + e)))
      if (all(0:2 %in% y)) break
    }
  }
  list(y = y, theta = theta, Q1 = Q1, b1 = b1, Q2 = Q2, mu2 = mu2, b2 = b2)
}

terms_sbc_run <- function(cs, d, s, L, thin, dir) {
  pr <- TERMS_SBC_PRIOR
  X <- terms_sbc_X(cs, d)
  fun <- if (cs$family == "poisson") mcmc_poisson else mcmc_cumlogit
  term <- list(group = d[[cs$term]], XRE = matrix(1, d$n, 1), hier_center = cs$hier,
               prior_re_mean = list(type = "normal", mean = 0, invvar = pr$mean_invvar),
               prior_re_invvar = list(type = "sduniform", upper = cs$sd_upper))
  invvar_theta <- 1 / pr$theta_sd^2
  capture.output(fun(
    s$y, ni = d$ni, X = X, XRE = cbind(1, d$x), re_dist = "normal",
    prior_theta = list(mean = 0, invvar = c(if (cs$family == "cumlogit") c(1, 1),
                                            rep(invvar_theta, ncol(X)))),
    prior_re_invvar = list(type = "wishart", df = pr$df, inv_scale = diag(pr$inv_scale, 2)),
    terms = list(term),
    init = list(theta_fixed = s$theta, theta_re = s$b1, re_mean = c(0, 0), re_invvar = s$Q1,
                terms = list(list(theta_re = matrix(s$b2, 1), re_mean = s$mu2,
                                  re_invvar = matrix(s$Q2)))),
    niter = L, nthin = thin, nwrite = L, store_b = TRUE, prec = 15L, dir = dir))
  read_samples(dir, c("betaF", "varR", "b", "varR_2", "b_2", if (cs$hier) "betaR_2"))
}

# Ranks (0..L) of the drawn values: the fixed effects, the clusters' variances
# and covariance, the first cluster's two effects, the further term's
# variance, its first level's effect and (hier) its mean.
terms_sbc_one <- function(cs, d, L, thin) {
  s <- terms_sbc_draw(cs, d)
  dir <- tempfile("tsbc")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  out <- terms_sbc_run(cs, d, s, L, thin, dir)
  V1 <- solve(s$Q1)
  draws <- cbind(out$betaF, out$varR[, 1:3], out$b[, 1:2], out$varR_2[, 1], out$b_2[, 1],
                 if (cs$hier) out$betaR_2[, 1])
  truth <- c(s$theta, V1[1, 1], V1[2, 1], V1[2, 2], s$b1[, 1], 1 / s$Q2, s$b2[1],
             if (cs$hier) s$mu2)
  stopifnot(ncol(draws) == length(truth), nrow(draws) == L)
  colSums(sweep(draws, 2, truth, "<"))
}

terms_sbc_names <- function(cs) {
  c(if (cs$family == "cumlogit") c("theta1", "theta2") else if (!cs$hier) "(Intercept)", "x",
    "var1", "cov1", "var1[x]", "b1", "b1[x]", "var2", "b2", if (cs$hier) "mean2")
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

test_that("calibration with further terms (quick): ranks are uniform, 4 cases", {
  run_terms_sbc(reps = 100, L = 4, bins = 5, thin_scale = 0.2)
})

test_that("calibration with further terms: full rank uniformity (4 cases, 20 bins)", {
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
