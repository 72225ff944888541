# emmeans on the formula fits by MCMC: the grid's draws against the fit's
# own draws, and the cumulative-logit modes against emmeans on ordinal::clm.

# A factor of three levels cut from x1, in the data of a fit.
with_factor <- function(d) {
  d$f <- cut(d$x1, stats::quantile(d$x1, 0:3 / 3), include.lowest = TRUE,
             labels = c("a", "b", "c"))
  d
}

# Pooled draws of an emmGrid (one column per estimate) and of the fit.
grid_draws <- function(em) as.matrix(coda::as.mcmc(em, sep.chains = FALSE))
fit_matrix <- function(fit) do.call(rbind, lapply(coda::as.mcmc.list(fit), as.matrix))

test_that("emmeans contrasts and means are those of the posterior draws, for both models", {
  skip_if_not_installed("emmeans")
  skip_if_not_installed("coda")
  dc <- with_factor(cumlogit_example[cumlogit_example$cluster <= 30, ])
  dc$y <- factor(dc$y, ordered = TRUE)
  dp <- with_factor(poisson_example[poisson_example$cluster <= 30, ])
  fits <- list(
    cumlogit = suppressWarnings(morvex_clmm(y ~ f + x2 + (1 | cluster), data = dc, niter = 300,
                                            chains = 2, seed = 1)),
    poisson = suppressWarnings(morvex_glmm(y ~ f + x2 + offset(log(t)) + (1 | cluster),
                                           data = dp, niter = 300, chains = 2, seed = 2)))
  # The level means at x2 averaged over its two values (emmeans keeps a
  # covariate with two values as levels), the random effects at zero.
  base <- list(
    cumlogit = function(B) rowMeans(B[, grep("^\\(Intercept\\)", colnames(B))]) + B[, "x2"] / 2,
    poisson = function(B) B[, "(Intercept)"] + B[, "x2"] / 2 + mean(log(dp$t)))
  for (model in names(fits)) {
    fit <- fits[[model]]
    B <- fit_matrix(fit)
    means <- base[[model]](B) + cbind(a = 0, b = B[, "fb"], c = B[, "fc"])
    hand <- cbind(means[, "a"] - means[, "b"], means[, "a"] - means[, "c"],
                  means[, "b"] - means[, "c"])
    em <- emmeans::emmeans(fit, ~ f)
    pr <- pairs(em)
    expect_close(grid_draws(em), means, rel = 1e-10, abs = 1e-12, info = model)
    expect_close(grid_draws(pr), hand, rel = 1e-10, abs = 1e-12, info = model)
    # The summary: posterior median and the HPD interval of the draws.
    s <- summary(pr)
    expect_close(s$estimate, apply(hand, 2, stats::median), info = model)
    hpd <- coda::HPDinterval(coda::as.mcmc(hand))
    expect_close(cbind(s$lower.HPD, s$upper.HPD), unname(hpd), info = model)
    # One chain of the grid per chain of the fit.
    expect_length(coda::as.mcmc(pr), 2L)
  }
  # Rates: emmeans back-transforms every draw, then takes the median and the
  # HPD interval of the rates (not exp() of those of the linear predictor).
  sr <- summary(emmeans::emmeans(fits$poisson, ~ f), type = "response")
  lin <- grid_draws(emmeans::emmeans(fits$poisson, ~ f))
  expect_close(sr$rate, apply(exp(lin), 2, stats::median))
  expect_close(cbind(sr$lower.HPD, sr$upper.HPD), unname(coda::HPDinterval(coda::as.mcmc(exp(lin)))))
  # offset = 0 gives the rate per unit of exposure.
  expect_close(grid_draws(emmeans::emmeans(fits$poisson, ~ f, offset = 0)),
               lin - mean(log(dp$t)), rel = 1e-10, abs = 1e-12)
})

