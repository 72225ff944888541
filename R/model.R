# The formula interfaces: a data frame and a formula to a fitted model object
# with several chains, summarised with convergence diagnostics. The matrix
# wrappers (mcmc_cumlogit, mcmc_poisson, fit_cumlogit, fit_poisson) do the
# work and stay the low-level interface.

#' Bayesian cumulative-logit mixed model from a formula
#'
#' Fits the cumulative logit model of \code{\link{mcmc_cumlogit}},
#' \eqn{P(Y > c) = \mathrm{logistic}(\theta_c + \theta_c^{N\prime} v + \beta' x + b_k' z)},
#' by MCMC from a formula in the conventions of \code{ordinal::clmm} and
#' \code{lme4::glmer}: \code{y ~ x1 + x2 + (1 + x1 | g)} gives common
#' (proportional-odds) effects of \code{x1} and \code{x2} and, for every level
#' of \code{g}, normal random effects of the intercept and of \code{x1} with a
#' full covariance matrix; \code{nominal = ~ x3} gives \code{x3}
#' logit-specific (non-proportional-odds) effects, as in \code{ordinal::clm}.
#' Factors and interactions are coded by \code{model.matrix}.
#'
#' The response is an ordered (or plain) factor, whose levels are the
#' categories in order, or integer codes \code{0..C}. The categories follow
#' the rule of \code{\link{mcmc_cumlogit}}: every level of the factor is a
#' category, observed or not; an empty lowest or highest one is an error, an
#' empty middle one is kept with a message (its probability is estimated near
#' 0; \code{droplevels()} of the data leaves it out). The data may come in any
#' row order: the rows are sorted by cluster for the sampler (stably, clusters
#' in the order of the levels of the grouping factor) and every
#' per-observation result (\code{fitted}, \code{predict}) is given back in the
#' rows of \code{data}.
#'
#' The random effects of a term \code{(1 + x | g)} get, by default, the prior
#' of a full covariance matrix described in "Default prior of the
#' random-effect covariance"; a random intercept alone that of a standard
#' deviation uniform on (0, 100). A prior that fixes some moments
#' (\code{prior_re_invvar = list(type = "sduniform")}: the correlations at 0;
#' \code{"fixed"}: all) leaves them out of the summary, whose header names
#' them.
#'
#' Note the direction of the intercepts: the model is written for
#' \eqn{P(Y > c)}, so the intercepts are minus the thresholds of
#' \code{ordinal::clm}, while the effects agree with its. The intercept of
#' the logit of \eqn{P(Y > c)} is named after the response's variable and the
#' label of category \eqn{c}, quoted: \code{(Intercept)[y>"2"]} for the
#' response \code{ordered(y)} above its level \code{"2"}, minus the threshold
#' \code{"2|3"} of \code{clm}; a logit-specific coefficient of \code{x3} is
#' \code{x3[y>"2"]}. These names are those of \code{summary()},
#' \code{coef()}, \code{vcov()}, \code{plot()} and the draws for coda and
#' posterior (and of \code{\link{morvex_clm}}); the sample files keep the
#' names of \code{\link{mcmc_cumlogit}}, by the codes \code{0..C-1}
#' (\code{"(Intercept)[Y>0]"} is the logit above the first category).
#'
#' @inheritSection mcmc_cumlogit Default prior of the random-effect covariance
#'
#' @section Chains and random numbers: \code{chains} chains are run, each in
#'   its own directory with its own L'Ecuyer-CMRG random-number stream:
#'   chain 1 starts from the state that \code{set.seed(seed, kind =
#'   "L'Ecuyer-CMRG")} gives, chain k + 1 from
#'   \code{parallel::nextRNGStream()} of chain k's. Without \code{seed} one
#'   number is drawn from the session's generator (so \code{set.seed()}
#'   before the call makes the fit reproducible); the session's generator is
#'   otherwise left as it was. The chains run one after the other
#'   (\code{cores = 1}), in \code{cores} forked processes (where R can fork),
#'   on a local PSOCK cluster of \code{cores} workers (elsewhere), or on the
#'   cluster \code{cl} given (\code{parallel::makeCluster()}, possibly spanning
#'   several hosts: morvex must be installed there and \code{dir} reachable
#'   from every worker), or, with \code{cl = "future"}, as one future per
#'   chain on the session's \code{future::plan()} (e.g. \code{multisession}
#'   workers, or a batch scheduler's jobs through future.batchtools; the
#'   workers look for morvex in this session's libraries first). A chain's
#'   files depend only on its stream: the same seed gives the same files on
#'   any number of cores, on any cluster or plan.
#'
#' @section Output: With \code{dir = NULL} the sample files go to a new
#'   directory under \code{tempdir()} (so they go when the session ends: give
#'   \code{dir} to keep them); \code{print()} shows where. One chain writes
#'   into \code{dir} itself, several into its subdirectories "chain1",
#'   "chain2", ...; \code{\link{read_samples}} reads each. The first
#'   \code{warmup} stored iterations of every chain stay in the files and are
#'   left out of every summary. The fit object is saved in \code{dir} as well
#'   ("morvex-fit.rds"), before any warning about the run:
#'   \code{\link{read_fit}} restores it.
#'
#' @section Interrupted and failed runs: After an interrupt (Ctrl-C), or when
#'   the worker of a chain fails or dies, the fit comes back unfinished, with
#'   a warning: the chains that finished and what the others completed. Its
#'   methods use the draws it completed (see \code{\link{summary.morvex_fit}})
#'   and \code{update(fit)} finishes it: the files are then those of an
#'   uninterrupted run.
#'
#' @section Checks after the run: The rates at which each group of
#'   parameters moved between stored iterations are reported by
#'   \code{summary()}: the intercepts (thresholds), the common and the
#'   logit-specific coefficients (\code{morvex_glmm}: the intercept and the
#'   other coefficients), each cluster's random effects (with \code{store_b =
#'   TRUE}); these are acceptance rates when \code{nthin = 1}, except for the
#'   coefficients that a move shifts at every sweep (the intercepts; with the
#'   ridge move those of cluster-level covariates). A group that never
#'   moved in at least 30 stored iterations gives a warning (class
#'   \code{"morvex_stuck"}): the chain is stuck at its start. Parameters with
#'   rank-normalised R-hat above 1.01 or bulk effective sample size below 400
#'   give a warning (class \code{"morvex_convergence"}) naming them, as do
#'   sampled parameters whose draws after the warm-up (at least 30 a chain)
#'   all have one value. Under G-spline random effects the parameters that
#'   are not identified apart from the mixture (see "G-spline random
#'   effects") are left out of the R-hat and effective-sample-size checks.
#'
#' @section Moves of the sampler: Besides the updates of each block, the
#'   default sampler (\code{sampler = "default"}) adds moves along directions
#'   in which the likelihood is flat and the one-at-a-time updates move
#'   slowly, each where the design allows it (see the arguments
#'   \code{shift_move}, \code{scale_move} and \code{ridge_move} of
#'   \code{\link{mcmc_cumlogit}} and \code{\link{mcmc_poisson}}): the
#'   intercepts (thresholds) against the random intercepts, the spread of
#'   each random-effect component (normal random effects of any dimension, a
#'   single G-spline random intercept) and, under a Wishart prior, their
#'   correlations, with the standardised effects held,
#'   and (the ridge move, under normal random
#'   effects) the coefficients of covariates constant within each cluster
#'   (\code{morvex_glmm()}: and the intercept), or such a covariate times
#'   the covariate of a random slope, against the random effects, drawn
#'   jointly from their normal full conditional without evaluating the
#'   likelihood. Cluster-level treatments, baselines or years then mix
#'   several times faster. With several random-effect terms the ridge move
#'   also shifts the fixed effects against each further term, and, for every
#'   two terms that nest (classes within schools, observations within
#'   clusters), the intercept of each outer level against those of its inner
#'   levels (drawn exactly too), after (the split move, where both are
#'   single random intercepts) steps of the two standard deviations and of
#'   the split of variance between them with each inner level's total effect
#'   held (a location's broods, whose variance would otherwise move between
#'   the two terms only as slowly as the effects follow), and the thresholds
#'   (cumulative logit) against each further term's intercepts; the spread of each component
#'   of a further term takes, beside its update given the effects, a step
#'   with the standardised effects held (one likelihood pass over the term's
#'   observations), which an observation-level term needs (it takes five such
#'   steps per sweep, its effects being each informed by one observation).
#'   \code{sampler = "plain"} leaves all moves out.
#'   The moves themselves are not arguments of the formula interface.
#'   \code{update()} continues every chain with the moves it was started
#'   with.
#'
#' @section G-spline random effects: With \code{re = "gspline"} the
#'   distribution of the random effects is estimated as a penalised mixture
#'   of normal densities (\code{\link{gspline_settings}}); the model and its
#'   sample files are those of \code{\link{mcmc_cumlogit}} (for
#'   \code{morvex_glmm()}, \code{\link{mcmc_poisson}}) with \code{re_dist =
#'   "gspline"}. The summary then names, besides the fixed
#'   coefficients: \code{"sd[x|g]"} and \code{"cor[x1,x2|g]"}, the standard
#'   deviations and correlation of the random effects that the mixture
#'   implies ("varRadj.sim"); \code{"adj:"} followed by the coefficient that
#'   the mean of the mixture shifts (the intercepts, or with
#'   \code{hier_center = TRUE} the random effects' mean), the location of
#'   the random effects that is identified ("betaRadj.sim", comparable with
#'   the intercepts of a normal fit); \code{"scale[x|g]"}, the scale of the
#'   G-spline; and \code{"lambda"} (\code{"lambda1"}, \code{"lambda2"}),
#'   the smoothing parameter(s). The coefficients that the mixture mean
#'   shifts and the G-spline scales are not identified apart from the
#'   mixture: they stay in the table and the draws, and the header of
#'   \code{print()} and \code{summary()} names them, but the convergence
#'   checks leave them out (their identified counterparts, the \code{"adj:"}
#'   rows and the implied \code{"sd"} and \code{"cor"}, are checked).
#'   \code{\link{re_density}(fit)} gives the estimated density of the random
#'   effects (pooled over the chains, and beside that of a normal fit with
#'   \code{normal}), with a \code{plot()} method.
#'   Without \code{hier_center} each random effect needs its fixed
#'   counterpart: the intercept, or the covariate of a random slope among the
#'   fixed effects.
#'
#' @section Logit-specific random effects: A random-effect term in
#'   \code{nominal} gives its covariates one random coefficient per logit
#'   and cluster (the argument \code{VRE} of \code{\link{mcmc_cumlogit}}):
#'   \code{nominal = ~ x3 + (1 | g)} is a random intercept of every logit for
#'   each level of \code{g}. It may be the only random-effect term, or come
#'   with a term of \code{formula} grouped by the same factor, whose
#'   random effects stay common to the logits: \code{y ~ x1 + (0 + x1 | g)}
#'   with \code{nominal = ~ (1 | g)}. All random effects of a cluster share
#'   one normal distribution, and the summary names those of each logit:
#'   \code{"sd[(Intercept)[y>\"0\"]|g]"},
#'   \code{"cor[(Intercept)[y>\"0\"],x1|g]"} (in \code{VarCorr()} and
#'   \code{ranef()} too).
#'   Refused: another grouping factor than that of \code{formula}, more
#'   than one term, a column in both terms (\code{(1 | g)} in both is
#'   aliased), and with \code{re = "gspline"} more than two random effects
#'   per cluster or (with more than one logit) \code{hier_center = FALSE}.
#'   \code{predict()} integrates them out (\code{random = "integrate"});
#'   \code{fitted()}, \code{random = "cluster"}, \code{log_lik()},
#'   \code{posterior_epred()} and \code{posterior_predict()} take each
#'   logit's random effects of the cluster at every draw (with
#'   \code{store_b = TRUE}).
#'
#' @section Several random-effect terms: \code{formula} may hold any number
#'   of random-effect terms, crossed or nested: \code{(1 | judge) + (1 |
#'   item)}, \code{(1 | school/class)} (expanded as lme4 does, into
#'   \code{(1 | school)} and \code{(1 | class:school)}), or an
#'   observation-level term \code{(1 | obs)} (\code{obs} a factor with one
#'   level per row) for overdispersed counts. The first term gives the
#'   clusters the data are sorted by and takes \code{re} (normal or
#'   G-spline random effects, logit-specific ones with \code{nominal}); every
#'   further term has normal random effects common to the logits, with its
#'   own covariance and the default prior of "Default prior of the
#'   random-effect covariance". Each term's random effects are updated given
#'   the others. The summary names their moments \code{"sd[(Intercept)|item]"}
#'   and \code{"cor[(Intercept),x|item]"}; \code{VarCorr()} and
#'   \code{ranef()} list every term. Sample files of the t-th further term
#'   (t = 1, 2, ...): "varR_<t+1>.sim" and "b_<t+1>.sim", laid out as
#'   "varR.sim" and "b.sim" (see \code{\link{mcmc_cumlogit}}, argument
#'   \code{terms}). \code{predict()} takes the terms at their levels' effects
#'   or integrates them out, each chosen by \code{re.form}. Refused: a term
#'   whose grouping factor groups the rows as another term's does (the same
#'   factor twice, as in \code{(1 | g) + (0 + x | g)}: write \code{(1 + x |
#'   g)}), and a grouping factor with fewer than two levels.
#'
#' @param formula a two-sided formula: the response, the common effects and
#'   random-effect terms \code{(terms | g)} (\code{g} a variable, an
#'   interaction \code{g1:g2} or a nesting \code{g1/g2}; see "Several
#'   random-effect terms"), in parentheses: \code{y ~ x + 1 | g} (which
#'   \code{lme4} reads as the single term \code{(x + 1 | g)} without fixed
#'   effects) is refused.
#' @param nominal a one-sided formula of the covariates with logit-specific
#'   coefficients (the thresholds are always logit-specific), and possibly
#'   one random-effect term of logit-specific random effects (see
#'   "Logit-specific random effects").
#' @param data a data frame with the variables.
#' @param subset,na.action as for \code{lm}: rows to use and what to do with
#'   missing values (\code{na.exclude} pads \code{fitted()} with \code{NA}).
#' @param re distribution of the random effects: \code{"normal"} (the
#'   default with a random-effect term), \code{"none"} (the default
#'   without) or \code{"gspline"} (one or two random effects per cluster
#'   whose distribution is a smoothed normal mixture, see "G-spline random
#'   effects").
#' @param gspline settings of G-spline random effects (\code{re =
#'   "gspline"}), the list described in \code{\link{gspline_settings}}; by
#'   default the settings given there.
#' @param niter stored iterations per chain (each of \code{nthin} sweeps).
#' @param warmup stored iterations at the start of every chain left out of
#'   the summaries (they stay in the files).
#' @param chains number of chains.
#' @param cores number of processes the chains run on.
#' @param cl a cluster of package \code{parallel} to run the chains on,
#'   instead of \code{cores}; or \code{"future"} to run them on the
#'   session's \code{future::plan()} (package future).
#' @param seed an integer that fixes the chains' streams (see "Chains and
#'   random numbers").
#' @param dir output directory (see "Output"); created when missing.
#' @param overwrite remove the files of an earlier run from the chains'
#'   directories instead of refusing them.
#' @param progress show the progress of chains run in this process.
#' @param store_b write every stored iteration's random effects ("b.sim"),
#'   needed for the draws at the clusters' own random effects
#'   (\code{log_lik()}, \code{posterior_predict()}, \code{residuals()},
#'   \code{ranef(draws = TRUE)}) and their acceptance rates. By default
#'   (\code{NULL}) \code{TRUE} when "b.sim" of the \code{niter} iterations
#'   would take at most 100 MB (every cluster's effects at every iteration,
#'   about \code{prec + 10} bytes a number), and for larger fits
#'   \code{FALSE} with a summary in its place: each chain keeps the running
#'   posterior means and standard deviations of its clusters' effects over
#'   the iterations after the warm-up in "b_summary.sim" (see
#'   \code{b_summary_from} of \code{\link{mcmc_cumlogit}}), from which
#'   \code{ranef()}, \code{fitted()} and \code{predict(random = "cluster")}
#'   work (at the posterior means of the effects); such a fit keeps its
#'   warm-up in \code{update()}. \code{store_b = FALSE} given keeps the
#'   effects at the checkpoints alone, without the summary;
#'   \code{b_summary = TRUE} (or \code{FALSE}) in \code{...} writes the
#'   summary (or not) whatever \code{store_b} is.
#' @param sampler \code{"default"}: the sampler with its moves where the
#'   design allows them; \code{"plain"}: the updates of each block alone (see
#'   "Moves of the sampler").
#' @param threads threads of each chain (see \code{\link{mcmc_cumlogit}}); by
#'   default those of \code{mcmc_cumlogit}, and 1 when chains run in parallel
#'   (\code{cores > 1} or \code{cl}), so that the chains' threads do not
#'   outnumber the cores.
#' @param ... further arguments of \code{\link{mcmc_cumlogit}}:
#'   \code{hier_center}, \code{init} (a list of starting values, the same for
#'   every chain; by default maximum-likelihood estimates; \code{update()},
#'   not \code{init}, continues a fit), the priors
#'   (\code{prior_theta}, \code{prior_re_mean},
#'   \code{prior_re_invvar}), \code{nthin}, \code{nwrite}, \code{prec},
#'   \code{store_prob}, \code{max_size}, \code{max_time}.
#' @return An object of class \code{"morvex_fit"} with methods
#'   \code{print}, \code{summary}, \code{coef}, \code{vcov}, \code{fitted},
#'   \code{predict}, \code{plot}, \code{nobs}, \code{formula}, \code{update}
#'   (continue the chains), \code{\link{prior_summary}} (the priors in force), \code{as.mcmc}, \code{as.mcmc.list} (package
#'   coda) and \code{as_draws} (package posterior).
#' @seealso \code{\link{morvex_glmm}}, \code{\link{morvex_clm}},
#'   \code{\link{summary.morvex_fit}}, \code{\link{predict.morvex_fit}}.
#' @examples
#' d <- cumlogit_example[cumlogit_example$cluster <= 30, ]
#' d$y <- factor(d$y, ordered = TRUE)
#' fit <- morvex_clmm(y ~ x1 + x2 + (1 | cluster), data = d, niter = 200,
#'                    chains = 2, seed = 1)
#' fit
#' coef(fit)
#' head(predict(fit, newdata = d[1:3, ]))
#' @export
morvex_clmm <- function(formula, nominal = NULL, data, subset, na.action, re = NULL,
                        gspline = NULL, niter = 2000L, warmup = niter %/% 2L, chains = 1L,
                        cores = getOption("mc.cores", 1L), cl = NULL, seed = NULL, dir = NULL,
                        overwrite = FALSE, progress = interactive(), store_b = NULL,
                        sampler = "default", threads = NULL, ...) {
  call <- match.call()
  fr <- formula_frame(call, parent.frame(), formula, nominal, "cumlogit")
  des <- formula_design(fr, formula, nominal, "cumlogit", re)
  des$categories <- formula_response(des)$labels
  fit_formula_model(des, call, formula, nominal, niter, warmup, chains, cores, cl, seed, dir,
                    overwrite, progress, store_b,
                    c(list(...), gspline_arg(des, gspline), sampler_args(sampler, list(...)),
                      threads_arg(threads)))
}

