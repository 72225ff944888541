# Argument checks shared by every wrapper. Each check names the argument and
# runs before .C() is called: a wrong length passed to .C() is a buffer overrun.

arg_fail <- function(name, what) {
  stop(sprintf("'%s' %s", name, what), call. = FALSE)
}

# A numeric vector; `len` NULL means any length >= `min_len`.
check_num <- function(x, name, len = NULL, min_len = 0L, finite = TRUE) {
  if (!is.numeric(x) || is.object(x) && !is.matrix(x))
    arg_fail(name, "must be a numeric vector")
  if (!is.null(len) && length(x) != len)
    arg_fail(name, sprintf("must have length %d, not %d", len, length(x)))
  if (length(x) < min_len)
    arg_fail(name, sprintf("must have at least %d element(s)", min_len))
  if (finite && any(!is.finite(x)))
    arg_fail(name, "must contain finite values only")
  if (!finite && anyNA(x) && any(is.na(x) & !is.nan(x)))
    arg_fail(name, "must not contain NA")
  as.double(x)
}

# Integer-valued numeric vector (whole numbers), optionally bounded below/above.
check_int <- function(x, name, len = NULL, min_len = 0L, lower = -Inf, upper = Inf) {
  if (!is.numeric(x) && !is.logical(x) || is.object(x) && !is.matrix(x))
    arg_fail(name, "must be an integer vector")
  if (!is.null(len) && length(x) != len)
    arg_fail(name, sprintf("must have length %d, not %d", len, length(x)))
  if (length(x) < min_len)
    arg_fail(name, sprintf("must have at least %d element(s)", min_len))
  # An integer vector needs only the NA test; the bounds come from the range
  # (no n-long logical for a long response).
  if (anyNA(x) || !is.integer(x) && (!all_finite(x) || any(x != round(x))))
    arg_fail(name, "must contain whole numbers only")
  r <- if (length(x)) range(x) else c(0, 0)
  if (length(x) && r[1L] < lower)
    arg_fail(name, sprintf("must be >= %s", format(lower)))
  if (length(x) && r[2L] > upper)
    arg_fail(name, sprintf("must be <= %s", format(upper)))
  if (max(abs(r)) > .Machine$integer.max)
    arg_fail(name, "is too large for an integer")
  # unname(): as.integer() drops the names anyway, but first spells out a
  # model frame's deferred row names.
  as.integer(unname(x))
}

# Whether every element of the numeric x is finite. A finite sum settles it
# without an n-long logical; a sum that overflows goes the long way.
all_finite <- function(x) {
  (is.double(x) && is.finite(sum(x))) || all(is.finite(x))
}

check_count <- function(x, name, lower = 0L) {
  check_int(x, name, len = 1L, lower = lower)
}

check_flag <- function(x, name) {
  if (!(is.logical(x) || is.numeric(x)) || length(x) != 1L || is.na(x))
    arg_fail(name, "must be TRUE or FALSE")
  as.integer(as.logical(x))
}

check_code <- function(x, name, codes) {
  if (length(x) != 1L || is.na(x) || !(x %in% codes))
    arg_fail(name, sprintf("must be one of %s", paste(codes, collapse = ", ")))
  if (is.character(codes)) x else as.integer(x)
}

# Message the library stored for the last error.
last_error_message <- function() .Call(C_morvex_last_error)

# Turns a non-zero error flag returned by an entry into an R error.
stop_on_flag <- function(err, entry) {
  if (err != 0L) {
    msg <- last_error_message()
    if (!nzchar(msg)) msg <- "unknown error"
    cond <- structure(
      class = c("morvex_error", "error", "condition"),
      list(message = msg, call = NULL, entry = entry, flag = err))
    stop(cond)
  }
  invisible(NULL)
}

# Ordinal responses coded 0..C. A factor (ordered or not) is coded by its
# levels, the first level being 0. The lowest and the highest category must be
# observed: their thresholds are not identified otherwise and a chain drifts to
# the prior. Empty middle categories are kept (the thresholds on either side
# come together, still identified by their neighbours), with a message when
# `note`. Returns the codes, C and the category labels.
check_ordinal <- function(y, C, name = "y", note = TRUE, ml = FALSE) {
  if (is.factor(y)) {
    if (anyNA(y)) arg_fail(name, "must not contain NA")
    lev <- levels(y)
    if (!is.null(C) && check_count(C, "C", lower = 1L) != length(lev) - 1L)
      arg_fail("C", sprintf("must be nlevels(%s) - 1 = %d for a factor response", name, length(lev) - 1L))
    C <- length(lev) - 1L
    y <- as.integer(unname(y)) - 1L
    if (C < 1L) arg_fail(name, "must have at least two levels")
  } else {
    y <- check_int(y, name, min_len = 1L, lower = 0L)
    lev <- NULL
    if (is.null(C)) {
      C <- max(y)
      if (C < 1L) arg_fail(name, "must contain at least two categories (codes 0..C)")
    } else {
      C <- check_count(C, "C", lower = 1L)
      if (max(y) > C) arg_fail(name, sprintf("must hold categories in 0..C = 0..%d", C))
    }
  }
  counts <- tabulate(y + 1L, C + 1L)
  empty <- c(lowest = counts[1L] == 0L, highest = counts[C + 1L] == 0L)
  if (any(empty)) {
    which_end <- paste(names(empty)[empty], collapse = " and the ")
    code <- paste(c(0L, C)[empty], collapse = " and ")
    if (is.null(lev))
      arg_fail(name, sprintf(paste(
        "has no observation in category %s (the %s of 0..C = 0..%d): the thresholds of an",
        "empty lowest or highest category cannot be estimated. Responses are coded 0..C with",
        "both ends observed; recode (a factor f gives as.integer(f) - 1L; a factor can also be",
        "passed as it is) or give the right 'C'"), code, which_end, C))
    arg_fail(name, sprintf(paste(
      "has no observation at level %s (the %s level): the thresholds of an empty lowest or",
      "highest category cannot be estimated; drop the unused levels (droplevels())"),
      paste(sQuote(lev[c(1L, C + 1L)][empty], FALSE), collapse = " and "), which_end))
  }
  if (ml && any(counts == 0L)) {
    empty <- which(counts == 0L) - 1L
    arg_fail(name, sprintf(paste(
      "has no observation %s: a maximum-likelihood fit has no finite estimate then (the",
      "thresholds on either side run apart); %s, or fit by MCMC, whose priors keep such a",
      "category"), if (is.null(lev)) sprintf("in category %s", paste(empty, collapse = ", "))
      else sprintf("at level %s", paste(sQuote(lev[empty + 1L], FALSE), collapse = ", ")),
      if (is.null(lev)) "recode the responses" else "drop the level (droplevels())"))
  }
  if (note && any(counts == 0L)) note_empty_categories(which(counts == 0L) - 1L, lev, C, name)
  list(y = y, C = C, labels = if (is.null(lev)) as.character(0:C) else lev)
}

