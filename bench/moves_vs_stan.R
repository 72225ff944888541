# The moves of the default sampler against Stan on simulated data (200
# clusters x 10 observations, the recipe of the peers' benchmarks), both
# families, three models: a random intercept; a random intercept and a random
# slope of x1; a random intercept with a cluster-level covariate w (constant
# within each cluster). Morvex through the formula interface with its
# defaults (one chain, niter 3000 with warm-up 1000: the 2000 kept draws of
# Stan), then with sampler = "plain"; Stan with centred and with non-centred
# random effects (warm-up 1000, 2000 kept, one chain), all with Morvex's
# default priors. min ESS/s over every reported parameter (thresholds or
# intercept, fixed effects, SDs, correlation), ESS by posterior::ess_bulk,
# seconds of the whole fitting call (Stan: sampling, compilation apart).
#
#   Rscript --vanilla bench/moves_vs_stan.R [LIB] [FAMILY] [MODEL]
#
# FAMILY: ordinal or counts, MODEL: ri, slope or clcov (all when left out);
# MORVEX_BENCH_ROUNDS (default 3) rounds of fresh seeds on the same data.
# Needs rstan and posterior.

args <- commandArgs(trailingOnly = TRUE)
if (length(args) && nzchar(args[1])) .libPaths(c(args[1], .libPaths()))
suppressPackageStartupMessages(library(morvex))
for (p in c("rstan", "posterior"))
  if (!requireNamespace(p, quietly = TRUE)) stop(sprintf("bench/moves_vs_stan.R needs package %s", p))
families <- if (length(args) >= 2L) args[2] else c("ordinal", "counts")
variants <- if (length(args) >= 3L) args[3] else c("ri", "slope", "clcov")
rounds <- as.integer(Sys.getenv("MORVEX_BENCH_ROUNDS", "3"))

# The recipe of the peers' benchmarks; the random slope (SD 0.5 ordinal, 0.3
# counts, independent of the intercepts) and the cluster-level covariate
# (w ~ Bernoulli(0.5), coefficient 0.5 ordinal, 0.4 counts) come from a second
# stream so that the random-intercept data are the recipe's.
simulate <- function(family, variant) {
  set.seed(20261220)
  N <- 200L
  cluster <- rep(seq_len(N), each = 10L)
  n <- length(cluster)
  x1 <- stats::rnorm(n)
  x2 <- stats::rbinom(n, 1L, 0.5)
  t <- if (family == "counts") stats::runif(n, 0.5, 2)
  b <- stats::rnorm(N, 0, if (family == "ordinal") 1 else 0.5)
  set.seed(20261221)
  u <- stats::rnorm(N, 0, if (family == "ordinal") 0.5 else 0.3)
  w <- stats::rbinom(N, 1L, 0.5)
  eta <- b[cluster] + switch(variant, ri = 0, slope = u[cluster] * x1,
                             clcov = (if (family == "ordinal") 0.5 else 0.4) * w[cluster])
  d <- data.frame(cluster, x1, x2, w = w[cluster])
  if (family == "ordinal") {
    eta <- eta + 0.8 * x1 - 0.5 * x2
    U <- stats::runif(n)
    d$y <- factor(rowSums(outer(U, c(1, 0, -1.5), function(u, th) u < stats::plogis(th + eta))),
                  levels = 0:3, ordered = TRUE)
  } else {
    d$t <- t
    d$y <- stats::rpois(n, t * exp(0.5 + 0.3 * x1 - 0.4 * x2 + eta))
  }
  d
}

morvex_formula <- function(family, variant) {
  rhs <- c("x1 + x2", if (variant == "clcov") "w", if (family == "counts") "offset(log(t))",
           if (variant == "slope") "(1 + x1 | cluster)" else "(1 | cluster)")
  stats::as.formula(paste("y ~", paste(rhs, collapse = " + ")))
}

fit_morvex <- function(d, family, variant, sampler, seed) {
  fun <- if (family == "ordinal") morvex_clmm else morvex_glmm
  secs <- system.time(fit <- suppressWarnings(fun(
    morvex_formula(family, variant), data = d, niter = 3000L, warmup = 1000L, chains = 1L,
    seed = seed, progress = FALSE, sampler = sampler)))[["elapsed"]]
  list(seconds = secs, draws = as.matrix(posterior::as_draws_matrix(fit)))
}

