# The priors a formula fit's chains ran under, defaults resolved: read from
# the run record of its first chain (what the wrapper was called with), the
# prior of the random-effect covariance from the chain's result (the default
# resolved when the chain started, kept by continued chains).

#' Priors of a formula fit
#'
#' Lists every prior in force in the chains of a fit of
#' \code{\link{morvex_clmm}} or \code{\link{morvex_glmm}}, the defaults
#' included, as the low-level wrappers resolved them: the independent normal
#' priors of the fixed coefficients (mean and variance of each, variance
#' \code{Inf} for a flat prior), the prior of the random effects' mean (with
#' \code{hier_center = TRUE}; otherwise their mean is 0), the prior of their
#' covariance (for a term of two or more coefficients by default the Wishart
#' prior of "Default prior of the random-effect covariance" in
#' \code{\link{mcmc_cumlogit}}, with its degrees of freedom and inverse
#' scale; for one coefficient the standard deviation uniform on (0,
#' \code{upper})), and with \code{re = "gspline"} the G-spline settings (the
#' knots, the basis standard deviation, the order of the penalty and the
#' prior of the smoothing parameter(s) lambda; the covariance prior is then
#' that of the G-spline's scale). The settings come from the run record of
#' the first chain (its "morvex-run.rds"), and from the fit where that is
#' gone.
#'
#' The generic has the name and arguments of that of packages rstanarm and
#' brms (\code{prior_summary(object, ...)}).
#'
#' @param object a fit of \code{\link{morvex_clmm}} or \code{\link{morvex_glmm}}.
#' @param x a \code{"morvex_prior_summary"} object.
#' @param digits significant digits of the printed values.
#' @param ... unused.
#' @return An object of class \code{"morvex_prior_summary"}, a list with
#'   \item{fixed}{a data frame with columns \code{coef}, \code{mean},
#'     \code{variance} and \code{source} (\code{"default"} or
#'     \code{"given"}), one row per fixed coefficient (as \code{coef(fit)}
#'     names them).}
#'   \item{re_mean}{\code{NULL} without random effects; else a list with
#'     \code{type} (\code{"zero"} without hierarchical centring,
#'     \code{"normal"} or \code{"fixed"}), \code{mean}, \code{variance} (one
#'     per random coefficient) and \code{source}.}
#'   \item{re_covariance}{\code{NULL} without random effects; else the prior
#'     of the random-effect inverse covariance (G-spline: of the inverse
#'     squared scale): a list with \code{type} (\code{"wishart"},
#'     \code{"sduniform"}, \code{"gamma"} or \code{"fixed"}), its parameters
#'     (\code{df} and the matrix \code{inv_scale}; \code{upper}; \code{shape}
#'     and \code{rate}), \code{coef} (the random coefficients), \code{group}
#'     and \code{source}.}
#'   \item{re_terms}{\code{NULL} without further random-effect terms; else
#'     one list per further term, as \code{re_covariance} (these terms have
#'     their defaults and mean 0).}
#'   \item{gspline}{\code{NULL} unless \code{re = "gspline"}; else a list
#'     with \code{K}, \code{delta} (knot distance), \code{sigma}, \code{order},
#'     \code{weight_prior} (see \code{\link{gspline_settings}}),
#'     \code{update}, \code{ident}, \code{lambda} (a list with \code{prior},
#'     its parameters and \code{n}, the number of smoothing parameters) and
#'     \code{source}.}
#' @examples
#' d <- cumlogit_example[cumlogit_example$cluster <= 20, ]
#' fit <- suppressWarnings(morvex_clmm(factor(y) ~ x1 + (1 + x1 | cluster), data = d,
#'                                     niter = 50, seed = 1))
#' prior_summary(fit)
#' prior_summary(fit)$re_covariance$inv_scale
#' @export
prior_summary <- function(object, ...) UseMethod("prior_summary")

