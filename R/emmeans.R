# Support of package emmeans for the formula fits: for the fits by MCMC the
# reference grid is built from the posterior draws of the fixed coefficients
# (post.beta), so emmeans summarises draws as it does for other Bayesian
# fits; for the maximum-likelihood fits from the estimates and their
# covariance, as emmeans does for glm and ordinal::clm. The methods are
# registered when emmeans is loaded (delayed S3 registration): morvex does
# not need emmeans installed.

#' Estimated marginal means (package emmeans) of a formula fit
#'
#' Fits of \code{\link{morvex_clmm}} and \code{\link{morvex_glmm}} work with
#' \code{emmeans::emmeans()}, \code{emmeans::ref_grid()} and the functions
#' built on them (\code{pairs()}, \code{contrast()}, \code{emtrends()}, ...)
#' when package emmeans is installed. The reference grid carries the posterior
#' draws of the fixed coefficients after the warm-up, pooled over the chains:
#' the estimates and intervals that emmeans gives are summaries of these draws
#' (emmeans gives the posterior median and a highest-posterior-density
#' interval), and \code{coda::as.mcmc()} of an \code{emmGrid} gives the draws
#' of every mean or contrast, one chain per chain of the fit.
#'
#' The maximum-likelihood fits of \code{\link{morvex_clm}} and
#' \code{\link{morvex_glm}} give a frequentist grid from their estimates
#' and covariance matrix (\code{coef()}, \code{vcov()}), with the standard
#' errors and asymptotic (z) intervals that emmeans gives for \code{glm}
#' and \code{ordinal::clm} fits (delta-method standard errors on the
#' probability scales); what follows holds for them alike, with estimates in
#' place of summaries of draws.
#'
#' Random effects are at their mean, as emmeans does for \code{lme4::glmer}
#' and \code{ordinal::clmm}: zero for normal random effects; with
#' \code{hier_center = TRUE} the sampled mean of the random effects
#' (\code{"mean[x|g]"}) enters with the random-effect design of the grid; for
#' G-spline random effects the coefficient that the mixture mean shifts is
#' taken at its adjusted location (\code{"adj:"} in the summary). The data of
#' the fit are found again from the call, as emmeans does for most models: the
#' data frame must still exist, unchanged, where the fit was made.
#'
#' \strong{Poisson model.} The means are on the scale of the linear predictor
#' (the log of the expected count); \code{type = "response"} gives rates (the
#' grid's back-transformed draws: the posterior median of the rate and its
#' interval). An \code{offset()} of the formula is taken at the mean of its
#' values in the data (\code{offset(log(t))} at \code{mean(log(t))}), as
#' emmeans does for \code{glm}; the argument
#' \code{offset} of \code{ref_grid()} and \code{emmeans()} sets it instead
#' (\code{offset = 0} for the rate per unit of exposure).
#'
#' \strong{Cumulative-logit model.} The argument \code{mode} of
#' \code{emmeans()} chooses what is estimated, as for \code{ordinal::clm}:
#' \describe{
#'   \item{\code{"latent"}}{(the default) the common linear predictor
#'     \eqn{\beta' x} plus the mean of the intercepts over the thresholds
#'     (with \code{nominal} effects, at the grid's average of their
#'     covariates). It agrees with the latent scale of \code{ordinal::clm}
#'     (whose thresholds are minus morvex's intercepts): its contrasts are
#'     those of the common effects.}
#'   \item{\code{"linear.predictor"}}{the linear predictor of every
#'     threshold, \eqn{\mathrm{logit}\, P(Y > c)}, with a factor
#'     \code{cut} whose levels are \code{"Y>c"} for the categories \code{c}
#'     but the highest. Note the direction: \code{ordinal::clm} gives
#'     \eqn{\mathrm{logit}\, P(Y \le c)}, minus this. \code{type =
#'     "response"} gives \eqn{P(Y > c)}.}
#'   \item{\code{"exc.prob"}, \code{"cum.prob"}}{\eqn{P(Y > c)} and
#'     \eqn{P(Y \le c)} for every \code{cut} (levels \code{"Y<=c"} for
#'     \code{"cum.prob"}).}
#'   \item{\code{"prob"}}{the probability of every category, in a factor
#'     named after the response.}
#'   \item{\code{"mean.class"}}{the mean category, the categories numbered
#'     1, 2, ... (as emmeans does for \code{ordinal::clm}).}
#' }
#' The argument \code{rescale = c(a, b)} (default \code{c(0, 1)}) of the
#' latent mode gives \eqn{a + b z}{a + b * z} for the latent value
#' \eqn{z}, as for \code{ordinal::clm}: \code{b} scales the contrasts too. The mode
#' \code{"scale"} of \code{ordinal::clm} belongs to models with a scale
#' formula, which morvex does not fit: it is not offered.
#'
#' @name morvex_emmeans
#' @rawNamespace S3method(emmeans::recover_data, morvex_fit)
#' @rawNamespace S3method(emmeans::emm_basis, morvex_fit)
#' @rawNamespace S3method(emmeans::recover_data, morvex_mlfit)
#' @rawNamespace S3method(emmeans::emm_basis, morvex_mlfit)
#' @examples
#' if (requireNamespace("emmeans", quietly = TRUE)) {
#'   d <- poisson_example[poisson_example$cluster <= 30, ]
#'   d$g <- cut(d$x1, 3, labels = c("low", "mid", "high"))
#'   fit <- morvex_glmm(y ~ g + x2 + offset(log(t)) + (1 | cluster), data = d,
#'                      niter = 400, seed = 1)
#'   em <- emmeans::emmeans(fit, ~ g)
#'   pairs(em)
#'   summary(em, type = "response")
#' }
NULL

