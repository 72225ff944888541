#' MCMC for the Poisson log-linear mixed model
#'
#' Runs a Markov chain for counts \eqn{y_i \sim \mathrm{Poisson}(\mu_i)}{y_i ~ Poisson(mu_i)}
#' with \eqn{\log \mu_i = o_i + \beta' x_i + b_k' x^{RE}_i}{log(mu_i) = o_i + beta'x_i + b_k'xRE_i}
#' for observation \eqn{i} of cluster \eqn{k}, where \eqn{o_i} is a known offset
#' (for instance the log of an exposure time) and the random effects
#' \eqn{b_k} are absent or normal. Every stored iteration is appended as one row
#' to each sample file in \code{dir} ("iteration.sim", "loglik.sim",
#' "betaF.sim", "betaR.sim", "varR.sim", "b.sim", "expectcount.sim"); read them
#' back with \code{\link{read_samples}}.
#'
#' Each sweep updates the fixed coefficients, then (normal random effects) the
#' mean of the random effects when \code{hier_center} is \code{TRUE}, the
#' random effects of every cluster and their inverse variance matrix. The
#' regression steps are Metropolis-Hastings steps whose proposal is the normal
#' approximation of the full conditional after one scoring step.
#'
#' "loglik.sim" holds the log-likelihood of the model,
#' \eqn{\sum_i \log p(y_i | \mu_i)}{sum(dpois(y, mu, log = TRUE))}; "varR.sim"
#' holds the variance matrix of the random effects and then its inverse, both
#' as packed lower triangles; "b.sim" the random effects cluster after cluster;
#' "expectcount.sim" the expected counts \eqn{\mu_i}{mu_i} (offset included).
#'
#' Sample directories, chunks, interrupts, progress and the checks of the
#' design work as for \code{\link{mcmc_cumlogit}} (see its sections "Sample
#' directories", "Chunks, interrupts and progress" and "Stuck chains", whose
#' groups here are the intercept and the other coefficients): a linearly
#' dependent \code{X} or \code{XRE} is refused naming the aliased columns.
#'
#' @inheritSection mcmc_cumlogit Default prior of the random-effect covariance
#'
#' @param y counts (non-negative whole numbers), observations ordered cluster
#'   by cluster.
#' @param offset offsets \eqn{o_i} on the scale of the log-mean, one per
#'   observation (or one for all); \code{NULL} for none.
#' @param ni number of observations of each cluster (in the order of the data);
#'   alternatively give \code{cluster}.
#' @param cluster cluster labels, one per observation, each cluster's
#'   observations contiguous; used when \code{ni} is \code{NULL}. Without both,
#'   every observation is its own cluster.
#' @param X fixed-effect design matrix, one row per observation (include a
#'   column of ones for an intercept); \code{NULL} for none.
#' @param XRE random-effect design matrix, in the same way.
#' @param re_dist distribution of the random effects: \code{"none"},
#'   \code{"normal"} or \code{"gspline"} (one or two random effects per
#'   cluster whose distribution is a smoothed normal mixture, see
#'   \code{\link{gspline_settings}}). By default \code{"normal"} when random-effect
#'   covariates (XRE) are given and \code{"none"} otherwise; \code{"none"}
#'   together with random-effect covariates or clusters is an error rather than
#'   a model that ignores them.
#' @param gspline settings of G-spline random effects (\code{re_dist =
#'   "gspline"}): a list described in \code{\link{gspline_settings}}; by default
#'   the settings listed there. Under G-spline random effects the inverse
#'   variance of each random effect scales the G-spline; its prior
#'   (\code{prior_re_invvar}) is \code{list(type = "sduniform", upper)} or
#'   \code{list(type = "gamma", shape, rate)} (default shape 1, rate 0.005), and
#'   its initial value must be diagonal. Without hierarchical centring each
#'   random effect needs a fixed counterpart (the same column in the fixed
#'   design), whose coefficient shifted by the mixture mean is written to
#'   "betaRadj.sim" (the adjusted intercepts; "varRadj.sim" holds the variance
#'   of the random effects implied by the mixture). In mcmc_poisson() these counterparts are moved to the end of the fixed coefficients (files and results name them).
#'   The further files are "logweight.sim", "alloc.sim", "lambda.sim",
#'   "gmoment.sim" and, for two random effects, "weight.sim" and
#'   "knotInd.sim".
#' @param hier_center do the random effects carry their own mean (sampled and
#'   written to "betaR.sim")? If \code{FALSE} their mean is 0.
#' @param shift_move (the intercept shift) with a single G-spline random intercept
#'   (\code{re_dist = "gspline"}, \code{XRE} a column of ones, its fixed
#'   counterpart a column of ones in \code{X}) and \code{hier_center = FALSE}:
#'   add, before the allocations are drawn, a Metropolis move that shifts the
#'   fixed intercept up and all random intercepts down by the same amount (the
#'   likelihood does not change along that line), drawn with the G-spline
#'   allocations summed out. The intercept then mixes much faster, at the cost
#'   of one likelihood evaluation per accepted move. With \code{FALSE} the
#'   sampler is exactly that of earlier versions. \code{NULL} (the default):
#'   for a new chain \code{TRUE} exactly when the design allows the move, else
#'   \code{FALSE}; for a continued chain (\code{init} a
#'   previous result, or \code{\link{resume}}) what its run record says.
#'   Appending to a chain's files with another value than recorded is refused.
#' @param scale_move (a move of the standard deviation) under normal random
#'   effects with a \code{"wishart"} or \code{"sduniform"} prior of their
#'   inverse variance: add, after the update of the inverse variance, for each
#'   random-effect component in turn a Metropolis step for its spread with
#'   the standardised effects held fixed (one likelihood evaluation per
#'   component and sweep), and under a Wishart prior the step of each pair
#'   of components, as in \code{\link{mcmc_cumlogit}}. Under a single
#'   G-spline random effect, with the design \code{shift_move} needs and a
#'   \code{"sduniform"} or \code{"gamma"} prior of the random-effect inverse
#'   variance: add, before the allocations are drawn, a Metropolis step for
#'   the standard deviation of the random intercept with the effects fixed and
#'   the allocations summed out (no likelihood evaluation). Given the
#'   allocations the effects pin the standard deviation down; without them
#'   it moves freely. \code{NULL} (the default): for a new chain \code{TRUE}
#'   exactly where these conditions hold; for a continued chain what its run
#'   record says.
#' @param intercept_shift,sd_move the earlier names of \code{shift_move} and
#'   \code{scale_move}, which they stand for (given with both names, the two
#'   values must agree). The run record keeps the moves under these names.
#' @param ridge_move (the ridge move) with normal random effects: the move of
#'   \code{\link{mcmc_cumlogit}} of the same name, which here moves the fixed
#'   intercept against the random intercepts too (the Poisson intercept mixes
#'   slowly without it), and the coefficients of cluster-level covariates
#'   against the random effects; no likelihood is evaluated. \code{NULL} (the
#'   default): on for a new chain with normal random effects; for a continued
#'   chain what its run record says.
#' @param split_move (the split move, with the ridge move) for every two further
#'   random-effect terms (or the clusters and a further term) whose grouping
#'   factors nest, each a single normal random intercept under a Wishart or
#'   uniform-SD prior: Metropolis steps of both standard deviations with the
#'   inner levels' total effects (outer plus inner intercept) held and the outer
#'   intercepts integrated out, then an exact draw of the outer intercepts given
#'   the totals. The variance then moves between the two terms without the
#'   effects having to follow (a location and the broods within it); no
#'   likelihood is evaluated. \code{NULL} (the default): on for a new chain
#'   with further terms where the ridge move is; for a continued chain what
#'   its run record says.
#' @param init initial values: a list with any of \code{theta_fixed},
#'   \code{theta_re} (pRE x N matrix), \code{re_mean}, \code{re_invvar}
#'   (the inverse variance matrix) and \code{iter} (iterations already done),
#'   which starts a new chain; or the value of a previous call (or
#'   \code{\link{read_state}(dir)}), which continues that chain. By default
#'   \code{theta_fixed} starts at maximum-likelihood estimates and
#'   \code{theta_re} at the modes of the random effects' full conditional
#'   distributions given them, \code{re_mean} at 0 and \code{re_invvar} at the
#'   identity: the regression steps propose from a normal approximation built
#'   at the current value, and a start far from the posterior mode may keep a
#'   block from ever moving.
#' @param prior_theta list with \code{mean} and \code{invvar}: independent
#'   normal priors of the fixed coefficients (recycled).
#' @param prior_re_mean \code{list(type = "normal", mean, invvar)} or
#'   \code{list(type = "fixed")}.
#' @param prior_re_invvar prior of the random-effect inverse variance:
#'   \code{list(type = "wishart", df, inv_scale)} (the inverse variance is
#'   Wishart with \code{df} degrees of freedom and scale matrix
#'   \code{solve(inv_scale)}, by default the identity),
#'   \code{list(type = "sduniform", upper)} (independent random effects with
#'   uniform priors on (0, \code{upper}) for the standard deviations,
#'   \code{upper} 100 by default; the correlations are fixed at 0) or
#'   \code{list(type = "fixed")} (the inverse variance stays at its initial
#'   value). \code{NULL}, the default: for two or more random coefficients
#'   the Wishart prior of "Default prior of the random-effect covariance",
#'   \code{df = pRE + 1}, \code{inv_scale = diag(log(2) / (2 * s^2))} with
#'   \code{s} the standard deviations of the columns of \code{XRE} (1 for a
#'   column of ones); for one, \code{list(type = "sduniform", upper = 100)}.
#' @param terms further random-effect terms, as for \code{\link{mcmc_cumlogit}}.
#' @param niter number of stored iterations to run.
#' @param nthin sweeps per stored iteration, at least 1.
#' @param nwrite checkpoint period: with \code{write_all = FALSE} only
#'   multiples of \code{nwrite} (and the last iteration) are written, and
#'   "b.sim" gets a row at these checkpoints in any case.
#' @param store_ecount,store_b write the expected counts ("expectcount.sim")
#'   and all random effects ("b.sim") at every stored iteration? (The random
#'   effects are written at checkpoints in any case.)
#' @param write_all write every stored iteration (else only checkpoints).
#' @param prec number of digits after the decimal point of the numbers in the
#'   sample files: non-zero values of magnitude below 1 are written in
#'   scientific notation (\code{prec = 6}: "-1.234568e-01", so \code{prec + 1}
#'   significant digits), the others in fixed notation ("12.345679",
#'   "0.000000"; values beyond the largest single-precision number as "1e50").
#' @param dir an existing, writable output directory.
#' @param overwrite,progress,max_size,max_time,b_summary_from,threads as for
#'   \code{\link{mcmc_cumlogit}}.
#' @return An object of class \code{"morvex_mcmc"}: a list with the last state
#'   (\code{theta_fixed}, \code{theta_re}, \code{re_mean}, \code{re_invvar},
#'   \code{iter}), the settings needed to continue, \code{dir}, \code{model},
#'   \code{chain} and \code{fingerprints}. Pass it as \code{init} to continue
#'   the chain.
#' @seealso \code{\link{poisson_example}}, \code{\link{read_samples}},
#'   \code{\link{resume}}.
#' @examples
#' d <- poisson_example[poisson_example$cluster <= 40, ]
#' out <- tempfile(); dir.create(out)
#' fit <- mcmc_poisson(d$y, offset = log(d$t), cluster = d$cluster,
#'                     X = cbind(1, d$x1, d$x2), XRE = matrix(1, nrow(d), 1),
#'                     niter = 200, nwrite = 200, dir = out)
#' s <- read_samples(out)
#' colMeans(s$betaF)
#' # continue the same chain
#' fit <- mcmc_poisson(d$y, offset = log(d$t), cluster = d$cluster,
#'                     X = cbind(1, d$x1, d$x2), XRE = matrix(1, nrow(d), 1),
#'                     init = fit, niter = 200, nwrite = 200, dir = out)
#' @export
mcmc_poisson <- function(y, offset = NULL, ni = NULL, cluster = NULL,
                         X = NULL, XRE = NULL,
                         re_dist = NULL, gspline = NULL,
                         hier_center = FALSE, shift_move = NULL,
                         scale_move = NULL, init = NULL,
                         prior_theta = list(mean = 0, invvar = 1e-4),
                         prior_re_mean = list(type = "normal", mean = 0, invvar = 1e-4),
                         prior_re_invvar = NULL,
                         niter, nthin = 1L, nwrite = 100L,
                         store_ecount = FALSE, store_b = FALSE, write_all = TRUE,
                         prec = 6L, dir, overwrite = FALSE, progress = interactive(),
                         max_size = 1e9, max_time = 7 * 86400, threads = NULL,
                         intercept_shift = NULL, sd_move = NULL,
                         ridge_move = NULL, split_move = NULL, terms = NULL,
                         b_summary_from = 0L) {
  data_call <- recorded_data_call(match.call(), "poisson")
  check_init_arg(init)
  y <- check_int(y, "y", min_len = 1L, lower = 0L)
  n <- length(y)
  offset <- if (is.null(offset)) double(n) else check_num(offset, "offset", min_len = 1L)
  if (length(offset) == 1L) offset <- rep(offset, n)
  if (length(offset) != n) arg_fail("offset", sprintf("must have length 1 or %d, not %d", n, length(offset)))
  cl <- driver_clusters(ni, cluster, n)
  ni <- cl$ni
  N <- cl$N

  X <- design(X, "X", n)
  XRE <- design(XRE, "XRE", n)
  p <- nrow(X); pRE <- nrow(XRE)
  if (p + pRE == 0L) arg_fail("X", "and 'XRE' give the model no coefficients")
  re_dist <- resolve_re_dist(re_dist, pRE > 0L, cl$clustered, "XRE")
  hier_center <- check_flag(hier_center, "hier_center")
  # Without hierarchical centring the library adjusts the last pRE fixed
  # coefficients by the G-spline mean: their columns go last, in the order of XRE.
  perm <- if (re_dist == "gspline" && !hier_center) poisson_gspline_order(X, XRE) else seq_len(p)
  X <- X[perm, , drop = FALSE]
  check_full_rank(list(X = t(X)), "fixed-effects design")
  check_full_rank(list(XRE = t(XRE)), "random-effects design")

  pt <- prior_theta_vector(prior_theta, p)
  pt <- pt[c(perm, p + perm)]
  prior_re_invvar <- resolve_re_invvar_prior(prior_re_invvar, init, re_dist, design_spread(XRE))
  pr <- re_priors(prior_re_mean, prior_re_invvar, pRE, re_dist)
  moves <- move_args("poisson", shift_move, scale_move, intercept_shift, sd_move, ridge_move,
                     split_move)
  allowed <- poisson_moves_allowed(re_dist, hier_center, X, XRE, pr)
  if (isTRUE(moves[["shift"]]) && !allowed[["shift"]])
    arg_fail(attr(moves, "arg")[["shift"]], paste(
      "needs a single G-spline random effect (re_dist = \"gspline\", XRE a column of ones),",
      "an intercept column in X and hier_center = FALSE"))
  if (isTRUE(moves[["scale"]]) && re_dist == "normal") check_scale_prior(moves, re_dist, pr)
  if (isTRUE(moves[["scale"]]) && !allowed[["scale"]])
    arg_fail(attr(moves, "arg")[["scale"]], paste(
      "needs normal random effects, or the design shift_move needs and a \"sduniform\" or",
      "\"gamma\" prior of the random-effect inverse variance"))
  if (hier_center && re_dist != "none") warn_hier_alias(list(X = t(X), XRE = t(XRE)), pr)
  run <- check_run_args("poisson", niter, nthin, nwrite, store_ecount, store_b, write_all, prec,
                        overwrite, progress, max_size, max_time, dir, b_summary_from)
  run$threads <- check_threads(threads)

  fp <- fingerprints(list(y = y, offset = offset, clusters = ni, X = unname(X),
                          XRE = unname(XRE), re_dist = re_dist_codes[[re_dist]],
                          hier_center = hier_center, prior_theta = pt,
                          re_priors = prior_arrays(pr)))
  if (re_dist == "gspline") {
    gspline <- gspline_keep_weight_prior(gspline, pRE, init)
    fp <- c(fp, gspline = gspline_fingerprint(gspline, pRE))
  }
  tm <- driver_terms(terms, n, init, re_dist)
  fp <- c(fp, terms_fingerprint(tm))
  prev <- continued_chain(init, "poisson", fp)
  moves <- resolve_moves("poisson", moves, prev, run$dir,
                         c(allowed & gspline_moves_default, ridge = ridge_allowed(moves, re_dist),
                           split = split_allowed(moves, re_dist, tm)))
  check_split(moves)
  if (is.null(prev) && is.list(init) && length(init$theta_fixed) == p)
    init$theta_fixed <- init$theta_fixed[perm]
  st <- chain_state(init, p, pRE, N, re_dist)
  check_iteration_range(st$iter, run$niter, !is.null(prev))
  if (is.null(init$theta_fixed) || re_dist != "none" && is.null(init$theta_re))
    st <- mode_start_poisson(st, y, offset, X, XRE, ni, re_dist,
                             fixed_given = !is.null(init$theta_fixed),
                             re_given = !is.null(init$theta_re))

  m <- list(re_dist = re_dist, hier_center = hier_center, nF = p, nR = pRE, N = N,
            clusters = cl$labels, fixed_names = colnames_or(X, "X"),
            re_names = colnames_or(XRE, "XRE"), prior_theta = prior_theta,
            prior_re_mean = prior_re_mean, prior_re_invvar = prior_re_invvar, gspline = gspline, terms = tm)
  g <- driver_gspline(re_dist, gspline, pRE, N, st, init, prev, pr, m$re_names, m$clusters,
                      if (hier_center) m$re_names else m$fixed_names[p - pRE + seq_len(pRE)])
  plan <- driver_plan("poisson", m, run, moves, g, fp,
                      sizes = list(n = n, N = N, p = p, pRE = pRE, n_fixed = p, n_random = pRE),
                      fitted_names = if (as.logical(run$store_fitted)) as.character(seq_len(n)),
                      call = data_call,
                      # predict() takes X in the caller's column order and reorders it likewise
                      extra = if (!identical(perm, seq_len(p))) list(fixed_order = perm))
  Xd <- as.double(X); XREd <- as.double(XRE)
  head <- function(s) list(
    dirP = run$dir, y = y, offset = offset, n = n, N = N, ni = ni, X = Xd, p = p,
    ThetaF = s$ThetaF, priorTheta = pt, XRE = XREd, pRE = pRE)
  run_driver(plan, C_morvex_mcmc_poisson, head, m, pr, g, run, moves, st, prev,
             fixed_move_groups("poisson", ones_rows(X)))
}

