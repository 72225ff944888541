# Posterior predictive tools of the formula fits: pointwise log-likelihood
# draws (and through them loo and WAIC), expected values and new responses
# per draw, simulate() and posterior predictive checks.

#' Pointwise log-likelihood draws of a formula fit
#'
#' The log-likelihood of every observation at every kept draw (after the
#' warm-up, chains one after the other as in \code{\link{summary.morvex_fit}}),
#' conditional on the random effects of the observation's cluster at that
#' draw (the draws of "b.sim"): for the Poisson model
#' \eqn{\log p(y_i | \mu_i)}{log dpois(y_i, mu_i)}, for the cumulative-logit
#' model the log-probability of the observed category. This is what
#' \code{\link{loo.morvex_fit}} and \code{\link{waic.morvex_fit}} take; the
#' sum over the observations is the log-likelihood of the model at that draw.
#'
#' \code{log_lik} is a generic of this package; when package rstantools is
#' installed the method is registered for its generic of the same name too,
#' so \code{rstantools::log_lik(fit)} gives the same.
#'
#' @param object a fit of \code{\link{morvex_clmm}} or \code{\link{morvex_glmm}}
#'   (with \code{store_b = TRUE} when it has random effects).
#' @param ... unused.
#' @return A matrix with one row per kept draw and one column per observation
#'   used by the fit, in the rows of its data (named after them), with
#'   attribute \code{chain}: the chain of every row.
#' @examples
#' d <- poisson_example[poisson_example$cluster <= 20, ]
#' fit <- morvex_glmm(y ~ x1 + x2 + offset(log(t)) + (1 | cluster), data = d,
#'                    niter = 200, chains = 2, seed = 1)
#' ll <- log_lik(fit)
#' dim(ll)
#' summary(rowSums(ll))   # the model's log-likelihood at each draw
#' @export
log_lik <- function(object, ...) UseMethod("log_lik")

#' @rdname log_lik
#' @rawNamespace S3method(rstantools::log_lik, morvex_fit)
#' @export
log_lik.morvex_fit <- function(object, ...) {
  des <- object$design
  nd <- fit_rows(object)
  lp <- linear_draws(object, nd, draw_extent(object))
  ll <- if (object$model == "poisson") poisson_loglik(des$y, lp$eta)
        else cumlogit_loglik(des$y_codes, lp$eta, lp$logits, lp$C)
  data_columns(object, t(ll), lp$chain)
}

# ---- the linear predictors per draw ----

# The design of the fit's own observations, in its sorted rows.
fit_rows <- function(object) {
  des <- object$design
  list(X = des$X, V = des$V, XRE = des$XRE, VRE = des$VRE, offset = des$offset,
       group = if (object$re != "none") as.character(des$group),
       terms = if (length(des$re_terms))
         lapply(des$re_terms, function(t) list(group = as.character(t$group), Z = t$Z)))
}

# Linear predictors of the rows of `nd` at every kept draw, at the random
# effects of the rows' clusters (all of them clusters of the fit). Poisson:
# `eta` (rows x draws, offset included). Cumulative logit: `eta` the common
# part (rows x draws) and `logits` a function of c = 0..C-1 and rows r giving
# the logit-specific part of logit c for those rows (logit-specific random
# effects included). `chain`: the chain of each draw.
linear_draws <- function(object, nd, ext) {
  th <- theta_draws(object, ext)
  theta <- th$theta
  chain <- th$chain
  n <- nrow(if (object$model == "cumlogit") nd$V else nd$X)
  S <- nrow(theta)
  lin <- function(M, cols) if (length(cols)) M %*% t(theta[, cols, drop = FALSE]) else matrix(0, n, S)
  extra <- if (object$re != "none") own_effects(object, nd, ext) else 0
  specific <- length(dim(extra)) == 3L
  if (object$model == "poisson") {
    eta <- lin(nd$X, seq_len(ncol(nd$X))) + extra
    if (!is.null(nd$offset)) eta <- eta + nd$offset
    return(list(eta = eta, chain = chain))
  }
  q <- ncol(nd$V)
  C <- length(object$design$categories) - 1L
  list(eta = lin(nd$X, C * q + seq_len(ncol(nd$X))) + if (specific) 0 else extra, C = C,
       chain = chain,
       logits = function(cc, r) {
         V <- nd$V[r, , drop = FALSE]
         out <- V %*% t(theta[, cc * q + seq_len(q), drop = FALSE])
         if (specific) out + extra[r, , cc + 1L] else out
       })
}

