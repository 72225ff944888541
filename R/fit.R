#' Maximum-likelihood fit of a cumulative logit model
#'
#' Fits, by Newton-Raphson with step halving on the observed information, the
#' model with categories \code{0, ..., C} and
#' \deqn{P(Y_i > c) = \mathrm{logistic}(\theta_c' v_i + \beta' x_i),
#'   \quad c = 0, \dots, C-1,}
#' where the covariates in \code{V} have a separate coefficient vector
#' \eqn{\theta_c} for every logit and those in \code{X} a common \eqn{\beta}.
#' The intercepts come from \code{V}: its default, a column of ones, gives
#' logit-specific intercepts, so the proportional odds model needs only the
#' covariates in \code{X}.
#'
#' Before the fit, responses whose lowest or highest category is empty (their
#' intercepts have no finite estimate) and linearly dependent columns of
#' \code{cbind(V, X)} (for instance a column of ones in \code{X} as well as in
#' \code{V}: the columns of \code{V} enter every logit) are refused with an
#' error naming the categories or the aliased columns.
#'
#' Note the direction: \eqn{P(Y > c)}, not \eqn{P(Y \le c)}, so the intercepts
#' are minus the thresholds of \code{MASS::polr} or \code{ordinal::clm}, while
#' the common coefficients agree with theirs.
#'
#' @param y responses, one per observation: integers in \code{0..C}, or a
#'   factor (ordered or not) whose levels are the categories in order, the
#'   first level being 0 (for an integer coding of a factor \code{f},
#'   \code{as.integer(f) - 1L}). Categories 0 and \code{C} must be observed;
#'   an empty middle category is refused too (the maximum-likelihood estimate
#'   does not exist then; the MCMC fits keep such a category).
#' @param X numeric matrix of the covariates with a common coefficient, one row
#'   per observation; \code{NULL} for none. A vector is taken as one column.
#' @param V numeric matrix of the covariates with logit-specific coefficients,
#'   one row per observation; by default a column of ones named
#'   "(Intercept)" (the intercepts), a matrix with no columns for none.
#' @param C number of logits (the categories are \code{0..C}); by default
#'   \code{max(y)}, or \code{nlevels(y) - 1} for a factor.
#' @param start starting values in the coefficient layout below. By default
#'   zeros, except that the coefficients of the first constant column of
#'   \code{V} start at the logits of the observed proportions of
#'   \eqn{Y > c}. For \code{C >= 2} without a constant column in \code{V} give
#'   starting values whose logits are decreasing in \code{c} for every
#'   observation, otherwise the start has log-likelihood \code{-Inf}.
#' @param maxit largest number of Newton-Raphson iterations.
#' @param epsilon convergence tolerance: the iterations stop once the relative
#'   change of the log-likelihood is at most \code{epsilon}.
#' @param trace print the iteration history?
#' @param expected compute the expected information at the estimates (a
#'   further pass over the data)? Without it \code{inv_info_fs} is \code{NA}
#'   and codes 106 and 107 do not occur.
#' @return A list with
#'   \item{coefficients}{the estimates: the \code{ncol(V)} coefficients of
#'     logit 0 (\eqn{P(Y > 0)}), then those of logit 1, ..., logit \code{C-1},
#'     then the \code{ncol(X)} common ones; named \code{"<column>[Y>c]"} and
#'     after the columns of \code{X}.}
#'   \item{loglik}{the log-likelihood at the estimates.}
#'   \item{score}{the score vector there.}
#'   \item{inv_info_nr}{the inverse of the observed information (the
#'     asymptotic covariance matrix of the estimates).}
#'   \item{inv_info_fs}{the inverse of the expected (Fisher) information;
#'     \code{NA} with code 106 or 107.}
#'   \item{iterations}{the number of iterations done.}
#'   \item{code, message}{the result code and its meaning.}
#'   Codes 106 (a category probability at the estimates is zero, so the
#'   expected information is not available) and 107 (the expected information
#'   is not invertible) give a warning; every other non-zero code leaves no
#'   estimates and is an error (class \code{"morvex_fit_error"}, with fields
#'   \code{code} and \code{loglik}).
#' @examples
#' set.seed(1)
#' x <- rnorm(200)
#' y <- findInterval(x + rlogis(200), c(-1, 0.5))
#' fit <- fit_cumlogit(y, X = cbind(x = x))
#' fit$coefficients
#' # an ordered factor is taken as it is
#' f <- factor(y, labels = c("low", "mid", "high"), ordered = TRUE)
#' fit_cumlogit(f, X = cbind(x = x))$loglik
#' @export
fit_cumlogit <- function(y, X = NULL, V = NULL, C = NULL, start = NULL, maxit = 25L,
                         epsilon = 1e-10, trace = FALSE, expected = TRUE) {
  resp <- check_ordinal(y, C, ml = TRUE)
  y <- resp$y
  C <- resp$C
  n <- length(y)
  if (is.null(V)) V <- cbind("(Intercept)" = rep(1, n))
  X <- check_design(X, "X", n)
  V <- check_design(V, "V", n)
  p <- ncol(X)
  q <- ncol(V)
  nTheta <- C * q + p
  if (nTheta < 1L) arg_fail("X", "and 'V' together must have at least one column")
  check_full_rank(list(V = V, X = X), "fixed-effects design",
                  "the columns of V enter every logit, so a constant column in both V and X is aliased")
  start <- if (is.null(start)) start_cumlogit(y, V, C, p) else
    check_num(start, "start", len = nTheta)
  maxit <- check_count(maxit, "maxit", lower = 1L)
  epsilon <- check_tolerance(epsilon)
  trace <- check_flag(trace, "trace")
  expected <- check_flag(expected, "expected") == 1L

  res <- .Call(C_morvex_fit_cumlogit, list(start = start, y = y, X = X, V = V, C = C, maxit = maxit,
                                           epsilon = epsilon, trace = trace, expected = expected))
  code <- res$err
  stop_on_flag(if (code >= 1000L) code else 0L, "fit_cumlogit")
  if (!code %in% c(0L, 106L, 107L)) fit_failure("fit_cumlogit", code, res$loglik)
  if (code != 0L) warning(fit_note("fit_cumlogit", code), call. = FALSE)

  nm <- c(t(outer(seq_len(C) - 1L, column_names(V, "V"),
                  function(c, v) paste0(v, "[Y>", c, "]"))), column_names(X, "X"))
  square <- function(a) matrix(a, nTheta, nTheta, dimnames = list(nm, nm))
  list(coefficients = stats::setNames(res$theta, nm), loglik = res$loglik,
       score = stats::setNames(res$score, nm), inv_info_nr = square(res$invInfoNR),
       inv_info_fs = square(if (code == 0L && expected) res$invInfoFS else NA_real_),
       iterations = res$niter, code = code, message = fit_code_meaning(code))
}

