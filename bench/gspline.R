# Benchmark of G-spline random intercepts against normal ones on the 200 x 10
# example data of both families (cumlogit_example, poisson_example): seconds
# per sweep, and the minimum effective sample size per second over the fixed
# effects, the (adjusted) intercepts and the random-intercept variance.
# Goal: a G-spline sweep costs at most twice a normal one, and the minimum
# ESS per second stays within a factor 2 of the normal model's.
#
# Usage (from the package root, after installing into LIB):
#   Rscript --vanilla bench/gspline.R [LIB]

args <- commandArgs(trailingOnly = TRUE)
if (length(args)) .libPaths(c(args[1], .libPaths()))
suppressPackageStartupMessages({
  library(morvex)
  library(coda)
})

burn <- 1000
keep <- 4000

one_run <- function(model, re) {
  dir <- tempfile("mvxbench")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  set.seed(1)
  t0 <- proc.time()[["elapsed"]]
  if (model == "cumlogit") {
    d <- morvex::cumlogit_example
    mcmc_cumlogit(d$y, cluster = d$cluster, X = cbind(x1 = d$x1, x2 = d$x2),
                  XRE = cbind("(Intercept)" = rep(1, nrow(d))), re_dist = re,
                  niter = burn + keep, nwrite = 1000, dir = dir)
  } else {
    d <- morvex::poisson_example
    mcmc_poisson(d$y, offset = log(d$t), cluster = d$cluster,
                 X = cbind("(Intercept)" = 1, x1 = d$x1, x2 = d$x2),
                 XRE = cbind("(Intercept)" = rep(1, nrow(d))), re_dist = re,
                 niter = burn + keep, nwrite = 1000, dir = dir)
  }
  secs <- proc.time()[["elapsed"]] - t0
  s <- read_samples(dir)
  kept <- -seq_len(burn)
  slopes <- s$betaF[kept, c("x1", "x2")]
  draws <- if (re == "gspline") cbind(slopes, s$betaRadj[kept, , drop = FALSE], var = s$varRadj[kept, 1])
           else cbind(s$betaF[kept, , drop = FALSE], var = s$varR[kept, 1])
  ess <- coda::effectiveSize(coda::mcmc(draws))
  data.frame(model = model, re = re, sec_per_sweep = secs / (burn + keep),
             min_ess = min(ess), min_ess_per_sec = min(ess) / secs)
}

res <- do.call(rbind, lapply(c("cumlogit", "poisson"), function(m)
  rbind(one_run(m, "normal"), one_run(m, "gspline"))))
print(res, digits = 3)
for (m in unique(res$model)) {
  r <- res[res$model == m, ]
  cat(sprintf("%s: G-spline / normal sweep cost %.2f (goal <= 2), ESS/s ratio normal / G-spline %.2f (goal <= 2)\n",
              m, r$sec_per_sweep[2] / r$sec_per_sweep[1], r$min_ess_per_sec[1] / r$min_ess_per_sec[2]))
}
