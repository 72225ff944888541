# Simulation-based calibration (Talts et al. 2018) of a G-spline random
# intercept, both families. The difference priors of order 1 to 3 are improper,
# so the G-spline here has order 0: the log-weights other than the reference
# are independent N(0, 1/lambda), with lambda fixed or under a gamma prior.
# Every other block has a proper prior too, so parameters and data can be drawn
# from the joint distribution; the chain started at the drawn values is then
# stationary from its first sweep, and the ranks of the drawn values among the
# thinned posterior draws are uniform exactly when the sampler leaves the
# posterior invariant.
# A quick version runs in the ordinary suite; the full one with
# MORVEX_VALIDATE=1 (`make validate`).
# With `moves` the random intercepts have mean 0 (no hierarchical centring),
# the fixed part carries the intercept, and the samplers add their location
# and scale moves of the G-spline random intercept.

gs_sbc_design <- function(seed = 20261223) {
  set.seed(seed)
  ni <- rep(5L, 30)
  n <- sum(ni)
  list(ni = ni, n = n, N = length(ni), cluster = rep(seq_along(ni), ni), x2 = rbinom(n, 1, 0.5),
       offset = log(runif(n, 0.5, 2)))
}

GS_SBC_DESIGN <- gs_sbc_design()

# Seven knots, reference at knot 0. The gamma prior the sampler's smoothing
# update is exact for has shape `shape` + 1/2 (the settings' shape is `shape`).
GS_SBC_PRIOR <- list(knots = 0.6 * (-3:3), sigma = 0.4, reference = 0L,
                     lambda_fixed = 2, lambda_shape = 4.5, lambda_rate = 2.5,
                     theta_invvar = 1, mu_invvar = 4, sd_upper = 1.5,
                     tau_shape = 4, tau_rate = 4)

gs_sbc_settings <- function(lambda, spread = FALSE, location = FALSE) {
  pr <- GS_SBC_PRIOR
  list(knots = pr$knots, sigma = pr$sigma, order = 0L, ident = "reference",
       reference = pr$reference,
       lambda = if (lambda == "fixed") list(prior = "fixed")
                else list(prior = "gamma", shape = pr$lambda_shape, rate = pr$lambda_rate),
       spread_move = spread, location_move = location)
}

# One draw of the G-spline random intercepts and their hyperparameters from the
# prior. Under the reference constraint the reference log-weight is 0 and not a
# parameter; the others are drawn independently given lambda: exactly the
# prior the sampler updates (it skips the reference), so no centring is applied.
gs_sbc_re <- function(lambda, N, moves = FALSE, tau_prior = "sduniform") {
  pr <- GS_SBC_PRIOR
  L <- length(pr$knots)
  lam <- if (lambda == "fixed") pr$lambda_fixed else rgamma(1, pr$lambda_shape + 0.5, pr$lambda_rate)
  a <- rnorm(L, 0, 1 / sqrt(lam))
  a[pr$reference + (L + 1) / 2] <- 0
  w <- exp(a) / sum(exp(a))
  tau <- if (tau_prior == "gamma") rgamma(1, pr$tau_shape, pr$tau_rate)
         else 1 / runif(1, 0, pr$sd_upper)^2
  mu <- if (moves) 0 else rnorm(1, 0, 1 / sqrt(pr$mu_invvar))
  r <- sample.int(L, N, replace = TRUE, prob = w)
  b <- mu + (pr$knots[r] + pr$sigma * rnorm(N)) / sqrt(tau)
  m <- sum(w * pr$knots)
  list(lambda = lam, a = a, tau = tau, mu = mu, alloc = r - (L + 1L) / 2L, b = b,
       adj = c(mu + m / sqrt(tau), (pr$sigma^2 + sum(w * (pr$knots - m)^2)) / tau))
}

