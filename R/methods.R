# Methods of the formula fits: "morvex_fit" (MCMC, several chains) and
# "morvex_mlfit" (maximum likelihood).

#' @rdname summary.morvex_fit
#' @export
print.morvex_fit <- function(x, digits = 3L, ...) {
  cat(fit_header(x), sep = "\n")
  if (is.null(x$table)) return(invisible(x))
  tab <- x$table[, c("mean", "sd", "2.5%", "97.5%", "rhat", "ess_bulk"), drop = FALSE]
  print(format_draws_table(tab, digits), quote = FALSE, right = TRUE, ...)
  invisible(x)
}

# The summary table as text: estimates and quantiles with the decimals that
# give each row's posterior sd `digits` significant digits (its largest
# value where the sd is 0), the MCSE with `digits` significant digits,
# effective sample sizes whole, R-hat with 3 decimals (2 from 10 on).
format_draws_table <- function(tab, digits = 3L) {
  digits <- check_count(digits, "digits", lower = 1L)
  stat <- c("mcse", "ess_bulk", "ess_tail", "rhat")
  est <- setdiff(colnames(tab), stat)
  out <- matrix("", nrow(tab), ncol(tab), dimnames = dimnames(tab))
  if (!nrow(tab)) return(out)
  places <- function(ref) {
    ref <- ifelse(is.finite(ref) & ref > 0, ref, 1)
    as.integer(pmin(pmax(digits - 1 - floor(log10(ref)), 0), 12))
  }
  fixed <- function(x, dec) ifelse(is.na(x), "NA", sprintf("%.*f", dec, x))
  big <- apply(abs(tab[, est, drop = FALSE]), 1L, function(r) suppressWarnings(max(r, na.rm = TRUE)))
  sd <- if ("sd" %in% est) tab[, "sd"] else big
  row_places <- places(ifelse(is.finite(sd) & sd > 0, sd, big))
  for (j in est) out[, j] <- fixed(tab[, j], row_places)
  if ("mcse" %in% colnames(tab)) out[, "mcse"] <- fixed(tab[, "mcse"], places(tab[, "mcse"]))
  for (j in intersect(c("ess_bulk", "ess_tail"), colnames(tab))) out[, j] <- fixed(tab[, j], 0L)
  if ("rhat" %in% colnames(tab))
    out[, "rhat"] <- fixed(tab[, "rhat"], ifelse(!is.na(tab[, "rhat"]) & tab[, "rhat"] >= 10, 2L, 3L))
  out
}

fit_header <- function(x) {
  if (isTRUE(x$interrupted))
    return(c(sprintf("Unfinished MCMC fit: %s", deparse1(x$formula)),
             sprintf("  chains at iterations %s of %d: update() finishes them",
                     paste(chain_iters(x), collapse = ", "), x$niter),
             if (is.null(x$extent)) "  no summaries: no chain has stored an iteration yet" else
               c("  summaries from the draws it completed",
                 sprintf("    (%s)", unfinished_notes(x, x$extent))),
             sprintf("  sample files in %s", x$dir)))
  what <- if (x$model == "cumlogit") "Cumulative-logit" else "Poisson"
  re <- if (x$re == "none") "no random effects" else
    sprintf("%s random effects, %d clusters of '%s'",
            c(normal = "normal", gspline = "G-spline")[[x$re]], nlevels(x$design$group),
            x$design$group_name)
  c(sprintf("%s model fitted by MCMC: %s", what, deparse1(x$formula)),
    if (!is.null(x$nominal)) sprintf("  nominal: %s", deparse1(x$nominal)),
    sprintf("  %d observations, %s", x$design$n, re),
    sprintf("  %d chain%s of %d stored iterations, the first %d left out as warm-up",
            length(x$dirs), if (length(x$dirs) > 1L) "s" else "", x$niter, x$warmup),
    re_fixed_note(x), held_note(x), unidentified_note(x),
    sprintf("  sample files in %s", x$dir))
}

#' Summary of a formula fit by MCMC
#'
#' Posterior mean, standard deviation and quantiles of every parameter
#' (named coefficients, random-effect means, standard deviations and
#' correlations), pooled over the chains after the warm-up, with the Monte
#' Carlo standard error of the mean, bulk and tail effective sample sizes and
#' the rank-normalised R-hat (\code{\link{rhat_rank}}); and the share of stored
#' iterations at which each group of parameters moved: the intercepts
#' (thresholds), the common and the logit-specific coefficients of the
#' cumulative-logit model (the intercept and the other coefficients of the
#' Poisson model), and each cluster's random effects. These are the acceptance
#' rates of the Metropolis-Hastings blocks when \code{nthin = 1}, except where
#' a shift move (\code{threshold_shift}, the G-spline intercept shift) moves
#' the intercepts at every sweep. Quantiles are those of \code{stats::quantile}
#' (type 7), as coda and posterior compute them.
#'
#' \code{print()} of the summary (and of the fit, which shows the mean, sd,
#' 95\% interval, R-hat and bulk effective sample size) gives each row's
#' estimates and quantiles the decimals at which its posterior sd has
#' \code{digits} significant digits (its largest value where the sd is 0),
#' the MCSE \code{digits} significant digits, the effective sample sizes as
#' whole numbers and R-hat 3 decimals (2 from 10 on); the \code{table} it
#' returns stays unrounded.
#'
#' An unfinished fit (interrupted, or one of whose chains failed) is
#' summarised, as all its methods work, from the draws it completed, with a
#' warning (class \code{"morvex_unfinished"}): each chain's draws after the
#' warm-up (a chain still inside its warm-up gives the second half of its
#' iterations), cut to the chains' common length. \code{update(fit)}
#' finishes the fit.
#'
#' @param object a fit of \code{\link{morvex_clmm}} or \code{\link{morvex_glmm}}.
#' @param probs probabilities of the posterior quantiles.
#' @param x a summary, or a fit, to print.
#' @param digits significant digits of the posterior sd (and of the MCSE)
#'   that set the decimals of each printed row.
#' @param ... unused by \code{summary()}; passed to \code{print()} of the
#'   formatted table by the print methods.
#' @return An object of class \code{"summary.morvex_fit"}: a list with
#'   \code{table} (one row per parameter) and \code{acceptance} (a data frame
#'   with columns \code{chain}, \code{block} (the group), \code{rate} and
#'   \code{rows}, the number of stored iterations compared).
#' @examples
#' d <- poisson_example[poisson_example$cluster <= 20, ]
#' fit <- morvex_glmm(y ~ x1 + x2 + offset(log(t)) + (1 | cluster), data = d,
#'                    niter = 200, chains = 2, seed = 1)
#' summary(fit)
#' summary(fit, probs = c(0.05, 0.95))$table
#' @export
summary.morvex_fit <- function(object, probs = c(0.025, 0.5, 0.975), ...) {
  if (identical(probs, c(0.025, 0.5, 0.975)) && !is.null(object$table)) {
    tab <- object$table
    if (isTRUE(object$interrupted)) warn_unfinished(object, object$extent)
  } else {
    tab <- draws_summary(fit_draws(object), probs = check_num(probs, "probs"))
  }
  structure(list(header = fit_header(object), table = tab, acceptance = object$acceptance),
            class = "summary.morvex_fit")
}

