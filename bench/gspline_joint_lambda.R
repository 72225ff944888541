# Mixing of the G-spline smoothing parameter lambda with and without the joint
# move of lambda and the log-weights (gspline = list(joint_lambda = ...)), on
# the 200 x 10 example data of both families under the default settings
# (slice updates, order 3, proper prior): seconds, lambda's posterior mean, and
# the effective sample sizes (and ESS per second) of lambda, log lambda and the
# random-intercept variance over 4000 kept of 5000 iterations, per seed.
#
# Usage (from the package root, after installing into LIB):
#   Rscript --vanilla bench/gspline_joint_lambda.R [LIB] [SEEDS]   (SEEDS e.g. 1:6; default 1:3)

args <- commandArgs(trailingOnly = TRUE)
if (length(args)) .libPaths(c(args[1], .libPaths()))
seeds <- if (length(args) > 1) {
  r <- as.integer(strsplit(args[2], ":", fixed = TRUE)[[1]])
  if (anyNA(r) || !length(r) || length(r) > 2) stop("SEEDS must look like 1:6, not ", sQuote(args[2]))
  seq(r[1], r[length(r)])
} else 1:3
suppressPackageStartupMessages({
  library(morvex)
  library(coda)
})
burn <- 1000
keep <- 4000

one_run <- function(model, joint, seed) {
  dir <- tempfile("mvxjoint")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  set.seed(seed)
  gs <- list(joint_lambda = joint)
  t0 <- proc.time()[["elapsed"]]
  capture.output(if (model == "cumlogit") {
    d <- morvex::cumlogit_example
    mcmc_cumlogit(d$y, cluster = d$cluster, X = cbind(x1 = d$x1, x2 = d$x2),
                  XRE = cbind("(Intercept)" = rep(1, nrow(d))), re_dist = "gspline", gspline = gs,
                  niter = burn + keep, nwrite = 1000, dir = dir)
  } else {
    d <- morvex::poisson_example
    mcmc_poisson(d$y, offset = log(d$t), cluster = d$cluster,
                 X = cbind("(Intercept)" = 1, x1 = d$x1, x2 = d$x2),
                 XRE = cbind("(Intercept)" = rep(1, nrow(d))), re_dist = "gspline", gspline = gs,
                 niter = burn + keep, nwrite = 1000, dir = dir)
  })
  secs <- proc.time()[["elapsed"]] - t0
  s <- read_samples(dir, c("lambda", "varRadj"))
  kept <- -seq_len(burn)
  lam <- s$lambda[kept, 1]
  ess <- coda::effectiveSize(coda::mcmc(cbind(lambda = lam, log_lambda = log(lam),
                                              var = s$varRadj[kept, 1])))
  data.frame(model = model, joint = joint, seed = seed, secs = secs, mean_lambda = mean(lam),
             t(ess), t(setNames(ess / secs, paste0(names(ess), "_per_s"))))
}

res <- do.call(rbind, lapply(c("cumlogit", "poisson"), function(m)
  do.call(rbind, lapply(seeds, function(s)
    rbind(one_run(m, FALSE, s), one_run(m, TRUE, s))))))
print(res, digits = 3, row.names = FALSE)
cat("\nmedians over the seeds:\n")
print(aggregate(. ~ model + joint, res[, setdiff(names(res), "seed")], median), digits = 3,
      row.names = FALSE)
