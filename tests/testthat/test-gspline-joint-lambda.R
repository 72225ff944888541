# gspline = list(joint_lambda = ...): the joint move of lambda with the
# log-weights of a G-spline (its validity is checked in the C++ suite,
# test_gsplineLambdaMove.cpp and test_biGsplineLambdaMove.cpp). Here: its code
# in the settings, its default, and that a continued chain keeps the value it
# was started with.

test_that("joint_lambda: on by default where the move applies, coded in the equal-lambda slot", {
  slot <- function(gs, nRandom) morvex:::gspline_setup(gs, nRandom)$typePar[2]
  cases <- list(
    # settings, random effects, code (off: the value the slot had before the move existed)
    list(NULL, 1L, 2L),
    list(list(joint_lambda = FALSE), 1L, 1L),
    list(NULL, 2L, 2L),
    list(list(equal_lambda = FALSE), 2L, 3L),
    list(list(joint_lambda = FALSE), 2L, 1L),
    list(list(equal_lambda = FALSE, joint_lambda = FALSE), 2L, 0L),
    # where the library leaves the move out, off unless asked for
    list(list(weight_prior = "difference"), 1L, 1L),
    list(list(weight_prior = "difference", order = 1L), 2L, 2L),
    list(list(update = "block"), 1L, 1L),
    list(list(lambda = list(prior = "fixed")), 2L, 1L),
    list(list(neighbors = "interaction"), 2L, 1L),
    list(list(weight_prior = "difference", joint_lambda = TRUE), 1L, 2L))
  for (cs in cases)
    expect_identical(slot(cs[[1L]], cs[[2L]]), cs[[3L]],
                     info = paste(deparse(cs[[1L]]), cs[[2L]], "random effect(s)"))
  expect_error(morvex:::gspline_setup(list(joint_lambda = NA), 2L),
               "'gspline\\$joint_lambda' must be TRUE or FALSE")
})

test_that("joint_lambda: the move is used, and a continued chain keeps the value it started with", {
  withr::local_options(morvex.chunk_seconds = 0)
  d <- morvex::cumlogit_bimodal[morvex::cumlogit_bimodal$cluster <= 30, ]
  run <- function(dir, niter, gspline, XRE, init = NULL) {
    out <- NULL
    capture.output(out <- mcmc_cumlogit(d$y, cluster = d$cluster, X = cbind(x1 = d$x1),
                                        XRE = XRE, re_dist = "gspline", gspline = gspline,
                                        init = init, niter = niter, nwrite = 4, dir = dir))
    out
  }
  XREs <- list(cbind("(Intercept)" = rep(1, nrow(d))),
               cbind("(Intercept)" = rep(1, nrow(d)), x1 = d$x1))
  grids <- list(list(K = 6L, delta = 0.6), list(K = 3L, delta = 1))
  for (m in 1:2) {
    lambdas <- list()
    for (move in c(TRUE, FALSE)) {
      one <- new_dir()
      two <- new_dir()
      gs <- c(grids[[m]], list(joint_lambda = move))
      set.seed(8)
      run(one, 16, gs, XREs[[m]])
      set.seed(8)
      fit <- run(two, 8, gs, XREs[[m]])
      # continued without naming joint_lambda: the started chain's value
      run(two, 8, grids[[m]], XREs[[m]], init = fit)
      expect_identical(file_texts(two), file_texts(one), info = paste(m, "joint_lambda", move))
      lambdas[[as.character(move)]] <- read_samples(one, "lambda")$lambda[, 1]
    }
    expect_false(identical(lambdas[["TRUE"]], lambdas[["FALSE"]]), info = m)
  }
})
