# Accessors of the formula fits by MCMC in the conventions of lme4: fixed
# effects, random effects, their standard deviations and correlations,
# posterior intervals, the model frame, residuals and the draws as a table.
# All read the draws after the warm-up through fit_draws()/draw_extent(), so
# an unfinished fit gives what it completed.

#' @importFrom nlme fixef
#' @importFrom stats confint model.frame residuals sigma terms
#' @export
nlme::fixef

#' @importFrom nlme ranef
#' @export
nlme::ranef

#' @importFrom nlme VarCorr
#' @export
nlme::VarCorr

#' Fixed effects of a formula fit by MCMC
#'
#' The posterior means of the fixed coefficients, pooled over the chains
#' after the warm-up: the same as \code{coef()}. The generic is that of nlme,
#' which lme4 uses too, so \code{fixef(fit)} and \code{lme4::fixef(fit)} both
#' give these. For the cumulative-logit model the intercepts
#' \code{(Intercept)[y>"c"]} are minus the thresholds of \code{ordinal::clmm}
#' (see \code{\link{morvex_clmm}}). With \code{hier_center = TRUE} the means
#' of the random effects are not fixed coefficients: they are in
#' \code{summary()} and \code{as.data.frame()} as \code{"mean[x|g]"}.
#'
#' @param object a fit of \code{\link{morvex_clmm}} or \code{\link{morvex_glmm}}.
#' @param ... unused.
#' @return A named vector.
#' @examples
#' d <- poisson_example[poisson_example$cluster <= 20, ]
#' fit <- suppressWarnings(morvex_glmm(y ~ x1 + (1 | cluster), data = d,
#'                                     niter = 100, seed = 1))
#' fixef(fit)
#' @method fixef morvex_fit
#' @export
fixef.morvex_fit <- function(object, ...) coef(object)

# ---- random effects ----

# The cluster's random effects of the kept draws, chains stacked in order:
# one row per draw, columns level by level ("b.sim" order).
re_draws <- function(object, ext = draw_extent(object)) {
  need_re(object, "ranef() gives the random effects")
  need_b_draws(object, "ranef(draws = TRUE)")
  b_draws(object, ext)
}

# Posterior means and SDs of the random effects ("b.sim" order): from the
# draws, or from the chains' running summaries when the fit has no draws.
re_moments <- function(object) {
  need_re(object, "ranef() gives the random effects")
  if (!isTRUE(object$store_b) && !is.null(object$args$b_summary_from))
    return(b_summary(object))
  re_moments_of(re_draws(object))
}

re_moments_of <- function(b) list(mean = colMeans(b), sd = apply(b, 2L, stats::sd), b = b)

need_re <- function(object, what) {
  if (identical(object$re, "none"))
    stop(sprintf("%s: the model has none; fit with a random-effect term such as (1 | g)", what),
         call. = FALSE)
}

