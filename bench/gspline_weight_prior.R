# Long chains of a G-spline random intercept (K = 15, order 3, slice
# updates, the defaults) under the two priors of the log-weights: the
# difference penalty alone ("difference", the default before) and with the
# weak proper term on its null space ("proper", the default now). Data: the
# shipped cumulative logit example (200 clusters of 10) and a simulated
# Poisson set with skewed random intercepts (150 clusters of 6). For each
# sixth of the chain: the mean of lambda, of the mixture variance gvar (on
# the standardised scale), of the scale d of the random intercept and of the
# range max(a) - min(a) of the log-weights. Under "difference" the
# unpenalised trends drift (the range grows, gvar falls, the scale grows);
# under "proper" they wander within the prior and turn back.
#
# Figures of 100,000 iterations, seed 1 (sixths 1 and 6):
#   simulated_poisson  difference: range 11.5 -> 47.1, gvar 0.74 -> 0.25, scale 0.77 -> 1.32
#                      proper:     range 11.4 ->  7.4, gvar 0.81 -> 1.40, scale 0.72 -> 0.54
#   cumlogit_example   difference: range 10.8 -> 13.5, gvar 0.89 -> 0.61, scale 1.03 -> 1.27
#                      proper:     range 10.3 ->  8.6, gvar 0.96 -> 0.74, scale 0.99 -> 1.15
# (seed 2: difference 11.4 -> 29.6 and 10.4 -> 13.9; proper between 8.9 and 16.3,
# and between 5.6 and 10.1).
#
# Usage (from the package root, after installing into LIB):
#   Rscript --vanilla bench/gspline_weight_prior.R [LIB] [NITER] [SEEDS]
# (NITER default 20000; SEEDS a comma-separated list, default 1)

args <- commandArgs(trailingOnly = TRUE)
if (length(args) && nzchar(args[1])) .libPaths(c(args[1], .libPaths()))
niter <- if (length(args) > 1) as.integer(args[2]) else 20000L
seeds <- if (length(args) > 2) as.integer(strsplit(args[3], ",", fixed = TRUE)[[1]]) else 1L
if (is.na(niter) || anyNA(seeds)) stop("NITER and SEEDS must be integers (SEEDS e.g. 1,2,3)")
suppressPackageStartupMessages(library(morvex))

simulated_poisson <- function() {
  set.seed(20270103)
  N <- 150L; ni <- rep(6L, N); cl <- rep(seq_len(N), ni)
  x1 <- rnorm(sum(ni))
  # skewed random intercepts: a mixture of a narrow and a wide component
  b <- ifelse(runif(N) < 0.7, rnorm(N, -0.3, 0.25), rnorm(N, 0.8, 0.5))
  y <- rpois(sum(ni), exp(0.2 + 0.5 * x1 + b[cl]))
  data.frame(cluster = cl, y = y, x1 = x1)
}

one_run <- function(data, prior, seed = 1) {
  dir <- tempfile("mvxwp")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  # the simulated data first: they seed the generator themselves
  d <- if (data == "cumlogit_example") morvex::cumlogit_example else simulated_poisson()
  set.seed(seed)
  gs <- list(weight_prior = prior)
  t0 <- proc.time()[["elapsed"]]
  capture.output(if (data == "cumlogit_example") {
    mcmc_cumlogit(d$y, cluster = d$cluster, X = cbind(x1 = d$x1, x2 = d$x2),
                  XRE = cbind("(Intercept)" = rep(1, nrow(d))), re_dist = "gspline",
                  gspline = gs, niter = niter, nwrite = 1000, dir = dir, progress = FALSE)
  } else {
    mcmc_poisson(d$y, cluster = d$cluster, X = cbind(x1 = d$x1),
                 XRE = cbind("(Intercept)" = rep(1, nrow(d))), re_dist = "gspline",
                 hier_center = TRUE, gspline = gs, niter = niter, nwrite = 1000, dir = dir,
                 progress = FALSE)
  })
  secs <- proc.time()[["elapsed"]] - t0
  s <- read_samples(dir, c("lambda", "gmoment", "varR", "logweight", "varRadj"))
  sixth <- cut(seq_len(nrow(s$lambda)), 6, labels = FALSE)
  by6 <- function(v) tapply(v, sixth, mean)
  range_a <- apply(s$logweight, 1, function(a) max(a) - min(a))
  rbind(lambda = by6(s$lambda[, 1]), gvar = by6(s$gmoment[, "gvar"]),
        scale = by6(sqrt(s$varR[, 1])), range_a = by6(range_a),
        varRadj = by6(s$varRadj[, 1])) -> tab
  list(data = data, prior = prior, seed = seed, secs = secs, table = tab)
}

runs <- expand.grid(data = c("cumlogit_example", "simulated_poisson"),
                    prior = c("difference", "proper"), seed = seeds, stringsAsFactors = FALSE)
res <- parallel::mclapply(seq_len(nrow(runs)),
                          function(k) one_run(runs$data[k], runs$prior[k], runs$seed[k]),
                          mc.cores = min(nrow(runs), parallel::detectCores()))
for (r in res) {
  cat(sprintf(paste("\n%s, weight_prior = \"%s\", seed %d: %d iterations, %.0f s; means by",
                    "sixth of the chain\n"), r$data, r$prior, r$seed, niter, r$secs))
  print(round(r$table, 3))
}
