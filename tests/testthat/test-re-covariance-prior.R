# The default prior of normal random effects with two or more coefficients:
# a Wishart prior of their inverse covariance with d + 1 degrees of freedom
# and an inverse scale from the spread of each covariate, which estimates
# the correlations; one coefficient and G-spline random effects keep uniform
# standard deviations. A prior that fixes a moment keeps it out of the
# summary, and chains keep the prior they were started with.

# (1 + x | g) Poisson data with SDs 0.5 and 0.4 and correlation 0.6.
cor_data <- function(seed = 2, G = 60, m = 12) {
  set.seed(seed)
  g <- rep(seq_len(G), each = m)
  x <- rnorm(G * m)
  S <- matrix(c(0.25, 0.12, 0.12, 0.16), 2)
  b <- matrix(rnorm(2 * G), G) %*% chol(S)
  y <- rpois(G * m, exp(0.3 + 0.5 * x + b[g, 1] + b[g, 2] * x))
  data.frame(y = y, x = x, g = g)
}

quiet_fit <- function(expr) suppressWarnings(expr)

test_that("the default for d >= 2 coefficients is Wishart(d + 1) with inverse scale log(2) / (2 s^2)", {
  d <- cor_data(G = 10, m = 4)
  d$v <- d$x^2
  s_x <- signif(sd(d$x), 6)
  po <- quiet_fit(mcmc_poisson(d$y, cluster = d$g, X = cbind(1, d$x), XRE = cbind(1, d$x),
                               niter = 2, dir = new_dir()))
  expect_identical(po$prior_re_invvar,
                   list(type = "wishart", df = 3, inv_scale = diag(log(2) / (2 * c(1, s_x)^2))))
  # Cumulative logit: the logit-specific coefficients of VRE (per logit), then XRE.
  y <- findInterval(d$x + rlogis(nrow(d)), c(-1, 0, 1))
  cl <- quiet_fit(mcmc_cumlogit(y, cluster = d$g, X = cbind(d$x), VRE = cbind(v = d$v),
                                XRE = cbind(1, d$x), hier_center = TRUE, niter = 2,
                                dir = new_dir()))
  s <- c(rep(signif(sd(d$v), 6), 3), 1, s_x)
  expect_identical(cl$prior_re_invvar, list(type = "wishart", df = 6, inv_scale = diag(log(2) / (2 * s^2))))
  # The run record holds it, so resume() continues under it.
  expect_identical(readRDS(file.path(po$dir, "morvex-run.rds"))$args$prior_re_invvar, po$prior_re_invvar)
})

test_that("the default prior implies uniform correlations and P(sd_j <= t) = exp(-c_j / (2 t^2))", {
  d <- cor_data(G = 10, m = 4)
  d$x <- 2.5 * d$x
  pr <- quiet_fit(mcmc_poisson(d$y, cluster = d$g, X = cbind(1, d$x), XRE = cbind(1, d$x),
                               niter = 1, dir = new_dir()))$prior_re_invvar
  set.seed(1)
  n <- 20000
  W <- r_wishart(n, df = pr$df, inv_scale = pr$inv_scale)$W
  q11 <- W[1, 1, ]; q22 <- W[2, 2, ]; q12 <- W[1, 2, ]
  det <- q11 * q22 - q12^2
  sds <- cbind(sqrt(q22 / det), sqrt(q11 / det))
  rho <- -q12 / sqrt(q11 * q22)
  # Dvoretzky-Kiefer-Wolfowitz bound at p = 0.001
  eps <- sqrt(log(2 / 0.001) / (2 * n))
  gap <- function(v, cdf) { v <- sort(v); max(abs(seq_along(v) / n - cdf(v)), abs((seq_along(v) - 1) / n - cdf(v))) }
  c_j <- diag(pr$inv_scale)
  for (j in 1:2)
    expect_lt(gap(sds[, j], function(t) exp(-c_j[j] / (2 * t^2))), eps)
  expect_lt(gap(rho, function(r) (r + 1) / 2), eps)
  # so the median of sd_j is 0.5 / s_j: 0.5 for the intercept, 0.5 / sd(x) for the slope
  expect_equal(sqrt(c_j / (2 * log(2))), 0.5 / c(1, signif(sd(d$x), 6)))
})

test_that("one random coefficient and G-spline random effects keep uniform standard deviations", {
  d <- cor_data(G = 10, m = 4)
  old <- list(type = "sduniform", upper = 100)
  runs <- list(
    list(XRE = matrix(1, nrow(d), 1), re_dist = "normal"),
    list(XRE = cbind(1, d$x), re_dist = "gspline"))
  for (r in runs) {
    one <- new_dir(); two <- new_dir()
    set.seed(3)
    a <- quiet_fit(mcmc_poisson(d$y, cluster = d$g, X = cbind(1, d$x), XRE = r$XRE,
                                re_dist = r$re_dist, niter = 20, dir = one))
    set.seed(3)
    quiet_fit(mcmc_poisson(d$y, cluster = d$g, X = cbind(1, d$x), XRE = r$XRE, re_dist = r$re_dist,
                           prior_re_invvar = old, niter = 20, dir = two))
    expect_identical(a$prior_re_invvar, old)
    expect_identical(file_texts(one), file_texts(two))
  }
  # "sduniform" by name takes the same upper limit
  one <- new_dir(); two <- new_dir()
  set.seed(3)
  quiet_fit(mcmc_poisson(d$y, cluster = d$g, X = cbind(1, d$x), XRE = cbind(1, d$x), niter = 10,
                         prior_re_invvar = list(type = "sduniform"), dir = one))
  set.seed(3)
  quiet_fit(mcmc_poisson(d$y, cluster = d$g, X = cbind(1, d$x), XRE = cbind(1, d$x), niter = 10,
                         prior_re_invvar = old, dir = two))
  expect_identical(file_texts(one), file_texts(two))
})

