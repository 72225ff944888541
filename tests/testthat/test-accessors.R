# lme4-style accessors of the formula fits: against the sample files read
# directly, against lme4::glmer and ordinal::clmm on the shipped data, and
# the HPD interval against a known distribution.

# Draws after the warm-up of `file`, pooled over the chains of `fit`.
pooled_file <- function(fit, file) {
  do.call(rbind, lapply(fit$dirs, function(d) read_samples(d, file, skip = fit$warmup)[[file]]))
}

test_that("fixef, ranef, VarCorr, confint and the draws table are those of the sample files", {
  skip_if_not_installed("coda")
  d <- poisson_example[poisson_example$cluster <= 25, ]
  fit <- suppressWarnings(morvex_glmm(
    y ~ x1 + x2 + offset(log(t)) + (1 + x1 | cluster), data = d, niter = 300, warmup = 100,
    chains = 2, seed = 4, dir = new_dir(),
    prior_re_invvar = list(type = "wishart", df = 3, inv_scale = diag(2))))
  B <- pooled_file(fit, "betaF")
  expect_close(fixef(fit), colMeans(B), rel = 1e-12)
  expect_named(fixef(fit), c("(Intercept)", "x1", "x2"))
  # The generics are nlme's, which lme4 exports: both dispatch to the method.
  expect_identical(lme4::fixef, fixef)
  expect_identical(lme4::fixef(fit), fixef(fit))

  V <- pooled_file(fit, "varR")
  sds <- sqrt(V[, c("var[(Intercept),(Intercept)]", "var[x1,x1]")])
  mom <- cbind(sds, V[, "var[x1,(Intercept)]"] / (sds[, 1] * sds[, 2]))
  vc <- VarCorr(fit, level = 0.9)
  expect_identical(lme4::VarCorr(fit, level = 0.9), vc)
  tab <- as.data.frame(vc)
  expect_identical(rownames(tab), c("sd[(Intercept)|cluster]", "sd[x1|cluster]",
                                    "cor[(Intercept),x1|cluster]"))
  expect_identical(tab$var1, c("(Intercept)", "x1", "(Intercept)"))
  expect_identical(tab$var2, c(NA, NA, "x1"))
  expect_close(tab$sdcor, colMeans(mom), rel = 1e-12)
  q <- apply(mom, 2, quantile, probs = c(0.05, 0.95))
  expect_close(tab$lower, q[1, ], rel = 1e-12)
  expect_close(tab$upper, q[2, ], rel = 1e-12)
  expect_false(any(tab$fixed))

  b <- pooled_file(fit, "b")
  re <- ranef(fit, draws = TRUE)
  expect_identical(lme4::ranef(fit), ranef(fit))
  cols <- paste(re$grp, re$term, sep = ":")
  expect_close(re$condval, colMeans(b)[cols], rel = 1e-12)
  expect_close(re$condsd, apply(b, 2, sd)[cols], rel = 1e-12)
  expect_identical(unname(attr(re, "draws")), unname(b))
  expect_identical(levels(re$term), c("(Intercept)", "x1"))
  expect_identical(nrow(as.data.frame(re)), 50L)
  expect_null(attr(as.data.frame(re), "draws"))

  ci <- confint(fit, c("x1", "sd[x1|cluster]"), level = 0.8)
  expect_identical(dimnames(ci), list(c("x1", "sd[x1|cluster]"), c("10 %", "90 %")))
  expect_close(ci, t(apply(cbind(B[, "x1"], sds[, 2]), 2, quantile, probs = c(0.1, 0.9))),
               rel = 1e-12)
  hpd <- confint(fit, method = "hpd")
  expect_identical(rownames(hpd), rownames(fit$table))
  expect_close(hpd, coda::HPDinterval(coda::as.mcmc(cbind(B, mom))), rel = 1e-12)
  expect_identical(confint(fit, 2:3), confint(fit)[2:3, ])

  dr <- as.data.frame(fit)
  kept <- fit$niter - fit$warmup
  expect_identical(nrow(dr), 2L * kept)
  expect_identical(names(dr), c(".chain", ".iteration", rownames(fit$table)))
  expect_identical(dr$.chain, rep(1:2, each = kept))
  expect_identical(dr$.iteration, rep(as.numeric(seq(fit$warmup + 1, fit$niter)), 2))
  expect_close(as.matrix(dr[, -(1:2)]), cbind(B, mom), rel = 1e-12)
  expect_identical(as.matrix(fit), as.matrix(dr))
})

test_that("parameters the prior fixes are not reported as estimates", {
  d <- poisson_example[poisson_example$cluster <= 20, ]
  # The "sduniform" prior: a diagonal inverse variance, correlation 0.
  fit <- suppressWarnings(morvex_glmm(y ~ x1 + (1 + x1 | cluster), data = d, niter = 60,
                                      seed = 1, dir = new_dir(),
                                      prior_re_invvar = list(type = "sduniform")))
  cor <- "cor[(Intercept),x1|cluster]"
  tab <- as.data.frame(VarCorr(fit))
  expect_identical(tab$fixed, c(FALSE, FALSE, TRUE))
  expect_identical(tab[cor, "sdcor"], 0)
  expect_true(is.na(tab[cor, "lower"]) && is.na(tab[cor, "upper"]))
  out <- capture.output(print(VarCorr(fit)))
  expect_match(out[3], "^ +x1 .*0\\.00 \\(fixed\\)$")
  expect_true(any(grepl("\"sduniform\" prior, not estimated", out, fixed = TRUE)))
  expect_false(cor %in% rownames(confint(fit)))
  expect_error(confint(fit, cor), "'parm' names .*which the prior fixes")
})

