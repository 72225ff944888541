# The split move (split_move, src/model/nestSplit.h): the variance of two
# nested random intercepts moved between them with the inner levels' totals
# held, the outer intercepts then drawn exactly.

# 8 clusters (outer) with 3 inner levels of 2 rows each, in the clusters'
# order; obs one level per row.
split_design <- function() {
  ni <- rep(6L, 8L)
  n <- sum(ni)
  list(ni = ni, n = n, cl = rep(seq_along(ni), ni), inner = factor(rep(seq_len(24), each = 2)),
       obs = factor(seq_len(n)))
}
SPLIT_SD_UPPER <- 1.5
SPLIT_THETA_SD <- 0.7

# A run of the Poisson model with an intercept, the clusters' random
# intercept and the further term on `group` (both uniform SDs).
split_run <- function(d, y, dir, group, init = NULL, ...) {
  sdu <- list(type = "sduniform", upper = SPLIT_SD_UPPER)
  capture.output(fit <- mcmc_poisson(
    y, ni = d$ni, X = matrix(1, d$n, 1), XRE = matrix(1, d$n, 1), re_dist = "normal",
    prior_theta = list(mean = 0, invvar = 1 / SPLIT_THETA_SD^2), prior_re_invvar = sdu,
    prior_re_mean = list(type = "fixed"),
    terms = list(list(group = group, prior_re_mean = list(type = "fixed"), prior_re_invvar = sdu)),
    init = init, dir = dir, store_b = TRUE, ...))
  fit
}

# ---- simulation-based calibration ----
#
# Each replicate draws the parameters from the priors, the counts from the
# model, starts the chain at the drawn values and ranks them among L thinned
# draws: uniform ranks exactly when the sampler leaves the posterior
# invariant. Besides each variance the ranks of the outer share
# var1 / (var1 + var2), the direction the move is for.
split_sbc_one <- function(d, group, L, thin) {
  repeat {
    theta <- rnorm(1, 0, SPLIT_THETA_SD)
    s1 <- runif(1, 0, SPLIT_SD_UPPER); s2 <- runif(1, 0, SPLIT_SD_UPPER)
    b1 <- rnorm(length(d$ni), 0, s1); b2 <- rnorm(nlevels(group), 0, s2)
    y <- sbc_response(TRUE, theta + b1[d$cl] + b2[as.integer(group)], NULL, d$n)
    if (!is.null(y)) break
  }
  dir <- tempfile("split")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  fit <- split_run(d, y, dir, group, niter = L, nthin = thin, nwrite = L, prec = 15L,
                   init = list(theta_fixed = theta, theta_re = matrix(b1, 1), re_mean = 0,
                               re_invvar = matrix(1 / s1^2),
                               terms = list(list(theta_re = matrix(b2, 1), re_mean = 0,
                                                 re_invvar = matrix(1 / s2^2)))))
  stopifnot(isTRUE(fit$settings$split_move))
  s <- read_samples(dir, c("betaF", "varR", "b", "varR_2", "b_2"))
  v1 <- s$varR[, 1]; v2 <- s$varR_2[, 1]
  draws <- cbind(s$betaF[, 1], v1, v2, v1 / (v1 + v2), s$b[, 1], s$b_2[, 1])
  truth <- c(theta, s1^2, s2^2, s1^2 / (s1^2 + s2^2), b1[1], b2[1])
  stopifnot(nrow(draws) == L)
  colSums(sweep(draws, 2, truth, "<"))
}

# The inner term a factor of 3 levels per cluster, or one level per row.
run_split_sbc <- function(reps, L, bins, thin, alpha = 0.001) {
  d <- split_design()
  groups <- list(inner = d$inner, obs = d$obs)
  ranks <- lapply(seq_along(groups), function(k) {
    r <- do.call(rbind, run_replicates(reps, function(i) split_sbc_one(d, groups[[k]], L, thin),
                                       seed = 8e6 + 1e4 * k))
    colnames(r) <- c("(Intercept)", "var1", "var2", "share1", "b1[1]", "b2[1]")
    r
  })
  names(ranks) <- names(groups)
  expect_cases_calibrated(ranks, L, bins, alpha)
}

test_that("calibration of two nested random intercepts with the split move (quick)", {
  run_split_sbc(reps = 200, L = 4, bins = 5, thin = 10)
})

test_that("calibration of two nested random intercepts with the split move (full)", {
  slow_validation()
  run_split_sbc(reps = 500, L = 19, bins = 10, thin = 5)
})

# ---- the stored state ----

split_counts <- function(d) {
  set.seed(4)
  rpois(d$n, exp(0.3 + rnorm(8, 0, 0.4)[d$cl] + rnorm(24, 0, 0.6)[as.integer(d$inner)]))
}

test_that("the stored log-likelihood is the counts' at the stored effects (plain R)", {
  d <- split_design()
  y <- split_counts(d)
  dir <- new_dir()
  set.seed(3)
  split_run(d, y, dir, d$inner, niter = 30, nwrite = 10)
  s <- read_samples(dir, c("betaF", "b", "b_2", "loglik"))
  eta <- s$betaF[, 1] + s$b[, d$cl, drop = FALSE] + s$b_2[, as.integer(d$inner), drop = FALSE]
  ll <- rowSums(matrix(dpois(rep(y, each = nrow(eta)), exp(eta), log = TRUE), nrow(eta)))
  expect_close(s$loglik[, 1], ll, rel = 1e-5)
})

test_that("k + k iterations give the files of 2k with the split move", {
  d <- split_design()
  y <- split_counts(d)
  whole <- new_dir(); parts <- new_dir()
  set.seed(5); split_run(d, y, whole, d$inner, niter = 30, nwrite = 10)
  set.seed(5); a <- split_run(d, y, parts, d$inner, niter = 10, nwrite = 10)
  expect_true(a$settings$split_move)
  split_run(d, y, parts, d$inner, niter = 20, nwrite = 10, init = a)
  expect_identical(file_texts(parts), file_texts(whole))
})

test_that("split_move: on with the ridge move, off by name, refused without it", {
  d <- split_design()
  y <- split_counts(d)
  on <- new_dir(); off <- new_dir()
  set.seed(6); split_run(d, y, on, d$inner, niter = 10)
  set.seed(6); fit <- split_run(d, y, off, d$inner, niter = 10, split_move = FALSE)
  expect_null(fit$settings$split_move)
  expect_true(fit$settings$ridge_move)
  # the move changes the variances' draws, and a continued chain keeps it off
  expect_false(identical(file_texts(on)[["varR.sim"]], file_texts(off)[["varR.sim"]]))
  expect_null(split_run(d, y, off, d$inner, niter = 5, init = fit)$settings$split_move)
  for (bad in list(list(args = list(ridge_move = FALSE, split_move = TRUE),
                        msg = "'split_move' needs the ridge move"),
                   list(args = list(split_move = NA), msg = "split_move.*TRUE or FALSE")))
    expect_error(do.call(split_run, c(list(d, y, new_dir(), d$inner, niter = 2), bad$args)),
                 bad$msg)
  # without the ridge move the split move is off too
  expect_null(split_run(d, y, new_dir(), d$inner, niter = 2, ridge_move = FALSE)$settings$split_move)
})