#' Bayesian Poisson mixed model from a formula
#'
#' Fits the Poisson log-linear model of \code{\link{mcmc_poisson}} by MCMC
#' from a formula in the conventions of \code{lme4::glmer}:
#' \code{y ~ x1 + x2 + offset(log(t)) + (1 + x1 | g)}. Rows in any order,
#' chains, output directories, G-spline random effects (\code{re =
#' "gspline"}), the default priors, the moves of the sampler (section "Moves
#' of the sampler" there: under normal random effects the ridge move shifts the
#' intercept and the coefficients of cluster-level covariates against the
#' random effects) and the checks after the run are as for
#' \code{\link{morvex_clmm}}.
#'
#' @inheritSection mcmc_cumlogit Default prior of the random-effect covariance
#'
#' @inheritParams morvex_clmm
#' @param formula a two-sided formula: the counts, the fixed effects (with
#'   \code{offset()} terms for known offsets such as the log of an exposure)
#'   and random-effect terms \code{(terms | g)} (see "Several random-effect
#'   terms" in \code{\link{morvex_clmm}}).
#' @param ... further arguments of \code{\link{mcmc_poisson}}:
#'   \code{hier_center}, \code{init}, the priors, \code{nthin}, \code{nwrite},
#'   \code{prec}, \code{store_ecount}, \code{max_size}, \code{max_time}.
#' @return An object of class \code{"morvex_fit"} (see
#'   \code{\link{morvex_clmm}}).
#' @examples
#' d <- poisson_example[poisson_example$cluster <= 30, ]
#' fit <- morvex_glmm(y ~ x1 + x2 + offset(log(t)) + (1 | cluster), data = d,
#'                    niter = 200, seed = 1)
#' summary(fit)
#' @export
morvex_glmm <- function(formula, data, subset, na.action, re = NULL, gspline = NULL,
                        niter = 2000L,
                        warmup = niter %/% 2L, chains = 1L, cores = getOption("mc.cores", 1L),
                        cl = NULL, seed = NULL, dir = NULL, overwrite = FALSE,
                        progress = interactive(), store_b = NULL, sampler = "default", threads = NULL, ...) {
  call <- match.call()
  fr <- formula_frame(call, parent.frame(), formula, NULL, "poisson")
  des <- formula_design(fr, formula, NULL, "poisson", re)
  check_counts(des$y, des$response)
  fit_formula_model(des, call, formula, NULL, niter, warmup, chains, cores, cl, seed, dir,
                    overwrite, progress, store_b,
                    c(list(...), gspline_arg(des, gspline), sampler_args(sampler, list(...)),
                      threads_arg(threads)))
}

