# Predictions for new clusters from a finished chain, and the quantile rule of
# the library.

#' Predictions for new clusters from a finished chain
#'
#' For every observation of a design (the data of the fit or new data), the
#' category probabilities of the cumulative-logit model or the expected counts
#' of the Poisson model are computed for each used stored iteration, with the
#' random effects integrated out: each iteration draws a fresh random-effect
#' vector for every cluster from that iteration's random-effect distribution
#' (the clusters are treated as new clusters). The values are averaged over the
#' iterations, with pointwise posterior quantiles (\code{\link{morvex_quantile}}).
#'
#' The fixed effects, random-effect variances (and means when the chain was run
#' with \code{hier_center = TRUE}; otherwise the fixed mean of the chain) are
#' read from the chain's sample files in \code{object$dir}.
#'
#' @param object a \code{"morvex_mcmc"} result of \code{\link{mcmc_cumlogit}}
#'   or \code{\link{mcmc_poisson}}.
#' @param X,V,XRE,VRE design matrices with one row per observation, with the
#'   columns of the fit in the order given to it (\code{V}, \code{VRE}:
#'   cumulative-logit model only). A G-spline Poisson chain that placed the
#'   random effects' counterparts last reorders \code{X} the same way.
#' @param offset Poisson model: offset of every observation (default 0).
#' @param ni,cluster the clusters, as in the fit (default: every observation
#'   its own cluster).
#' @param skip,thin stored iterations used: drop the first \code{skip} rows of
#'   the sample files, then use every \code{thin}-th row.
#' @param rows use the files as if they ended after their first \code{rows}
#'   rows (see \code{\link{read_samples}}); \code{NULL} for every row.
#' @param probs probabilities of the posterior quantiles (may be empty).
#' @param new_clusters only \code{TRUE}: random effects of new clusters.
#' @param draws also return the per-iteration values as a matrix (one row per
#'   used iteration, columns in the order of the rows of the result).
#' @param verbose show the library's progress counter.
#' @param threads the most threads the summary is computed on (without
#'   \code{draws}); by default half the processor's, at most 8 (2 under R CMD
#'   check). The result does not depend on it.
#' @param ... unused.
#' @return A data frame with columns \code{observation}, \code{category}
#'   (cumulative logit: 0..C, probability of Y = category), \code{mean} and one
#'   column per quantile; with \code{draws = TRUE} a list of that data frame
#'   (\code{summary}) and the matrix \code{draws}.
#' @export
predict.morvex_mcmc <- function(object, X = NULL, V = NULL, XRE = NULL, VRE = NULL,
                                offset = NULL, ni = NULL, cluster = NULL, skip = 0L,
                                thin = 1L, probs = c(0.025, 0.5, 0.975), new_clusters = TRUE,
                                draws = FALSE, verbose = FALSE, threads = NULL, rows = NULL,
                                ...) {
  if (!isTRUE(new_clusters))
    arg_fail("new_clusters", "must be TRUE: predictions are made for new clusters")
  des <- chain_prediction_design(object, X, V, XRE, VRE)
  skip <- check_count(skip, "skip")
  thin <- check_count(thin, "thin", lower = 1L)
  a <- chain_prediction_samples(object, des, skip, thin, rows)
  res <- chain_predictions(des, a, offset, cluster_sizes(ni, cluster, des$n), probs, draws,
                           verbose, threads)
  if (draws) res[c("summary", "draws")] else res$summary
}

