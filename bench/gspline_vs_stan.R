# A Poisson model with a G-spline random intercept under Morvex's defaults
# (31 knots 0.3 apart, basis sd 0.2, order 3, weight prior "proper", mean
# constraint, lambda gamma(1, 0.005), scale uniform on (0, 100), fixed
# coefficients N(0, 100^2), no hierarchical centring) fitted by Morvex and by
# a hand-written Stan model with the allocations summed out.
#
# The Stan model: each cluster's effect b_k has the mixture density
# sum_j w_j N(b_k; d mu_j, (d sigma)^2), w = softmax(a) (the intercept is in
# the fixed part; b as parameters, which the data pin, mixes better than the
# standardised b / d). Given lambda, a is Gaussian on the
# sum-zero space with precision lambda D'D + kappa P1 (D the differences of
# order 3, P1 the projector onto their null space without the constant,
# kappa = 1/(9 L)): non-centred as a = U_r z_r / sqrt(lambda e_r) + U_n z_n /
# sqrt(kappa) on the eigenvectors of D'D. Morvex's smoothing update draws
# lambda from gamma(shape + (rank + 1)/2, rate + a'D'Da/2): the prior it is
# exact for, gamma(shape + 1/2, rate), is Stan's.
#
# Compared: posterior means of the fixed coefficients, the adjusted
# intercept, the mixture SD, lambda and the centred density of the random
# intercept at five points, as z = difference / sqrt(mcse_morvex^2 +
# mcse_stan^2) (posterior::mcse_mean per implementation); |z| < 4 agrees.
# Data: MASS::epil (y ~ lbase + trt + lage + V4 + (1 | subject)) and a
# simulated set with a bimodal random intercept (60 clusters of 5).
#
# Figures (Rscript --vanilla bench/gspline_vs_stan.R .lib 1000000 4000 50;
# Morvex 4 x 1,000,000 iterations every 50th stored, Stan 4 x 4000, adapt_delta
# 0.99, no divergent transitions), Morvex / Stan (z):
#   epil (84 s / 324 s): lbase 1.0190 / 1.0194 (-0.36), trt -0.307 / -0.311
#     (0.31), lage 0.354 / 0.354 (0.16), V4 -0.1606 / -0.1604 (-0.24), adj
#     1.803 / 1.801 (0.05), sd 0.711 / 0.775 (-0.53), lambda 261 / 255 (0.18),
#     density at -1, -0.5, 0, 0.5, 1: z -0.12, 0.09, 0.35, 0.00, -0.45.
#   simulated (59 s / 867 s): x 0.4769 / 0.4812 (-2.51), adj 0.372 / 0.358
#     (0.88), sd 0.730 / 0.845 (-1.71), lambda 356 / 294 (1.26), density z
#     -0.71, 0.61, -1.11, -0.26, -0.81 (Stan 4 x 2000: max |z| 1.38).
# max |z| 0.53 and 2.51: they agree, but loosely: neither mixes along the
# trends the difference penalty leaves free. Stan's chains settle in
# different shifts of the G-spline on its grid (mixture mean m from -3.7 to
# 3.5 on epil, scale 0.8 to 2.1; R-hat 2.4 and 1.7) and Morvex's chains
# differ as much (mixture SD by chain 0.63 to 0.92 on epil, 0.64 to 0.88
# simulated), so the Monte Carlo SEs of sd, lambda and the density are large
# (up to 0.1 and 0.18 for the density at -0.5 simulated). With 40,000
# iterations per chain Morvex's lambda had not left the start (1059 against
# Stan's 255; its chains begin at lambda near 1e3 and need about 1e5
# iterations to come down).
#
# Usage (from the package root, after installing into LIB):
#   Rscript --vanilla bench/gspline_vs_stan.R [LIB] [NITER_MORVEX] [NITER_STAN] [THIN] [DATA]
# (defaults 40000 Morvex iterations per chain, every THIN-th stored (default
# 1), half warm-up; 2000 Stan iterations per chain, half warm-up; 4 chains
# each, run in parallel; DATA: epil, simulated or both, comma-separated).

args <- commandArgs(trailingOnly = TRUE)
if (length(args) && nzchar(args[1])) .libPaths(c(args[1], .libPaths()))
niter <- if (length(args) > 1) as.integer(args[2]) else 40000L
niter_stan <- if (length(args) > 2) as.integer(args[3]) else 2000L
thin <- if (length(args) > 3) as.integer(args[4]) else 1L
which_data <- if (length(args) > 4) strsplit(args[5], ",", fixed = TRUE)[[1]] else c("epil", "simulated")
suppressPackageStartupMessages({
  library(morvex)
  library(rstan)
})
rstan::rstan_options(boost_lib = "/usr/include", auto_write = FALSE)

