# Benchmark of the cumulative-logit sampler against JAGS and Stan on the same
# random-intercept model and data (`cumlogit_example`: 200 clusters x 10
# observations, 4 categories, 2 covariates, seed 20261220), one chain each,
# then Morvex's seconds per iteration as the number of clusters grows. Morvex
# runs through its R wrapper with the wrapper's default starts.
#
# Usage (from the package root, after installing into LIB):
#   Rscript --vanilla bench/mcmc_cumlogit.R [LIB]
# Environment: MORVEX_BENCH_PEERS=0 skips JAGS and Stan (JAGS also when rjags is
# not installed);
# MORVEX_BENCH_SCALING=0 skips the scaling runs.
# Morvex runs twice: the plain sampler ("morvex") and with the threshold shift
# and the interweaving step of the RE SD ("morvex+m", threshold_shift = TRUE,
# interweave_sd = TRUE), side by side with the peers in the same run.
#
# Model: P(Y > c) = logistic(theta_c + beta1 x1 + beta2 x2 + b_k), b_k ~ N(0, sigma^2).
# Priors: N(0, sd 10) on thresholds and slopes (thresholds ordered: sort() in
# JAGS, ordered[] in Stan; here the likelihood is zero outside the order).
# RE SD: half-Cauchy(0, 5) for the peers; Morvex has no half-Cauchy prior and
# uses the uniform prior on (0, 10) for the SD, which is as flat near the
# posterior (sd about 1).
# ESS: coda::effectiveSize of the kept draws; ESS/s = ESS / wall seconds of the
# whole run after compilation (adaptation, warm-up and burn-in included).

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(if (length(script)) dirname(script[1]) else "bench", "common.R"))
opts <- bench_setup()
peers <- opts$peers
scaling <- opts$scaling

dat <- morvex::cumlogit_example
n <- nrow(dat)
N <- length(unique(dat$cluster))
C <- max(dat$y)
par_names <- c(sprintf("theta%d", 0:(C - 1)), "beta1", "beta2", "sigma2")
spread_name <- "sigma2"


# ---- Morvex: burn-in 1000, 5000 kept (the JAGS schedule) ----
run_morvex <- function(d, burn, kept, seed = 1, moves = FALSE) {
  dir <- tempfile("bench")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  nn <- nrow(d)
  set.seed(seed)
  secs <- system.time(capture.output(mcmc_cumlogit(
    d$y, cluster = d$cluster, X = cbind(d$x1, d$x2), V = cbind(rep(1, nn)),
    XRE = cbind(rep(1, nn)), re_dist = "normal",
    prior_theta = list(mean = 0, invvar = 0.01),
    prior_re_invvar = list(type = "sduniform", upper = 10),
    threshold_shift = moves, interweave_sd = moves,
    niter = burn + kept, nwrite = burn + kept, dir = dir)))[["elapsed"]]
  s <- read_samples(dir, c("betaF", "varR"))
  keep <- burn + seq_len(kept)
  list(seconds = secs, draws = cbind(s$betaF[keep, ], s$varR[keep, 1]))
}

# ---- JAGS: adapt 1000, burn-in 1000, 5000 kept; dordered.logit of the glm module ----
jags_model <- "
model {
  for (i in 1:n) {
    eta[i] <- beta1 * x1[i] + beta2 * x2[i] + b[cluster[i]]
    y[i] ~ dordered.logit(eta[i], tau[])
  }
  for (k in 1:N) { b[k] ~ dnorm(0, prec) }
  for (c in 1:C) { tau0[c] ~ dnorm(0, 0.01) }
  tau[1:C] <- sort(tau0)
  beta1 ~ dnorm(0, 0.01)
  beta2 ~ dnorm(0, 0.01)
  sigma ~ dt(0, 1 / 25, 1) T(0, )
  prec <- 1 / (sigma * sigma)
  sigma2 <- sigma * sigma
}"