# Parameters, data and the sampler's arguments of one replicate. Cumulative
# logit: two thresholds (drawn until ordered) and the x2 slope, data drawn
# again until every category occurs (a selection on the data only, which keeps
# the drawn parameters a draw from the posterior); Poisson: the x2 slope with
# an exposure offset.
gs_sbc_draw <- function(family, lambda, des, moves = FALSE, tau_prior = "sduniform") {
  pr <- GS_SBC_PRIOR
  repeat {
    re <- gs_sbc_re(lambda, des$N, moves, tau_prior)
    if (family == "cumlogit") {
      repeat {
        th <- rnorm(2, c(1, -1), 1 / sqrt(pr$theta_invvar))
        if (th[2] < th[1]) break
      }
      theta <- c(th, rnorm(1, 0, 1 / sqrt(pr$theta_invvar)))
      eta <- theta[3] * des$x2 + re$b[des$cluster]
      pgt <- vapply(th, function(t) plogis(t + eta), numeric(des$n))
      y <- as.integer(rowSums(runif(des$n) < pgt))
      ok <- all(0:2 %in% y)
    } else {
      # the slope of x2, then (moves) the intercept
      theta <- rnorm(1 + moves, 0, 1 / sqrt(pr$theta_invvar))
      eta <- theta[1] * des$x2 + (if (moves) theta[2] else 0) + re$b[des$cluster]
      y <- suppressWarnings(rpois(des$n, exp(des$offset + eta)))
      ok <- !anyNA(y) && max(y) <= 1000
    }
    # the adjusted intercepts: the thresholds' or the intercept's, else the mean's
    if (moves) re$adj <- c(theta[if (family == "cumlogit") 1:2 else 2] + re$adj[1], re$adj[2])
    if (ok) return(c(re, list(theta = theta, y = y)))
  }
}

gs_sbc_run <- function(family, lambda, s, des, L, thin, dir, moves = FALSE,
                       tau_prior = "sduniform", spread = FALSE, location = FALSE) {
  pr <- GS_SBC_PRIOR
  X <- if (moves && family == "poisson") cbind(x2 = des$x2, "(Intercept)" = 1) else cbind(x2 = des$x2)
  mv <- if (family == "cumlogit") list(threshold_shift = moves, interweave_sd = moves)
        else list(intercept_shift = moves, sd_move = moves)
  common <- c(list(
    s$y, ni = des$ni, X = X, XRE = cbind(rep(1, des$n)),
    re_dist = "gspline", gspline = gs_sbc_settings(lambda, spread, location), hier_center = !moves,
    init = list(theta_fixed = s$theta, theta_re = s$b, re_mean = if (!moves) s$mu,
                re_invvar = matrix(s$tau), gspline_lambdaA = c(s$lambda, s$a),
                gspline_alloc = s$alloc),
    prior_theta = list(mean = if (family == "cumlogit") c(1, -1, 0) else 0, invvar = pr$theta_invvar),
    prior_re_mean = list(type = "normal", mean = 0, invvar = pr$mu_invvar),
    prior_re_invvar = if (tau_prior == "gamma") list(type = "gamma", shape = pr$tau_shape,
                                                     rate = pr$tau_rate)
                      else list(type = "sduniform", upper = pr$sd_upper),
    niter = L, nthin = thin, nwrite = L, prec = 15L, dir = dir), mv)
  capture.output(if (family == "cumlogit")
    do.call(mcmc_cumlogit, c(common, list(C = 2, V = cbind(rep(1, des$n)))))
  else
    do.call(mcmc_poisson, c(common, list(offset = des$offset))))
  read_samples(dir, c("betaF", "betaRadj", "varRadj", "lambda", "logweight"))
}