#' @rdname summary.morvex_fit
#' @export
print.summary.morvex_fit <- function(x, digits = 3L, ...) {
  cat(x$header, sep = "\n")
  cat("\n")
  print(format_draws_table(x$table, digits), quote = FALSE, right = TRUE, ...)
  acc <- x$acceptance
  fixed <- !startsWith(acc$block, "random effects of ")
  cat("", "Share of stored iterations at which each group moved, by chain (the acceptance",
      "rate of its Metropolis-Hastings block with nthin = 1, unless a shift move also",
      "moves it):", sep = "\n")
  rates <- split(acc$rate[fixed], factor(acc$block[fixed], unique(acc$block[fixed])))
  cat(sprintf("  %s: %s\n", names(rates),
              vapply(rates, function(r) paste(sprintf("%.3f", r), collapse = ", "), "")), sep = "")
  re <- acc[!fixed, ]
  if (nrow(re))
    cat(sprintf("  random effects of a cluster: mean %.3f, lowest %.3f (%s, chain %d)\n",
                mean(re$rate), min(re$rate), re$block[which.min(re$rate)],
                re$chain[which.min(re$rate)]))
  invisible(x)
}

#' @export
coef.morvex_fit <- function(object, ...) {
  colMeans(pooled_draws(object)[, fixed_columns(object), drop = FALSE])
}

#' @export
vcov.morvex_fit <- function(object, ...) {
  stats::cov(pooled_draws(object)[, fixed_columns(object), drop = FALSE])
}

pooled_draws <- function(object) do.call(rbind, fit_draws(object))

#' @export
nobs.morvex_fit <- function(object, ...) object$design$n

#' @export
formula.morvex_fit <- function(x, ...) x$formula

#' Fitted values and predictions of a formula fit by MCMC
#'
#' Posterior means (and, with \code{interval = TRUE}, central posterior
#' intervals) of the category probabilities (cumulative-logit model) or the
#' expected counts (Poisson model), pooled over the chains after the warm-up.
#' Random effects are either integrated out (\code{random = "integrate"}:
#' every iteration draws new random effects from its random-effect
#' distribution, through \code{\link{predict.morvex_mcmc}}: predictions for new
#' clusters) or taken at the sampled values of the observation's cluster
#' (\code{random = "cluster"}, the clusters of the fit). \code{fitted()}
#' gives, for the data of the fit and in its rows, the posterior mean expected
#' count or the posterior mean probability of the observed category, at the
#' clusters' random effects. A fit without "b.sim" of every iteration (see
#' \code{store_b} of \code{\link{morvex_clmm}}) takes the posterior means of
#' the clusters' effects from its "b_summary.sim" in every draw instead.
#'
#' @param object a fit of \code{\link{morvex_clmm}} or \code{\link{morvex_glmm}}.
#' @param newdata a data frame with the variables of the model (and, for
#'   \code{random = "cluster"}, the grouping variable); by default the data of
#'   the fit.
#' @param random how the random effects enter, see above.
#' @param interval also give the posterior interval?
#' @param level probability of the interval.
#' @param re.form with several random-effect terms: the terms to take at the
#'   sampled effects of the rows' levels, as a formula naming their grouping
#'   factors (\code{~ (1 | judge)}; \code{~ 0} for none); the other terms,
#'   and levels the fit has not seen, are integrated out. By default all
#'   terms are integrated out (\code{random = "integrate"}) or all taken at
#'   their levels' effects (\code{random = "cluster"}, every level known).
#'   Integrating out draws, at every kept draw, the row's part of a term
#'   afresh from the term's normal distribution (each row a new level).
#' @param ... unused.
#' @return Poisson model: a vector of expected counts, or with
#'   \code{interval = TRUE} a matrix with columns \code{fit}, \code{lwr},
#'   \code{upr}. Cumulative-logit model: a matrix of category probabilities
#'   (one row per observation, one column per category), or with
#'   \code{interval = TRUE} a list of three such matrices \code{fit},
#'   \code{lwr}, \code{upr}.
#' @examples
#' d <- poisson_example[poisson_example$cluster <= 20, ]
#' fit <- morvex_glmm(y ~ x1 + x2 + offset(log(t)) + (1 | cluster), data = d,
#'                    niter = 200, chains = 2, seed = 1)
#' nd <- data.frame(x1 = c(-1, 1), x2 = 0, t = 1, cluster = 3)
#' predict(fit, newdata = nd, interval = TRUE)             # a new cluster
#' predict(fit, newdata = nd, random = "cluster")           # cluster 3's own effects
#' head(fitted(fit))
#' @export
predict.morvex_fit <- function(object, newdata = NULL, random = c("integrate", "cluster"),
                               interval = FALSE, level = 0.95, re.form = NULL, ...) {
  random <- match.arg(random)
  interval <- check_flag(interval, "interval")
  level <- check_num(level, "level", len = 1L)
  if (level <= 0 || level >= 1) arg_fail("level", "must lie between 0 and 1")
  several <- length(object$design$re_terms) > 0L
  if (!several && !is.null(re.form))
    arg_fail("re.form", "chooses among several random-effect terms: this model has one; use 'random'")
  out <- if (several)
    summarise_values(object, terms_predicted_draws(object, newdata, random, re.form), interval, level)
  else if (random == "integrate" && object$re != "none")
    integrated_summary(object, newdata, interval, level)
  else summarise_values(object, predicted_draws(object, newdata, random), interval, level)
  if (is.null(newdata)) map_rows(object, out) else name_rows(out, rownames(newdata))
}

