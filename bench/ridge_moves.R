# The ridge move on real data with cluster-level covariates: bulk ESS and
# R-hat (posterior, as in summary()) of every reported parameter of the
# formula fits with default settings (niter 2000, 4 chains), with the plain
# sampler and with the default one (the ridge move on), and the time of each.
#
#   Rscript --vanilla bench/ridge_moves.R [LIB]
#
# With the library of a version without the `sampler` argument (before the
# ridge move) only its default sampler is run, for the figures before.
#
# Needs MASS (epil: counts, subject-level treatment, baseline and age) and
# ordinal (soup: sureness ratings, respondent-level gender, age group and
# location).

args <- commandArgs(trailingOnly = TRUE)
if (length(args)) .libPaths(c(args[1], .libPaths()))
suppressPackageStartupMessages(library(morvex))
for (p in c("MASS", "ordinal", "posterior"))
  if (!requireNamespace(p, quietly = TRUE)) stop(sprintf("bench/ridge_moves.R needs package %s", p))

data(epil, package = "MASS")
data(soup, package = "ordinal")
models <- list(
  epil = list(fun = morvex_glmm, formula = y ~ trt + lbase + lage + V4 + (1 | subject),
              data = epil),
  soup = list(fun = morvex_clmm,
              formula = SURENESS ~ PROD + GENDER + AGEGROUP + LOCATION + (1 | RESP),
              data = soup))

samplers <- if ("sampler" %in% names(formals(morvex_glmm))) c("plain", "default") else "default"

fit_one <- function(m, sampler) {
  extra <- if (length(samplers) > 1L) list(sampler = sampler)
  t <- system.time(fit <- suppressWarnings(do.call(m$fun, c(list(
    m$formula, data = m$data, chains = 4L, cores = 4L, seed = 20270103L, progress = FALSE),
    extra))))[["elapsed"]]
  list(table = fit$table[, c("ess_bulk", "rhat")], seconds = t)
}

for (nm in names(models)) {
  fits <- lapply(stats::setNames(samplers, samplers), fit_one, m = models[[nm]])
  tab <- do.call(cbind, lapply(samplers, function(s) stats::setNames(data.frame(
    round(fits[[s]]$table[, "ess_bulk"]), round(fits[[s]]$table[, "rhat"], 3)),
    paste0(c("ess_", "rhat_"), s))))
  rownames(tab) <- rownames(fits[[1L]]$table)
  cat(sprintf("\n== %s: 4 chains x 1000 kept draws; %s\n", nm, paste(sprintf(
    "%s %.1f s", samplers, vapply(fits, `[[`, 1, "seconds")), collapse = ", ")))
  print(tab)
}