test_that("the accessors say what they need", {
  d <- poisson_example[poisson_example$cluster <= 10, ]
  cases <- list(
    list(args = list(y ~ x1), call = function(f) ranef(f), msg = "ranef\\(\\).*the model has none"),
    list(args = list(y ~ x1), call = function(f) VarCorr(f), msg = "VarCorr\\(\\).*the model has none"),
    list(args = list(y ~ x1 + (1 | cluster), store_b = FALSE), call = function(f) ranef(f),
         msg = "store_b = FALSE.*store_b = TRUE \\(the default\\)"),
    list(args = list(y ~ x1 + (1 | cluster)), call = function(f) sigma(f),
         msg = "no residual standard deviation.*VarCorr"),
    list(args = list(y ~ x1 + (1 | cluster)), call = function(f) confint(f, "x9"),
         msg = "'parm' names unknown parameters: 'x9'"),
    list(args = list(y ~ x1 + (1 | cluster)), call = function(f) confint(f, level = 1),
         msg = "'level' must lie between 0 and 1"))
  for (cs in cases) {
    fit <- suppressWarnings(do.call(morvex_glmm, c(cs$args, list(data = d, niter = 30, seed = 1,
                                                                 dir = new_dir()))))
    expect_error(cs$call(fit), cs$msg)
  }
})

test_that("HPD intervals are the shortest intervals of known distributions", {
  set.seed(11)
  S <- 1e5
  x <- rexp(S)
  h <- morvex:::hpd_interval(x, 0.9)
  # Exponential: [0, qexp(0.9)]; the upper end is the 0.9 sample quantile,
  # whose standard deviation is sqrt(p (1 - p) / S) / dexp(qexp(p)).
  expect_lt(h[1], 1e-3)
  expect_close(h[2], qexp(0.9), abs = 4 * sqrt(0.9 * 0.1 / S) / 0.1, rel = 0)
  # Normal: the central interval, whose ends are sample quantiles with
  # standard deviation sqrt(p (1 - p) / S) / dnorm(qnorm(p)) each.
  hz <- morvex:::hpd_interval(rnorm(S), 0.95)
  expect_close(diff(hz), 2 * qnorm(0.975),
               abs = 4 * sqrt(2 * 0.025 * 0.975 / S) / dnorm(qnorm(0.975)), rel = 0)
  skip_if_not_installed("coda")
  expect_identical(morvex:::hpd_interval(x[1:999], 0.8),
                   unname(coda::HPDinterval(coda::as.mcmc(x[1:999]), 0.8)[1, ]))
})

test_that("residuals, model.frame and terms follow the rows of the data", {
  set.seed(5)
  d <- poisson_example[poisson_example$cluster <= 12, ]
  d <- d[sample(nrow(d)), ]
  d$x1[3] <- NA
  fit <- suppressWarnings(morvex_glmm(y ~ x1 + x2 + offset(log(t)) + (1 | cluster), data = d,
                                      na.action = na.exclude, niter = 60, seed = 2,
                                      dir = new_dir()))
  f <- fitted(fit)
  expect_identical(names(residuals(fit)), rownames(d))
  expect_true(is.na(residuals(fit)[3]))
  expect_close(residuals(fit), d$y - f, rel = 1e-12)
  expect_close(residuals(fit, type = "pearson"), (d$y - f) / sqrt(f), rel = 1e-12)
  mf <- model.frame(fit)
  expect_identical(rownames(mf), rownames(d)[-3])
  expect_identical(mf$x1, d$x1[-3])
  expect_identical(nobs(fit), nrow(mf))
  expect_identical(attr(terms(fit), "term.labels"), c("x1", "x2"))
  expect_identical(attr(terms(fit, fixed.only = FALSE), "term.labels"), c("x1", "x2", "cluster"))
  expect_identical(formula(fit), y ~ x1 + x2 + offset(log(t)) + (1 | cluster))
  d <- d[-1, ]
  expect_error(model.frame(fit), "no longer give the rows of the fit")

  dc <- cumlogit_example[cumlogit_example$cluster <= 12, ]
  dc <- dc[sample(nrow(dc)), ]
  dc$y <- factor(dc$y, ordered = TRUE)
  fc <- suppressWarnings(morvex_clmm(y ~ x1 + (1 | cluster), nominal = ~ x2, data = dc,
                                     niter = 60, seed = 2, dir = new_dir()))
  expect_identical(attr(terms(fc), "term.labels"), c("x1", "x2"))
  p <- predict(fc, random = "cluster")
  score <- 0:3
  m <- drop(p %*% score)
  expect_close(residuals(fc), as.integer(dc$y) - 1 - m, rel = 1e-12)
  expect_close(residuals(fc, type = "pearson"),
               (as.integer(dc$y) - 1 - m) / sqrt(drop(p %*% score^2) - m^2), rel = 1e-12)
})