#' @rdname prior_summary
#' @export
prior_summary.morvex_fit <- function(object, ...) {
  args <- run_args(object)
  given <- function(name) if (name %in% names(object$args)) "given" else "default"
  entry <- if (object$model == "cumlogit") mcmc_cumlogit else mcmc_poisson
  arg <- function(name) if (!is.null(args[[name]])) args[[name]] else eval(formals(entry)[[name]])
  nm <- fixed_columns(object)
  pt <- prior_theta_vector(arg("prior_theta"), length(nm))
  w <- pt[length(nm) + seq_along(nm)]
  out <- list(fixed = data.frame(coef = nm, mean = pt[seq_along(nm)], variance = 1 / w,
                                 source = given("prior_theta"), stringsAsFactors = FALSE,
                                 row.names = NULL))
  if (object$re != "none") {
    re <- colnames(object$design$XRE)
    hc <- isTRUE(arg("hier_center"))
    out$re_mean <- re_mean_prior(if (hc) arg("prior_re_mean") else NULL, length(re),
                                 given("prior_re_mean"))
    cov <- args$prior_re_invvar
    if (is.null(cov)) cov <- fit_re_invvar_prior(object)
    out$re_covariance <- c(re_cov_prior(cov, re), list(coef = re, group = object$design$group_name,
                                                       source = given("prior_re_invvar")))
  }
  if (length(object$design$re_terms)) out$re_terms <- term_cov_priors(object)
  if (identical(object$re, "gspline")) {
    nR <- ncol(object$design$XRE)
    # a chain started before weight_prior existed names none: its fingerprint tells
    gs <- gspline_keep_weight_prior(arg("gspline"), nR, Find(Negate(is.null), object$chains))
    out$gspline <- gspline_prior(gs, nR, given("gspline"))
  }
  structure(out, class = "morvex_prior_summary")
}

# The covariance prior of each further term: the default its chains resolved
# (a formula gives these terms no prior of its own), else that default
# resolved afresh.
term_cov_priors <- function(fit) {
  ch <- Find(Negate(is.null), fit$chains)
  lapply(seq_along(fit$design$re_terms), function(t) {
    tm <- fit$design$re_terms[[t]]
    re <- colnames(tm$Z)
    pv <- ch$terms[[t]]$prior_re_invvar
    if (is.null(pv)) pv <- resolve_re_invvar_prior(NULL, NULL, "normal", design_spread(t(tm$Z)))
    c(re_cov_prior(pv, re), list(coef = re, group = tm$name, source = "default"))
  })
}

# The wrapper's arguments in the run record of the fit's first chain with
# one; the fit's own where no record of its chains is left.
run_args <- function(fit) {
  for (k in seq_along(fit$dirs)) {
    if (is.null(fit$chains[[k]])) next
    rec <- tryCatch(own_record(fit, k), error = function(e) NULL)
    if (!is.null(rec$args)) return(rec$args)
  }
  fit$args
}

re_mean_prior <- function(pm, d, source) {
  if (is.null(pm)) return(list(type = "zero", mean = rep(0, d), variance = rep(0, d), source = "default"))
  rec <- function(v) if (length(v) == 1L) rep(v, d) else v
  if (identical(pm$type, "fixed"))
    return(list(type = "fixed", mean = NULL, variance = NULL, source = source))
  list(type = "normal", mean = rec(pm$mean), variance = 1 / rec(pm$invvar), source = source)
}

# The covariance prior with its parameters spelled out, as re_priors() and
# gspline_re_invvar_prior() read them.
re_cov_prior <- function(pv, re) {
  d <- length(re)
  rec <- function(v, default) rep_len(if (is.null(v)) default else v, d)
  switch(pv$type,
    wishart = {
      S <- pv$inv_scale
      if (is.null(S)) S <- diag(1, d)
      if (length(S) == 1L) S <- diag(as.numeric(S), d)
      list(type = "wishart", df = pv$df, inv_scale = matrix(S, d, d, dimnames = list(re, re)))
    },
    sduniform = list(type = "sduniform", upper = rec(pv$upper, sduniform_default$upper)),
    gamma = list(type = "gamma", shape = rec(pv$shape, 1), rate = rec(pv$rate, 0.005)),
    list(type = pv$type))
}

