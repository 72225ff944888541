# The G-spline part of the MCMC wrappers (re_dist = "gspline"): the arrays of
# the library's G-spline branch, its sample files with their column names and
# row sizes, and the G-spline state a continuation starts from.

# Everything a wrapper needs for G-spline random effects. nRandom random
# effects named re_names; st the checked chain state; start the continued
# result or the init list; adjusted_names the columns of "betaRadj.sim".
gspline_run <- function(gspline, nRandom, N, st, start, pr, re_names, clusters,
                        adjusted_names) {
  gs <- gspline_setup(gspline, nRandom)
  store_alloc <- if (is.null(gspline$store_alloc)) 0L else check_flag(gspline$store_alloc, "gspline$store_alloc")
  store_logw <- if (is.null(gspline$store_logweights)) 1L else
    check_flag(gspline$store_logweights, "gspline$store_logweights")
  bi <- nRandom == 2L
  Q <- st$re_invvar
  if (any(Q[lower.tri(Q)] != 0))
    arg_fail("init$re_invvar", "must be diagonal for G-spline random effects (one scale per random effect)")
  if (any(diag(Q) <= 0)) arg_fail("init$re_invvar", "must have a positive diagonal")
  if (pr$types[["invvar"]] == "sduniform") {
    lower <- 1 / pr$invvar[seq_len(nRandom)]^2
    if (any(diag(Q) <= lower))
      arg_fail("init$re_invvar", sprintf(paste(
        "must exceed the lower limit 1/upper^2 = %s of the uniform prior on the standard",
        "deviation (prior_re_invvar$upper)"), paste(format(lower), collapse = ", ")))
  }
  nA <- length(gspline_initial_logweights(gs))
  lenA <- (if (bi) 2L else 1L) + nA
  # `start`: the previous result of a continued chain, or the init list of a
  # new one, whose G-spline entries (either may be left out) are honoured too
  lambdaA <- if (is.null(start$gspline_lambdaA)) gspline_lambdaA(gs) else
    check_num(start$gspline_lambdaA, "init$gspline_lambdaA", len = lenA)
  if (any(lambdaA[seq_len(lenA - nA)] <= 0))
    arg_fail("init$gspline_lambdaA", "must start with positive smoothing parameters")
  alloc <- if (is.null(start$gspline_alloc)) gspline_initial_alloc(gs, st$theta_re, st$re_mean, Q) else
    check_int(start$gspline_alloc, "init$gspline_alloc", len = nRandom * N)
  if (any(abs(matrix(alloc, nrow = nRandom)) > gs$K))
    arg_fail("init$gspline_alloc", sprintf("must hold knot indices in -K..K (K = %s)",
                                           paste(gs$K, collapse = ", ")))
  abscis <- gspline_start_abscis(gs, start$gspline_abscis, nA)
  kn <- gs$knots
  logw_names <- if (bi) {
    g <- expand.grid(i1 = seq_along(kn[[1L]]) - gs$K[1L] - 1L, i2 = seq_along(kn[[2L]]) - gs$K[2L] - 1L)
    sprintf("a[%d,%d]", g$i1, g$i2)
  } else sprintf("a[%d]", seq_along(kn[[1L]]) - gs$K[1L] - 1L)
  files <- c("logweight.sim", "alloc.sim", "lambda.sim", "gmoment.sim", "betaRadj.sim",
             "varRadj.sim", if (bi) c("weight.sim", "knotInd.sim"))
  columns <- list(
    logweight = logw_names,
    alloc = if (bi) clusters else paste0(rep(clusters, each = nRandom), ":", re_names),
    lambda = if (gs$nLambda == 2L) c("lambda1", "lambda2") else "lambda",
    gmoment = if (bi) c("gmean1", "gmean2", "gvar[1,1]", "gvar[2,1]", "gvar[2,2]") else c("gmean", "gvar"),
    betaRadj = adjusted_names,
    varRadj = packed_names("var", re_names))
  row_values <- c(logweight.sim = nA, alloc.sim = if (bi) N else nRandom * N,
                  lambda.sim = gs$nLambda, gmoment.sim = if (bi) 5 else 2,
                  betaRadj.sim = length(adjusted_names), varRadj.sim = if (bi) 3 else 1,
                  weight.sim = if (bi) nA, knotInd.sim = if (bi) nA + 1)
  list(setup = gs, lambdaA = lambdaA, alloc = alloc, abscis = abscis, files = files, columns = columns,
       row_values = row_values[files], store = c(store_alloc, store_logw),
       settings = list(store_alloc = store_alloc, store_logweights = store_logw))
}

