# Model frames and design matrices of the formula interfaces. Random-effect
# terms are parsed by findbars()/nobars()/subbars() of reformulas (the
# parser lme4 uses, without loading lme4); factors, interactions and
# offsets go through model.frame() and model.matrix(), so the conventions
# are those of lm(), glm() and ordinal::clm().

# The model frame of `formula` (and `nominal`) with the caller's data,
# subset and na.action. `call` is the caller's match.call(), `env` its frame.
formula_frame <- function(call, env, formula, nominal, model) {
  if (!inherits(formula, "formula") || length(formula) != 3L)
    arg_fail("formula", "must be a two-sided formula such as y ~ x1 + x2 + (1 | g)")
  if (!is.null(nominal) && (!inherits(nominal, "formula") || length(nominal) != 2L))
    arg_fail("nominal", "must be a one-sided formula such as ~ x3")
  if (model == "poisson" && !is.null(nominal))
    arg_fail("nominal", "belongs to the cumulative-logit model")
  parts <- list(formula = formula, nominal = nominal)
  for (arg in names(parts)[!vapply(parts, is.null, NA)]) {
    if ("||" %in% all.names(parts[[arg]]))
      arg_fail(arg, paste(
        "uses '||': the random effects of a cluster have one full covariance matrix; write",
        "(1 + x | g) instead of (1 + x || g)"))
    check_top_bar(parts[[arg]], arg)
  }
  if ("." %in% c(all.vars(formula), if (!is.null(nominal)) all.vars(nominal)))
    arg_fail("formula", "uses '.': name the covariates (y ~ x1 + x2 + (1 | g))")
  full <- reformulas::subbars(formula)
  if (!is.null(nominal)) full[[3L]] <- call("+", full[[3L]], reformulas::subbars(nominal)[[2L]])
  environment(full) <- environment(formula)

  data <- if (is.null(call$data)) NULL else eval(call$data, env)
  if (!is.null(data) && !is.data.frame(data) && !is.list(data))
    arg_fail("data", "must be a data frame")
  unknown <- Filter(function(v) {
    !(v %in% names(data)) && !(exists(v, envir = environment(formula)) &&
                                 !is.function(get(v, envir = environment(formula))))
  }, all.vars(full))
  if (length(unknown))
    stop(sprintf(paste(
      "the formula uses %s, which %s not a column of 'data' nor a variable where the formula",
      "was written: check the spelling or add %s to 'data'"), list_names(unknown),
      if (length(unknown) == 1L) "is" else "are", if (length(unknown) == 1L) "it" else "them"),
      call. = FALSE)

  mf <- call[c(1L, match(c("data", "subset", "na.action"), names(call), 0L))]
  mf[[1L]] <- quote(stats::model.frame)
  mf$formula <- full
  mf$data <- data
  mf$drop.unused.levels <- FALSE
  na <- if ("na.action" %in% names(mf)) eval(mf$na.action, env) else
    if (is.null(attr(data, "na.action"))) getOption("na.action")
  if (!is.null(na <- skip_na_action(na))) mf$na.action <- na
  fr <- eval(mf, env)
  if (!nrow(fr)) stop("no observations are left after 'subset' and 'na.action'", call. = FALSE)
  drop_unused_levels(fr)
}

# na.omit() and its kin copy the whole frame even when no row has an NA: with
# one of them, a frame without NA is taken as it is. NULL for any other.
skip_na_action <- function(na) {
  if (is.character(na) && length(na) == 1L) na <- get0(na, mode = "function")
  known <- list(stats::na.omit, stats::na.exclude, stats::na.fail)
  if (!is.function(na) || !any(vapply(known, identical, NA, na))) return(NULL)
  function(object, ...) if (anyNA(object, recursive = TRUE)) na(object, ...) else object
}

# Unused levels of the covariates go, as in lm(); the response (column 1)
# keeps its levels: they are the categories of the model, and an empty one is
# refused or kept by the rule of the matrix interface (check_ordinal()).
drop_unused_levels <- function(fr) {
  for (j in seq_along(fr)[-1L]) {
    x <- fr[[j]]
    if (is.factor(x) && any(tabulate(x, nlevels(x)) == 0L)) fr[[j]] <- x[, drop = TRUE]
  }
  fr
}

