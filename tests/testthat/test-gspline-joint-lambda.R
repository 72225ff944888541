# gspline = list(joint_lambda = ...): the joint move of lambda with the
# log-weights of one G-spline random effect (its validity is checked in the
# C++ suite, test_gsplineLambdaMove.cpp). Here: its code in the settings, and
# that a continued chain keeps the value it was started with.

test_that("joint_lambda: off by default, coded in the slot one margin leaves free, refused for two", {
  setup <- morvex:::gspline_setup
  # off: the value the slot had before the move existed
  expect_equal(setup(NULL, 1L)$typePar[2], 1L)
  expect_equal(setup(list(joint_lambda = TRUE), 1L)$typePar[2], 2L)
  expect_error(setup(list(joint_lambda = NA), 1L), "'gspline\\$joint_lambda' must be TRUE or FALSE")
  expect_error(setup(list(joint_lambda = TRUE), 2L),
               "'gspline\\$joint_lambda' applies to one random effect only")
})

test_that("joint_lambda: the move is used, and a continued chain keeps the value it started with", {
  withr::local_options(morvex.chunk_seconds = 0)
  d <- morvex::cumlogit_bimodal[morvex::cumlogit_bimodal$cluster <= 30, ]
  run <- function(dir, niter, gspline, init = NULL) {
    out <- NULL
    capture.output(out <- mcmc_cumlogit(d$y, cluster = d$cluster, X = cbind(x1 = d$x1),
                                        XRE = cbind("(Intercept)" = rep(1, nrow(d))),
                                        re_dist = "gspline", gspline = gspline, init = init,
                                        niter = niter, nwrite = 4, dir = dir))
    out
  }
  lambdas <- list()
  for (move in c(TRUE, FALSE)) {
    one <- new_dir()
    two <- new_dir()
    gs <- list(K = 6L, delta = 0.6, joint_lambda = move)
    set.seed(8)
    run(one, 16, gs)
    set.seed(8)
    fit <- run(two, 8, gs)
    # continued without naming joint_lambda: the started chain's value
    run(two, 8, list(K = 6L, delta = 0.6), init = fit)
    expect_identical(file_texts(two), file_texts(one), info = paste("joint_lambda", move))
    lambdas[[as.character(move)]] <- read_samples(one, "lambda")$lambda[, 1]
  }
  expect_false(identical(lambdas[["TRUE"]], lambdas[["FALSE"]]))
})
