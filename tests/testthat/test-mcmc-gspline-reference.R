# G-spline random effects under the reference constraint: the reference moves
# to a log-weight above 10, and a chain continued from its result must find
# it again to write the files of one long run.

test_that("a chain whose reference moved continues as one long run", {
  d <- morvex::cumlogit_bimodal
  fit <- function(niter, dir, update, init = NULL) {
    out <- NULL
    capture.output(out <- mcmc_cumlogit(d$y, cluster = d$cluster, X = cbind(x1 = d$x1, x2 = d$x2),
      XRE = cbind("(Intercept)" = rep(1, nrow(d))), re_dist = "gspline",
      gspline = list(update = update, ident = "reference", order = 1L), init = init,
      # the plain sampler: with these settings its reference moves within 600 iterations
      threshold_shift = FALSE, interweave_sd = FALSE, niter = niter, nwrite = 50, dir = dir))
    out
  }
  for (update in c("slice", "block")) {
    one <- new_dir()
    two <- new_dir()
    set.seed(2)
    whole <- fit(600, one, update)
    set.seed(2)
    fit(300, two, update, init = fit(300, two, update))
    expect_identical(file_texts(two), file_texts(one), info = update)
    if (update == "slice") {
      # the fixture: knot 0 is not the reference all through
      lw <- read_samples(one, "logweight")$logweight
      expect_true(any(lw[, "a[0]"] != 0))
    }
  }
})