name_rows <- function(out, rows) {
  one <- function(v) {
    if (is.matrix(v)) rownames(v) <- rows else names(v) <- rows
    v
  }
  if (is.list(out)) lapply(out, one) else one(out)
}

#' @rdname predict.morvex_fit
#' @export
fitted.morvex_fit <- function(object, ...) {
  vals <- if (length(object$design$re_terms)) terms_predicted_draws(object, NULL, "cluster")
          else predicted_draws(object, NULL, "cluster")
  des <- object$design
  f <- if (object$model == "poisson") rowMeans(vals) else {
    m <- apply(vals, c(1L, 3L), mean)
    m[cbind(seq_len(des$n), des$y_codes + 1L)]
  }
  out <- double(des$n)
  out[des$ord] <- f
  names(out) <- des$rows
  stats::naresid(des$na.action, out)
}

# The designs of the rows to predict: the sorted rows of the fit (newdata
# NULL) or the rows of newdata.
prediction_data <- function(object, newdata) {
  des <- object$design
  with_re <- object$re != "none"
  if (!is.null(newdata)) return(new_design(object, newdata, with_re))
  list(X = des$X, V = des$V, XRE = des$XRE, VRE = des$VRE, offset = des$offset,
       group = if (with_re) as.character(des$group))
}

# What summarise_values() makes of the draws with the random effects
# integrated out, without holding the draws: one threaded summary of the
# library over the chains' stacked iterations (the random numbers are taken
# in the order the chain-by-chain calls take them, so the values are those of
# predicted_draws()). The library's quantiles are order statistics: the
# intervals take the two next to each of quantile()'s (type 7) positions and
# interpolate as quantile() does. The means are summed in the order of the
# iterations rather than by mean().
integrated_summary <- function(object, newdata, interval, level) {
  nd <- prediction_data(object, newdata)
  ext <- draw_extent(object)
  used <- ext[ext$n > 0, , drop = FALSE]
  chains <- object$chains[used$chain]
  des <- chain_prediction_design(chains[[1L]], nd$X, nd$V, nd$XRE, nd$VRE)
  a <- lapply(seq_along(chains), function(i)
    chain_prediction_samples(chains[[i]], des, used$skip[i], 1L, used$skip[i] + used$n[i]))
  s <- stack_prediction_samples(a)
  on.exit(if (!is.null(s$temp)) unlink(s$temp))
  S <- nrow(s$theta)
  a2 <- (1 - level) / 2
  index <- 1 + (S - 1) * c(a2, 1 - a2)
  lo <- floor(index); hi <- ceiling(index)
  ranks <- unique(c(lo, hi))
  probs <- if (interval) (ranks - 0.5) / S else numeric(0)
  res <- chain_predictions(des, s, nd$offset, rep(1L, des$n), probs, FALSE, FALSE, NULL)$summary
  shape <- function(v) {
    if (object$model == "poisson") return(v)
    m <- matrix(v, ncol = des$C + 1L, byrow = TRUE)
    colnames(m) <- object$design$categories
    m
  }
  fit <- shape(res$mean)
  if (!interval) return(fit)
  # the quantile columns follow the mean, in the order of probs
  order_stat <- function(r) res[[match("mean", names(res)) + match(r, ranks)]]
  bound <- function(j) {
    qs <- order_stat(lo[j])
    up <- order_stat(hi[j])
    i <- which(index[j] > lo[j] & up != qs)
    h <- index[j] - lo[j]
    qs[i] <- (1 - h) * qs[i] + h * up[i]
    shape(qs)
  }
  if (object$model == "poisson") cbind(fit = fit, lwr = bound(1L), upr = bound(2L))
  else list(fit = fit, lwr = bound(1L), upr = bound(2L))
}

# The chains' sample arrays stacked in order; several chains' G-spline
# weights are copied, used rows only, into one temporary file (`temp`).
stack_prediction_samples <- function(a) {
  out <- list(theta = do.call(rbind, lapply(a, `[[`, "theta")),
              re_mean = do.call(rbind, lapply(a, `[[`, "re_mean")),
              re_var = do.call(rbind, lapply(a, `[[`, "re_var")),
              gspline = a[[1L]]$gspline)
  if (length(a) > 1L && !is.null(out$gspline)) {
    out$temp <- tempfile("logweight", fileext = ".sim")
    rows <- unlist(lapply(a, function(x) {
      w <- readLines(x$gspline$weight_file, warn = FALSE)
      w <- w[nzchar(trimws(w))]
      w[x$gspline$skip + seq_len(nrow(x$theta))]
    }))
    writeLines(rows, out$temp)
    out$gspline$weight_file <- out$temp
    out$gspline$skip <- 0L
  }
  out
}

# Per-draw values in the sorted rows of the fit (newdata NULL) or the rows of
# newdata: Poisson n x S, cumulative logit n x S x (C + 1).
predicted_draws <- function(object, newdata, random) {
  des <- object$design
  with_re <- object$re != "none"
  nd <- prediction_data(object, newdata)
  n <- nrow(if (object$model == "cumlogit") nd$V else nd$X)
  C <- length(des$categories) - 1L
  ext <- draw_extent(object)
  used <- ext[ext$n > 0, , drop = FALSE]
  if (!with_re || random == "cluster") {
    draws <- fit_draws(object, ext)
    theta <- do.call(rbind, lapply(draws, function(d) d[, fixed_columns(object), drop = FALSE]))
    extra <- NULL
    if (with_re) {
      if (is.null(nd$group))
        arg_fail("newdata", sprintf("must hold the grouping variable '%s' for random = \"cluster\"",
                                    des$group_name))
      k <- match(nd$group, levels(des$group))
      if (anyNA(k))
        arg_fail("newdata", sprintf(paste(
          "holds clusters the fit has not seen (%s): their random effects are not sampled; use",
          "random = \"integrate\""), list_names(utils::head(unique(nd$group[is.na(k)]), 5L))))
      extra <- cluster_effects(own_b(object, ext), nd$XRE, k, nlevels(des$group), nd$VRE, C)
      # at the posterior means of the effects, the same for every draw
      if (ncol(extra) != nrow(theta))
        extra <- if (length(dim(extra)) == 3L) extra[, rep(1L, nrow(theta)), , drop = FALSE]
                 else extra[, rep(1L, nrow(theta)), drop = FALSE]
    }
    return(model_values(object$model, theta, nd$X, nd$V, C, extra, nd$offset))
  }
  # Random effects integrated out, chain by chain through the library.
  per_chain <- lapply(seq_len(nrow(used)), function(i) {
    # predict.morvex_mcmc() reorders X as the chain's coefficients are ordered
    r <- predict.morvex_mcmc(object$chains[[used$chain[i]]], X = nd$X, V = nd$V, XRE = nd$XRE,
                             VRE = nd$VRE,
                             offset = nd$offset, skip = used$skip[i], probs = numeric(0),
                             draws = TRUE, rows = used$skip[i] + used$n[i])
    r$draws
  })
  D <- do.call(rbind, per_chain)
  if (object$model == "poisson") return(t(D))
  A <- array(D, c(nrow(D), C + 1L, n))
  aperm(A, c(3L, 1L, 2L))
}

