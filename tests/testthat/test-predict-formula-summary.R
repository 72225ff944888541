# predict() on a formula fit with the random effects integrated out takes the
# library's summary over the chains' stacked iterations; the draw-keeping path
# (predicted_draws) gives the same random numbers, so the intervals agree
# exactly and the means up to the order of the sums.
draws_path <- function(fit, nd, interval) {
  vals <- morvex:::predicted_draws(fit, nd, "integrate")
  out <- morvex:::summarise_values(fit, vals, interval, 0.9)
  if (is.null(nd)) morvex:::map_rows(fit, out) else morvex:::name_rows(out, rownames(nd))
}

test_that("integrated predictions match the per-draw values' mean and quantile()", {
  dp <- poisson_example[poisson_example$cluster <= 8, ]
  dc <- cumlogit_example[cumlogit_example$cluster <= 8, ]
  quiet <- function(expr) suppressWarnings(expr)
  fits <- list(
    normal = quiet(morvex_glmm(y ~ x1 + x2 + offset(log(t)) + (1 | cluster), data = dp,
                               niter = 60, warmup = 20, chains = 2, seed = 1, progress = FALSE)),
    gspline = quiet(morvex_glmm(y ~ x1 + offset(log(t)) + (1 | cluster), data = dp,
                                re = "gspline", niter = 60, warmup = 20, chains = 2, seed = 2,
                                progress = FALSE)),
    cumlogit = quiet(morvex_clmm(factor(y) ~ x1 + (1 | cluster), data = dc, niter = 50,
                                 warmup = 10, chains = 3, seed = 3, progress = FALSE)))
  for (nm in names(fits)) {
    fit <- fits[[nm]]
    d <- if (nm == "cumlogit") dc else dp
    for (nd in list(NULL, d[c(5, 1, 9), ])) {
      set.seed(11); got <- predict(fit, nd, interval = TRUE, level = 0.9)
      set.seed(11); want <- draws_path(fit, nd, TRUE)
      if (is.list(got)) {
        expect_equal(got$fit, want$fit, tolerance = 1e-12, info = nm)
        expect_identical(got[c("lwr", "upr")], want[c("lwr", "upr")], info = nm)
      } else {
        expect_equal(got[, "fit"], want[, "fit"], tolerance = 1e-12, info = nm)
        expect_identical(got[, c("lwr", "upr")], want[, c("lwr", "upr")], info = nm)
      }
      set.seed(11); mean_only <- predict(fit, nd)
      set.seed(11); expect_equal(mean_only, draws_path(fit, nd, FALSE),
                                 tolerance = 1e-12, info = nm)
    }
  }
})
