# Runs the testthat suite against the installed package and prints
# "testthat: N passed, N failed" for the summary line of `make test`.
#
# The test files run in MORVEX_TEST_JOBS forked workers (default: the cores
# this process may use, at most 4; 1 where R cannot fork), so that one file's
# serial stretches overlap another's; each file's report is printed whole when
# it ends. The statistical validations inside a file still spread their
# replicates over the cores themselves. Files with validations (when they
# run) go first, then the larger files, so the long ones do not end the run
# alone.
args <- commandArgs(trailingOnly = TRUE)
lib <- args[1]
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({ library(testthat); library(morvex) })

jobs <- function() {
  set <- Sys.getenv("MORVEX_TEST_JOBS")
  if (nzchar(set)) return(max(1L, as.integer(set)))
  if (.Platform$OS.type != "unix") return(1L)
  n <- parallel::detectCores()
  allowed <- tryCatch(parallel::mcaffinity(), error = function(e) NULL)
  if (length(allowed)) n <- min(n, length(allowed))
  if (is.na(n)) 1L else max(1L, min(4L, as.integer(n)))
}

dir <- "tests/testthat"
files <- list.files(dir, pattern = "^test.*\\.R$", full.names = TRUE)
validating <- nzchar(Sys.getenv("MORVEX_VALIDATE"))
slow <- vapply(files, function(f) validating &&
                 any(grepl("slow_validation|MORVEX_VALIDATE", readLines(f, warn = FALSE))),
               logical(1))
files <- files[order(!slow, -file.size(files))]

run_one <- function(f) {
  out <- tempfile(fileext = ".txt")
  # Plots go to a null device: workers share the directory's Rplots.pdf otherwise.
  options(device = function(...) grDevices::pdf(file = NULL, ...))
  res <- tryCatch(
    as.data.frame(testthat::test_file(
      f, package = "morvex", load_package = "installed", stop_on_failure = FALSE,
      reporter = testthat::ProgressReporter$new(show_praise = FALSE, update_interval = Inf,
                                               file = out))),
    error = function(e) {
      cat("Error running ", f, ": ", conditionMessage(e), "\n", file = out, append = TRUE)
      data.frame(passed = 0L, failed = 0L, error = TRUE)
    })
  report <- if (file.exists(out)) readLines(out, warn = FALSE) else character()
  # A clean file's report is its context lines; one with failures, all of it.
  clean <- sum(res$failed) + sum(res$error) == 0
  if (clean) report <- report[grepl("^\\S+ \\|", report) & !grepl("\\| Context$", report)]
  list(report = report, res = res)
}

n_jobs <- jobs()
results <- if (n_jobs <= 1L) lapply(files, function(f) {
  r <- run_one(f)
  writeLines(r$report)
  r
}) else parallel::mclapply(files, function(f) {
  r <- run_one(f)
  # Written by the worker as soon as its file ends (one write per file).
  cat(paste0(r$report, "\n", collapse = ""))
  r
}, mc.cores = n_jobs, mc.preschedule = FALSE)

failed <- 0L
passed <- 0L
for (k in seq_along(results)) {
  r <- results[[k]]
  if (inherits(r, "try-error") || is.null(r$res)) {
    cat("testthat: the worker running", files[k], "died:", as.character(r), "\n")
    failed <- failed + 1L
    next
  }
  failed <- failed + sum(r$res$failed) + sum(r$res$error)
  passed <- passed + sum(r$res$passed)
}
cat(sprintf("testthat: %d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1L else 0L)
