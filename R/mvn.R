#' Draw from a multivariate normal distribution
#'
#' Draws \code{n} vectors from a normal distribution given in one of three
#' forms. With \eqn{L} the lower Cholesky factor of \code{sigma} and \eqn{z} a
#' vector of independent standard normals:
#' \describe{
#'   \item{\code{"covariance"}}{\code{sigma} is the covariance matrix; a draw
#'     is \code{mean + L z}.}
#'   \item{\code{"precision"}}{\code{sigma} is the precision (inverse
#'     covariance) matrix Q; a draw is \code{mean + solve(t(L), z)}.}
#'   \item{\code{"canonical"}}{\code{sigma} is the precision matrix Q and
#'     \code{mean} the canonical mean b; the mean of the distribution is
#'     \code{solve(Q, b)}.}
#' }
#' Each draw uses \code{length(mean)} values of \code{rnorm}, in order.
#'
#' @param n number of vectors to draw.
#' @param mean mean vector, or the canonical mean b for the canonical form;
#'   by default zeros of the dimension of \code{sigma}.
#' @param sigma symmetric positive definite matrix (a single number for
#'   dimension 1): the covariance or the precision matrix, as \code{form} says.
#' @param form \code{"covariance"}, \code{"precision"} or \code{"canonical"}.
#' @return A list with \code{x}, an \code{n} x d matrix with one draw per row;
#'   \code{mean}, the mean of the distribution (for the canonical form
#'   \code{solve(sigma, b)}); \code{chol}, the lower triangular Cholesky factor
#'   of \code{sigma}; and \code{info}, the code of the decomposition (0).
#' @examples
#' S <- matrix(c(2, 0.5, 0.5, 1), 2)
#' r_mvnorm(3, mean = c(1, -1), sigma = S)$x
#' r_mvnorm(3, mean = c(1, -1), sigma = solve(S), form = "precision")$x
#' @export
r_mvnorm <- function(n, mean = NULL, sigma,
                     form = c("covariance", "precision", "canonical")) {
  n <- check_count(n, "n")
  sigma <- check_symmetric(sigma, "sigma")
  d <- nrow(sigma)
  mean <- if (is.null(mean)) double(d) else check_num(mean, "mean", len = d)
  if (!is.character(form)) arg_fail("form", "must be a character string")
  form <- match.arg(form)
  version <- match(form, c("covariance", "precision", "canonical")) - 1L
  if (d * as.double(n) > .Machine$integer.max)
    arg_fail("n", "times the dimension exceeds the largest vector .C can take")
  res <- .C(C_rmvnormR2006, x = double(n * d), mu = mean, Sigma = pack_lt(sigma),
            info = 0L, n = d, nsample = n, version = version)
  list(x = matrix(res$x, nrow = n, ncol = d, byrow = TRUE), mean = res$mu,
       chol = unpack_lt(res$Sigma, d, symmetric = FALSE), info = res$info)
}

#' Draw Wishart matrices
#'
#' Draws \code{n} matrices from the Wishart distribution with \code{df}
#' degrees of freedom and scale matrix \code{solve(inv_scale)}, whose mean is
#' \code{df * solve(inv_scale)}. The draws use the Bartlett decomposition: for
#' each draw and each column j = 1, ..., p of the factor, one
#' \code{rgamma(1, (df - j + 1) / 2, scale = 2)} and then the \code{p - j}
#' \code{rnorm} values below the diagonal.
#'
#' @param n number of matrices to draw.
#' @param df degrees of freedom, greater than p - 1.
#' @param inv_scale the inverse of the scale matrix: a symmetric positive
#'   definite p x p matrix (a single positive number for p = 1).
#' @return A list with \code{W}, a p x p x \code{n} array of symmetric
#'   matrices (\code{W[, , i]} is draw i), and \code{chol}, the lower
#'   triangular Cholesky factor of \code{inv_scale}.
#' @examples
#' r_wishart(2, df = 5, inv_scale = diag(2))$W
#' @export
r_wishart <- function(n, df, inv_scale) {
  n <- check_count(n, "n")
  inv_scale <- check_symmetric(inv_scale, "inv_scale")
  p <- nrow(inv_scale)
  df <- check_num(df, "df", len = 1L)
  if (df <= p - 1) arg_fail("df", sprintf("must be greater than p - 1 = %d", p - 1L))
  lp <- p * (p + 1L) / 2L
  if (lp * as.double(n) > .Machine$integer.max)
    arg_fail("n", "is too large for the storage of the draws")
  res <- .C(C_rwishartR3, W = double(n * lp), work = double(2L * p * p), nu = df,
            invScale = pack_lt(inv_scale), p = p, nsample = n)
  W <- array(0, dim = c(p, p, n))
  for (i in seq_len(n))
    W[, , i] <- unpack_lt(res$W[(i - 1L) * lp + seq_len(lp)], p, symmetric = TRUE)
  list(W = W, chol = unpack_lt(res$invScale, p, symmetric = FALSE))
}

# A symmetric numeric matrix (a single number counts as 1 x 1).
check_symmetric <- function(x, name) {
  if (is.numeric(x) && is.null(dim(x)) && length(x) == 1L) x <- matrix(x)
  if (!is.matrix(x) || !is.numeric(x) || nrow(x) != ncol(x) || nrow(x) < 1L)
    arg_fail(name, "must be a square numeric matrix")
  if (any(!is.finite(x))) arg_fail(name, "must contain finite values only")
  storage.mode(x) <- "double"
  if (!isSymmetric(unname(x))) arg_fail(name, "must be symmetric")
  x
}

# Lower triangle column by column, the library's packed layout.
pack_lt <- function(x) x[lower.tri(x, diag = TRUE)]

unpack_lt <- function(a, n, symmetric) {
  m <- matrix(0, n, n)
  m[lower.tri(m, diag = TRUE)] <- a
  if (symmetric) m[upper.tri(m)] <- t(m)[upper.tri(m)]
  m
}
