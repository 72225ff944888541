# gspline = list(spread_move = ...): the move of a G-spline random intercept's
# scale with the mixture's spread (its acceptance ratio against the joint
# density is checked in the C++ suite, test_gsplineSpread.cpp; its calibration
# in test-mcmc-gspline-sbc.R). Here: its code in the settings, the stored
# log-likelihood after it, and that a continued chain keeps it.

test_that("spread_move: off by default, coded in the update slot, refused for two effects", {
  setup <- morvex:::gspline_setup
  expect_equal(setup(NULL, 1L)$typePar[1], 0L)
  expect_equal(setup(list(spread_move = TRUE), 1L)$typePar[1], 10L)
  expect_equal(setup(list(spread_move = TRUE, update = "ars_mode"), 1L)$typePar[1], 12L)
  expect_identical(setup(list(spread_move = FALSE), 1L)$typePar, setup(NULL, 1L)$typePar)
  expect_error(setup(list(spread_move = NA), 1L), "'gspline\\$spread_move' must be TRUE or FALSE")
  expect_error(setup(list(spread_move = TRUE), 2L),
               "'gspline\\$spread_move' applies to one random effect only")
})

sm_run <- function(model, dir, niter, gspline, init = NULL) {
  d <- if (model == "cumlogit") morvex::cumlogit_bimodal else morvex::poisson_example
  d <- d[d$cluster <= 25, ]
  args <- list(d$y, cluster = d$cluster, X = cbind(x1 = d$x1),
               XRE = cbind("(Intercept)" = rep(1, nrow(d))), re_dist = "gspline",
               gspline = gspline, init = init, niter = niter, nwrite = 4, store_b = TRUE,
               prec = 15L, dir = dir)
  # Poisson with the effects centred at their sampled mean, which the move holds
  if (model == "poisson") args <- c(args, list(offset = log(d$t), hier_center = TRUE))
  out <- NULL
  capture.output(out <- do.call(if (model == "cumlogit") mcmc_cumlogit else mcmc_poisson, args))
  list(fit = out, data = d)
}

test_that("spread_move: the stored log-likelihood is that of the stored state", {
  for (model in c("cumlogit", "poisson")) {
    dir <- new_dir()
    set.seed(4)
    r <- sm_run(model, dir, 30, list(K = 6L, delta = 0.6, spread_move = TRUE))
    d <- r$data
    s <- read_samples(dir, c("loglik", "betaF", "b"))
    ll <- vapply(seq_len(nrow(s$betaF)), function(t) {
      bf <- s$betaF[t, ]
      eta <- d$x1 * bf["x1"] + s$b[t, d$cluster]
      if (model == "poisson") return(obs_loglik(d$y, eta, log_offset = log(d$t)))
      obs_loglik(d$y, eta, bf[setdiff(names(bf), "x1")])
    }, numeric(1))
    expect_equal(s$loglik[, 1], unname(ll), tolerance = 1e-10, info = model)
  }
})

test_that("spread_move: the move is used, and a continued chain keeps the value it started with", {
  withr::local_options(morvex.chunk_seconds = 0)
  for (model in c("cumlogit", "poisson")) {
    scales <- list()
    for (move in c(TRUE, FALSE)) {
      one <- new_dir()
      two <- new_dir()
      gs <- list(K = 6L, delta = 0.6, spread_move = move)
      set.seed(8)
      sm_run(model, one, 16, gs)
      set.seed(8)
      fit <- sm_run(model, two, 8, gs)$fit
      # continued without naming spread_move: the started chain's value
      sm_run(model, two, 8, list(K = 6L, delta = 0.6), init = fit)
      expect_identical(file_texts(two), file_texts(one), info = paste(model, move))
      scales[[as.character(move)]] <- read_samples(one, "varR")$varR[, 1]
    }
    expect_false(identical(scales[["TRUE"]], scales[["FALSE"]]), info = model)
  }
})

test_that("spread_move with the block and ARS updates of the log-weights: a continued chain writes one run's files", {
  withr::local_options(morvex.chunk_seconds = 0)
  # the block update keeps derived arrays of the log-weights, the ARS one its
  # abscissae, both carried across calls
  for (gs in list(list(update = "block", order = 1L), list(update = "ars_quantile"))) {
    gs <- c(list(K = 6L, delta = 0.6, spread_move = TRUE), gs)
    one <- new_dir()
    two <- new_dir()
    set.seed(9)
    sm_run("cumlogit", one, 16, gs)
    set.seed(9)
    fit <- sm_run("cumlogit", two, 8, gs)$fit
    sm_run("cumlogit", two, 8, gs, init = fit)
    expect_identical(file_texts(two), file_texts(one), info = gs$update)
    expect_gt(length(unique(read_samples(one, "varR")$varR[, 1])), 8)
  }
})
