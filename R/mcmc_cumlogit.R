#' MCMC for the cumulative-logit mixed model
#'
#' Runs a Markov chain for the cumulative logit model
#' \eqn{P(Y_i > c) = \mathrm{logit}^{-1}(\eta_c(i))}{P(Y_i > c) = logistic(eta_c(i))},
#' \eqn{c = 0, \dots, C-1}, with
#' \eqn{\eta_c(i) = \theta_c' v_i + \beta' x_i + b_{k,c}' v^{RE}_i + b_k' x^{RE}_i}{eta_c(i) = theta_c'v_i + beta'x_i + (random part)},
#' where the random effects \eqn{b_k} of cluster \eqn{k} are absent or normal.
#' Every stored iteration is appended as one row to each sample file in
#' \code{dir} ("iteration.sim", "loglik.sim", "betaF.sim", "betaR.sim",
#' "varR.sim", "b.sim", "probability.sim"); read them back with
#' \code{\link{read_samples}}.
#'
#' The coefficient layout is: the \code{q} logit-specific coefficients of logit
#' 0, then of logit 1, ..., then the \code{p} common ones. Fixed effects and the
#' random-effect vector of a cluster use the same layout.
#'
#' @param y responses in \code{0..C}, observations ordered cluster by cluster.
#' @param C number of logits (response categories are \code{0..C}); by default
#'   \code{max(y)}.
#' @param ni number of observations of each cluster (in the order of the data);
#'   alternatively give \code{cluster}.
#' @param cluster cluster labels, one per observation, each cluster's
#'   observations contiguous; used when \code{ni} is \code{NULL}. Without both,
#'   every observation is its own cluster.
#' @param X,V fixed-effect design matrices, one row per observation:
#'   covariates with a coefficient common to all logits (\code{X}) and with
#'   logit-specific coefficients (\code{V}; a column of ones gives the
#'   thresholds). \code{NULL} for none.
#' @param XRE,VRE random-effect design matrices, in the same way.
#' @param re_dist distribution of the random effects: \code{"none"} or
#'   \code{"normal"} (\code{"gspline"} is not available yet).
#' @param hier_center do the random effects carry their own mean (sampled and
#'   written to "betaR.sim")? If \code{FALSE} their mean is 0.
#' @param init initial values: a list with any of \code{theta_fixed},
#'   \code{theta_re} (nThetaRE x N matrix), \code{re_mean}, \code{re_invvar}
#'   (the inverse variance matrix) and \code{iter} (iterations already done), or
#'   the value of a previous call, which continues that chain. Without
#'   \code{theta_fixed}, a new chain starts at the maximum-likelihood fit
#'   without random effects (\code{\link{fit_cumlogit}}); the random effects
#'   start at 0 and their inverse variance at the identity.
#' @param prior_theta list with \code{mean} and \code{invvar}: independent
#'   normal priors of the fixed coefficients (recycled).
#' @param prior_re_mean \code{list(type = "normal", mean, invvar)} or
#'   \code{list(type = "fixed")}.
#' @param prior_re_invvar prior of the random-effect inverse variance:
#'   \code{list(type = "wishart", df, inv_scale)},
#'   \code{list(type = "sduniform", upper)} (uniform priors on the standard
#'   deviations) or \code{list(type = "fixed")}.
#' @param niter number of stored iterations to run.
#' @param nthin sweeps per stored iteration.
#' @param nwrite progress and checkpoint period.
#' @param store_prob,store_b write category probabilities ("probability.sim")
#'   and all random effects ("b.sim") at every stored iteration?
#' @param write_all write every stored iteration (else only checkpoints).
#' @param prec number of significant digits in the sample files.
#' @param dir an existing, writable output directory.
#' @return An object of class \code{"morvex_mcmc"}: a list with the last state
#'   (\code{theta_fixed}, \code{theta_re}, \code{re_mean}, \code{re_invvar},
#'   \code{iter}), the settings needed to continue, and \code{dir}. Pass it as
#'   \code{init} to continue the chain.
#' @examples
#' d <- cumlogit_example[cumlogit_example$cluster <= 40, ]
#' out <- tempfile(); dir.create(out)
#' fit <- mcmc_cumlogit(d$y, cluster = d$cluster, X = cbind(d$x1, d$x2),
#'                      V = matrix(1, nrow(d), 1), XRE = matrix(1, nrow(d), 1),
#'                      re_dist = "normal", niter = 50, nwrite = 50, dir = out)
#' s <- read_samples(out)
#' colMeans(s$betaF)
#' @export
mcmc_cumlogit <- function(y, C = NULL, ni = NULL, cluster = NULL,
                          X = NULL, V = NULL, XRE = NULL, VRE = NULL,
                          re_dist = c("none", "normal", "gspline"),
                          hier_center = FALSE, init = NULL,
                          prior_theta = list(mean = 0, invvar = 1e-4),
                          prior_re_mean = list(type = "normal", mean = 0, invvar = 1e-4),
                          prior_re_invvar = list(type = "sduniform", upper = 100),
                          niter, nthin = 1L, nwrite = 100L,
                          store_prob = FALSE, store_b = FALSE, write_all = TRUE,
                          prec = 6L, dir) {
  re_dist <- match.arg(re_dist)
  if (re_dist == "gspline")
    arg_fail("re_dist", "\"gspline\" is not available yet: use \"none\" or \"normal\"")
  y <- check_int(y, "y", min_len = 1L, lower = 0L)
  n <- length(y)
  C <- if (is.null(C)) max(1L, max(y)) else check_count(C, "C", lower = 1L)
  if (any(y > C)) arg_fail("y", sprintf("must hold categories in 0..C = 0..%d", C))
  ni <- cluster_sizes(ni, cluster, n)
  N <- length(ni)

  X <- design(X, "X", n); V <- design(V, "V", n)
  XRE <- design(XRE, "XRE", n); VRE <- design(VRE, "VRE", n)
  p <- nrow(X); q <- nrow(V); pRE <- nrow(XRE); qRE <- nrow(VRE)
  nF <- p + q * C
  nR <- pRE + qRE * C
  if (nF + nR == 0L) arg_fail("X", "and the other design matrices give the model no coefficients")
  REdist <- match(re_dist, c("none", "normal")) - 1L
  if (REdist == 1L && nR == 0L)
    arg_fail("re_dist", "is \"normal\" but no random-effect covariates (XRE, VRE) were given")
  hier_center <- check_flag(hier_center, "hier_center")
  prev <- if (inherits(init, "morvex_mcmc")) init else NULL

  if (is.null(init$theta_fixed) && nF > 0L)
    init$theta_fixed <- default_start_cumlogit(y, X, V, C)
  st <- chain_state(init, nF, nR, N, REdist)
  pt <- prior_theta_vector(prior_theta, nF)
  pr <- re_priors(prior_re_mean, prior_re_invvar, nR, REdist)

  niter <- check_count(niter, "niter")
  nthin <- check_count(nthin, "nthin")
  nwrite <- check_count(nwrite, "nwrite", lower = 1L)
  store_prob <- check_flag(store_prob, "store_prob")
  store_b <- check_flag(store_b, "store_b")
  write_all <- check_flag(write_all, "write_all")
  prec <- check_count(prec, "prec", lower = 1L)
  if (prec > 17L) arg_fail("prec", "must be at most 17")
  dir <- check_out_dir(dir)
  if (!is.null(prev) && !identical(normalizePath(prev$dir), normalizePath(dir)))
    warning("continuing a chain in a different directory than it was started in", call. = FALSE)

  res <- .C(C_mcmc_cumlogit,
            dirP = dir, y = y, C = C, n = n, N = N, ni = ni,
            X = as.double(X), V = as.double(V), p = p, q = q,
            ThetaF = st$theta_fixed, priorTheta = pt,
            XRE = as.double(XRE), VRE = as.double(VRE), pRE = pRE, qRE = qRE,
            pRE4C = 0L, qRE4C = 0L, interceptIndP = integer(2), interceptIndQ = integer(2 * C),
            ThetaRE = as.double(st$theta_re), REdist = REdist, hierCenter = hier_center,
            REMeanInvVar = c(st$re_mean, packLT(st$re_invvar)),
            mean_ivarPrior = pr$codes, REMeanPrior = pr$mean, REInvVarPrior = pr$invvar,
            lambdaA = double(1), dimPar = integer(1), typePar = integer(1),
            sigmaKnots = double(1), lambdaPriorPar = double(1), identPar = integer(1),
            auxPar = double(1), alloc = integer(max(1L, N)),
            iter = st$iter, nsimul = c(niter, nthin, nwrite),
            store = c(store_prob, store_b, 0L, 0L), writeAll = write_all, prec = prec,
            err = 0L)
  cat("\n")  # the progress counter ends without a line feed
  stop_on_flag(res$err, "mcmc_cumlogit")

  chain_result(res, nR, N,
               fixed_names = coef_names(colnames_or(V, "V"), colnames_or(X, "X"), C),
               re_names = coef_names(colnames_or(VRE, "VRE"), colnames_or(XRE, "XRE"), C),
               info = list(dir = dir, C = C, n = n, N = N, re_dist = re_dist,
                           hier_center = as.logical(hier_center)))
}

