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
#' @section Models that cannot be fitted: Before anything runs, the call
#'   refuses responses whose lowest or highest category is empty (their
#'   thresholds are not identified and a chain drifts to the prior), a fixed
#'   design whose columns are linearly dependent (checked on the combined
#'   matrix \code{cbind(V, X)}: the columns of \code{V} enter every logit, so
#'   an intercept in both \code{V} and \code{X} is aliased) and a dependent
#'   random-effect design \code{cbind(VRE, XRE)}; the error names the aliased
#'   columns. With \code{hier_center = TRUE} and a vague prior on the mean of
#'   the random effects (inverse variance below 0.01), fixed columns that the
#'   random-effect covariates repeat give a warning.
#'
#' @section Default prior of the random-effect covariance: For normal random
#'   effects with \eqn{d \ge 2}{d >= 2} coefficients per cluster,
#'   \code{prior_re_invvar = NULL} (the default) is a Wishart prior of their
#'   inverse covariance \eqn{Q = \Sigma^{-1}}{Q = solve(Sigma)} with
#'   \eqn{d + 1} degrees of freedom and the diagonal inverse scale
#'   \deqn{c_j = \log(2) / (2 s_j^2),}{c_j = log(2) / (2 s_j^2),}
#'   where \eqn{s_j} is the standard deviation of the column of the
#'   random-effect design that coefficient \eqn{j} multiplies (\code{XRE},
#'   \code{VRE}; in a formula, the columns of the term \code{(1 + x | g)}),
#'   or the absolute value of a constant column (1 for an intercept), to 6
#'   significant digits: \code{list(type = "wishart", df = d + 1, inv_scale =
#'   diag(log(2) / (2 * s^2)))}. The covariance \eqn{\Sigma} is then inverse
#'   Wishart with \eqn{d + 1} degrees of freedom and scale
#'   \eqn{\mathrm{diag}(c)}{diag(c)}, which implies
#'   \itemize{
#'     \item every correlation uniform on (-1, 1);
#'     \item each variance \eqn{\sigma_j^2} inverse gamma with shape 1 and
#'       scale \eqn{c_j / 2}: \eqn{P(\sigma_j \le t) = \exp(-c_j / (2 t^2))}{P(sigma_j <= t) = exp(-c_j / (2 t^2))},
#'       so the standard deviation \eqn{\sigma_j} has median
#'       \eqn{0.5 / s_j}, mean \eqn{\sqrt{\pi c_j / 2} \approx 0.74 / s_j}{sqrt(pi c_j / 2) = 0.74 / s_j}
#'       and a heavy upper tail (\eqn{\sigma_j^2} has no finite mean). On the
#'       scale of the linear predictor, where \eqn{\sigma_j s_j} is the spread
#'       that random effect \eqn{j} adds, \eqn{P(\sigma_j s_j < 0.2) = 0.013},
#'       \eqn{P(\sigma_j s_j > 1) = 0.16}, \eqn{P(\sigma_j s_j > 2) = 0.042}:
#'       a slope's prior follows the units of its covariate.
#'   }
#'   Given the \eqn{N} random effects \eqn{b_k} with mean \eqn{\mu},
#'   \eqn{Q} is Wishart with \eqn{N + d + 1} degrees of freedom and inverse
#'   scale \eqn{\mathrm{diag}(c) + \sum_k (b_k - \mu)(b_k - \mu)'}{diag(c) + sum_k (b_k - mu)(b_k - mu)'}:
#'   the prior counts as \eqn{d + 1} more clusters whose effects have the
#'   sum of squares \eqn{\mathrm{diag}(c)}{diag(c)}.
#'   One random coefficient (and G-spline random effects) keeps
#'   \code{list(type = "sduniform", upper = 100)}, the default of every
#'   normal random-effect model before, under which the random effects are
#'   independent (their correlations fixed at 0, so not estimated). A
#'   continued chain keeps the prior it was started with, also when it was
#'   started under that earlier default.
#'
#' @section Sample directories: The directory holds the files of one chain. A
#'   new chain (\code{init} not the result of a previous call) refuses a
#'   directory that holds any file of a run ("*.sim" files of the drivers,
#'   "morvex-run.rds", "morvex-state.rds"), naming them, unless
#'   \code{overwrite = TRUE}, which removes exactly those files first. A
#'   continuation (\code{init} = a previous result, or \code{\link{resume}})
#'   appends to them only when the run record "morvex-run.rds" shows that they
#'   are that chain's files, written with the same model, data, priors and row
#'   settings (\code{nthin}, \code{nwrite}, \code{write_all}, \code{prec}, the
#'   store flags) and ending at the iteration of \code{init}; otherwise it is
#'   an error that says why. A continuation in a directory without sample
#'   files (after a burn-in, say) starts a new set of files there. Continuing
#'   a chain with data, design, priors or model other than it was run with is
#'   an error in any directory.
#'
#'   A run holds its directory from its first check to its last write: a lock
#'   ("morvex-lock", a directory naming the host, process and start time of
#'   the run) makes every other writer there (another R process, a forked
#'   worker, \code{\link{resume}}, \code{overwrite = TRUE}) an error naming
#'   the holder. The lock goes however the run ends; one left by a process of
#'   this host that no longer runs (a crash) is taken over with a message,
#'   one of another host is honoured (the error says how to remove it if
#'   that run is dead). When the chain state cannot be saved (a full disk),
#'   the state and run record saved before stay, the rows after them are cut
#'   off, and the error (class \code{"morvex_unsaved_state"}) carries the
#'   state of the last chunk as \code{$state}.
#'
#' @section Chunks, interrupts and progress: The run proceeds in chunks of
#'   calls of the library, each ending at a multiple of \code{nwrite} (or the
#'   last iteration), so the files are those of one long call. After each
#'   chunk the run record and the chain state ("morvex-state.rds", see
#'   \code{\link{read_state}}) are written to \code{dir}. An interrupt (Ctrl-C)
#'   ends the run after the iteration in progress: the call returns the result
#'   of the last completed iteration with a warning (class
#'   \code{"morvex_interrupted"}) saying how far it got, and
#'   \code{\link{resume}(dir)} continues the chain, giving the files of one
#'   uninterrupted run. When the rest of the iteration would take more than
#'   half a second (many sweeps, \code{nthin}), the run ends after the sweep in
#'   progress instead, and the warning says so: the state saved is the one
#'   after the sweeps done, from which the chain goes on validly, but no longer
#'   as the one uninterrupted run. Progress (iterations done, rate, time left) is written
#'   to the standard error stream with base R only, so it needs no other
#'   package and its lines are ordinary messages: in a terminal or the RStudio
#'   console one line is rewritten in place; in logs and knitr documents
#'   (where a rewritten line would pile up) a plain line after each tenth of
#'   the run or each minute, at most one every 5 s; nothing for runs shorter
#'   than a second.
#'
#' @section Stuck chains: With \code{write_all = TRUE}, a call of at least 30
#'   iterations checks the rows of "betaF.sim" it wrote: a group of fixed
#'   coefficients (the intercepts, which the threshold shift moves at every
#'   sweep; the common coefficients; the logit-specific ones) that never
#'   changed gives a warning of class \code{"morvex_stuck"}, the chain being
#'   stuck at its start.
#'
#' @param y responses: integers coded \code{0..C}, or a factor (ordered or
#'   not) whose levels are the categories in order (the first level is 0).
#'   The lowest and the highest category must be observed; an empty middle
#'   category is kept, with a message (its probability is estimated near 0:
#'   the thresholds on either side come together; \code{droplevels()} leaves
#'   it out). Observations are ordered cluster by cluster.
#' @param C number of logits (response categories are \code{0..C}); by default
#'   \code{max(y)}, or \code{nlevels(y) - 1} for a factor.
#' @param ni number of observations of each cluster (in the order of the data);
#'   alternatively give \code{cluster}.
#' @param cluster cluster labels, one per observation, each cluster's
#'   observations contiguous; used when \code{ni} is \code{NULL}. Without both,
#'   every observation is its own cluster.
#' @param X,V fixed-effect design matrices, one row per observation:
#'   covariates with a coefficient common to all logits (\code{X}) and with
#'   logit-specific coefficients (\code{V}). \code{X = NULL} for none. By
#'   default \code{V} is a column of ones named "(Intercept)", which gives the
#'   thresholds; a matrix with no columns fits a model without them.
#' @param XRE,VRE random-effect design matrices, in the same way (\code{NULL}
#'   for none).
#' @param re_dist distribution of the random effects: \code{"none"},
#'   \code{"normal"} or \code{"gspline"} (one or two random effects per
#'   cluster whose distribution is a smoothed normal mixture, see
#'   \code{\link{gspline_settings}}). By default \code{"normal"} when random-effect
#'   covariates (XRE, VRE) are given and \code{"none"} otherwise; \code{"none"}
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
#'   of the random effects implied by the mixture).
#'   The further files are "logweight.sim", "alloc.sim", "lambda.sim",
#'   "gmoment.sim" and, for two random effects, "weight.sim" and
#'   "knotInd.sim".
#' @param hier_center do the random effects carry their own mean (sampled and
#'   written to "betaR.sim")? If \code{FALSE} their mean is 0.
#' @param shift_move (the threshold shift) add, after each sweep, a move that shifts all
#'   thresholds up and all random intercepts down by the same amount (the
#'   likelihood does not change along that line) drawn from its full
#'   conditional, blocked with the precision of a single random intercept
#'   under a Wishart or \code{"sduniform"} prior. The thresholds then mix much
#'   faster, at the cost of one likelihood evaluation (without derivatives)
#'   per sweep. Needs normal random effects without
#'   hierarchical centring, a column of ones in \code{V} and one in \code{XRE}.
#'   With a single G-spline random intercept (\code{re_dist = "gspline"}) the
#'   move comes before the allocations are drawn, has no precision to block
#'   with, and is a Metropolis step with the allocations summed out.
#'   With \code{FALSE} the sampler is exactly that of earlier versions.
#'   \code{NULL} (the default) means: for a new chain \code{TRUE} exactly when
#'   the design allows the move, else \code{FALSE}; for a continued chain
#'   (\code{init} a previous result, or \code{\link{resume}}) what its run
#'   record says, so that chains recorded without the move continue without
#'   it. Appending to a chain's files with another value than recorded is refused.
#' @param scale_move (interweaving of the standard deviation) add, after the update of the random-effect precision,
#'   for each random-effect component in turn a Metropolis step for its
#'   spread with the standardised effects held fixed (the component's
#'   deviations from the mean scaled by one factor, its row and column of the
#'   precision by its inverse; one likelihood evaluation per component and
#'   sweep), which mixes the standard deviations where the effects pin them
#'   down; under a Wishart prior with two or more components then for each
#'   pair a step that adds a multiple of one component's deviations to
#'   another's (the correlations, which the scales keep, move too). Needs normal random effects (any design, with or without
#'   \code{hier_center}) under a \code{"wishart"} or \code{"sduniform"} prior;
#'   or a single G-spline random intercept with the design of
#'   \code{shift_move}, and then the prior is \code{"sduniform"}
#'   or \code{"gamma"}; the step is then preceded, before the allocations are
#'   drawn, by a Metropolis step for the standard deviation with the effects
#'   fixed and the allocations summed out (the centred half, which given the
#'   allocations would barely move).
#'   \code{NULL} (the default): for a new chain \code{TRUE} exactly where
#'   these conditions hold; for a continued chain what its run record says.
#' @param scale_newton with the scale move under normal random effects that
#'   enter through \code{XRE} alone (no \code{VRE}): draw each step (the log
#'   standard deviation of a component, the multiple of a pair) from the
#'   normal approximation of its conditional at the current state (Newton's:
#'   the likelihood's first two derivatives along the step, from the fitted
#'   category probabilities), with the Metropolis-Hastings correction, instead
#'   of a random walk; the step lands near a draw from that conditional at the
#'   cost of the same one likelihood evaluation. \code{FALSE}: the random walk
#'   of earlier versions. \code{NULL} (the default): for a new chain
#'   \code{TRUE} where it applies; for a continued chain what its run record
#'   says (records without it name the random walk).
#' @param threshold_shift,interweave_sd the earlier names of \code{shift_move}
#'   and \code{scale_move}, which they stand for (given with both names, the
#'   two values must agree). The run record keeps the moves under these names.
#' @param ridge_move (the ridge move) with normal random effects: add, after
#'   each sweep, a draw along the directions in which the likelihood is flat
#'   because a column of \code{X} equals, within every cluster, a constant of
#'   the cluster times a column of \code{XRE}: a cluster-level covariate (a
#'   treatment, a baseline) with a random intercept, a cluster-level covariate
#'   times the covariate of a random slope, or that covariate itself. Its
#'   coefficient moves up and the random effects of the column of \code{XRE}
#'   down by the cluster's constant times the same amount; the amounts of all
#'   such columns are drawn jointly from their normal full conditional (only
#'   the priors of the coefficients and of the random effects see them), so
#'   such coefficients, confounded with the random effects, mix much faster.
#'   The columns are found at set-up (exact equality; a design without such
#'   columns is sampled as without the move); the thresholds are the threshold
#'   shift's. With hierarchical centring the draw is given the random
#'   effects' mean. With \code{FALSE} the sampler is exactly that of earlier
#'   versions. \code{NULL} (the default) is resolved as for
#'   \code{shift_move}: on for a new chain with normal random effects.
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
#'   \code{theta_re} (nThetaRE x N matrix), \code{re_mean}, \code{re_invvar}
#'   (the inverse variance matrix) and \code{iter} (iterations already done),
#'   which starts a new chain; or the value of a previous call (or
#'   \code{\link{read_state}(dir)}), which continues that chain. Without
#'   \code{theta_fixed}, a new chain starts its fixed effects at the
#'   maximum-likelihood fit without random effects (\code{\link{fit_cumlogit}});
#'   the inverse variance of the random effects starts at the identity and,
#'   without \code{theta_re}, normal random effects at the modes of their full
#'   conditionals given the fixed effects and the initial moments.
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
#'   value). \code{NULL}, the default: see "Default prior of the random-effect
#'   covariance".
#' @param niter number of stored iterations to run.
#' @param nthin sweeps per stored iteration, at least 1.
#' @param nwrite checkpoint period: with \code{write_all = FALSE} only
#'   multiples of \code{nwrite} (and the last iteration) are written, and
#'   "b.sim" gets a row at these checkpoints in any case.
#' @param store_prob,store_b write category probabilities ("probability.sim")
#'   and all random effects ("b.sim") at every stored iteration?
#' @param write_all write every stored iteration (else only checkpoints).
#' @param prec number of digits after the decimal point of the numbers in the
#'   sample files: non-zero values of magnitude below 1 are written in
#'   scientific notation (\code{prec = 6}: "-1.234568e-01", so \code{prec + 1}
#'   significant digits), the others in fixed notation ("12.345679",
#'   "0.000000"; values beyond the largest single-precision number as "1e50").
#' @param dir an existing, writable output directory (see "Sample
#'   directories").
#' @param overwrite remove the files of an earlier run from \code{dir} (the
#'   "*.sim" files of the drivers, the run record and the chain state; nothing
#'   else) instead of refusing the directory.
#' @param progress show progress (see "Chunks, interrupts and progress");
#'   by default only in an interactive session.
#' @param terms further random-effect terms beside the clusters (crossed
#'   or nested grouping factors, observation-level effects): a list of
#'   terms, each a list with \code{group} (one label per observation, in the
#'   order of the data; every level at least once, at least two levels),
#'   \code{XRE} (an n-row design of the term's random effects; default a
#'   column of ones) and optional \code{prior_re_mean},
#'   \code{prior_re_invvar} (as the arguments of these names; by default
#'   those of "Default prior of the random-effect covariance") and
#'   \code{hier_center}. Each term's random effects are normal, common to the
#'   logits, and updated given everything else (the other terms enter as
#'   offsets). The t-th term writes "betaR_<t+1>.sim" (with
#'   \code{hier_center}), "varR_<t+1>.sim" and "b_<t+1>.sim" (levels in the
#'   order of \code{levels(factor(group))}), laid out as the files without
#'   suffix; the result holds each term's state in \code{terms}, which a
#'   continuation takes up. Needs random effects of the clusters. With
#'   \code{ridge_move} (normal random effects of the clusters), the fixed
#'   effects are shifted against each term as against the clusters' effects,
#'   and the intercepts of nested terms (every level of one within a level of
#'   the other, both with a column of ones) against each other.
#' @param max_size largest number of bytes the run may add to its sample
#'   files, estimated from the rows it stores and \code{prec} before anything
#'   runs; a larger run is an error that gives the estimate (\code{Inf}: no
#'   limit).
#' @param b_summary_from the first iteration whose random effects go into the
#'   running summary "b_summary.sim" (0, the default: none): a header row
#'   \code{# morvex b_summary from=F through=T draws=D clusters=N effects=d}
#'   (T the chain's last iteration, D the stored iterations from F on), then
#'   one row per cluster with the posterior means of its d random effects and
#'   then their standard deviations, in "b.sim" order, written as with
#'   \code{prec = 17} whatever \code{prec} is (every double reads back as
#'   itself). The file is rewritten at the end of every call (every chunk:
#'   each ends on a checkpoint), and a continued chain goes on from it
#'   exactly as one run. The formula interface writes it in place of a full
#'   "b.sim" for large fits.
#' @param max_time largest run time in seconds (default one week): once the
#'   run has taken a second, a run projected to take longer stops with an
#'   error giving the projection, and a run that reaches max_time stops there
#'   with an error, also within an iteration (one of many sweeps, \code{nthin});
#'   either way its state is saved for \code{\link{resume}} (\code{Inf}: no
#'   limit).
#' @param threads number of threads a sweep uses for its passes over the
#'   observations and its cluster steps (by default the available cores, at
#'   most 8, and 2 under \command{R CMD check}). Data of more than 65,536
#'   observations are split into blocks of 65,536; the sample files are the
#'   same for any number of threads.
#' @return An object of class \code{"morvex_mcmc"}: a list with the last state
#'   (\code{theta_fixed}, \code{theta_re}, \code{re_mean}, \code{re_invvar},
#'   \code{iter}, the last iteration done), the settings needed to continue
#'   (\code{prior_re_invvar}: the prior the chain runs under),
#'   \code{dir}, \code{model}, \code{chain} (an identifier of the chain) and
#'   \code{fingerprints} (of the data, design and priors). Pass it as
#'   \code{init} to continue the chain.
#' @examples
#' d <- cumlogit_example[cumlogit_example$cluster <= 40, ]
#' out <- tempfile(); dir.create(out)
#' fit <- mcmc_cumlogit(d$y, cluster = d$cluster, X = cbind(d$x1, d$x2),
#'                      XRE = matrix(1, nrow(d), 1), niter = 50, dir = out)
#' s <- read_samples(out)
#' colMeans(s$betaF)
#' # a second run in the same directory must say what to do with the files
#' fit2 <- mcmc_cumlogit(d$y, cluster = d$cluster, X = cbind(d$x1, d$x2),
#'                       XRE = matrix(1, nrow(d), 1), niter = 50, dir = out,
#'                       overwrite = TRUE)
#' @export
mcmc_cumlogit <- function(y, C = NULL, ni = NULL, cluster = NULL,
                          X = NULL, V = NULL, XRE = NULL, VRE = NULL,
                          re_dist = NULL, gspline = NULL,
                          hier_center = FALSE, shift_move = NULL,
                          scale_move = NULL, init = NULL,
                          prior_theta = list(mean = 0, invvar = 1e-4),
                          prior_re_mean = list(type = "normal", mean = 0, invvar = 1e-4),
                          prior_re_invvar = NULL,
                          niter, nthin = 1L, nwrite = 100L,
                          store_prob = FALSE, store_b = FALSE, write_all = TRUE,
                          prec = 6L, dir, overwrite = FALSE, progress = interactive(),
                          max_size = 1e9, max_time = 7 * 86400, threads = NULL,
                          threshold_shift = NULL, interweave_sd = NULL,
                          ridge_move = NULL, split_move = NULL, terms = NULL,
                          b_summary_from = 0L, scale_newton = NULL) {
  data_call <- recorded_data_call(match.call(), "cumlogit")
  check_init_arg(init)
  resp <- check_ordinal(y, C, note = !inherits(init, "morvex_mcmc"))
  y <- resp$y
  C <- resp$C
  n <- length(y)
  cl <- driver_clusters(ni, cluster, n)
  ni <- cl$ni
  N <- cl$N

  if (is.null(V)) V <- cbind("(Intercept)" = rep(1, n))
  X <- design(X, "X", n); V <- design(V, "V", n)
  XRE <- design(XRE, "XRE", n); VRE <- design(VRE, "VRE", n)
  p <- nrow(X); q <- nrow(V); pRE <- nrow(XRE); qRE <- nrow(VRE)
  nF <- p + q * C
  nR <- pRE + qRE * C
  if (nF + nR == 0L) arg_fail("X", "and the other design matrices give the model no coefficients")
  re_dist <- resolve_re_dist(re_dist, nR > 0L, cl$clustered, "XRE, VRE")
  hier_center <- check_flag(hier_center, "hier_center")
  if (re_dist == "gspline" && !hier_center && qRE > 0L && C > 1L)
    arg_fail("VRE", paste(
      "(logit-specific random effects) needs hier_center = TRUE with re_dist = \"gspline\":",
      "without their own mean their G-spline would be shared by the C logits"))
  moves <- move_args("cumlogit", shift_move, scale_move, threshold_shift, interweave_sd,
                     ridge_move, split_move)
  # the scale move of normal random effects needs no particular design
  shift_like <- c("shift", if (re_dist != "normal") "scale")
  if (any(moves[shift_like], na.rm = TRUE))
    check_shift_design(re_dist, hier_center, V, XRE, nR, move_given_as(moves, shift_like))
  check_full_rank(list(V = t(V), X = t(X)), "fixed-effects design",
                  "the columns of V enter every logit, so a constant column in both V and X is aliased")
  check_full_rank(list(VRE = t(VRE), XRE = t(XRE)), "random-effects design")

  pt <- prior_theta_vector(prior_theta, nF)
  prior_re_invvar <- resolve_re_invvar_prior(prior_re_invvar, init, re_dist,
                                             c(rep(design_spread(VRE), C), design_spread(XRE)))
  pr <- re_priors(prior_re_mean, prior_re_invvar, nR, re_dist)
  check_scale_prior(moves, re_dist, pr)
  if (hier_center && re_dist != "none")
    warn_hier_alias(list(V = t(V), VRE = t(VRE), X = t(X), XRE = t(XRE)), pr)
  run <- check_run_args("cumlogit", niter, nthin, nwrite, store_prob, store_b, write_all, prec,
                        overwrite, progress, max_size, max_time, dir, b_summary_from)
  run$threads <- check_threads(threads)

  fp <- fingerprints(list(y = y, C = C, clusters = ni, X = unname(X), V = unname(V),
                          XRE = unname(XRE), VRE = unname(VRE), re_dist = re_dist_codes[[re_dist]],
                          hier_center = hier_center, prior_theta = pt, re_priors = prior_arrays(pr)))
  if (re_dist == "gspline") {
    gspline <- gspline_keep_weight_prior(gspline, nR, init)
    fp <- c(fp, gspline = gspline_fingerprint(gspline, nR))
  }
  tm <- driver_terms(terms, n, init, re_dist)
  fp <- c(fp, terms_fingerprint(tm))
  prev <- continued_chain(init, "cumlogit", fp)
  moves <- resolve_moves("cumlogit", moves, prev, run$dir,
                         c(shift_allowed(re_dist, hier_center, V, XRE, nR, pr),
                           ridge = ridge_allowed(moves, re_dist),
                           split = split_allowed(moves, re_dist, tm)))
  check_split(moves)
  scale_newton <- resolve_scale_newton(scale_newton, isTRUE(moves[["scale"]]) &&
                                         re_dist == "normal" && qRE == 0L, prev, run$dir)
  if (is.null(init$theta_fixed) && nF > 0L)
    init$theta_fixed <- default_start_cumlogit(y, X, V, C)
  st <- chain_state(init, nF, nR, N, re_dist)
  check_iteration_range(st$iter, run$niter, !is.null(prev))
  # As the Poisson wrapper: random effects not given start at the modes of
  # their full conditionals given the fixed effects and the initial moments.
  if (re_dist == "normal" && is.null(init$theta_re))
    st$theta_re <- as.vector(re_modes_cumlogit(
      y, matrix(cumlogit_fixed_eta(st$theta_fixed, X, V, C), n, C), VRE, XRE, C,
      ni, N, st$re_mean, st$re_invvar,
      matrix(st$theta_re, nR, N)))

  m <- list(re_dist = re_dist, hier_center = hier_center, nF = nF, nR = nR, N = N,
            clusters = cl$labels,
            fixed_names = coef_names(colnames_or(V, "V"), colnames_or(X, "X"), C),
            re_names = coef_names(colnames_or(VRE, "VRE"), colnames_or(XRE, "XRE"), C),
            prior_theta = prior_theta, prior_re_mean = prior_re_mean,
            prior_re_invvar = prior_re_invvar, gspline = gspline, terms = tm,
            scale_newton = scale_newton)
  gc <- list(pRE4C = 0L, qRE4C = 0L, interceptIndP = integer(2), interceptIndQ = integer(2 * C))
  if (re_dist == "gspline") gc <- cumlogit_gspline_intercepts(X, V, XRE, C, hier_center)
  g <- driver_gspline(re_dist, gspline, nR, N, st, init, prev, pr, m$re_names, m$clusters,
                      if (hier_center) m$re_names else m$fixed_names[gc$sources + 1L])
  plan <- driver_plan("cumlogit", m, run, moves, g, fp,
                      sizes = list(n = n, N = N, C = C, p = p, q = q, pRE = pRE, qRE = qRE,
                                   n_fixed = nF, n_random = nR),
                      # named only when written: n (C + 1) names cost at large n
                      fitted_names = if (as.logical(run$store_fitted))
                        paste0(rep(seq_len(n), each = C + 1L), ":", resp$labels),
                      call = data_call)
  Xd <- as.double(X); Vd <- as.double(V); XREd <- as.double(XRE); VREd <- as.double(VRE)
  head <- function(s) list(
    dirP = run$dir, y = y, C = C, n = n, N = N, ni = ni, X = Xd, V = Vd, p = p, q = q,
    ThetaF = s$ThetaF, priorTheta = pt, XRE = XREd, VRE = VREd, pRE = pRE, qRE = qRE,
    pRE4C = gc$pRE4C, qRE4C = gc$qRE4C, interceptIndP = gc$interceptIndP,
    interceptIndQ = gc$interceptIndQ, scale_newton = scale_newton)
  run_driver(plan, C_morvex_mcmc_cumlogit, head, m, pr, g, run, moves, st, prev,
             fixed_move_groups("cumlogit", ones_rows(X), ones_rows(V), C))
}