# lme4 reads y ~ x + 1 | g as the single random-effect term (x + 1 | g) with
# no fixed effects; a '|' outside parentheses is refused with the likely intent.
# `arg` names the formula (formula, or the one-sided nominal).
check_top_bar <- function(formula, arg = "formula") {
  rhs <- formula[[length(formula)]]
  bar <- top_bar(rhs)
  if (is.null(bar)) return(invisible())
  lhs <- bar[[2L]]
  split <- is.call(lhs) && identical(lhs[[1L]], as.name("+")) && length(lhs) == 3L
  term <- call("(", call("|", if (split) lhs[[3L]] else lhs, bar[[3L]]))
  fix <- if (split) call("+", lhs[[2L]], term) else term
  fixed <- formula
  fixed[[length(formula)]] <- fix
  arg_fail(arg, sprintf(paste(
    "has a '|' outside parentheses: %s reads as the single random-effect term (%s) without",
    "fixed effects; put random-effect terms in parentheses, e.g. %s"),
    deparse1(formula), deparse1(bar), deparse1(fixed)))
}

# The first '|' reached from the right-hand side through the operators of a
# formula (not through parentheses or function calls), or NULL.
top_bar <- function(e) {
  if (!is.call(e)) return(NULL)
  op <- as.character(e[[1L]])
  if (identical(op, "|")) return(e)
  if (!op %in% c("+", "-", "*", "/", ":", "^", "%in%")) return(NULL)
  for (a in as.list(e)[-1L]) if (!is.null(b <- top_bar(a))) return(b)
  NULL
}

