# The rank check settles clearly full-rank designs by a Cholesky factor and
# leaves the rest to the pivoted QR (tolerance 1e-7 on a column's relative
# distance from the span of those before it): columns on either side of that
# tolerance, and inside the band where the Cholesky is not trusted, are told
# apart as the QR tells them.
test_that("nearly collinear columns are refused or kept as the QR's tolerance says", {
  set.seed(7)
  n <- 200
  x <- rnorm(n)
  e <- resid(lm(rnorm(n) ~ x))
  e <- e / sqrt(sum(e^2))
  one <- rep(1, n)
  # z's relative distance from span(1, x) is about r
  z_at <- function(r) {
    z <- 1 + x
    z + r * sqrt(sum(z^2)) * e
  }
  y <- rpois(n, 2)
  cases <- list(list(r = 1e-2, aliased = FALSE), list(r = 1e-5, aliased = FALSE),
                list(r = 1e-6, aliased = FALSE), list(r = 1e-8, aliased = TRUE),
                list(r = 0, aliased = TRUE))
  for (cs in cases) {
    X <- cbind(one = one, x = x, z = z_at(cs$r))
    expect_identical(qr(X, tol = 1e-7, LAPACK = FALSE)$rank < 3L, cs$aliased, info = cs$r)
    if (cs$aliased) {
      expect_error(fit_poisson(y, X = X), "X[, \"z\"] is linearly dependent", fixed = TRUE, info = cs$r)
    } else {
      expect_no_error(fit_poisson(y, X = X), message = NULL)
    }
  }
  # a zero column and a column scaled far from the others
  expect_error(fit_poisson(y, X = cbind(one, 0 * x)), "X[, 2] is linearly dependent", fixed = TRUE)
  expect_no_error(fit_poisson(y, X = cbind(one, 1e-150 * x)))
})