GS <- list(knots = 0.3 * (-15:15), sigma = 0.2, order = 3L, shape = 1, rate = 0.005, s = 3,
           upper = 100, beta_sd = 100)

stan_code <- "
data {
  int n; int p; int N; int L; int r; int q; int G;
  matrix[n, p] X; int y[n]; int cl[n];
  vector[L] knots; real sigma;
  matrix[L, r] Ur; vector[r] er; matrix[L, q] Un; real kappa;
  real lshape; real lrate; real d_upper; real beta_sd; vector[G] xg;
}
parameters {
  vector[p] beta; real<lower=0, upper=d_upper> d; real<lower=0> lambda;
  vector[r] zr; vector[q] zn; vector[N] b;
}
transformed parameters {
  vector[L] a = Ur * (zr ./ sqrt(lambda * er)) + Un * (zn / sqrt(kappa));
}
model {
  vector[L] lw = log_softmax(a);
  beta ~ normal(0, beta_sd);
  lambda ~ gamma(lshape, lrate);
  zr ~ std_normal();
  zn ~ std_normal();
  for (k in 1:N)
    target += log_sum_exp(lw - 0.5 * square((b[k] / d - knots) / sigma));
  target += -N * log(d * sigma);
  y ~ poisson_log(X * beta + b[cl]);
}
generated quantities {
  vector[L] w = softmax(a);
  real m = dot_product(w, knots);
  real sd_re = d * sqrt(sigma^2 + dot_product(w, square(knots - m)));
  real adj = beta[1] + d * m;
  vector[G] dens;
  for (g in 1:G)
    dens[g] = dot_product(w, exp(-0.5 * square((xg[g] / d + m - knots) / sigma))) /
              (sqrt(2 * pi()) * sigma * d);
}"

# Eigen-decomposition of D'D: its range (eigenvalues) and its null space
# without the constant (orthonormal).
penalty_basis <- function(L, k) {
  e <- eigen(crossprod(diff(diag(L), differences = k)), symmetric = TRUE)
  pos <- e$values > 1e-8 * max(e$values)
  null <- qr.Q(qr(cbind(1, e$vectors[, !pos])))[, -1, drop = FALSE]
  list(Ur = e$vectors[, pos], er = e$values[pos], Un = null)
}

# Centred density of the random intercept at xg, one row per draw of the
# log-weights and the scale.
density_draws <- function(A, d, xg) {
  w <- exp(A - apply(A, 1, max))
  w <- w / rowSums(w)
  m <- drop(w %*% GS$knots)
  sapply(xg, function(x) rowSums(w * dnorm((x / d + m - matrix(GS$knots, nrow(w), length(GS$knots),
                                                                byrow = TRUE)) / GS$sigma)) /
           (GS$sigma * d))
}

# Posterior means and mcse of the compared quantities from a named list of
# iterations x chains matrices.
mean_mcse <- function(draws) {
  t(vapply(draws, function(x) c(mean = mean(x), mcse = posterior::mcse_mean(x)), numeric(2)))
}

run_morvex <- function(formula, data, xg) {
  t0 <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(morvex_glmm(formula, data = data, re = "gspline", niter = niter %/% thin,
                                      nthin = thin, chains = 4, cores = 4, seed = 1,
                                      dir = tempfile("gsstan")))
  secs <- proc.time()[["elapsed"]] - t0
  M <- as.matrix(fit)
  sc <- grep("^scale\\[", colnames(M), value = TRUE)
  sdn <- grep("^sd\\[", colnames(M), value = TRUE)
  A <- do.call(rbind, lapply(seq_along(fit$dirs), function(k) {
    s <- read_samples(fit$dirs[k], c("iteration", "logweight"))
    s$logweight[match(M[M[, ".chain"] == k, ".iteration"], s$iteration[, 1]), , drop = FALSE]
  }))
  fixed <- colnames(M)[!grepl("^(\\.|sd\\[|scale\\[|adj:|lambda)", colnames(M))]
  cols <- c(fixed, "adj:(Intercept)", sdn, "lambda")
  ch <- M[, ".chain"]
  per_chain <- function(x) matrix(x, ncol = 4)
  stopifnot(all(table(ch) == sum(ch == 1)))
  dr <- c(lapply(setNames(cols, c(fixed, "adj", "sd", "lambda")), function(p) per_chain(M[, p])),
          setNames(lapply(seq_along(xg), function(g) per_chain(density_draws(A, M[, sc], xg)[, g])),
                   sprintf("f(%g)", xg)))
  cat("Morvex, means by chain:\n")
  print(sapply(dr[c("adj", "sd", "lambda")], colMeans))
  unlink(fit$dirs, recursive = TRUE)
  list(est = mean_mcse(dr), secs = secs, fixed = fixed)
}