# The transposed designs of a chain's prediction, checked against the chain.
chain_prediction_design <- function(object, X, V, XRE, VRE) {
  model <- if (identical(object$model, "poisson")) "poisson" else "cumlogit"
  n <- prediction_rows(X, V, XRE, VRE)
  C <- if (model == "cumlogit") check_count(object$C, "object$C", lower = 1L) else 0L
  Xt <- design(X, "X", n); XREt <- design(XRE, "XRE", n)
  # the chain's fixed coefficients may be ordered otherwise than the caller's X
  # (G-spline Poisson chains put the random effects' counterparts last)
  if (!is.null(object$fixed_order)) {
    if (nrow(Xt) != length(object$fixed_order))
      arg_fail("X", sprintf("gives %d fixed coefficients, the chain has %d", nrow(Xt),
                            length(object$fixed_order)))
    Xt <- Xt[object$fixed_order, , drop = FALSE]
  }
  Vt <- if (model == "cumlogit") design(V, "V", n) else matrix(0, 0L, n)
  VREt <- if (model == "cumlogit") design(VRE, "VRE", n) else matrix(0, 0L, n)
  if (model == "poisson" && (!is.null(V) || !is.null(VRE)))
    arg_fail("V", "and VRE belong to the cumulative-logit model")
  nF <- nrow(Xt) + nrow(Vt) * C
  nR <- nrow(XREt) + nrow(VREt) * C
  if (nF != length(object$theta_fixed))
    arg_fail("X", sprintf("and V give %d fixed coefficients, the chain has %d", nF,
                          length(object$theta_fixed)))
  re_dist <- object$re_dist
  if (!is.character(re_dist) || length(re_dist) != 1L || !(re_dist %in% names(re_dist_codes)))
    arg_fail("object", "has an unknown random-effect distribution")
  nR_chain <- if (re_dist == "none") 0L else NROW(object$theta_re)
  if (nR != nR_chain)
    arg_fail("XRE", sprintf("and VRE give %d random coefficients, the chain has %d", nR, nR_chain))
  list(model = model, n = n, C = C, Xt = Xt, Vt = Vt, XREt = XREt, VREt = VREt, nR = nR,
       re_dist = re_dist)
}

# The sample arrays of a chain's used iterations (one row each) and its
# G-spline description.
chain_prediction_samples <- function(object, des, skip, thin, rows) {
  re_dist <- des$re_dist; nR <- des$nR
  random <- re_dist != "none"
  files <- c("betaF", if (random) "varR", if (random && isTRUE(object$hier_center)) "betaR")
  s <- read_samples(object$dir, files, skip = skip, thin = thin, rows = rows)
  theta <- as.matrix(s$betaF)
  if (nrow(theta) < 1L)
    arg_fail("skip", sprintf("leaves no stored iteration (the chain stored %d rows)",
                             nrow(as.matrix(read_samples(object$dir, "betaF")$betaF))))
  re_var <- re_mean <- gs <- NULL
  if (random) {
    # G-spline chains store the variance of each random effect (its scale)
    nv <- if (re_dist == "normal") nR * (nR + 1L) / 2L else nR
    re_var <- as.matrix(s$varR)[, seq_len(nv), drop = FALSE]
    re_mean <- if (isTRUE(object$hier_center)) as.matrix(s$betaR)
               else matrix(object$re_mean, nrow(theta), nR, byrow = TRUE)
  }
  if (re_dist == "gspline") {
    if (is.null(object$gspline)) arg_fail("object", "lacks the G-spline of its chain")
    gs <- list(K = (lengths(object$gspline$knots) - 1L) %/% 2L, knots = object$gspline$knots,
               sigma = object$gspline$sigma, weight_file = file.path(object$dir, "logweight.sim"),
               logw = TRUE, skip = skip, by = thin)
  }
  list(theta = theta, re_mean = re_mean, re_var = re_var, gspline = gs)
}

chain_predictions <- function(des, a, offset, ni, probs, draws, verbose, threads) {
  predict_new_clusters(des$model, C = des$C, Xt = des$Xt, Vt = des$Vt, XREt = des$XREt,
                       VREt = des$VREt, offset = offset, ni = ni, theta = a$theta,
                       re_dist = des$re_dist, re_mean = a$re_mean, re_var = a$re_var,
                       is_var = TRUE, gspline = a$gspline, probs = probs, keep_draws = draws,
                       verbose = verbose, threads = threads)
}

# Number of observations of a prediction design.
prediction_rows <- function(...) {
  mats <- Filter(Negate(is.null), list(...))
  if (!length(mats)) arg_fail("X", "or another design matrix must be given")
  NROW(mats[[1L]])
}