# Posterior means next to the maximum-likelihood (Laplace) estimates: they
# differ by a fraction of a posterior standard deviation on these data, so
# half a posterior sd (plus three Monte Carlo standard errors) separates
# agreement from a wrong sign, column or level.
expect_next_to <- function(ours, ref, sd, mcse = 0, info = NULL) {
  expect_close(ours, ref, abs = 0.5 * sd + 3 * mcse, rel = 0, info = info)
}

test_that("the accessors agree with lme4::glmer on the Poisson example", {
  d <- poisson_example[poisson_example$cluster <= 60, ]
  fit <- suppressWarnings(morvex_glmm(y ~ x1 + x2 + offset(log(t)) + (1 | cluster), data = d,
                                      niter = 1000, chains = 2, seed = 3, dir = new_dir()))
  g <- lme4::glmer(y ~ x1 + x2 + offset(log(t)) + (1 | cluster), data = d, family = poisson)
  tab <- summary(fit)$table
  fx <- names(lme4::fixef(g))
  expect_identical(names(fixef(fit)), fx)
  expect_next_to(fixef(fit), lme4::fixef(g), tab[fx, "sd"], tab[fx, "mcse"], info = "fixef")
  sdn <- "sd[(Intercept)|cluster]"
  expect_next_to(as.data.frame(VarCorr(fit))[sdn, "sdcor"],
                 attr(lme4::VarCorr(g)$cluster, "stddev"), tab[sdn, "sd"], tab[sdn, "mcse"],
                 info = "sd")
  ours <- as.data.frame(ranef(fit))
  ref <- as.data.frame(lme4::ranef(g))
  ref <- ref[match(as.character(ours$grp), as.character(ref$grp)), ]
  expect_identical(names(ours), names(ref))
  expect_identical(ours$grpvar, ref$grpvar)
  expect_identical(ours$term, ref$term)
  expect_next_to(ours$condval, ref$condval, ours$condsd, info = "ranef")
  # Posterior sds of the random effects next to lme4's conditional sds.
  expect_close(ours$condsd, ref$condsd, rel = 0.3)

  # The print forms: lme4's columns up to Std.Dev., and its list of tables.
  lv <- capture.output(print(lme4::VarCorr(g)))
  ov <- capture.output(print(VarCorr(fit)))
  at <- regexpr("Std.Dev.", lv[1], fixed = TRUE)
  expect_identical(substr(ov[1], 1, at + 7), substr(lv[1], 1, at + 7))
  expect_identical(substr(ov[2], 1, at - 1), substr(lv[2], 1, at - 1))
  expect_close(as.numeric(strsplit(trimws(ov[2]), " +")[[1]][3]), tab[sdn, "mean"], rel = 1e-4)
  lr <- capture.output(print(lme4::ranef(g)))
  or <- capture.output(print(ranef(fit)))
  expect_identical(or[1], lr[1])
  body <- function(lines) read.table(text = lines[2:62], header = TRUE, check.names = FALSE)
  expect_identical(dimnames(body(or)), dimnames(body(lr)))
  expect_close(body(or)[, 1], ours$condval, rel = 1e-6)
})

test_that("the accessors agree with ordinal::clmm on the cumulative-logit example", {
  skip_if_not_installed("ordinal")
  d <- cumlogit_example[cumlogit_example$cluster <= 60, ]
  d$y <- factor(d$y, ordered = TRUE)
  fit <- suppressWarnings(morvex_clmm(y ~ x1 + x2 + (1 | cluster), data = d, niter = 1000,
                                      chains = 2, seed = 3, dir = new_dir()))
  m <- ordinal::clmm(y ~ x1 + x2 + (1 | cluster), data = d)
  tab <- summary(fit)$table
  # The intercepts are minus clmm's thresholds.
  fx <- c(sprintf("(Intercept)[y>\"%d\"]", 0:2), "x1", "x2")
  expect_identical(names(fixef(fit)), fx)
  expect_next_to(fixef(fit), c(-m$alpha, m$beta), tab[fx, "sd"], tab[fx, "mcse"], info = "fixef")
  sdn <- "sd[(Intercept)|cluster]"
  expect_next_to(as.data.frame(VarCorr(fit))[sdn, "sdcor"],
                 attr(ordinal::VarCorr(m)$cluster, "stddev"), tab[sdn, "sd"], tab[sdn, "mcse"],
                 info = "sd")
  ours <- as.data.frame(ranef(fit))
  ref <- ordinal::ranef(m)$cluster
  k <- match(as.character(ours$grp), rownames(ref))
  expect_false(anyNA(k))
  expect_next_to(ours$condval, ref[k, 1], ours$condsd, info = "ranef")
  expect_close(ours$condsd, sqrt(ordinal::condVar(m)$cluster[k, 1]), rel = 0.3)
})
