# The ridge move (ridge_move of mcmc_poisson and mcmc_cumlogit): the fixed
# effects of columns that are a cluster-level value times a row of the
# random-effect design, moved against the random effects. Its defaults and
# refusals, the state it leaves behind, continuation, the plain sampler of the
# formula interface, and simulation-based calibration (quick here, full with
# MORVEX_VALIDATE=1).

# N clusters with a cluster-level covariate z and an observation-level x.
ridge_data <- function(N = 12L, seed = 3L) {
  set.seed(seed)
  ni <- rep(c(3L, 5L), length.out = N)
  cl <- rep(seq_len(N), ni)
  z <- rbinom(N, 1, 0.5)[cl]
  x <- round(rnorm(length(cl), 0, 0.7), 3)
  b <- rnorm(N, 0, 0.5)[cl]
  u <- runif(length(cl))
  list(ni = ni, cl = cl, n = length(cl), z = z, x = x,
       count = rpois(length(cl), exp(0.5 + 0.4 * z + 0.3 * x + b)),
       y = as.integer((u < plogis(0.6 + 0.8 * z + x + b)) + (u < plogis(-0.6 + 0.8 * z + x + b))))
}

# The design of each case: fixed columns, random-effect columns.
ridge_designs <- function(d) {
  one <- rep(1, d$n)
  list(
    poisson_int = list(family = "poisson", X = cbind(1, d$z, d$x), XRE = cbind(one)),
    poisson_slope = list(family = "poisson", X = cbind(1, d$z, d$x, d$z * d$x),
                         XRE = cbind(one, d$x)),
    cumlogit_int = list(family = "cumlogit", X = cbind(d$z, d$x), XRE = cbind(one)),
    cumlogit_slope = list(family = "cumlogit", X = cbind(d$z, d$x, d$z * d$x),
                          XRE = cbind(one, d$x)))
}

ridge_run <- function(d, cs, dir, niter, ...) {
  fun <- if (cs$family == "poisson") mcmc_poisson else mcmc_cumlogit
  y <- if (cs$family == "poisson") d$count else d$y
  capture.output(fit <- fun(y, ni = d$ni, X = cs$X, XRE = cs$XRE, re_dist = "normal",
                            prior_theta = list(mean = 0, invvar = 0.1), niter = niter,
                            nwrite = 7L, store_b = TRUE, prec = 15L, dir = dir, ...))
  fit
}

# Log-likelihood in plain R at coefficients beta (cumlogit: C thresholds
# first) and random effects b (nR x N).
ridge_loglik <- function(d, cs, beta, b) {
  eta_re <- rowSums(cs$XRE * t(b)[d$cl, , drop = FALSE])
  if (cs$family == "poisson")
    return(obs_loglik(d$count, drop(cs$X %*% beta) + eta_re))
  obs_loglik(d$y, drop(cs$X %*% beta[-(1:2)]) + eta_re, beta[1:2])
}

ridge_dirs <- function(k) {
  dirs <- replicate(k, tempfile("ridge"))
  for (x in dirs) dir.create(x)
  dirs
}

test_that("the stored log-likelihood is that of the stored draws, and the ridge moves", {
  d <- ridge_data()
  for (nm in names(ridge_designs(d))) {
    cs <- ridge_designs(d)[[nm]]
    dirs <- ridge_dirs(2)
    set.seed(21)
    fit <- ridge_run(d, cs, dirs[1], 30)
    expect_true(fit$settings$ridge_move, info = nm)
    s <- read_samples(dirs[1], c("loglik", "betaF", "b"))
    nR <- ncol(cs$XRE)
    ll <- vapply(seq_len(nrow(s$betaF)), function(t)
      ridge_loglik(d, cs, s$betaF[t, ], matrix(s$b[t, ], nR)), numeric(1))
    expect_equal(s$loglik[, 1], ll, tolerance = 1e-10, info = nm)
    # The coefficient of z moves at every sweep with the move, not without.
    jz <- if (cs$family == "poisson") 2L else 3L
    set.seed(21)
    ridge_run(d, cs, dirs[2], 30, ridge_move = FALSE)
    plain <- read_samples(dirs[2], "betaF")$betaF
    expect_identical(length(unique(s$betaF[, jz])), 30L, info = nm)
    expect_false(identical(plain, s$betaF), info = nm)
    unlink(dirs, recursive = TRUE)
  }
})