test_that("the default estimates the correlation of (1 + x | g) as lme4::glmer does", {
  skip_if_not_installed("lme4")
  d <- cor_data()
  fit <- quiet_fit(morvex_glmm(y ~ x + (1 + x | g), data = d, niter = 1500, seed = 3))
  tab <- fit$table
  gl <- lme4::glmer(y ~ x + (1 + x | g), data = d, family = stats::poisson)
  vc <- attr(lme4::VarCorr(gl)$g, "stddev")
  ref <- c("sd[(Intercept)|g]" = vc[[1]], "sd[x|g]" = vc[[2]],
           "cor[(Intercept),x|g]" = attr(lme4::VarCorr(gl)$g, "correlation")[2, 1])
  # posterior means within one posterior sd of the maximum-likelihood values
  expect_true(all(abs(tab[names(ref), "mean"] - ref) < tab[names(ref), "sd"]),
              info = paste(format(tab[names(ref), "mean"]), format(ref), collapse = "; "))
  expect_gt(tab["cor[(Intercept),x|g]", "2.5%"], 0)
  expect_false(any(grepl("fixed by the prior", capture.output(print(fit)))))
})

test_that("moments a prior fixes are no rows of the summary; print and summary name them", {
  d <- cor_data(G = 15, m = 6)
  un <- quiet_fit(morvex_glmm(y ~ x + (1 + x | g), data = d, niter = 40, seed = 1,
                              prior_re_invvar = list(type = "sduniform", upper = 100)))
  expect_identical(grep("\\|g\\]$", rownames(un$table), value = TRUE),
                   c("sd[(Intercept)|g]", "sd[x|g]"))
  line <- "  fixed by the prior (prior_re_invvar \"sduniform\"), not estimated: cor[(Intercept),x|g] = 0"
  expect_true(line %in% capture.output(print(un)))
  expect_true(line %in% capture.output(print(summary(un))))
  expect_false(any(grepl("^cor", colnames(coda::as.mcmc(un)))))
  fx <- quiet_fit(morvex_glmm(y ~ x + (1 + x | g), data = d, niter = 40, seed = 1,
                              prior_re_invvar = list(type = "fixed"),
                              init = list(re_invvar = diag(c(4, 16)))))
  expect_false(any(grepl("\\|g\\]$", rownames(fx$table))))
  expect_true(paste("  fixed by the prior (prior_re_invvar \"fixed\"), not estimated:",
                    "sd[(Intercept)|g] = 0.50, sd[x|g] = 0.25, cor[(Intercept),x|g] = 0.00") %in%
                capture.output(print(fx)))
})

test_that("chains keep the prior they started with: update(), resume() and init", {
  d <- cor_data(G = 15, m = 6)
  old <- list(type = "sduniform", upper = 100)
  # A chain started before the results recorded their prior (the default was
  # "sduniform" then): its state and result lack the entry.
  strip <- function(dir, res = NULL) {
    force(res)
    st <- readRDS(file.path(dir, "morvex-state.rds"))
    st$prior_re_invvar <- NULL
    saveRDS(st, file.path(dir, "morvex-state.rds"))
    res$prior_re_invvar <- NULL
    res
  }
  run <- function(dir, ...) quiet_fit(mcmc_poisson(d$y, cluster = d$g, X = cbind(1, d$x),
                                                   XRE = cbind(1, d$x), store_b = TRUE,
                                                   dir = dir, ...))
  ref <- new_dir()
  set.seed(5); run(ref, niter = 30, prior_re_invvar = old)
  a <- new_dir()
  set.seed(5); first <- strip(a, run(a, niter = 10, prior_re_invvar = old))
  second <- run(a, init = first, niter = 10)
  expect_identical(second$prior_re_invvar, old)
  quiet_fit(resume(a, niter = 10))
  expect_identical(file_texts(a), file_texts(ref))
  # A chain under the new default continues under it, wherever it goes on.
  b <- new_dir(); c2 <- new_dir()
  set.seed(5); run(b, niter = 30)
  set.seed(5); part <- run(c2, niter = 10)
  part <- run(c2, init = part, niter = 10)
  quiet_fit(resume(c2, niter = 10))
  expect_identical(file_texts(c2), file_texts(b))
  expect_error(run(new_dir(), init = part, niter = 5, prior_re_invvar = old),
               "is a chain run with different re_priors")

  # A formula fit of the old default: update() goes on under uniform SDs.
  f_ref <- quiet_fit(morvex_glmm(y ~ x + (1 + x | g), data = d, niter = 30, seed = 2,
                                 prior_re_invvar = old))
  f <- quiet_fit(morvex_glmm(y ~ x + (1 + x | g), data = d, niter = 10, seed = 2, prior_re_invvar = old))
  f$args$prior_re_invvar <- NULL
  f$chains[[1]] <- strip(f$dirs[1], f$chains[[1]])
  f <- quiet_fit(update(f, niter = 20))
  expect_identical(file_texts(f$dirs[1]), file_texts(f_ref$dirs[1]))
  expect_false(any(grepl("^cor", rownames(f$table))))
  # and a fit under the new default under its Wishart prior
  g_ref <- quiet_fit(morvex_glmm(y ~ x + (1 + x | g), data = d, niter = 30, seed = 2))
  g <- quiet_fit(update(quiet_fit(morvex_glmm(y ~ x + (1 + x | g), data = d, niter = 10, seed = 2)),
                        niter = 20))
  expect_identical(file_texts(g$dirs[1]), file_texts(g_ref$dirs[1]))
  expect_true("cor[(Intercept),x|g]" %in% rownames(g$table))
})
