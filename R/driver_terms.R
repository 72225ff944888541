# Further random-effect terms of the drivers, beside the clusters' random
# effects: normal random effects on a grouping factor whose levels need not be
# contiguous in the data (crossed or nested factors, one level per
# observation for overdispersion). Their effects are common to all logits.
# The t-th further term writes betaR_<t+1>.sim (with hier_center),
# varR_<t+1>.sim and b_<t+1>.sim, laid out as betaR.sim, varR.sim and b.sim.

# `terms`: NULL or a list of terms, each a list with `group` (one label per
# observation), `XRE` (n-row design; default a column of ones), and optional
# `prior_re_mean`, `prior_re_invvar`, `hier_center` and `name`. `init`: the
# starting values or the previous result of the call, whose `terms` element
# holds each term's theta_re, re_mean and re_invvar.
driver_terms <- function(terms, n, init, re_dist) {
  if (is.null(terms) || !length(terms)) return(NULL)
  if (!is.list(terms) || inherits(terms, "data.frame"))
    arg_fail("terms", "must be a list of random-effect terms, each a list with 'group' and 'XRE'")
  if (re_dist == "none")
    arg_fail("terms", paste(
      "needs random effects of the clusters (re_dist \"normal\" or \"gspline\"): give the",
      "first random-effect term as cluster/XRE and the further ones in 'terms'"))
  lapply(seq_along(terms), function(t) driver_term(terms[[t]], t, n, init$terms[[t]]))
}

driver_term <- function(term, t, n, init) {
  arg <- sprintf("terms[[%d]]", t)
  if (!is.list(term) || is.null(term$group))
    arg_fail(arg, "must be a list with 'group' (one label per observation) and 'XRE'")
  g <- term$group
  if (length(g) != n) arg_fail(paste0(arg, "$group"), sprintf("must have length %d, not %d", n, length(g)))
  if (anyNA(g)) arg_fail(paste0(arg, "$group"), "must not contain NA")
  g <- if (is.factor(g)) droplevels(g) else factor(g)
  N <- nlevels(g)
  if (N < 2L)
    arg_fail(paste0(arg, "$group"), sprintf("has %d level: a random-effect term needs at least two", N))
  Z <- design(if (is.null(term$XRE)) matrix(1, n, 1L, dimnames = list(NULL, "(Intercept)")) else term$XRE,
              paste0(arg, "$XRE"), n)
  d <- nrow(Z)
  if (!d) arg_fail(paste0(arg, "$XRE"), "must have at least one column")
  check_full_rank(stats::setNames(list(t(Z)), paste0(arg, "$XRE")), "random-effects design")
  hc <- check_flag(if (is.null(term$hier_center)) FALSE else term$hier_center, paste0(arg, "$hier_center"))
  pm <- if (is.null(term$prior_re_mean)) list(type = "normal", mean = 0, invvar = 1e-4) else term$prior_re_mean
  pv <- resolve_re_invvar_prior(term$prior_re_invvar, NULL, "normal", design_spread(Z))
  if (inherits(init, "morvex_term_state") && !is.null(init$prior_re_invvar) &&
      is.null(term$prior_re_invvar))
    pv <- init$prior_re_invvar
  pr <- re_priors(pm, pv, d, "normal")
  st <- chain_state(init, 0L, d, N, "normal")
  list(name = if (is.null(term$name)) sprintf("term%d", t + 1L) else as.character(term$name),
       level = as.integer(g), N = N, labels = levels(g), Z = Z, d = d,
       re_names = colnames_or(Z, "XRE"), hier_center = hc, pr = pr,
       prior_re_mean = pm, prior_re_invvar = pv, state = st, suffix = sprintf("_%d", t + 1L))
}

# What identifies each term's model for the fingerprints of a chain.
terms_fingerprint <- function(tm) {
  if (is.null(tm)) return(NULL)
  c(terms = fingerprint(lapply(tm, function(t)
    list(t$level, unname(t$Z), t$hier_center, prior_arrays(t$pr)))))
}

# The files of the terms, their column names and values per row.
terms_files <- function(tm) {
  unlist(lapply(tm, function(t)
    paste0(c(if (t$hier_center) "betaR", "varR", "b"), t$suffix, ".sim")))
}
terms_columns <- function(tm) {
  out <- list()
  for (t in tm) {
    cols <- list(betaR = t$re_names,
                 varR = c(packed_names("var", t$re_names), packed_names("invvar", t$re_names)),
                 b = paste0(rep(t$labels, each = t$d), ":", t$re_names))
    if (!t$hier_center) cols$betaR <- NULL
    names(cols) <- paste0(names(cols), t$suffix)
    out <- c(out, cols)
  }
  out
}
terms_row_values <- function(tm) {
  unlist(lapply(tm, function(t) {
    v <- c(betaR = t$d, varR = t$d * (t$d + 1), b = t$d * t$N)
    if (!t$hier_center) v <- v[-1L]
    stats::setNames(v, paste0(names(v), t$suffix, ".sim"))
  }))
}

# The terms' part of the library call, from the chunk state s.
terms_call_args <- function(tm, s) {
  lapply(seq_along(tm), function(j) {
    t <- tm[[j]]
    list(level = t$level, N = t$N, p = t$d, X = as.double(t$Z),
         ThetaRE = s$terms[[j]]$ThetaRE, REMeanInvVar = s$terms[[j]]$REMeanInvVar,
         hierCenter = as.integer(t$hier_center), mean_ivarPrior = t$pr$codes,
         REMeanPrior = t$pr$mean, REInvVarPrior = t$pr$invvar)
  })
}
terms_initial_state <- function(tm) {
  lapply(tm, function(t) list(ThetaRE = as.double(t$state$theta_re),
                              REMeanInvVar = c(t$state$re_mean, packLT(t$state$re_invvar))))
}

# Each term's state in a result: theta_re (d x N), re_mean, re_invvar.
terms_result <- function(tm, res) {
  lapply(seq_along(tm), function(j) {
    t <- tm[[j]]
    r <- res$terms[[j]]
    structure(list(
      name = t$name, theta_re = matrix(r$ThetaRE, t$d, t$N, dimnames = list(t$re_names, t$labels)),
      re_mean = r$REMeanInvVar[seq_len(t$d)],
      re_invvar = unpackLT(r$REMeanInvVar[-seq_len(t$d)], t$d),
      prior_re_invvar = t$prior_re_invvar, hier_center = t$hier_center),
      class = "morvex_term_state")
  })
}