#' Maximum-likelihood fit of a Poisson log-linear model with an offset
#'
#' Fits, by Newton-Raphson with step halving, \eqn{y_i \sim
#' \mathrm{Poisson}(\mu_i)} with \eqn{\log \mu_i = \beta' x_i + o_i}.
#'
#' @param y non-negative integer counts, one per observation.
#' @param X numeric design matrix, one row per observation (include a column
#'   of ones for an intercept); \code{NULL} for none. A vector is taken as one
#'   column. Linearly dependent columns are refused with an error naming them.
#' @param offset offsets \eqn{o_i}: one value per observation, or one value
#'   for all.
#' @param start starting values; by default the least-squares fit of
#'   \code{log(y + 0.5) - offset} on \code{X}.
#' @param maxit largest number of Newton-Raphson iterations.
#' @param epsilon convergence tolerance: the iterations stop once the relative
#'   change of the log-likelihood is at most \code{epsilon}.
#' @param trace print the iteration history?
#' @return A list with
#'   \item{coefficients}{the last iterate (the estimates on convergence),
#'     named after the columns of \code{X}.}
#'   \item{linear_predictor}{\eqn{\beta' x_i}, without the offset.}
#'   \item{fitted}{the expected counts \eqn{\mu_i}.}
#'   \item{loglik}{the log-likelihood without the terms \eqn{y_i o_i}, which
#'     do not depend on \eqn{\beta}: \eqn{\sum_i y_i \beta' x_i - \mu_i -
#'     \log y_i!}.}
#'   \item{score}{the score vector.}
#'   \item{inv_info}{the inverse of the information (observed and expected
#'     coincide); \code{NA} when it could not be inverted (codes 100 and
#'     above).}
#'   \item{iterations}{the number of iterations done.}
#'   \item{code, message}{the result code and its meaning.}
#'   Codes 1, 2 (no convergence: the last iterate is returned) and 100 to 102
#'   (information not invertible) give a warning; codes 3 and 4 are an error
#'   (class \code{"morvex_fit_error"}, with fields \code{code} and
#'   \code{loglik}).
#' @examples
#' set.seed(1)
#' x <- rnorm(100)
#' expo <- runif(100, 1, 3)
#' y <- rpois(100, expo * exp(0.5 + 0.3 * x))
#' fit_poisson(y, cbind("(Intercept)" = 1, x = x), offset = log(expo))$coefficients
#' @export
fit_poisson <- function(y, X, offset = 0, start = NULL, maxit = 25L, epsilon = 1e-10,
                        trace = FALSE) {
  y <- check_int(y, "y", min_len = 1L, lower = 0L)
  n <- length(y)
  X <- check_design(X, "X", n)
  p <- ncol(X)
  check_full_rank(list(X = X), "design")
  offset <- check_num(offset, "offset")
  if (length(offset) == 1L) offset <- rep(offset, n)
  if (length(offset) != n) arg_fail("offset", sprintf("must have length 1 or %d", n))
  start <- if (is.null(start)) start_poisson(y, X, offset) else
    check_num(start, "start", len = p)
  maxit <- check_count(maxit, "maxit", lower = 1L)
  epsilon <- check_tolerance(epsilon)
  trace <- check_flag(trace, "trace")

  lenI <- p * (p + 1) / 2
  res <- .C(C_fit_poisson, theta = start, eta = double(n), mu = double(n),
            loglik = double(1), score = double(p), invInfo = double(lenI), y = y,
            offset = offset, X = as.double(t(X)), p = p, n = n, niter = maxit,
            epsilon = epsilon, trace = trace, err = integer(1))
  code <- res$err
  stop_on_flag(if (code >= 1000L) code else 0L, "fit_poisson")
  if (code %in% c(3L, 4L)) fit_failure("fit_poisson", code, res$loglik)
  if (code != 0L) warning(fit_note("fit_poisson", code), call. = FALSE)

  nm <- column_names(X, "X")
  inv <- matrix(NA_real_, p, p, dimnames = list(nm, nm))
  if (code < 100L) {
    inv[lower.tri(inv, diag = TRUE)] <- res$invInfo
    inv[upper.tri(inv)] <- t(inv)[upper.tri(inv)]
  }
  list(coefficients = stats::setNames(res$theta, nm), linear_predictor = res$eta,
       fitted = res$mu, loglik = res$loglik, score = stats::setNames(res$score, nm),
       inv_info = inv, iterations = res$niter, code = code,
       message = fit_code_meaning(code))
}

