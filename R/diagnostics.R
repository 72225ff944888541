# Convergence diagnostics of several chains: rank-normalised split R-hat,
# bulk and tail effective sample sizes and the Monte Carlo standard error of
# the mean (Vehtari, Gelman, Simpson, Carpenter and Buerkner, 2021). Each
# function takes an iterations x chains matrix of one parameter's draws.

#' Convergence diagnostics of MCMC draws
#'
#' Rank-normalised split R-hat, bulk and tail effective sample sizes and the
#' Monte Carlo standard error of the posterior mean, as defined by Vehtari et
#' al. (2021, Bayesian Analysis 16, 667-718): chains are split in halves
#' (the middle draw of an odd number dropped), draws are replaced by the
#' normal scores of their ranks over all chains, R-hat is the larger of the
#' values for the draws and for their distances from the median, and
#' effective sample sizes use Geyer's initial monotone sequence of
#' autocorrelations. A parameter that does not vary gives \code{NA}.
#'
#' @param x draws of one parameter: a matrix with one column per chain, or a
#'   vector (one chain).
#' @return A single number.
#' @references Vehtari, A., Gelman, A., Simpson, D., Carpenter, B. and
#'   Buerkner, P.-C. (2021). Rank-normalization, folding, and localization: an
#'   improved R-hat for assessing convergence of MCMC. Bayesian Analysis 16,
#'   667-718.
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(4000), ncol = 4)
#' c(rhat = rhat_rank(x), bulk = ess_bulk(x), tail = ess_tail(x), mcse = mcse_mean(x))
#' @export
rhat_rank <- function(x) {
  x <- draws_matrix(x)
  if (constant_draws(x)) return(NA_real_)
  max(rhat_split(z_scores(split_halves(x))),
      rhat_split(z_scores(split_halves(abs(x - stats::median(x))))))
}

#' @rdname rhat_rank
#' @export
ess_bulk <- function(x) {
  x <- draws_matrix(x)
  if (constant_draws(x)) return(NA_real_)
  ess_geyer(z_scores(split_halves(x)))
}

#' @rdname rhat_rank
#' @export
ess_tail <- function(x) {
  x <- draws_matrix(x)
  if (constant_draws(x)) return(NA_real_)
  min(ess_below(x, 0.05), ess_below(x, 0.95))
}

#' @rdname rhat_rank
#' @export
mcse_mean <- function(x) {
  x <- draws_matrix(x)
  if (constant_draws(x)) return(NA_real_)
  stats::sd(x) / sqrt(ess_geyer(split_halves(x)))
}

draws_matrix <- function(x) {
  if (!is.matrix(x)) x <- matrix(x, ncol = 1L)
  if (!is.numeric(x) || !length(x)) arg_fail("x", "must be a numeric matrix of draws")
  storage.mode(x) <- "double"
  x
}

constant_draws <- function(x) {
  anyNA(x) || any(!is.finite(x)) || max(x) - min(x) < .Machine$double.eps
}

split_halves <- function(x) {
  n <- nrow(x)
  if (n < 2L) return(x)
  cbind(x[seq_len(n %/% 2L), , drop = FALSE], x[(n - n %/% 2L + 1L):n, , drop = FALSE])
}

z_scores <- function(x) {
  r <- rank(x, ties.method = "average")
  matrix(stats::qnorm((r - 3 / 8) / (length(r) + 1 / 4)), nrow(x))
}

rhat_split <- function(x) {
  if (constant_draws(x)) return(NA_real_)
  n <- nrow(x)
  means <- colMeans(x)
  within <- mean(apply(x, 2L, stats::var))
  between <- n * stats::var(means)
  sqrt((between / within + n - 1) / n)
}

# Effective sample size of the indicator of draws at or below the quantile.
ess_below <- function(x, prob) {
  ess_geyer(split_halves(x <= stats::quantile(x, prob)))
}

# Biased autocovariances of a series at lags 0..n-1, through the FFT of the
# zero-padded centred series.
# Sizes are doubles: m * n passes 2^31 from about 46,000 draws a chain.
autocov <- function(x) {
  n <- as.double(length(x))
  if (stats::var(x) == 0) return(double(n))
  m <- 2 * stats::nextn(n)
  y <- c(x - mean(x), double(m - n))
  Re(stats::fft(Mod(stats::fft(y))^2, inverse = TRUE))[seq_len(n)] / (m * n)
}

ess_geyer <- function(x) {
  x <- 1 * x
  n <- nrow(x)
  k <- ncol(x)
  if (n < 3L || constant_draws(x)) return(NA_real_)
  acov <- rowMeans(apply(x, 2L, autocov))
  mean_var <- acov[1L] * n / (n - 1)
  var_plus <- mean_var * (n - 1) / n
  if (k > 1L) var_plus <- var_plus + stats::var(colMeans(x))
  rho <- function(lag) 1 - (mean_var - acov[lag + 1L]) / var_plus
  # Sums of pairs of autocorrelations until a pair is negative.
  r <- double(n)
  r[1L] <- even <- 1
  r[2L] <- odd <- rho(1L)
  t <- 0L
  while (t < n - 5L && !is.nan(even + odd) && even + odd > 0) {
    t <- t + 2L
    even <- rho(t)
    odd <- rho(t + 1L)
    if (even + odd >= 0) r[t + 1:2] <- c(even, odd)
  }
  max_t <- t
  if (even > 0) r[max_t + 1L] <- even
  # Initial monotone sequence: pair sums never increase.
  t <- 0L
  while (t <= max_t - 4L) {
    t <- t + 2L
    if (r[t + 1L] + r[t + 2L] > r[t - 1L] + r[t]) r[t + 1:2] <- (r[t - 1L] + r[t]) / 2
  }
  tau <- -1 + 2 * sum(r[seq_len(max_t)]) + r[max_t + 1L]
  total <- as.double(k) * n
  total / max(tau, 1 / log10(total))
}

# One row per parameter: posterior mean, sd, quantiles, MCSE of the mean, bulk
# and tail ESS and R-hat. `draws` is a list of iterations x parameters
# matrices, one per chain, with the same columns.
draws_summary <- function(draws, probs = c(0.025, 0.5, 0.975)) {
  pars <- colnames(draws[[1L]])
  rows <- lapply(seq_along(pars), function(j) {
    x <- vapply(draws, function(d) d[, j], double(nrow(draws[[1L]])))
    x <- matrix(x, ncol = length(draws))
    c(mean = mean(x), sd = stats::sd(x), stats::quantile(x, probs, names = FALSE),
      mcse = mcse_mean(x), ess_bulk = ess_bulk(x), ess_tail = ess_tail(x), rhat = rhat_rank(x))
  })
  out <- do.call(rbind, rows)
  if (is.null(out)) out <- matrix(numeric(0), 0L, 7L + length(probs))
  colnames(out) <- c("mean", "sd", quantile_name(probs), "mcse", "ess_bulk", "ess_tail", "rhat")
  rownames(out) <- pars
  out
}
