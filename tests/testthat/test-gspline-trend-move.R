# gspline = list(trend_move = ...): the move of the bivariate G-spline's
# log-weights along the grid's i1 i2 trend (its acceptance ratio against the
# joint density is checked in the C++ suite, test_gsplineTrend.cpp). Here: its
# code in the settings, the stored log-likelihood after it, and that a
# continued chain keeps it.

test_that("trend_move: off by default, coded in the update slot, refused for one effect", {
  setup <- morvex:::gspline_setup
  expect_equal(setup(NULL, 2L)$typePar[1], 0L)
  expect_equal(setup(list(trend_move = TRUE), 2L)$typePar[1], 10L)
  expect_equal(setup(list(trend_move = TRUE, update = "ars_mode"), 2L)$typePar[1], 12L)
  expect_identical(setup(list(trend_move = FALSE), 2L)$typePar, setup(NULL, 2L)$typePar)
  expect_error(setup(list(trend_move = NA), 2L), "'gspline\\$trend_move' must be TRUE or FALSE")
  expect_error(setup(list(trend_move = TRUE), 1L),
               "'gspline\\$trend_move' applies to two random effects only")
})

tm_run <- function(model, dir, niter, gspline, init = NULL) {
  d <- if (model == "cumlogit") morvex::cumlogit_bimodal else morvex::poisson_example
  d <- d[d$cluster <= 25, ]
  args <- list(d$y, cluster = d$cluster,
               XRE = cbind("(Intercept)" = rep(1, nrow(d)), x1 = d$x1), re_dist = "gspline",
               gspline = gspline, init = init, niter = niter, nwrite = 4, store_b = TRUE,
               prec = 15L, dir = dir)
  # cumulative logit: the effects' location identified by the fixed x1 and
  # the cut-points; Poisson: the effects centred at their sampled mean
  args <- c(args, if (model == "cumlogit") list(X = cbind(x1 = d$x1)) else
    list(offset = log(d$t), hier_center = TRUE))
  out <- NULL
  capture.output(out <- do.call(if (model == "cumlogit") mcmc_cumlogit else mcmc_poisson, args))
  list(fit = out, data = d)
}

tm_settings <- function(move) list(K = 3L, delta = 0.6, trend_move = move)

test_that("trend_move: the stored log-likelihood is that of the stored state", {
  for (model in c("cumlogit", "poisson")) {
    dir <- new_dir()
    set.seed(4)
    r <- tm_run(model, dir, 30, tm_settings(TRUE))
    d <- r$data
    s <- read_samples(dir, c("loglik", if (model == "cumlogit") "betaF", "b"))
    ll <- vapply(seq_len(nrow(s$loglik)), function(t) {
      b <- matrix(s$b[t, ], nrow = 2L)
      eta <- b[1L, d$cluster] + b[2L, d$cluster] * d$x1
      if (model == "poisson") return(obs_loglik(d$y, eta, log_offset = log(d$t)))
      bf <- s$betaF[t, ]
      eta <- eta + d$x1 * bf["x1"]
      obs_loglik(d$y, eta, bf[setdiff(names(bf), "x1")])
    }, numeric(1))
    expect_equal(s$loglik[, 1], unname(ll), tolerance = 1e-10, info = model)
  }
})

test_that("trend_move: the move is used, and a continued chain keeps the value it started with", {
  withr::local_options(morvex.chunk_seconds = 0)
  for (model in c("cumlogit", "poisson")) {
    texts <- list()
    for (move in c(TRUE, FALSE)) {
      one <- new_dir()
      two <- new_dir()
      set.seed(8)
      tm_run(model, one, 16, tm_settings(move))
      set.seed(8)
      fit <- tm_run(model, two, 8, tm_settings(move))$fit
      # continued without naming trend_move: the started chain's value
      tm_run(model, two, 8, list(K = 3L, delta = 0.6), init = fit)
      expect_identical(file_texts(two), file_texts(one), info = paste(model, move))
      texts[[as.character(move)]] <- file_texts(one)
    }
    expect_false(identical(texts[["TRUE"]], texts[["FALSE"]]), info = model)
  }
})