# Draws of the fixed coefficients (draws x coefficients, in the columns of
# the design), chains pooled, and the chain of each draw.
theta_draws <- function(object, ext) {
  draws <- fit_draws(object, ext)
  list(theta = do.call(rbind, lapply(draws, function(d) d[, fixed_columns(object), drop = FALSE])),
       chain = rep(attr(draws, "chains"), vapply(draws, nrow, 1L)))
}

# The random part of the linear predictors (rows x draws, or rows x draws x
# logits with logit-specific random effects) at the draws of the random
# effects of the rows' clusters ("b.sim").
own_effects <- function(object, nd, ext) {
  des <- object$design
  need_b_draws(object, "log_lik() or posterior_predict() at the clusters' own random effects")
  k <- match(nd$group, levels(des$group))
  out <- cluster_effects(b_draws(object, ext), nd$XRE, k, nlevels(des$group), nd$VRE,
                         length(des$categories) - 1L)
  # The further terms at their own levels' effects (the fit's own rows),
  # common to every logit.
  for (t in seq_along(nd$terms)) {
    tm <- des$re_terms[[t]]
    out <- out + as.vector(cluster_effects(b_draws(object, ext, sprintf("b_%d", t + 1L)),
                                           nd$terms[[t]]$Z, match(nd$terms[[t]]$group,
                                                                  levels(tm$group)),
                                           nlevels(tm$group)))
  }
  out
}

# ---- log-likelihoods ----

poisson_loglik <- function(y, eta) y * eta - exp(eta) - lgamma(y + 1)

# log P(Y = c) = log(F(eta_{c-1}) - F(eta_c)), F the logistic distribution
# function, eta_{-1} = Inf and eta_C = -Inf; in logs, so that categories far
# in a tail keep their precision. Rows are taken category by category.
cumlogit_loglik <- function(codes, common, logits, C) {
  ll <- matrix(0, nrow(common), ncol(common))
  for (cc in unique(codes)) {
    r <- which(codes == cc)
    upper <- if (cc == 0L) Inf else logits(cc - 1L, r) + common[r, , drop = FALSE]
    lower <- if (cc == C) -Inf else logits(cc, r) + common[r, , drop = FALSE]
    lu <- stats::plogis(upper, log.p = TRUE)
    ll[r, ] <- lu + log1mexp(stats::plogis(lower, log.p = TRUE) - lu)
  }
  ll
}

# log(1 - exp(x)) for x <= 0 (Maechler's two branches).
log1mexp <- function(x) {
  out <- log1p(-exp(x))
  near <- which(x > -log(2))
  out[near] <- log(-expm1(x[near]))
  out
}

# Draws x observations in the sorted rows of the fit to the rows of its data.
data_columns <- function(object, M, chain) {
  out <- M
  out[, object$design$ord] <- M
  dimnames(out) <- list(NULL, object$design$rows)
  attr(out, "chain") <- chain
  out
}

# ---- loo and WAIC ----