# Design of a model from its frame: response, fixed designs, offset, the
# random-effect design and the grouping factor, the order that sorts the rows
# by cluster, and what predict() needs to build the same columns for new data.
formula_design <- function(fr, formula, nominal, model, re) {
  n <- nrow(fr)
  all_bars <- reformulas::findbars(formula)
  bars <- all_bars[seq_len(min(1L, length(all_bars)))]
  nom_bars <- if (!is.null(nominal)) one_bar(nominal, "nominal")
  re <- resolve_formula_re(re, length(bars) + length(nom_bars) > 0L)
  check_same_group(bars, nom_bars)

  resp_name <- deparse1(formula[[2L]])
  y <- stats::model.response(fr)
  if (is.matrix(y)) arg_fail("formula", "must have a single response variable")
  offset <- stats::model.offset(fr)
  if (!is.null(offset) && any(!is.finite(offset)))
    stop(sprintf(paste(
      "the offset of the formula has %d non-finite value%s (Inf, -Inf or NaN), e.g. in row %s",
      "of the data used: a log of 0? remove or correct those rows"), sum(!is.finite(offset)),
      if (sum(!is.finite(offset)) == 1L) "" else "s", rownames(fr)[which(!is.finite(offset))[1L]]),
      call. = FALSE)
  if (model == "cumlogit" && !is.null(offset))
    arg_fail("formula", "holds an offset(), which the cumulative-logit model has not")

  fixed <- reformulas::nobars(formula)
  if (!inherits(fixed, "formula")) fixed <- stats::reformulate("1", response = formula[[2L]])
  tt_fixed <- stats::delete.response(stats::terms(fixed))
  if (model == "cumlogit") {
    # The thresholds are the intercepts: X is coded as with an intercept and
    # loses that column, so a factor keeps its contrasts.
    attr(tt_fixed, "intercept") <- 1L
  }
  X <- stats::model.matrix(tt_fixed, fr)
  check_finite_design(X, tt_fixed, "'formula'")
  contrasts <- list(fixed = attr(X, "contrasts"))
  terms <- list(fixed = tt_fixed)

  V <- NULL
  if (model == "cumlogit") {
    if (is.null(nominal)) {
      V <- cbind("(Intercept)" = rep(1, n))
    } else {
      nom_fixed <- reformulas::nobars(nominal)
      environment(nom_fixed) <- environment(nominal)
      tt_nom <- stats::delete.response(stats::terms(nom_fixed))
      attr(tt_nom, "intercept") <- 1L
      V <- stats::model.matrix(tt_nom, fr)
      check_finite_design(V, tt_nom, "'nominal'")
      contrasts$nominal <- attr(V, "contrasts")
      terms$nominal <- tt_nom
    }
  }

  XRE <- NULL
  VRE <- NULL
  group <- NULL
  group_name <- NULL
  if (re != "none") {
    # The term of 'formula' gives the common random effects, that of
    # 'nominal' the logit-specific ones: the columns of XRE and VRE.
    re_part <- function(bar, env, part) {
      if (!length(bar)) return(list(M = matrix(0, n, 0L)))
      tt <- stats::delete.response(stats::terms(stats::as.formula(call("~", bar[[1L]][[2L]]),
                                                                  env = env)))
      M <- stats::model.matrix(tt, fr)
      check_finite_design(M, tt, sprintf("the random-effect term (%s)%s", deparse1(bar[[1L]]), part))
      list(M = M, tt = tt)
    }
    common <- re_part(bars, environment(formula), "")
    XRE <- common$M
    contrasts$re <- attr(XRE, "contrasts")
    terms$re <- common$tt
    if (length(nom_bars)) {
      specific <- re_part(nom_bars, environment(nominal), " of 'nominal'")
      VRE <- specific$M
      contrasts$nominal_re <- attr(VRE, "contrasts")
      terms$nominal_re <- specific$tt
    }
    bar <- c(bars, nom_bars)[[1L]]
    group_name <- deparse1(bar[[3L]])
    group <- grouping_factor(bar[[3L]], fr)
    if (nlevels(group) < 2L)
      stop(sprintf(paste(
        "the grouping factor '%s' has %d level in the data used: random effects need at",
        "least two clusters; use re = \"none\" and drop the term (%s)"), group_name,
        nlevels(group), deparse1(bar)), call. = FALSE)
  }
  re_terms <- further_terms(all_bars[-1L], fr, environment(formula), re, group, group_name, bars)
  ord <- if (is.null(group)) seq_len(n) else order(as.integer(group))
  # Rows already in cluster order are not copied (a copy also spells out
  # every row name).
  in_order <- !is.unsorted(ord)
  sorted <- function(v) if (in_order || is.null(v)) v else v[ord]
  # Without its row names and model.matrix() attributes, columns `drop` left
  # out: at most one copy of M.
  strip <- function(M, drop = NULL) {
    if (is.null(M)) return(NULL)
    cols <- if (is.null(drop)) seq_len(ncol(M)) else which(!colnames(M) %in% drop)
    if (!in_order) M <- M[ord, cols, drop = FALSE] else
      if (length(cols) < ncol(M)) M <- M[, cols, drop = FALSE]
    if (!is.null(rownames(M))) rownames(M) <- NULL
    attr(M, "assign") <- NULL
    attr(M, "contrasts") <- NULL
    M
  }
  xlev <- lapply(terms, function(tt) stats::.getXlevels(tt, fr))
  list(model = model, re = re, n = n, response = resp_name, y = sorted(y),
       X = strip(X, if (model == "cumlogit") "(Intercept)"), V = strip(V), XRE = strip(XRE),
       VRE = strip(VRE), offset = sorted(offset), group = sorted(group),
       group_name = group_name, ord = ord,
       re_terms = lapply(re_terms, function(t) {
         t$group <- sorted(t$group)
         t$Z <- strip(t$Z)
         t
       }),
       rows = rownames(fr), na.action = attr(fr, "na.action"), terms = terms,
       xlevels = xlev, contrasts = contrasts,
       y_levels = if (is.factor(y)) levels(y))
}

# The random-effect terms of 'formula' after the first: each its grouping
# factor (levels in the data used) and its design, normal random effects
# whose effects are common to all logits. A term whose factor groups the rows
# as another term's does (the same factor twice, or an alias) is refused:
# its effects could not be told apart from the other term's.
further_terms <- function(bars, fr, env, re, group, group_name, first) {
  if (!length(bars)) return(list())
  n <- nrow(fr)
  terms <- lapply(bars, function(bar) {
    tt <- stats::delete.response(stats::terms(stats::as.formula(call("~", bar[[2L]]), env = env)))
    Z <- stats::model.matrix(tt, fr)
    check_finite_design(Z, tt, sprintf("the random-effect term (%s)", deparse1(bar)))
    name <- deparse1(bar[[3L]])
    g <- grouping_factor(bar[[3L]], fr)
    if (nlevels(g) < 2L)
      stop(sprintf(paste(
        "the grouping factor '%s' of the term (%s) has %d level in the data used: random",
        "effects need at least two levels; drop the term"), name, deparse1(bar), nlevels(g)),
        call. = FALSE)
    list(name = name, bar = deparse1(bar), group = g, Z = Z, tt = tt,
         xlevels = stats::.getXlevels(tt, fr))
  })
  groups <- c(list(list(name = group_name, bar = deparse1(first[[1L]]), group = group)), terms)
  for (i in seq_along(groups)[-1L]) for (j in seq_len(i - 1L)) {
    a <- groups[[i]]; b <- groups[[j]]
    if (nlevels(a$group) == nlevels(b$group) &&
        nlevels(interaction(a$group, b$group, drop = TRUE)) == nlevels(a$group))
      arg_fail("formula", sprintf(paste(
        "has the terms (%s) and (%s), whose grouping factors '%s' and '%s' group the rows",
        "alike: their random effects could not be told apart; put the effects of one grouping",
        "into one term such as (1 + x | g)"), b$bar, a$bar, b$name, a$name))
  }
  terms
}