test_that("the cumulative-logit modes agree with emmeans on ordinal::clm", {
  skip_if_not_installed("emmeans")
  skip_if_not_installed("ordinal")
  skip_if_not_installed("coda")
  d <- with_factor(cumlogit_example)
  d$y <- factor(d$y, ordered = TRUE)
  fit <- suppressWarnings(morvex_clmm(y ~ f + x2, data = d, niter = 1000, chains = 2, seed = 3))
  ref <- ordinal::clm(y ~ f + x2, data = d)
  # Each case: the emmeans call, its estimate column, and the sign that
  # turns clm's value into morvex's (clm's linear predictor is for P(Y <= c)).
  cases <- list(
    list(form = ~ f, mode = "latent", pairs = TRUE, col = "estimate", sign = 1),
    list(form = ~ f, mode = "latent", pairs = FALSE, col = "emmean", sign = 1),
    list(form = ~ f | cut, mode = "linear.predictor", pairs = FALSE, col = "emmean", sign = -1),
    list(form = ~ y | f, mode = "prob", pairs = FALSE, col = "prob", sign = 1),
    list(form = ~ f | cut, mode = "cum.prob", pairs = FALSE, col = "cumprob", sign = 1),
    list(form = ~ f, mode = "mean.class", pairs = FALSE, col = "mean.class", sign = 1))
  for (cs in cases) {
    grids <- lapply(list(ours = fit, clm = ref), function(m) {
      em <- emmeans::emmeans(m, cs$form, mode = cs$mode)
      if (cs$pairs) pairs(em) else em
    })
    ours <- summary(grids$ours)
    theirs <- summary(grids$clm)
    sds <- apply(grid_draws(grids$ours), 2, stats::sd)
    info <- paste(cs$mode, deparse1(cs$form))
    expect_identical(nrow(ours), nrow(theirs), info = info)
    est <- ours[[if (cs$col == "cumprob") "cum.prob" else cs$col]]
    expect_close(est, cs$sign * theirs[[cs$col]], rel = 0, abs = 0.25 * sds, info = info)
  }
  # Logit-specific effects: the blocks of coefficients per threshold.
  fit <- suppressWarnings(morvex_clmm(y ~ f, nominal = ~ x2, data = d, niter = 1000, chains = 2,
                                      seed = 5))
  ref <- ordinal::clm(y ~ f, nominal = ~ x2, data = d)
  for (cs in list(list(mode = "linear.predictor", col = "emmean", sign = -1),
                  list(mode = "cum.prob", col = "cumprob", sign = 1))) {
    ours <- emmeans::emmeans(fit, ~ x2 | cut, mode = cs$mode)
    theirs <- summary(emmeans::emmeans(ref, ~ x2 | cut, mode = cs$mode))
    sds <- apply(grid_draws(ours), 2, stats::sd)
    expect_close(summary(ours)[[sub("cumprob", "cum.prob", cs$col)]], cs$sign * theirs[[cs$col]],
                 rel = 0, abs = 0.25 * sds, info = cs$mode)
  }
})

test_that("with hier_center the random effects' mean enters the grid", {
  skip_if_not_installed("emmeans")
  skip_if_not_installed("coda")
  d <- with_factor(poisson_example[poisson_example$cluster <= 30, ])
  fit <- suppressWarnings(morvex_glmm(y ~ f + offset(log(t)) + (1 + x2 | cluster), data = d,
                                      niter = 200, seed = 4, hier_center = TRUE))
  B <- fit_matrix(fit)
  # x2 comes into the grid with the random slope, at its two values.
  mu <- B[, "(Intercept)"] + B[, "mean[(Intercept)|cluster]"] + B[, "mean[x2|cluster]"] / 2 +
    mean(log(d$t))
  expect_close(grid_draws(emmeans::emmeans(fit, ~ f)),
               mu + cbind(0, B[, "fb"], B[, "fc"]), rel = 1e-10, abs = 1e-12)
})

test_that("a G-spline fit's grid takes the adjusted location of the coefficients the mixture shifts", {
  skip_if_not_installed("emmeans")
  skip_if_not_installed("coda")
  d <- with_factor(poisson_example[poisson_example$cluster <= 30, ])
  fit <- suppressWarnings(morvex_glmm(y ~ f + x2 + offset(log(t)) + (1 + x2 | cluster), data = d,
                                      re = "gspline", niter = 100, chains = 2, seed = 6))
  B <- fit_matrix(fit)
  # the intercept and the slope of x2 (at its two values) at their adjusted
  # location, the other coefficients as sampled
  mu <- B[, "adj:(Intercept)"] + B[, "adj:x2"] / 2 + mean(log(d$t)) + cbind(0, B[, "fb"], B[, "fc"])
  em <- emmeans::emmeans(fit, ~ f)
  expect_close(grid_draws(em), mu, rel = 1e-10, abs = 1e-12)
  expect_close(grid_draws(pairs(em)),
               cbind(-B[, "fb"], -B[, "fc"], B[, "fb"] - B[, "fc"]), rel = 1e-10, abs = 1e-12)
  expect_close(grid_draws(pairs(emmeans::emmeans(fit, ~ x2))), -B[, "adj:x2"], rel = 1e-10,
               abs = 1e-12)
})