# The ordinal response of a formula: codes 0..C or a factor; integer codes
# that do not start at 0 get the hint to give them as a factor.
formula_response <- function(des, note = TRUE, ml = FALSE) {
  tryCatch(check_ordinal(des$y, NULL, name = des$response, note = note, ml = ml), error = function(e) {
    if (is.factor(des$y)) stop(e)
    stop(sprintf("%s; in a formula, ordered(%s) takes the values as the categories in order",
                 conditionMessage(e), des$response), call. = FALSE)
  })
}

check_counts <- function(y, name) {
  if (!is.numeric(y) || is.factor(y) || anyNA(y) || any(!is.finite(y)) || any(y < 0) ||
      any(y != round(y)))
    stop(sprintf(paste(
      "the response '%s' must hold counts (non-negative whole numbers) for the Poisson model;",
      "use morvex_clmm() for an ordinal response"), name), call. = FALSE)
  invisible(y)
}

# Arguments of the low-level wrappers that the formula interfaces set
# themselves, and those passed on through `...`.
formula_owned <- c("y", "C", "ni", "cluster", "X", "V", "XRE", "VRE", "offset", "re_dist",
                   "init", "dir", "niter", "progress", "overwrite", "store_b")
formula_passed <- list(
  cumlogit = c("hier_center", "init", "gspline", "prior_theta", "prior_re_mean", "prior_re_invvar", "nthin",
               "nwrite", "store_prob", "write_all", "prec", "max_size", "max_time", "threads", move_arg_names),
  poisson = c("hier_center", "init", "gspline", "prior_theta", "prior_re_mean", "prior_re_invvar", "nthin",
              "nwrite", "store_ecount", "write_all", "prec", "max_size", "max_time", "threads", move_arg_names))

