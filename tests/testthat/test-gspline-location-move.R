# gspline = list(location_move = ...): the move of a G-spline random
# intercept's mixture location with the intercept (its acceptance ratio
# against the joint density is checked in the C++ suite,
# test_gsplineLocation.cpp; its calibration in test-mcmc-gspline-sbc.R).
# Here: its code in the settings, the stored log-likelihood after it, and
# that a continued chain keeps it.

test_that("location_move: off by default, coded in the update slot, refused for two effects", {
  setup <- morvex:::gspline_setup
  expect_equal(setup(list(location_move = TRUE), 1L)$typePar[1], 20L)
  expect_equal(setup(list(location_move = TRUE, spread_move = TRUE, update = "ars_mode"),
                     1L)$typePar[1], 32L)
  expect_identical(setup(list(location_move = FALSE), 1L)$typePar, setup(NULL, 1L)$typePar)
  expect_error(setup(list(location_move = NA), 1L),
               "'gspline\\$location_move' must be TRUE or FALSE")
  expect_error(setup(list(location_move = TRUE), 2L),
               "'gspline\\$location_move' applies to one random effect only")
})

# The intercept in the fixed part (the shift moves need it), no centring.
lm_run <- function(model, dir, niter, gspline, init = NULL) {
  d <- if (model == "cumlogit") morvex::cumlogit_bimodal else morvex::poisson_example
  d <- d[d$cluster <= 25, ]
  X <- cbind(x1 = d$x1)
  if (model == "poisson") X <- cbind(X, "(Intercept)" = 1)
  args <- list(d$y, cluster = d$cluster, X = X,
               XRE = cbind("(Intercept)" = rep(1, nrow(d))), re_dist = "gspline",
               gspline = gspline, init = init, niter = niter, nwrite = 4, store_b = TRUE,
               prec = 15L, dir = dir,
               prior_re_invvar = list(type = "sduniform", upper = 10))
  if (model == "poisson") args$offset <- log(d$t)
  out <- NULL
  capture.output(out <- do.call(if (model == "cumlogit") mcmc_cumlogit else mcmc_poisson, args))
  list(fit = out, data = d)
}

test_that("location_move: the stored log-likelihood is that of the stored state", {
  for (model in c("cumlogit", "poisson")) {
    dir <- new_dir()
    set.seed(4)
    r <- lm_run(model, dir, 30, list(K = 6L, delta = 0.6, location_move = TRUE))
    d <- r$data
    s <- read_samples(dir, c("loglik", "betaF", "b"))
    ll <- vapply(seq_len(nrow(s$betaF)), function(t) {
      bf <- s$betaF[t, ]
      eta <- d$x1 * bf["x1"] + s$b[t, d$cluster]
      if (model == "poisson")
        return(obs_loglik(d$y, eta + bf["(Intercept)"], log_offset = log(d$t)))
      obs_loglik(d$y, eta, bf[setdiff(names(bf), "x1")])
    }, numeric(1))
    expect_equal(s$loglik[, 1], unname(ll), tolerance = 1e-10, info = model)
  }
})

test_that("location_move: the move is used, and a continued chain keeps the value it started with", {
  withr::local_options(morvex.chunk_seconds = 0)
  for (model in c("cumlogit", "poisson")) {
    means <- list()
    for (move in c(TRUE, FALSE)) {
      one <- new_dir()
      two <- new_dir()
      gs <- list(K = 6L, delta = 0.6, location_move = move)
      set.seed(8)
      lm_run(model, one, 16, gs)
      set.seed(8)
      fit <- lm_run(model, two, 8, gs)$fit
      # continued without naming location_move: the started chain's value
      lm_run(model, two, 8, list(K = 6L, delta = 0.6), init = fit)
      expect_identical(file_texts(two), file_texts(one), info = paste(model, move))
      means[[as.character(move)]] <- read_samples(one, "gmoment")$gmoment[, "gmean"]
    }
    expect_false(identical(means[["TRUE"]], means[["FALSE"]]), info = model)
  }
})