#' Leave-one-out cross-validation and WAIC of a formula fit
#'
#' Approximate leave-one-out cross-validation (Pareto-smoothed importance
#' sampling) and the widely applicable information criterion of package loo,
#' from the pointwise log-likelihood draws of \code{\link{log_lik}}
#' (conditional on the clusters' random effects: each observation is left
#' out of its own cluster). \code{loo()} passes the relative effective sample
#' sizes of the likelihood draws, computed chain by chain
#' (\code{loo::relative_eff}), so that its Pareto-k diagnostics and Monte
#' Carlo errors account for the autocorrelation of the chains. The results
#' are loo's objects: \code{loo::loo_compare()} compares Morvex fits with
#' each other and with other packages' fits of the same observations (their
#' attribute \code{"yhash"}, the hash of the response that brms and rstanarm
#' attach, is set as they set it, so that the comparison knows the same
#' observations; it needs package digest). \code{\link{anova.morvex_fit}}
#' tabulates such a comparison.
#'
#' The methods are registered when package loo is installed: call
#' \code{loo::loo(fit)}, \code{loo::waic(fit)} (or \code{loo(fit)} after
#' \code{library(loo)}).
#'
#' @param x a fit of \code{\link{morvex_clmm}} or \code{\link{morvex_glmm}}
#'   (with \code{store_b = TRUE} when it has random effects).
#' @param cores the number of cores loo uses.
#' @param ... further arguments of \code{loo::loo.matrix} or
#'   \code{loo::waic.matrix} (e.g. \code{save_psis}).
#' @return An object of class \code{"psis_loo"} (\code{loo}) or
#'   \code{"waic"} (\code{waic}) of package loo.
#' @examples
#' if (requireNamespace("loo", quietly = TRUE)) {
#'   d <- poisson_example[poisson_example$cluster <= 20, ]
#'   f1 <- morvex_glmm(y ~ x1 + offset(log(t)) + (1 | cluster), data = d,
#'                     niter = 200, chains = 2, seed = 1)
#'   f2 <- morvex_glmm(y ~ x1 + x2 + offset(log(t)) + (1 | cluster), data = d,
#'                     niter = 200, chains = 2, seed = 1)
#'   loo::loo_compare(loo::loo(f1), loo::loo(f2))
#'   loo::waic(f2)
#' }
#' @name loo.morvex_fit
#' @usage \method{loo}{morvex_fit}(x, ..., cores = getOption("mc.cores", 1))
#' @rawNamespace S3method(loo::loo, morvex_fit)
loo.morvex_fit <- function(x, ..., cores = getOption("mc.cores", 1)) {
  ll <- log_lik.morvex_fit(x)
  chain <- attr(ll, "chain")
  attr(ll, "chain") <- NULL
  # Chains are numbered 1.. as loo wants, whichever of the fit's have draws.
  r_eff <- loo::relative_eff(exp(ll), chain_id = match(chain, unique(chain)), cores = cores)
  with_yhash(x, loo::loo(ll, r_eff = r_eff, cores = cores, ...))
}

#' @rdname loo.morvex_fit
#' @usage \method{waic}{morvex_fit}(x, ...)
#' @rawNamespace S3method(loo::waic, morvex_fit)
waic.morvex_fit <- function(x, ...) {
  ll <- log_lik.morvex_fit(x)
  attr(ll, "chain") <- NULL
  with_yhash(x, loo::waic(ll, ...))
}

# ---- expected values and new responses ----

#' Posterior predictive draws of a formula fit
#'
#' \code{posterior_epred()} gives, at every kept draw, the expected value of
#' the response of each observation: the category probabilities of the
#' cumulative-logit model, the expected count (offset included) of the
#' Poisson model. \code{posterior_predict()} draws a new response from each.
#'
#' Observations of clusters of the fit are taken at their clusters' random
#' effects at that draw (needs \code{store_b = TRUE}). Observations of
#' clusters the fit has not seen (and every cluster with \code{random =
#' "new"}, or when \code{newdata} lacks the grouping variable, each row then
#' its own cluster) get new random effects: at every draw each such cluster
#' draws one vector of random effects from that draw's random-effect
#' distribution (normal, or the G-spline mixture), shared by its
#' observations, through the library's predictions for new clusters
#' (\code{\link{predict.morvex_mcmc}}); averaging over the draws integrates
#' the random effects out.
#'
#' \code{posterior_predict} and \code{posterior_epred} are generics of this
#' package; when package rstantools is installed the methods are registered
#' for its generics of these names too.
#'
#' @param object a fit of \code{\link{morvex_clmm}} or \code{\link{morvex_glmm}}.
#' @param newdata a data frame with the variables of the model (and the
#'   grouping variable for the clusters' own effects); by default the data of
#'   the fit.
#' @param random \code{"cluster"}: clusters of the fit at their own effects,
#'   other clusters new; \code{"new"}: every cluster new.
#' @param ndraws the number of kept draws to use, taken at random without
#'   replacement; \code{NULL} for all of them.
#' @param ... unused.
#' @return \code{posterior_epred}: Poisson model, a draws x observations
#'   matrix of expected counts; cumulative logit, a draws x observations x
#'   categories array of probabilities. \code{posterior_predict}: a draws x
#'   observations integer matrix of counts, or of category numbers 1, ...,
#'   K (the position of the category among the response's categories, in
#'   order). Observations are the rows of the data of the fit (those it used)
#'   or of \code{newdata}.
#' @seealso \code{\link{simulate.morvex_fit}}, \code{\link{pp_check.morvex_fit}}.
#' @examples
#' d <- cumlogit_example[cumlogit_example$cluster <= 30, ]
#' d$y <- factor(d$y, ordered = TRUE)
#' fit <- morvex_clmm(y ~ x1 + x2 + (1 | cluster), data = d, niter = 200,
#'                    chains = 2, seed = 1)
#' yrep <- posterior_predict(fit, ndraws = 100)
#' rbind(observed = prop.table(table(d$y)),
#'       replicated = prop.table(tabulate(yrep, nlevels(d$y))))
#' nd <- data.frame(x1 = 0, x2 = 1, cluster = c(1, 999))   # a known and a new cluster
#' apply(posterior_epred(fit, newdata = nd), c(2, 3), mean)
#' @export
posterior_predict <- function(object, ...) UseMethod("posterior_predict")