# The moves of the low-level wrappers: sampler "default" leaves them to the
# wrappers (each on where the design allows it), "plain" switches all off.
# The moves themselves are not arguments of the formula interface.
sampler_args <- function(sampler, extra) {
  if (!is.character(sampler) || length(sampler) != 1L || !sampler %in% c("default", "plain"))
    arg_fail("sampler", "must be \"default\" (the moves where the design allows them) or \"plain\"")
  given <- intersect(names(extra), c(move_arg_names, unlist(lapply(driver_families, `[[`, "moves"))))
  if (length(given))
    arg_fail("...", sprintf(paste(
      "holds %s: the formula interface chooses the moves itself; sampler = \"plain\" switches",
      "them all off"), list_names(given)))
  if (sampler == "plain") as.list(stats::setNames(rep(FALSE, length(move_arg_names)), move_arg_names))
}

# The threads of the chains as an argument of the low-level wrapper, checked
# before any directory is made; NULL: the default, chosen when the chains run.
threads_arg <- function(threads) {
  if (is.null(threads)) return(NULL)
  list(threads = check_threads(threads))
}

# The G-spline settings as an argument of the low-level wrapper: only with
# re = "gspline", checked before any directory is made.
gspline_arg <- function(des, gspline) {
  if (is.null(gspline)) return(NULL)
  if (des$re != "gspline")
    arg_fail("gspline", sprintf(paste(
      "holds G-spline settings but the random effects are \"%s\": use re = \"gspline\" or",
      "leave out 'gspline'"), des$re))
  gspline_setup(gspline, re_count(des))
  list(gspline = gspline)
}

# Without hierarchical centring every G-spline random effect needs its fixed
# counterpart; the wrappers' own check, run before any directory is made.
check_formula_gspline <- function(des, extra) {
  if (des$re != "gspline") return(invisible())
  hc <- if (is.null(extra$hier_center)) FALSE else check_flag(extra$hier_center, "hier_center")
  if (re_count(des) > 2L && is.null(des$VRE))
    arg_fail("formula", sprintf(paste(
      "gives %d random effects per cluster: re = \"gspline\" takes one or two, e.g.",
      "(1 | g) or (1 + x | g)"), re_count(des)))
  if (re_count(des) > 2L)
    arg_fail("nominal", sprintf(paste(
      "holds a random-effect term, which gives every logit its own random effects: %d per",
      "cluster with those of 'formula', and re = \"gspline\" takes one or two; use re =",
      "\"normal\""), re_count(des)))
  if (!is.null(des$VRE) && !hc && length(des$categories) > 2L)
    arg_fail("nominal", paste(
      "holds a random-effect term, whose logit-specific random effects need hier_center = TRUE",
      "with re = \"gspline\": without their own mean their G-spline would be shared by the",
      "logits"))
  if (des$model == "cumlogit")
    cumlogit_gspline_intercepts(t(des$X), t(des$V), t(des$XRE), length(des$categories) - 1L, hc)
  else if (!hc) poisson_gspline_order(t(des$X), t(des$XRE))
  invisible()
}

# Random effects per cluster: the common ones and, with a random-effect term
# in 'nominal', one of each logit-specific covariate per logit.
re_count <- function(des) {
  ncol(des$XRE) + if (is.null(des$VRE)) 0 else ncol(des$VRE) * (length(des$categories) - 1)
}

# The data arguments of the low-level wrapper for a design sorted by cluster.
lowlevel_data <- function(des) {
  clustered <- des$re != "none"
  if (des$model == "cumlogit") {
    y <- if (is.factor(des$y)) des$y else as.integer(des$y)
    # a design without columns is left out, as the matrix interface is called
    cols <- function(M) if (!is.null(M) && ncol(M)) M
    list(y = y, cluster = if (clustered) as.character(des$group), X = des$X, V = des$V,
         XRE = cols(des$XRE), VRE = cols(des$VRE), re_dist = des$re, terms = lowlevel_terms(des))
  } else {
    list(y = des$y, offset = des$offset, cluster = if (clustered) as.character(des$group),
         X = des$X, XRE = des$XRE, re_dist = des$re, terms = lowlevel_terms(des))
  }
}

lowlevel_terms <- function(des) {
  if (!length(des$re_terms)) return(NULL)
  lapply(des$re_terms, function(t) list(group = t$group, XRE = t$Z, name = t$name))
}

