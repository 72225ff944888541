# Fresh output directories and whole sample-file contents for the driver tests.
new_dir <- function() {
  d <- tempfile("mvx")
  dir.create(d)
  d
}

file_texts <- function(dir) {
  f <- sort(list.files(dir))
  stats::setNames(lapply(file.path(dir, f), function(p) readChar(p, file.size(p), useBytes = TRUE)), f)
}
