# Statistical validity of G-spline random effects (re_dist = "gspline"):
# (1) on data with normal random intercepts, the adjusted intercepts and the
#     variance implied by the mixture agree with the normal fit and with a peer
#     (ordinal::clmm, lme4::glmer) within Monte Carlo error;
# (2) on data with a bimodal random intercept, the posterior mean density of
#     the random intercepts recovers both modes: its L1 distance to the true
#     density is well below that of the normal fit.
# The quick check runs in the ordinary suite; the full ones with
# MORVEX_VALIDATE=1 (`make validate`).

# Kept draws of a chain of burn + niter iterations of `fitter` on model
# `model` ("cumlogit" with thresholds and slopes x1, x2; "poisson" with an
# intercept and slopes), random intercepts of distribution re.
gs_validity_fit <- function(model, dat, re, niter, burn, seed) {
  dir <- tempfile("mvxval")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  set.seed(seed)
  XRE <- cbind("(Intercept)" = rep(1, nrow(dat)))
  fit <- NULL
  capture.output(fit <- if (model == "cumlogit")
    mcmc_cumlogit(dat$y, cluster = dat$cluster, X = cbind(x1 = dat$x1, x2 = dat$x2), XRE = XRE,
                  re_dist = re, niter = burn + niter, nwrite = 500, dir = dir)
  else
    mcmc_poisson(dat$y, offset = dat$offset, cluster = dat$cluster,
                 X = cbind("(Intercept)" = 1, x1 = dat$x1, x2 = dat$x2), XRE = XRE,
                 re_dist = re, niter = burn + niter, nwrite = 500, dir = dir))
  s <- read_samples(dir)
  kept <- -seq_len(burn)
  slopes <- s$betaF[kept, c("x1", "x2"), drop = FALSE]
  if (re == "gspline") {
    intercepts <- s$betaRadj[kept, , drop = FALSE]
    v <- s$varRadj[kept, 1]
  } else {
    intercepts <- s$betaF[kept, setdiff(colnames(s$betaF), c("x1", "x2")), drop = FALSE]
    v <- s$varR[kept, 1]
  }
  grid <- seq(-5, 5, length.out = 401)
  dens <- if (re == "gspline") gspline_re_density(fit, grid = grid, skip = burn, probs = numeric(0))$mean
          else rowMeans(vapply(v, function(vv) dnorm(grid, 0, sqrt(vv)), grid))
  list(draws = cbind(intercepts, slopes, var = v), grid = grid, density = dens)
}

mc_summary <- function(draws) {
  list(mean = colMeans(draws), sd = apply(draws, 2, sd),
       mcse = apply(draws, 2, sd) / sqrt(coda::effectiveSize(draws)))
}

l1_distance <- function(f, grid, truth) sum(abs(f - truth(grid))) * diff(grid[1:2])

simulate_bimodal <- function(model, seed, N = 200, ni = 10) {
  set.seed(seed)
  n <- N * ni
  cluster <- rep(seq_len(N), each = ni)
  x1 <- rnorm(n)
  x2 <- rbinom(n, 1, 0.5)
  b <- ifelse(rbinom(N, 1, 0.5) == 1, 1.5, -1.5) + 0.5 * rnorm(N)
  if (model == "cumlogit") {
    eta <- 0.8 * x1 - 0.5 * x2 + b[cluster]
    pgt <- vapply(c(1, 0, -1.5), function(t) plogis(t + eta), numeric(n))
    data.frame(cluster = cluster, y = as.integer(rowSums(runif(n) < pgt)), x1 = x1, x2 = x2)
  } else {
    # counts with a small mean, whose random intercepts a mixture of sd 0.5
    # separates from one of sd 1.58 only through many clusters
    b <- b / 2
    offset <- log(runif(n, 0.5, 2))
    y <- rpois(n, exp(offset + 0.5 + 0.3 * x1 - 0.4 * x2 + b[cluster]))
    data.frame(cluster = cluster, y = y, x1 = x1, x2 = x2, offset = offset)
  }
}

bimodal_truth <- function(scale) {
  function(x) (0.5 * dnorm(x, -1.5 * scale, 0.5 * scale) + 0.5 * dnorm(x, 1.5 * scale, 0.5 * scale))
}

