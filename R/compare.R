# Model comparison of the formula fits by MCMC: anova() tabulates PSIS-LOO
# (the posterior has no likelihood-ratio test), logLik() refuses, and the
# loo objects carry the hash of the response that lets loo_compare() check
# the fits of other packages describe the same observations.

#' Compare formula fits by approximate leave-one-out cross-validation
#'
#' \code{anova(fit1, fit2, ...)} is where lme4 users look for a comparison of
#' nested models by a likelihood-ratio test. A Bayesian fit by MCMC has no
#' maximised likelihood, so there is no such test; the table compares the
#' fits instead by their expected log predictive density estimated by
#' Pareto-smoothed importance-sampling leave-one-out cross-validation
#' (\code{\link{loo.morvex_fit}}, package loo): \code{elpd_loo} with its
#' standard error, the effective number of parameters \code{p_loo},
#' \code{looic} (\eqn{-2} \code{elpd_loo}), and from \code{loo::loo_compare}
#' the difference \code{elpd_diff} of each fit from the best one (first row,
#' 0) with its standard error \code{se_diff}. A difference of a few standard
#' errors or less does not separate the fits. \code{k_high} counts the
#' observations whose Pareto k exceeds 0.7, where the estimate is unreliable.
#'
#' The fits must describe the same observations. Besides Morvex fits, the
#' arguments may be loo objects of other packages' fits of the same data
#' (e.g. \code{loo(brmsfit)}). With one fit the table gives its
#' leave-one-out estimates.
#'
#' @param object a fit of \code{\link{morvex_clmm}} or \code{\link{morvex_glmm}}
#'   (with \code{store_b = TRUE} when it has random effects).
#' @param ... further fits, or objects of class \code{"psis_loo"}; named
#'   arguments give the names of the rows.
#' @param cores the number of cores loo uses.
#' @return A data frame of class \code{"morvex_anova"}, a row per fit (best
#'   first), with attribute \code{"loos"}: the loo objects, by the names of
#'   the rows.
#' @seealso \code{\link{log_lik}}, \code{\link{loo.morvex_fit}}; for the
#'   models without random effects \code{\link{morvex_clm}} and
#'   \code{\link{morvex_glm}} give maximum-likelihood fits with \code{logLik}
#'   and \code{AIC}.
#' @examples
#' if (requireNamespace("loo", quietly = TRUE)) {
#'   d <- poisson_example[poisson_example$cluster <= 20, ]
#'   f1 <- morvex_glmm(y ~ x1 + offset(log(t)) + (1 | cluster), data = d,
#'                     niter = 200, chains = 2, seed = 1)
#'   f2 <- morvex_glmm(y ~ x1 + x2 + offset(log(t)) + (1 | cluster), data = d,
#'                     niter = 200, chains = 2, seed = 1)
#'   anova(f1, f2)
#' }
#' @importFrom stats anova
#' @export
anova.morvex_fit <- function(object, ..., cores = getOption("mc.cores", 1)) {
  if (!requireNamespace("loo", quietly = TRUE))
    stop(paste("anova() compares fits by PSIS-LOO (a Bayesian fit has no likelihood-ratio test),",
               "which needs package loo: install it"), call. = FALSE)
  fits <- list(object, ...)
  names(fits) <- model_names(substitute(list(object, ...)), names(fits))
  # every argument checked before any loo is computed
  ok <- vapply(fits, function(f) inherits(f, c("morvex_fit", "psis_loo")), NA)
  if (!all(ok))
    arg_fail(names(fits)[!ok][1L], paste(
      "is neither a fit of morvex_clmm()/morvex_glmm() nor a loo object: anova() compares",
      "such fits (give other packages' fits as loo(fit))"))
  loos <- lapply(fits, function(f) if (inherits(f, "psis_loo")) f else loo.morvex_fit(f, cores = cores))
  est <- t(vapply(loos, function(l) c(l$estimates[c("elpd_loo", "p_loo", "looic"), ],
                                      k_high = sum(loo::pareto_k_values(l) > 0.7)), double(7L)))
  colnames(est) <- c("elpd_loo", "p_loo", "looic", "se_elpd_loo", "se_p_loo", "se_looic", "k_high")
  cmp <- if (length(loos) > 1L) loo::loo_compare(loos)[, c("elpd_diff", "se_diff"), drop = FALSE]
         else matrix(0, 1L, 2L, dimnames = list(names(loos), c("elpd_diff", "se_diff")))
  order <- rownames(cmp)
  out <- data.frame(cmp, est[order, c("elpd_loo", "se_elpd_loo", "p_loo", "se_p_loo", "looic",
                                      "k_high"), drop = FALSE], check.names = FALSE)
  structure(out, loos = loos[order], class = c("morvex_anova", "data.frame"))
}

