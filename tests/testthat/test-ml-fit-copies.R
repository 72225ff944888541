# The maximum-likelihood fits on the caller's own matrices and the formula
# path without copies: the same results, the caller's objects untouched, and
# the row handling (na.action, cluster order) as before.

ml_data <- function(n = 300) {
  set.seed(11)
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), f = factor(sample(c("a", "b", "c"), n, TRUE)))
  d$y <- findInterval(d$x1 - 0.5 * d$x2 + (d$f == "b") + rlogis(n), c(-1, 0.5, 1.5))
  d
}

test_that("fit_cumlogit without the expected information: the same fit, inv_info_fs NA", {
  d <- ml_data()
  X <- cbind(x1 = d$x1, x2 = d$x2)
  V <- cbind("(Intercept)" = 1, x2 = d$x2)
  start <- c(1, 0, 0, 0, -1, 0, 0.5)
  start_copy <- start + 0
  X_copy <- X + 0
  full <- fit_cumlogit(d$y, X = X[, 1, drop = FALSE], V = V, start = start)
  part <- fit_cumlogit(d$y, X = X[, 1, drop = FALSE], V = V, start = start, expected = FALSE)
  for (k in c("coefficients", "score", "inv_info_nr", "iterations", "code"))
    expect_identical(part[[k]], full[[k]], info = k)
  # the expected information's pass sums the logs itself
  expect_equal(part$loglik, full$loglik, tolerance = 1e-14)
  expect_true(all(is.na(part$inv_info_fs)))
  expect_false(anyNA(full$inv_info_fs))
  # the entry reads the caller's vectors in place: it must not write to them
  expect_identical(start, start_copy)
  expect_identical(X, X_copy)
  expect_error(fit_cumlogit(d$y, X = X, expected = NA), "'expected' must be TRUE or FALSE")
})

test_that("the fit's log-likelihood is the sum of the logs of the probabilities", {
  # long enough for the running product to be renormalised many times
  d <- ml_data(3000)
  fit <- fit_cumlogit(d$y, X = cbind(x1 = d$x1, x2 = d$x2), expected = FALSE)
  th <- fit$coefficients
  F <- cbind(1, plogis(outer(d$x1 * th[4] + d$x2 * th[5], th[1:3], "+")), 0)
  Py <- F[cbind(seq_along(d$y), d$y + 1L)] - F[cbind(seq_along(d$y), d$y + 2L)]
  expect_equal(fit$loglik, sum(log(Py)), tolerance = 1e-13)
  expect_lt(sum(log(Py)), -1000)
})

test_that("morvex_clm agrees with fit_cumlogit and with ordinal::clm", {
  skip_if_not_installed("ordinal")
  d <- ml_data()
  m <- morvex_clm(factor(y) ~ x1 + x2 + f, data = d)
  X <- model.matrix(~ x1 + x2 + f, d)[, -1]
  f <- fit_cumlogit(d$y, X = X)
  expect_equal(unname(coef(m)), unname(f$coefficients), tolerance = 1e-12)
  expect_equal(unname(vcov(m)), unname(f$inv_info_nr), tolerance = 1e-12)
  ref <- ordinal::clm(factor(y) ~ x1 + x2 + f, data = d)
  expect_equal(unname(coef(m)), unname(c(-ref$alpha, ref$beta)), tolerance = 1e-6)
  expect_equal(as.numeric(logLik(m)), as.numeric(logLik(ref)), tolerance = 1e-8)
})