# The message about empty middle categories (codes `empty`), of class
# "morvex_empty_category".
note_empty_categories <- function(empty, lev, C, name) {
  one <- length(empty) == 1L
  what <- if (is.null(lev))
    sprintf("in categor%s %s of 0..C = 0..%d", if (one) "y" else "ies", paste(empty, collapse = ", "), C)
  else sprintf("at level%s %s", if (one) "" else "s", paste(sQuote(lev[empty + 1L], FALSE), collapse = ", "))
  msg <- sprintf(paste(
    "'%s' has no observation %s: the empty categor%s kept (%s probability is estimated near 0,",
    "the thresholds on either side come together); %s to leave %s out\n"), name, what,
    if (one) "y is" else "ies are", if (one) "its" else "their",
    if (is.null(lev)) "recode the responses" else "drop the level (droplevels())",
    if (one) "it" else "them")
  message(structure(class = c("morvex_empty_category", "message", "condition"),
                    list(message = msg, call = NULL, categories = empty)))
}

# The pivots of the Cholesky factor of the column-scaled cross-product are the
# columns' relative distances from the span of the columns before them, the
# quantity the QR below compares with its tolerance 1e-7. Far cheaper than the
# pivoted QR, but the cross-product squares the rounding error: only pivots
# clearly above the tolerance settle it (anything else goes to the QR, which
# also names the aliased columns).
# The blocks are not bound: an n x p copy costs more than the check.
clearly_full_rank <- function(blocks, margin = 1e-4) {
  if (sum(vapply(blocks, ncol, 1L)) > nrow(blocks[[1L]])) return(FALSE)
  k <- seq_along(blocks)
  A <- do.call(rbind, lapply(k, function(i)
    do.call(cbind, lapply(k, function(j)
      if (i == j) crossprod(blocks[[i]]) else crossprod(blocks[[i]], blocks[[j]])))))
  s <- sqrt(diag(A))
  if (!all(is.finite(A)) || !all(s > 0)) return(FALSE)
  L <- tryCatch(chol(A / tcrossprod(s)), error = function(e) NULL)
  !is.null(L) && min(diag(L)) > margin
}

# Columns of the n-row matrices in `blocks` (named after their arguments, in
# the order their columns enter the model) that QR with column pivoting finds
# linearly dependent on the columns before them.
aliased_columns <- function(blocks) {
  blocks <- blocks[vapply(blocks, ncol, 1L) > 0L]
  if (!length(blocks)) return(character(0))
  if (clearly_full_rank(blocks)) return(character(0))
  M <- do.call(cbind, unname(blocks))
  labels <- unlist(Map(function(B, nm) {
    cn <- colnames(B)
    j <- seq_len(ncol(B))
    if (is.null(cn)) sprintf("%s[, %d]", nm, j) else
      ifelse(nzchar(cn), sprintf("%s[, \"%s\"]", nm, cn), sprintf("%s[, %d]", nm, j))
  }, blocks, names(blocks)), use.names = FALSE)
  dec <- qr(M, tol = 1e-7, LAPACK = FALSE)
  if (dec$rank == ncol(M)) character(0) else labels[dec$pivot[-seq_len(dec$rank)]]
}

# Refuses a design whose columns are linearly dependent: the coefficients of
# aliased columns are not identified (an ML fit cannot invert its information,
# a chain drifts along the prior).
check_full_rank <- function(blocks, what, hint = NULL) {
  aliased <- aliased_columns(blocks)
  if (!length(aliased)) return(invisible(NULL))
  one <- length(aliased) == 1L
  used <- names(blocks)[vapply(blocks, ncol, 1L) > 0L]
  stop(sprintf(paste(
    "the %s (%s) is rank-deficient: %s %s linearly dependent on the columns before %s, so",
    "%s coefficient%s cannot be identified; drop %s%s"),
    what, paste(used, collapse = ", "), paste(aliased, collapse = ", "), if (one) "is" else "are",
    if (one) "it" else "them", if (one) "its" else "their", if (one) "" else "s",
    if (one) "it" else "them", if (is.null(hint)) "" else paste0(" (", hint, ")")),
    call. = FALSE)
}