# The checked .C call behind predict(): sample arrays with one row per used
# iteration (theta: fixed coefficients; re_mean: random-effect means or NULL;
# re_var: packed covariances (precisions when !is_var), or per margin for a
# G-spline). gspline: list(K, sigma, knots, weight_file, index_file, logw,
# only_nonzero, skip, by) for re_dist "gspline". Returns the tidy summary and, when
# asked, the draws.
predict_new_clusters <- function(model, C = 0L, Xt, Vt = NULL, XREt, VREt = NULL, offset = NULL,
                                 ni, theta, re_dist, re_mean = NULL, re_var = NULL, is_var = TRUE,
                                 gspline = NULL, probs = c(0.025, 0.975), keep_draws = FALSE,
                                 verbose = FALSE, nwrite = NULL, threads = NULL) {
  n <- ncol(Xt)
  ni <- check_int(ni, "ni", min_len = 1L, lower = 1L)
  if (sum(ni) != n) arg_fail("ni", sprintf("must add up to the number of observations (%d)", n))
  N <- length(ni)
  probs <- check_num(probs, "probs")
  if (any(probs < 0 | probs > 1)) arg_fail("probs", "must lie in [0, 1]")
  theta <- as.matrix(theta); storage.mode(theta) <- "double"
  niter <- nrow(theta)
  if (niter < 1L) arg_fail("theta", "must have at least one row (iteration)")
  p <- nrow(Xt); pRE <- nrow(XREt)
  q <- if (is.null(Vt)) 0L else nrow(Vt); qRE <- if (is.null(VREt)) 0L else nrow(VREt)
  nR <- if (model == "cumlogit") pRE + qRE * C else pRE
  nF <- if (model == "cumlogit") p + q * C else p
  if (ncol(theta) != nF) arg_fail("theta", sprintf("must have %d columns", nF))
  re_dist <- check_code(re_dist, "re_dist", names(re_dist_codes))
  random <- re_dist != "none"
  if (!random && nR != 0L) arg_fail("XRE", "must be empty without random effects")
  if (random && nR == 0L) arg_fail("XRE", "must give random-effect covariates")
  var_cols <- if (re_dist == "normal") nR * (nR + 1L) / 2L else nR
  with_mean <- !is.null(re_mean)
  mean_v <- if (with_mean) check_num(t(re_mean), "re_mean", len = niter * nR) else 0
  var_v <- if (random) check_num(t(re_var), "re_var", len = niter * var_cols) else 0
  G_dim <- 0L; Gparams <- 0; wPath <- ""; indPath <- ""; gskip <- 0L; by <- 1L
  logw <- 0L; only_nonzero <- 0L
  if (re_dist == "gspline") {
    g <- check_gspline_files(gspline, nR, niter)
    G_dim <- c(nR, g$K); Gparams <- c(g$sigma, unlist(g$knots))
    wPath <- g$weight_file; indPath <- g$index_file; gskip <- g$skip; by <- g$by
    logw <- g$logw; only_nonzero <- g$only_nonzero
  }
  nq <- length(probs)
  m <- if (model == "cumlogit") n * (C + 1L) else n
  nwrite <- if (is.null(nwrite)) niter else check_count(nwrite, "nwrite", lower = 1L)
  threads <- if (is.null(threads)) default_threads() else check_count(threads, "threads", lower = 1L)
  # The arguments of the library's entries, in the order of the .C forms.
  args <- if (model == "cumlogit")
    list(quantProb = probs, nquant = nq, C = as.integer(C), n = n, N = N, ni = ni,
         X = as.double(Xt), V = as.double(Vt), p = p, q = q, XRE = as.double(XREt),
         VRE = as.double(VREt), pRE = pRE, qRE = qRE, REdist = re_dist_codes[[re_dist]],
         withREmean = as.integer(with_mean), G_dim = as.integer(G_dim),
         Gparams = as.double(Gparams), ThetaSample = as.double(t(theta)), REmeanSample = mean_v,
         REvarSample = var_v, isVar = as.integer(is_var), niter = niter, wPath = wPath,
         indPath = indPath, skip = gskip, by = by, logw = logw, onlyNonZero = only_nonzero,
         nwrite = nwrite)
  else
    list(quantProb = probs, nquant = nq, n = n, N = N, ni = ni,
         offset = if (is.null(offset)) double(n) else check_num(offset, "offset", len = n),
         X = as.double(Xt), p = p, XRE = as.double(XREt), pRE = pRE,
         REdist = re_dist_codes[[re_dist]],
         withREmean = as.integer(with_mean), G_dim = as.integer(G_dim),
         Gparams = as.double(Gparams), betaSample = as.double(t(theta)), REmeanSample = mean_v,
         REvarSample = var_v, isVar = as.integer(is_var), niter = niter, wPath = wPath,
         indPath = indPath, skip = gskip, by = by, logw = logw, onlyNonZero = only_nonzero,
         nwrite = nwrite)
  # The draws need every iteration's values (the .C form); the summary alone
  # is computed block by block without them.
  call <- if (keep_draws) function() {
    entry <- if (model == "cumlogit") C_predict_cumlogit else C_predict_poisson
    r <- do.call(.C, c(list(entry, prob = double(as.numeric(niter) * m),
                            probMean = double(m * (1 + nq))),
                       args[1:2], list(storeAll = 1L), args[-(1:2)], list(err = 0L)))
    list(prob = r$prob, probMean = r$probMean, err = r$err)
  } else function() {
    # The registered symbols by name: R CMD check verifies each .Call's target.
    r <- if (model == "cumlogit") .Call(C_morvex_predict_cumlogit, args, threads)
         else .Call(C_morvex_predict_poisson, args, threads)
    if (is.matrix(r)) list(probMean = r, err = 0L) else list(err = r)
  }
  res <- if (verbose) call() else { out <- NULL; utils::capture.output(out <- call()); out }
  if (verbose) cat("\n")
  stop_on_flag(res$err, paste0("predict_", model))
  summ <- matrix(res$probMean, nrow = m)
  df <- if (model == "cumlogit")
    data.frame(observation = rep(seq_len(n), each = C + 1L), category = rep(0:C, n))
  else data.frame(observation = seq_len(n))
  df$mean <- summ[, 1L]
  for (k in seq_len(nq)) df[[quantile_name(probs[k])]] <- summ[, 1L + k]
  list(summary = df,
       draws = if (keep_draws) matrix(res$prob, nrow = niter, ncol = m, byrow = TRUE))
}

