# The `gspline` settings of re_dist = "gspline": defaults, the arrays the
# library's G-spline objects read, the initial state of a new chain, and the
# refusals of settings the samplers cannot run.
setup <- morvex:::gspline_setup

test_that("the univariate defaults give a standard-normal grid and its arrays", {
  s <- setup(NULL, 1L)
  kn <- 0.3 * (-15:15)
  expect_equal(s$dimPar, c(1L, 15L))
  # the order slot adds 10 for weight_prior = "proper", the default; the
  # second slot 2: the joint lambda move (default)
  expect_equal(s$typePar, c(0L, 2L, 1L, 13L))
  expect_close(s$sigmaKnots, c(0.2, kn), rel = 1e-14)
  expect_equal(s$identPar, c(0L, 0L))
  expect_equal(s$lambdaPriorPar, c(1, 0.005))
  expect_equal(s$auxPar, double(31))
  a <- morvex:::gspline_lambdaA(s)
  expect_equal(a[1], 1)
  expect_close(a[-1], -kn^2 / 2 - mean(-kn^2 / 2), rel = 1e-14)
  expect_close(mean(a[-1]), 0, abs = 1e-14)
})

test_that("the bivariate defaults: reference constraint, shared lambda, separate penalties", {
  s <- setup(list(lambda = list(prior = "sduniform", upper = 2, init = 3)), 2L)
  kn <- 0.4 * (-10:10)
  expect_equal(s$dimPar, c(2L, 10L, 10L))
  expect_equal(s$typePar, c(0L, 2L, 2L, 13L, 13L, 0L))
  expect_close(s$sigmaKnots, c(rep(0.4 * 2 / 3, 2), kn, kn), rel = 1e-14)
  expect_equal(s$identPar, c(1L, 0L))
  expect_equal(s$lambdaPriorPar, c(2, 2))
  a <- morvex:::gspline_lambdaA(s)
  expect_equal(a[1:2], c(3, 3))
  expect_close(a[-(1:2)], as.vector(outer(-kn^2 / 2, -kn^2 / 2, `+`)), rel = 1e-14, abs = 1e-14)

  s2 <- setup(list(knots = list(c(-1, 0, 1), c(-2, -1, 0, 1, 2)), order = 1L,
                   equal_lambda = FALSE, update = "ars_mode",
                   lambda = list(shape = c(1, 2), rate = c(0.5, 0.25))), 2L)
  expect_equal(s2$dimPar, c(2L, 1L, 2L))
  expect_equal(s2$typePar, c(2L, 3L, 1L, 11L, 11L, 0L))
  expect_equal(s2$lambdaPriorPar, c(1, 2, 0.5, 0.25))
  expect_equal(s2$nLambda, 2L)
  # the first margin runs fastest
  expect_equal(morvex:::gspline_lambdaA(s2)[-(1:2)],
               as.vector(outer(-c(1, 0, 1) / 2, -c(4, 1, 0, 1, 4) / 2, `+`)))
  s3 <- setup(list(neighbors = "interaction", equal_lambda = FALSE), 2L)
  expect_equal(s3$typePar, c(0L, 1L, 1L, 1L, 1L, 1L))
})

test_that("initial allocations take the knot nearest the standardised random effect", {
  s <- setup(list(K = 2L, delta = 1, order = 2L), 1L)
  b <- c(0.1, 2.6, -0.9, 30, -0.2)
  # (b - 0.5) * sqrt(4): -0.8, 4.2, -2.8, 59, -1.4
  expect_equal(morvex:::gspline_initial_alloc(s, b, 0.5, matrix(4)), c(-1L, 2L, -2L, 2L, -1L))
  s2 <- setup(list(K = c(1L, 2L), delta = 1, order = 1L), 2L)
  b2 <- matrix(c(0.2, -1.9, 5, 0.6), 2)
  expect_equal(morvex:::gspline_initial_alloc(s2, b2, c(0, 0), diag(2)),
               c(0L, -2L, 1L, 1L))
})

test_that("settings the samplers cannot run are refused, naming the entry", {
  cases <- list(
    list(list(Kx = 3), 1L, "unknown entry 'Kx'"),
    list(list(), 3L, "one or two random effects"),
    list(list(K = -1L), 1L, "gspline\\$K' must be >= 0"),
    list(list(K = 0L), 1L, "gspline\\$sigma' must be given"),
    list(list(K = 1L), 1L, "order 3 needs at least 7 knots"),
    list(list(K = c(2L, 1L), order = 2L), 2L, "order 2 needs at least 5 knots"),
    list(list(order = 0L), 2L, "must be in 1..3"),
    list(list(order = 0L, ident = "mean"), 1L, "must be \"reference\" with order = 0"),
    list(list(order = 4L), 1L, "must be in 0..3"),
    list(list(knots = c(-1, 0, 1, 2)), 1L, "odd number of knots"),
    list(list(knots = c(1, 0, -1), order = 1L), 1L, "strictly increasing"),
    list(list(knots = c(-1, 0, 1), K = 1L), 1L, "replaces 'K' and 'delta'"),
    list(list(knots = c(-1, 0, 1)), 2L, "list of two numeric vectors"),
    list(list(sigma = c(0.2, 0.3)), 1L, "gspline\\$sigma' must have length 1"),
    list(list(sigma = 0), 1L, "must be positive"),
    list(list(update = "block"), 2L, "one random effect only"),
    list(list(update = "block", order = 3L, weight_prior = "difference"), 1L,
         "must be 1 with update = \"block\" \\(not 3\\)"),
    list(list(update = "block", order = 2L, weight_prior = "difference"), 1L, "collapse onto one knot"),
    list(list(update = "block", order = 0L), 1L, "needs a difference penalty"),
    list(list(update = "gibbs"), 1L, "must be one of slice"),
    list(list(ident = "mean"), 2L, "must be \"reference\""),
    list(list(reference = 16L), 1L, "gspline\\$reference' must be <= 15"),
    list(list(neighbors = "interaction"), 1L, "two random effects only"),
    list(list(neighbors = "interaction", order = 2L), 2L, "is fixed"),
    list(list(lambda = list(prior = "sduniform")), 1L, "upper' must be given"),
    list(list(lambda = list(prior = "sduniform", upper = 0.5)), 1L, "lower limit 1/upper\\^2 = 4"),
    list(list(lambda = list(rate = -1)), 1L, "rate' must be positive"),
    list(list(lambda = list(init = 0)), 1L, "init' must be positive"),
    list(list(lambda = list(shape = c(1, 2))), 1L, "shape' must have length 1"),
    list(list(lambda = "gamma"), 1L, "must be a list"))
  for (cs in cases)
    expect_error(setup(cs[[1]], cs[[2]]), cs[[3]], info = cs[[3]])
})

test_that("the block update takes order 1 by default", {
  s <- setup(list(K = 3L, update = "block"), 1L)
  expect_equal(s$order, 1L)
  expect_equal(s$typePar, c(3L, 1L, 1L, 11L))
  expect_equal(s$identPar, c(0L, 0L))
  expect_equal(setup(list(K = 3L, update = "block", ident = "reference"), 1L)$identPar, c(1L, 0L))
})

test_that("order 0 (one random effect) takes the reference constraint by default", {
  s <- setup(list(K = 2L, delta = 1, order = 0L, reference = 1L), 1L)
  expect_equal(s$typePar, c(0L, 2L, 1L, 10L))
  expect_equal(s$identPar, c(1L, 1L))
  expect_equal(morvex:::gspline_lambdaA(s)[-1], -(-2:2)^2 / 2 + 1 / 2)
})