# The clusters' random effects for predictions at them: the draws (a row
# each), or without them the posterior means of the chains' summaries (one
# row); a fit with neither needs store_b.
own_b <- function(object, ext) {
  if (isTRUE(object$store_b) || is.null(object$args$b_summary_from)) {
    need_b_draws(object, "random = \"cluster\" (and fitted())")
    return(b_draws(object, ext))
  }
  matrix(b_summary(object)$mean, nrow = 1L)
}

# The random part of the linear predictors at the draws b ("b.sim" columns,
# N clusters, each cluster's effects in the order of re_terms()) of the rows'
# clusters k: rows x draws from the common random effects (covariates XRE);
# with logit-specific ones (covariates VRE, C logits) rows x draws x logits,
# as each logit then has its own.
cluster_effects <- function(b, XRE, k, N, VRE = NULL, C = 0L) {
  width <- function(M) if (is.null(M)) 0L else ncol(M)
  qC <- width(VRE) * C
  nR <- width(XRE) + qC
  # the rows' sum of M[, j] times the cluster's effect first + j
  part <- function(M, first) {
    out <- matrix(0, length(k), nrow(b))
    for (j in seq_len(width(M))) {
      Bj <- b[, seq(first + j, by = nR, length.out = N), drop = FALSE]
      out <- out + M[, j] * t(Bj)[k, , drop = FALSE]
    }
    out
  }
  common <- part(XRE, qC)
  if (!qC) return(common)
  vapply(seq_len(C), function(cc) common + part(VRE, (cc - 1L) * width(VRE)), common)
}

# Category probabilities or expected counts for every row of theta (one draw
# of the fixed coefficients per row) on the design X, V; `extra` (n x S) is
# added to the linear predictors (n x S x C: logit c gets extra[, , c]).
# Poisson n x S, cumulative logit n x S x (C + 1).
model_values <- function(model, theta, X, V, C, extra = NULL, offset = NULL) {
  theta <- as.matrix(theta)
  S <- nrow(theta)
  n <- nrow(if (model == "cumlogit") V else X)
  lin <- function(M, cols) if (length(cols)) M %*% t(theta[, cols, drop = FALSE]) else matrix(0, n, S)
  if (model == "poisson") {
    eta <- lin(X, seq_len(ncol(X)))
    if (!is.null(offset)) eta <- eta + offset
    if (!is.null(extra)) eta <- eta + extra
    return(exp(eta))
  }
  q <- ncol(V)
  p <- ncol(X)
  common <- lin(X, C * q + seq_len(p))
  specific <- length(dim(extra)) == 3L
  if (!is.null(extra) && !specific) common <- common + extra
  above <- array(0, c(n, S, C + 2L))
  above[, , 1L] <- 1
  for (cc in seq_len(C)) {
    eta <- lin(V, (cc - 1L) * q + seq_len(q)) + common
    if (specific) eta <- eta + extra[, , cc]
    above[, , cc + 1L] <- stats::plogis(eta)
  }
  # P(Y = c) = P(Y > c - 1) - P(Y > c), with P(Y > -1) = 1 and P(Y > C) = 0.
  above[, , -(C + 2L), drop = FALSE] - above[, , -1L, drop = FALSE]
}

# Posterior means (and intervals) over the draws, with dimnames.
summarise_values <- function(object, vals, interval, level) {
  a <- (1 - level) / 2
  if (object$model == "poisson") {
    fit <- rowMeans(vals)
    if (!interval) return(fit)
    q <- apply(vals, 1L, stats::quantile, probs = c(a, 1 - a), names = FALSE)
    return(cbind(fit = fit, lwr = q[1L, ], upr = q[2L, ]))
  }
  cats <- object$design$categories
  fix <- function(m) { m <- matrix(m, ncol = length(cats)); colnames(m) <- cats; m }
  fit <- fix(apply(vals, c(1L, 3L), mean))
  if (!interval) return(fit)
  q <- apply(vals, c(1L, 3L), stats::quantile, probs = c(a, 1 - a), names = FALSE)
  list(fit = fit, lwr = fix(q[1L, , ]), upr = fix(q[2L, , ]))
}

# Per-observation results in the sorted rows of the fit back to the rows of
# the data (padded for na.exclude).
map_rows <- function(object, out) {
  des <- object$design
  back <- function(v) {
    if (is.matrix(v)) {
      r <- v
      r[des$ord, ] <- v
      rownames(r) <- des$rows
    } else {
      r <- v
      r[des$ord] <- v
      names(r) <- des$rows
    }
    stats::napredict(des$na.action, r)
  }
  if (is.list(out) && !is.data.frame(out)) lapply(out, back) else back(out)
}

