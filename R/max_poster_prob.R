#' Most probable knot of each value
#'
#' For every value and margin, finds the knot of the G-spline whose normal
#' component most probably generated the value when all components of that
#' margin have the same weight. The components of margin \code{m} are
#' \eqn{N(\mu_j s_m + \alpha_m, (\sigma_m s_m)^2)}{N(mu_j * s_m + alpha_m,
#' (sigma_m * s_m)^2)}: the knots \eqn{\mu_j}{mu_j} and the basis standard
#' deviation \eqn{\sigma_m}{sigma_m} are first rescaled by \code{scale}
#' (\eqn{s_m}{s_m}) and shifted by \code{intercept}
#' (\eqn{\alpha_m}{alpha_m}), and the values are compared with the rescaled
#' components. As the standard deviation is common within a margin, the result
#' is the rescaled knot nearest to the value; a value exactly halfway between
#' two knots goes to the upper one, and a value that is \code{NaN} to the
#' lowest knot.
#'
#' @param y the values: a vector for one margin, or a matrix with one row per
#'   value and one column per margin.
#' @param knots the knots, an odd number \eqn{2K + 1}{2K + 1} per margin,
#'   numbered \eqn{-K, \dots, K}{-K, ..., K}: a vector for one margin, or a
#'   list with one vector per margin.
#' @param sigma the basis standard deviation of each margin (positive).
#' @param intercept,scale the shift and the (positive) scale of each margin;
#'   one value serves every margin.
#' @return A list with \code{index}, an integer matrix with one row per value
#'   and one column per margin holding the knot indices in
#'   \eqn{-K, \dots, K}{-K, ..., K}; \code{knots}, the rescaled knots
#'   (\code{knots * scale + intercept}, in the form given); and \code{sigma},
#'   the rescaled standard deviations (\code{sigma * scale}).
#' @examples
#' max_poster_prob(0.5, knots = c(-1, 0, 1), sigma = 0.2)$index   # 1
#' max_poster_prob(0.5, knots = c(-1, 0, 1), sigma = 0.2,
#'                 intercept = 1, scale = 2)$index                 # 0
#' y <- cbind(c(-0.9, 0.2), c(2, -2))
#' max_poster_prob(y, knots = list(c(-1, 0, 1), c(-2, -1, 0, 1, 2)),
#'                 sigma = c(0.3, 0.5))$index
#' @export
max_poster_prob <- function(y, knots, sigma, intercept = 0, scale = 1) {
  as_list <- is.list(knots)
  knots_l <- if (as_list) knots else list(knots)
  dim <- length(knots_l)
  if (dim < 1L) arg_fail("knots", "must hold the knots of at least one margin")
  nk <- integer(dim)
  for (m in seq_len(dim)) {
    km <- check_num(knots_l[[m]], sprintf("knots[[%d]]", m), min_len = 1L)
    if (length(km) %% 2L != 1L)
      arg_fail(sprintf("knots[[%d]]", m), "must hold an odd number (2K + 1) of knots")
    knots_l[[m]] <- km
    nk[m] <- length(km)
  }
  if (is.matrix(y)) {
    if (ncol(y) != dim)
      arg_fail("y", sprintf("must have %d column(s), one per margin", dim))
    n <- nrow(y)
    yv <- check_num(as.vector(t(y)), "y", finite = FALSE)
  } else {
    if (dim != 1L) arg_fail("y", sprintf("must be a matrix with %d columns", dim))
    yv <- check_num(y, "y", finite = FALSE)
    n <- length(yv)
  }
  per_margin <- function(x, name) {
    x <- check_num(x, name, min_len = 1L)
    if (length(x) == 1L) x <- rep(x, dim)
    if (length(x) != dim) arg_fail(name, sprintf("must have length 1 or %d", dim))
    x
  }
  sigma <- per_margin(sigma, "sigma")
  intercept <- per_margin(intercept, "intercept")
  scale <- per_margin(scale, "scale")
  if (any(sigma <= 0)) arg_fail("sigma", "must be positive")
  if (any(scale <= 0)) arg_fail("scale", "must be positive")
  res <- .C(C_max_poster_prob, maxInd = integer(n * dim), sigma = sigma,
            knots = unlist(knots_l), K = as.integer((nk - 1L) %/% 2L), y = yv,
            dim = as.integer(dim), n = as.integer(n), intercept = intercept,
            scale = scale, NAOK = TRUE)
  scaled <- split(res$knots, rep(seq_len(dim), nk))
  names(scaled) <- names(knots_l)
  list(index = matrix(res$maxInd, nrow = n, ncol = dim, byrow = TRUE),
       knots = if (as_list) scaled else scaled[[1L]],
       sigma = res$sigma)
}