#' @rdname posterior_predict
#' @export
posterior_epred <- function(object, ...) UseMethod("posterior_epred")

#' @rdname posterior_predict
#' @rawNamespace S3method(rstantools::posterior_epred, morvex_fit)
#' @export
posterior_epred.morvex_fit <- function(object, newdata = NULL, random = c("cluster", "new"),
                                       ndraws = NULL, ...) {
  random <- match.arg(random)
  ext <- draw_extent(object)
  keep <- pick_draws(ndraws, sum(ext$n))
  vals <- draw_values(object, newdata, random, ext, keep)
  out <- if (length(dim(vals)) == 2L) t(vals) else aperm(vals, c(2L, 1L, 3L))
  rows <- if (is.null(newdata)) object$design$rows else rownames(newdata)
  out <- if (is.null(newdata)) from_sorted(object, out) else out
  dimnames(out) <- c(list(NULL, rows),
                     if (length(dim(out)) == 3L) list(object$design$categories))
  out
}

#' @rdname posterior_predict
#' @rawNamespace S3method(rstantools::posterior_predict, morvex_fit)
#' @export
posterior_predict.morvex_fit <- function(object, newdata = NULL, random = c("cluster", "new"),
                                         ndraws = NULL, ...) {
  random <- match.arg(random)
  draw_responses(object, posterior_epred.morvex_fit(object, newdata, random, ndraws))
}

# New responses from expected values: counts from draws x observations
# means, category numbers 1..K from draws x observations x K probabilities.
draw_responses <- function(object, ev) {
  if (object$model == "poisson")
    return(matrix(stats::rpois(length(ev), ev), nrow(ev), dimnames = dimnames(ev)))
  K <- dim(ev)[3L]
  u <- stats::runif(prod(dim(ev)[1:2]))
  cum <- 0
  y <- matrix(1L, dim(ev)[1L], dim(ev)[2L], dimnames = dimnames(ev)[1:2])
  for (k in seq_len(K - 1L)) {
    cum <- cum + ev[, , k]
    y <- y + (u > cum)
  }
  y
}

# Indices of the kept draws to use: all, or `ndraws` of the S at random.
pick_draws <- function(ndraws, S) {
  if (is.null(ndraws)) return(seq_len(S))
  ndraws <- check_count(ndraws, "ndraws", lower = 1L)
  if (ndraws > S) arg_fail("ndraws", sprintf("must be at most %.0f, the number of kept draws", S))
  sort(sample.int(S, ndraws))
}

# Observations x draws (x categories) from the sorted rows of the fit to the
# rows of its data, draws first.
from_sorted <- function(object, A) {
  ord <- object$design$ord
  out <- A
  if (length(dim(A)) == 2L) out[, ord] <- A else out[, ord, ] <- A
  out
}

