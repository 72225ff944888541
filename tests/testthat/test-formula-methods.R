# Methods of the formula fits: maximum-likelihood fits against ordinal::clm
# and glm, predictions against the library's, coef/vcov against the draws,
# and the warnings about stuck blocks and poor convergence.

test_that("morvex_clm() agrees with ordinal::clm, nominal effects included", {
  skip_if_not_installed("ordinal")
  d <- cumlogit_example[cumlogit_example$cluster <= 80, ]
  d$y <- factor(d$y, ordered = TRUE)
  d$f <- factor(rep(c("a", "b", "c"), length.out = nrow(d)))
  nd <- data.frame(x1 = c(-1, 0, 2), x2 = c(0, 1, 1), f = c("c", "a", "b"))
  cases <- list(list(formula = y ~ x1 + x2 + f, nominal = NULL),
                list(formula = y ~ x1 + f, nominal = ~ x2))
  for (cs in cases) {
    ours <- morvex_clm(cs$formula, nominal = cs$nominal, data = d)
    ref <- if (is.null(cs$nominal)) ordinal::clm(cs$formula, data = d) else
      ordinal::clm(cs$formula, nominal = cs$nominal, data = d)
    info <- deparse1(cs$formula)
    expect_close(as.numeric(logLik(ours)), as.numeric(logLik(ref)), rel = 1e-8, info = info)
    expect_close(AIC(ours), AIC(ref), rel = 1e-8, info = info)
    expect_identical(nobs(ours), nrow(d))
    expect_close(predict(ours), predict(ref, newdata = d[, c("x1", "x2", "f")], type = "prob")$fit,
                 abs = 1e-6, rel = 0, info = info)
    expect_close(predict(ours, newdata = nd), predict(ref, newdata = nd, type = "prob")$fit,
                 abs = 1e-6, rel = 0, info = info)
    common <- c("x1", "fb", "fc")
    expect_close(coef(ours)[common], coef(ref)[common], rel = 1e-6, info = info)
    expect_close(vcov(ours)[common, common], vcov(ref)[common, common], rel = 1e-5, info = info)
    expect_close(summary(ours)$coefficients[common, "Std. Error"], sqrt(diag(vcov(ref)))[common],
                 rel = 1e-5, info = info)
  }
  # Thresholds are minus clm's.
  expect_close(coef(morvex_clm(y ~ x1, data = d))[1:3], -coef(ordinal::clm(y ~ x1, data = d))[1:3],
               rel = 1e-6)
  f <- fitted(morvex_clm(y ~ x1, data = d))
  expect_close(f, fitted(ordinal::clm(y ~ x1, data = d)), abs = 1e-6, rel = 0)
})

test_that("morvex_glm() agrees with glm(family = poisson), offset included", {
  d <- poisson_example
  ours <- morvex_glm(y ~ x1 * x2 + offset(log(t)), data = d)
  ref <- glm(y ~ x1 * x2 + offset(log(t)), family = poisson, data = d)
  expect_close(coef(ours), coef(ref), rel = 1e-8)
  # glm stops its iterations at a relative deviance change of 1e-8.
  expect_close(vcov(ours), vcov(ref), rel = 1e-4)
  expect_close(as.numeric(logLik(ours)), as.numeric(logLik(ref)), rel = 1e-10)
  expect_identical(attr(logLik(ours), "df"), attr(logLik(ref), "df"))
  expect_close(AIC(ours), AIC(ref), rel = 1e-10)
  expect_close(BIC(ours), BIC(ref), rel = 1e-10)
  nd <- data.frame(x1 = c(0, 1), x2 = c(1, 0), t = c(2, 0.5))
  expect_close(predict(ours, newdata = nd), predict(ref, newdata = nd, type = "response"), rel = 1e-6)
  expect_close(predict(ours, newdata = nd, type = "link"), predict(ref, newdata = nd), rel = 1e-6)
  expect_close(fitted(ours), fitted(ref), rel = 1e-6)
  expect_output(print(summary(ours)), "Std. Error")
})

