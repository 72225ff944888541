# Shared pieces of the simulation-based calibration tests: the switch of the
# slow validations, the uniformity test of the ranks and its expectation, a
# replicate's response.

slow_validation <- function() skip_if(Sys.getenv("MORVEX_VALIDATE") == "", "set MORVEX_VALIDATE=1")

# p-value of the chi-squared test of uniformity of ranks 0..L over `bins`
# bins of equal width.
rank_pvalue <- function(rank, L, bins) {
  stopifnot((L + 1) %% bins == 0)
  obs <- tabulate(rank %/% ((L + 1) / bins) + 1L, bins)
  e <- length(rank) / bins
  pchisq(sum((obs - e)^2 / e), bins - 1, lower.tail = FALSE)
}

# Every rank p-value above the (Bonferroni) bound; a failure lists them all.
expect_ranks_uniform <- function(pv, bound, label) {
  shown <- paste0(if (!is.null(names(pv))) paste0(names(pv), "="), sprintf("%.2g", pv))
  expect_true(all(pv > bound), label = sprintf("%s: rank p-values %s (bound %.2g)", label,
                                               paste(shown, collapse = " "), bound))
}

# Rank matrices of several cases (a named list, one column per parameter):
# each parameter's ranks uniform, the bound Bonferroni over all of them.
expect_cases_calibrated <- function(ranks, L, bins, alpha) {
  npar <- sum(vapply(ranks, ncol, 1L))
  for (k in names(ranks)) {
    pv <- apply(ranks[[k]], 2, rank_pvalue, L = L, bins = bins)
    expect_ranks_uniform(pv, alpha / npar, k)
  }
}

# A replicate's response: Poisson counts with log mean `lin`, or three
# categories of the cumulative logit with thresholds theta[1:2] and the
# predictor lin of the other coefficients. NULL where the replicate would be
# a poor one (a count of 200 or more, an empty category): draw again.
sbc_response <- function(poisson, lin, theta, n) {
  if (poisson) {
    y <- rpois(n, exp(lin))
    return(if (max(y) < 200) y)
  }
  u <- runif(n)
  y <- as.integer((u < plogis(theta[1] + lin)) + (u < plogis(theta[2] + lin)))
  if (all(0:2 %in% y)) y
}
