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
# zero-padded centred series. Sizes are doubles: m * n passes 2^31 from
# about 46,000 draws a chain.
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

# ---- move rates and stuck blocks ----

# Fewer stored iterations than this say nothing about a block that never
# moved: at an acceptance rate of 0.2 a healthy block stays put through 30
# rows about one time in 600.
moves_min_rows <- 30L

# Labels of the groups of fixed coefficients whose move rates are reported
# apart: the threshold and intercept shifts move the coefficients of the
# columns of ones every sweep, which must not hide the others.
move_group_labels <- list(
  cumlogit = c(ones = "intercepts", V = "logit-specific coefficients", X = "common coefficients"),
  poisson = c(ones = "intercept", X = "coefficients"))

# The group of each fixed coefficient in the layout of "betaF.sim": the
# columns of V once per logit, then those of X; `*_ones` flag the columns of
# ones of each design.
fixed_move_groups <- function(model, x_ones, v_ones = logical(0), C = 1L) {
  kind <- c(rep(ifelse(v_ones, "ones", "V"), C), ifelse(x_ones, "ones", "X"))
  unname(move_group_labels[[model]][kind])
}

# Which rows of a transposed design (one column per observation) are all ones.
ones_rows <- function(Mt) rowSums(Mt != 1) == 0

# One row per group of columns of M (groups in the order they first come), in
# one pass over M: the changes between consecutive rows, summed by group.
group_move_rates <- function(M, groups) {
  blocks <- unique(groups)
  rate <- if (nrow(M) < 2L) rep(NA_real_, length(blocks)) else {
    moved <- M[-1L, , drop = FALSE] != M[-nrow(M), , drop = FALSE]
    rowMeans(rowsum(t(moved) + 0L, groups, reorder = FALSE) > 0)
  }
  data.frame(block = blocks, rate = unname(rate), stringsAsFactors = FALSE)
}

# Warning (class "morvex_stuck") naming the blocks of `acc` (columns block,
# rate and, for several chains, chain) that never moved in `rows` stored
# iterations; nothing below moves_min_rows. A long list names a few.
warn_stuck <- function(acc, rows, where = "") {
  if (!length(rows) || is.na(rows) || rows < moves_min_rows) return(invisible())
  stuck <- acc[which(acc$rate == 0), , drop = FALSE]
  if (!nrow(stuck)) return(invisible())
  labels <- if (is.null(stuck$chain)) stuck$block else
    sprintf("%s (chain %d)", stuck$block, stuck$chain)
  one <- nrow(stuck) == 1L
  warning(structure(class = c("morvex_stuck", "warning", "condition"), list(
    message = sprintf(paste(
      "%s never changed in %.0f stored iterations%s: %s stuck at %s start (started far from",
      "the posterior mode?); check the starting values (init), the design and the priors"),
      name_some(labels), rows, where, if (one) "the block is" else "the blocks are",
      if (one) "its" else "their"),
    call = NULL, blocks = stuck)))
}

# The first `most` names and how many more.
name_some <- function(x, most = 5L) {
  if (length(x) <= most) return(paste(x, collapse = ", "))
  sprintf("%s and %d more", paste(x[seq_len(most)], collapse = ", "), length(x) - most)
}

# Set while the formula interface runs a wrapper (it checks its whole chains
# instead, see finish_fit).
moves_env <- new.env(parent = emptyenv())

# The low-level wrappers' check of the rows of one call: the groups of fixed
# coefficients that never moved, from the last rows of "betaF.sim" alone.
check_call_moves <- function(res, first, write_all, groups) {
  rows <- res$iter - first
  # Without write_all the rows are checkpoints, not the rows of this call.
  if (isTRUE(moves_env$quiet) || !write_all || !length(groups) || rows < moves_min_rows)
    return(invisible())
  path <- file.path(res$dir, "betaF.sim")
  threads <- default_threads()
  total <- sample_file_shape(path, threads)[1L]
  M <- read_sample_file(path, as.integer(max(0, total - rows)), 1L, threads)
  warn_stuck(group_move_rates(M, groups), nrow(M), sprintf(" of this call of mcmc_%s", res$model))
}

# Runs `expr` (a low-level wrapper called by the formula interface) without
# the wrappers' own check of the moves.
without_call_moves_check <- function(expr) {
  old <- moves_env$quiet
  moves_env$quiet <- TRUE
  on.exit(moves_env$quiet <- old)
  expr
}

# Names of the summarised parameters whose kept draws of all chains are
# constant (so they get no R-hat and no ESS), leaving out `held`.
constant_parameters <- function(draws, held = character(0)) {
  pars <- setdiff(colnames(draws[[1L]]), held)
  pars[vapply(pars, function(p) constant_draws(unlist(lapply(draws, function(d) d[, p]))), NA)]
}
