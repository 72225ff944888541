# Gaussian Markov random fields: penalty matrices, draws and densities under an
# optional linear constraint, the scale distribution, and the GMRF G-spline
# sampler.

# Packed lower Cholesky factor L (Q = L L') from a precision matrix or from L.
gmrf_factor <- function(prec, chol_prec) {
  if (is.null(prec) == is.null(chol_prec))
    arg_fail("prec", "or 'chol_prec' must be given (exactly one of them)")
  name <- if (is.null(prec)) "chol_prec" else "prec"
  M <- if (is.null(prec)) chol_prec else prec
  if (!is.numeric(M) || !is.matrix(M) || nrow(M) != ncol(M) || nrow(M) < 1L)
    arg_fail(name, "must be a square numeric matrix")
  if (any(!is.finite(M))) arg_fail(name, "must contain finite values only")
  if (is.null(prec)) {
    if (any(M[upper.tri(M)] != 0)) arg_fail(name, "must be lower triangular")
    if (any(diag(M) <= 0)) arg_fail(name, "must have a positive diagonal")
    L <- M
  } else {
    if (!isSymmetric(unname(M))) arg_fail(name, "must be symmetric")
    U <- tryCatch(chol(M), error = function(err) NULL)
    if (is.null(U)) arg_fail(name, "must be positive definite")
    L <- t(U)
  }
  storage.mode(L) <- "double"
  list(L = L[lower.tri(L, diag = TRUE)], na = nrow(L))
}

gmrf_constraint <- function(A, e, na) {
  if (is.null(A)) {
    if (!is.null(e)) arg_fail("e", "needs a constraint 'A'")
    return(list(A = 0, e = 0, nc = 0L, eGiven = 0L))
  }
  A <- check_num(as.vector(A), "A", len = na)
  if (all(A == 0)) arg_fail("A", "must not be zero")
  eGiven <- as.integer(!is.null(e))
  e <- if (is.null(e)) 0 else check_num(e, "e", len = 1L)
  list(A = A, e = e, nc = 1L, eGiven = eGiven)
}

gmrf_mean <- function(mean, na) {
  if (is.null(mean)) return(list(mu = 0, given = 0L))
  list(mu = check_num(mean, "mean", len = na), given = 1L)
}

#' Penalty matrix of a difference penalty
#'
#' The precision matrix \code{t(D) \%*\% D} of the order-\code{order}
#' differences \code{D} of a vector of length \code{n} (the identity for
#' order 0), as used by the GMRF prior of G-spline log-weights.
#'
#' @param order order of the differences, 0 <= order <= n - 1.
#' @param n length of the vector.
#' @return An n x n symmetric matrix.
#' @examples
#' gmrf_penalty(2, 5)
#' @export
gmrf_penalty <- function(order, n) {
  n <- check_count(n, "n", lower = 1L)
  order <- check_int(order, "order", len = 1L, lower = 0L, upper = n - 1L)
  if (n > 46340L) arg_fail("n", "is too large")
  res <- .C(C_Q_matrix, Q = double(n * (n + 1) / 2), order = order, na = n)
  Q <- matrix(0, n, n)
  Q[lower.tri(Q, diag = TRUE)] <- res$Q
  Q + t(Q) - diag(diag(Q), n)
}

#' Draw from a Gaussian Markov random field
#'
#' Draws \code{n} vectors from N(mean, Q^-1), Q given as the precision matrix
#' \code{prec} or its lower Cholesky factor \code{chol_prec} (Q = L L'),
#' optionally conditioned on one linear constraint \code{sum(A * x) = e}
#' (conditioning by kriging).
#'
#' @param n number of vectors to draw.
#' @param mean mean vector (NULL: zero).
#' @param prec precision matrix (symmetric positive definite).
#' @param chol_prec lower triangular Cholesky factor of the precision, instead
#'   of \code{prec}.
#' @param A coefficients of the constraint (NULL: no constraint).
#' @param e right-hand side of the constraint (NULL: 0).
#' @return A list with \code{x}, an n x length(mean) matrix of draws (one per
#'   row), and \code{log_density}, their log densities (under the constraint,
#'   when given).
#' @examples
#' r_gmrf(3, prec = gmrf_penalty(1, 4) + diag(4), A = rep(1, 4))
#' @export
r_gmrf <- function(n, mean = NULL, prec = NULL, chol_prec = NULL, A = NULL, e = NULL) {
  n <- check_count(n, "n")
  f <- gmrf_factor(prec, chol_prec)
  na <- f$na
  m <- gmrf_mean(mean, na)
  cst <- gmrf_constraint(A, e, na)
  if (as.double(n) * na > .Machine$integer.max) arg_fail("n", "is too large")
  res <- .C(C_rGMRFR, x = double(n * na), logdens = double(n), mu = m$mu, L = f$L,
            A = cst$A, e = cst$e, na = na, nc = cst$nc, nsample = n, muGiven = m$given,
            eGiven = cst$eGiven, NAOK = TRUE)
  list(x = matrix(res$x, nrow = n, ncol = na, byrow = TRUE), log_density = res$logdens)
}

