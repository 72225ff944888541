# The maximum-likelihood fits against the established ones at n = 2e5:
# morvex_clm() vs ordinal::clm() and morvex_glm() vs glm(), elapsed seconds
# (best of 3) and the share of morvex's time in the rank check (R's profiler).
# Run: Rscript bench/ml_overhead.R [library [coefficients.rds]]; with a second
# argument the morvex estimates are saved there, to compare two versions with
# identical().
args <- commandArgs(trailingOnly = TRUE)
if (length(args) && nzchar(args[1])) .libPaths(c(args[1], .libPaths()))
suppressPackageStartupMessages(library(morvex))

set.seed(1)
n <- 2e5
d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), f = factor(sample(letters[1:5], n, TRUE)),
                t = runif(n, 0.5, 2))
d$y <- cut(d$x1 - 0.5 * d$x2 + rlogis(n), c(-Inf, -1, 0, 1, Inf), labels = FALSE)
d$count <- rpois(n, d$t * exp(0.3 + 0.5 * d$x1 - 0.2 * d$x2))

best <- function(fun) min(replicate(3, system.time(fun())[["elapsed"]]))
rank_share <- function(fun) {
  prof <- tempfile()
  Rprof(prof, interval = 0.005)
  for (i in 1:10) fun()
  Rprof(NULL)
  s <- summaryRprof(prof)$by.total
  k <- dQuote("check_full_rank", FALSE)
  if (k %in% rownames(s)) s[k, "total.pct"] / 100 else 0
}
fits <- list(
  clm = list(morvex = function() morvex_clm(factor(y) ~ x1 + x2 + f, data = d),
             reference = function() ordinal::clm(factor(y) ~ x1 + x2 + f, data = d),
             label = "ordinal::clm"),
  glm = list(morvex = function() morvex_glm(count ~ x1 + x2 + f + offset(log(t)), data = d),
             reference = function() glm(count ~ x1 + x2 + f + offset(log(t)), family = poisson, data = d),
             label = "glm"))
est <- list()
for (nm in names(fits)) {
  fi <- fits[[nm]]
  est[[nm]] <- coef(fi$morvex())
  tm <- best(fi$morvex); tr <- best(fi$reference)
  cat(sprintf("n = %.0e %s: morvex_%s %.3f s (rank check %.0f%%), %s %.3f s (%.1fx)\n", n, nm, nm, tm,
              100 * rank_share(fi$morvex), fi$label, tr, tr / tm))
}
if (length(args) > 1L) saveRDS(est, args[2])