test_that("bimodal random intercepts (quick): the G-spline density is far closer to the truth than the normal one", {
  skip_if_not_installed("coda")
  dat <- morvex::cumlogit_bimodal
  g <- gs_validity_fit("cumlogit", dat, "gspline", niter = 2000, burn = 1000, seed = 3)
  nfit <- gs_validity_fit("cumlogit", dat, "normal", niter = 2000, burn = 1000, seed = 3)
  # the true density centred at the sample mean of the drawn intercepts
  b <- unique(dat[, c("cluster", "b_true")])$b_true
  truth <- function(x) bimodal_truth(1)(x + mean(b))
  l1g <- l1_distance(g$density, g$grid, truth)
  l1n <- l1_distance(nfit$density, nfit$grid, truth)
  expect_lt(l1g, 0.6 * l1n, label = sprintf("L1 G-spline %.3f vs normal %.3f", l1g, l1n))
  # and both modes: the density dips between them
  at <- function(x) g$density[which.min(abs(g$grid - x))]
  expect_lt(at(0), 0.5 * min(at(-1.5), at(1.5)))
})

# The G-spline's scale and the spread of its mixture are weakly identified:
# along one chain lambda wanders between about 15 and 400 and the mixture
# variance between 3 and 12 (medians of 2000-iteration stretches, cumulative
# logit), so the mean density of one chain of 2000 kept iterations misses the
# bound now and then (L1 ratio to the normal fit 0.23-0.50 in 22 of 24 seeds,
# 0.76 and 0.92 in two). The density pooled over 4 chains averages that
# wandering out: 0.34-0.48 (cumulative logit) and 0.22-0.29 (Poisson) over 6
# sets of 4 seeds, against the bound 0.7 that a unimodal fit cannot meet.
test_that("bimodal random intercepts (full): both families", {
  slow_validation()
  skip_if_not_installed("coda")
  for (model in c("cumlogit", "poisson")) {
    dat <- simulate_bimodal(model, seed = 41)
    scale <- if (model == "cumlogit") 1 else 0.5
    chains <- run_replicates(4, function(r)
      gs_validity_fit(model, dat, "gspline", niter = 2000, burn = 1000, seed = 4 + r)$density,
      seed = NULL)
    nfit <- gs_validity_fit(model, dat, "normal", niter = 4000, burn = 1000, seed = 5)
    truth <- bimodal_truth(scale)
    l1g <- l1_distance(rowMeans(do.call(cbind, chains)), nfit$grid, truth)
    l1n <- l1_distance(nfit$density, nfit$grid, truth)
    expect_lt(l1g, 0.7 * l1n, label = sprintf("%s: L1 G-spline %.3f vs normal %.3f", model, l1g, l1n))
  }
})

test_that("normal random intercepts (full): the G-spline fit agrees with the normal fit and the peers", {
  slow_validation()
  skip_if_not_installed("coda")
  skip_if_not_installed("ordinal")
  skip_if_not_installed("lme4")
  cl <- morvex::cumlogit_example
  po <- morvex::poisson_example
  po$offset <- log(po$t)
  peer <- list(
    cumlogit = local({
      cl$yf <- factor(cl$y, ordered = TRUE)
      f <- ordinal::clmm(yf ~ x1 + x2 + (1 | cluster), data = transform(cl, cluster = factor(cluster)))
      cf <- coef(f)
      c(-cf[1:3], cf[c("x1", "x2")], as.numeric(ordinal::VarCorr(f)[[1]]))
    }),
    poisson = local({
      f <- lme4::glmer(y ~ x1 + x2 + (1 | cluster), offset = offset, data = po, family = poisson)
      c(lme4::fixef(f), as.numeric(lme4::VarCorr(f)$cluster))
    }))
  for (model in c("cumlogit", "poisson")) {
    dat <- if (model == "cumlogit") cl else po
    g <- mc_summary(gs_validity_fit(model, dat, "gspline", niter = 6000, burn = 1000, seed = 9)$draws)
    nfit <- mc_summary(gs_validity_fit(model, dat, "normal", niter = 6000, burn = 1000, seed = 9)$draws)
    # same parameters, two samplers: their means differ by little more than
    # their Monte Carlo errors (plus what the mixture's flexibility moves)
    gap <- abs(g$mean - nfit$mean)
    expect_true(all(gap < 4 * sqrt(g$mcse^2 + nfit$mcse^2) + 0.25 * g$sd),
                label = sprintf("%s: G-spline %s vs normal %s", model, toString(signif(g$mean, 3)),
                                toString(signif(nfit$mean, 3))))
    pe <- unname(peer[[model]])
    expect_true(all(abs(g$mean - pe) < pmax(0.1, g$sd) + 3 * g$mcse),
                label = sprintf("%s: G-spline %s vs peer %s", model, toString(signif(g$mean, 3)),
                                toString(signif(pe, 3))))
  }
})