# Stan programs with Morvex's default priors: N(0, 100^2) on the thresholds
# (ordered) or intercept and the coefficients, U(0, 100) on a single RE SD,
# and for two coefficients an inverse Wishart(3, diag(cre)) covariance, cre_j
# = log(2) / (2 s_j^2) (the Wishart(3, .) prior on the inverse covariance).
stan_code <- function(family, slope, centred) {
  lik <- if (family == "ordinal") {
    c("  int<lower=1> K;", "  int<lower=1, upper=K> y[n];")
  } else c("  int<lower=0> y[n];", "  vector[n] logt;")
  fixed <- if (family == "ordinal") "  ordered[K - 1] cut;" else "  real alpha;"
  fixed_prior <- if (family == "ordinal") "  cut ~ normal(0, 100);" else "  alpha ~ normal(0, 100);"
  model_lik <- if (family == "ordinal") "  y ~ ordered_logistic(eta, cut);" else
    "  y ~ poisson_log(logt + alpha + eta);"
  re <- if (!slope) {
    list(par = c("  real<lower=0, upper=100> sigma;",
                 if (centred) "  vector[N] b;" else "  vector[N] z;"),
         tpar = if (centred) character() else c("  vector[N] b = sigma * z;"),
         prior = if (centred) "  b ~ normal(0, sigma);" else "  z ~ std_normal();",
         eta = "X * beta + b[cl]",
         gq = "  real sd1 = sigma;")
  } else {
    list(par = c("  cov_matrix[2] Sigma;",
                 if (centred) "  vector[2] b[N];" else "  matrix[2, N] z;"),
         tpar = if (centred) character() else
           "  matrix[N, 2] B = (cholesky_decompose(Sigma) * z)';",
         prior = c("  Sigma ~ inv_wishart(3, diag_matrix(cre));",
                   if (centred) "  b ~ multi_normal(rep_vector(0, 2), Sigma);" else
                     "  to_vector(z) ~ std_normal();"),
         eta = if (centred) "X * beta + bi[cl] + bs[cl] .* x1" else
           "X * beta + B[cl, 1] + B[cl, 2] .* x1",
         gq = c("  real sd1 = sqrt(Sigma[1, 1]);", "  real sd2 = sqrt(Sigma[2, 2]);",
                "  real cor = Sigma[1, 2] / (sd1 * sd2);"))
  }
  paste(c(
    "data {", "  int<lower=1> n;", "  int<lower=1> N;", "  int<lower=1> p;", "  matrix[n, p] X;",
    "  int<lower=1, upper=N> cl[n];", lik,
    if (slope) c("  vector[n] x1;", "  vector[2] cre;"), "}",
    "parameters {", fixed, "  vector[p] beta;", re$par, "}",
    "transformed parameters {", re$tpar, "}",
    "model {",
    if (slope && centred) c("  vector[N] bi;", "  vector[N] bs;"), "  vector[n] eta;",
    if (slope && centred) "  for (k in 1:N) { bi[k] = b[k][1]; bs[k] = b[k][2]; }",
    sprintf("  eta = %s;", re$eta),
    fixed_prior, "  beta ~ normal(0, 100);", re$prior, model_lik, "}",
    "generated quantities {", re$gq,
    if (family == "ordinal") "  vector[K - 1] theta = -cut;", "}"), collapse = "\n")
}

stan_data <- function(d, family, variant) {
  X <- cbind(x1 = d$x1, x2 = d$x2, if (variant == "clcov") cbind(w = d$w))
  out <- list(n = nrow(d), N = max(d$cluster), p = ncol(X), X = X, cl = d$cluster)
  if (family == "ordinal") {
    out$K <- nlevels(d$y)
    out$y <- as.integer(d$y)
  } else {
    out$y <- d$y
    out$logt <- log(d$t)
  }
  if (variant == "slope") {
    out$x1 <- d$x1
    out$cre <- log(2) / (2 * signif(c(1, stats::sd(d$x1)), 6)^2)
  }
  out
}

# Stan's draws in Morvex's column order: thresholds (theta = -cut: Morvex
# writes P(Y > c) = logistic(theta_c + eta)) or intercept, coefficients,
# SDs, correlation.
stan_pars <- function(family, variant) {
  c(if (family == "ordinal") "theta" else "alpha", "beta", "sd1",
    if (variant == "slope") c("sd2", "cor"))
}

fit_stan <- function(sm, data, family, variant, seed) {
  secs <- system.time(fit <- rstan::sampling(sm, data = data, chains = 1, warmup = 1000,
                                             iter = 3000, seed = seed, refresh = 0))[["elapsed"]]
  draws <- as.matrix(fit, pars = stan_pars(family, variant))
  list(seconds = secs, draws = draws, divergent = sum(rstan::get_divergent_iterations(fit)))
}

