# Default formula fits (4 chains, niter 2000, warm-up 1000) of real data with
# covariates constant within the clusters: bulk ESS and R-hat of every
# parameter that summary() reports, and those short of R-hat <= 1.01 or bulk
# ESS >= 400 (the thresholds of the convergence warning).
#
#   Rscript --vanilla bench/real_cluster_covariates.R [LIB]
#
# Data: MASS::epil (counts by subject; subject-level treatment, baseline,
# age), lme4::grouseticks (counts; location-level height, brood-level year;
# two terms, location first), ordinal::soup (sureness by respondent;
# respondent-level gender, age group, location), lme4::VerbAgg (verbal
# aggression no/perhaps/yes by person; person-level trait anger and gender;
# once with the person alone, once with a further term of the items).
# MORVEX_BENCH_VARIANTS=1 adds the fits that locate the slow directions.

args <- commandArgs(trailingOnly = TRUE)
if (length(args)) .libPaths(c(args[1], .libPaths()))
suppressPackageStartupMessages(library(morvex))
for (p in c("MASS", "ordinal", "lme4", "posterior"))
  if (!requireNamespace(p, quietly = TRUE))
    stop(sprintf("bench/real_cluster_covariates.R needs package %s", p))

data(epil, package = "MASS")
data(soup, package = "ordinal")
data(grouseticks, package = "lme4")
data(VerbAgg, package = "lme4")
models <- list(
  epil = list(fun = morvex_glmm, data = epil,
              formula = y ~ trt + lbase + lage + V4 + (1 | subject)),
  grouseticks = list(fun = morvex_glmm, data = grouseticks,
                     formula = TICKS ~ YEAR + HEIGHT + (1 | LOCATION) + (1 | BROOD)),
  soup = list(fun = morvex_clmm, data = soup,
              formula = SURENESS ~ PROD + GENDER + AGEGROUP + LOCATION + (1 | RESP)),
  VerbAgg = list(fun = morvex_clmm, data = VerbAgg,
                 formula = resp ~ Anger + Gender + btype + situ + mode + (1 | id)),
  VerbAgg_items = list(fun = morvex_clmm, data = VerbAgg,
                       formula = resp ~ Anger + Gender + btype + situ + mode + (1 | id) +
                         (1 | item)))

# With MORVEX_BENCH_VARIANTS=1 also the fits that locate the slow directions:
# a person-level covariate centred, the other term first, each term alone, the
# plain sampler, a long run.
if (Sys.getenv("MORVEX_BENCH_VARIANTS", "0") != "0") {
  VerbAgg$cAnger <- VerbAgg$Anger - mean(tapply(VerbAgg$Anger, VerbAgg$id, mean))
  models <- c(models, list(
    VerbAgg_centred_anger = list(fun = morvex_clmm, data = VerbAgg,
      formula = resp ~ cAnger + Gender + btype + situ + mode + (1 | id)),
    VerbAgg_plain = list(fun = morvex_clmm, data = VerbAgg, args = list(sampler = "plain"),
      formula = resp ~ Anger + Gender + btype + situ + mode + (1 | id)),
    VerbAgg_items_first = list(fun = morvex_clmm, data = VerbAgg,
      formula = resp ~ Anger + Gender + btype + situ + mode + (1 | item) + (1 | id)),
    grouseticks_plain = list(fun = morvex_glmm, data = grouseticks, args = list(sampler = "plain"),
      formula = TICKS ~ YEAR + HEIGHT + (1 | LOCATION) + (1 | BROOD)),
    grouseticks_location_only = list(fun = morvex_glmm, data = grouseticks,
      formula = TICKS ~ YEAR + HEIGHT + (1 | LOCATION)),
    grouseticks_brood_only = list(fun = morvex_glmm, data = grouseticks,
      formula = TICKS ~ YEAR + HEIGHT + (1 | BROOD)),
    grouseticks_niter20000 = list(fun = morvex_glmm, data = grouseticks,
      args = list(niter = 20000L),
      formula = TICKS ~ YEAR + HEIGHT + (1 | LOCATION) + (1 | BROOD)),
    soup_niter4000 = list(fun = morvex_clmm, data = soup, args = list(niter = 4000L),
      formula = SURENESS ~ PROD + GENDER + AGEGROUP + LOCATION + (1 | RESP))))
}

short_of <- function(tab) {
  why <- ifelse(tab$rhat > 1.01, "rhat", "")
  why <- paste0(why, ifelse(tab$ess_bulk < 400, ifelse(nzchar(why), "+ess", "ess"), ""))
  why
}

for (nm in names(models)) {
  m <- models[[nm]]
  secs <- system.time(fit <- suppressWarnings(do.call(m$fun, c(list(
    m$formula, data = m$data, chains = 4L, cores = 4L, seed = 20270103L,
    progress = FALSE), m$args))))[["elapsed"]]
  tab <- data.frame(ess_bulk = round(fit$table[, "ess_bulk"]),
                    rhat = round(fit$table[, "rhat"], 3), row.names = rownames(fit$table))
  tab$short <- short_of(tab)
  cat(sprintf("\n== %s: %s, %d rows; 4 chains x %d kept draws%s, %.1f s\n", nm,
              deparse1(m$formula), nrow(m$data), fit$niter - fit$warmup,
              if (length(m$args$sampler)) paste0(", sampler ", m$args$sampler) else "", secs))
  print(tab)
}
