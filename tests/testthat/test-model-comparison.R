# anova() of formula fits as a PSIS-LOO comparison, logLik() refused, and
# the response hash of the loo objects that lets loo_compare() match fits of
# the same observations by brms.

cmp_data <- function() {
  d <- poisson_example[poisson_example$cluster <= 10, ]
  withr::with_seed(3, d[sample(nrow(d)), ])
}
cmp_fit <- function(formula, data = cmp_data())
  suppressWarnings(morvex_glmm(formula, data = data, niter = 60, chains = 2, seed = 1))
F1 <- cmp_fit(y ~ x1 + offset(log(t)) + (1 | cluster))
F2 <- cmp_fit(y ~ x1 + x2 + offset(log(t)) + (1 | cluster))
quiet_loo <- function(fit) suppressWarnings(loo::loo(fit))

test_that("anova() tabulates loo's estimates and loo_compare() of the fits", {
  skip_if_not_installed("loo")
  a <- suppressWarnings(anova(F1, small = F2))
  l1 <- quiet_loo(F1)
  l2 <- quiet_loo(F2)
  ref <- loo::loo_compare(list(F1 = l1, small = l2))
  expect_identical(rownames(a), rownames(ref))
  expect_equal(as.matrix(a[, c("elpd_diff", "se_diff")]), unclass(ref)[, c("elpd_diff", "se_diff")])
  expect_equal(a["F1", c("elpd_loo", "se_elpd_loo", "p_loo", "se_p_loo", "looic")],
               as.data.frame(t(c(l1$estimates["elpd_loo", ], l1$estimates["p_loo", ],
                                   l1$estimates["looic", 1]))),
               ignore_attr = TRUE)
  expect_equal(a$k_high[rownames(a) == "small"], sum(loo::pareto_k_values(l2) > 0.7))
  expect_identical(names(attr(a, "loos")), rownames(a))
  expect_output(print(a), paste0("PSIS-LOO.*\n", rownames(a)[1], " .*\n", rownames(a)[2],
                                 " .*from the first \\(best\\) fit"))
  # one fit: its estimates; a loo object of another fit is taken as it is
  one <- suppressWarnings(anova(F1))
  expect_identical(rownames(one), "F1")
  expect_equal(one$elpd_loo, l1$estimates["elpd_loo", 1])
  expect_output(print(one), "one fit: anova\\(fit1, fit2, ...\\) compares")
  expect_equal(suppressWarnings(anova(F1, other = l2))["other", "elpd_loo"], l2$estimates[1, 1])
  expect_error(anova(F1, lm(y ~ x1, cmp_data())),
               "'lm\\(y ~ x1, cmp_data\\(\\)\\)' is neither a fit of morvex_clmm\\(\\)/morvex_glmm\\(\\) nor a loo object")
})

test_that("logLik(), AIC() and BIC() of a fit by MCMC refuse, pointing to log_lik() and loo", {
  for (f in list(logLik, AIC, BIC))
    expect_error(f(F1), "no maximised log-likelihood, so no logLik\\(\\), AIC\\(\\) or BIC\\(\\): use log_lik\\(fit\\)")
})

test_that("loo and waic objects carry brms's hash of the same response", {
  skip_if_not_installed("loo")
  skip_if_not_installed("brms")
  skip_if_not_installed("digest")
  # brms's hash of its response, from a fit it sets up without sampling
  brms_hash <- function(formula, data, family)
    brms:::hash_response(suppressMessages(brms::brm(formula, data = data, family = family,
                                                    empty = TRUE)))
  dc <- cumlogit_example[cumlogit_example$cluster <= 10, ]
  dc$y <- factor(c("none", "mild", "moderate", "severe")[dc$y + 1L],
                 levels = c("none", "mild", "moderate", "severe"), ordered = TRUE)
  dc <- withr::with_seed(4, dc[sample(nrow(dc)), ])
  FC <- suppressWarnings(morvex_clmm(y ~ x1 + (1 | cluster), data = dc, niter = 40, seed = 1))
  hc <- brms_hash(y ~ x1 + (1 | cluster), dc, brms::cumulative())
  hp <- brms_hash(y ~ x1 + offset(log(t)) + (1 | cluster), cmp_data(), stats::poisson())
  expect_identical(attr(quiet_loo(FC), "yhash"), hc)
  expect_identical(attr(suppressWarnings(loo::waic(FC)), "yhash"), hc)
  expect_identical(attr(quiet_loo(F2), "yhash"), hp)
  # loo_compare() then warns only when the responses differ
  yhash_warnings <- function(...) {
    w <- character(0)
    withCallingHandlers(loo::loo_compare(...), warning = function(e) {
      w <<- c(w, conditionMessage(e))
      invokeRestart("muffleWarning")
    })
    grep("yhash", w, value = TRUE)
  }
  other <- structure(quiet_loo(F1), yhash = hp)
  expect_length(yhash_warnings(quiet_loo(F2), other), 0L)
  shifted <- cmp_data()
  shifted$y <- shifted$y + 1L
  expect_length(yhash_warnings(quiet_loo(F2), quiet_loo(cmp_fit(y ~ x1 + (1 | cluster), shifted))), 1L)
})
