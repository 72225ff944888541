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

# With write_all = FALSE a driver stores the multiples of nwrite and the last
# iteration, and "b.sim" gets a row at every such checkpoint even without
# store_b. run(dir, niter, nwrite) runs the driver with write_all = FALSE.
expect_checkpoint_rows <- function(run) {
  cases <- list(list(niter = 25, nwrite = 10, rows = c(10, 20, 25)),
                list(niter = 5, nwrite = 1, rows = 1:5),
                list(niter = 9, nwrite = 10, rows = 9))
  for (cs in cases) {
    dir <- new_dir()
    run(dir, cs$niter, cs$nwrite)
    s <- read_samples(dir)
    expect_equal(as.vector(s$iteration), cs$rows)
    expect_equal(nrow(s$b), length(cs$rows))
  }
}
