# Benchmark of G-spline random intercepts against normal ones on the 200 x 10
# example data of both families (cumlogit_example, poisson_example): seconds
# per sweep, the effective sample size of every summary parameter and the
# minimum ESS per second over the fixed effects, the (adjusted) intercepts and
# the random-intercept variance. The G-spline model runs without and with its
# location and scale moves (threshold_shift + interweave_sd, intercept_shift +
# sd_move); the normal model with its default moves.
# Goal: a G-spline sweep costs at most twice a normal one, and the minimum
# ESS per second stays within a factor 2 of the normal model's.
#
# Usage (from the package root, after installing into LIB):
#   Rscript --vanilla bench/gspline.R [LIB] [SEEDS]     (SEEDS e.g. 1:3 or 1,4,7; default 1)

args <- commandArgs(trailingOnly = TRUE)
if (length(args)) .libPaths(c(args[1], .libPaths()))
# seeds as integers, a range a:b or a comma-separated list (never evaluated as code)
parse_seeds <- function(x) {
  r <- regmatches(x, regexec("^([0-9]+):([0-9]+)$", x))[[1]]
  s <- if (length(r)) seq(as.integer(r[2]), as.integer(r[3])) else
    suppressWarnings(as.integer(strsplit(x, ",", fixed = TRUE)[[1]]))
  if (!length(s) || anyNA(s)) stop("SEEDS must look like 1:3 or 1,4,7, not ", sQuote(x))
  s
}
seeds <- if (length(args) > 1) parse_seeds(args[2]) else 1
suppressPackageStartupMessages({
  library(morvex)
  library(coda)
})

burn <- 1000
keep <- 4000

one_run <- function(model, re, moves, seed) {
  dir <- tempfile("mvxbench")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  set.seed(seed)
  mv <- if (re == "normal") list()
        else if (model == "cumlogit") list(threshold_shift = moves, interweave_sd = moves)
        else list(intercept_shift = moves, sd_move = moves)
  t0 <- proc.time()[["elapsed"]]
  if (model == "cumlogit") {
    d <- morvex::cumlogit_example
    do.call(mcmc_cumlogit, c(list(d$y, cluster = d$cluster, X = cbind(x1 = d$x1, x2 = d$x2),
                  XRE = cbind("(Intercept)" = rep(1, nrow(d))), re_dist = re,
                  niter = burn + keep, nwrite = 1000, dir = dir), mv))
  } else {
    d <- morvex::poisson_example
    do.call(mcmc_poisson, c(list(d$y, offset = log(d$t), cluster = d$cluster,
                 X = cbind("(Intercept)" = 1, x1 = d$x1, x2 = d$x2),
                 XRE = cbind("(Intercept)" = rep(1, nrow(d))), re_dist = re,
                 niter = burn + keep, nwrite = 1000, dir = dir), mv))
  }
  secs <- proc.time()[["elapsed"]] - t0
  s <- read_samples(dir)
  kept <- -seq_len(burn)
  slopes <- s$betaF[kept, c("x1", "x2")]
  draws <- if (re == "gspline") cbind(slopes, s$betaRadj[kept, , drop = FALSE], var = s$varRadj[kept, 1])
           else cbind(s$betaF[kept, , drop = FALSE], var = s$varR[kept, 1])
  ess <- coda::effectiveSize(coda::mcmc(draws))
  cat(sprintf("%s %s%s seed %d ESS: %s\n", model, re, if (isTRUE(moves)) "+moves" else "", seed,
              paste(sprintf("%s=%.0f", names(ess), ess), collapse = " ")))
  data.frame(model = model, re = paste0(re, if (isTRUE(moves)) "+moves" else ""), seed = seed,
             sec_per_sweep = secs / (burn + keep), min_ess = min(ess),
             min_ess_per_sec = min(ess) / secs)
}

res <- do.call(rbind, lapply(seeds, function(seed) do.call(rbind, lapply(c("cumlogit", "poisson"),
  function(m) rbind(one_run(m, "normal", NA, seed), one_run(m, "gspline", FALSE, seed),
                    one_run(m, "gspline", TRUE, seed))))))
print(res, digits = 3)
for (seed in seeds) for (m in unique(res$model)) {
  r <- res[res$model == m & res$seed == seed, ]
  for (k in 2:3)
    cat(sprintf("%s seed %d %s: sweep cost / normal %.2f (goal <= 2), ESS/s ratio normal / G-spline %.2f (goal <= 2)\n",
                m, seed, r$re[k], r$sec_per_sweep[k] / r$sec_per_sweep[1],
                r$min_ess_per_sec[1] / r$min_ess_per_sec[k]))
}