# Ranks (0..L) of the drawn values among L draws thinned by `thin`, one row
# per replicate; `stuck` counts, per parameter, the replicates in which it
# never left the truth.
gs_sbc_ranks <- function(family, lambda, reps, L, thin, seed, cores = validation_cores(),
                         moves = FALSE, tau_prior = "sduniform", spread = FALSE,
                         location = FALSE) {
  des <- GS_SBC_DESIGN
  one <- function(r) {
    s <- gs_sbc_draw(family, lambda, des, moves, tau_prior)
    dir <- tempfile(sprintf("gssbc%d_", r))
    dir.create(dir)
    on.exit(unlink(dir, recursive = TRUE))
    out <- gs_sbc_run(family, lambda, s, des, L, thin, dir, moves, tau_prior, spread, location)
    # one free log-weight besides the summaries: the one at knot -3
    draws <- cbind(out$betaF, out$betaRadj, out$varRadj, out$logweight[, 1],
                   if (lambda != "fixed") out$lambda)
    truth <- c(s$theta, s$adj, s$a[1], if (lambda != "fixed") s$lambda)
    tie <- abs(sweep(draws, 2, truth)) <= 1e-12 * pmax(1, abs(truth))[col(draws)]
    less <- colSums(sweep(draws, 2, truth, "<") & !tie)
    nties <- colSums(tie)
    list(rank = less + vapply(nties, function(k) sample.int(k + 1L, 1L) - 1L, integer(1)),
         stuck = nties == L)
  }
  res <- run_replicates(reps, one, seed, cores)
  ranks <- do.call(rbind, lapply(res, `[[`, "rank"))
  adj <- if (!moves) "betaRadj" else if (family == "cumlogit") c("betaRadj1", "betaRadj2")
         else c("intercept", "betaRadj")
  colnames(ranks) <- c(if (family == "cumlogit") c("theta1", "theta2", "x2") else "x2",
                       adj, "varRadj", "a[-3]", if (lambda != "fixed") "lambda")
  stuck <- Reduce(`+`, lapply(res, `[[`, "stuck"))
  names(stuck) <- colnames(ranks)
  list(ranks = ranks, stuck = stuck)
}

GS_SBC_CASES <- expand.grid(family = c("cumlogit", "poisson"), lambda = c("fixed", "gamma"),
                            stringsAsFactors = FALSE)

# thin: sweeps per kept draw, by family. In the cumulative logit model the
# thresholds and the random-intercept mean are identified by their priors
# only, and the adjusted intercept moves slowly along that ridge: thinned by
# 10 its ranks are U-shaped (p about 1e-6 over 600 replicates); by 100 they
# pass (50 still leaves p-values near 0.005).
# tau_prior: "sduniform" or "gamma" (with the moves: the interweaving step's
# prior term differs).
run_gs_sbc <- function(reps, L, bins, thin, alpha = 0.001, moves = FALSE,
                       tau_prior = "sduniform", spread = FALSE, location = FALSE) {
  res <- lapply(seq_len(nrow(GS_SBC_CASES)), function(k) {
    gs_sbc_ranks(GS_SBC_CASES$family[k], GS_SBC_CASES$lambda[k], reps, L,
                 thin[[GS_SBC_CASES$family[k]]], seed = 9e6 + 1e4 * k + 5e5 * moves +
                   2.5e5 * (tau_prior == "gamma") + 1.25e5 * spread + 6.25e4 * location,
                 moves = moves, tau_prior = tau_prior, spread = spread, location = location)
  })
  pv <- lapply(res, function(r) apply(r$ranks, 2, rank_pvalue, L = L, bins = bins))
  m <- sum(lengths(pv))
  for (k in seq_along(res)) {
    label <- paste(c(GS_SBC_CASES[k, ], if (moves) "moves", tau_prior, if (spread) "spread",
                     if (location) "location"),
                   collapse = "/")
    # A parameter the sampler leaves alone (or moves with an acceptance rate
    # below a few per cent) sits at the truth in most replicates: 40 sweeps
    # at 5% leave it unmoved with probability 0.13, in 5 of 40 replicates on
    # average. A Metropolis-Hastings block can also reject every proposal of
    # an unusual replicate (the cumulative logit x2 slope, once in 40, with
    # the random stream of the joint lambda move): up to 2 replicates of
    # a parameter pass.
    expect_lte(max(res[[k]]$stuck), 2, label = paste(label, "stuck replicates of",
                                                    names(which.max(res[[k]]$stuck))))
    # Bonferroni over all parameters of all cases: family-wise level alpha.
    expect_ranks_uniform(pv[[k]], alpha / m, label)
  }
  invisible(pv)
}