#' Random effects of a formula fit by MCMC
#'
#' Posterior means (\code{condval}) and standard deviations (\code{condsd})
#' of every cluster's random effects, pooled over the chains after the
#' warm-up, from the draws in "b.sim", or for a fit without them (see
#' \code{store_b} of \code{\link{morvex_clmm}}) from the chains' running
#' summaries "b_summary.sim" (which an unfinished fit does not cut to the
#' chains' common length, as it cuts the draws). They are the effects \eqn{b_k} of the model as it is
#' written: with \code{hier_center = TRUE} they include their mean
#' (\code{"mean[x|g]"}), and under G-spline random effects they are centred
#' at the mean of the mixture, not at 0.
#'
#' The result is a data frame in the layout of lme4's
#' \code{as.data.frame(ranef(.))}, ready to plot, which prints, as lme4's
#' \code{ranef()} does, as one table of posterior means per grouping factor
#' (a row per level, a column per random effect).
#'
#' @param object a fit of \code{\link{morvex_clmm}} or \code{\link{morvex_glmm}}.
#' @param draws also give the draws, as attribute \code{"draws"}: a matrix
#'   with one row per kept draw (the chains one after the other) and one
#'   column per level and random effect (\code{"level:term"}, as in "b.sim");
#'   needs "b.sim" of every iteration.
#' @param ... unused.
#' @return A data frame of class \code{"morvex_ranef"} with columns
#'   \code{grpvar} (the grouping factor), \code{term} (the random effect, a
#'   factor), \code{grp} (the level, a factor), \code{condval} and
#'   \code{condsd}; \code{as.data.frame()} gives the plain data frame.
#' @examples
#' d <- poisson_example[poisson_example$cluster <= 20, ]
#' fit <- suppressWarnings(morvex_glmm(y ~ x1 + (1 | cluster), data = d,
#'                                     niter = 100, seed = 1))
#' re <- ranef(fit)
#' re
#' head(as.data.frame(re))
#' @method ranef morvex_fit
#' @export
ranef.morvex_fit <- function(object, draws = FALSE, ...) {
  draws <- check_flag(draws, "draws")
  des <- object$design
  mo <- if (draws) re_moments_of(re_draws(object)) else re_moments(object)
  parts <- list(ranef_part(mo, des$group_name, re_terms(object), levels(des$group)))
  ext <- draw_extent(object, warn = FALSE)
  for (t in seq_along(des$re_terms)) {
    need_b_draws(object, "ranef() of a further random-effect term")
    tm <- des$re_terms[[t]]
    parts[[t + 1L]] <- ranef_part(re_moments_of(b_draws(object, ext, sprintf("b_%d", t + 1L))),
                                  tm$name, colnames(tm$Z), levels(tm$group))
  }
  out <- do.call(rbind, lapply(parts, `[[`, "table"))
  rownames(out) <- NULL
  if (draws) attr(out, "draws") <- if (length(parts) == 1L) parts[[1L]]$draws
    else stats::setNames(lapply(parts, `[[`, "draws"), c(des$group_name,
                                                          vapply(des$re_terms, `[[`, "", "name")))
  structure(out, class = c("morvex_ranef", "data.frame"))
}

# One grouping factor's rows of ranef() from the moments mo (means, SDs and
# possibly the draws b, level by level as "b.sim"), term by term as lme4
# lays the table out.
ranef_part <- function(mo, group, terms, lev) {
  col <- as.vector(t(matrix(seq_along(mo$mean), length(terms))))
  tab <- data.frame(grpvar = group, term = factor(rep(terms, each = length(lev)), terms),
                    grp = factor(rep(lev, length(terms)), lev), condval = unname(mo$mean[col]),
                    condsd = unname(mo$sd[col]), stringsAsFactors = FALSE)
  b <- mo$b
  if (!is.null(b)) colnames(b) <- paste(rep(lev, each = length(terms)), terms, sep = ":")
  list(table = tab, draws = b)
}

#' @export
as.data.frame.morvex_ranef <- function(x, ...) {
  attr(x, "draws") <- NULL
  class(x) <- "data.frame"
  x
}

#' @export
print.morvex_ranef <- function(x, ...) {
  df <- as.data.frame(x)
  for (g in unique(df$grpvar)) {
    part <- droplevels(df[df$grpvar == g, , drop = FALSE])
    wide <- stats::setNames(as.data.frame(lapply(split(part$condval, part$term), identity),
                                          check.names = FALSE), levels(part$term))
    rownames(wide) <- levels(part$grp)
    cat(sprintf("$%s\n", g))
    print(wide, ...)
    cat("\n")
  }
  cat(sprintf("with posterior standard deviations for %s\n",
              paste0("\"", unique(df$grpvar), "\"", collapse = ", ")))
  invisible(x)
}

# ---- standard deviations and correlations ----

# Parameters of the summary that the prior holds at a value: those
# held_parameters() lists and, for normal random effects under a
# "sduniform" prior (diagonal inverse variance), the correlations at 0.
prior_held <- function(object) {
  unique(c(held_parameters(object), re_labels(object)$fixed))
}

