# A fit object reads only its own draws: after update() continued its chains
# it still shows the rows up to its own iterations, and files that another
# run wrote over its directory are refused, not read as its own.

own_data <- function() poisson_example[poisson_example$cluster <= 8, ]

own_fit <- function(dir, chains = 2L, formula = y ~ x1 + offset(log(t)) + (1 | cluster),
                    seed = 3, niter = 20, ...) {
  suppressWarnings(morvex_glmm(formula, data = own_data(), niter = niter, warmup = 5,
                               chains = chains, seed = seed, dir = dir, ...))
}

# What every method of a fit gives, with the random numbers of the
# integrated predictions fixed.
fit_results <- function(fit) {
  nd <- data.frame(x1 = c(0, 1), t = c(1, 2), cluster = c(2, 5))
  pdf_file <- tempfile(fileext = ".pdf")
  grDevices::pdf(pdf_file)
  plot(fit)
  grDevices::dev.off()
  unlink(pdf_file)
  list(coef = coef(fit), vcov = vcov(fit), table = summary(fit)$table,
       probs = summary(fit, probs = c(0.1, 0.9))$table, fitted = fitted(fit),
       cluster = predict(fit, newdata = nd, random = "cluster", interval = TRUE),
       integrate = withr::with_seed(1, predict(fit, newdata = nd, interval = TRUE)),
       mcmc = coda::as.mcmc.list(fit), draws = posterior::as_draws(fit))
}

test_that("an object whose chains update() continued still shows exactly its own draws", {
  skip_if_not_installed("coda")
  skip_if_not_installed("posterior")
  for (chains in 1:2) {
    dir <- new_dir()
    f <- own_fit(dir, chains)
    before <- fit_results(f)
    # The means of the table are those of the draws the methods read.
    expect_equal(before$coef, before$table[names(before$coef), "mean"], info = chains)
    u <- suppressWarnings(update(f, niter = 10))
    expect_identical(fit_results(f), before, info = chains)
    expect_identical(nrow(coda::as.mcmc.list(u)[[1L]]), 25L)
    expect_false(isTRUE(all.equal(coef(u), coef(f))))
    expect_error(update(f, niter = 5),
                 paste0("superseded by a later update\\(\\) \\(to iteration 30\\).*the object that ",
                        "update\\(\\) returned.*read_fit"), info = chains)
    # Its successor goes on.
    u2 <- suppressWarnings(update(u, niter = 5))
    expect_identical(morvex:::chain_iters(u2), rep(35L, chains))
  }
})

test_that("re_density() of an object whose G-spline chains were continued is its own", {
  d <- cumlogit_bimodal[cumlogit_bimodal$cluster <= 15, ]
  f <- suppressWarnings(morvex_clmm(factor(y) ~ x1 + (1 | cluster), data = d, re = "gspline",
                                    gspline = list(K = 6L, delta = 0.6), niter = 12, warmup = 4,
                                    chains = 2, seed = 21, dir = new_dir()))
  before <- list(re_density(f), re_density(f, chain = 2))
  u <- suppressWarnings(update(f, niter = 6))
  expect_identical(list(re_density(f), re_density(f, chain = 2)), before)
  expect_false(isTRUE(all.equal(re_density(u)$mean, before[[1L]]$mean)))
})

test_that("a fit whose directory another run replaced refuses its files", {
  skip_if_not_installed("coda")
  for (chains in 1:2) {
    dir <- new_dir()
    a <- own_fit(dir, chains)
    b <- own_fit(dir, chains, formula = y ~ x1 + (1 | cluster), seed = 4, overwrite = TRUE)
    where <- if (chains == 1L) basename(dir) else "chain1"
    nd <- data.frame(x1 = 0, t = 1)
    calls <- list(coef = function(x) coef(x), vcov = function(x) vcov(x),
                  predict = function(x) predict(x), integrate = function(x) predict(x, newdata = nd),
                  fitted = function(x) fitted(x), mcmc = function(x) coda::as.mcmc.list(x),
                  probs = function(x) summary(x, probs = 0.5), update = function(x) update(x, niter = 5))
    for (nm in names(calls))
      expect_error(calls[[nm]](a), paste0("'[^']*", where, "'.*another run replaced"),
                   info = paste(chains, nm))
    # The stored summary stays the object's own; the other fit reads its files.
    expect_false(isTRUE(all.equal(summary(a)$table, summary(b)$table)))
    expect_equal(coef(b), b$table[names(coef(b)), "mean"])
  }
})