# The starting abscissae of update = "ars_quantile" (3 per log-weight, NULL
# otherwise): those of the continued result, or NaN, with which the library
# builds them from the prior moments of the log-weights.
gspline_start_abscis <- function(gs, previous, nA) {
  if (gs$update != "ars_quantile") return(NULL)
  if (is.null(previous)) return(rep(NaN, 3 * nA))
  if (!is.double(previous) || length(previous) != 3 * nA || anyNA(previous) ||
      !all(is.finite(previous)))
    arg_fail("init$gspline_abscis", sprintf(
      "must be %d finite numbers (3 per log-weight), as a result of update = \"ars_quantile\" holds them",
      3 * nA))
  previous
}

# The arrays of the library call, with the G-spline state of chunk state s.
gspline_c_args <- function(g, s) {
  gs <- g$setup
  c(list(lambdaA = s$lambdaA, dimPar = gs$dimPar, typePar = gs$typePar,
         sigmaKnots = gs$sigmaKnots, lambdaPriorPar = gs$lambdaPriorPar,
         identPar = gs$identPar, alloc = s$alloc),
    if (!is.null(s$abscis)) list(abscis = s$abscis))
}

# The arrays of a library call without G-spline random effects (not read).
no_gspline_c_args <- function(N) {
  list(lambdaA = double(1), dimPar = integer(1), typePar = integer(1),
       sigmaKnots = double(1), lambdaPriorPar = double(1), identPar = integer(1),
       alloc = integer(max(1L, N)))
}

# The G-spline state of a finished chunk, added to the result: the library's
# lambdaA (smoothing parameters, then log-weights) and allocations, and their
# readable forms.
gspline_result <- function(out, res, g) {
  if (is.null(g)) return(out)
  gs <- g$setup
  nl <- if (gs$nRandom == 2L) 2L else 1L
  out$gspline_lambdaA <- res$lambdaA
  out$gspline_alloc <- res$alloc
  out$gspline_abscis <- res$abscis
  out$gspline <- list(lambda = res$lambdaA[seq_len(gs$nLambda)],
                      logweights = res$lambdaA[-seq_len(nl)],
                      knots = gs$knots, sigma = gs$sigma)
  out
}

# Random-effect inverse-variance prior types for G-spline random effects:
# uniform on the standard deviations or gamma on the inverse variances.
gspline_re_invvar_prior <- function(pv, nR) {
  if (!is.list(pv) || is.null(pv$type)) arg_fail("prior_re_invvar", "must be a list with a 'type'")
  type <- check_code(pv$type, "prior_re_invvar$type", c("fixed", "sduniform", "gamma"))
  rec <- function(v, name) {
    v <- check_num(v, name, min_len = 1L)
    if (length(v) == 1L) v <- rep(v, nR)
    if (length(v) != nR) arg_fail(name, sprintf("must have length 1 or %d", nR))
    v
  }
  invvar <- double(max(1L, 1L + nR * (nR + 1L) / 2L, 2L * nR))
  if (type == "sduniform") {
    S <- rec(pv$upper, "prior_re_invvar$upper")
    if (any(S <= 0)) arg_fail("prior_re_invvar$upper", "must be positive")
    invvar[seq_len(nR)] <- S
  } else if (type == "gamma") {
    shape <- rec(if (is.null(pv$shape)) 1 else pv$shape, "prior_re_invvar$shape")
    rate <- rec(if (is.null(pv$rate)) 0.005 else pv$rate, "prior_re_invvar$rate")
    if (any(shape <= 0)) arg_fail("prior_re_invvar$shape", "must be positive")
    if (any(rate <= 0)) arg_fail("prior_re_invvar$rate", "must be positive")
    invvar[seq_len(2L * nR)] <- c(shape, rate)
  }
  list(code = re_invvar_prior_codes[[type]], type = type, invvar = invvar)
}

# Fingerprint of the G-spline settings: the arrays the library builds from.
gspline_fingerprint <- function(gspline, nRandom) {
  fingerprint(gspline_setup(gspline, nRandom)[c("dimPar", "typePar", "sigmaKnots", "identPar",
                                                "lambdaPriorPar")])
}