# The G-spline moves of the Poisson model shift the last fixed coefficient (an
# intercept: X is p x n here, its XRE counterpart last) against one G-spline
# random intercept; the move of its standard deviation needs a uniform-SD or
# gamma prior.
poisson_moves_allowed <- function(re_dist, hier_center, X, XRE, pr) {
  shift <- re_dist == "gspline" && !hier_center && nrow(XRE) == 1L && all(XRE[1L, ] == 1) &&
    nrow(X) > 0L && all(X[nrow(X), ] == 1)
  c(shift = shift, scale = if (re_dist == "gspline") shift && scale_prior_ok(re_dist, pr) else
    scale_prior_ok(re_dist, pr))
}

# Starting values near the posterior mode. The regression steps propose from a
# normal approximation built at the current value; from a start far from the
# mode of a block's full conditional the reverse move is so improbable that the
# chain never leaves the start. Fixed effects not given start at the
# maximum-likelihood estimates given the random effects, random effects not
# given at the modes of their full conditionals given the fixed effects and
# the initial moments (one round from the fit without random effects).
mode_start_poisson <- function(st, y, offset, Xt, XREt, ni, re_dist, fixed_given, re_given) {
  fixed_ml <- function(off) {
    if (fixed_given || !nrow(Xt)) return(st$theta_fixed)
    fit <- tryCatch(suppressWarnings(
      stats::glm.fit(t(Xt), y, offset = off, family = stats::poisson())),
      error = function(e) NULL)
    beta <- if (is.null(fit)) st$theta_fixed else unname(fit$coefficients)
    beta[!is.finite(beta)] <- 0
    beta
  }
  lin <- function(Mt, b) if (nrow(Mt)) drop(crossprod(Mt, b)) else double(ncol(Mt))
  st$theta_fixed <- fixed_ml(offset)
  if (re_dist == "none" || re_given) return(st)
  cl <- rep.int(seq_along(ni), ni)
  b <- re_modes(y, offset + lin(Xt, st$theta_fixed), XREt, ni, st$re_mean, st$re_invvar,
                matrix(st$theta_re, nrow(XREt)))
  eta_re <- rowSums(t(XREt) * t(b)[cl, , drop = FALSE])
  st$theta_fixed <- fixed_ml(offset + eta_re)
  st$theta_re <- as.vector(re_modes(y, offset + lin(Xt, st$theta_fixed), XREt, ni,
                                    st$re_mean, st$re_invvar, b))
  st
}

# Modes of b_k given the offsets o: maximise sum_i log Poisson(y_i; exp(o_i +
# z_i'b_k)) - (b_k - m)'Q(b_k - m)/2 for every cluster at once (re_newton),
# the clusters' sums in C. XREt d x n, b d x N; returns b.
re_modes <- function(y, o, XREt, ni, m, Q, b, maxit = 50L) {
  N <- length(ni)
  args <- list(family = "poisson", n = length(y), N = N, ni = as.integer(ni), qRE = 0L,
               pRE = nrow(XREt), VREt = double(0), XREt = XREt, y = as.double(y),
               o = as.double(o))
  re_newton(b, m, Q, N, maxit, function(b) re_mode_sums(args, b))
}