# The random-effect terms of `f` (formula or nominal): at most one.
one_bar <- function(f, arg) {
  bars <- reformulas::findbars(f)
  if (length(bars) > 1L)
    arg_fail(arg, sprintf(paste(
      "has %d random-effect terms (%s): the model has one grouping factor with one",
      "random-effect vector per cluster; combine them into one term such as (1 + x | g)"),
      length(bars), paste(vapply(bars, deparse1, ""), collapse = ", ")))
  bars
}

# The logit-specific random effects belong to the clusters of the term of
# 'formula': one grouping factor, one random-effect vector per cluster.
check_same_group <- function(bars, nom_bars) {
  if (!length(bars) || !length(nom_bars)) return(invisible())
  g <- deparse1(bars[[1L]][[3L]])
  h <- deparse1(nom_bars[[1L]][[3L]])
  if (!identical(g, h))
    arg_fail("nominal", sprintf(paste(
      "has the random-effect term (%s), grouped by '%s', but the term (%s) of 'formula' is",
      "grouped by '%s': the model has one grouping factor, so the logit-specific random",
      "effects must be grouped by '%s' too"), deparse1(nom_bars[[1L]]), h, deparse1(bars[[1L]]),
      g, g))
}

# A design column with Inf, -Inf or NaN (na.action removes only NA), named
# with the term it comes from; `part` says where the term is written.
check_finite_design <- function(M, tt, part) {
  if (all_finite(M)) return(invisible())
  bad <- which(colSums(!is.finite(M)) > 0)
  if (!length(bad)) return(invisible())
  j <- bad[1L]
  term <- c("(Intercept)", attr(tt, "term.labels"))[attr(M, "assign")[j] + 1L]
  stop(sprintf(paste(
    "the term '%s' of %s gives non-finite values (Inf, -Inf or NaN) in the design column '%s'",
    "(%d row%s, e.g. row %s of the data used): remove or correct those rows, or transform the",
    "variable"), term, part, colnames(M)[j], sum(!is.finite(M[, j])),
    if (sum(!is.finite(M[, j])) == 1L) "" else "s", rownames(M)[which(!is.finite(M[, j]))[1L]]),
    call. = FALSE)
}

# re by default follows the formula: "normal" with a random-effect term,
# "none" without. Each choice lists whether the drivers can run it.
re_types <- list(
  none = list(available = TRUE),
  normal = list(available = TRUE),
  gspline = list(available = TRUE))

resolve_formula_re <- function(re, has_bars) {
  if (is.null(re)) return(if (has_bars) "normal" else "none")
  re <- check_code(re, "re", names(re_types))
  if (!re_types[[re]]$available) arg_fail("re", sprintf("= \"%s\": %s", re, re_types[[re]]$why))
  if (re != "none" && !has_bars)
    arg_fail("formula", sprintf(paste(
      "has no random-effect term such as (1 | g) but re = \"%s\" asks for random effects: add",
      "the term, or use re = \"none\""), re))
  if (re == "none" && has_bars)
    arg_fail("re", paste(
      "is \"none\" but the formula holds a random-effect term: drop the term (for a model",
      "without random effects) or leave re at its default"))
  re
}