test_that("a chain with the ridge move continued in pieces writes the files of one run", {
  d <- ridge_data()
  for (cs in ridge_designs(d)[c("poisson_slope", "cumlogit_int")]) {
    dirs <- ridge_dirs(3)
    set.seed(31)
    ridge_run(d, cs, dirs[1], 20)
    set.seed(31)
    fit <- ridge_run(d, cs, dirs[2], 12)
    fit <- ridge_run(d, cs, dirs[2], 8, init = fit)
    expect_true(fit$settings$ridge_move)
    set.seed(31)
    ridge_run(d, cs, dirs[3], 9)
    y <- if (cs$family == "poisson") d$count else d$y
    capture.output(resume(dirs[3], niter = 11, y = y, ni = d$ni, X = cs$X, XRE = cs$XRE))
    files <- list.files(dirs[1], "\\.sim$")
    for (f in files) {
      expect_identical(readLines(file.path(dirs[2], f)), readLines(file.path(dirs[1], f)), info = f)
      expect_identical(readLines(file.path(dirs[3], f)), readLines(file.path(dirs[1], f)), info = f)
    }
    # A chain is not continued with another choice than its record's.
    expect_error(ridge_run(d, cs, dirs[2], 2, init = fit, ridge_move = FALSE), "ridge_move")
    unlink(dirs, recursive = TRUE)
  }
})

test_that("the ridge move is on by default under normal random effects only", {
  d <- ridge_data()
  cs <- ridge_designs(d)$poisson_int
  dir <- ridge_dirs(1)
  on.exit(unlink(dir, recursive = TRUE))
  # A plain chain records no move and continues plain.
  set.seed(4)
  fit <- ridge_run(d, cs, dir, 3, ridge_move = FALSE)
  expect_null(fit$settings$ridge_move)
  fit <- ridge_run(d, cs, dir, 3, init = fit)
  expect_null(fit$settings$ridge_move)
  fit <- suppressWarnings(ridge_run(d, utils::modifyList(cs, list(X = cbind(d$z, d$x))), dir, 3,
                                    overwrite = TRUE, hier_center = TRUE))
  expect_true(fit$settings$ridge_move)
  for (re in c("none", "gspline")) {
    args <- list(d$count, X = cs$X, XRE = if (re == "gspline") cs$XRE, ni = if (re == "gspline") d$ni,
                 re_dist = re, niter = 3, dir = dir, overwrite = TRUE)
    capture.output(fit <- suppressWarnings(do.call(mcmc_poisson, args)))
    expect_null(fit$settings$ridge_move)
    expect_error(do.call(mcmc_poisson, c(args, list(ridge_move = TRUE))),
                 sprintf("'ridge_move' needs normal random effects.*not \"%s\"", re))
  }
  expect_error(ridge_run(d, cs, dir, 3, ridge_move = NA), "TRUE or FALSE")
})

test_that("the formula interface takes sampler = \"plain\" and refuses the moves' arguments", {
  d <- ridge_data()
  df <- data.frame(y = d$count, z = d$z, x = d$x, g = factor(d$cl))
  dirs <- ridge_dirs(3)
  on.exit(unlink(dirs, recursive = TRUE))
  fit <- suppressWarnings(morvex_glmm(y ~ z + x + (1 | g), data = df, niter = 10, warmup = 5,
                                      seed = 2, dir = dirs[1], sampler = "plain",
                                      progress = FALSE))
  expect_null(read_run_record(dirs[1])$settings$ridge_move)
  fit <- suppressWarnings(update(fit, niter = 5))
  expect_null(read_run_record(dirs[1])$settings$ridge_move)
  fit2 <- suppressWarnings(morvex_glmm(y ~ z + x + (1 | g), data = df, niter = 15, warmup = 5,
                                       seed = 2, dir = dirs[2], progress = FALSE))
  expect_true(read_run_record(dirs[2])$settings$ridge_move)
  cases <- list(list(args = list(sampler = "fast"), msg = "'sampler' must be \"default\""),
                list(args = list(ridge_move = FALSE), msg = "sampler = \"plain\""),
                list(args = list(threshold_shift = TRUE), msg = "'threshold_shift'"))
  for (cs in cases) {
    expect_error(do.call(morvex_clmm, c(list(ordered(y) ~ z + (1 | g),
                                             data = transform(df, y = pmin(y, 2)),
                                             niter = 2, dir = dirs[3]), cs$args)), cs$msg)
    expect_length(list.files(dirs[3]), 0L)
  }
})

