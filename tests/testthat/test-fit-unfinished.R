# An interrupted fit shows what ran: the methods use the completed draws
# after the warm-up (the second half of a chain still inside it), cut to the
# chains' common length, with a warning that update(fit) finishes the fit.

# An interrupt raised once, when the chain in directory `chain` has written
# the rows up to iteration `at` (those rows are not yet recorded: the chain
# stays at its previous record).
interrupt_hook <- function(chain, at) {
  hit <- new.env()
  function(iter) {
    if (iter == at && is.null(hit$done) && basename(dynGet("plan")$dir) == chain) {
      hit$done <- TRUE
      stop(structure(class = c("interrupt", "condition"), list(message = "", call = NULL)))
    }
  }
}

unfinished_fit <- function(dir, chains = 2L, chain = "chain2", at = 10, niter = 20) {
  d <- poisson_example[poisson_example$cluster <= 8, ]
  withr::with_options(list(morvex.chunk_hook = interrupt_hook(chain, at), morvex.chunk_seconds = 0),
    suppressWarnings(morvex_glmm(y ~ x1 + (1 | cluster), data = d, niter = niter, nwrite = 5,
                                 chains = chains, seed = 9, dir = dir)))
}

test_that("an interrupted fit is summarised from its completed draws, with a warning", {
  skip_if_not_installed("coda")
  dir <- new_dir()
  fit <- unfinished_fit(dir)
  # Chain 1 ran to 20; chain 2 stopped at 5, inside its warm-up of 10.
  expect_identical(morvex:::chain_iters(fit), c(20L, 5L))
  dirs <- file.path(dir, c("chain1", "chain2"))
  # Chain 1 after its warm-up, chain 2 its second half (rows 3..5), both cut
  # to the common length of 3 draws.
  B <- rbind(read_samples(dirs[1], "betaF", skip = 10)$betaF[1:3, ],
             read_samples(dirs[2], "betaF", skip = 2)$betaF)
  expect_identical(nrow(B), 6L)
  w <- expect_warning(cf <- coef(fit), class = "morvex_unfinished")
  expect_match(conditionMessage(w), paste0(
    "unfinished.*chains at iterations 20, 5 of 20.*update\\(fit\\) finishes it.*chain 2 is still ",
    "inside its warm-up.*second half.*common length of 3 draws"))
  expect_close(cf, colMeans(B), rel = 1e-12)
  expect_close(suppressWarnings(vcov(fit)), cov(B), rel = 1e-12)
  expect_warning(tab <- summary(fit)$table, class = "morvex_unfinished")
  expect_close(tab[colnames(B), "mean"], colMeans(B), rel = 1e-12)
  expect_identical(fit$table, tab)
  expect_warning(m <- coda::as.mcmc.list(fit), class = "morvex_unfinished")
  expect_identical(vapply(m, nrow, 1L), c(3L, 3L))
  expect_silent(out <- capture.output(print(fit)))
  expect_match(out[1], "^Unfinished MCMC fit")
  expect_true(any(grepl("update\\(\\) finishes them", out)))
  expect_true(any(grepl("^x1 ", out)))
  pdf_file <- tempfile(fileext = ".pdf")
  withr::defer(unlink(pdf_file))
  grDevices::pdf(pdf_file)
  expect_warning(plot(fit), class = "morvex_unfinished")
  grDevices::dev.off()
  expect_warning(p <- fitted(fit), class = "morvex_unfinished")
  expect_length(p, 80L)
  # update() finishes it as one uninterrupted run.
  full <- suppressWarnings(morvex_glmm(y ~ x1 + (1 | cluster),
                                       data = poisson_example[poisson_example$cluster <= 8, ],
                                       niter = 20, nwrite = 5, chains = 2, seed = 9,
                                       dir = new_dir()))
  fit <- suppressWarnings(update(fit))
  expect_false(fit$interrupted)
  expect_equal(fit$table, full$table)
  expect_silent(coef(fit))
})

test_that("chains that have not started contribute nothing and are named", {
  dir <- new_dir()
  fit <- unfinished_fit(dir, chains = 3L, chain = "chain1", at = 15)
  expect_identical(morvex:::chain_iters(fit), c(10L, 0L, 0L))
  w <- expect_warning(cf <- coef(fit), class = "morvex_unfinished")
  expect_match(conditionMessage(w), "chains 2, 3 have no draws yet")
  # Chain 1 is inside its warm-up: its iterations 6..10.
  expect_close(cf, colMeans(read_samples(fit$dirs[1], "betaF", skip = 5)$betaF), rel = 1e-12)
})