quantile_name <- function(p) {
  if (!length(p)) return(character(0))
  paste0(formatC(100 * p, format = "fg", width = 1, digits = 7), "%")
}

# Rows of a sample file (lines that hold a value).
count_rows <- function(path) {
  x <- readLines(path, warn = FALSE)
  sum(nzchar(trimws(x)))
}

# The G-spline description and files of predict_new_clusters() and
# gspline_density() (`reader`, for the messages), checked; `rows_needed`
# uses skip and by.
check_gspline_files <- function(g, d, niter, reader = "predict") {
  if (!is.list(g)) arg_fail("gspline", "must be a list describing the G-spline")
  # Predictions take K knots on each side (2 K + 1 per margin); the density
  # summaries any number of knots (K NULL).
  K <- if (is.null(g$K)) NULL else check_int(g$K, "gspline$K", len = d, lower = 0L)
  knots <- if (is.list(g$knots)) g$knots else list(g$knots)
  if (length(knots) != d) arg_fail("gspline$knots", sprintf("must hold %d margin(s)", d))
  for (j in seq_len(d))
    knots[[j]] <- check_num(knots[[j]], "gspline$knots", len = if (!is.null(K)) 2L * K[j] + 1L,
                            min_len = 1L)
  sigma <- check_num(g$sigma, "sigma", len = d)
  if (any(sigma <= 0)) arg_fail("sigma", "must be positive")
  logw <- check_flag(if (is.null(g$logw)) TRUE else g$logw, "logw")
  only_nonzero <- check_flag(if (is.null(g$only_nonzero)) FALSE else g$only_nonzero, "only_nonzero")
  if (d == 1L) only_nonzero <- 0L
  skip <- check_int(if (is.null(g$skip)) 0L else g$skip, "skip", len = 1L)
  if (skip < 0L) arg_fail("skip", "must be >= 0")
  by <- check_count(if (is.null(g$by)) 1L else g$by, "by", lower = 1L)
  files <- c(weight_file = g$weight_file, if (only_nonzero) c(index_file = g$index_file))
  if (length(files) != 1L + only_nonzero) arg_fail("gspline", "must name its weight (and index) file")
  for (f in names(files)) {
    if (!file.exists(files[[f]])) arg_fail(f, sprintf("'%s' does not exist", files[[f]]))
    check_sample_file(files[[f]], reader)
    have <- count_rows(files[[f]])
    need <- skip + 1 + (niter - 1) * by
    if (have < need)
      arg_fail("by", sprintf("with skip = %d and %d iterations needs %d rows, '%s' has %d",
                             skip, niter, need, files[[f]], have))
  }
  list(K = K, knots = knots, sigma = sigma, logw = logw, only_nonzero = only_nonzero,
       skip = skip, by = by, weight_file = normalizePath(files[["weight_file"]]),
       index_file = if (only_nonzero) normalizePath(files[["index_file"]]) else "")
}