test_that("na.action is applied as before, a custom one even to a frame without NA", {
  d <- ml_data(200)
  d_na <- d
  d_na$x1[c(3, 50)] <- NA
  complete <- morvex_clm(factor(y) ~ x1 + x2, data = d_na[-c(3, 50), ])
  cases <- list(
    default = list(args = list(), rows = 198),
    omit = list(args = list(na.action = na.omit), rows = 198),
    name = list(args = list(na.action = "na.exclude"), rows = 198))
  for (nm in names(cases)) {
    m <- do.call(morvex_clm, c(list(factor(y) ~ x1 + x2, data = d_na), cases[[nm]]$args))
    expect_equal(nobs(m), cases[[nm]]$rows, info = nm)
    expect_identical(coef(m), coef(complete), info = nm)
    expect_identical(m$design$rows, rownames(d_na)[-c(3, 50)], info = nm)
  }
  expect_error(morvex_clm(factor(y) ~ x1 + x2, data = d_na, na.action = na.fail),
               "missing values")
  # na.action = NULL keeps the rows with NA, which the design check then refuses
  expect_error(morvex_clm(factor(y) ~ x1 + x2, data = d_na, na.action = NULL), "non-finite|NA")
  # without NA the known actions change nothing; a custom one still runs
  expect_identical(coef(morvex_clm(factor(y) ~ x1 + x2, data = d, na.action = na.fail)),
                   coef(morvex_clm(factor(y) ~ x1 + x2, data = d)))
  drop_first <- function(object, ...) object[-1L, , drop = FALSE]
  m <- morvex_clm(factor(y) ~ x1 + x2, data = d, na.action = drop_first)
  expect_equal(nobs(m), 199)
  expect_identical(coef(m), coef(morvex_clm(factor(y) ~ x1 + x2, data = d[-1L, ])))
})

test_that("the design keeps rows already in cluster order and sorts the others", {
  d <- ml_data(40)
  d$g <- rep(1:8, each = 5)
  fr <- morvex:::formula_frame(quote(f(data = d)), environment(), factor(y) ~ x1 + f + (1 | g),
                               NULL, "cumlogit")
  des <- morvex:::formula_design(fr, factor(y) ~ x1 + f + (1 | g), NULL, "cumlogit", NULL)
  X <- model.matrix(~ x1 + f, d)[, -1]
  dimnames(X) <- list(NULL, colnames(X))
  attr(X, "assign") <- attr(X, "contrasts") <- NULL
  expect_identical(des$X, X)
  expect_identical(des$ord, seq_len(40))
  shuffled <- d[c(40:21, 1:20), ]
  fr <- morvex:::formula_frame(quote(f(data = shuffled)), environment(),
                               factor(y) ~ x1 + f + (1 | g), NULL, "cumlogit")
  des2 <- morvex:::formula_design(fr, factor(y) ~ x1 + f + (1 | g), NULL, "cumlogit", NULL)
  o <- order(shuffled$g)
  expect_identical(des2$X, X[c(40:21, 1:20)[o], ])
  expect_identical(des2$ord, o)
  expect_identical(as.integer(des2$group), sort(shuffled$g))
  expect_identical(as.integer(des2$y), as.integer(factor(shuffled$y))[o])
})

test_that("the finite and whole-number checks without n-long logicals", {
  all_finite <- morvex:::all_finite
  expect_true(all_finite(c(1e308, 1e308)))  # the sum overflows, the values are finite
  expect_true(all_finite(1:3))
  for (bad in list(c(1, NA), c(1, NaN), c(-Inf, 2), c(Inf, -Inf), NA_integer_))
    expect_false(all_finite(bad), info = format(bad))
  check_int <- morvex:::check_int
  expect_identical(check_int(integer(0), "y"), integer(0))
  expect_identical(check_int(c(a = 2L, b = 0L), "y", lower = 0L), c(2L, 0L))
  expect_error(check_int(c(2L, -1L), "y", lower = 0L), "'y' must be >= 0")
  expect_error(check_int(c(2L, 7L), "y", upper = 5L), "'y' must be <= 5")
  expect_error(check_int(c(1, 2.5), "y"), "whole numbers")
  expect_error(check_int(c(1, 3e9), "y"), "too large")
  X <- cbind(a = c(1, 2, Inf), b = 1:3)
  expect_error(fit_cumlogit(c(0L, 1L, 1L), X = X), "'X' must contain finite values only")
})