#' Traces and densities of a formula fit by MCMC
#'
#' For each parameter, the trace of every chain after the warm-up (chains in
#' different colours, overlaid) and the chains' posterior density estimates.
#' With several chains a key of their colours heads every page, in the outer
#' margin above the plots.
#'
#' @param x a fit of \code{\link{morvex_clmm}} or \code{\link{morvex_glmm}}.
#' @param pars names of the parameters to plot (rows of the summary table);
#'   by default all.
#' @param per_page parameters per page.
#' @param ... further graphical parameters for the traces.
#' @return \code{x}, invisibly.
#' @examples
#' d <- poisson_example[poisson_example$cluster <= 20, ]
#' fit <- morvex_glmm(y ~ x1 + x2 + offset(log(t)) + (1 | cluster), data = d,
#'                    niter = 200, chains = 2, seed = 1)
#' plot(fit, pars = c("x1", "sd[(Intercept)|cluster]"))
#' @export
plot.morvex_fit <- function(x, pars = NULL, per_page = 4L, ...) {
  draws <- fit_draws(x)
  chains <- attr(draws, "chains")
  all <- colnames(draws[[1L]])
  if (is.null(pars)) pars <- all
  unknown <- setdiff(pars, all)
  if (length(unknown)) arg_fail("pars", sprintf("names unknown parameters: %s", list_names(unknown)))
  per_page <- check_count(per_page, "per_page", lower = 1L)
  cols <- grDevices::hcl.colors(max(2L, length(x$dirs)), "Dark 3")[chains]
  key <- chain_legend(chains, cols, length(x$dirs))
  op <- graphics::par(mfrow = c(min(per_page, length(pars)), 2L), mar = c(4, 4, 2, 1),
                      oma = c(0, 0, if (is.null(key)) 0 else 1.5, 0))
  on.exit(graphics::par(op))
  if (length(pars) > per_page && grDevices::dev.interactive()) {
    old <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old), add = TRUE)
  }
  n <- nrow(draws[[1L]])
  iters <- matrix(rep(attr(draws, "first") - 1, each = n) + seq_len(n), n)
  for (i in seq_along(pars)) {
    p <- pars[i]
    v <- lapply(draws, function(d) d[, p])
    graphics::matplot(iters, do.call(cbind, v), type = "l", lty = 1, col = cols,
                      xlab = "iteration", ylab = p, main = paste("trace of", p), ...)
    if (!is.null(key) && (i - 1L) %% per_page == 0L) draw_page_legend(key)
    dens <- lapply(v, stats::density)
    graphics::plot(NULL, xlim = range(unlist(lapply(dens, `[[`, "x"))),
                   ylim = c(0, max(unlist(lapply(dens, `[[`, "y")))),
                   xlab = p, ylab = "density", main = paste("density of", p))
    for (k in seq_along(dens)) graphics::lines(dens[[k]], col = cols[k])
  }
  invisible(x)
}

# The chains' key of a plot: their numbers and colours; none for a fit of
# one chain.
chain_legend <- function(chains, cols, nchains) {
  if (nchains < 2L) return(NULL)
  list(legend = sprintf("chain %d", chains), col = cols)
}

# The key in the outer margin at the top of the page, clear of the traces.
draw_page_legend <- function(key) {
  graphics::legend(graphics::grconvertX(0.5, "ndc", "user"), graphics::grconvertY(1, "ndc", "user"),
                   legend = key$legend, col = key$col, lty = 1, lwd = 2, horiz = TRUE,
                   bty = "n", xjust = 0.5, yjust = 1, xpd = NA, cex = 0.9)
}

#' Estimated density of the random effects of a formula fit
#'
#' The posterior mean density of the random effects of a fit, with pointwise
#' posterior quantiles, from the iterations after the warm-up of its chains
#' pooled (or of one chain, \code{chain}). With \code{re = "gspline"} the
#' density of every iteration is its G-spline mixture
#' (\code{\link{gspline_re_density}} on each chain's files); with \code{re =
#' "normal"} it is the normal density with that iteration's mean and standard
#' deviation of the random effect. The quantiles follow the rule of
#' \code{\link{morvex_quantile}}, over the pooled iterations.
#'
#' \code{normal} adds the density of a fit of the same model with normal
#' random effects, on the same grid, for comparison: \code{plot()} draws both
#' curves with their bands.
#'
#' @param object a fit of \code{\link{morvex_clmm}} or
#'   \code{\link{morvex_glmm}} with random effects.
#' @param chain \code{NULL} (all chains, pooled) or the number of one chain.
#' @param grid evaluation points: a vector, or a list with one vector per
#'   random effect (two for a bivariate G-spline); by default that of
#'   \code{\link{gspline_re_density}} (G-spline), or 200 points over 4 posterior
#'   mean standard deviations on each side of the mean (normal).
#' @param center shift every iteration's density to mean 0 (see
#'   \code{\link{gspline_re_density}}); the normal density is then centred at
#'   0 too.
#' @param probs probabilities of the pointwise quantiles (\code{plot()} shades
#'   the band between the first and the last).
#' @param normal \code{NULL}, or a fit with \code{re = "normal"} of the same
#'   random-effect terms and grouping, whose density (over all its chains) is
#'   added to that of a fit of one G-spline random effect.
#' @param ... unused.
#' @return For one random effect, and for normal random effects, a data frame
#'   of class \code{"morvex_re_density"} with one row per grid point and
#'   random effect (and fit): \code{term} (the random effect, as named in the
#'   summary), \code{re} (\code{"gspline"} or \code{"normal"}: which fit's
#'   density), \code{x} (the grid point), \code{mean} (the posterior mean
#'   density) and one column per probability of \code{probs}, named as
#'   \code{quantile()} names them (\code{"2.5\%"}, \code{"97.5\%"}), with
#'   attributes \code{group} (the grouping factor's name), \code{niter} (the
#'   iterations used, by \code{re}) and \code{probs}; it has a \code{plot()}
#'   method. For a bivariate G-spline, a \code{"morvex_gspline_density"}
#'   object (see \code{\link{gspline_density}}) with the joint and marginal
#'   densities, also with a \code{plot()} method.
#' @examples
#' d <- cumlogit_bimodal[cumlogit_bimodal$cluster <= 40, ]
#' fit <- suppressWarnings(morvex_clmm(factor(y) ~ x1 + x2 + (1 | cluster), data = d,
#'                                     re = "gspline", niter = 200, chains = 2, seed = 1))
#' nfit <- suppressWarnings(morvex_clmm(factor(y) ~ x1 + x2 + (1 | cluster), data = d,
#'                                      niter = 200, chains = 2, seed = 1))
#' dens <- re_density(fit, normal = nfit)
#' head(dens)
#' plot(dens)
#' @export
re_density <- function(object, ...) UseMethod("re_density")

