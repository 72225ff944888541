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
  if (anyNA(x) || any(!is.finite(x)) || any(x != round(x)))
    arg_fail(name, "must contain whole numbers only")
  if (any(x < lower))
    arg_fail(name, sprintf("must be >= %s", format(lower)))
  if (any(x > upper))
    arg_fail(name, sprintf("must be <= %s", format(upper)))
  if (any(abs(x) > .Machine$integer.max))
    arg_fail(name, "is too large for an integer")
  as.integer(x)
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