#' Standard deviations and correlations of the random effects
#'
#' Posterior means and central posterior intervals of the standard
#' deviations of the random effects and of their correlations, pooled over
#' the chains after the warm-up (the rows \code{"sd[x|g]"} and
#' \code{"cor[x1,x2|g]"} of \code{summary()}; under G-spline random effects
#' the moments the mixture implies). The print is laid out as lme4's
#' (Groups, Name, Std.Dev., Corr) with the interval of each standard
#' deviation; the families have no residual standard deviation, so there is
#' no residual row (and no \code{sigma()}).
#'
#' Parameters the prior fixes are not reported as estimates: under the
#' \code{"sduniform"} prior of normal random effects (the default) the
#' inverse covariance matrix is diagonal, so the correlations are 0 by
#' construction; under \code{prior_re_invvar = list(type = "fixed")} the
#' standard deviations and correlations are those given. They are printed as
#' "(fixed)" with the value, and are marked \code{fixed = TRUE}, without
#' interval, in \code{as.data.frame()}.
#'
#' @param x a fit of \code{\link{morvex_clmm}} or \code{\link{morvex_glmm}}
#'   (for the methods: the result of \code{VarCorr()}).
#' @param sigma unused (the generic's argument).
#' @param level probability of the central posterior intervals.
#' @param digits significant digits printed.
#' @param row.names,optional unused.
#' @param ... unused.
#' @return An object of class \code{"morvex_VarCorr"}: a list with
#'   \code{table}, a data frame with one row per parameter (columns
#'   \code{grp}, \code{var1}, \code{var2} (\code{NA} for a standard
#'   deviation), \code{sdcor} (posterior mean), \code{lower}, \code{upper},
#'   \code{fixed}), \code{level} and \code{prior} (the type of
#'   \code{prior_re_invvar}). \code{as.data.frame()} gives the table.
#' @examples
#' d <- poisson_example[poisson_example$cluster <= 20, ]
#' fit <- suppressWarnings(morvex_glmm(y ~ x1 + (1 + x1 | cluster), data = d,
#'                                     niter = 100, seed = 1))
#' VarCorr(fit)
#' as.data.frame(VarCorr(fit, level = 0.9))
#' @method VarCorr morvex_fit
#' @export
VarCorr.morvex_fit <- function(x, sigma = 1, level = 0.95, ...) {
  need_re(x, "VarCorr() describes the random effects")
  level <- check_level(level)
  lab <- re_labels(x)
  draws <- pooled_draws(x)
  tab <- varcorr_rows(draws, re_terms(x), x$design$group_name, lab$d, re_fixed_values(x), level)
  for (l in term_labels(x))
    tab <- rbind(tab, varcorr_rows(draws, colnames(x$design$re_terms[[match(l$name,
      vapply(x$design$re_terms, `[[`, "", "name"))]]$Z), l$name, l$d,
      stats::setNames(double(0), character(0)), level))
  structure(list(table = tab, level = level, re = x$re, prior = lab$prior), class = "morvex_VarCorr")
}

# The rows of VarCorr() of one grouping factor g with random effects nm:
# every moment, estimated or fixed by the prior (values fixed_vals), in
# lme4's order.
varcorr_rows <- function(draws, nm, g, d, fixed_vals, level) {
  pairs <- which(lower.tri(diag(d)), arr.ind = TRUE)
  pars <- c(sprintf("sd[%s|%s]", nm, g), sprintf("cor[%s,%s|%s]", nm[pairs[, 2L]], nm[pairs[, 1L]], g))
  est <- intersect(setdiff(pars, names(fixed_vals)), colnames(draws))
  a <- (1 - level) / 2
  q <- matrix(NA_real_, 2L, length(pars), dimnames = list(NULL, pars))
  q[, est] <- apply(draws[, est, drop = FALSE], 2L, stats::quantile, probs = c(a, 1 - a), names = FALSE)
  value <- stats::setNames(rep(NA_real_, length(pars)), pars)
  value[est] <- colMeans(draws[, est, drop = FALSE])
  value[names(fixed_vals)] <- fixed_vals
  # a correlation neither estimated nor given is 0 by the prior (uniform SDs)
  held <- pars %in% names(fixed_vals) | !pars %in% est
  value[!pars %in% est & !pars %in% names(fixed_vals)] <- 0
  data.frame(grp = g, var1 = c(nm, nm[pairs[, 2L]]), var2 = c(rep(NA, d), nm[pairs[, 1L]]),
             sdcor = value, lower = q[1L, ], upper = q[2L, ], fixed = held,
             row.names = pars, stringsAsFactors = FALSE)
}

check_level <- function(level) {
  level <- check_num(level, "level", len = 1L)
  if (level <= 0 || level >= 1) arg_fail("level", "must lie between 0 and 1")
  level
}