test_that("bimodal random intercepts with a random slope (full): the bivariate G-spline's intercept margin", {
  slow_validation()
  skip_if_not_installed("coda")
  for (model in c("cumlogit", "poisson")) {
    dat <- simulate_bimodal(model, seed = 43)
    scale <- if (model == "cumlogit") 1 else 0.5
    # a random slope of x1 with sd 0.3, independent of the intercepts
    set.seed(44)
    slope <- rnorm(200, 0, 0.3)[dat$cluster]
    # the responses drawn again with the slope added (covariates kept)
    if (model == "cumlogit") {
      set.seed(45)
      b <- ifelse(rbinom(200, 1, 0.5) == 1, 1.5, -1.5) + 0.5 * rnorm(200)
      eta <- 0.8 * dat$x1 - 0.5 * dat$x2 + b[dat$cluster] + slope * dat$x1
      pgt <- vapply(c(1, 0, -1.5), function(t) plogis(t + eta), numeric(nrow(dat)))
      dat$y <- as.integer(rowSums(runif(nrow(dat)) < pgt))
    } else {
      set.seed(45)
      b <- (ifelse(rbinom(200, 1, 0.5) == 1, 1.5, -1.5) + 0.5 * rnorm(200)) / 2
      dat$y <- rpois(nrow(dat), exp(dat$offset + 0.5 + 0.3 * dat$x1 - 0.4 * dat$x2 +
                                      b[dat$cluster] + slope * dat$x1))
    }
    fits <- lapply(c("gspline", "normal"), function(re) {
      dir <- tempfile("mvxval")
      dir.create(dir)
      on.exit(unlink(dir, recursive = TRUE))
      set.seed(6)
      XRE <- cbind("(Intercept)" = rep(1, nrow(dat)), x1 = dat$x1)
      gsp <- list(K = c(10L, 6L), delta = c(0.4, 0.6), order = 2L)
      fit <- NULL
      capture.output(fit <- if (model == "cumlogit")
        mcmc_cumlogit(dat$y, cluster = dat$cluster, X = cbind(x1 = dat$x1, x2 = dat$x2), XRE = XRE,
                      re_dist = re, gspline = if (re == "gspline") gsp,
                      prior_re_invvar = if (re == "normal") list(type = "wishart", df = 3, inv_scale = diag(2))
                                        else list(type = "sduniform", upper = 100),
                      niter = 4000, nwrite = 500, dir = dir)
      else
        mcmc_poisson(dat$y, offset = dat$offset, cluster = dat$cluster,
                     X = cbind("(Intercept)" = 1, x1 = dat$x1, x2 = dat$x2), XRE = XRE,
                     re_dist = re, gspline = if (re == "gspline") gsp,
                     prior_re_invvar = if (re == "normal") list(type = "wishart", df = 3, inv_scale = diag(2))
                                       else list(type = "sduniform", upper = 100),
                     niter = 4000, nwrite = 500, dir = dir))
      grid <- seq(-5, 5, length.out = 201) * scale
      if (re == "gspline")
        gspline_re_density(fit, grid = list(grid, seq(-1, 1, length.out = 21)), skip = 1000,
                           probs = numeric(0))$margins[[1]]$mean
      else {
        v <- read_samples(dir, "varR")$varR[-(1:1000), 1]
        rowMeans(vapply(v, function(vv) dnorm(grid, 0, sqrt(vv)), grid))
      }
    })
    grid <- seq(-5, 5, length.out = 201) * scale
    l1 <- vapply(fits, l1_distance, 0, grid = grid, truth = bimodal_truth(scale))
    expect_lt(l1[1], 0.7 * l1[2], label = sprintf("%s, bivariate: L1 of the intercept margin, G-spline %.3f vs normal %.3f",
                                                   model, l1[1], l1[2]))
  }
})
