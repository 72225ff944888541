# prior_summary() of a fit with further random-effect terms lists each term's
# covariance prior, the default its chains resolved.

test_that("the further terms' priors are listed: sduniform of (1 | obs), the Wishart of (1 + x | h)", {
  d <- poisson_example[poisson_example$cluster <= 12, ]
  d$h <- factor(rep_len(c("a", "b", "c"), nrow(d)))
  d$obs <- factor(seq_len(nrow(d)))
  fit <- suppressWarnings(morvex_glmm(y ~ x1 + (1 | cluster) + (1 | obs) + (1 + x1 | h), data = d,
                                      niter = 10, seed = 1,
                                      prior_re_invvar = list(type = "sduniform", upper = 5)))
  p <- prior_summary(fit)
  expect_identical(p$re_covariance[c("type", "upper", "source")],
                   list(type = "sduniform", upper = 5, source = "given"))
  expect_length(p$re_terms, 2L)
  expect_identical(p$re_terms[[1]], list(type = "sduniform", upper = 100, coef = "(Intercept)",
                                         group = "obs", source = "default"))
  w <- p$re_terms[[2]]
  s <- c(1, signif(sd(d$x1), 6L))
  expect_identical(w[c("type", "df", "coef", "group")],
                   list(type = "wishart", df = 3, coef = c("(Intercept)", "x1"), group = "h"))
  expect_equal(w$inv_scale, diag(log(2) / (2 * s^2)), ignore_attr = TRUE)
  expect_identical(w$inv_scale, fit$chains[[1L]]$terms[[2L]]$prior_re_invvar$inv_scale,
                   ignore_attr = TRUE)
  out <- capture.output(print(p))
  expect_true(paste("Random-effect covariance of (Intercept) | obs (default): standard deviation",
                    "uniform on (0, 100)") %in% out)
  expect_true(paste("Random-effect covariance of (Intercept), x1 | h (default): Wishart prior",
                    "of the inverse covariance, df 3, inverse scale") %in% out)
  # a fit without further terms has none
  one <- suppressWarnings(morvex_glmm(y ~ x1 + (1 | cluster), data = d, niter = 10, seed = 1))
  expect_null(prior_summary(one)$re_terms)
})