#' @export
print.morvex_mcmc <- function(x, ...) {
  cat(sprintf("morvex MCMC chain: %d iterations done, random effects: %s\n", x$iter, x$re_dist))
  cat(sprintf("  sample files in %s\n", x$dir))
  cat("  last fixed coefficients:\n")
  print(x$theta_fixed, ...)
  invisible(x)
}

# Starting fixed effects of a new chain: the maximum-likelihood fit without
# random effects when it converges, else thresholds from the observed
# proportions (zeros would give empty middle categories probability 0).
default_start_cumlogit <- function(y, Xt, Vt, C) {
  X <- t(Xt); V <- t(Vt)
  fit <- tryCatch(suppressWarnings(fit_cumlogit(y, X = X, V = V, C = C)), error = function(e) NULL)
  if (!is.null(fit) && fit$code == 0L && all(is.finite(fit$coefficients))) return(unname(fit$coefficients))
  start_cumlogit(y, V, C, ncol(X))
}

# ---- helpers shared by the drivers' wrappers ----

# The last state of a chain from the arrays .C handed back, as an object that
# can be passed back as `init`.
chain_result <- function(res, nR, N, fixed_names, re_names, info) {
  state <- list(
    theta_fixed = stats::setNames(res$ThetaF, fixed_names),
    theta_re = matrix(res$ThetaRE, nrow = nR, ncol = N, dimnames = list(re_names, NULL)),
    re_mean = res$REMeanInvVar[seq_len(nR)],
    re_invvar = unpackLT(res$REMeanInvVar[-seq_len(nR)], nR),
    # The library hands back the last iteration plus one; keep the number of
    # the last iteration done so that a continuation numbers its rows on.
    iter = res$iter - 1L)
  structure(c(state, info), class = "morvex_mcmc")
}