test_that("predictions of a fit without random effects equal the library's", {
  d <- cumlogit_example[cumlogit_example$cluster <= 30, ]
  d$y <- factor(d$y, ordered = TRUE)
  fit <- suppressWarnings(morvex_clmm(y ~ x2, nominal = ~ x1, data = d, niter = 40,
                                      warmup = 10, seed = 2, dir = new_dir()))
  nd <- data.frame(x1 = c(-1, 0.5), x2 = c(1, 0))
  ours <- predict(fit, newdata = nd, interval = TRUE)
  lib <- predict(fit$chains[[1]], X = cbind(nd$x2), V = cbind(1, nd$x1), skip = 10, draws = TRUE)
  expect_close(ours$fit, matrix(lib$summary$mean, 2, byrow = TRUE), rel = 1e-10)
  expect_close(ours$lwr, matrix(apply(lib$draws, 2, quantile, 0.025), 2, byrow = TRUE), rel = 1e-10)
  expect_identical(colnames(ours$fit), levels(d$y))
})

test_that("predictions with random effects integrated out are the library's, chain by chain", {
  d <- poisson_example[poisson_example$cluster <= 20, ]
  fit <- suppressWarnings(morvex_glmm(y ~ x1 + offset(log(t)) + (1 | cluster), data = d,
                                      niter = 40, warmup = 10, chains = 2, seed = 6, dir = new_dir()))
  nd <- data.frame(x1 = c(0, 1, -1), t = c(1, 2, 1))
  set.seed(10)
  ours <- predict(fit, newdata = nd, interval = TRUE)
  set.seed(10)
  lib <- lapply(fit$chains, function(ch)
    predict(ch, X = cbind(1, nd$x1), XRE = matrix(1, 3, 1), offset = log(nd$t), skip = 10,
            probs = numeric(0), draws = TRUE)$draws)
  D <- rbind(lib[[1]], lib[[2]])
  expect_close(ours[, "fit"], colMeans(D), rel = 1e-12)
  expect_close(ours[, "upr"], apply(D, 2, quantile, 0.975), rel = 1e-12)
  expect_error(predict(fit, newdata = data.frame(x1 = 0, t = 1, cluster = 999), random = "cluster"),
               "clusters the fit has not seen")
})

test_that("a term in both formula and nominal is refused before any chain runs", {
  d <- cumlogit_example[cumlogit_example$cluster <= 10, ]
  dir <- new_dir()
  expect_error(morvex_clmm(y ~ x1 + x2, nominal = ~ x1, data = d, niter = 5, chains = 2, cores = 2,
                           dir = dir),
               "formula\\[, \"x1\"\\] is linearly dependent.*keep it in one of them")
  expect_length(list.files(dir, recursive = TRUE), 0L)
})

test_that("coef() and vcov() are the posterior means and covariance of the draws", {
  d <- poisson_example[poisson_example$cluster <= 15, ]
  fit <- suppressWarnings(morvex_glmm(y ~ x1 + x2 + (1 | cluster), data = d, niter = 30,
                                      warmup = 10, chains = 2, seed = 1, dir = new_dir()))
  B <- do.call(rbind, lapply(fit$dirs, function(dd) read_samples(dd, "betaF", skip = 10)$betaF))
  expect_close(coef(fit), colMeans(B), rel = 1e-12)
  expect_close(vcov(fit), cov(B), rel = 1e-12)
  expect_identical(names(coef(fit)), c("(Intercept)", "x1", "x2"))
  expect_identical(formula(fit), y ~ x1 + x2 + (1 | cluster))
  expect_output(print(summary(fit)), "Metropolis-Hastings")
  pdf_file <- tempfile(fileext = ".pdf")
  withr::defer(unlink(pdf_file))
  grDevices::pdf(pdf_file)
  plot(fit)
  grDevices::dev.off()
  expect_gt(file.size(pdf_file), 1000)
  expect_error(plot(fit, pars = "nope"), "unknown parameters: 'nope'")
})

