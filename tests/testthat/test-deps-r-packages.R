# The R packages that tools/deps.sh ensures: the ones morvex imports beyond
# those that come with R (base and recommended), such as the formula parser,
# imports are among them, and a package R cannot load is reported missing.
deps_file <- function(...) {
  f <- test_path("..", "..", ...)
  if (!file.exists(f)) skip(sprintf("%s is not part of the installed tests", file.path(...)))
  normalizePath(f)
}

deps_eval <- function(cmd, env = character(0)) {
  script <- sprintf("source %s; %s", shQuote(deps_file("tools", "deps.sh")), cmd)
  out <- suppressWarnings(system2("bash", c("-c", shQuote(script)), stdout = TRUE, stderr = FALSE,
                                  env = env))
  strsplit(paste(out, collapse = " "), " +")[[1]]
}

test_that("every package morvex imports beyond R's own is ensured by deps.sh", {
  skip_on_os("windows")
  imports <- read.dcf(deps_file("DESCRIPTION"), "Imports")[1, 1]
  imports <- trimws(sub("\\(.*", "", strsplit(imports, ",")[[1]]))
  base <- rownames(installed.packages(priority = c("base", "recommended")))
  expect_setequal(setdiff(imports, c(base, deps_eval("echo $R_PKGS"))), character(0))
  expect_true("reformulas" %in% deps_eval("echo $R_PKGS"))
})

test_that("missing_r_pkgs names the packages R cannot load, reformulas among them", {
  skip_on_os("windows")
  if (nzchar(system.file(package = "reformulas", lib.loc = .Library)))
    skip("reformulas is in R's own library, which cannot be hidden")
  # Only R's own library is left: the contributed packages are missing.
  empty <- withr::local_tempdir()
  libs <- sprintf("%s=%s", c("R_LIBS", "R_LIBS_USER", "R_LIBS_SITE"), shQuote(empty))
  missing <- deps_eval("missing_r_pkgs", libs)
  expect_true(all(c("reformulas", "lme4", "testthat") %in% missing))
  if (nzchar(system.file(package = "MASS", lib.loc = .Library))) expect_false("MASS" %in% missing)
})
