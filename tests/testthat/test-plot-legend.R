# plot() of a fit with several chains heads every page with the key of the
# chains' colours; a fit of one chain has none.

# The character arguments of the graphics calls of the page on the device.
page_strings <- function(draw) {
  f <- tempfile(fileext = ".png")
  grDevices::png(f)
  withr::defer(unlink(f))
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  draw()
  p <- grDevices::recordPlot()
  unlist(lapply(p[[1L]], function(cl) Filter(is.character, as.list(cl[[2L]]))))
}

test_that("the chains' colours are keyed on every page", {
  d <- poisson_example[poisson_example$cluster <= 10, ]
  fit <- suppressWarnings(morvex_glmm(y ~ x1 + (1 | cluster), data = d, niter = 30, chains = 3,
                                      seed = 4))
  cols <- grDevices::hcl.colors(3L, "Dark 3")
  key <- morvex:::chain_legend(1:3, cols, 3L)
  expect_identical(key, list(legend = c("chain 1", "chain 2", "chain 3"), col = cols))
  # the last of two pages keeps its own key
  s <- page_strings(function() plot(fit, per_page = 2L))
  expect_true(all(c("chain 1", "chain 2", "chain 3", cols) %in% s))
  expect_true("trace of sd[(Intercept)|cluster]" %in% s)

  one <- suppressWarnings(morvex_glmm(y ~ x1 + (1 | cluster), data = d, niter = 30, seed = 4))
  expect_null(morvex:::chain_legend(1L, cols[1L], 1L))
  expect_false(any(grepl("^chain ", page_strings(function() plot(one, pars = "x1")))))
})