#' @rdname re_density
#' @export
re_density.morvex_fit <- function(object, chain = NULL, grid = NULL, center = TRUE,
                                  probs = c(0.025, 0.975), normal = NULL, ...) {
  if (!object$re %in% c("gspline", "normal"))
    arg_fail("object", "has no random effects: their density needs re = \"gspline\" or \"normal\"")
  center <- check_flag(center, "center")
  probs <- check_num(probs, "probs")
  if (any(probs < 0 | probs > 1)) arg_fail("probs", "must lie in [0, 1]")
  if (!is.null(normal)) check_normal_overlay(object, normal)
  used <- density_chains(object, chain)
  out <- if (object$re == "gspline") gspline_fit_density(object, used, grid, center, probs)
    else normal_fit_density(object, used, grid, center, probs)
  if (inherits(out, "morvex_gspline_density")) return(out)
  if (!is.null(normal)) {
    other <- normal_fit_density(normal, density_chains(normal, NULL), out$x, center, probs)
    out <- structure(rbind(out, other), niter = c(attr(out, "niter"), attr(other, "niter")))
  }
  structure(out, class = c("morvex_re_density", "data.frame"), group = object$design$group_name,
            probs = probs)
}

# The normal fit whose density joins that of a fit of one G-spline random
# effect.
check_normal_overlay <- function(object, normal) {
  if (!identical(object$re, "gspline") || length(re_terms(object)) != 1L)
    arg_fail("normal", "adds a normal fit's density to that of a fit of one G-spline random effect")
  if (!inherits(normal, "morvex_fit") || !identical(normal$re, "normal"))
    arg_fail("normal", "must be a fit of morvex_clmm() or morvex_glmm() with re = \"normal\"")
  if (!identical(re_terms(normal), re_terms(object)) ||
      !identical(normal$design$group_name, object$design$group_name))
    arg_fail("normal", sprintf("must have the random effect %s of %s, as object has",
                               re_terms(object), object$design$group_name))
}

# The chains whose draws the density uses: the one asked for, else all with
# draws.
density_chains <- function(object, chain) {
  ext <- draw_extent(object)
  if (is.null(chain)) return(ext$chain[ext$n > 0])
  nch <- length(object$chains)
  chain <- check_count(chain, "chain", lower = 1L)
  if (chain > nch) arg_fail("chain", sprintf("must be at most %d, the number of chains", nch))
  if (ext$n[chain] == 0) arg_fail("chain", sprintf("is %d, a chain with no draws yet", chain))
  chain
}

# The G-spline density of the chains `used`, from every iteration of theirs
# on the grid of the first.
gspline_fit_density <- function(object, used, grid, center, probs) {
  ext <- draw_extent(object, warn = FALSE)
  one <- function(k, grid, probs, draws)
    gspline_re_density(object$chains[[k]], grid = grid, center = center, skip = ext$skip[k],
                       probs = probs, rows = ext$skip[k] + ext$n[k], draws = draws)
  dens <- if (length(used) == 1L) one(used, grid, probs, FALSE) else {
    first <- one(used[1L], grid, numeric(0), TRUE)
    pool_densities(c(list(first), lapply(used[-1L], one, grid = first$grid,
                                         probs = numeric(0), draws = TRUE)), probs)
  }
  terms <- re_terms(object)
  if (!is.null(dens$joint)) {
    dens$labels <- sprintf("%s | %s", terms, object$design$group_name)
    return(dens)
  }
  structure(density_frame(terms, "gspline", dens$grid, dens), niter = c(gspline = dens$niter))
}

# Chains' density summaries with every iteration's density (gspline_density(draws
# = TRUE)) on one grid: the mean and quantiles of their iterations together.
pool_densities <- function(dens, probs) {
  out <- dens[[1L]]
  pool <- function(u, get) {
    u[c("mean", "quantiles")] <- pointwise_summary(do.call(rbind, lapply(dens, get)), probs)
    u$draws <- NULL
    u
  }
  if (is.null(out$joint)) {
    out <- pool(out, function(d) d$draws)
  } else {
    ng <- lengths(out$grid)
    j <- pool(out$joint, function(d) t(matrix(d$joint$draws, prod(ng))))
    out$joint <- list(mean = matrix(j$mean, ng[1L]),
                      quantiles = array(j$quantiles, c(ng, length(probs))))
    for (m in seq_along(out$margins))
      out$margins[[m]] <- pool(out$margins[[m]], function(d) d$margins[[m]]$draws)
  }
  out$probs <- probs
  out$niter <- sum(vapply(dens, function(d) as.numeric(d$niter), 0))
  out
}

# Pointwise posterior mean and quantiles of densities, one iteration a row.
pointwise_summary <- function(D, probs) {
  q <- if (length(probs)) t(morvex_quantile(D, probs)) else matrix(0, ncol(D), 0L)
  list(mean = colMeans(D), quantiles = `colnames<-`(unname(q), quantile_name(probs)))
}

# The normal density of each random effect with every iteration's mean and
# standard deviation (the values a prior holds where they are not sampled),
# on `grid` (a vector for every random effect, or a list of one per effect).
normal_fit_density <- function(object, used, grid, center, probs) {
  draws <- fit_draws(object, draw_extent(object, warn = FALSE))
  D <- do.call(rbind, draws[attr(draws, "chains") %in% used])
  terms <- re_terms(object)
  g <- object$design$group_name
  if (is.list(grid) && length(grid) != length(terms))
    arg_fail("grid", sprintf("must be a vector or a list of %d vectors, one per random effect",
                             length(terms)))
  state <- Find(Negate(is.null), object$chains)
  held <- c(re_fixed_values(object),
            stats::setNames(if (is.null(state$re_mean)) rep(0, length(terms)) else state$re_mean,
                            sprintf("mean[%s|%s]", terms, g)))
  column <- function(nm) if (nm %in% colnames(D)) D[, nm] else rep(held[[nm]], nrow(D))
  parts <- lapply(seq_along(terms), function(j) {
    mu <- if (center) rep(0, nrow(D)) else column(sprintf("mean[%s|%s]", terms[j], g))
    sd <- column(sprintf("sd[%s|%s]", terms[j], g))
    x <- if (is.null(grid)) mean(mu) + seq(-4, 4, length.out = 200L) * mean(sd)
      else check_num(if (is.list(grid)) grid[[j]] else grid, "grid", min_len = 1L)
    dens <- matrix(stats::dnorm(rep(x, each = nrow(D)), mu, sd), nrow(D))
    density_frame(terms[j], "normal", x, pointwise_summary(dens, probs))
  })
  structure(do.call(rbind, parts), niter = c(normal = nrow(D)))
}

density_frame <- function(term, re, x, s) {
  data.frame(term = term, re = re, x = x, mean = s$mean, s$quantiles, check.names = FALSE,
             stringsAsFactors = FALSE)
}

