# The proper prior of the G-spline log-weights (weight_prior = "proper", the
# default for new chains): its settings, a continued chain keeping the prior
# it started with, and simulation-based calibration of a Poisson G-spline
# random intercept of order 3 under it (quick here, full with
# MORVEX_VALIDATE=1). Its conditional moments and the sweeps without data are
# checked against the Gaussian prior in tests/cpp/test_nullSpacePrior.cpp.

test_that("weight_prior: default, codes in the order slots, and what is refused", {
  order_slot <- function(gs, nR = 1L) {
    s <- morvex:::gspline_setup(gs, nR)
    s$typePar[4:(3 + nR)]
  }
  cases <- list(
    list(gs = list(), nR = 1L, code = 13L),
    list(gs = list(weight_prior = "difference"), nR = 1L, code = 3L),
    list(gs = list(order = 1L, update = "block"), nR = 1L, code = 11L),
    list(gs = list(order = 2L), nR = 2L, code = c(12L, 12L)),
    list(gs = list(neighbors = "interaction"), nR = 2L, code = c(1L, 1L)))
  for (cs in cases) expect_identical(order_slot(cs$gs, cs$nR), cs$code)
  expect_error(morvex:::gspline_setup(list(weight_prior = "flat"), 1L), "gspline\\$weight_prior")
  expect_error(morvex:::gspline_setup(list(neighbors = "interaction", weight_prior = "proper"), 2L),
               "not available with neighbors = \"interaction\"")
  expect_error(morvex:::gspline_setup(list(update = "block", order = 2L), 1L),
               "null-space term")
})

test_that("a continued chain keeps the prior of the log-weights it was started with", {
  skip_if_not_installed("withr")
  set.seed(11)
  ni <- rep(4L, 10)
  x <- rnorm(sum(ni))
  y <- rpois(sum(ni), exp(0.2 + 0.4 * x + rnorm(10, 0, 0.6)[rep(seq_along(ni), ni)]))
  run <- function(dir, gspline, init = NULL) {
    capture.output(r <- mcmc_poisson(y, ni = ni, X = cbind(x = x), XRE = cbind(rep(1, sum(ni))),
                                     re_dist = "gspline", hier_center = TRUE, gspline = gspline, init = init,
                                     niter = 4L, nwrite = 4L, dir = dir, progress = FALSE))
    r
  }
  gs <- list(K = 4L, delta = 0.8)
  d1 <- withr::local_tempdir()
  # a chain of the difference prior, continued with settings that name no
  # weight_prior (as those of a chain started before it existed)
  old <- run(d1, c(gs, list(weight_prior = "difference")))
  cont <- run(d1, gs, init = old)
  expect_identical(cont$fingerprints, old$fingerprints)
  expect_equal(nrow(read_samples(d1, "lambda")$lambda), 8L)
  # and one of the proper prior likewise
  d2 <- withr::local_tempdir()
  new <- run(d2, gs)
  expect_false(identical(new$fingerprints[["gspline"]], old$fingerprints[["gspline"]]))
  expect_identical(run(d2, gs, init = new)$fingerprints, new$fingerprints)
  # a prior named otherwise than the chain's is refused, as any other setting
  expect_error(run(d2, c(gs, list(weight_prior = "difference")), init = new), "init")
})