fit_formula_model <- function(des, call, formula, nominal, niter, warmup, chains, cores, cl,
                              seed, dir, overwrite, progress, store_b, extra) {
  b_summary <- extra$b_summary
  extra$b_summary <- NULL
  bad <- setdiff(names(extra), formula_passed[[des$model]])
  if (length(extra) && (is.null(names(extra)) || any(!nzchar(names(extra)))))
    arg_fail("...", "must be named arguments")
  if (length(bad))
    arg_fail("...", sprintf(
      "holds %s, which %s not passed on: the formula interface sets %s itself or has no such argument",
      list_names(bad), if (length(bad) == 1L) "is" else "are", if (length(bad) == 1L) "it" else "them"))
  if (inherits(extra$init, "morvex_fit"))
    arg_fail("init", paste(
      "is a fit of morvex_clmm() or morvex_glmm(), which a new fit does not continue:",
      "update(fit, niter = ...) continues its chains; 'init' takes a list of starting values"))
  if (!is.null(extra$init) && (!is.list(extra$init) || inherits(extra$init, "morvex_mcmc")))
    arg_fail("init", paste(
      "must be a list of starting values (theta_fixed, theta_re, re_mean, re_invvar) for every",
      "chain; update() continues the chains of a fit"))
  niter <- check_count(niter, "niter", lower = 1L)
  warmup <- check_count(warmup, "warmup")
  if (warmup >= niter)
    arg_fail("warmup", sprintf("must be smaller than niter (%d): the summaries need kept iterations",
                               niter))
  chains <- check_count(chains, "chains", lower = 1L)
  cores <- check_cores(cores)
  check_cluster(cl)
  overwrite <- check_flag(overwrite, "overwrite")
  progress <- check_flag(progress, "progress")
  # the summary takes the place of "b.sim" where the default leaves it out
  auto <- is.null(store_b)
  store_b <- if (auto) b_sim_fits(des, niter, extra) else check_flag(store_b, "store_b")
  b_summary <- if (is.null(b_summary)) auto && !store_b else
    as.logical(check_flag(b_summary, "b_summary"))
  if (b_summary && des$re != "none") extra$b_summary_from <- b_summary_start(warmup, extra)
  if (!is.null(extra$nthin)) check_nthin(extra$nthin)
  if (!is.null(extra$init$iter))
    arg_fail("init", "must not set 'iter': a new fit starts at iteration 0 (update() continues it)")
  check_formula_rank(des)
  check_formula_gspline(des, extra)
  if (!is.null(seed)) seed <- check_int(seed, "seed", len = 1L)
  # The directories are checked before a seed is drawn from the session.
  if (is.null(dir)) dir <- tempfile("morvex-")
  made <- new_dirs(dir, chains)
  dirs <- chain_dirs(dir, chains, as.logical(overwrite))
  rng <- chain_streams(chains, seed)
  des$y_codes <- if (des$model == "cumlogit") formula_response(des, note = FALSE)$y
  fit <- structure(list(
    call = call, formula = formula, nominal = nominal, model = des$model, re = des$re,
    design = des, chains = vector("list", chains), dirs = dirs,
    dir = if (chains == 1L) dirs else dirname(dirs[1L]), niter = niter, warmup = warmup,
    seed = rng$seed, streams = rng$streams, args = extra, store_b = as.logical(store_b),
    # With overwrite = TRUE, the runs whose files a chain removes when it starts.
    overwrite = as.logical(overwrite),
    replaced = if (overwrite) saved_chain_ids(dirs) else rep(NA_character_, chains)),
    class = "morvex_fit")
  # A chain refused at set-up writes nothing: the directories this call
  # made go again, so a failed call leaves no trace.
  tryCatch(withCallingHandlers(
    advance_chains(fit, cores, cl, progress),
    # said once already, by formula_response()
    morvex_empty_category = function(m) invokeRestart("muffleMessage")),
    error = function(e) {
      remove_empty_dirs(made)
      stop(e)
    })
}

# Largest "b.sim" a formula fit writes by default; a larger fit keeps the
# running summary of its random effects instead.
b_sim_default_limit <- 1e8

# Whether "b.sim" (with the further terms' files) of the fit's niter
# iterations stays within the limit, as
# run_bytes() estimates it; every size a double (N * nR * niter passes 2^31).
b_sim_fits <- function(des, niter, extra) {
  if (des$re == "none") return(1L)
  ncols <- function(M) if (is.null(M)) 0 else as.double(ncol(M))
  nR <- ncols(des$XRE) + ncols(des$VRE) * max(1, length(des$categories) - 1)
  prec <- if (is.null(extra$prec)) 6 else as.double(extra$prec)
  rows <- if (isFALSE(as.logical(extra$write_all))) as.double(niter) / lowlevel_nwrite(extra)
          else as.double(niter)
  # the further terms' "b_2.sim", ... too (only the first term has a summary)
  values <- nlevels(des$group) * nR +
    sum(vapply(des$re_terms, function(t) nlevels(t$group) * ncols(t$Z), 0))
  as.integer(rows * values * (prec + 10) <= b_sim_default_limit)
}

lowlevel_nwrite <- function(extra) if (is.null(extra$nwrite)) 100 else as.double(extra$nwrite)

# The iteration of the first stored row after the warm-up of a new fit (with
# write_all = FALSE the rows are the checkpoints).
b_summary_start <- function(warmup, extra) {
  if (isFALSE(as.logical(extra$write_all))) as.integer(warmup * lowlevel_nwrite(extra) + 1)
  else as.integer(warmup + 1L)
}

# The directories of a new fit that do not exist yet, deepest first.
new_dirs <- function(dir, chains) {
  if (!is.character(dir) || length(dir) != 1L || is.na(dir) || !nzchar(dir)) return(character(0))
  d <- c(if (chains > 1L) file.path(dir, paste0("chain", seq_len(chains))), dir)
  d[!dir.exists(d)]
}

remove_empty_dirs <- function(dirs) {
  for (d in dirs)
    if (dir.exists(d) && !length(list.files(d, all.files = TRUE, no.. = TRUE)))
      unlink(d, recursive = TRUE)
}

# Runs every chain of `fit` to fit$niter stored iterations: a chain that has
# not started starts from its stream, the others continue from the state
# saved in their directories. After an interrupt (chains run in this
# process stop at the first one) or the failure of a chain in its worker the
# fit is returned unfinished: its methods use the draws it completed and
# update() finishes it. The fit is saved in its directory before any warning
# about the run, and the warnings name read_fit().
advance_chains <- function(fit, cores, cl, progress) {
  check_continuable(fit)
  base <- c(lowlevel_data(fit$design), fit$args[setdiff(names(fit$args), "init")],
            list(store_b = fit$store_b))
  in_process <- is.null(cl) && (cores <= 1L || length(fit$dirs) == 1L)
  # Chains run in parallel take one thread each unless told otherwise.
  if (!in_process && is.null(base$threads)) base$threads <- 1L
  entry <- if (fit$model == "cumlogit") "mcmc_cumlogit" else "mcmc_poisson"
  todo <- integer(0)
  jobs <- list()
  for (k in seq_along(fit$dirs)) {
    d <- fit$dirs[k]
    ch <- fit$chains[[k]]
    saved <- saved_chain_ids(d)
    started <- !is.null(ch) || !is.na(saved) && !identical(saved, fit$replaced[k])
    job <- list(entry = entry, target = fit$niter, replaced = fit$replaced[k])
    if (!started) {
      job$args <- c(base, if (!is.null(fit$args$init)) list(init = fit$args$init),
                    list(niter = fit$niter, dir = d, overwrite = isTRUE(fit$overwrite)))
      job$seed_state <- fit$streams[[k]]
    } else {
      st <- read_state(d)
      if (st$iter >= fit$niter) {
        fit$chains[[k]] <- st
        next
      }
      # Rows written after the saved state (a worker killed mid-chunk) belong
      # to no state: the chain goes on from the state, as one run.
      rec <- read_run_record(d)
      if (identical(rec$chain, st$chain) && identical(rec$iter, st$iter))
        restore_recorded_sizes(d, rec)
      job$args <- c(base, list(init = st, niter = fit$niter - st$iter, dir = d, overwrite = FALSE))
      job$seed_state <- st$random_seed
      job$chain <- st$chain
    }
    job$args$progress <- as.logical(progress) && in_process
    todo <- c(todo, k)
    jobs <- c(jobs, list(job))
  }
  failed <- list()
  if (length(jobs)) {
    # An interrupt that reaches this process while workers run leaves each
    # chain at its last saved state.
    res <- tryCatch(run_chain_jobs(jobs, cores, cl),
                    interrupt = function(e) vector("list", length(jobs)))
    taken <- take_results(fit, todo, res)
    fit <- taken$fit
    failed <- taken$failed
  }
  if (length(failed) && all(vapply(fit$chains, is.null, NA)))
    stop(chain_failures(fit, failed, length(jobs)), call. = FALSE)
  fit$interrupted <- any(chain_iters(fit) < fit$niter)
  notes <- run_notes(fit, failed, length(jobs))
  if (fit$interrupted) {
    fit <- unfinished_summaries(fit)
  } else {
    fit$extent <- NULL
    out <- collect_warnings(finish_fit(fit))
    fit <- out$value
    notes <- c(notes, out$warnings)
  }
  deliver_fit(fit, notes)
}