#' @rdname morvex_emmeans
#' @usage NULL
recover_data.morvex_fit <- function(object, ...) emm_recover(object, ...)

#' @rdname morvex_emmeans
#' @usage NULL
emm_basis.morvex_fit <- function(object, trms, xlev, grid, mode = c(
  "latent", "linear.predictor", "cum.prob", "exc.prob", "prob", "mean.class"),
  rescale = c(0, 1), ...) {
  basis <- emm_grid_basis(object, grid, match.arg(mode), rescale)
  samp <- basis$shift(emm_draws(object))
  X <- basis$X
  colnames(X) <- colnames(samp)
  list(X = X, bhat = colMeans(samp), nbasis = matrix(NA), V = stats::cov(samp),
       dffun = function(k, dfargs) Inf, dfargs = list(), misc = basis$misc, post.beta = samp)
}

#' @rdname morvex_emmeans
#' @usage NULL
recover_data.morvex_mlfit <- function(object, ...) emm_recover(object, ...)

# The data of the fit, found again from its call. The offsets go along in
# the rows of the data (as the model frame gives them to emmeans for glm),
# so that the grid takes their mean.
emm_recover <- function(object, ...) {
  des <- object$design
  if (is.null(des$offset))
    return(emmeans::recover_data(object$call, emm_terms(object), des$na.action, ...))
  off <- double(des$n)
  off[des$ord] <- des$offset
  emmeans::recover_data(object$call, emm_terms(object), des$na.action,
                        frame = data.frame(`(offset)` = off, check.names = FALSE), ...)
}

#' @rdname morvex_emmeans
#' @usage NULL
emm_basis.morvex_mlfit <- function(object, trms, xlev, grid, mode = c(
  "latent", "linear.predictor", "cum.prob", "exc.prob", "prob", "mean.class"),
  rescale = c(0, 1), ...) {
  basis <- emm_grid_basis(object, grid, match.arg(mode), rescale)
  bhat <- drop(basis$shift(matrix(object$coefficients, 1L,
                                  dimnames = list(NULL, names(object$coefficients)))))
  X <- basis$X
  colnames(X) <- names(bhat)
  list(X = X, bhat = bhat, nbasis = matrix(NA), V = object$vcov,
       dffun = function(k, dfargs) Inf, dfargs = list(), misc = basis$misc)
}

