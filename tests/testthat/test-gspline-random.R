# Reference generators in plain R, in the order of host calls the library fixes:
# per draw one uniform on (0, total), then one normal per coordinate.
guarded_exp <- function(a) ifelse(a < -115, 0, ifelse(a > 115, Inf, exp(a)))
find_index <- function(u, cumw) {
  i <- which(u <= cumw)
  if (length(i)) i[1] else length(cumw)
}

ref_gspline1 <- function(n, knots, sigma, w, intercept, scale, logw) {
  cumw <- cumsum(if (logw) guarded_exp(w) else w)
  x <- numeric(n)
  for (i in seq_len(n)) {
    j <- find_index(runif(1, 0, cumw[length(cumw)]), cumw)
    x[i] <- (rnorm(1) * sigma[j] + knots[j]) * scale + intercept
  }
  list(x = x, w = cumw)
}

ref_bigspline <- function(n, k1, k2, s1, s2, w, intercept, scale, logw, ind = NULL) {
  L1 <- length(k1)
  ww <- if (logw) guarded_exp(w) else w
  comp <- if (is.null(ind)) seq_along(w) - 1L else which(ind != 0) - 1L
  cumw <- cumsum(ww[comp + 1L])
  x <- matrix(0, n, 2)
  for (i in seq_len(n)) {
    c <- comp[find_index(runif(1, 0, cumw[length(cumw)]), cumw)]
    i1 <- c %% L1 + 1L
    i2 <- c %/% L1 + 1L
    x[i, 1] <- (rnorm(1) * s1[i1] + k1[i1]) * scale[1] + intercept[1]
    x[i, 2] <- (rnorm(1) * s2[i2] + k2[i2]) * scale[2] + intercept[2]
  }
  list(x = x, w = cumw, comp = comp)
}

test_that("r_gspline1 reproduces the plain-R stream, with weights and log-weights", {
  knots <- seq(-2, 2, by = 0.5)
  sigma <- rep(0.2, 9)
  cases <- list(
    list(w = c(0, 1, 3, 0, 2, 5, 1, 0, 0.5), logw = FALSE),
    list(w = c(-200, log(c(1, 3, 2, 2, 5, 1, 4)), -Inf), logw = TRUE))
  for (cs in cases) {
    set.seed(101)
    got <- r_gspline1(500, knots, sigma, cs$w, intercept = 1.5, scale = 2, logw = cs$logw)
    set.seed(101)
    ref <- ref_gspline1(500, knots, sigma, cs$w, 1.5, 2, cs$logw)
    expect_identical(got$x, ref$x)
    expect_identical(got$w, ref$w)
    # The returned array is cumulative, not log-weights.
    expect_true(all(diff(got$w) >= 0))
  }
})

test_that("r_gspline1 never draws a zero-weight component and stores the RNG state", {
  knots <- c(-10, 0, 10)
  set.seed(5)
  got <- r_gspline1(2000, knots, 0.01, c(-200, 0, 0), logw = TRUE)
  expect_true(all(got$x > -5))
  after <- .Random.seed
  set.seed(5)
  invisible(ref_gspline1(2000, knots, rep(0.01, 3), c(-200, 0, 0), 0, 1, TRUE))
  expect_identical(after, .Random.seed)
})

test_that("r_gspline1 with one component is intercept + scale * (knot + sigma * z)", {
  set.seed(8)
  got <- r_gspline1(10, knots = 3, sigma = 0.5, weights = 2, intercept = -1, scale = 4)
  set.seed(8)
  z <- numeric(10)
  for (i in 1:10) { runif(1, 0, 2); z[i] <- rnorm(1) }
  expect_identical(got$x, (3 + 0.5 * z) * 4 - 1)
})