# ---- simulation-based calibration ----
#
# Each replicate draws the parameters from the prior and the data from the
# model, starts the chain at the drawn values (a posterior draw) and ranks the
# drawn value among L thinned draws of the sampler with the ridge move (and
# the family's other moves where they apply); the ranks are uniform exactly
# when the sampler leaves the posterior invariant.

ridge_sbc_one <- function(cs, d, L, thin) {
  nR <- ncol(cs$XRE)
  poisson <- cs$family == "poisson"
  repeat {
    theta <- if (poisson) rnorm(ncol(cs$X), 0, 0.7) else
      c(sort(rnorm(2, 0, 1), decreasing = TRUE), rnorm(ncol(cs$X), 0, 0.7))
    Q <- if (nR == 1L) matrix(1 / runif(1, 0, 1.5)^2) else rWishart(1, 4, diag(0.25, nR))[, , 1]
    mu <- if (isTRUE(cs$hier)) rnorm(nR) else double(nR)
    b <- t(matrix(rnorm(nR * length(d$ni)), ncol = nR) %*% chol(solve(Q))) + mu
    eta <- rowSums(cs$XRE * t(b)[d$cl, , drop = FALSE])
    lin <- drop(cs$X %*% if (poisson) theta else theta[-(1:2)]) + eta
    if (!is.null(y <- sbc_response(poisson, lin, theta, d$n))) break
  }
  dir <- tempfile("rsbc")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  fun <- if (poisson) mcmc_poisson else mcmc_cumlogit
  invvar <- if (nR == 1L) list(type = "sduniform", upper = 1.5) else
    list(type = "wishart", df = 4, inv_scale = diag(4, nR))
  capture.output(fun(y, ni = d$ni, X = cs$X, XRE = cs$XRE, re_dist = "normal",
                     ridge_move = TRUE, hier_center = isTRUE(cs$hier),
                     prior_re_mean = list(type = "normal", mean = 0, invvar = 1),
                     init = list(theta_fixed = theta, theta_re = b, re_mean = mu, re_invvar = Q),
                     prior_theta = list(mean = 0, invvar = if (poisson) 1 / 0.49 else
                       c(1, 1, rep(1 / 0.49, ncol(cs$X)))),
                     prior_re_invvar = invvar, niter = L, nthin = thin, nwrite = L,
                     store_b = TRUE, prec = 15L, dir = dir))
  out <- read_samples(dir, c("betaF", "varR", "b", if (isTRUE(cs$hier)) "betaR"))
  draws <- cbind(out$betaF, out$varR[, 1], out$b[, 1], if (isTRUE(cs$hier)) out$betaR[, 1])
  truth <- c(theta, solve(Q)[1, 1], b[1, 1], if (isTRUE(cs$hier)) mu[1])
  colSums(sweep(draws, 2, truth, "<"))
}

run_ridge_sbc <- function(reps, L, bins, thin, alpha = 0.001) {
  d <- ridge_data(N = 10L, seed = 20270103L)
  # under hierarchical centring the move is the Gibbs step given the mean
  designs <- c(ridge_designs(d), list(poisson_hier = list(
    family = "poisson", X = cbind(d$z, d$x), XRE = cbind(rep(1, d$n)), hier = TRUE)))
  ranks <- lapply(seq_along(designs), function(k)
    do.call(rbind, run_replicates(reps, function(r) ridge_sbc_one(designs[[k]], d, L, thin),
                                  seed = 9e6 + 1e4 * k)))
  expect_cases_calibrated(setNames(ranks, names(designs)), L, bins, alpha)
}

test_that("calibration with the ridge move: quick ranks are uniform (5 cases, 100 replicates)", {
  run_ridge_sbc(reps = 100, L = 4, bins = 5, thin = 10)
})

test_that("calibration with the ridge move: full rank uniformity (5 cases, 1000 replicates)", {
  slow_validation()
  run_ridge_sbc(reps = 1000, L = 19, bins = 20, thin = 10)
})