# Row names of anova(): the names given, else the arguments as written.
model_names <- function(call_list, given) {
  written <- vapply(as.list(call_list)[-1L], function(e) paste(deparse(e), collapse = " "), "")
  nm <- if (is.null(given)) written else ifelse(nzchar(given), given, written)
  make.unique(nm)
}

#' @export
print.morvex_anova <- function(x, digits = 2L, ...) {
  cat("Model comparison by PSIS-LOO (no likelihood-ratio test for a posterior)\n")
  tab <- x
  attr(tab, "loos") <- NULL
  class(tab) <- "data.frame"
  print(round(tab, digits), ...)
  cat(if (nrow(tab) > 1L)
        "  elpd_diff, se_diff: difference in elpd_loo from the first (best) fit and its standard error\n"
      else paste("  one fit: anova(fit1, fit2, ...) compares fits of the same data; summary()",
                 "and confint() give the posterior of its parameters\n"))
  if (any(tab$k_high > 0))
    cat("  k_high: observations with Pareto k > 0.7, whose leave-one-out estimate is unreliable\n")
  invisible(x)
}

#' Log-likelihood of a formula fit by MCMC: not defined
#'
#' A posterior sample has no single maximised likelihood, and the random
#' effects' log-likelihood the fits compute (\code{\link{log_lik}}) is
#' conditional on the clusters' effects at each draw, not the marginal
#' likelihood that \code{logLik()} of lme4 gives; a single number (at the
#' posterior mean, say) with a count of parameters would give an
#' \code{AIC()} that looks comparable with lme4's and is not. So
#' \code{logLik()} (and through it \code{AIC()} and \code{BIC()}) stops with
#' a pointer to what the fit offers: \code{log_lik()} (the pointwise draws),
#' \code{loo::loo()}, \code{loo::waic()} and \code{anova()} (comparisons by
#' PSIS-LOO). The maximum-likelihood fits \code{\link{morvex_clm}} and
#' \code{\link{morvex_glm}} of the models without random effects have
#' \code{logLik} and \code{AIC}.
#'
#' @param object a fit of \code{\link{morvex_clmm}} or \code{\link{morvex_glmm}}.
#' @param ... unused.
#' @return None: an error.
#' @export
logLik.morvex_fit <- function(object, ...) {
  stop(paste(
    "a fit by MCMC has no maximised log-likelihood, so no logLik(), AIC() or BIC(): use",
    "log_lik(fit) for the pointwise log-likelihood draws, loo::loo(fit) or loo::waic(fit), and",
    "anova(fit1, fit2) to compare fits by PSIS-LOO"), call. = FALSE)
}

# ---- the response's hash on loo objects ----

# loo_compare() warns when the loo objects' "yhash" attributes differ. brms
# and rstanarm set it to digest::sha1() of their response without
# attributes; brms takes an ordinal response as the numbers 1..K (double),
# counts as they are. The same here, so that fits of the same observations
# by these packages compare without the warning. Without digest no hash is
# set (loo then warns as for any object without one).
with_yhash <- function(object, res) {
  if (!requireNamespace("digest", quietly = TRUE)) return(res)
  y <- observed_values(object)
  if (object$model == "cumlogit") y <- as.double(y)
  attributes(y) <- NULL
  attr(res, "yhash") <- digest::sha1(y)
  res
}