# The rows of the grid in the coefficients of the fit (`X`), emmeans' `misc`,
# and `shift`, which turns draws or estimates of the coefficients (one row
# each) into those the rows take.
emm_grid_basis <- function(object, grid, mode, rescale) {
  nd <- new_design(object, grid, with_re = emm_re_mean(object))
  basis <- if (object$model == "poisson") emm_poisson(nd)
           else emm_cumlogit(object, nd, mode, check_rescale(rescale))
  if (emm_re_mean(object)) {
    # The random effects' mean enters as a coefficient of their design, in
    # every row (every threshold) alike.
    basis$X <- cbind(basis$X, nd$XRE[rep(seq_len(nrow(nd$XRE)), length.out = nrow(basis$X)), ,
                                     drop = FALSE])
  }
  if (!is.null(basis$scale)) basis$X <- basis$scale * basis$X
  if (is.null(basis$shift)) basis$shift <- identity
  basis
}

check_rescale <- function(rescale) {
  if (!is.numeric(rescale) || length(rescale) != 2L || !all(is.finite(rescale)) ||
      rescale[2L] == 0)
    arg_fail("rescale", paste("must be two finite numbers c(a, b), b not 0: the latent mode",
                              "gives a + b * (the latent scale)"))
  as.double(rescale)
}

# Does the sampled mean of the random effects enter the linear predictor
# (hierarchical centring)?
emm_re_mean <- function(object) isTRUE(object$re != "none") && isTRUE(object$args$hier_center)

# The terms whose variables make the grid: the fixed effects, the nominal
# ones and, when the random effects' mean enters, their design's.
emm_terms <- function(object) {
  tt <- object$design$terms
  extra <- c(if (!is.null(tt$nominal)) all.vars(tt$nominal),
             if (emm_re_mean(object)) all.vars(tt$re))
  extra <- setdiff(extra, all.vars(tt$fixed))
  if (!length(extra)) return(tt$fixed)
  stats::terms(stats::update(tt$fixed, stats::reformulate(c(".", extra))))
}

# Pooled draws of the coefficients of the grid, with the number of chains
# for coda::as.mcmc(): the fixed coefficients (at their adjusted location
# under G-spline random effects) and the random effects' mean when it enters.
emm_draws <- function(object) {
  draws <- fit_draws(object)
  cols <- fixed_columns(object)
  lab <- re_labels(object)
  if (emm_re_mean(object)) {
    if (!all(lab$mean %in% colnames(draws[[1L]])))
      stop(paste("the random effects' mean is held by a prior of type \"fixed\":",
                 "emmeans needs its draws"), call. = FALSE)
    cols <- c(cols, lab$mean)
  }
  samp <- do.call(rbind, lapply(draws, function(d) {
    adj <- grep("^adj:", colnames(d), value = TRUE)
    d[, sub("^adj:", "", adj)] <- d[, adj]
    d[, cols, drop = FALSE]
  }))
  attr(samp, "n.chains") <- length(draws)
  samp
}

emm_poisson <- function(nd) list(X = nd$X, misc = list(tran = "log", inv.lbl = "rate"))

