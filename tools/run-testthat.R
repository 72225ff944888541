# Runs the testthat suite against the installed package and prints
# "testthat: N passed, N failed" for the summary line of `make test`.
args <- commandArgs(trailingOnly = TRUE)
lib <- args[1]
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({ library(testthat); library(morvex) })
res <- testthat::test_dir("tests/testthat", package = "morvex",
                          load_package = "installed", stop_on_failure = FALSE,
                          reporter = testthat::ProgressReporter$new(show_praise = FALSE))
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
passed <- sum(df$passed)
cat(sprintf("testthat: %d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1L else 0L)