# Meaning of a result code of the fits below 1000.
fit_code_meaning <- function(code) {
  base <- c("0" = "converged",
            "1" = "step halving failed: no halved step increased the log-likelihood",
            "2" = "the largest number of iterations was reached without convergence",
            "3" = "the information matrix stayed not positive definite after the repairs",
            "4" = "the starting values give a log-likelihood of -Inf",
            "6" = "a category probability became zero during the iterations",
            "106" = paste("a category probability is zero at the estimates,",
                          "so the expected information is not available"),
            "107" = "the expected information at the estimates is not invertible")
  key <- as.character(code)
  if (key %in% names(base)) return(unname(base[key]))
  if (code >= 100L && as.character(code - 100L) %in% names(base))
    return(paste0(base[[as.character(code - 100L)]],
                  "; the information matrix at the last iterate is not invertible"))
  sprintf("unknown result code %d", code)
}

fit_note <- function(entry, code) {
  sprintf("%s: %s (code %d)", entry, fit_code_meaning(code), code)
}

fit_failure <- function(entry, code, loglik) {
  stop(structure(class = c("morvex_fit_error", "error", "condition"),
                 list(message = fit_note(entry, code), call = NULL, code = code,
                      loglik = loglik)))
}

# A numeric design matrix with one row per observation (NULL: no columns).
check_design <- function(X, name, n) {
  if (is.null(X)) return(matrix(0, n, 0L))
  if (!is.numeric(X) || is.object(X) && !is.matrix(X))
    arg_fail(name, "must be a numeric matrix with one row per observation")
  if (!is.matrix(X)) X <- matrix(X, ncol = 1L)
  if (nrow(X) != n)
    arg_fail(name, sprintf("must have %d rows (one per observation), not %d", n, nrow(X)))
  if (!all_finite(X)) arg_fail(name, "must contain finite values only")
  storage.mode(X) <- "double"
  X
}

check_tolerance <- function(epsilon) {
  epsilon <- check_num(epsilon, "epsilon", len = 1L)
  if (epsilon <= 0) arg_fail("epsilon", "must be positive")
  epsilon
}

column_names <- function(X, prefix) {
  nm <- colnames(X)
  if (is.null(nm)) nm <- sprintf("%s%d", prefix, seq_len(ncol(X)))
  nm
}

# Zeros, with the coefficients of the first constant column of V at the logits
# of the observed proportions of Y > c (half a count added to every category
# keeps them finite and decreasing).
start_cumlogit <- function(y, V, C, p) {
  q <- ncol(V)
  start <- double(C * q + p)
  if (q == 0L) return(start)
  const <- which(vapply(seq_len(q), function(j) {
    r <- range(V[, j])
    r[1] == r[2] && r[1] != 0
  }, logical(1)))
  if (length(const)) {
    j <- const[1]
    counts <- tabulate(y + 1L, C + 1L) + 0.5
    above <- rev(cumsum(rev(counts)))[-1L] / sum(counts)
    start[(seq_len(C) - 1L) * q + j] <- stats::qlogis(above) / V[1L, j]
  }
  start
}

start_poisson <- function(y, X, offset) {
  if (ncol(X) == 0L) return(double(0))
  b <- stats::lm.fit(X, log(y + 0.5) - offset)$coefficients
  b[is.na(b)] <- 0
  unname(b)
}