#' Plot the random-effect density of a formula fit
#'
#' For each random effect, the posterior mean density of every fit in
#' \code{x} (a G-spline and a normal fit, see \code{\link{re_density}}) as a
#' line, with its pointwise band (between the first and the last quantile)
#' shaded; the horizontal axis is named after the random effect and its
#' grouping factor.
#'
#' @param x the result of \code{\link{re_density}} for one random effect or
#'   normal random effects.
#' @param xlab,ylab,main axis labels and title (by default the random
#'   effect, "density", and what the curves are).
#' @param legend add a key of the curves and bands?
#' @param ... passed to \code{plot}.
#' @return \code{x}, invisibly.
#' @export
plot.morvex_re_density <- function(x, xlab = NULL, ylab = "density", main = NULL,
                                   legend = TRUE, ...) {
  df <- as.data.frame(x)
  q <- setdiff(names(df), c("term", "re", "x", "mean"))
  band <- if (length(q) > 1L) q[c(1L, length(q))] else character(0)
  style <- data.frame(re = c("gspline", "normal"), label = c("G-spline", "normal"),
                      line = c("black", "#d95f02"),
                      fill = grDevices::adjustcolor(c("#3182bd", "#fdae6b"), alpha.f = 0.4))
  style <- style[style$re %in% df$re, ]
  terms <- unique(df$term)
  group <- attr(x, "group")
  if (length(terms) > 1L) {
    op <- graphics::par(mfrow = grDevices::n2mfrow(length(terms)))
    on.exit(graphics::par(op))
  }
  for (tm in terms) {
    d <- df[df$term == tm, , drop = FALSE]
    graphics::plot(range(d$x), range(0, d$mean, as.matrix(d[band])), type = "n",
                   xlab = if (is.null(xlab)) paste(c(tm, group), collapse = " | ") else xlab,
                   ylab = ylab, main = if (is.null(main))
                     paste("Random-effect density:", paste(style$label, collapse = " and ")) else main,
                   ...)
    for (i in seq_len(nrow(style))) {
      s <- d[d$re == style$re[i], , drop = FALSE]
      if (length(band) == 2L)
        graphics::polygon(c(s$x, rev(s$x)), c(s[[band[1L]]], rev(s[[band[2L]]])),
                          col = style$fill[i], border = NA)
      graphics::lines(s$x, s$mean, lwd = 2, col = style$line[i])
    }
    if (isTRUE(legend)) {
      key <- data.frame(legend = paste(style$label, "posterior mean"), col = style$line, lwd = 2)
      if (length(band))
        key <- rbind(key, data.frame(legend = sprintf("%s pointwise %s-%s band", style$label,
                                                      band[1L], band[2L]),
                                     col = style$fill, lwd = 10))
      graphics::legend("topright", bty = "n", legend = key$legend, col = key$col, lwd = key$lwd)
    }
  }
  invisible(x)
}

#' Continue the chains of a formula fit
#'
#' Runs \code{niter} more stored iterations of every chain of a fit, in the
#' same directories and from where each chain's random-number stream stopped,
#' so the files are those of one longer run. A fit that was interrupted
#' (Ctrl-C), or one of whose chains failed in its worker, is first run to the
#' iterations it was asked for: \code{update(fit)} finishes it.
#'
#' The fit given keeps showing its own draws when its chains have gone on
#' (the files are only appended to), but it cannot be continued again: use
#' the fit that \code{update()} returned, or \code{\link{read_fit}} of its
#' directory, which restores the fit saved last.
#'
#' @param object a fit of \code{\link{morvex_clmm}} or \code{\link{morvex_glmm}}.
#' @param niter stored iterations to add to every chain (0, the default, only
#'   for an interrupted fit).
#' @param warmup stored iterations at the start left out of the summaries.
#' @param cores,cl where the chains run, as in \code{\link{morvex_clmm}}.
#' @param progress show the progress of chains run in this process.
#' @param ... unused: the model, data and settings stay those of the fit.
#' @return The fit with the longer chains.
#' @examples
#' d <- poisson_example[poisson_example$cluster <= 20, ]
#' fit <- morvex_glmm(y ~ x1 + x2 + offset(log(t)) + (1 | cluster), data = d,
#'                    niter = 200, chains = 2, seed = 1)
#' fit <- update(fit, niter = 100)   # 300 stored iterations per chain
#' fit
#' @export
update.morvex_fit <- function(object, niter = 0L, warmup = object$warmup,
                              cores = getOption("mc.cores", 1L), cl = NULL,
                              progress = interactive(), ...) {
  if (length(list(...)))
    arg_fail("...", "must be empty: update() continues the chains; fit again to change the model")
  niter <- check_count(niter, "niter", lower = if (isTRUE(object$interrupted)) 0L else 1L)
  warmup <- check_count(warmup, "warmup")
  if (warmup >= object$niter + niter)
    arg_fail("warmup", sprintf("must be smaller than the %d stored iterations", object$niter + niter))
  if (!is.null(object$args$b_summary_from) && warmup != object$warmup)
    arg_fail("warmup", sprintf(paste(
      "must stay %d: this fit summarises its random effects from the iteration after that",
      "warm-up on (\"b_summary.sim\", it has no \"b.sim\" of every iteration); fit again to",
      "change it"), object$warmup))
  check_cluster(cl)
  object$niter <- object$niter + niter
  object$warmup <- warmup
  advance_chains(object, check_cores(cores), cl, check_flag(progress, "progress"))
}

#' Draws of a formula fit for coda and posterior
#'
#' The draws after the warm-up of every parameter of the summary, as coda's
#' \code{mcmc.list} (one \code{mcmc} per chain), coda's \code{mcmc} (one
#' chain), or posterior's \code{draws_array}. The methods are registered when
#' those packages are loaded: \code{coda::as.mcmc.list(fit)},
#' \code{coda::as.mcmc(fit)}, \code{posterior::as_draws(fit)} for a fit of
#' \code{\link{morvex_clmm}} or \code{\link{morvex_glmm}}.
#'
#' @return An \code{mcmc.list}, an \code{mcmc} object, or a \code{draws_array}.
#' @examples
#' d <- poisson_example[poisson_example$cluster <= 20, ]
#' fit <- morvex_glmm(y ~ x1 + (1 | cluster), data = d, niter = 100, chains = 2, seed = 1)
#' if (requireNamespace("coda", quietly = TRUE)) summary(coda::as.mcmc.list(fit))
#' if (requireNamespace("posterior", quietly = TRUE))
#'   posterior::summarise_draws(posterior::as_draws(fit))
#' @name morvex_fit_draws
#' @rawNamespace S3method(coda::as.mcmc.list, morvex_fit)
NULL