summarise <- function(run, names) {
  colnames(run$draws) <- names
  ess <- apply(run$draws, 2L, posterior::ess_bulk)
  list(seconds = run$seconds, ess = ess, mean = colMeans(run$draws),
       min_ess_s = min(ess) / run$seconds, slowest = names[which.min(ess)],
       divergent = if (is.null(run$divergent)) NA else run$divergent)
}

suppressPackageStartupMessages(library(rstan))
rstan::rstan_options(boost_lib = "/usr/include", auto_write = FALSE)
options(mc.cores = 1)

results <- list()
for (family in families) for (variant in variants) {
  model <- paste(family, variant)
  d <- simulate(family, variant)
  sdata <- stan_data(d, family, variant)
  compile <- list()
  sms <- list()
  for (centred in c(TRUE, FALSE)) {
    key <- if (centred) "stan_c" else "stan_nc"
    compile[[key]] <- system.time(sms[[key]] <- rstan::stan_model(
      model_code = stan_code(family, variant == "slope", centred), model_name = key,
      verbose = FALSE))[["elapsed"]]
  }
  # An untimed first fit, so that loading the package's lazy parts does not
  # count against the first round.
  invisible(fit_morvex(d, family, variant, "default", 1L))
  cat(sprintf("\n==== %s: %s; Stan compile %.0f s (centred), %.0f s (non-centred)\n", model,
              deparse1(morvex_formula(family, variant)), compile$stan_c, compile$stan_nc))
  for (r in seq_len(rounds)) {
    seed <- 20270103L + r
    runs <- list(morvex = fit_morvex(d, family, variant, "default", seed),
                 plain = fit_morvex(d, family, variant, "plain", seed),
                 stan_c = fit_stan(sms$stan_c, sdata, family, variant, seed),
                 stan_nc = fit_stan(sms$stan_nc, sdata, family, variant, seed))
    names_ <- colnames(runs$morvex$draws)
    rows <- lapply(runs, summarise, names = names_)
    cat(sprintf("\n-- round %d (seed %d)\n%-8s %7s %9s %5s  %s  slowest\n", r, seed, "tool",
                "wall s", "minESS/s", "div", paste(sprintf("%9.9s", names_), collapse = "")))
    for (tool in names(rows)) {
      x <- rows[[tool]]
      cat(sprintf("%-8s %7.2f %9.1f %5s  %s  %s\n", tool, x$seconds, x$min_ess_s,
                  if (is.na(x$divergent)) "-" else x$divergent,
                  paste(sprintf("%9.0f", x$ess), collapse = ""), x$slowest))
    }
    cat("posterior means\n")
    for (tool in names(rows))
      cat(sprintf("%-8s %s\n", tool, paste(sprintf("%9.3f", rows[[tool]]$mean), collapse = "")))
    results[[length(results) + 1L]] <- data.frame(
      model = model, round = r, tool = names(rows),
      seconds = vapply(rows, `[[`, 1, "seconds"),
      min_ess_s = vapply(rows, `[[`, 1, "min_ess_s"),
      slowest = vapply(rows, `[[`, "", "slowest"))
  }
}

res <- do.call(rbind, results)
cat("\n==== summary: min ESS/s over", rounds, "rounds (range), ratio to the better Stan variant\n")
for (model in unique(res$model)) {
  m <- res[res$model == model, ]
  val <- function(tool) m$min_ess_s[m$tool == tool]
  best <- if (stats::median(val("stan_c")) >= stats::median(val("stan_nc"))) "stan_c" else "stan_nc"
  rng <- function(v, digits = 1) paste(formatC(range(v), format = "f", digits = digits), collapse = "-")
  cat(sprintf(paste("%-14s morvex %s, plain %s, Stan centred %s, non-centred %s; better Stan:",
                    "%s; morvex/Stan %sx, plain/Stan %sx; slowest morvex: %s; plain: %s\n"),
              model, rng(val("morvex")), rng(val("plain")), rng(val("stan_c")), rng(val("stan_nc")),
              if (best == "stan_c") "centred" else "non-centred",
              rng(val("morvex") / val(best), 2), rng(val("plain") / val(best), 2),
              paste(unique(m$slowest[m$tool == "morvex"]), collapse = ","),
              paste(unique(m$slowest[m$tool == "plain"]), collapse = ",")))
}