test_that("G-spline calibration (quick): ranks are uniform, both families, lambda fixed and sampled", {
  skip_on_os("windows")
  run_gs_sbc(reps = 40, L = 4, bins = 5, thin = c(cumlogit = 10, poisson = 5))
})

test_that("G-spline calibration: full rank uniformity (4 cases, 20 bins)", {
  slow_validation()
  pv <- run_gs_sbc(reps = 600, L = 19, bins = 20, thin = c(cumlogit = 100, poisson = 10))
  message(paste(vapply(seq_along(pv), function(k) sprintf("%s: %s",
    paste(GS_SBC_CASES[k, ], collapse = "/"),
    paste(sprintf("%s=%.3f", names(pv[[k]]), pv[[k]]), collapse = " ")), ""), collapse = "\n"))
})

test_that("G-spline calibration with the location and scale moves (quick)", {
  skip_on_os("windows")
  for (tau_prior in c("sduniform", "gamma"))
    run_gs_sbc(reps = 40, L = 4, bins = 5, thin = c(cumlogit = 10, poisson = 5), moves = TRUE,
               tau_prior = tau_prior)
})

# The spread move (gspline_settings(spread_move = TRUE)) with the effects
# centred at their mean under the uniform-SD prior of the scale, and with the
# location and scale moves under the gamma prior.
test_that("G-spline calibration with the spread move (quick)", {
  skip_on_os("windows")
  run_gs_sbc(reps = 40, L = 4, bins = 5, thin = c(cumlogit = 10, poisson = 5), spread = TRUE)
  run_gs_sbc(reps = 40, L = 4, bins = 5, thin = c(cumlogit = 10, poisson = 5), moves = TRUE,
             tau_prior = "gamma", spread = TRUE)
})

# The location move (gspline_settings(location_move = TRUE)) with the intercept
# in the fixed part, the collapsed shift, scale and spread moves: the setting
# it is meant for.
test_that("G-spline calibration with the location move (quick)", {
  skip_on_os("windows")
  run_gs_sbc(reps = 40, L = 4, bins = 5, thin = c(cumlogit = 10, poisson = 5), moves = TRUE,
             tau_prior = "gamma", spread = TRUE, location = TRUE)
})

# With the moves the thresholds and the G-spline location mix along the ridge
# that needs thinning by 100 without them: thinned by 10 the ranks pass.
test_that("G-spline calibration with the location and scale moves: full (8 cases, 20 bins)", {
  slow_validation()
  for (tau_prior in c("sduniform", "gamma")) {
    pv <- run_gs_sbc(reps = 600, L = 19, bins = 20, thin = c(cumlogit = 10, poisson = 10),
                     moves = TRUE, tau_prior = tau_prior)
    message(paste(vapply(seq_along(pv), function(k) sprintf("%s/moves/%s: %s",
      paste(GS_SBC_CASES[k, ], collapse = "/"), tau_prior,
      paste(sprintf("%s=%.3f", names(pv[[k]]), pv[[k]]), collapse = " ")), ""), collapse = "\n"))
  }
})

test_that("a new chain starts from the G-spline state given in init, which is checked", {
  des <- GS_SBC_DESIGN
  set.seed(3)
  s <- gs_sbc_draw("poisson", "fixed", des)
  dir <- tempfile("gsinit")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  out <- gs_sbc_run("poisson", "fixed", s, des, 3, 1, dir)
  # the fixed smoothing parameter is the one given, not the settings' default 1
  expect_equal(out$lambda[, 1], rep(GS_SBC_PRIOR$lambda_fixed, 3))
  expect_equal(unname(out$logweight[, "a[0]"]), rep(0, 3))
  bad <- s
  bad$alloc[2] <- 4L
  unlink(list.files(dir, full.names = TRUE))
  expect_error(gs_sbc_run("poisson", "fixed", bad, des, 3, 1, dir), "init\\$gspline_alloc")
  expect_length(list.files(dir), 0L)
})