#' @rdname VarCorr.morvex_fit
#' @export
as.data.frame.morvex_VarCorr <- function(x, row.names = NULL, optional = FALSE, ...) x$table

#' @rdname VarCorr.morvex_fit
#' @export
print.morvex_VarCorr <- function(x, digits = max(3L, getOption("digits") - 2L), ...) {
  tab <- x$table
  groups <- unique(tab$grp)
  dmax <- max(vapply(groups, function(g) sum(tab$grp == g & is.na(tab$var2)), 1L))
  blocks <- lapply(groups, function(g) varcorr_block(tab[tab$grp == g, , drop = FALSE], x$level,
                                                      digits, dmax))
  out <- do.call(rbind, blocks)
  rownames(out) <- rep("", nrow(out))
  print(out, quote = FALSE, right = FALSE, ...)
  notes <- c(sprintf("posterior means, %g%% central posterior intervals of the standard deviations",
                     100 * x$level),
             if (x$re == "gspline") "moments of the random effects that the G-spline mixture implies",
             if (any(tab$fixed)) sprintf(
               "(fixed): held at this value by the \"%s\" prior, not estimated", x$prior))
  cat(paste0("  ", notes, "\n"), sep = "")
  invisible(x)
}

# The printed rows of one grouping factor, with dmax - 1 correlation columns.
varcorr_block <- function(tab, level, digits, dmax) {
  sds <- tab[is.na(tab$var2), , drop = FALSE]
  cors <- tab[!is.na(tab$var2), , drop = FALSE]
  d <- nrow(sds)
  num <- function(v) ifelse(is.na(v), "", format(v, digits = digits))
  held <- function(v, fixed) ifelse(fixed, paste(v, "(fixed)"), v)
  out <- cbind(Groups = c(sds$grp[1L], rep("", d - 1L)), Name = sds$var1,
               Std.Dev. = held(num(sds$sdcor), sds$fixed), num(sds$lower), num(sds$upper))
  colnames(out)[4:5] <- sprintf("%g%%", 100 * c(1 - level, 1 + level) / 2)
  if (dmax > 1L) {
    corr <- matrix("", d, dmax - 1L, dimnames = list(NULL, c("Corr", rep("", dmax - 2L))))
    if (d > 1L) {
      # lme4's lower triangle: the later random effect's row.
      at <- cbind(match(cors$var2, sds$var1), match(cors$var1, sds$var1))
      corr[at] <- held(formatC(cors$sdcor, digits = 2L, format = "f"), cors$fixed)
    }
    out <- cbind(out, corr)
  }
  out
}

#' @export
sigma.morvex_fit <- function(object, ...) {
  stop(sprintf(paste(
    "the %s model has no residual standard deviation: sigma() has nothing to give; VarCorr()",
    "gives the standard deviations of the random effects"),
    if (object$model == "poisson") "Poisson" else "cumulative-logit"), call. = FALSE)
}

# ---- posterior intervals ----

#' Posterior intervals of a formula fit by MCMC
#'
#' Posterior intervals of the parameters of \code{summary()} from the draws
#' after the warm-up, pooled over the chains: central intervals between the
#' quantiles \eqn{(1 - level)/2} and \eqn{(1 + level)/2} (\code{stats::quantile},
#' type 7), or the highest posterior density interval, the shortest interval
#' that holds \code{round(level * S)} + 1 of the S pooled draws (for a
#' unimodal posterior; as \code{coda::HPDinterval} computes it).
#' Parameters the prior fixes (see \code{\link{VarCorr.morvex_fit}}) are left
#' out.
#'
#' @param object a fit of \code{\link{morvex_clmm}} or \code{\link{morvex_glmm}}.
#' @param parm names or numbers (rows of the default result) of the
#'   parameters; by default all that are estimated.
#' @param level probability of the intervals.
#' @param method \code{"quantile"} or \code{"hpd"}.
#' @param ... unused.
#' @return A matrix with a row per parameter and the bounds in two columns
#'   (named by their probabilities for \code{"quantile"}, \code{"lower"} and
#'   \code{"upper"} for \code{"hpd"}).
#' @examples
#' d <- poisson_example[poisson_example$cluster <= 20, ]
#' fit <- suppressWarnings(morvex_glmm(y ~ x1 + (1 | cluster), data = d,
#'                                     niter = 100, seed = 1))
#' confint(fit)
#' confint(fit, "x1", level = 0.9, method = "hpd")
#' @export
confint.morvex_fit <- function(object, parm, level = 0.95, method = c("quantile", "hpd"), ...) {
  method <- match.arg(method)
  level <- check_level(level)
  draws <- pooled_draws(object)
  est <- setdiff(colnames(draws), prior_held(object))
  if (missing(parm)) parm <- est
  parm <- chosen_parameters(parm, est, prior_held(object))
  x <- draws[, parm, drop = FALSE]
  a <- (1 - level) / 2
  out <- if (method == "quantile") {
    q <- t(apply(x, 2L, stats::quantile, probs = c(a, 1 - a), names = FALSE))
    colnames(q) <- sprintf("%s %%", format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE,
                                           digits = 3L))
    q
  } else {
    h <- t(apply(x, 2L, hpd_interval, level = level))
    colnames(h) <- c("lower", "upper")
    h
  }
  rownames(out) <- parm
  out
}

