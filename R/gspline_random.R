#' Draw from a univariate G-spline
#'
#' Draws \code{n} values \code{intercept + scale * y}, where \code{y} follows
#' the normal mixture with component means \code{knots}, standard deviations
#' \code{sigma} and weights proportional to \code{weights} (or to
#' \code{exp(weights)} when \code{logw = TRUE}; log-weights below -115 give
#' weight 0).
#'
#' @param n number of values to draw.
#' @param knots component means (the knots), in increasing order.
#' @param sigma component standard deviations: one value (the basis standard
#'   deviation) or one per knot.
#' @param weights non-negative weights, or log-weights when \code{logw} is TRUE,
#'   one per knot.
#' @param intercept,scale the values are shifted by \code{intercept} and scaled
#'   by \code{scale}.
#' @param logw are \code{weights} log-weights?
#' @return A list with \code{x}, the draws, and \code{w}, the cumulative
#'   weights the generator worked with.
#' @examples
#' r_gspline1(5, knots = c(-1, 0, 1), sigma = 0.3, weights = c(1, 2, 1))
#' @export
r_gspline1 <- function(n, knots, sigma, weights, intercept = 0, scale = 1,
                       logw = FALSE) {
  n <- check_count(n, "n")
  knots <- check_num(knots, "knots", min_len = 1L)
  K <- length(knots)
  sigma <- per_knot(sigma, "sigma", K)
  logw <- check_flag(logw, "logw")
  weights <- check_weights(weights, "weights", K, logw)
  intercept <- check_num(intercept, "intercept", len = 1L)
  scale <- check_num(scale, "scale", len = 1L)
  res <- .C(C_rGspline1R, x = double(n), w = weights, n = n, knots = knots,
            sigma = sigma, nknots = K, intercept = intercept, scale = scale,
            logw = logw, NAOK = TRUE)
  list(x = res$x, w = res$w)
}

#' Draw from a bivariate G-spline
#'
#' Draws \code{n} points from the product-normal mixture on the grid of knot
#' pairs: component \code{c = i1 + L1 * i2} (first margin fastest) has mean
#' \code{(knots1[i1], knots2[i2])} and standard deviations
#' \code{(sigma1[i1], sigma2[i2])}. Each coordinate is then scaled by
#' \code{scale} and shifted by \code{intercept}.
#'
#' @param n number of points to draw.
#' @param knots1,knots2 knots of the two margins (lengths L1 and L2).
#' @param sigma1,sigma2 standard deviations of the margins: one value or one
#'   per knot of that margin.
#' @param weights L1 * L2 weights (or log-weights when \code{logw} is TRUE), as
#'   a vector with the first margin fastest or an L1 x L2 matrix.
#' @param intercept,scale length-2 shift and scale, one per margin.
#' @param logw are \code{weights} log-weights?
#' @param only_nonzero draw only from the components flagged in \code{ind}.
#' @param ind integer flags, one per component (non-zero: the component takes
#'   part); used only when \code{only_nonzero} is TRUE.
#' @return A list with \code{x}, an \code{n} x 2 matrix of points, \code{w} the
#'   cumulative weights and \code{ind} the component indices as the generator
#'   left them (with \code{only_nonzero}, the first \code{count} entries are the
#'   0-based positions of the components that took part, and \code{count} is
#'   returned too).
#' @examples
#' r_bigspline(3, knots1 = c(-1, 0, 1), knots2 = c(-1, 1), sigma1 = 0.3,
#'             sigma2 = 0.3, weights = rep(1, 6))
#' @export
r_bigspline <- function(n, knots1, knots2, sigma1, sigma2, weights,
                        intercept = c(0, 0), scale = c(1, 1), logw = FALSE,
                        only_nonzero = FALSE, ind = NULL) {
  n <- check_count(n, "n")
  knots1 <- check_num(knots1, "knots1", min_len = 1L)
  knots2 <- check_num(knots2, "knots2", min_len = 1L)
  L1 <- length(knots1)
  L2 <- length(knots2)
  sigma1 <- per_knot(sigma1, "sigma1", L1)
  sigma2 <- per_knot(sigma2, "sigma2", L2)
  logw <- check_flag(logw, "logw")
  weights <- check_weights(as.vector(weights), "weights", L1 * L2, logw)
  intercept <- check_num(intercept, "intercept", len = 2L)
  scale <- check_num(scale, "scale", len = 2L)
  only_nonzero <- check_flag(only_nonzero, "only_nonzero")
  if (is.null(ind)) {
    if (only_nonzero) arg_fail("ind", "must be given when 'only_nonzero' is TRUE")
    ind <- integer(L1 * L2)
  } else {
    ind <- check_int(as.vector(ind), "ind", len = L1 * L2)
  }
  res <- .C(C_rBiGsplineR, x = double(2 * n), w = weights, ind = ind, n = n,
            knots1 = knots1, knots2 = knots2, sigma1 = sigma1, sigma2 = sigma2,
            nknots1 = L1, nknots = L1 * L2, intercept = intercept,
            scale = scale, logw = logw, onlyNonZero = only_nonzero, NAOK = TRUE)
  out <- list(x = matrix(res$x, ncol = 2L, byrow = TRUE), w = res$w,
              ind = res$ind)
  if (only_nonzero) out$count <- sum(ind != 0L)
  out
}

# sigma given once (the basis standard deviation) or per knot.
per_knot <- function(x, name, K) {
  x <- check_num(x, name, min_len = 1L)
  if (length(x) == 1L) x <- rep(x, K)
  if (length(x) != K) arg_fail(name, sprintf("must have length 1 or %d", K))
  if (any(x <= 0)) arg_fail(name, "must be positive")
  x
}

check_weights <- function(w, name, K, logw) {
  if (logw) {
    w <- check_num(w, name, len = K, finite = FALSE)
    if (anyNA(w) || any(w == Inf)) arg_fail(name, "must hold log-weights below +Inf")
  } else {
    w <- check_num(w, name, len = K)
    if (any(w < 0)) arg_fail(name, "must be non-negative")
  }
  w
}