#' Density of a Gaussian Markov random field
#'
#' Evaluates the density of N(mean, Q^-1) at the rows of \code{x}, optionally
#' given one linear constraint \code{sum(A * x) = e}. With \code{method =
#' "eigen"} the constrained density is computed from the eigen decomposition
#' of the constrained covariance instead (the same values up to rounding);
#' directions with zero variance are left out. Whether \code{x} satisfies the
#' constraint is not tested.
#'
#' @inheritParams r_gmrf
#' @param x a vector, or a matrix with one vector per row.
#' @param log return log densities?
#' @param method "kriging" or "eigen".
#' @return The (log) densities, one per vector. With \code{method = "eigen"}
#'   the attributes \code{mean_star} and \code{V_star} hold the constrained
#'   mean and the scaled eigenvectors.
#' @examples
#' Q <- gmrf_penalty(1, 3) + diag(3)
#' d_gmrf(c(0.1, -0.2, 0.1), prec = Q, A = rep(1, 3))
#' d_gmrf(c(0.1, -0.2, 0.1), prec = Q, A = rep(1, 3), method = "eigen")
#' @export
d_gmrf <- function(x, mean = NULL, prec = NULL, chol_prec = NULL, A = NULL, e = NULL,
                   log = TRUE, method = c("kriging", "eigen")) {
  if (!is.character(method) || anyNA(method)) arg_fail("method", "must be 'kriging' or 'eigen'")
  method <- check_code(method[1], "method", c("kriging", "eigen"))
  f <- gmrf_factor(prec, chol_prec)
  na <- f$na
  if (!is.matrix(x)) x <- matrix(x, nrow = 1L)
  if (ncol(x) != na) arg_fail("x", sprintf("must have %d columns (or elements)", na))
  xv <- check_num(as.vector(t(x)), "x")
  nx <- nrow(x)
  m <- gmrf_mean(mean, na)
  cst <- gmrf_constraint(A, e, na)
  unlog <- as.integer(!check_flag(log, "log"))
  if (method == "kriging") {
    res <- .C(C_dGMRFR, value = double(nx), x = xv, unlog = unlog, mu = m$mu, L = f$L,
              A = cst$A, e = cst$e, na = na, nc = cst$nc, nx = nx, muGiven = m$given,
              eGiven = cst$eGiven, NAOK = TRUE)
    return(res$value)
  }
  if (as.double(na) * na > .Machine$integer.max) arg_fail("prec", "is too large")
  res <- .C(C_dGMRF2R, value = double(nx), muStar = double(na), Vstar = double(na * na),
            x = xv, unlog = unlog, mu = m$mu, L = f$L, A = cst$A, e = cst$e, na = na,
            nc = cst$nc, nx = nx, muGiven = m$given, eGiven = cst$eGiven, NAOK = TRUE)
  structure(res$value, mean_star = res$muStar, V_star = matrix(res$Vstar, na, na))
}

#' Draw from the scale distribution
#'
#' Draws from the distribution on [1/F, F] with density proportional to
#' 1 + 1/t, which is symmetric on the log scale in the sense that t and 1/t
#' give a reversible random-walk proposal for a scale (its distribution
#' function is (t + log t - 1/F + log F)/(F - 1/F + 2 log F)).
#'
#' @param n number of draws.
#' @param F the parameter, F > 1.
#' @return A vector of n draws.
#' @examples
#' r_scale(5, 2)
#' @export
r_scale <- function(n, F) {
  n <- check_count(n, "n")
  F <- check_num(F, "F", len = 1L)
  if (F <= 1) arg_fail("F", "must be > 1")
  .C(C_rscaleR, tau = double(n), n = n, F = F)$tau
}