# Last iteration of every chain (0 for one that has not started).
chain_iters <- function(fit) {
  vapply(fit$chains, function(ch) if (is.null(ch)) 0L else as.integer(ch$iter), 1L)
}

# Aliased columns named after the formula parts, before any chain starts.
check_formula_rank <- function(des) {
  if (des$model == "cumlogit")
    check_full_rank(list(nominal = des$V, formula = des$X), "fixed-effects design",
                    "a term in both 'formula' and 'nominal' is aliased: keep it in one of them")
  else check_full_rank(list(formula = des$X), "fixed-effects design")
  if (!is.null(des$VRE))
    check_full_rank(list(nominal = des$VRE, formula = des$XRE), "random-effects design", paste(
      "a column in the random-effect terms of both 'formula' and 'nominal' is aliased: keep it",
      "in one of them (e.g. (0 + x | g) in 'formula' with (1 | g) in 'nominal')"))
  else if (!is.null(des$XRE)) check_full_rank(list(random = des$XRE), "random-effects design")
}

# Acceptance rates and the summary table of a fit, with the warnings about
# stuck blocks and poor convergence.
finish_fit <- function(fit) {
  fit$acceptance <- acceptance_rates(fit)
  warn_stuck(fit$acceptance, min(fit$acceptance$rows))
  draws <- fit_draws(fit)
  fit$table <- draws_summary(draws)
  kept <- fit$niter - fit$warmup
  constant <- if (kept >= moves_min_rows) constant_parameters(draws, held_parameters(fit))
  checked <- fit$table[setdiff(rownames(fit$table), unidentified_parameters(fit)), , drop = FALSE]
  bad_rhat <- rownames(checked)[!is.na(checked[, "rhat"]) & checked[, "rhat"] > 1.01]
  bad_ess <- rownames(checked)[!is.na(checked[, "ess_bulk"]) & checked[, "ess_bulk"] < 400]
  if (length(bad_rhat) || length(bad_ess) || length(constant))
    warning(structure(class = c("morvex_convergence", "warning", "condition"), list(
      message = paste(c(
        if (length(constant)) sprintf(paste(
          "%s kept one value in all %.0f draws after the warm-up (never moved, or moved by less",
          "than the sample files' precision prec): their summaries describe no posterior and",
          "they have no R-hat or effective sample size"), paste(constant, collapse = ", "),
          as.double(kept) * length(draws)),
        if (length(bad_rhat)) sprintf("R-hat above 1.01 for %s", paste(bad_rhat, collapse = ", ")),
        if (length(bad_ess)) sprintf("bulk effective sample size below 400 for %s",
                                     paste(bad_ess, collapse = ", ")),
        "the summaries may be unreliable: run longer chains (update()) or more chains"),
        collapse = "; "),
      call = NULL, rhat = bad_rhat, ess_bulk = bad_ess, constant = constant)))
  fit
}

# Summarised parameters of a G-spline fit that the data do not identify apart
# from the mixture: the coefficients whose sum with the mixture's mean is the
# "adj:" row, and the G-spline scales (the implied sd and cor are the
# identified spread). They stay in the table and the draws, out of the
# convergence checks.
unidentified_parameters <- function(fit, nm = rownames(fit$table)) {
  if (!identical(fit$re, "gspline") || !length(nm)) return(character(0))
  adj <- substring(nm[startsWith(nm, "adj:")], 5L)
  intersect(nm, c(adj, re_labels(fit)$scale))
}

# The line of print() and summary() naming them, or NULL.
unidentified_note <- function(fit) {
  un <- unidentified_parameters(fit)
  if (length(un))
    sprintf(paste("  not identified apart from the G-spline mixture (see the adj:, sd and cor rows),",
                  "left out of the convergence checks: %s"), paste(un, collapse = ", "))
}

# Summarised parameters that the priors hold at their starting values: left
# out of the draws and the table, and named in the header.
held_parameters <- function(fit) {
  lab <- re_labels(fit)
  if (is.null(lab)) return(character(0))
  fixed <- function(type) identical(type, "fixed")
  c(if (fixed(fit$args$prior_re_mean$type)) lab$mean,
    if (fixed(fit$args$prior_re_invvar$type))
      if (fit$re == "gspline") lab$scale else c(lab$sd, lab$cor),
    if (fixed(fit$args$gspline$lambda$prior)) c("lambda", "lambda1", "lambda2"))
}

# Names of the random-effect coefficients and of the derived parameters. The
# standard deviations and correlations that the prior of normal random
# effects fixes (all under "fixed", the correlations under "sduniform") are
# no estimates: `sd`, `cor` and `pairs` hold the others, `fixed` the names of
# these with the prior's type.
re_labels <- function(fit, nm = re_terms(fit)) {
  if (fit$re == "none") return(NULL)
  g <- fit$design$group_name
  d <- length(nm)
  pairs <- if (d > 1L) which(lower.tri(diag(d)), arr.ind = TRUE) else matrix(0L, 0L, 2L)
  sd <- sprintf("sd[%s|%s]", nm, g)
  cor <- sprintf("cor[%s,%s|%s]", nm[pairs[, 2L]], nm[pairs[, 1L]], g)
  type <- if (fit$re == "normal") fit_re_invvar_prior(fit)$type else "gspline"
  fix_sd <- type == "fixed"
  fix_cor <- type %in% c("fixed", "sduniform")
  list(mean = sprintf("mean[%s|%s]", nm, g), sd = if (!fix_sd) sd,
       scale = sprintf("scale[%s|%s]", nm, g), cor = if (!fix_cor) cor,
       pairs = if (fix_cor) pairs[0L, , drop = FALSE] else pairs, d = d,
       fixed = c(if (fix_sd) sd, if (fix_cor) cor), prior = type)
}

# The labels of the further random-effect terms (design$re_terms), as
# re_labels() gives them for the first: sd[(Intercept)|item], with the
# term's file suffix and the stems of its files.
term_labels <- function(fit) {
  ch <- Find(Negate(is.null), fit$chains)
  lapply(seq_along(fit$design$re_terms), function(t) {
    tm <- fit$design$re_terms[[t]]
    nm <- colnames(tm$Z)
    d <- length(nm)
    pairs <- if (d > 1L) which(lower.tri(diag(d)), arr.ind = TRUE) else matrix(0L, 0L, 2L)
    type <- ch$terms[[t]]$prior_re_invvar$type
    if (is.null(type)) type <- if (d > 1L) "wishart" else "sduniform"
    fix_sd <- type == "fixed"
    fix_cor <- type %in% c("fixed", "sduniform")
    sd <- sprintf("sd[%s|%s]", nm, tm$name)
    cor <- sprintf("cor[%s,%s|%s]", nm[pairs[, 2L]], nm[pairs[, 1L]], tm$name)
    list(mean = sprintf("mean[%s|%s]", nm, tm$name), sd = if (!fix_sd) sd,
         cor = if (!fix_cor) cor, pairs = if (fix_cor) pairs[0L, , drop = FALSE] else pairs,
         d = d, fixed = c(if (fix_sd) sd, if (fix_cor) cor), prior = type,
         suffix = sprintf("_%d", t + 1L), name = tm$name)
  })
}

