# The registered array and BLAS/LAPACK routines, called as the host calls them,
# against R's own linear algebra.
lt <- function(M) M[lower.tri(M, diag = TRUE)]
S <- crossprod(matrix(c(2, 1, 0, 3, -1, 4, 2, 0, 0.5, 1, 3, 1, 1, 0, -2, 5), 4)) + diag(4)
L <- lt(t(chol(S)))

test_that("packed Cholesky factor and inverse agree with chol and solve", {
  r <- .C("chol_dpptrf", A = lt(S), n = 4L, info = 0L, PACKAGE = "morvex")
  expect_equal(r$info, 0L)
  expect_close(r$A, L, rel = 1e-12)
  r <- .C("chol_dpptri", A = L, n = 4L, info = 0L, PACKAGE = "morvex")
  expect_close(r$A, lt(solve(S)), rel = 1e-11)
  r <- .C("chol_dpotrf", A = S, n = 4L, info = 0L, PACKAGE = "morvex")
  expect_close(r$A[lower.tri(S, diag = TRUE)], L, rel = 1e-12)
  # not positive definite: LAPACK's info, no R error
  r <- .C("chol_dpptrf", A = c(1, 2, 1), n = 2L, info = 0L, PACKAGE = "morvex")
  expect_equal(r$info, 2L)
})

test_that("solves and products agree with R", {
  X <- matrix(c(1, -2, 3, 0.5, 2, 2, -1, 4), 4, 2)
  r <- .C("chol_solve_system", X = X, L = L, n = 4L, nrhs = 2L, PACKAGE = "morvex")
  expect_close(r$X, solve(S, X), rel = 1e-11)
  r <- .C("chol_solve_forward", x = X[, 1], L = L, n = 4L, PACKAGE = "morvex")
  expect_close(r$x, forwardsolve(t(chol(S)), X[, 1]), rel = 1e-12)

  A <- matrix(c(1.5, -2, 0.25, 3, 1, -1), 3, 2)
  B <- matrix(c(2, -1, 0.5, 4, 3, 1, -2, 0), 2, 4)
  r <- .C("C_AB", AB = double(12), A = A, B = B, 3L, 2L, 4L, PACKAGE = "morvex")
  expect_close(r$AB, A %*% B, rel = 1e-14)
  r <- .C("c_tAb", c = double(2), A = A, b = c(1, 0.5, -2), 3L, 2L, PACKAGE = "morvex")
  expect_close(r$c, crossprod(A, c(1, 0.5, -2)), rel = 1e-14)
  r <- .C("c_ALTb", c = double(4), A = lt(S), b = 1:4 + 0, 4L, PACKAGE = "morvex")
  expect_close(r$c, S %*% (1:4), rel = 1e-14)
  r <- .C("transposition", tA = double(6), A = A, 3L, 2L, PACKAGE = "morvex")
  expect_equal(r$tA, as.vector(t(A)))
})

test_that("eigen_dspev agrees with eigen", {
  r <- .C("eigen_dspev", A = lt(S), lambda = double(4), V = double(16), n = 4L,
          work = double(12), info = 0L, PACKAGE = "morvex")
  e <- eigen(S, symmetric = TRUE)
  expect_equal(r$info, 0L)
  expect_close(r$lambda, rev(e$values), rel = 1e-12)
  expect_close(abs(r$V), abs(e$vectors[, 4:1]), rel = 1e-9, abs = 1e-12)
})

test_that("contrast covariance, and a bad index is an R error", {
  D <- diag(4)[-3, ]
  D[, 3] <- -1
  r <- .C("ALT_BLT_min1b_minb1_plusb", ALT = double(6), b = double(4), BLT = lt(S),
          n = 4L, iremove = 2L, PACKAGE = "morvex")
  expect_close(r$ALT, lt(D %*% S %*% t(D)), rel = 1e-13)
  expect_equal(r$b, c(S[3, 3], S[3, -3]))
  expect_error(
    .C("ALT_pp_BLT_min1b_minb1_plusb", ALT = double(6), b = double(4), BLT = lt(S),
       n = 4L, iremove = 4L, PACKAGE = "morvex"),
    "Error in Vek_BLAS_LAPACK: ALT_pp_BLTremoveRowCol.", fixed = TRUE)
})