test_that("rescale = c(a, b) of the latent mode gives a + b times the latent draws", {
  skip_if_not_installed("emmeans")
  skip_if_not_installed("coda")
  d <- with_factor(cumlogit_example[cumlogit_example$cluster <= 30, ])
  d$y <- factor(d$y, ordered = TRUE)
  # nominal effects; the random effects' mean in the grid (hier_center)
  fits <- list(
    nominal = suppressWarnings(morvex_clmm(y ~ f, nominal = ~ x2, data = d, niter = 100, seed = 7)),
    centred = suppressWarnings(morvex_clmm(y ~ f + (0 + x2 | cluster), data = d, niter = 100,
                                           seed = 7, hier_center = TRUE)))
  for (fit in fits) {
    latent <- grid_draws(emmeans::emmeans(fit, ~ f))
    scaled <- emmeans::emmeans(fit, ~ f, mode = "latent", rescale = c(2, -3))
    expect_close(grid_draws(scaled), 2 - 3 * latent, rel = 1e-10, abs = 1e-12)
    expect_close(grid_draws(pairs(scaled)), -3 * grid_draws(pairs(emmeans::emmeans(fit, ~ f))),
                 rel = 1e-10, abs = 1e-12)
  }
  for (bad in list(c(1, 0), 1, c(0, NA), "a"))
    expect_error(emmeans::emmeans(fit, ~ f, rescale = bad), "'rescale' must be two finite numbers")
})

test_that("the maximum-likelihood fits' grids are those of emmeans on ordinal::clm and glm", {
  skip_if_not_installed("emmeans")
  skip_if_not_installed("ordinal")
  d <- with_factor(cumlogit_example)
  d$y <- factor(d$y, ordered = TRUE)
  dp <- with_factor(poisson_example)
  fits <- list(
    clm = list(ours = morvex_clm(y ~ f + x2, data = d), ref = ordinal::clm(y ~ f + x2, data = d)),
    nominal = list(ours = morvex_clm(y ~ f, nominal = ~ x2, data = d),
                   ref = ordinal::clm(y ~ f, nominal = ~ x2, data = d)),
    glm = list(ours = morvex_glm(y ~ f + x2 + offset(log(t)), data = dp),
               ref = stats::glm(y ~ f + x2 + offset(log(t)), family = poisson, data = dp,
                                control = stats::glm.control(epsilon = 1e-12))))
  # Each case: the fits, the emmeans arguments, pairs() or not, the estimate
  # columns of ours and theirs and the sign that turns theirs into ours
  # (clm's linear predictor is for P(Y <= c)).
  cases <- list(
    list(fits = "clm", args = list(~ f), pairs = TRUE, col = c("estimate", "estimate"), sign = 1),
    list(fits = "clm", args = list(~ f, rescale = c(2, 3)), pairs = FALSE,
         col = c("emmean", "emmean"), sign = 1),
    list(fits = "clm", args = list(~ f | cut, mode = "linear.predictor"), pairs = FALSE,
         col = c("emmean", "emmean"), sign = -1),
    list(fits = "clm", args = list(~ y | f, mode = "prob"), pairs = FALSE,
         col = c("prob", "prob"), sign = 1),
    list(fits = "clm", args = list(~ f | cut, mode = "cum.prob"), pairs = FALSE,
         col = c("cum.prob", "cumprob"), sign = 1),
    list(fits = "clm", args = list(~ f, mode = "mean.class"), pairs = FALSE,
         col = c("mean.class", "mean.class"), sign = 1),
    list(fits = "nominal", args = list(~ x2 | cut, mode = "exc.prob"), pairs = FALSE,
         col = c("exc.prob", "exc.prob"), sign = 1),
    list(fits = "glm", args = list(~ f), pairs = TRUE, col = c("estimate", "estimate"), sign = 1),
    list(fits = "glm", args = list(~ f, type = "response"), pairs = FALSE,
         col = c("rate", "rate"), sign = 1),
    list(fits = "glm", args = list(~ f, offset = 0), pairs = FALSE,
         col = c("emmean", "emmean"), sign = 1))
  for (cs in cases) {
    s <- lapply(fits[[cs$fits]], function(m) {
      em <- do.call(emmeans::emmeans, c(list(m), cs$args))
      summary(if (cs$pairs) pairs(em) else em)
    })
    info <- paste(cs$fits, deparse1(cs$args))
    expect_identical(nrow(s$ours), nrow(s$ref), info = info)
    expect_close(s$ours[[cs$col[1]]], cs$sign * s$ref[[cs$col[2]]], rel = 1e-6, abs = 1e-8,
                 info = info)
    expect_close(s$ours$SE, s$ref$SE, rel = 1e-6, abs = 1e-8, info = info)
  }
})