# The prior of the random-effect inverse variance the chains ran under: the
# one their results record, else the one given (fits made before the results
# recorded it), else the default of those fits.
fit_re_invvar_prior <- function(fit) {
  ch <- Filter(Negate(is.null), fit$chains)
  if (length(ch) && !is.null(ch[[1L]]$prior_re_invvar)) return(ch[[1L]]$prior_re_invvar)
  if (!is.null(fit$args$prior_re_invvar)) return(fit$args$prior_re_invvar)
  sduniform_default
}

# Names of a cluster's random effects in the order of "b.sim": the
# logit-specific ones logit by logit, named as the thresholds are
# ((Intercept)[y>"0"]), then the common ones.
re_terms <- function(fit) {
  des <- fit$design
  if (is.null(des$VRE)) return(colnames(des$XRE))
  coef_labels(fit, coef_names(colnames(des$VRE), colnames(des$XRE), length(des$categories) - 1L),
              colnames(des$VRE))
}

# Names of the random effects' moments in `nm` as fits saved before
# re_terms() labelled the logit-specific ones named them (by codes, as
# "b.sim" does) mapped to the labels; other names stay.
relabel_re_moments <- function(fit, nm) {
  des <- fit$design
  if (identical(fit$re, "none") || is.null(des$VRE)) return(nm)
  moments <- function(l) c(l$mean, paste0("adj:", l$mean), l$sd, l$scale, l$cor, l$fixed)
  from <- moments(re_labels(fit, coef_names(colnames(des$VRE), colnames(des$XRE),
                                            length(des$categories) - 1L)))
  k <- match(nm, from)
  nm[!is.na(k)] <- moments(re_labels(fit))[k[!is.na(k)]]
  nm
}

# The random-effect moments the prior fixes (named as in re_labels()'s
# `fixed`) with their values in the last state of chain 1; none when no
# chain has a state.
re_fixed_values <- function(fit) {
  lab <- re_labels(fit)
  ch <- Filter(Negate(is.null), fit$chains)
  if (!length(lab$fixed) || !length(ch)) return(stats::setNames(double(0), character(0)))
  V <- solve(ch[[1L]]$re_invvar)
  vals <- c(if (lab$prior == "fixed") sqrt(diag(V)), if (lab$d > 1L) stats::cov2cor(V)[lower.tri(V)])
  stats::setNames(vals, lab$fixed)
}

# The line of print() and summary() naming the fixed moments, or NULL.
re_fixed_note <- function(fit) {
  vals <- re_fixed_values(fit)
  if (!length(vals)) return(NULL)
  sprintf("  fixed by the prior (prior_re_invvar \"%s\"), not estimated: %s", re_labels(fit)$prior,
          paste(sprintf("%s = %s", names(vals), format(signif(vals, 3L))), collapse = ", "))
}

# The other parameters held by a prior of type "fixed", for the header.
held_note <- function(fit) {
  held <- setdiff(held_parameters(fit), c("lambda1", "lambda2"))
  held[held == "lambda"] <- "the smoothing parameter(s) lambda"
  if (length(held))
    sprintf("  held at their starting values by priors of type \"fixed\", not estimated: %s",
            paste(held, collapse = ", "))
}

# Draws of the summarised parameters, one iterations x parameters matrix per
# chain: the fixed coefficients (in the columns of the design), the random
# effects' mean (with hier_center) and their standard deviations and
# correlations. Under G-spline random effects these moments are those the
# mixture implies ("varRadj.sim"), followed by the adjusted location
# ("adj:" and the parameter the mixture mean shifts), the G-spline scale and
# the smoothing parameter(s). Only the chains with draws (draw_extent())
# come, in attributes `chains` and `first` (row of their first draw).
fit_draws <- function(fit, ext = draw_extent(fit)) {
  lab <- re_labels(fit)
  gs <- identical(fit$re, "gspline")
  tl <- term_labels(fit)
  want <- c("betaF", "betaR", "varR", if (gs) c("betaRadj", "varRadj", "lambda"),
            unlist(lapply(tl, function(l) paste0(c("betaR", "varR"), l$suffix))))
  used <- ext[ext$n > 0, , drop = FALSE]
  held <- held_parameters(fit)
  draws <- lapply(seq_len(nrow(used)), function(i) {
    d <- fit$dirs[used$chain[i]]
    avail <- sub("\\.sim$", "", list.files(d, pattern = "\\.sim$"))
    s <- read_samples(d, intersect(want, avail), skip = used$skip[i], rows = used$skip[i] + used$n[i])
    parts <- list(`colnames<-`(s[["betaF"]][, fixed_file_columns(fit), drop = FALSE],
                               fixed_columns(fit)))
    if (!is.null(lab)) {
      # [[ ]]: "$" would take betaRadj for a missing betaR.
      mean_re <- s[["betaR"]]
      if (!is.null(mean_re) && ncol(mean_re)) parts <- c(parts, list(
        `colnames<-`(mean_re, lab$mean)))
      parts <- c(parts, re_moment_draws(if (gs) s[["varRadj"]] else s[["varR"]], lab))
      if (gs) {
        adj <- if (is.null(mean_re)) coef_labels(fit, colnames(s[["betaRadj"]])) else lab$mean
        scale <- sqrt(s[["varR"]][, seq_len(lab$d), drop = FALSE])
        parts <- c(parts, list(`colnames<-`(s[["betaRadj"]], paste0("adj:", adj)),
                               `colnames<-`(scale, lab$scale), s[["lambda"]]))
      }
    }
    for (l in tl) {
      m <- s[[paste0("betaR", l$suffix)]]
      if (!is.null(m) && ncol(m)) parts <- c(parts, list(`colnames<-`(m, l$mean)))
      parts <- c(parts, re_moment_draws(s[[paste0("varR", l$suffix)]], l))
    }
    out <- do.call(cbind, parts)
    # What a prior holds at its start is no estimate.
    out[, setdiff(colnames(out), held), drop = FALSE]
  })
  structure(draws, chains = used$chain, first = used$skip + 1)
}

# Standard deviations and correlations of the random effects that `lab`
# names, from the draws of their covariance matrix (its lower triangle by
# columns first).
re_moment_draws <- function(V, lab) {
  V <- V[, seq_len(lab$d * (lab$d + 1L) / 2L), drop = FALSE]
  diag_pos <- cumsum(c(1L, if (lab$d > 1L) lab$d:2L))
  sds <- sqrt(V[, diag_pos, drop = FALSE])
  out <- if (length(lab$sd)) list(`colnames<-`(sds, lab$sd)) else list()
  if (!nrow(lab$pairs)) return(out)
  full <- matrix(0L, lab$d, lab$d)
  full[lower.tri(full, diag = TRUE)] <- seq_len(ncol(V))
  cors <- vapply(seq_len(nrow(lab$pairs)), function(r) {
    i <- lab$pairs[r, 1L]; j <- lab$pairs[r, 2L]
    V[, full[i, j]] / sqrt(V[, diag_pos[j]] * V[, diag_pos[i]])
  }, double(nrow(V)))
  c(out, list(matrix(cors, nrow(V), dimnames = list(NULL, lab$cor))))
}

# Names of the fixed coefficients in the order of the design, as the
# summaries show them (fixed_file_columns(): as "betaF.sim" names them). The
# Poisson wrapper writes the counterparts of G-spline random effects last.
fixed_columns <- function(object) coef_labels(object, fixed_file_columns(object))