test_that("r_bigspline reproduces the plain-R stream with and without only_nonzero and logw", {
  k1 <- c(-1, 0, 1); k2 <- c(-2, 2)
  s1 <- c(0.3, 0.3, 0.3); s2 <- c(0.5, 0.5)
  w <- c(1, 2, 0.5, 3, 1.5, 0.2)
  ind <- c(0L, 0L, 5L, 0L, 1L, 0L)
  for (logw in c(FALSE, TRUE)) for (onz in c(FALSE, TRUE)) {
    wi <- if (logw) log(w) else w
    set.seed(33)
    got <- r_bigspline(300, k1, k2, s1, s2, wi, intercept = c(1, -1), scale = c(2, 0.5),
                       logw = logw, only_nonzero = onz, ind = if (onz) ind)
    set.seed(33)
    ref <- ref_bigspline(300, k1, k2, s1, s2, wi, c(1, -1), c(2, 0.5), logw, if (onz) ind)
    expect_equal(got$x, ref$x, tolerance = 0)
    if (onz) {
      expect_identical(got$ind[1:2], c(2L, 4L))
      expect_equal(got$w[1:2], c(w[3], w[3] + w[5]), tolerance = 1e-15)
      expect_identical(got$count, 2L)
    } else {
      expect_equal(got$w, ref$w, tolerance = 1e-15)
    }
  }
})

test_that("r_bigspline component c uses knots1[c mod L1] and knots2[c div L1]", {
  # L1 = 3, L2 = 2: only component c = 4 has weight, i.e. knots1[1], knots2[1] (0-based).
  set.seed(2)
  got <- r_bigspline(50, c(-5, 7, 5), c(-9, 11), 1e-8, 1e-8, c(0, 0, 0, 0, 1, 0))
  expect_equal(unique(round(got$x[, 1], 4)), 7)
  expect_equal(unique(round(got$x[, 2], 4)), 11)
})

test_that("all-zero ind with only_nonzero raises the library's error and keeps the RNG state", {
  set.seed(17)
  before <- .Random.seed
  expect_error(
    r_bigspline(5, c(-1, 0, 1), c(0, 1), 0.3, 0.3, rep(1, 6), only_nonzero = TRUE,
                ind = rep(0L, 6)),
    "Error in Random2: rBiGspline(). All G-spline components have zero weights",
    fixed = TRUE)
  expect_identical(.Random.seed, before)
  # The error path leaves the session usable.
  expect_length(r_gspline1(3, 0, 1, 1)$x, 3)
})

test_that("the wrappers reject bad arguments before calling the library, naming them", {
  ok <- list(n = 3, knots = c(-1, 0, 1), sigma = 0.3, weights = c(1, 1, 1))
  bad <- list(
    list(n = -1, "'n'"), list(n = 1.5, "'n'"), list(n = "a", "'n'"),
    list(knots = numeric(0), "'knots'"), list(knots = c(0, NA, 1), "'knots'"),
    list(sigma = c(1, 2), "'sigma'"), list(sigma = -1, "'sigma'"),
    list(weights = c(1, 1), "'weights'"), list(weights = c(1, -1, 1), "'weights'"),
    list(intercept = c(0, 1), "'intercept'"), list(scale = NA_real_, "'scale'"),
    list(logw = NA, "'logw'"))
  for (b in bad) {
    args <- modifyList(ok, b[-length(b)])
    expect_error(do.call(r_gspline1, args), b[[length(b)]], fixed = TRUE)
  }
  bok <- list(n = 2, knots1 = c(-1, 1), knots2 = c(0, 1, 2), sigma1 = 1, sigma2 = 1,
              weights = rep(1, 6))
  bbad <- list(
    list(weights = rep(1, 5), "'weights'"), list(intercept = 0, "'intercept'"),
    list(scale = c(1, 1, 1), "'scale'"), list(only_nonzero = TRUE, "'ind'"),
    list(only_nonzero = TRUE, ind = c(1, 1), "'ind'"), list(sigma2 = c(1, 1), "'sigma2'"),
    list(knots2 = "x", "'knots2'"))
  for (b in bbad) {
    args <- modifyList(bok, b[-length(b)])
    expect_error(do.call(r_bigspline, args), b[[length(b)]], fixed = TRUE)
  }
})
