# max_poster_prob: the knot of largest normal density, after the caller's knots
# and basis standard deviations are rescaled in place.

test_that("the examples: nearest knot, ties upward, rescaled knots and sigma", {
  r <- max_poster_prob(0.5, knots = c(-1, 0, 1), sigma = 0.3)
  expect_identical(r$index, matrix(1L, 1, 1))
  expect_identical(r$knots, c(-1, 0, 1))
  expect_identical(r$sigma, 0.3)

  r <- max_poster_prob(0.5, knots = c(-1, 0, 1), sigma = 0.3, intercept = 1, scale = 2)
  expect_identical(r$index, matrix(0L, 1, 1))
  expect_identical(r$knots, c(-1, 1, 3))
  expect_identical(r$sigma, 0.6)
})

test_that("the entry rewrites the caller's sigma and knots as documented", {
  res <- .C(morvex:::C_max_poster_prob, maxInd = integer(4), sigma = c(0.5, 1),
            knots = c(-1, 0, 1, -2, -1, 0, 1, 2), K = c(1L, 2L), y = c(0, 3, -5, NaN),
            dim = 2L, n = 2L, intercept = c(1, -1), scale = c(2, 0.5), NAOK = TRUE)
  expect_identical(res$sigma, c(1, 0.5))
  expect_identical(res$knots, c(-1, 1, 3, -2, -1.5, -1, -0.5, 0))
  # value 0, margin 0: 0 lies halfway between the knots -1 and 1 -> the upper
  # one (index 0); margin 1: 3 beyond the top knot -> 2; value 1: -5 -> the
  # lowest knot of margin 0 (-1); NaN -> -K of margin 1
  expect_identical(res$maxInd, c(0L, 2L, -1L, -2L))
})

test_that("agrees with the knot of largest dnorm in plain R on random values", {
  set.seed(41)
  knots <- list(sort(rnorm(7)), seq(-2, 2, length.out = 5))
  sigma <- c(0.4, 0.7)
  intercept <- c(0.3, -1)
  scale <- c(1.7, 0.6)
  y <- cbind(rnorm(200, 0.3, 2), rnorm(200, -1, 1))
  r <- max_poster_prob(y, knots, sigma, intercept, scale)
  for (m in 1:2) {
    kk <- knots[[m]] * scale[m] + intercept[m]
    K <- (length(kk) - 1) / 2
    ref <- vapply(y[, m], function(v) {
      ld <- dnorm(v, kk, sigma[m] * scale[m], log = TRUE)
      max(which(ld == max(ld))) - 1 - K
    }, numeric(1))
    expect_identical(r$index[, m], as.integer(ref))
    expect_identical(r$knots[[m]], kk)
  }
  expect_identical(r$sigma, sigma * scale)
})

test_that("bad arguments are refused before the caller's arrays change", {
  cases <- list(
    list(args = list(0, c(-1, 0), 1), msg = "odd number"),
    list(args = list(0, c(-1, 0, 1), 0), msg = "'sigma' must be positive"),
    list(args = list(0, c(-1, 0, 1), 1, 0, -1), msg = "'scale' must be positive"),
    list(args = list(cbind(0, 1), c(-1, 0, 1), 1), msg = "1 column"),
    list(args = list(0, list(c(0), c(0)), 1), msg = "matrix with 2 columns"),
    list(args = list(0, c(-1, 0, 1), c(1, 2)), msg = "length 1 or 1"))
  for (cs in cases)
    expect_error(do.call(max_poster_prob, cs$args), cs$msg, fixed = TRUE)

  # at the entry: a non-positive scale is refused and sigma, knots stay
  sigma <- c(1, 1)
  knots <- c(-1, 0, 1, -1, 0, 1)
  expect_error(.C(morvex:::C_max_poster_prob, maxInd = integer(2), sigma = sigma,
                  knots = knots, K = c(1L, 1L), y = c(0, 0), dim = 2L, n = 1L,
                  intercept = c(0, 0), scale = c(2, 0)), "scale")
  expect_identical(sigma, c(1, 1))
  expect_error(.C(morvex:::C_max_poster_prob, maxInd = integer(1), sigma = 1,
                  knots = c(-1, 0, 1), K = -1L, y = 0, dim = 1L, n = 1L,
                  intercept = 0, scale = 1), "half-widths")
})