fixed_file_columns <- function(object) {
  if (object$model == "poisson") colnames(object$design$X) else
    names(Find(Negate(is.null), object$chains)$theta_fixed)
}

# The formula fits name a logit-specific coefficient after the response and
# the label of the category its logit is above, quoted so that any label
# reads unambiguously: (Intercept)[y>"2"] for P(y > "2"). The sample files
# keep the wrappers' names by codes, (Intercept)[Y>0]; `nm` in that form
# (possibly after "adj:") is mapped, other names stay. `v`: the covariates
# with logit-specific coefficients (those of the random effects for them).
coef_labels <- function(object, nm, v = colnames(object$design$V)) {
  des <- object$design
  if (object$model != "cumlogit" || is.null(des$categories) || !length(nm)) return(nm)
  C <- length(des$categories) - 1L
  if (!C || !length(v)) return(nm)
  logit <- rep(seq_len(C), each = length(v))
  from <- paste0(v, "[Y>", logit - 1L, "]")
  to <- paste0(v, "[", logit_labels(object)[logit], "]")
  adj <- startsWith(nm, "adj:")
  bare <- ifelse(adj, substring(nm, 5L), nm)
  k <- match(bare, from)
  nm[!is.na(k)] <- paste0(ifelse(adj, "adj:", "")[!is.na(k)], to[k[!is.na(k)]])
  nm
}

# The logits as the threshold names hold them: y>"0" for P(y > "0").
logit_labels <- function(object) {
  cats <- object$design$categories
  paste0(response_label(object), ">", encodeString(cats[-length(cats)], quote = "\""))
}

# The response in the threshold names: its variable (y for ordered(y)), or
# the response as written when it involves more than one.
response_label <- function(object) {
  lhs <- if (inherits(object$formula, "formula") && length(object$formula) == 3L)
    object$formula[[2L]]
  v <- if (!is.null(lhs)) all.vars(lhs)
  if (length(v) == 1L) v else object$design$response
}

# Share of stored iterations at which each group of parameters moved, per
# chain: the groups of fixed coefficients (fixed_move_groups), and each
# cluster's random effects when every iteration's are stored. With nthin = 1
# and no further move of the group these are acceptance rates. `rows` is the
# number of stored iterations compared.
acceptance_rates <- function(fit) {
  rows <- lapply(seq_along(fit$dirs), function(k) {
    d <- fit$dirs[k]
    s <- read_samples(d, "betaF")$betaF
    out <- group_move_rates(s, fit_move_groups(fit, colnames(s)))
    if (fit$re != "none" && isTRUE(fit$store_b)) {
      b <- read_samples(d, "b")$b
      if (nrow(b) == nrow(s)) {
        nR <- re_count(fit$design)
        rb <- group_move_rates(b, rep(seq_len(ncol(b) / nR), each = nR))
        rb$block <- sprintf("random effects of %s '%s'", fit$design$group_name,
                            levels(fit$design$group))
        out <- rbind(out, rb)
      }
    }
    data.frame(chain = k, out, rows = nrow(s), stringsAsFactors = FALSE)
  })
  do.call(rbind, rows)
}

# The groups of the columns `cols` of "betaF.sim" of a fit (the Poisson
# wrapper may have put the columns in another order than the design's).
fit_move_groups <- function(fit, cols) {
  ones <- function(M) if (is.null(M)) logical(0) else ones_rows(t(M))
  if (fit$model == "cumlogit")
    fixed_move_groups("cumlogit", ones(fit$design$X), ones(fit$design$V),
                      length(fit$design$categories) - 1L)
  else fixed_move_groups("poisson", ones(fit$design$X)[cols])
}

#' Maximum-likelihood cumulative-logit and Poisson models from a formula
#'
#' Fit the models without random effects by maximum likelihood
#' (\code{\link{fit_cumlogit}}, \code{\link{fit_poisson}}) from a formula:
#' \code{morvex_clm(y ~ x1 + x2, nominal = ~ x3, data)} in the conventions of
#' \code{ordinal::clm} (the intercepts are minus its thresholds, see
#' \code{\link{morvex_clmm}}), \code{morvex_glm(y ~ x + offset(log(t)),
#' data)} as \code{glm(family = poisson)}.
#'
#' @inheritParams morvex_clmm
#' @param formula a two-sided formula without random-effect terms.
#' @param nominal a one-sided formula of the covariates with logit-specific
#'   coefficients, without random-effect terms.
#' @param ... further arguments of \code{\link{fit_cumlogit}} or
#'   \code{\link{fit_poisson}} (\code{maxit}, \code{epsilon}, \code{start},
#'   \code{trace}).
#' @return An object of class \code{"morvex_mlfit"} with methods
#'   \code{print}, \code{summary} (estimates with standard errors), \code{coef},
#'   \code{vcov}, \code{logLik} (and so \code{AIC}, \code{BIC}), \code{nobs},
#'   \code{formula}, \code{fitted} and \code{predict}.
#' @examples
#' ml <- morvex_clm(factor(y) ~ x1 + x2, data = cumlogit_example)
#' summary(ml)
#' AIC(ml)
#' mp <- morvex_glm(y ~ x1 + x2 + offset(log(t)), data = poisson_example)
#' coef(mp)
#' @export
morvex_clm <- function(formula, nominal = NULL, data, subset, na.action, ...) {
  call <- match.call()
  fr <- formula_frame(call, parent.frame(), formula, nominal, "cumlogit")
  no_bars(formula)
  if (!is.null(nominal)) no_bars(nominal, "nominal")
  des <- formula_design(fr, formula, nominal, "cumlogit", "none")
  resp <- formula_response(des, ml = TRUE)
  des$categories <- resp$labels
  des$y_codes <- resp$y
  # The fit's own covariance is the observed information's inverse: the
  # expected information's pass would go unused.
  res <- fit_cumlogit(des$y, X = des$X, V = des$V, ..., expected = FALSE)
  ml_object(res, des, call, formula, nominal, vcov = res$inv_info_nr, loglik = res$loglik)
}

#' @rdname morvex_clm
#' @export
morvex_glm <- function(formula, data, subset, na.action, ...) {
  call <- match.call()
  fr <- formula_frame(call, parent.frame(), formula, NULL, "poisson")
  no_bars(formula)
  des <- formula_design(fr, formula, NULL, "poisson", "none")
  check_counts(des$y, des$response)
  off <- if (is.null(des$offset)) 0 else des$offset
  res <- fit_poisson(des$y, X = des$X, offset = off, ...)
  # The fit leaves out sum(y * offset), which does not depend on the
  # coefficients; the log-likelihood of the model includes it.
  ml_object(res, des, call, formula, NULL, vcov = res$inv_info,
            loglik = res$loglik + sum(des$y * off))
}

no_bars <- function(formula, arg = "formula") {
  if (length(reformulas::findbars(formula)))
    arg_fail(arg, paste(
      "holds a random-effect term: the maximum-likelihood fits have none; use morvex_clmm() or",
      "morvex_glmm() for a mixed model"))
}

ml_object <- function(res, des, call, formula, nominal, vcov, loglik) {
  fit <- structure(list(call = call, formula = formula, nominal = nominal, model = des$model,
                        coefficients = res$coefficients, vcov = vcov, loglik = loglik,
                        iterations = res$iterations, code = res$code, message = res$message,
                        design = des), class = "morvex_mlfit")
  nm <- coef_labels(fit, names(fit$coefficients))
  names(fit$coefficients) <- nm
  dimnames(fit$vcov) <- list(nm, nm)
  fit
}