test_that("a block that never moves gives a warning naming it", {
  d <- poisson_example[poisson_example$cluster <= 20, ]
  expect_warning(fit <- morvex_glmm(y ~ x1 + x2 + offset(log(t)), data = d, niter = 40, seed = 1,
                                    init = list(theta_fixed = c(6, 0, 0)), dir = new_dir()),
                 "intercept \\(chain 1\\), coefficients \\(chain 1\\) never changed in 40 stored iterations",
                 class = "morvex_stuck")
  expect_identical(fit$acceptance$block, c("intercept", "coefficients"))
  expect_identical(fit$acceptance$rate, c(0, 0))
  # A healthy chain moves.
  fit <- suppressWarnings(morvex_glmm(y ~ x1 + x2 + offset(log(t)) + (1 | cluster), data = d,
                                      niter = 40, seed = 1, dir = new_dir()))
  expect_true(all(fit$acceptance$rate > 0))
  expect_identical(nrow(fit$acceptance), 2L + 20L)
})

test_that("R-hat above 1.01 or bulk ESS below 400 gives a warning naming the parameters", {
  d <- poisson_example[poisson_example$cluster <= 10, ]
  w <- tryCatch(morvex_glmm(y ~ x1 + offset(log(t)), data = d, niter = 30, seed = 1,
                            dir = new_dir()), morvex_convergence = function(w) w)
  expect_s3_class(w, "morvex_convergence")
  expect_match(conditionMessage(w), "bulk effective sample size below 400 for \\(Intercept\\), x1")
  expect_identical(w$ess_bulk, c("(Intercept)", "x1"))
})

test_that("MCMC predictions under flat priors are within Monte Carlo error of the ML fit", {
  skip_if(!nzchar(Sys.getenv("MORVEX_VALIDATE")), "slow: set MORVEX_VALIDATE=1")
  skip_if_not_installed("ordinal")
  d <- cumlogit_example
  d$y <- factor(d$y, ordered = TRUE)
  flat <- list(mean = 0, invvar = 0)
  fit <- suppressWarnings(morvex_clmm(y ~ x1 + x2, data = d, niter = 4000, warmup = 500,
                                      chains = 2, cores = 2, seed = 1, prior_theta = flat,
                                      dir = new_dir()))
  ref <- ordinal::clm(y ~ x1 + x2, data = d)
  nd <- data.frame(x1 = c(-1.5, 0, 1.5), x2 = c(0, 1, 0))
  vals <- morvex:::predicted_draws(fit, nd, "integrate")
  S <- dim(vals)[2]
  post <- apply(vals, c(1, 3), mean)
  # Monte Carlo error of a posterior mean: sd / sqrt(ESS), the ESS from the
  # chains of the probability. The posterior mean of a probability and its
  # value at the ML estimates differ by about f'' var(eta) / 2, below twice
  # the posterior variance of the probability (|f''| <= 0.1, f' about 0.2).
  mcse <- apply(vals, c(1, 3), function(v) mcse_mean(matrix(v, ncol = 2)))
  psd <- apply(vals, c(1, 3), sd)
  expect_true(all(abs(post - predict(ref, newdata = nd, type = "prob")$fit) <= 4 * mcse + 2 * psd^2))
  p <- morvex_glmm(y ~ x1 + x2 + offset(log(t)), data = poisson_example, niter = 4000,
                   warmup = 500, chains = 2, cores = 2, seed = 1, prior_theta = flat,
                   dir = new_dir())
  g <- glm(y ~ x1 + x2 + offset(log(t)), family = poisson, data = poisson_example)
  nd$t <- c(1, 2, 0.5)
  vals <- morvex:::predicted_draws(p, nd, "integrate")
  mcse <- apply(vals, 1, function(v) mcse_mean(matrix(v, ncol = 2)))
  # exp(): posterior mean minus plug-in value about mu var(eta) / 2 = var(mu) / (2 mu).
  expect_true(all(abs(rowMeans(vals) - predict(g, nd, type = "response")) <=
                    4 * mcse + apply(vals, 1, var) / rowMeans(vals)))
})