# Expected values per draw (rows x draws, or rows x draws x categories) of
# the rows of newdata (NULL: the fit's sorted rows) at the draws `keep`:
# clusters of the fit at their own effects, the others as new clusters.
draw_values <- function(object, newdata, random, ext, keep) {
  if (length(object$design$re_terms)) {
    vals <- terms_predicted_draws(object, newdata, if (random == "new") "integrate" else "cluster",
                                  allow_new = TRUE)
    return(if (length(dim(vals)) == 2L) vals[, keep, drop = FALSE] else vals[, keep, , drop = FALSE])
  }
  with_re <- object$re != "none"
  nd <- if (is.null(newdata)) fit_rows(object) else new_design(object, newdata, with_re)
  n <- nrow(if (object$model == "cumlogit") nd$V else nd$X)
  K <- length(object$design$categories)
  known <- if (!with_re) rep(TRUE, n) else if (random == "new" || is.null(nd$group)) rep(FALSE, n)
           else nd$group %in% levels(object$design$group)
  vals <- array(0, c(n, length(keep), if (object$model == "cumlogit") K))
  put <- function(vals, r, part) {
    if (length(dim(vals)) == 2L) vals[r, ] <- part else vals[r, , ] <- part
    vals
  }
  if (any(known)) vals <- put(vals, which(known), own_values(object, rows_of(nd, which(known)), ext, keep))
  if (any(!known)) vals <- put(vals, which(!known), new_values(object, rows_of(nd, which(!known)), ext, keep))
  vals
}

rows_of <- function(nd, r) {
  lapply(nd, function(v) if (is.matrix(v)) v[r, , drop = FALSE] else if (!is.null(v)) v[r])
}

# Values at the clusters' own random effects (or without random effects).
own_values <- function(object, nd, ext, keep) {
  th <- theta_draws(object, ext)
  S <- nrow(th$theta)
  extra <- if (object$re != "none") {
    e <- own_effects(object, nd, ext)
    if (length(dim(e)) == 3L) e[, keep, , drop = FALSE] else e[, keep, drop = FALSE]
  }
  model_values(object$model, th$theta[keep, , drop = FALSE], nd$X, nd$V,
               length(object$design$categories) - 1L, extra, nd$offset)
}

# Values with new random effects, one vector per cluster and draw, through
# the library's predictions for new clusters; rows without a cluster are
# clusters of their own.
new_values <- function(object, nd, ext, keep) {
  n <- nrow(if (object$model == "cumlogit") nd$V else nd$X)
  g <- if (is.null(nd$group)) as.character(seq_len(n)) else nd$group
  # the library takes each cluster's rows together
  o <- order(match(g, unique(g)))
  nd <- rows_of(nd, o)
  used <- ext[ext$n > 0, , drop = FALSE]
  D <- do.call(rbind, lapply(seq_len(nrow(used)), function(i) {
    predict.morvex_mcmc(object$chains[[used$chain[i]]], X = nd$X, V = nd$V, XRE = nd$XRE,
                        VRE = nd$VRE, offset = nd$offset, cluster = g[o], skip = used$skip[i],
                        probs = numeric(0), draws = TRUE, rows = used$skip[i] + used$n[i])$draws
  }))[keep, , drop = FALSE]
  vals <- if (object$model == "poisson") t(D) else
    aperm(array(D, c(nrow(D), length(object$design$categories), n)), c(3L, 1L, 2L))
  back <- order(o)
  if (length(dim(vals)) == 2L) vals[back, , drop = FALSE] else vals[back, , , drop = FALSE]
}

# ---- simulate() and posterior predictive checks ----