# Columns of the run's files: under G-spline random effects "varR.sim" holds
# the variances and then the inverse variances of the random effects only.
gspline_columns <- function(cols, g, re_names) {
  if (is.null(g)) return(cols)
  cols <- cols[!is.na(names(cols))]
  cols$varR <- c(sprintf("var[%s]", re_names), sprintf("invvar[%s]", re_names))
  c(cols, g$columns)
}

gspline_row_values <- function(v, g, nR) {
  if (is.null(g)) return(v)
  v <- v[!is.na(names(v))]
  v[["varR.sim"]] <- 2 * nR
  c(v, g$row_values)
}

# Cumulative logit without hierarchical centring: the fixed coefficient that
# each random effect shifts (its covariate repeated in V, one threshold per
# logit, or in X), as the library's pRE4C, qRE4C and intercept indices
# (0-based, coefficient layout), and the coefficients of "betaRadj.sim" in
# the order they are written.
cumlogit_gspline_intercepts <- function(Xt, Vt, XREt, C, hier_center) {
  q <- nrow(Vt)
  out <- list(pRE4C = 0L, qRE4C = 0L, interceptIndP = integer(2), interceptIndQ = integer(2 * C),
              sources = integer(0))
  if (hier_center) return(out)
  same_row <- function(M, r) {
    if (!nrow(M)) return(0L)
    hit <- which(apply(M, 1L, function(v) isTRUE(all.equal(v, r, tolerance = 0))))
    if (length(hit)) hit[1L] else 0L
  }
  re_names <- colnames_or(XREt, "XRE")
  kind <- character(nrow(XREt))
  idx <- integer(nrow(XREt))
  for (m in seq_len(nrow(XREt))) {
    jv <- same_row(Vt, XREt[m, ])
    jx <- same_row(Xt, XREt[m, ])
    if (jv) {
      kind[m] <- "Q"
      idx[m] <- jv - 1L
    } else if (jx) {
      kind[m] <- "P"
      idx[m] <- q * C + jx - 1L
    } else {
      arg_fail("XRE", sprintf(paste(
        "column '%s' has no fixed counterpart (the same column in V or X): without",
        "hierarchical centring the location of G-spline random effects is identified only",
        "together with that fixed coefficient; add the column to V or X, or use",
        "hier_center = TRUE"), re_names[m]))
    }
  }
  thresholds <- function(j) (seq_len(C) - 1L) * q + j
  if (identical(kind, "Q")) {
    out$qRE4C <- 1L
    out$sources <- out$interceptIndQ[seq_len(C)] <- thresholds(idx[1L])
  } else if (identical(kind, "P")) {
    out$pRE4C <- 1L
    out$sources <- out$interceptIndP[1L] <- idx[1L]
  } else if (identical(kind, c("Q", "P"))) {
    out$qRE4C <- 1L
    out$pRE4C <- 1L
    out$interceptIndQ[seq_len(C)] <- thresholds(idx[1L])
    out$interceptIndP[1L] <- idx[2L]
    out$sources <- c(thresholds(idx[1L]), idx[2L])
  } else if (identical(kind, c("Q", "Q"))) {
    out$qRE4C <- 2L
    out$sources <- out$interceptIndQ <- as.integer(rbind(thresholds(idx[1L]), thresholds(idx[2L])))
  } else if (identical(kind, c("P", "P"))) {
    out$pRE4C <- 2L
    out$sources <- out$interceptIndP <- idx
  } else {
    arg_fail("XRE", paste(
      "must put the random effect whose counterpart is in V (e.g. the intercept) first when the",
      "other one's counterpart is in X"))
  }
  out$sources <- as.integer(out$sources)
  out
}

# Poisson without hierarchical centring: the order of the fixed coefficients
# that puts the counterpart of each random effect (the same column in X) last,
# in the order of XRE.
poisson_gspline_order <- function(Xt, XREt) {
  re_names <- colnames_or(XREt, "XRE")
  hits <- vapply(seq_len(nrow(XREt)), function(m) {
    hit <- which(apply(Xt, 1L, function(v) isTRUE(all.equal(v, XREt[m, ], tolerance = 0))))
    if (!length(hit))
      arg_fail("XRE", sprintf(paste(
        "column '%s' has no fixed counterpart (the same column in X): without hierarchical",
        "centring the location of G-spline random effects is identified only together with that",
        "fixed coefficient; add the column to X, or use hier_center = TRUE"), re_names[m]))
    hit[1L]
  }, 0L)
  c(setdiff(seq_len(nrow(Xt)), hits), hits)
}