run_stan <- function(sm, formula, data, xg) {
  fr <- model.frame(lme4::nobars(formula), data)
  X <- model.matrix(lme4::nobars(formula), fr)
  grp <- factor(data[[all.vars(lme4::findbars(formula)[[1]][[3]])]])
  pb <- penalty_basis(length(GS$knots), GS$order)
  L <- length(GS$knots)
  sd <- list(n = nrow(X), p = ncol(X), N = nlevels(grp), L = L, r = length(pb$er), q = ncol(pb$Un),
             G = length(xg), X = X, y = as.integer(model.response(fr)), cl = as.integer(grp),
             knots = GS$knots, sigma = GS$sigma, Ur = pb$Ur, er = pb$er, Un = pb$Un,
             kappa = 1 / (L * GS$s^2), lshape = GS$shape + 0.5, lrate = GS$rate, d_upper = GS$upper,
             beta_sd = GS$beta_sd, xg = as.array(xg))
  t0 <- proc.time()[["elapsed"]]
  fit <- sampling(sm, data = sd, chains = 4, cores = 4, iter = niter_stan, seed = 1, refresh = 0,
                  init = function() list(d = runif(1, 0.3, 1), lambda = runif(1, 50, 500)),
                  init_r = 0.5, control = list(adapt_delta = 0.99, max_treedepth = 12))
  secs <- proc.time()[["elapsed"]] - t0
  arr <- as.array(fit)
  get <- function(p) arr[, , p]
  dr <- c(setNames(lapply(sprintf("beta[%d]", seq_len(ncol(X))), get), colnames(X)),
          list(adj = get("adj"), sd = get("sd_re"), lambda = get("lambda")),
          setNames(lapply(sprintf("dens[%d]", seq_along(xg)), get), sprintf("f(%g)", xg)))
  sp <- get_sampler_params(fit, inc_warmup = FALSE)
  cat("Stan, means by chain:\n")
  print(sapply(c("d", "lambda", "sd_re", "adj", "m"), function(p) colMeans(get(p))))
  list(est = mean_mcse(dr), secs = secs,
       divergent = sum(vapply(sp, function(x) sum(x[, "divergent__"]), numeric(1))),
       rhat = max(summary(fit, pars = c("beta", "d", "lambda", "adj", "sd_re"))$summary[, "Rhat"]))
}

compare <- function(name, formula, data, xg, sm) {
  mv <- run_morvex(formula, data, xg)
  st <- run_stan(sm, formula, data, xg)
  rownames(st$est)[seq_along(mv$fixed)] <- mv$fixed
  # the raw intercept is not identified apart from the mixture mean
  keep <- rownames(mv$est) != "(Intercept)"
  m <- mv$est[keep, ]
  s <- st$est[rownames(m), ]
  z <- (m[, "mean"] - s[, "mean"]) / sqrt(m[, "mcse"]^2 + s[, "mcse"]^2)
  tab <- data.frame(morvex = m[, "mean"], mcse_m = m[, "mcse"], stan = s[, "mean"],
                    mcse_s = s[, "mcse"], z = z)
  cat(sprintf("\n== %s: Morvex %d iterations x 4 chains %.0f s; Stan %d x 4 %.0f s, %d divergent, max R-hat %.3f\n",
              name, niter, mv$secs, niter_stan, st$secs, st$divergent, st$rhat))
  print(format(tab, digits = 4))
  cat(sprintf("max |z| = %.2f (%s)\n", max(abs(z)), if (max(abs(z)) < 4) "agree" else "DISAGREE"))
  invisible(tab)
}

sim_data <- function(seed = 7) {
  set.seed(seed)
  N <- 60
  ni <- 5
  g <- rep(seq_len(N), each = ni)
  b <- ifelse(runif(N) < 0.5, -0.6, 0.6) + rnorm(N, 0, 0.25)
  x <- rnorm(N * ni)
  data.frame(g = factor(g), x = x, y = rpois(N * ni, exp(0.5 + 0.4 * x + b[g])))
}

sm <- stan_model(model_code = stan_code)
DATA <- list(
  epil = function() compare("MASS::epil", y ~ lbase + trt + lage + V4 + (1 | subject), MASS::epil,
                            c(-1, -0.5, 0, 0.5, 1), sm),
  simulated = function() compare("simulated bimodal", y ~ x + (1 | g), sim_data(),
                                 c(-1, -0.5, 0, 0.5, 1), sm))
res <- lapply(DATA[which_data], function(f) f())
