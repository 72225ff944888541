# Reference generators in plain R, in the order of draws the library fixes:
# per normal vector its d standard normals; per Wishart matrix, column by
# column, one chi-square and then the normals below the diagonal.
ref_mvnorm <- function(n, b, S, form) {
  R <- chol(S)                                   # S = R'R, L = R'
  mean <- if (form == "canonical") backsolve(R, forwardsolve(t(R), b)) else b
  x <- matrix(0, n, length(b))
  for (i in seq_len(n)) {
    z <- rnorm(length(b))
    x[i, ] <- mean + if (form == "covariance") t(R) %*% z else backsolve(R, z)
  }
  list(x = x, mean = if (n > 0) mean else b, chol = t(R))
}

ref_wishart <- function(n, nu, inv_scale) {
  p <- nrow(inv_scale)
  R <- chol(inv_scale)
  W <- array(0, c(p, p, n))
  for (i in seq_len(n)) {
    if (p == 1) {
      W[1, 1, i] <- rgamma(1, nu / 2, scale = 2 / inv_scale[1, 1])
      next
    }
    A <- matrix(0, p, p)
    for (j in 1:p) {
      A[j, j] <- sqrt(rgamma(1, (nu - j + 1) / 2, scale = 2))
      if (j < p) A[(j + 1):p, j] <- rnorm(p - j)
    }
    W[, , i] <- backsolve(R, t(backsolve(R, A %*% t(A))))   # L'^-1 A A' L^-1
  }
  list(W = W, chol = t(R))
}

# Symmetric positive definite test matrices of a few dimensions.
spd <- function(d) {
  if (d == 1) return(matrix(2.5))
  M <- matrix(sin(seq_len(d * d) * 1.7), d)
  crossprod(M) + diag(seq_len(d) / 2, d)
}

test_that("r_mvnorm reproduces the plain-R stream in every form", {
  for (form in c("covariance", "precision", "canonical"))
    for (d in c(1, 2, 4)) for (n in c(0, 1, 7)) {
      S <- spd(d)
      mu <- seq(-1, 2, length.out = d)
      set.seed(2006 + d + n)
      got <- r_mvnorm(n, mu, S, form = form)
      seed_after <- .Random.seed
      set.seed(2006 + d + n)
      ref <- ref_mvnorm(n, mu, S, form)
      info <- sprintf("%s, d = %d, n = %d", form, d, n)
      expect_equal(dim(got$x), c(n, d), info = info)
      expect_close(got$x, ref$x, info = info)
      expect_close(got$mean, ref$mean, info = info)
      expect_close(got$chol, ref$chol, info = info)
      expect_identical(got$info, 0L, info = info)
      # The generator's RNG state is stored back.
      expect_identical(seed_after, .Random.seed, info = info)
    }
})

test_that("the canonical form turns b into the mean solve(Q, b) and keeps Q's factor", {
  Q <- spd(3)
  b <- c(1, -2, 0.5)
  got <- r_mvnorm(1, b, Q, form = "canonical")
  expect_close(got$mean, solve(Q, b))
  expect_close(got$chol %*% t(got$chol), Q)
  expect_true(all(got$chol[upper.tri(got$chol)] == 0))
})

test_that("r_wishart reproduces the plain-R stream for p = 1 and p > 1", {
  cases <- list(list(nu = 3.5, V = matrix(0.8)), list(nu = 0.7, V = matrix(4)),
                list(nu = 2.2, V = spd(2)), list(nu = 6, V = spd(4)))
  for (cs in cases) for (n in c(0, 1, 5)) {
    set.seed(33 + n)
    got <- r_wishart(n, cs$nu, cs$V)
    seed_after <- .Random.seed
    set.seed(33 + n)
    ref <- ref_wishart(n, cs$nu, cs$V)
    info <- sprintf("p = %d, nu = %g, n = %d", nrow(cs$V), cs$nu, n)
    expect_equal(dim(got$W), c(nrow(cs$V), nrow(cs$V), n), info = info)
    expect_close(got$W, ref$W, info = info)
    expect_close(got$chol, ref$chol, info = info)
    expect_identical(seed_after, .Random.seed, info = info)
  }
})

test_that("the mean of Wishart draws approaches nu * V", {
  set.seed(4)
  inv_scale <- matrix(c(2, 0.6, -0.3, 0.6, 1, 0.2, -0.3, 0.2, 0.5), 3)
  V <- solve(inv_scale)
  nu <- 5.5
  N <- 20000
  W <- r_wishart(N, nu, inv_scale)$W
  # Var(W_ij) = nu (V_ij^2 + V_ii V_jj); 4 Monte Carlo standard errors.
  se <- sqrt(nu * (V^2 + diag(V) %o% diag(V)) / N)
  expect_true(all(abs(apply(W, c(1, 2), mean) - nu * V) < 4 * se))
})

test_that("a matrix that is not positive definite is an R error with the library's message", {
  bad <- matrix(c(1, 2, 2, 1), 2)
  for (form in c("covariance", "precision", "canonical"))
    expect_error(r_mvnorm(3, c(0, 0), bad, form = form),
                 "Error in Mvtdist3: rmvnormR2006. Supplied covariance/precision matrix is not positive definite",
                 fixed = TRUE)
  expect_error(r_wishart(2, 4, bad), "Mvtdist3: rwishartR3(...) error. Scale matrix is not PD.",
               fixed = TRUE)
  expect_error(r_wishart(2, 4, -1), "Mvtdist3: rwishartR3(...) error. Scale matrix is not PD.",
               fixed = TRUE)
  # Nothing was drawn.
  set.seed(9)
  before <- .Random.seed
  try(r_mvnorm(3, c(0, 0), bad), silent = TRUE)
  expect_identical(before, .Random.seed)
})

test_that("an unknown version reaching the entry is an R error, drawing nothing", {
  set.seed(10)
  before <- .Random.seed
  for (v in c(-1L, 3L))
    expect_error(.C(morvex:::C_rmvnormR2006, x = double(2), mu = c(0, 0),
                    Sigma = c(1, 0, 1), info = 0L, n = 2L, nsample = 1L, version = v),
                 "Error in Mvtdist3: rmvnormR2006. Unknown value of the argument version",
                 fixed = TRUE)
  expect_identical(before, .Random.seed)
})

test_that("the wrappers reject bad arguments before calling the library", {
  S <- spd(2)
  cases <- list(
    list(quote(r_mvnorm(-1, c(0, 0), S)), "'n'"),
    list(quote(r_mvnorm(2, c(0, 0, 0), S)), "'mean' must have length 2"),
    list(quote(r_mvnorm(2, NULL, matrix(1:6, 2))), "'sigma' must be a square"),
    list(quote(r_mvnorm(2, NULL, matrix(c(1, 0.5, 0, 1), 2))), "'sigma' must be symmetric"),
    list(quote(r_mvnorm(2, NULL, matrix(c(1, NA, NA, 1), 2))), "'sigma' must contain finite"),
    list(quote(r_mvnorm(2, NULL, S, form = "chol")), "should be one of"),
    list(quote(r_wishart(2, 0.9, S)), "'df' must be greater than p - 1 = 1"),
    list(quote(r_wishart(2, Inf, S)), "'df' must contain finite"),
    list(quote(r_wishart(1.5, 3, S)), "'n'"),
    list(quote(r_wishart(2, 3, "a")), "'inv_scale' must be a square"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE)
})