# The grouping factor of a random-effect term: a variable or an interaction
# a:b of variables, with the levels that occur.
grouping_factor <- function(expr, fr) {
  vars <- all.vars(expr)
  if (!(is.name(expr) || is.call(expr) && identical(expr[[1L]], as.name(":"))) ||
      !all(vars %in% names(fr)))
    arg_fail("formula", sprintf(paste(
      "has the grouping expression '%s': group by a variable (| g) or an interaction of",
      "variables (| g1:g2)"), deparse1(expr)))
  g <- if (length(vars) == 1L) fr[[vars]] else interaction(fr[vars], drop = TRUE, sep = ":")
  if (anyNA(g))
    arg_fail("formula", sprintf("has missing values in the grouping factor '%s'", deparse1(expr)))
  factor(g)
}

# Variables of the parts of the fit that `newdata` lacks (and that are not
# variables where the formula was written), refused naming the term that
# needs each.
check_newdata_columns <- function(object, newdata, parts) {
  term_of <- function(f) paste(vapply(reformulas::findbars(f), deparse1, ""), collapse = "")
  where <- c(fixed = "'formula'", nominal = "'nominal'",
             re = sprintf("the random-effect term (%s)", term_of(object$formula)),
             nominal_re = if (!is.null(object$nominal))
               sprintf("the random-effect term (%s) of 'nominal'", term_of(object$nominal)))
  found <- function(v, env) exists(v, envir = env) && !is.function(get(v, envir = env))
  missing <- NULL
  for (part in intersect(parts, names(object$design$terms))) {
    tt <- object$design$terms[[part]]
    vars <- as.list(attr(tt, "variables"))[-1L]
    terms <- c(attr(tt, "term.labels"), vapply(vars[attr(tt, "offset")], deparse1, ""))
    for (v in setdiff(all.vars(tt), c(names(newdata), missing$var))) {
      if (found(v, environment(tt))) next
      uses <- terms[vapply(terms, function(l) v %in% all.vars(str2lang(l)), TRUE)]
      missing <- rbind(missing, data.frame(var = v, term = uses[1L], part = where[[part]],
                                           stringsAsFactors = FALSE))
    }
  }
  if (is.null(missing)) return(invisible())
  one <- nrow(missing) == 1L
  arg_fail("newdata", sprintf("has no column%s %s (needed by the term%s %s): add %s to 'newdata'",
    if (one) "" else "s", list_names(missing$var), if (one) "" else "s",
    paste(sprintf("'%s' of %s", missing$term, missing$part), collapse = ", "),
    if (one) "it" else "them"))
}

# Design matrices of new data with the columns of the fit, in the rows of
# `newdata`: X, V, XRE, the offset and (when newdata has the grouping
# variables) the cluster labels.
new_design <- function(object, newdata, with_re) {
  if (!is.data.frame(newdata)) arg_fail("newdata", "must be a data frame")
  des <- object$design
  check_newdata_columns(object, newdata, c("fixed", "nominal", if (with_re) c("re", "nominal_re")))
  mm <- function(part) {
    tt <- des$terms[[part]]
    if (is.null(tt)) return(NULL)
    fr <- stats::model.frame(tt, newdata, na.action = stats::na.pass, xlev = des$xlevels[[part]])
    M <- stats::model.matrix(tt, fr, contrasts.arg = des$contrasts[[part]])
    if (anyNA(M) || nrow(M) != nrow(newdata))
      arg_fail("newdata", sprintf("has missing values in the variables of the %s part", part))
    rownames(M) <- NULL
    attr(M, "assign") <- attr(M, "contrasts") <- NULL
    list(M = M, offset = stats::model.offset(fr))
  }
  fixed <- mm("fixed")
  X <- fixed$M
  if (object$model == "cumlogit") X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
  V <- if (object$model == "cumlogit") {
    if (is.null(des$terms$nominal)) cbind("(Intercept)" = rep(1, nrow(newdata)))
    else mm("nominal")$M
  }
  XRE <- if (with_re && !is.null(des$terms$re)) mm("re")$M
  VRE <- if (with_re && !is.null(des$terms$nominal_re)) mm("nominal_re")$M
  group <- NULL
  if (with_re && !is.null(des$group_name)) {
    vars <- all.vars(str2lang(des$group_name))
    if (all(vars %in% names(newdata)))
      group <- if (length(vars) == 1L) as.character(newdata[[vars]])
               else as.character(interaction(newdata[vars], sep = ":"))
  }
  list(X = X, V = V, XRE = XRE, VRE = VRE, offset = fixed$offset, group = group)
}
