# The formula fits name the thresholds and logit-specific coefficients after
# the response and the category labels that predict() uses; the sample files
# keep the low-level names by codes.

labelled_data <- function() {
  d <- cumlogit_example[cumlogit_example$cluster <= 15, ]
  d$rating <- factor(d$y, levels = 0:3, labels = c("none", "a bit", "say \"much\"", "all"),
                     ordered = TRUE)
  d
}

test_that("threshold names carry predict()'s category labels and hold the sample files' columns", {
  d <- labelled_data()
  dir <- new_dir()
  fit <- suppressWarnings(morvex_clmm(ordered(rating) ~ x1 + (1 | cluster), nominal = ~ x2,
                                      data = d, niter = 30, chains = 2, seed = 3, dir = dir))
  cats <- colnames(predict(fit, newdata = d[1:2, ]))
  expect_identical(cats, levels(d$rating))
  above <- encodeString(cats[-4L], quote = "\"")
  expected <- c(rbind(sprintf("(Intercept)[rating>%s]", above), sprintf("x2[rating>%s]", above)), "x1")
  expect_identical(expected[c(1L, 3L)], c("(Intercept)[rating>\"none\"]", "(Intercept)[rating>\"a bit\"]"))
  expect_identical(expected[6L], "x2[rating>\"say \\\"much\\\"\"]")
  expect_identical(names(coef(fit)), expected)
  expect_identical(rownames(vcov(fit)), names(coef(fit)))
  expect_identical(rownames(fit$table)[1:7], names(coef(fit)))

  # The same values as the codes' columns of the chains' files.
  files <- c(sprintf(c("(Intercept)[Y>%d]", "x2[Y>%d]"), rep(0:2, each = 2L)), "x1")
  betaF <- do.call(rbind, lapply(fit$dirs, function(dd)
    read_samples(dd, "betaF", skip = fit$warmup)$betaF))
  expect_identical(colnames(betaF), files)
  expect_equal(unname(coef(fit)), unname(colMeans(betaF)))
  expect_equal(unname(fit$table[, "mean"][1:7]), unname(colMeans(betaF)))

  # coda and posterior see the same names; the ML fit names its estimates alike.
  if (requireNamespace("posterior", quietly = TRUE))
    expect_identical(posterior::variables(posterior::as_draws(fit))[1:7], names(coef(fit)))
  ml <- morvex_clm(ordered(rating) ~ x1, nominal = ~ x2, data = d)
  expect_identical(names(coef(ml)), names(coef(fit)))
  expect_identical(dimnames(vcov(ml)), list(names(coef(ml)), names(coef(ml))))
  # its linear predictors are named as the logits in the thresholds' names
  link <- predict(ml, newdata = d[1:2, ], type = "link")
  expect_identical(sprintf("(Intercept)[%s]", colnames(link)), expected[c(1L, 3L, 5L)])
})

test_that("a fit saved with the names by codes is restored with the labels", {
  d <- labelled_data()
  dir <- new_dir()
  fit <- suppressWarnings(morvex_clmm(rating ~ x1 + (1 | cluster), data = d, niter = 20,
                                      seed = 2, dir = dir))
  old <- fit
  rownames(old$table)[1:3] <- sprintf("(Intercept)[Y>%d]", 0:2)
  saveRDS(old, file.path(dir, "morvex-fit.rds"))
  expect_identical(rownames(read_fit(dir)$table), rownames(fit$table))
})