#' Posterior density of G-spline random effects
#'
#' The density of the random effects of a chain run with \code{re_dist =
#' "gspline"}, averaged over its stored iterations: for each iteration the
#' normal mixture of the G-spline with that iteration's log-weights, on the
#' scale of the random effects (scale \eqn{d}, the square root of the
#' variance in "varR.sim", and location the mean in "betaR.sim", or 0 without
#' hierarchical centring), through \code{\link{gspline_density}}.
#'
#' @param x the result of \code{\link{mcmc_cumlogit}} or
#'   \code{\link{mcmc_poisson}} with G-spline random effects (or
#'   \code{\link{read_state}} of its directory).
#' @param grid evaluation points (a vector, or a list of two for two random
#'   effects); by default 200 points (50 per margin for two random effects)
#'   spanning the knots on the scale of the random effects.
#' @param center shift every iteration's density to mean 0: without
#'   hierarchical centring the location of the random effects is identified
#'   only together with the fixed intercepts ("betaRadj.sim" holds their sum).
#' @param skip,thin use the stored rows \code{skip + 1}, \code{skip + 1 +
#'   thin}, ...
#' @param probs probabilities of pointwise posterior quantiles.
#' @param rows use the files as if they ended after their first \code{rows}
#'   rows (see \code{\link{read_samples}}); \code{NULL} for every row.
#' @param draws also return every used iteration's density (see
#'   \code{\link{gspline_density}}).
#' @return A \code{"morvex_gspline_density"} object (see
#'   \code{\link{gspline_density}}), with a \code{plot()} method.
#' @examples
#' d <- cumlogit_bimodal[cumlogit_bimodal$cluster <= 60, ]
#' out <- tempfile(); dir.create(out)
#' fit <- mcmc_cumlogit(d$y, cluster = d$cluster, X = cbind(d$x1, d$x2),
#'                      XRE = cbind("(Intercept)" = rep(1, nrow(d))),
#'                      re_dist = "gspline", niter = 200, dir = out)
#' dens <- gspline_re_density(fit, skip = 100)
#' plot(dens)
#' @export
gspline_re_density <- function(x, grid = NULL, center = TRUE, skip = 0L, thin = 1L,
                               probs = c(0.025, 0.975), rows = NULL, draws = FALSE) {
  if (!inherits(x, "morvex_mcmc") || is.null(x$gspline))
    arg_fail("x", "must be the result of a chain run with re_dist = \"gspline\"")
  center <- check_flag(center, "center")
  skip <- check_count(skip, "skip")
  thin <- check_count(thin, "thin", lower = 1L)
  d <- length(x$gspline$knots)
  s <- read_samples(x$dir, c("varR", "gmoment", if (isTRUE(x$hier_center)) "betaR"), rows = rows)
  rows <- seq.int(skip + 1L, nrow(s$varR), by = thin)
  if (!length(rows) || skip >= nrow(s$varR))
    arg_fail("skip", sprintf("leaves none of the %d stored rows", nrow(s$varR)))
  sd <- sqrt(s$varR[rows, seq_len(d), drop = FALSE])
  loc <- if (isTRUE(x$hier_center)) s$betaR[rows, seq_len(d), drop = FALSE] else 0 * sd
  if (center) loc <- -sd * s$gmoment[rows, seq_len(d), drop = FALSE]
  if (is.null(grid)) {
    span <- lapply(seq_len(d), function(m) {
      kn <- x$gspline$knots[[m]]
      r <- range(kn) + c(-3, 3) * x$gspline$sigma[m]
      seq(r[1] * mean(sd[, m]) + mean(loc[, m]), r[2] * mean(sd[, m]) + mean(loc[, m]),
          length.out = if (d == 1L) 200L else 50L)
    })
    grid <- if (d == 1L) span[[1L]] else span
  }
  path <- file.path(x$dir, "logweight.sim")
  if (d == 1L)
    gspline_density(path, x$gspline$knots[[1L]], x$gspline$sigma, intercept = loc[, 1L],
                    scale = sd[, 1L], grid = grid, probs = probs, skip = skip, thin = thin,
                    niter = length(rows), draws = draws)
  else
    gspline_density(path, x$gspline$knots, x$gspline$sigma, intercept = loc, scale = sd,
                    grid = grid, probs = probs, skip = skip, thin = thin, niter = length(rows),
                    draws = draws)
}
