# Sampling efficiency of G-spline random effects against normal ones on the
# same data, both families, the defaults otherwise: min ESS/s over the
# reported parameters (the rows of summary() that are identified: for the
# G-spline the adjusted intercepts, the mixture SD and lambda, not the raw
# intercepts and the scale), one chain of NITER iterations (half warm-up,
# ESS of the kept half by coda::effectiveSize, seconds of the whole fit) per
# seed. Data: MASS::epil (Poisson, y ~ lbase + trt + lage + V4 + (1 | subject))
# and the shipped cumlogit_bimodal (factor(y) ~ x1 + x2 + (1 | cluster)).
# The 12 fits (2 data sets x 2 random-effect models x 3 seeds) run in
# parallel, one core each.
#
# Figures (20000 iterations, seeds 1-3, 15-core AMD EPYC, 12 fits at once;
# the defaults before the joint lambda move, whose figures are in
# bench/gspline_stability-defaults.md), min ESS/s median [range over seeds]:
#   epil              gspline   11.3 [2.7, 29.1] (lambda; without it 35.2 [33.9, 37.7], lbase)
#                     normal  1300.1 [1292.6, 1686.1] (sd)
#   cumlogit_bimodal  gspline    1.3 [1.2, 1.3] (lambda; without it 28.7 [4.9, 32.1])
#                     normal   272.9 [248.4, 288.0] (sd)
# The G-spline fits take about as long as the normal ones (3.3 s against
# 2.3 s; 12.7 s against 12.7 s); lambda, and in the fixed part lbase (epil)
# or an adjusted threshold (cumlogit_bimodal), mix slowly.
#
# Usage (from the package root, after installing into LIB):
#   Rscript --vanilla bench/gspline_vs_normal.R [LIB] [NITER] [SEEDS]
# (defaults 20000 and 1,2,3)

args <- commandArgs(trailingOnly = TRUE)
if (length(args) && nzchar(args[1])) .libPaths(c(args[1], .libPaths()))
niter <- if (length(args) > 1) as.integer(args[2]) else 20000L
seeds <- if (length(args) > 2) as.integer(strsplit(args[3], ",", fixed = TRUE)[[1]]) else 1:3
suppressPackageStartupMessages(library(morvex))

DATA <- list(
  epil = list(fit = morvex_glmm, formula = y ~ lbase + trt + lage + V4 + (1 | subject), data = MASS::epil),
  cumlogit_bimodal = list(fit = morvex_clmm, formula = factor(y) ~ x1 + x2 + (1 | cluster),
                          data = morvex::cumlogit_bimodal))

one <- function(data, re, seed) {
  d <- DATA[[data]]
  t0 <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(d$fit(d$formula, data = d$data, re = re, niter = niter, seed = seed,
                                dir = tempfile("gsnorm")))
  secs <- proc.time()[["elapsed"]] - t0
  M <- as.matrix(fit)
  keep <- setdiff(colnames(M), c(".chain", ".iteration", morvex:::unidentified_parameters(fit)))
  ess <- coda::effectiveSize(coda::mcmc(M[, keep, drop = FALSE]))
  unlink(fit$dirs, recursive = TRUE)
  rest <- ess[names(ess) != "lambda"]
  data.frame(data = data, re = re, seed = seed, secs = secs, min_ess = min(ess),
             worst = names(which.min(ess)), min_ess_s = min(ess) / secs,
             no_lambda = min(rest) / secs, worst_no_lambda = names(which.min(rest)))
}

grid <- expand.grid(data = names(DATA), re = c("gspline", "normal"), seed = seeds, stringsAsFactors = FALSE)
rows <- parallel::mclapply(seq_len(nrow(grid)), function(i) one(grid$data[i], grid$re[i], grid$seed[i]),
                           mc.cores = min(nrow(grid), parallel::detectCores()))
bad <- vapply(rows, inherits, logical(1), "try-error")
if (any(bad)) stop(rows[bad][[1]])
res <- do.call(rbind, rows)
cat(sprintf("%d iterations, one chain per fit, seeds %s\n\n", niter, paste(seeds, collapse = ",")))
print(res, digits = 3, row.names = FALSE)
cat("\nmin ESS/s by data set and random effects, median [range over seeds]:\n")
for (g in split(res, list(res$data, res$re)))
  cat(sprintf("  %-17s %-8s %8.1f [%.1f, %.1f]  worst: %s;  without lambda %.1f [%.1f, %.1f]\n",
              g$data[1], g$re[1], median(g$min_ess_s), min(g$min_ess_s), max(g$min_ess_s),
              paste(unique(g$worst), collapse = ", "), median(g$no_lambda), min(g$no_lambda),
              max(g$no_lambda)))
