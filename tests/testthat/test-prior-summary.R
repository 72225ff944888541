# prior_summary() lists the priors the chains ran under, defaults resolved.

prior_data <- function() cumlogit_example[cumlogit_example$cluster <= 12, ]

test_that("the defaults: normal fixed effects, the Wishart of (1 + x | g), sduniform of (1 | g)", {
  d <- prior_data()
  fit <- suppressWarnings(morvex_clmm(factor(y) ~ x1 + (1 + x1 | cluster), data = d, niter = 10,
                                      seed = 1))
  p <- prior_summary(fit)
  expect_identical(p$fixed$coef, names(coef(fit)))
  expect_equal(p$fixed$mean, rep(0, 4L))
  expect_equal(p$fixed$variance, rep(1e4, 4L))
  expect_identical(unique(p$fixed$source), "default")
  expect_identical(p$re_mean$type, "zero")
  cov <- p$re_covariance
  expect_identical(cov$type, "wishart")
  expect_equal(cov$df, 3)
  s <- c(1, signif(sd(d$x1), 6L))
  expect_equal(cov$inv_scale, diag(log(2) / (2 * s^2)), ignore_attr = TRUE)
  expect_identical(dimnames(cov$inv_scale), list(c("(Intercept)", "x1"), c("(Intercept)", "x1")))
  expect_identical(cov$source, "default")
  expect_identical(cov$inv_scale, fit$chains[[1L]]$prior_re_invvar$inv_scale, ignore_attr = TRUE)
  out <- capture.output(print(p))
  expect_true(paste("Random-effect covariance of (Intercept), x1 | cluster (default): Wishart prior",
                    "of the inverse covariance, df 3, inverse scale") %in% out)
  expect_true(any(grepl(sprintf("^  x1 +0\\.0000 +%s$", format(signif(log(2) / (2 * s[2L]^2), 4L))),
                        out)))

  one <- suppressWarnings(morvex_clmm(factor(y) ~ x1 + (1 | cluster), data = d, niter = 10, seed = 1))
  p1 <- prior_summary(one)
  expect_identical(p1$re_covariance[c("type", "upper")], list(type = "sduniform", upper = 100))
  expect_true(paste("Random-effect covariance of (Intercept) | cluster (default): standard deviation",
                    "uniform on (0, 100)") %in% capture.output(print(p1)))
})

test_that("given priors and G-spline settings are those of the run record, the fit's without it", {
  d <- poisson_example[poisson_example$cluster <= 12, ]
  dir <- new_dir()
  fit <- suppressWarnings(morvex_glmm(y ~ x1 + (1 | cluster), data = d, niter = 10, seed = 2,
                                      dir = dir, re = "gspline", gspline = list(K = 8L, order = 2L),
                                      prior_theta = list(mean = c(1, 0), invvar = c(0.5, 0)),
                                      prior_re_invvar = list(type = "gamma", rate = 0.01)))
  p <- prior_summary(fit)
  expect_identical(p$fixed, data.frame(coef = c("(Intercept)", "x1"), mean = c(1, 0),
                                       variance = c(2, Inf), source = "given"))
  expect_identical(p$re_covariance[c("type", "shape", "rate", "source")],
                   list(type = "gamma", shape = 1, rate = 0.01, source = "given"))
  g <- p$gspline
  expect_identical(list(g$K, g$order, g$ident, g$lambda),
                   list(8L, 2L, "mean", list(prior = "gamma", shape = 1, rate = 0.005, n = 1L)))
  expect_equal(g$delta, 0.3)
  expect_equal(g$sigma, 0.2)
  expect_match(capture.output(print(p)), "17 knots per margin \\(K = 8, distance 0.3\\)", all = FALSE)
  unlink(file.path(dir, "morvex-run.rds"))
  expect_identical(prior_summary(fit), p)
})
