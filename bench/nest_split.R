# The split move of two nested random intercepts (split_move): default
# formula fits (4 chains, niter 2000, warm-up 1000) of lme4::grouseticks
# (broods nested in locations; also with an observation-level term) on two
# seeds, and of MASS::epil and ordinal::soup (one term: the move does not
# apply, the fits must stay as they were). Per fit: bulk ESS and R-hat of
# every parameter summary() reports, the minimum ESS, the maximum R-hat and
# the minimum ESS per second of the fit. Run once with the library before the
# move and once with it (bench/real_cluster_covariates.md).
#
#   Rscript --vanilla bench/nest_split.R [LIB]

args <- commandArgs(trailingOnly = TRUE)
if (length(args)) .libPaths(c(args[1], .libPaths()))
suppressPackageStartupMessages(library(morvex))
for (p in c("MASS", "ordinal", "lme4", "posterior"))
  if (!requireNamespace(p, quietly = TRUE)) stop(sprintf("bench/nest_split.R needs package %s", p))

data(epil, package = "MASS")
data(soup, package = "ordinal")
data(grouseticks, package = "lme4")
models <- list(
  grouseticks = list(fun = morvex_glmm, data = grouseticks,
                     formula = TICKS ~ YEAR + HEIGHT + (1 | LOCATION) + (1 | BROOD)),
  grouseticks_obs = list(fun = morvex_glmm, data = grouseticks,
                         formula = TICKS ~ YEAR + HEIGHT + (1 | LOCATION) + (1 | BROOD) + (1 | INDEX)),
  epil = list(fun = morvex_glmm, data = epil, formula = y ~ trt + lbase + lage + V4 + (1 | subject)),
  soup = list(fun = morvex_clmm, data = soup,
              formula = SURENESS ~ PROD + GENDER + AGEGROUP + LOCATION + (1 | RESP)))
seeds <- c(20270103L, 20270104L)

for (nm in names(models)) for (seed in seeds) {
  m <- models[[nm]]
  secs <- system.time(fit <- suppressWarnings(m$fun(
    m$formula, data = m$data, chains = 4L, cores = 4L, seed = seed, progress = FALSE)))[["elapsed"]]
  tab <- data.frame(ess_bulk = round(fit$table[, "ess_bulk"]),
                    rhat = round(fit$table[, "rhat"], 3), row.names = rownames(fit$table))
  cat(sprintf("\n== %s, seed %d: min bulk ESS %d, max R-hat %.3f, %.1f s, min ESS/s %.0f\n", nm,
              seed, min(tab$ess_bulk), max(tab$rhat), secs, min(tab$ess_bulk) / secs))
  print(tab)
}
