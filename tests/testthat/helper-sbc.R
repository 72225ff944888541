# Shared pieces of the simulation-based calibration tests: the switch of the
# slow validations, the uniformity test of the ranks and its expectation.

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