# The rows of the cumulative-logit grid. The coefficients come in blocks of
# the columns of V, one block per threshold, then the common ones.
emm_cumlogit <- function(object, nd, mode, rescale = c(0, 1)) {
  cats <- object$design$categories
  C <- length(cats) - 1L
  V <- nd$V
  if (mode == "latent") {
    J <- matrix(1, nrow(nd$X), 1L)
    thr <- kronecker(J, matrix(rep(colMeans(V), C) / C, 1L))
    # a + b * latent: b scales every row (`scale`); a enters through the
    # intercepts, whose mean every row takes once
    icpt <- which(colnames(V) == "(Intercept)") + (seq_len(C) - 1L) * ncol(V)
    shift <- function(B) {
      B[, icpt] <- B[, icpt] + rescale[1L] / rescale[2L]
      B
    }
    return(list(X = cbind(thr, nd$X), misc = list(), scale = rescale[2L], shift = shift))
  }
  misc <- list(ylevs = list(cut = sprintf("Y>%s", cats[-(C + 1L)])), tran = "logit",
               inv.lbl = "exc.prob")
  if (mode != "linear.predictor")
    misc <- c(misc, list(mode = mode, respName = object$design$response, categories = cats,
                         postGridHook = emm_ordinal_hook))
  list(X = cbind(kronecker(diag(C), V), kronecker(matrix(1, C, 1L), nd$X)), misc = misc)
}

# The modes on the probability scale, from the grid of P(Y > c) per
# threshold (emmeans calls the hook after building the grid).
emm_ordinal_hook <- function(object, ...) {
  mode <- object@misc$mode
  resp <- object@misc$respName
  cats <- object@misc$categories
  object@misc$postGridHook <- object@misc$mode <- object@misc$respName <- NULL
  object@misc$categories <- NULL
  rg <- emmeans::regrid(object, transform = "response")
  rg@misc$estName <- "exc.prob"
  if (mode == "exc.prob") return(rg)
  if (mode == "cum.prob") {
    rg@bhat <- 1 - rg@bhat
    rg@post.beta <- 1 - rg@post.beta
    rg@misc$estName <- "cum.prob"
    return(relabel_cuts(rg, sprintf("Y<=%s", cats[-length(cats)])))
  }
  C <- length(cats) - 1L
  # P(Y = c) = P(Y > c - 1) - P(Y > c), with P(Y > c) = 1 below the lowest
  # category and 0 at the highest: rows are estimates, columns thresholds.
  prob <- rbind(0, diag(C)) - rbind(diag(C), 0)
  lin <- switch(mode,
    prob = list(coef = prob, const = c(1, numeric(C)), labels = cats),
    # sum over k of k P(Y = k) = 1 + sum over c of P(Y > c)
    mean.class = list(coef = matrix(1, 1L, C), const = 1, labels = "mean.class"))
  out <- emm_linear_grid(rg, lin)
  if (mode == "prob") {
    names(out@levels)[names(out@levels) == "contrast"] <- resp
    names(out@grid)[names(out@grid) == "contrast"] <- resp
    out@roles$multresp <- resp
  } else {
    out@levels$contrast <- out@grid$contrast <- NULL
    out@roles$multresp <- NULL
    out <- emmeans::force_regular(out)
  }
  out@misc$estName <- mode
  out
}

# The thresholds' factor with the labels of P(Y <= c).
relabel_cuts <- function(rg, labels) {
  k <- match(as.character(rg@grid$cut), rg@levels$cut)
  rg@levels$cut <- labels
  rg@grid$cut <- factor(labels[k], levels = labels)
  rg
}

# A grid of linear functions `lin$coef %*% p + lin$const` of the values p
# of the thresholds, per combination of the other factors; the constant is
# the grid's offset, which emmeans adds to the estimates and the draws.
emm_linear_grid <- function(rg, lin) {
  byv <- setdiff(names(rg@levels), "cut")
  method <- function(levs, ...) {
    out <- as.data.frame(t(lin$coef))
    names(out) <- lin$labels
    out
  }
  out <- emmeans::contrast(rg, method = method, by = if (length(byv)) byv)
  out@grid$.offset. <- lin$const[match(as.character(out@grid$contrast), lin$labels)]
  misc <- out@misc
  misc$is.new.rg <- TRUE
  misc$infer <- c(FALSE, FALSE)
  misc$pri.vars <- misc$by.vars <- misc$con.coef <- misc$orig.grid <- NULL
  out@misc <- misc
  out@roles <- rg@roles
  out
}
