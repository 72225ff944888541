# Benchmark of the Poisson sampler against JAGS and Stan on the same
# random-intercept model with an exposure offset and the same data
# (`poisson_example`: 200 clusters x 10 observations, 2 covariates, seed
# 20261220), one chain each, then Morvex's seconds per iteration as the
# number of clusters grows.
#
# Usage (from the package root, after installing into LIB):
#   Rscript --vanilla bench/mcmc_poisson.R [LIB]
# Environment: MORVEX_BENCH_PEERS=0 skips JAGS and Stan (JAGS also when rjags is
# not installed);
# MORVEX_BENCH_SCALING=0 skips the scaling runs.
#
# Model: y ~ Poisson(t exp(beta0 + beta1 x1 + beta2 x2 + b_k)), b_k ~ N(0, sigma^2).
# Priors: N(0, sd 10) on the coefficients. RE SD: half-Cauchy(0, 5) for the
# peers; Morvex has no half-Cauchy prior and uses the uniform prior on
# (0, 10) for the SD, which is as flat near the posterior (sd about 0.5).
# ESS: coda::effectiveSize of the kept draws; ESS/s = ESS / wall seconds of the
# whole run after compilation (adaptation, warm-up and burn-in included).

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(if (length(script)) dirname(script[1]) else "bench", "common.R"))
opts <- bench_setup()
peers <- opts$peers
scaling <- opts$scaling

dat <- morvex::poisson_example
n <- nrow(dat)
N <- length(unique(dat$cluster))
par_names <- c("beta0", "beta1", "beta2", "sigma")
spread_name <- "sigma"

# ---- Morvex: burn-in 1000, 5000 kept (the JAGS schedule) ----
# centred: the intercept carried by the random effects' mean (hier_center),
# so that the intercept and the random intercepts move together.
run_morvex <- function(d, burn, kept, seed = 1, centred = FALSE) {
  dir <- tempfile("bench")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  nn <- nrow(d)
  set.seed(seed)
  args <- list(
    d$y, offset = log(d$t), cluster = d$cluster,
    X = if (centred) cbind(d$x1, d$x2) else cbind(1, d$x1, d$x2),
    XRE = cbind(rep(1, nn)), re_dist = "normal", hier_center = centred,
    prior_theta = list(mean = 0, invvar = 0.01),
    prior_re_invvar = list(type = "sduniform", upper = 10),
    niter = burn + kept, nwrite = burn + kept, dir = dir)
  if (centred) args$prior_re_mean <- list(type = "normal", mean = 0, invvar = 0.01)
  secs <- system.time(capture.output(do.call(mcmc_poisson, args)))[["elapsed"]]
  s <- read_samples(dir, c("betaF", if (centred) "betaR", "varR"))
  keep <- burn + seq_len(kept)
  list(seconds = secs, draws = cbind(if (centred) s$betaR[keep, 1], s$betaF[keep, ],
                                     sqrt(s$varR[keep, 1])))
}

# ---- JAGS: adapt 1000, burn-in 1000, 5000 kept; glm module ----
jags_model <- "
model {
  for (i in 1:n) {
    log(mu[i]) <- logt[i] + beta0 + beta1 * x1[i] + beta2 * x2[i] + b[cluster[i]]
    y[i] ~ dpois(mu[i])
  }
  for (k in 1:N) { b[k] ~ dnorm(0, prec) }
  beta0 ~ dnorm(0, 0.01)
  beta1 ~ dnorm(0, 0.01)
  beta2 ~ dnorm(0, 0.01)
  sigma ~ dt(0, 1 / 25, 1) T(0, )
  prec <- 1 / (sigma * sigma)
}"

run_jags <- function(d) {
  jd <- list(y = d$y, logt = log(d$t), x1 = d$x1, x2 = d$x2, cluster = d$cluster, n = nrow(d),
             N = length(unique(d$cluster)))
  r <- run_jags_model(jags_model, jd, list(beta0 = 0, beta1 = 0, beta2 = 0, sigma = 1), par_names)
  r$draws <- r$draws[, par_names]
  r
}