# The threshold shift moves the coefficient of a column of ones of V and of XRE.
check_shift_design <- function(re_dist, hier_center, V, XRE, nR, arg) {
  if (!(re_dist == "normal" || (re_dist == "gspline" && nR == 1L)) || hier_center)
    arg_fail(arg, paste(
      "needs re_dist = \"normal\" or a single G-spline random effect, and hier_center = FALSE"))
  ones <- function(A) ncol(A) > 0L && any(apply(A, 2L, function(a) all(a == 1)))
  if (!ones(t(V)) || !ones(t(XRE)))
    arg_fail(arg, "needs a column of ones in V (the thresholds) and in XRE")
}

# Where a new chain gets the two moves: wherever the design allows them (the
# G-spline ones as gspline_moves_default says).
shift_allowed <- function(re_dist, hier_center, V, XRE, nR, pr) {
  gs <- re_dist == "gspline" && nR == 1L && gspline_moves_default
  shift <- (re_dist == "normal" || gs) && !hier_center && nrow(V) > 0L && nrow(XRE) > 0L &&
    any(apply(V, 1L, function(a) all(a == 1))) && any(apply(XRE, 1L, function(a) all(a == 1)))
  # G-spline: the standard deviation of one random intercept with the shift's design
  scale <- if (gs) shift && scale_prior_ok("gspline", pr) else re_dist == "normal" &&
    scale_prior_ok(re_dist, pr)
  c(shift = shift, scale = scale)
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
  fit <- tryCatch(suppressMessages(suppressWarnings(fit_cumlogit(y, X = X, V = V, C = C)),
                                   classes = "morvex_empty_category"),
                  error = function(e) NULL)
  if (!is.null(fit) && fit$code == 0L && all(is.finite(fit$coefficients))) return(unname(fit$coefficients))
  start_cumlogit(y, V, C, ncol(X))
}
# Modes of the cumulative-logit random effects b_k (d = C qRE + pRE, the
# coefficient layout) given the fixed part's linear predictors o (n x C) by
# scoring steps (re_newton with the expected information), the clusters' sums
# in C (no n-sized temporaries). VREt, XREt are transposed designs; b d x N.
re_modes_cumlogit <- function(y, o, VREt, XREt, C, ni, N, m, Q, b, maxit = 50L) {
  args <- list(family = "cumlogit", n = length(y), N = as.integer(N), ni = as.integer(ni),
               C = as.integer(C), qRE = nrow(VREt), pRE = nrow(XREt), VREt = VREt, XREt = XREt,
               y = as.integer(y), o = o)
  re_newton(b, m, Q, N, maxit, function(b) re_mode_sums(args, b))
}
# Linear predictors of the C logits (n x C) at the fixed coefficients theta.
cumlogit_fixed_eta <- function(theta, Xt, Vt, C) {
  q <- nrow(Vt); p <- nrow(Xt); n <- ncol(Xt)
  eX <- if (p) drop(crossprod(Xt, theta[C * q + seq_len(p)])) else double(n)
  vapply(seq_len(C), function(c)
    eX + if (q) drop(crossprod(Vt, theta[(c - 1L) * q + seq_len(q)])) else 0, double(n))
}
# Names in the coefficient layout: logit-specific ones per logit, then common.
coef_names <- function(vnames, xnames, C) {
  c(unlist(lapply(seq_len(C) - 1L, function(cc) if (length(vnames)) paste0(vnames, "[Y>", cc, "]"))),
    xnames)
}