cluster_sizes <- function(ni, cluster, n) {
  if (!is.null(ni)) {
    ni <- check_int(ni, "ni", min_len = 1L, lower = 1L)
    if (sum(ni) != n) arg_fail("ni", sprintf("must add up to the number of observations (%d), not %d", n, sum(ni)))
    return(ni)
  }
  if (is.null(cluster)) return(rep(1L, n))
  if (length(cluster) != n) arg_fail("cluster", sprintf("must have length %d", n))
  if (anyNA(cluster)) arg_fail("cluster", "must not contain NA")
  r <- rle(as.character(cluster))
  if (anyDuplicated(r$values))
    arg_fail("cluster", "must list each cluster's observations contiguously (order the data by cluster)")
  as.integer(r$lengths)
}

# An n-row design matrix (or NULL) returned transposed: one column per observation.
design <- function(M, name, n) {
  if (is.data.frame(M)) M <- as.matrix(M)
  t(check_design(M, name, n))
}

colnames_or <- function(Mt, prefix) {
  nm <- rownames(Mt)
  if (is.null(nm) && nrow(Mt)) nm <- paste0(prefix, seq_len(nrow(Mt)))
  nm
}

# Names in the coefficient layout: logit-specific ones per logit, then common.
coef_names <- function(vnames, xnames, C) {
  c(unlist(lapply(seq_len(C) - 1L, function(cc) if (length(vnames)) paste0(vnames, "[Y>", cc, "]"))),
    xnames)
}

packLT <- function(M) {
  if (!length(M)) return(double(0))
  M[lower.tri(M, diag = TRUE)]
}

unpackLT <- function(v, d) {
  M <- matrix(0, d, d)
  if (d == 0L) return(M)
  M[lower.tri(M, diag = TRUE)] <- v
  M[upper.tri(M)] <- t(M)[upper.tri(M)]
  M
}

check_out_dir <- function(dir) {
  if (!is.character(dir) || length(dir) != 1L || is.na(dir) || !nzchar(dir))
    arg_fail("dir", "must be a single directory path")
  if (!dir.exists(dir)) arg_fail("dir", sprintf("'%s' does not exist", dir))
  if (file.access(dir, 2L) != 0L) arg_fail("dir", sprintf("'%s' is not writable", dir))
  normalizePath(dir)
}

