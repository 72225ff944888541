# Sample files are read whole: every reader refuses what is not a regular
# file (a device such as /dev/zero would be read without end).

test_that("gspline_density() refuses a device or a directory as a sample file, as read_samples() does", {
  skip_if_not(file.exists("/dev/zero"))
  dir <- new_dir()
  file.symlink("/dev/zero", file.path(dir, "logweight.sim"))
  dir.create(file.path(dir, "weight.sim"))
  good <- file.path(dir, "good.sim")
  writeLines(c("0 0 0 0", "0 0 0 0"), good)
  not_regular <- function(reader, path) sprintf("Error in %s: %s is not a regular file", reader, path)
  for (path in c("/dev/zero", file.path(dir, "logweight.sim"), file.path(dir, "weight.sim")))
    expect_error(gspline_density(path, knots = c(-1, 0, 1), sigma = 0.5),
                 not_regular("gspline_density", path), fixed = TRUE, info = path)
  # the index file of a bivariate G-spline too
  expect_error(gspline_density(good, knots = list(c(-1, 1), c(-1, 1)), sigma = c(0.5, 0.5),
                               only_nonzero = TRUE, index_file = "/dev/zero"),
               not_regular("gspline_density", "/dev/zero"), fixed = TRUE)
  # the same check as read_samples() makes
  expect_error(read_samples(dir, "logweight"),
               not_regular("read_samples", file.path(dir, "logweight.sim")), fixed = TRUE)
  # a regular file is read
  expect_s3_class(gspline_density(good, knots = c(-1, 0, 1, 2), sigma = 0.5, probs = numeric(0)),
                  "morvex_gspline_density")
})
