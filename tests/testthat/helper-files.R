# Fresh output directories (removed when the test that made them ends) and
# whole sample-file contents for the driver tests.
new_dir <- function(env = parent.frame()) {
  d <- tempfile("mvx")
  dir.create(d)
  withr::defer(unlink(d, recursive = TRUE), envir = env)
  d
}

# The sample files ("*.sim") of a directory, name -> whole text.
file_texts <- function(dir) {
  f <- sort(list.files(dir, pattern = "[.]sim$"))
  stats::setNames(lapply(file.path(dir, f), function(p) readChar(p, file.size(p), useBytes = TRUE)), f)
}

# Arguments with some replaced (not merged: a result passed as init stays
# whole) and those set to NULL dropped.
set_args <- function(args, extra) {
  for (nm in names(extra)) args[nm] <- list(extra[[nm]])
  Filter(Negate(is.null), args)
}
