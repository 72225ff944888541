# print() and summary() of a formula fit: estimates with the decimals their
# row's sd calls for (not rounded to significant digits and padded), MCSE to
# significant digits, whole effective sample sizes, R-hat with 3 decimals.

pinned_table <- function() {
  rbind(
    "(Intercept)[y>\"0\"]" = c(mean = 1.504, sd = 0.2013, `2.5%` = 1.1, `50%` = 1.5, `97.5%` = 1.9,
                              mcse = 0.01234, ess_bulk = 552.574, ess_tail = 300.4, rhat = 1.0046),
    x1 = c(-0.00123, 0.000456, -0.0021, -0.0012, -0.0003, 0.0000213, 1204.6, 988.2, 0.9994),
    lambda = c(709, 250.3, 300, 700.2, 1200.4, 15.2, 40.2, 30, 12.3456),
    stuck = c(2, 0, 2, 2, 2, NA, NA, NA, NA))
}

test_that("the summary prints fixed decimals per row, whole ESS and R-hat with 3 decimals", {
  s <- structure(list(header = "header", table = pinned_table(),
                      acceptance = data.frame(chain = 1L, block = "intercepts", rate = 0.5, rows = 10)),
                 class = "summary.morvex_fit")
  out <- capture.output(print(s))
  expect_identical(out[3:7], c(
    "                        mean       sd      2.5%       50%     97.5%      mcse",
    "(Intercept)[y>\"0\"]     1.504    0.201     1.100     1.500     1.900    0.0123",
    "x1                 -0.001230 0.000456 -0.002100 -0.001200 -0.000300 0.0000213",
    "lambda                   709      250       300       700      1200      15.2",
    "stuck                   2.00     0.00      2.00      2.00      2.00        NA"))
  expect_identical(out[9:12], c(
    "(Intercept)[y>\"0\"]      553      300 1.005",
    "x1                     1205      988 0.999",
    "lambda                   40       30 12.35",
    "stuck                    NA       NA    NA"))
  # digits is the number of significant digits of the sd
  expect_match(capture.output(print(s, digits = 2L))[4L], "^\\(Intercept\\)\\[y>\"0\"\\] +1\\.50 +0\\.20 ")
})

test_that("print() of a fit shows its unrounded table so, and keeps it numeric", {
  d <- poisson_example[poisson_example$cluster <= 10, ]
  fit <- suppressWarnings(morvex_glmm(y ~ x1 + (1 | cluster), data = d, niter = 40, chains = 2,
                                      seed = 4))
  out <- capture.output(print(fit))
  rows <- out[grepl("^(\\(Intercept\\)|x1|sd\\[)", out)]
  expect_length(rows, 3L)
  cells <- strsplit(trimws(rows), " +")
  expect_true(all(grepl("^[0-9]+$", vapply(cells, `[`, "", 7L))))          # ess_bulk
  expect_true(all(grepl("^[0-9]+\\.[0-9]{3}$", vapply(cells, `[`, "", 6L)))) # rhat
  tab <- fit$table
  expect_identical(vapply(cells, `[`, "", 7L), sprintf("%.0f", tab[, "ess_bulk"]))
  expect_identical(vapply(cells, `[`, "", 6L), sprintf("%.3f", tab[, "rhat"]))
  expect_true(is.numeric(tab) && any(tab[, "ess_bulk"] != round(tab[, "ess_bulk"])))
})
