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

#' MCMC for G-spline log-weights with a GMRF prior
#'
#' Samples the K log-weights \code{a} of a G-spline and their smoothing
#' parameter \code{lambda} given fixed allocation counts, under the prior
#' \code{a ~ exp(-lambda/2 * sum(diff(a, differences = order)^2))} with one
#' identifiability constraint. Each update draws lambda (Gibbs, or jointly
#' with \code{a} by a random scale factor when \code{scale_proposal} is TRUE),
#' then proposes \code{a} from a normal approximation of its full conditional
#' (one Newton-Raphson step) and accepts it by Metropolis-Hastings.
#'
#' Priors for lambda: \code{list(type = "fixed")}; \code{list(type = "gamma",
#' shape, rate)}; \code{list(type = "sduniform", limit)} (lambda drawn from a
#' gamma truncated to lambda > limit). Note on the gamma prior: the Gibbs draw
#' uses shape \code{(K - order + 1)/2 + shape}, half a unit above the exact
#' full conditional under Gamma(shape, rate); it is the exact full conditional
#' under Gamma(shape + 1/2, rate), so the chain targets the posterior under
#' that prior. The joint scale proposal is accepted with the ratio of that same
#' full conditional, so both proposals target one posterior.
#'
#' @param counts the allocation counts N_k (K >= 2 non-negative whole numbers).
#' @param niter number of stored iterations.
#' @param nthin updates per stored iteration.
#' @param init_a initial log-weights (length K; default zero, adjusted to the
#'   constraint).
#' @param lambda initial (or fixed) smoothing parameter.
#' @param order order of the difference penalty (0 <= order <= K - 1).
#' @param constraint "sum" (log-weights sum to zero) or "reference"
#'   (\code{a[iref] = 0}).
#' @param iref reference position (1-based; default the middle component).
#' @param prior_lambda the prior for lambda, a list as described above.
#' @param scale_proposal propose lambda jointly with a (gamma prior only)?
#' @param F parameter of the scale proposal, F > 1.
#' @param iter number of the last iteration done before (continuing a chain).
#' @return A data frame of class \code{morvex_gmrf_gspline} with one row per
#'   stored iteration: \code{iteration}, \code{lambda}, \code{accept} (of the
#'   last update), \code{a1..aK} and \code{w1..wK} (weights, floored at 1e-6).
#'   Attribute \code{state} holds the last \code{a}, \code{lambda} and
#'   \code{iter}, to continue the chain.
#' @examples
#' fit <- mcmc_gmrf_gspline(c(2, 5, 9, 5, 2), niter = 200, order = 2,
#'                          prior_lambda = list(type = "gamma", shape = 1, rate = 0.01))
#' colMeans(fit[, paste0("w", 1:5)])
#' @export
mcmc_gmrf_gspline <- function(counts, niter, nthin = 1, init_a = NULL, lambda = 1, order = 2,
                              constraint = c("sum", "reference"), iref = NULL,
                              prior_lambda = list(type = "gamma", shape = 1, rate = 0.005),
                              scale_proposal = FALSE, F = 2, iter = 0) {
  N <- check_int(counts, "counts", min_len = 2L, lower = 0L)
  K <- length(N)
  if (sum(as.double(N)) > .Machine$integer.max) arg_fail("counts", "sum is too large")
  niter <- check_count(niter, "niter")
  nthin <- check_count(nthin, "nthin", lower = 1L)
  order <- check_int(order, "order", len = 1L, lower = 0L, upper = K - 1L)
  if (!is.character(constraint)) arg_fail("constraint", "must be 'sum' or 'reference'")
  constraint <- check_code(constraint[1], "constraint", c("sum", "reference"))
  iref <- if (is.null(iref)) (K + 1L) %/% 2L else
    check_int(iref, "iref", len = 1L, lower = 1L, upper = K)
  con <- if (constraint == "sum") 0L else 1L
  a <- if (is.null(init_a)) double(K) else check_num(init_a, "init_a", len = K)
  a[iref] <- if (con == 1L) 0 else a[iref] - sum(a)
  lambda <- check_num(lambda, "lambda", len = 1L)
  if (lambda < 0) arg_fail("lambda", "must be >= 0")
  if (!is.list(prior_lambda) || !is.character(prior_lambda$type))
    arg_fail("prior_lambda", "must be a list with a 'type'")
  ptype <- check_code(prior_lambda$type[1], "prior_lambda$type", c("fixed", "gamma", "sduniform"))
  pcode <- match(ptype, c("fixed", "gamma", "sduniform")) - 1L
  lp <- switch(ptype,
    fixed = c(0, 0),
    gamma = c(check_num(prior_lambda$shape, "prior_lambda$shape", len = 1L),
              check_num(prior_lambda$rate, "prior_lambda$rate", len = 1L)),
    sduniform = c(0, check_num(prior_lambda$limit, "prior_lambda$limit", len = 1L)))
  if (any(lp < 0)) arg_fail("prior_lambda", "parameters must be >= 0")
  scale_proposal <- check_flag(scale_proposal, "scale_proposal")
  if (scale_proposal && ptype != "gamma")
    arg_fail("scale_proposal", "is available with the gamma prior only")
  if (scale_proposal && lambda <= 0) arg_fail("lambda", "must be > 0 with the scale proposal")
  F <- check_num(F, "F", len = 1L)
  if (F <= 1) arg_fail("F", "must be > 1")
  iter <- check_count(iter, "iter")
  if (as.double(niter) * K > .Machine$integer.max) arg_fail("niter", "is too large")
  if (as.double(iter) + niter + 1 > .Machine$integer.max) arg_fail("iter", "is too large")
  old <- .Call(C_morvex_set_progress, FALSE)
  on.exit(.Call(C_morvex_set_progress, old))
  res <- .C(C_mcmc_GMRF_Gspline, accept = integer(niter),
            a = c(a, double(max(0, niter - 1) * K)),
            w = double(niter * K), lambda = c(lambda, double(max(0, niter - 1))),
            iter = iter, N = N, prior_for_lambda = pcode, lambdaPrior = lp, F = F,
            order = order, constraint = con, iref = iref - 1L, K = K, n = as.integer(sum(N)),
            scaleProposal = scale_proposal, control = c(niter, nthin, max(niter, 1L)))
  A <- matrix(res$a[seq_len(niter * K)], nrow = niter, ncol = K, byrow = TRUE)
  W <- matrix(res$w, nrow = niter, ncol = K, byrow = TRUE)
  colnames(A) <- paste0("a", seq_len(K))
  colnames(W) <- paste0("w", seq_len(K))
  draws <- data.frame(iteration = iter + seq_len(niter), lambda = res$lambda[seq_len(niter)],
                      accept = res$accept, A, W)
  last <- if (niter) list(a = A[niter, ], lambda = res$lambda[niter]) else list(a = a, lambda = lambda)
  attr(draws, "state") <- list(a = unname(last$a), lambda = last$lambda, iter = iter + niter)
  class(draws) <- c("morvex_gmrf_gspline", "data.frame")
  draws
}
