# update = "ars_quantile": the starting abscissae of each log-weight's
# adaptive rejection draw come from the previous iteration, a state the
# result carries (gspline_abscis) and every chunk and continued call takes over.

arsq_data <- local({
  d <- morvex::cumlogit_bimodal[morvex::cumlogit_bimodal$cluster <= 40, ]
  list(y = d$y, cluster = d$cluster, X = cbind(x1 = d$x1, x2 = d$x2), x1 = d$x1)
})

run_arsq <- function(dir, nRandom, ..., update = "ars_quantile") {
  d <- arsq_data
  XRE <- if (nRandom == 1L) cbind("(Intercept)" = 1, x1 = d$x1)[, 1, drop = FALSE] else
    cbind("(Intercept)" = 1, x1 = d$x1)
  gsp <- if (nRandom == 1L) list(K = 8L, delta = 0.5) else list(K = c(3L, 2L), delta = c(0.8, 1), order = 2L)
  args <- set_args(list(d$y, cluster = d$cluster, X = d$X, XRE = XRE, re_dist = "gspline",
                        gspline = c(gsp, list(update = update)), dir = dir), list(...))
  out <- NULL
  capture.output(out <- do.call(mcmc_cumlogit, args))
  out
}

test_that("ars_quantile: k + k iterations, in chunks or continued, give the files of 2k", {
  withr::local_options(morvex.chunk_seconds = 0)
  cases <- list(list(nRandom = 1L, nA = 17), list(nRandom = 2L, nA = 7 * 5))
  for (cs in cases) {
    one <- new_dir()
    two <- new_dir()
    set.seed(21)
    whole <- run_arsq(one, cs$nRandom, niter = 16, nwrite = 4)
    set.seed(21)
    fit <- run_arsq(two, cs$nRandom, niter = 8, nwrite = 4)
    expect_length(fit$gspline_abscis, 3 * cs$nA)
    expect_true(all(is.finite(fit$gspline_abscis)))
    fit <- run_arsq(two, cs$nRandom, niter = 8, nwrite = 4, init = fit)
    info <- paste(cs$nRandom, "random effect(s)")
    expect_identical(file_texts(two), file_texts(one), info = info)
    expect_identical(fit$gspline_abscis, whole$gspline_abscis, info = info)
    expect_identical(read_state(two)$gspline_abscis, whole$gspline_abscis, info = info)
  }
})

test_that("ars_quantile: a continued chain's abscissae are checked", {
  dir <- new_dir()
  set.seed(2)
  fit <- run_arsq(dir, 1L, niter = 2)
  bad <- fit
  bad$gspline_abscis <- fit$gspline_abscis[-1]
  expect_error(run_arsq(new_dir(), 1L, niter = 2, init = bad),
               "init\\$gspline_abscis' must be 51 finite numbers")
  # the other updates carry none
  expect_null(run_arsq(new_dir(), 1L, niter = 2, update = "slice")$gspline_abscis)
})

test_that("ars_quantile and slice agree in distribution (lambda, mixture SD)", {
  # Order 1 with a gamma(10, 0.1) prior on lambda, started near its posterior
  # mean (105 in long runs): the slice chain's lambda mixes slowly and would
  # otherwise carry its transient. Four independent chains per update; each
  # mean is compared at 5 standard errors of the difference between chains.
  chain_means <- function(update, seed) {
    dir <- new_dir()
    set.seed(seed)
    run_arsq(dir, 1L, niter = 4000, nwrite = 4000,
             gspline = list(K = 4L, delta = 1, order = 1L, update = update,
                            lambda = list(shape = 10, rate = 0.1, init = 105)))
    s <- read_samples(dir)
    kept <- -seq_len(1000)
    c(lambda = mean(s$lambda[kept, 1]), sd = mean(sqrt(s$varRadj[kept, 1])))
  }
  a <- sapply(1:4, function(k) chain_means("ars_quantile", 40 + k))
  b <- sapply(1:4, function(k) chain_means("slice", 40 + k))
  se <- sqrt(apply(a, 1, stats::var) / 4 + apply(b, 1, stats::var) / 4)
  for (j in rownames(a))
    expect_lt(abs(mean(a[j, ]) - mean(b[j, ])), 5 * se[[j]], label = j)
})