# ---- Stan: warm-up 1000, 2000 kept, centred random effects ----
stan_code <- "
data {
  int<lower=1> n; int<lower=1> N;
  int<lower=0> y[n]; int<lower=1, upper=N> cluster[n];
  vector[n] x1; vector[n] x2; vector[n] logt;
}
parameters {
  real beta0; real beta1; real beta2; real<lower=0> sigma; vector[N] b;
}
model {
  beta0 ~ normal(0, 10); beta1 ~ normal(0, 10); beta2 ~ normal(0, 10);
  sigma ~ cauchy(0, 5);
  b ~ normal(0, sigma);
  y ~ poisson_log(logt + beta0 + beta1 * x1 + beta2 * x2 + b[cluster]);
}"

run_stan <- function(d) {
  sd <- list(n = nrow(d), N = length(unique(d$cluster)), y = d$y, cluster = d$cluster,
             x1 = d$x1, x2 = d$x2, logt = log(d$t))
  r <- run_stan_model(stan_code, sd, par_names)
  r$draws <- r$draws[, par_names]
  r
}

cat(sprintf("poisson_example: n = %d, N = %d; %s, %s\n", n, N, R.version.string,
            sessionInfo()$BLAS))
rows <- list()
mv <- run_morvex(dat, burn = 1000, kept = 5000)
rows$morvex <- summarise_tool("morvex", mv$draws, mv$seconds)
mc <- run_morvex(dat, burn = 1000, kept = 5000, centred = TRUE)
rows$morvexHC <- summarise_tool("morvexHC", mc$draws, mc$seconds)
report_with_peers(rows, peers, run_jags, run_stan, dat)

# ---- Morvex seconds per iteration against the number of clusters ----
simulate_example <- function(N, ni = 10, seed = 20261220) {
  set.seed(seed)
  nn <- N * ni
  cluster <- rep(seq_len(N), each = ni)
  x1 <- rnorm(nn)
  x2 <- rbinom(nn, 1, 0.5)
  t <- runif(nn, 0.5, 2)
  b <- rnorm(N, 0, 0.5)
  y <- rpois(nn, t * exp(0.5 + 0.3 * x1 - 0.4 * x2 + b[cluster]))
  data.frame(cluster = cluster, y = y, x1 = x1, x2 = x2, t = t)
}

# The wrapper's starting values (a Poisson fit, then the random effects'
# conditional modes) are timed apart from the iterations.
time_scaling <- function(d, iters) {
  dir <- tempfile("bench")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  nn <- nrow(d)
  run <- function(...) mcmc_poisson(
    d$y, offset = log(d$t), cluster = d$cluster, X = cbind(1, d$x1, d$x2),
    XRE = cbind(rep(1, nn)), re_dist = "normal", prior_theta = list(mean = 0, invvar = 0.01),
    prior_re_invvar = list(type = "sduniform", upper = 10), dir = dir, ...)
  start <- NULL
  t_start <- system.time(capture.output(start <- run(niter = 0, nwrite = iters)))[["elapsed"]]
  t_run <- system.time(capture.output(run(init = start, niter = iters, nwrite = iters)))[["elapsed"]]
  c(start = t_start, run = t_run)
}

if (scaling) {
  cat("\nMorvex seconds per iteration (10 observations per cluster)\n")
  cat(sprintf("%8s %8s %10s %12s %14s\n", "N", "iters", "start s", "ms/iter", "us/iter/obs"))
  for (Nc in c(50, 200, 500, 1000, 2000, 5000)) {
    d <- simulate_example(Nc)
    iters <- max(200, round(1e6 / Nc))
    set.seed(1)
    r <- time_scaling(d, iters)
    cat(sprintf("%8d %8d %10.3f %12.3f %14.3f\n", Nc, iters, r[["start"]], 1e3 * r[["run"]] / iters,
                1e6 * r[["run"]] / iters / nrow(d)))
  }
}