gspline_prior <- function(gs, nR, source) {
  st <- gspline_setup(gs, nR)
  lam <- if (is.null(gs$lambda)) list() else gs$lambda
  type <- if (is.null(lam$prior)) "gamma" else lam$prior
  lambda <- switch(type,
    gamma = list(prior = "gamma", shape = if (is.null(lam$shape)) 1 else lam$shape,
                 rate = if (is.null(lam$rate)) 0.005 else lam$rate),
    sduniform = list(prior = "sduniform", upper = lam$upper),
    list(prior = type, init = st$lambda_init))
  list(K = st$K, delta = vapply(st$knots, function(k) if (length(k) > 1L) min(diff(k)) else NA_real_, 0),
       sigma = st$sigma, order = st$order, weight_prior = st$weight_prior, update = st$update,
       ident = st$ident,
       lambda = c(lambda, list(n = st$nLambda)), source = source)
}

#' @rdname prior_summary
#' @export
print.morvex_prior_summary <- function(x, digits = 4L, ...) {
  num <- function(v) paste(format(signif(v, digits)), collapse = ", ")
  cat("Fixed coefficients: independent normal priors\n")
  f <- x$fixed
  tab <- data.frame(mean = format(signif(f$mean, digits)), variance = format(signif(f$variance, digits)),
                    source = f$source, row.names = f$coef)
  print(tab, right = TRUE)
  if (!is.null(x$re_mean)) {
    m <- x$re_mean
    cat("Random effects' mean: ", switch(m$type,
      zero = "0 (no hierarchical centring: the fixed coefficients carry the location)",
      fixed = sprintf("held at its starting value (type \"fixed\", %s)", m$source),
      normal = sprintf("normal, mean %s, variance %s (%s)", num(m$mean), num(m$variance), m$source)),
      "\n", sep = "")
  }
  if (!is.null(x$re_covariance)) cat(re_cov_lines(x$re_covariance, x$gspline, num, digits), sep = "\n")
  for (p in x$re_terms) cat(re_cov_lines(p, NULL, num, digits), sep = "\n")
  if (!is.null(x$gspline)) {
    g <- x$gspline
    l <- g$lambda
    cat(sprintf(paste("G-spline (%s): %s knots per margin (K = %s, distance %s), basis sd %s,",
                      "penalty of order %d, weight prior \"%s\", update \"%s\", ident \"%s\""),
                g$source, paste(2L * g$K + 1L, collapse = ", "), paste(g$K, collapse = ", "),
                num(g$delta), num(g$sigma), g$order, g$weight_prior, g$update, g$ident), "\n",
        sprintf("  smoothing parameter%s lambda: %s\n", if (l$n > 1L) "s" else "", switch(l$prior,
          gamma = sprintf("gamma, shape %s, rate %s", num(l$shape), num(l$rate)),
          sduniform = sprintf("lambda^(-1/2) uniform on (0, %s)", num(l$upper)),
          sprintf("held at %s (type \"fixed\")", num(l$init)))), sep = "")
  }
  invisible(x)
}

re_cov_lines <- function(p, gs, num, digits) {
  what <- if (is.null(gs)) "Random-effect covariance" else "Scale of the G-spline random effects"
  head <- sprintf("%s of %s | %s (%s): ", what, paste(p$coef, collapse = ", "), p$group, p$source)
  switch(p$type,
    wishart = c(paste0(head, sprintf("Wishart prior of the inverse covariance, df %s, inverse scale", num(p$df))),
                paste0("  ", utils::capture.output(print(signif(p$inv_scale, digits))))),
    sduniform = paste0(head, sprintf("standard deviation%s uniform on (0, %s)%s",
                                     if (length(p$coef) > 1L) "s" else "", num(p$upper),
                                     if (length(p$coef) > 1L) ", correlations fixed at 0" else "")),
    gamma = paste0(head, sprintf("inverse variance gamma, shape %s, rate %s", num(p$shape), num(p$rate))),
    paste0(head, "held at its starting value (type \"fixed\")"))
}