#' @rdname morvex_fit_draws
#' @usage NULL
#' @rawNamespace S3method(coda::as.mcmc, morvex_fit)
as.mcmc.morvex_fit <- function(x, ...) {
  if (length(x$dirs) > 1L)
    stop("the fit has several chains: use coda::as.mcmc.list()", call. = FALSE)
  d <- fit_draws(x)
  coda::mcmc(d[[1L]], start = attr(d, "first"))
}

#' @rdname morvex_fit_draws
#' @usage NULL
as.mcmc.list.morvex_fit <- function(x, ...) {
  d <- fit_draws(x)
  # coda numbers the rows of all chains alike: chains of an unfinished fit
  # that start at different rows are numbered from 1.
  first <- unique(attr(d, "first"))
  coda::mcmc.list(lapply(d, coda::mcmc, start = if (length(first) == 1L) first else 1))
}

#' @rdname morvex_fit_draws
#' @usage NULL
#' @rawNamespace S3method(posterior::as_draws, morvex_fit)
as_draws.morvex_fit <- function(x, ...) {
  d <- fit_draws(x)
  a <- array(unlist(d), c(nrow(d[[1L]]), ncol(d[[1L]]), length(d)))
  a <- aperm(a, c(1L, 3L, 2L))
  dimnames(a) <- list(NULL, NULL, colnames(d[[1L]]))
  posterior::as_draws_array(a)
}

# ---- maximum-likelihood fits ----

#' @export
print.morvex_mlfit <- function(x, digits = 4L, ...) {
  cat(sprintf("%s model fitted by maximum likelihood: %s\n",
              if (x$model == "cumlogit") "Cumulative-logit" else "Poisson", deparse1(x$formula)))
  cat(sprintf("  %d observations, log-likelihood %.*f (%s)\n", x$design$n, digits, x$loglik,
              x$message))
  print(signif(x$coefficients, digits), ...)
  invisible(x)
}

#' @export
coef.morvex_mlfit <- function(object, ...) object$coefficients

#' @export
vcov.morvex_mlfit <- function(object, ...) object$vcov

#' @export
nobs.morvex_mlfit <- function(object, ...) object$design$n

#' @export
formula.morvex_mlfit <- function(x, ...) x$formula

#' @export
logLik.morvex_mlfit <- function(object, ...) {
  structure(object$loglik, df = length(object$coefficients), nobs = object$design$n,
            class = "logLik")
}

#' @export
summary.morvex_mlfit <- function(object, ...) {
  est <- object$coefficients
  se <- sqrt(diag(object$vcov))
  z <- est / se
  tab <- cbind(Estimate = est, `Std. Error` = se, `z value` = z,
               `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  structure(list(object = object, coefficients = tab), class = "summary.morvex_mlfit")
}

#' @export
print.summary.morvex_mlfit <- function(x, digits = 4L, ...) {
  o <- x$object
  cat(sprintf("%s model fitted by maximum likelihood: %s\n",
              if (o$model == "cumlogit") "Cumulative-logit" else "Poisson", deparse1(o$formula)))
  cat(sprintf("  %d observations, log-likelihood %.*f, AIC %.*f; %s after %d iterations\n\n",
              o$design$n, digits, o$loglik, digits, stats::AIC(o), o$message, o$iterations))
  stats::printCoefmat(x$coefficients, digits = digits, ...)
  invisible(x)
}

#' Predictions of a maximum-likelihood formula fit
#'
#' @param object a fit of \code{\link{morvex_clm}} or \code{\link{morvex_glm}}.
#' @param newdata a data frame with the variables of the model; by default
#'   the data of the fit.
#' @param type \code{"response"}: category probabilities (cumulative logit,
#'   one column per category) or expected counts (Poisson, offset included);
#'   \code{"link"}: the linear predictors (Poisson: offset included;
#'   cumulative logit: one column per logit \eqn{P(Y > c)}, named as the
#'   thresholds are: \code{y>"0"} as in \code{(Intercept)[y>"0"]}).
#' @param ... unused.
#' @return A matrix (cumulative logit) or a vector (Poisson), one row per
#'   observation.
#' @examples
#' ml <- morvex_clm(factor(y) ~ x1 + x2, data = cumlogit_example)
#' predict(ml, newdata = data.frame(x1 = c(-1, 1), x2 = c(0, 1)))
#' mp <- morvex_glm(y ~ x1 + x2 + offset(log(t)), data = poisson_example)
#' predict(mp, newdata = data.frame(x1 = 0, x2 = 1, t = 2))
#' @export
predict.morvex_mlfit <- function(object, newdata = NULL, type = c("response", "link"), ...) {
  type <- match.arg(type)
  des <- object$design
  nd <- if (is.null(newdata)) list(X = des$X, V = des$V, offset = des$offset) else
    new_design(object, newdata, FALSE)
  theta <- matrix(object$coefficients, 1L)
  C <- length(des$categories) - 1L
  if (type == "link") {
    if (object$model == "poisson")
      return(drop(log(model_values("poisson", theta, nd$X, NULL, 0L, NULL, nd$offset))))
    b <- object$coefficients
    q <- ncol(nd$V)
    p <- ncol(nd$X)
    common <- if (p) drop(nd$X %*% b[C * q + seq_len(p)]) else 0
    out <- vapply(seq_len(C), function(cc) drop(nd$V %*% b[(cc - 1L) * q + seq_len(q)]) + common,
                  double(nrow(nd$V)))
    return(matrix(out, ncol = C, dimnames = list(NULL, logit_labels(object))))
  }
  vals <- model_values(object$model, theta, nd$X, nd$V, C, NULL, nd$offset)
  if (object$model == "poisson") return(drop(vals))
  m <- matrix(vals[, 1L, ], ncol = C + 1L)
  colnames(m) <- des$categories
  m
}

#' @export
fitted.morvex_mlfit <- function(object, ...) {
  des <- object$design
  v <- predict.morvex_mlfit(object)
  f <- if (object$model == "poisson") v else v[cbind(seq_len(des$n), des$y_codes + 1L)]
  names(f) <- des$rows
  stats::naresid(des$na.action, f)
}