chosen_parameters <- function(parm, est, held) {
  if (is.numeric(parm)) {
    if (anyNA(parm) || any(parm < 1 | parm > length(est) | parm != round(parm)))
      arg_fail("parm", sprintf("must be numbers between 1 and %d, or names of parameters", length(est)))
    return(est[parm])
  }
  if (!is.character(parm) || anyNA(parm)) arg_fail("parm", "must be names or numbers of parameters")
  fixed <- intersect(parm, held)
  if (length(fixed))
    arg_fail("parm", sprintf("names %s, which the prior fixes: there is no interval to give",
                             list_names(fixed)))
  unknown <- setdiff(parm, est)
  if (length(unknown))
    arg_fail("parm", sprintf("names unknown parameters: %s (known: %s)", list_names(unknown),
                             list_names(est)))
  parm
}

# Shortest interval between order statistics k apart, k = round(level * S),
# of the draws x.
hpd_interval <- function(x, level) {
  x <- sort(x)
  S <- length(x)
  k <- max(1L, min(S - 1L, round(level * S)))
  lo <- seq_len(S - k)
  i <- which.min(x[lo + k] - x[lo])
  c(x[i], x[i + k])
}

# ---- data, residuals ----

#' Model frame, terms and residuals of a formula fit by MCMC
#'
#' \code{model.frame()} evaluates the model frame of the fit again from its
#' call (the data, \code{subset} and \code{na.action}, in the environment of
#' the formula, as \code{model.frame.lm} does), in the rows of the data, and
#' checks it still gives the rows of the fit. \code{terms()} gives the terms
#' of the fixed-effects formula, with the \code{nominal} terms of a
#' cumulative-logit fit (\code{fixed.only = FALSE}: of the whole formula with
#' the random-effect terms as sums, as in lme4).
#'
#' \code{residuals()} compares the responses with their posterior mean
#' predictions at the clusters' own random effects (\code{store_b = TRUE}):
#' for the Poisson model \eqn{y - \hat\mu}{y - mu} (\code{"response"}) and
#' \eqn{(y - \hat\mu)/\sqrt{\hat\mu}}{(y - mu)/sqrt(mu)} (\code{"pearson"}),
#' with \eqn{\hat\mu}{mu} the posterior mean expected count
#' (\code{fitted()}). For the cumulative-logit model the categories are
#' scored 0, 1, ..., C and the residual is that of the score: the observed
#' category's score minus its posterior mean expected score
#' \eqn{\sum_c c\,\hat p_c}{sum_c c p_c} (\code{"response"}), divided by the
#' standard deviation of the score under those probabilities for
#' \code{"pearson"}. The residuals come in the rows of the data (padded
#' with \code{NA} for \code{na.exclude}).
#'
#' @param formula,object,x a fit of \code{\link{morvex_clmm}} or
#'   \code{\link{morvex_glmm}}.
#' @param fixed.only terms of the fixed effects only?
#' @param type \code{"response"} or \code{"pearson"}.
#' @param ... unused.
#' @return \code{model.frame()}: a data frame; \code{terms()}: a
#'   \code{terms} object; \code{residuals()}: a named vector.
#' @examples
#' d <- poisson_example[poisson_example$cluster <= 20, ]
#' fit <- suppressWarnings(morvex_glmm(y ~ x1 + offset(log(t)) + (1 | cluster), data = d,
#'                                     niter = 100, seed = 1))
#' head(model.frame(fit))
#' terms(fit)
#' head(residuals(fit, type = "pearson"))
#' @export
model.frame.morvex_fit <- function(formula, ...) {
  fit <- formula
  fr <- tryCatch(
    formula_frame(fit$call, environment(fit$formula), fit$formula, fit$nominal, fit$model),
    error = function(e) stop(sprintf(paste(
      "the model frame cannot be made again from the call of the fit (%s): the data of the fit",
      "must be found where its formula was written"), conditionMessage(e)), call. = FALSE))
  if (nrow(fr) != fit$design$n || !identical(rownames(fr), fit$design$rows))
    stop(paste(
      "the data in the environment of the formula no longer give the rows of the fit",
      "(changed since the fit?): the model frame would not be the fit's"), call. = FALSE)
  fr
}