#' Simulate responses from a formula fit
#'
#' \code{nsim} sets of new responses, each from one kept draw taken at
#' random (without replacement when there are enough draws), drawn as
#' \code{\link{posterior_predict}} draws them: clusters of the fit at their
#' own random effects, new clusters with new ones.
#'
#' @param object a fit of \code{\link{morvex_clmm}} or \code{\link{morvex_glmm}}.
#' @param nsim the number of response sets.
#' @param seed \code{NULL} or an integer for \code{set.seed()} (the
#'   session's generator is restored afterwards), as in \code{stats::simulate}.
#' @param newdata,random as for \code{\link{posterior_predict}}.
#' @param ... unused.
#' @return A data frame with one column per set (\code{sim_1}, ...) and one
#'   row per observation, with attribute \code{"seed"} as
#'   \code{stats::simulate} gives it. Ordinal responses given as a factor
#'   come as factors of its levels, those given as codes 0..C as codes.
#' @examples
#' d <- poisson_example[poisson_example$cluster <= 20, ]
#' fit <- morvex_glmm(y ~ x1 + x2 + offset(log(t)) + (1 | cluster), data = d,
#'                    niter = 200, chains = 2, seed = 1)
#' s <- simulate(fit, nsim = 3, seed = 42)
#' head(s)
#' @importFrom stats simulate
#' @export
simulate.morvex_fit <- function(object, nsim = 1, seed = NULL, newdata = NULL,
                                random = c("cluster", "new"), ...) {
  random <- match.arg(random)
  nsim <- check_count(nsim, "nsim", lower = 1L)
  # as stats::simulate.lm: the seed is used and the session's stream restored
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    rng_state <- get(".Random.seed", envir = globalenv())
  } else {
    saved <- get(".Random.seed", envir = globalenv())
    on.exit(assign(".Random.seed", saved, envir = globalenv()))
    set.seed(seed)
    rng_state <- structure(seed, kind = as.list(RNGkind()))
  }
  S <- sum(draw_extent(object)$n)
  keep <- sample.int(S, nsim, replace = nsim > S)
  ev <- draw_values(object, newdata, random, draw_extent(object, warn = FALSE), unique(keep))
  ev <- if (length(dim(ev)) == 2L) ev[, match(keep, unique(keep)), drop = FALSE]
        else ev[, match(keep, unique(keep)), , drop = FALSE]
  ev <- if (length(dim(ev)) == 2L) t(ev) else aperm(ev, c(2L, 1L, 3L))
  if (is.null(newdata)) ev <- from_sorted(object, ev)
  y <- draw_responses(object, ev)
  sims <- lapply(seq_len(nsim), function(j) response_values(object, y[j, ]))
  out <- as.data.frame(stats::setNames(sims, paste0("sim_", seq_len(nsim))))
  rownames(out) <- if (is.null(newdata)) object$design$rows else rownames(newdata)
  attr(out, "seed") <- rng_state
  out
}

# Category numbers 1..K in the coding of the response (counts stay).
response_values <- function(object, y) {
  des <- object$design
  if (object$model == "poisson") return(y)
  if (is.factor(des$y)) factor(des$categories[y], levels = des$categories, ordered = is.ordered(des$y))
  else y - 1L
}

#' Posterior predictive checks of a formula fit
#'
#' Compares the observed responses with responses replicated by
#' \code{\link{posterior_predict}} through a plot of package bayesplot: by
#' default \code{bayesplot::ppc_bars} (the observed count of each category
#' or count against the replicated ones), or any \code{bayesplot::ppc_*}
#' function that takes \code{y} and \code{yrep} (\code{type = "ecdf_overlay"}
#' for \code{ppc_ecdf_overlay}, ...). Ordinal responses enter as category
#' numbers 1, ..., K. The method is registered when bayesplot is installed:
#' call \code{bayesplot::pp_check(fit)}.
#'
#' @param object a fit of \code{\link{morvex_clmm}} or \code{\link{morvex_glmm}}.
#' @param type the name of the bayesplot function without \code{"ppc_"}.
#' @param ndraws the number of kept draws replicated, at random; \code{NULL}
#'   for all.
#' @param ... further arguments of the bayesplot function.
#' @return The plot (a ggplot object).
#' @examples
#' if (requireNamespace("bayesplot", quietly = TRUE)) {
#'   d <- poisson_example[poisson_example$cluster <= 20, ]
#'   fit <- morvex_glmm(y ~ x1 + x2 + offset(log(t)) + (1 | cluster), data = d,
#'                      niter = 200, chains = 2, seed = 1)
#'   bayesplot::pp_check(fit, ndraws = 100)
#' }
#' @name pp_check.morvex_fit
#' @usage \method{pp_check}{morvex_fit}(object, type = "bars", ndraws = NULL, ...)
#' @rawNamespace S3method(bayesplot::pp_check, morvex_fit)
pp_check.morvex_fit <- function(object, type = "bars", ndraws = NULL, ...) {
  if (!is.character(type) || length(type) != 1L || is.na(type))
    arg_fail("type", "must be the name of a bayesplot function without \"ppc_\", e.g. \"bars\"")
  fun <- get0(paste0("ppc_", type), envir = asNamespace("bayesplot"), mode = "function")
  if (is.null(fun))
    arg_fail("type", sprintf("names no function ppc_%s of package bayesplot", type))
  yrep <- posterior_predict.morvex_fit(object, ndraws = ndraws)
  fun(observed_values(object), unname(yrep), ...)
}

# The observed responses in the rows of the data: counts, or category
# numbers 1..K.
observed_values <- function(object) {
  des <- object$design
  y <- if (object$model == "poisson") des$y else des$y_codes + 1L
  out <- y
  out[des$ord] <- y
  as.vector(out)
}