chain_state <- function(init, nF, nR, N, REdist) {
  if (!is.null(init) && !is.list(init)) arg_fail("init", "must be a list or the value of a previous call")
  get <- function(name, default) if (!is.null(init[[name]])) init[[name]] else default
  th <- check_num(get("theta_fixed", rep(0, nF)), "init$theta_fixed", len = nF)
  b <- get("theta_re", matrix(0, nR, N))
  b <- check_num(as.vector(b), "init$theta_re", len = nR * N)
  mu <- check_num(get("re_mean", rep(0, nR)), "init$re_mean", len = nR)
  Q <- get("re_invvar", diag(1, nR))
  if (!is.matrix(Q) || any(dim(Q) != nR)) arg_fail("init$re_invvar", sprintf("must be a %d x %d matrix", nR, nR))
  check_num(as.vector(Q), "init$re_invvar")
  if (nR && max(abs(Q - t(Q))) > 1e-8 * max(1, abs(Q))) arg_fail("init$re_invvar", "must be symmetric")
  if (REdist == 1L && nR && min(eigen(Q, symmetric = TRUE, only.values = TRUE)$values) <= 0)
    arg_fail("init$re_invvar", "must be positive definite")
  iter <- check_count(get("iter", 0L), "init$iter")
  list(theta_fixed = th, theta_re = b, re_mean = mu, re_invvar = Q, iter = iter)
}

prior_theta_vector <- function(prior, nF) {
  if (!is.list(prior) || is.null(prior$mean) || is.null(prior$invvar))
    arg_fail("prior_theta", "must be a list with 'mean' and 'invvar'")
  m <- check_num(prior$mean, "prior_theta$mean", min_len = 1L)
  w <- check_num(prior$invvar, "prior_theta$invvar", min_len = 1L)
  if (any(w < 0)) arg_fail("prior_theta$invvar", "must be non-negative")
  recycle <- function(v, name) {
    if (length(v) == 1L) return(rep(v, nF))
    if (length(v) != nF) arg_fail(name, sprintf("must have length 1 or %d", nF))
    v
  }
  c(recycle(m, "prior_theta$mean"), recycle(w, "prior_theta$invvar"))
}

# Prior codes and arrays of the random-effect mean and inverse variance.
re_priors <- function(pm, pv, nR, REdist) {
  rec <- function(v, name) {
    v <- check_num(v, name, min_len = 1L)
    if (length(v) == 1L) v <- rep(v, nR)
    if (length(v) != nR) arg_fail(name, sprintf("must have length 1 or %d", nR))
    v
  }
  type_of <- function(pr, name, types) {
    if (!is.list(pr) || is.null(pr$type)) arg_fail(name, "must be a list with a 'type'")
    check_code(pr$type, paste0(name, "$type"), types)
  }
  tm <- type_of(pm, "prior_re_mean", c("fixed", "normal"))
  tv <- type_of(pv, "prior_re_invvar", c("fixed", "wishart", "sduniform"))
  codes <- c(match(tm, c("fixed", "normal")) - 1L, match(tv, c("fixed", "wishart", "sduniform")) - 1L)
  mean <- double(max(1L, 2L * nR))
  if (tm == "normal" && nR) {
    w <- rec(pm$invvar, "prior_re_mean$invvar")
    if (any(w < 0)) arg_fail("prior_re_mean$invvar", "must be non-negative")
    mean[seq_len(2L * nR)] <- c(rec(pm$mean, "prior_re_mean$mean"), w)
  }
  invvar <- double(max(1L, 1L + nR * (nR + 1L) / 2L, 2L * nR))
  if (tv == "wishart" && nR) {
    df <- check_num(pv$df, "prior_re_invvar$df", len = 1L)
    if (df <= nR - 1) arg_fail("prior_re_invvar$df", sprintf("must be greater than %d", nR - 1L))
    S <- pv$inv_scale
    if (is.null(S)) S <- diag(1, nR)
    if (length(S) == 1L) S <- diag(as.numeric(S), nR)
    if (!is.matrix(S) || any(dim(S) != nR)) arg_fail("prior_re_invvar$inv_scale", sprintf("must be a %d x %d matrix", nR, nR))
    check_num(as.vector(S), "prior_re_invvar$inv_scale")
    if (min(eigen(S, symmetric = TRUE, only.values = TRUE)$values) <= 0)
      arg_fail("prior_re_invvar$inv_scale", "must be positive definite")
    v <- c(df, packLT(S))
    invvar[seq_along(v)] <- v
  } else if (tv == "sduniform" && nR) {
    S <- rec(pv$upper, "prior_re_invvar$upper")
    if (any(S <= 0)) arg_fail("prior_re_invvar$upper", "must be positive")
    invvar[seq_len(nR)] <- S
  }
  list(codes = codes, mean = mean, invvar = invvar)
}