#' @rdname model.frame.morvex_fit
#' @export
terms.morvex_fit <- function(x, fixed.only = TRUE, ...) {
  fixed.only <- check_flag(fixed.only, "fixed.only")
  f <- if (fixed.only) reformulas::nobars(x$formula) else reformulas::subbars(x$formula)
  if (!inherits(f, "formula")) f <- stats::reformulate("1", response = x$formula[[2L]])
  if (!is.null(x$nominal)) f[[3L]] <- call("+", f[[3L]], x$nominal[[2L]])
  environment(f) <- environment(x$formula)
  stats::terms(f)
}

#' @rdname model.frame.morvex_fit
#' @export
residuals.morvex_fit <- function(object, type = c("response", "pearson"), ...) {
  type <- match.arg(type)
  if (object$re != "none") need_b_draws(object, "residuals()")
  des <- object$design
  vals <- predicted_draws(object, NULL, "cluster")
  if (object$model == "poisson") {
    y <- des$y
    m <- rowMeans(vals)
    v <- m
  } else {
    y <- des$y_codes
    p <- apply(vals, c(1L, 3L), mean)
    score <- seq_len(ncol(p)) - 1
    m <- drop(p %*% score)
    v <- drop(p %*% score^2) - m^2
  }
  r <- y - m
  if (type == "pearson") r <- r / sqrt(v)
  out <- double(des$n)
  out[des$ord] <- r
  names(out) <- des$rows
  stats::naresid(des$na.action, out)
}

# ---- the draws as a table ----

#' The draws of a formula fit as a matrix or data frame
#'
#' One row per kept draw (after the warm-up), the chains one after the
#' other: columns \code{.chain}, \code{.iteration} (the stored iteration
#' number, as in "iteration.sim") and the parameters, named as in the rows
#' of \code{summary()}.
#'
#' @param x a fit of \code{\link{morvex_clmm}} or \code{\link{morvex_glmm}}.
#' @param row.names,optional unused.
#' @param ... unused.
#' @return A numeric matrix or a data frame.
#' @examples
#' d <- poisson_example[poisson_example$cluster <= 20, ]
#' fit <- suppressWarnings(morvex_glmm(y ~ x1 + (1 | cluster), data = d,
#'                                     niter = 100, chains = 2, seed = 1))
#' dr <- as.data.frame(fit)
#' dim(dr)
#' head(dr)
#' @export
as.matrix.morvex_fit <- function(x, ...) {
  ext <- draw_extent(x)
  draws <- fit_draws(x, ext)
  used <- ext[ext$n > 0, , drop = FALSE]
  iter <- unlist(lapply(seq_len(nrow(used)), function(i)
    read_samples(x$dirs[used$chain[i]], "iteration", skip = used$skip[i],
                 rows = used$skip[i] + used$n[i])$iteration[, 1L]))
  cbind(.chain = rep(as.numeric(used$chain), used$n), .iteration = iter, do.call(rbind, draws))
}

#' @rdname as.matrix.morvex_fit
#' @export
as.data.frame.morvex_fit <- function(x, row.names = NULL, optional = FALSE, ...) {
  m <- as.matrix.morvex_fit(x)
  out <- as.data.frame(m, check.names = FALSE)
  out$.chain <- as.integer(out$.chain)
  out
}
