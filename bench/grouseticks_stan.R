# Stan's reference for the two-term Poisson fit of lme4::grouseticks in
# bench/real_cluster_covariates.R (TICKS ~ YEAR + HEIGHT + (1 | LOCATION) +
# (1 | BROOD)), with Morvex's default priors (N(0, 100^2), U(0, 100) SDs):
# non-centred effects, centred height (Stan's chains do not find the mode
# from random starts with the raw height), adapt_delta 0.95, 4 chains x 1000
# kept. Posterior means to compare, bulk ESS, and how much of the posterior
# of the location SD lies near 0.
#
#   Rscript --vanilla bench/grouseticks_stan.R
suppressPackageStartupMessages(library(rstan))
rstan_options(boost_lib = "/usr/include", auto_write = FALSE)
data(grouseticks, package = "lme4")
code <- "data { int n; int L; int B; int y[n]; vector[n] y96; vector[n] y97; vector[n] h; int loc[n]; int br[n]; }
parameters { real a; real b96; real b97; real bh; real<lower=0,upper=100> sl; real<lower=0,upper=100> sb; vector[L] zl; vector[B] zb; }
model { a ~ normal(0,100); b96 ~ normal(0,100); b97 ~ normal(0,100); bh ~ normal(0,100); zl ~ std_normal(); zb ~ std_normal();
 y ~ poisson_log(a + b96*y96 + b97*y97 + bh*h + sl*zl[loc] + sb*zb[br]); }"
g <- grouseticks
d <- list(n = nrow(g), L = nlevels(g$LOCATION), B = nlevels(g$BROOD), y = as.integer(g$TICKS), y96 = as.numeric(g$YEAR == "96"),
          y97 = as.numeric(g$YEAR == "97"), h = g$cHEIGHT, loc = as.integer(g$LOCATION), br = as.integer(g$BROOD))
sm <- stan_model(model_code = code)
fit <- sampling(sm, data = d, chains = 4, cores = 4, iter = 2000, warmup = 1000, seed = 1, refresh = 0, init_r = 0.5, control = list(adapt_delta = 0.95))
print(fit, pars = c("a", "b96", "b97", "bh", "sl", "sb"))
x <- as.matrix(fit, pars = c("sl", "sb")); cat("P(sl < 0.1):", mean(x[, 1] < 0.1), " cor:", cor(x)[1, 2], "\n")
print(sapply(c("a","b96","b97","bh","sl","sb"), function(p) posterior::ess_bulk(as.array(fit, pars = p)[, , 1])))