#' The library's quantile rule
#'
#' Column quantiles as the prediction and density summaries compute them (the
#' library routine \code{Quantile}). With n values and probability P, x = P n:
#' when x is (within 1e-8) a whole number j, the result is P v + (1 - P) w with
#' v and w the j-th and (j + 1)-th smallest values; otherwise it is the
#' ceiling(x)-th smallest value. P = 0 and P = 1 give the minimum and maximum,
#' and an order statistic before the first or after the last is taken as the
#' nearest one. Away from whole positions this is R's \code{quantile(type = 1)}
#' (inverse of the empirical distribution function); at whole positions type 1
#' gives v and type 2 the average (v + w)/2, whereas this rule weights v by P:
#' it is not one of R's nine types.
#'
#' @param x a numeric vector, or a matrix whose columns are summarised.
#' @param probs probabilities in [0, 1].
#' @return For a vector, the quantiles named as \code{quantile} names them; for a
#'   matrix, a \code{length(probs)} x \code{ncol(x)} matrix.
#' @export
morvex_quantile <- function(x, probs = c(0.025, 0.5, 0.975)) {
  vec <- !is.matrix(x)
  M <- if (vec) matrix(check_num(x, "x", min_len = 1L)) else x
  if (!is.numeric(M) || any(!is.finite(M))) arg_fail("x", "must contain finite numbers only")
  if (nrow(M) < 1L) arg_fail("x", "must have at least one row")
  probs <- check_num(probs, "probs")
  if (any(probs < 0 | probs > 1)) arg_fail("probs", "must lie in [0, 1]")
  nprob <- length(probs)
  r <- .C(C_Quantile, quant = double(nprob * ncol(M)), sample = as.double(t(M)),
          ncol = ncol(M), nrow = nrow(M), prob = probs, nprob = nprob)
  q <- matrix(r$quant, nrow = nprob, byrow = TRUE)
  if (vec) return(stats::setNames(q[, 1L], quantile_name(probs)))
  dimnames(q) <- list(quantile_name(probs), colnames(x))
  q
}

#' A finished chain described by its directory
#'
#' For predictions from sample files whose \code{"morvex_mcmc"} result is not
#' at hand: describes the chain in \code{dir} by the model settings it was run
#' with, and reads the numbers of fixed and random coefficients from its
#' sample files. The result can be passed to \code{\link{predict.morvex_mcmc}}
#' with the design matrices (it holds no state to continue the chain from).
#'
#' @param dir the chain's output directory.
#' @param model \code{"cumlogit"} or \code{"poisson"}.
#' @param C cumulative-logit model: the number of logits.
#' @param re_dist \code{"none"} or \code{"normal"}.
#' @param hier_center whether the chain sampled the random-effect mean
#'   (stored in "betaR.sim").
#' @param re_mean otherwise the fixed random-effect mean (default 0).
#' @return An object of class \code{"morvex_mcmc"} without chain state.
#' @export
morvex_chain <- function(dir, model = c("cumlogit", "poisson"), C = NULL,
                         re_dist = c("normal", "none"), hier_center = FALSE, re_mean = 0) {
  model <- match.arg(model)
  re_dist <- match.arg(re_dist)
  if (model == "cumlogit") C <- check_count(C, "C", lower = 1L)
  hier_center <- as.logical(check_flag(hier_center, "hier_center"))
  s <- read_samples(dir, c("betaF", if (re_dist == "normal") "varR"))
  nF <- ncol(as.matrix(s$betaF))
  nR <- 0L
  if (re_dist == "normal") {
    k <- ncol(as.matrix(s$varR))  # packed variance, then packed inverse: nR (nR + 1)
    nR <- as.integer(round((sqrt(1 + 4 * k) - 1) / 2))
    if (nR * (nR + 1L) != k) arg_fail("dir", "holds a varR.sim that is not a variance and its inverse")
  }
  re_mean <- check_num(re_mean, "re_mean")
  if (nR > 0L) re_mean <- rep_len(re_mean, nR)
  structure(list(theta_fixed = stats::setNames(rep(NA_real_, nF), colnames(as.matrix(s$betaF))),
                 theta_re = matrix(NA_real_, nR, 0L), re_mean = re_mean, dir = dir,
                 C = C, re_dist = re_dist, hier_center = hier_center,
                 model = if (model == "poisson") "poisson"),
            class = "morvex_mcmc")
}
