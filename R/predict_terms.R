# Predictions of models with several random-effect terms. Per kept draw, a
# term enters the linear predictor at the sampled effects of the row's level
# when the term is conditioned on (and the fit has seen the level), else
# integrated out: drawn afresh from the term's normal distribution at that
# draw, each row as a new level of its own (as random = "integrate" treats a
# row of a one-term model). A term's part is then normal with mean z'mu and
# variance z'Sigma z, drawn as one normal per row and draw.

# The terms of the fit with the design of the rows `nd` (prediction_data()
# plus the further terms' designs and levels): name, Z (rows x d), the row's
# level labels (NULL when newdata lacks the grouping variables), the fit's
# levels and the stems of the term's files.
prediction_terms <- function(object, nd) {
  des <- object$design
  first <- list(name = des$group_name, Z = nd$XRE, group = nd$group, levels = levels(des$group),
                b = "b", varR = "varR",
                betaR = if (isTRUE(Find(Negate(is.null), object$chains)$hier_center)) "betaR")
  further <- lapply(seq_along(des$re_terms), function(t) {
    tm <- des$re_terms[[t]]
    sfx <- sprintf("_%d", t + 1L)
    list(name = tm$name, Z = nd$terms[[t]]$Z, group = nd$terms[[t]]$group,
         levels = levels(tm$group), b = paste0("b", sfx), varR = paste0("varR", sfx),
         betaR = if (isTRUE(Find(Negate(is.null), object$chains)$terms[[t]]$hier_center))
           paste0("betaR", sfx))
  })
  c(list(first), further)
}

# The further terms' designs and levels for new data, with their columns as
# the fit has them.
new_term_designs <- function(object, newdata) {
  lapply(object$design$re_terms, function(tm) {
    fr <- stats::model.frame(tm$tt, newdata, na.action = stats::na.pass, xlev = tm$xlevels)
    Z <- stats::model.matrix(tm$tt, fr)
    if (anyNA(Z) || nrow(Z) != nrow(newdata))
      arg_fail("newdata", sprintf("has missing values in the variables of the term (%s)", tm$bar))
    rownames(Z) <- NULL
    attr(Z, "assign") <- attr(Z, "contrasts") <- NULL
    vars <- all.vars(str2lang(tm$name))
    group <- if (all(vars %in% names(newdata)))
      if (length(vars) == 1L) as.character(newdata[[vars]])
      else as.character(interaction(newdata[vars], sep = ":"))
    list(Z = Z, group = group)
  })
}

# Which terms are conditioned on: all (random = "cluster"), none
# ("integrate"), or those whose grouping factors the random-effect terms of
# `re.form` name, e.g. re.form = ~ (1 | judge).
conditioned_terms <- function(object, random, re.form) {
  names <- c(object$design$group_name, vapply(object$design$re_terms, `[[`, "", "name"))
  if (is.null(re.form)) return(stats::setNames(rep(random == "cluster", length(names)), names))
  if (!inherits(re.form, "formula"))
    arg_fail("re.form", "must be a formula such as ~ (1 | g), or ~ 0 for none of the terms")
  given <- vapply(reformulas::findbars(re.form), function(b) deparse1(b[[3L]]), "")
  unknown <- setdiff(given, names)
  if (length(unknown))
    arg_fail("re.form", sprintf("names the grouping factor%s %s, which the model has not (it has %s)",
                                if (length(unknown) == 1L) "" else "s", list_names(unknown),
                                list_names(names)))
  stats::setNames(names %in% given, names)
}

# Per-draw values (Poisson rows x S, cumulative logit rows x S x (C + 1)).
# allow_new: levels the fit has not seen are integrated out also with
# random = "cluster" (posterior_epred(), simulate()).
terms_predicted_draws <- function(object, newdata, random, re.form = NULL, allow_new = FALSE) {
  des <- object$design
  if (!is.null(des$VRE))
    stop(paste("predictions of several random-effect terms with logit-specific random effects",
               "(a random-effect term in 'nominal') are not available: log_lik(), loo() and",
               "the draws are"), call. = FALSE)
  nd <- prediction_data(object, newdata)
  nd$terms <- if (is.null(newdata)) fit_rows(object)$terms else new_term_designs(object, newdata)
  cond <- conditioned_terms(object, random, re.form)
  ext <- draw_extent(object)
  draws <- fit_draws(object, ext)
  theta <- do.call(rbind, lapply(draws, function(d) d[, fixed_columns(object), drop = FALSE]))
  S <- nrow(theta)
  terms <- prediction_terms(object, nd)
  n <- nrow(if (object$model == "cumlogit") nd$V else nd$X)
  extra <- matrix(0, n, S)
  for (j in seq_along(terms)) {
    tm <- terms[[j]]
    k <- if (cond[[j]] && !is.null(tm$group)) match(tm$group, tm$levels) else rep(NA_integer_, n)
    if (cond[[j]] && is.null(tm$group))
      arg_fail("newdata", sprintf("must hold the grouping variable '%s' of a term conditioned on",
                                  tm$name))
    if (random == "cluster" && is.null(re.form) && !allow_new && anyNA(k))
      arg_fail("newdata", sprintf(paste(
        "holds levels of '%s' the fit has not seen (%s): their random effects are not sampled;",
        "use random = \"integrate\", or re.form to integrate that term out"), tm$name,
        list_names(utils::head(unique(tm$group[is.na(k)]), 5L))))
    known <- !is.na(k)
    if (any(known)) {
      if (!isTRUE(object$store_b))
        stop(paste("predictions at the levels' own random effects need the random effects of",
                   "every iteration: fit with store_b = TRUE"), call. = FALSE)
      extra[known, ] <- extra[known, ] + cluster_effects(
        b_draws(object, ext, tm$b), tm$Z[known, , drop = FALSE], k[known], length(tm$levels))
    }
    if (!all(known)) {
      if (j == 1L && object$re == "gspline")
        stop(paste("predictions of several random-effect terms integrate normal random effects",
                   "only: condition on the G-spline term's levels (re.form) or predict without",
                   "the further terms"), call. = FALSE)
      extra[!known, ] <- extra[!known, ] + integrated_term(object, ext, tm,
                                                           tm$Z[!known, , drop = FALSE])
    }
  }
  model_values(object$model, theta, nd$X, nd$V, length(des$categories) - 1L, extra, nd$offset)
}

# One draw per row and kept draw of z'b, b ~ N(mu, Sigma) of the term at
# that draw: rows x S.
integrated_term <- function(object, ext, tm, Z) {
  used <- ext[ext$n > 0, , drop = FALSE]
  read <- function(file) do.call(rbind, lapply(seq_len(nrow(used)), function(i)
    read_samples(object$dirs[used$chain[i]], file, skip = used$skip[i],
                 rows = used$skip[i] + used$n[i])[[file]]))
  d <- ncol(Z)
  V <- read(tm$varR)[, seq_len(d * (d + 1L) / 2L), drop = FALSE]
  pairs <- which(lower.tri(diag(d), diag = TRUE), arr.ind = TRUE)
  w <- ifelse(pairs[, 1L] == pairs[, 2L], 1, 2)
  ZZ <- Z[, pairs[, 1L], drop = FALSE] * Z[, pairs[, 2L], drop = FALSE]
  v <- ZZ %*% (t(V) * w)
  m <- if (is.null(tm$betaR)) 0 else Z %*% t(read(tm$betaR))
  m + sqrt(pmax(v, 0)) * matrix(stats::rnorm(length(v)), nrow(v))
}