run_jags <- function(d) {
  jd <- list(y = d$y + 1L, x1 = d$x1, x2 = d$x2, cluster = d$cluster, n = nrow(d),
             N = length(unique(d$cluster)), C = max(d$y))
  inits <- list(tau0 = seq(-0.5, 0.5, length.out = jd$C), beta1 = 0, beta2 = 0, sigma = 1)
  r <- run_jags_model(jags_model, jd, inits, c("tau", "beta1", "beta2", "sigma2"))
  s <- r$draws
  # JAGS: P(Y <= c) = logistic(tau_c - eta), so theta_c = -tau_c.
  list(seconds = r$seconds,
       draws = cbind(-s[, sprintf("tau[%d]", seq_len(jd$C))], s[, c("beta1", "beta2", "sigma2")]))
}

# ---- Stan: warm-up 1000, 2000 kept, centred random effects ----
stan_code <- "
data {
  int<lower=1> n; int<lower=1> N; int<lower=2> K;
  int<lower=1, upper=K> y[n]; int<lower=1, upper=N> cluster[n];
  vector[n] x1; vector[n] x2;
}
parameters {
  ordered[K - 1] cut; real beta1; real beta2; real<lower=0> sigma; vector[N] b;
}
model {
  cut ~ normal(0, 10); beta1 ~ normal(0, 10); beta2 ~ normal(0, 10);
  sigma ~ cauchy(0, 5);
  b ~ normal(0, sigma);
  y ~ ordered_logistic(beta1 * x1 + beta2 * x2 + b[cluster], cut);
}
generated quantities { real sigma2 = sigma^2; }"

run_stan <- function(d) {
  sd <- list(n = nrow(d), N = length(unique(d$cluster)), K = max(d$y) + 1L, y = d$y + 1L,
             cluster = d$cluster, x1 = d$x1, x2 = d$x2)
  r <- run_stan_model(stan_code, sd, c("cut", "beta1", "beta2", "sigma2"))
  e <- r$draws
  # Stan: P(Y > c) = logistic(eta - cut_c), so theta_c = -cut_c.
  r$draws <- cbind(-e[, grep("^cut", colnames(e))], e[, c("beta1", "beta2", "sigma2")])
  r
}

cat(sprintf("cumlogit_example: n = %d, N = %d, C = %d; %s, %s\n", n, N, C, R.version.string,
            sessionInfo()$BLAS))
rows <- list()
mv <- run_morvex(dat, burn = 1000, kept = 5000)
rows$morvex <- summarise_tool("morvex", mv$draws, mv$seconds)
mm <- run_morvex(dat, burn = 1000, kept = 5000, moves = TRUE)
rows$moves <- summarise_tool("morvex+m", mm$draws, mm$seconds)
report_with_peers(rows, peers, run_jags, run_stan, dat)

# ---- Morvex seconds per iteration against the number of clusters ----
simulate_example <- function(N, ni = 10, seed = 20261220) {
  set.seed(seed)
  nn <- N * ni
  cluster <- rep(seq_len(N), each = ni)
  x1 <- rnorm(nn)
  x2 <- rbinom(nn, 1, 0.5)
  b <- rnorm(N)
  eta <- 0.8 * x1 - 0.5 * x2 + b[cluster]
  pgt <- sapply(c(1, 0, -1.5), function(t) plogis(t + eta))
  data.frame(cluster = cluster, y = as.integer(rowSums(runif(nn) < pgt)), x1 = x1, x2 = x2)
}

if (scaling) {
  cat("\nMorvex seconds per iteration (10 observations per cluster)\n")
  cat(sprintf("%8s %8s %12s %14s %14s\n", "N", "iters", "ms/iter", "us/iter/obs", "+m ms/iter"))
  for (Nc in c(50, 200, 500, 1000, 2000, 5000)) {
    d <- simulate_example(Nc)
    iters <- max(100, round(4e5 / Nc))
    r <- run_morvex(d, burn = 0, kept = iters)
    rm <- run_morvex(d, burn = 0, kept = iters, moves = TRUE)
    cat(sprintf("%8d %8d %12.3f %14.3f %14.3f\n", Nc, iters, 1e3 * r$seconds / iters,
                1e6 * r$seconds / iters / nrow(d), 1e3 * rm$seconds / iters))
  }
}
