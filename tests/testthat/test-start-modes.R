# The clusters' gradients and information that the Newton steps to the
# starting modes take (computed in C without n-sized temporaries), against
# finite differences of the log-likelihoods written out per observation.

mode_sums <- function(args, b) morvex:::re_mode_sums(args, b)

test_that("cumulative logit: gradient and expected information of each cluster", {
  set.seed(3)
  C <- 2L; ni <- c(3L, 1L, 4L); n <- sum(ni); N <- length(ni)
  VREt <- rbind(rnorm(n)); XREt <- rbind(rep(1, n), runif(n))
  d <- C * 1L + 2L
  y <- c(0L, 2L, 1L, 1L, 0L, 2L, 2L, 1L)
  o <- matrix(rnorm(n * C), n, C); o[, 2] <- o[, 1] - 1
  b <- matrix(rnorm(d * N, sd = 0.5), d, N)
  args <- list(family = "cumlogit", n = n, N = N, ni = ni, C = C, qRE = 1L, pRE = 2L,
               VREt = VREt, XREt = XREt, y = y, o = o)
  r <- mode_sums(args, b)
  # logit c's linear predictor: its own V coefficient, then the common X ones
  logP <- function(i, bk) {
    F <- vapply(seq_len(C), function(c)
      stats::plogis(o[i, c] + VREt[1, i] * bk[c] + sum(XREt[, i] * bk[C + 1:2])), 0)
    log(c(1 - F[1], F[1] - F[2], F[2]))
  }
  score <- function(i, bk) vapply(seq_len(d), function(j) {
    e <- replace(numeric(d), j, 1e-6)
    (logP(i, bk + e) - logP(i, bk - e)) / 2e-6
  }, numeric(C + 1L))
  pairs <- which(lower.tri(diag(d), diag = TRUE), arr.ind = TRUE)
  cl <- rep(seq_len(N), ni)
  for (k in seq_len(N)) {
    g <- numeric(d); info <- matrix(0, d, d)
    for (i in which(cl == k)) {
      s <- score(i, b[, k]); p <- exp(logP(i, b[, k]))
      g <- g + s[y[i] + 1L, ]
      info <- info + crossprod(s * sqrt(p))
    }
    expect_equal(r$g[, k], g, tolerance = 1e-7)
    expect_equal(r$h[k, ], info[pairs], tolerance = 1e-7)
  }
})

test_that("Poisson: score and observed information of each cluster", {
  set.seed(4)
  ni <- c(2L, 5L); n <- sum(ni); N <- 2L
  XREt <- rbind(rep(1, n), rnorm(n)); y <- rpois(n, 2); o <- rnorm(n, sd = 0.3)
  b <- matrix(c(0.1, -0.2, 0.3, 0.05), 2, N)
  r <- mode_sums(list(family = "poisson", n = n, N = N, ni = ni, qRE = 0L, pRE = 2L,
                      VREt = double(0), XREt = XREt, y = as.double(y), o = o), b)
  cl <- rep(seq_len(N), ni)
  mu <- exp(o + colSums(XREt * b[, cl]))
  expect_equal(r$g, t(rowsum(t(XREt) * (y - mu), cl, reorder = FALSE)), ignore_attr = TRUE,
               tolerance = 1e-14)
  hh <- rowsum(cbind(mu * XREt[1, ]^2, mu * XREt[1, ] * XREt[2, ], mu * XREt[2, ]^2), cl)
  expect_equal(r$h, hh, ignore_attr = TRUE, tolerance = 1e-14)
})

test_that("the sums' entry refuses sizes and codes it would read beyond", {
  base <- list(family = "cumlogit", n = 3L, N = 1L, ni = 3L, C = 1L, qRE = 0L, pRE = 1L,
               VREt = double(0), XREt = rbind(rep(1, 3)), y = c(0L, 1L, 1L), o = matrix(0, 3, 1))
  b <- matrix(0, 1, 1)
  expect_error(mode_sums(modifyList(base, list(y = c(0L, 2L, 1L))), b), "y")
  expect_error(mode_sums(modifyList(base, list(ni = 2L)), b), "ni")
  expect_error(mode_sums(modifyList(base, list(o = double(2))), b), "o")
  expect_error(mode_sums(base, double(0)), "b")
})
