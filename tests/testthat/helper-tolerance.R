# One relative-plus-absolute tolerance for every numeric comparison:
# |x - y| <= abs + rel * |y|, element by element.
expect_close <- function(object, expected, rel = 1e-10, abs = 0, info = NULL) {
  act <- quasi_label(rlang::enquo(object), arg = "object")
  x <- as.vector(act$val)
  y <- as.vector(expected)
  ok <- length(x) == length(y) &&
    all((is.na(x) & is.na(y)) | (x == y) | (abs(x - y) <= abs + rel * abs(y)), na.rm = FALSE)
  if (isTRUE(is.na(ok))) ok <- FALSE
  worst <- if (length(x) == length(y) && length(x)) max(abs(x - y) / pmax(abs(y), 1e-300), na.rm = TRUE) else NA
  expect(isTRUE(ok),
         sprintf("%s differs from expected (lengths %d/%d, worst relative gap %g)%s",
                 act$lab, length(x), length(y), worst,
                 if (is.null(info)) "" else paste0(": ", info)))
  invisible(act$val)
}
