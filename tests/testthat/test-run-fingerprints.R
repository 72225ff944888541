# Fingerprints of the data, design and priors guard a continuation against
# other data: they are computed without R's temporary directory, and their
# values are those stored run records hold.

# How the records' fingerprints were made: the md5 of a file holding the
# value serialized in format 2.
file_md5 <- function(x) {
  f <- tempfile()
  con <- file(f, "wb")
  serialize(x, con, xdr = TRUE, version = 2L)
  close(con)
  on.exit(unlink(f))
  unname(tools::md5sum(f))
}

test_that("fingerprints are the md5 of the value serialized in format 2", {
  set.seed(1)
  values <- list(NULL, 1:3, c(1L, 2L, 3L), numeric(0), rnorm(1e5), matrix(runif(6), 2),
                 letters, "\u00e9t\u00e9", factor(c("a", "b")), list(mean = 0, invvar = diag(2)),
                 raw(0), as.raw(0:255))
  expect_identical(vapply(values, morvex:::fingerprint, ""), vapply(values, file_md5, ""))
  # lengths around the 64-byte blocks of md5, and known digests
  for (n in c(0:3, 40:50, 100:130)) {
    x <- as.raw(seq_len(n) %% 251)
    expect_identical(morvex:::fingerprint(x), file_md5(x), info = n)
  }
  expect_identical(morvex:::fingerprint(1:3), morvex:::fingerprint(c(1L, 2L, 3L)))
  expect_false(identical(morvex:::fingerprint(1), morvex:::fingerprint(1L)))
})

test_that("with R's temporary directory unusable a run still fingerprints its data and refuses other data", {
  tmp <- new_dir()
  out <- file.path(tmp, "out"); dir.create(out)
  data <- file.path(tmp, "data.rds"); res <- file.path(tmp, "res.rds")
  saveRDS(DP, data)
  script <- file.path(tmp, "child.R")
  writeLines(c(
    "a <- commandArgs(TRUE)",
    "suppressPackageStartupMessages(library(morvex))",
    "d <- readRDS(a[1])",
    "# Nothing can be created in it (root may write into a read-only directory).",
    "unlink(tempdir(), recursive = TRUE); writeLines('a file', tempdir())",
    "run <- function(X, init = NULL) mcmc_poisson(d$y, offset = d$offset, ni = d$ni, X = X,",
    "  XRE = d$XRE, init = init, niter = 3, nwrite = 5, store_b = TRUE, dir = a[2])",
    "fit <- run(d$X)",
    "X2 <- d$X; X2[1, 2] <- X2[1, 2] + 1",
    "other <- tryCatch(run(X2, init = fit), error = conditionMessage)",
    "saveRDS(list(fit = fit, other = other), a[3])"), script)
  withr::with_envvar(c(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep)),
    log <- system(paste(r_script_command(script), paste(shQuote(c(data, out, res)), collapse = " "),
                        "2>&1"), intern = TRUE))
  expect_true(file.exists(res), info = paste(log, collapse = "\n"))
  child <- readRDS(res)
  expect_identical(child$fit$fingerprints, run_po(new_dir(), niter = 3)$fingerprints)
  expect_match(child$other, "'init' is a chain run with different X", fixed = TRUE)
  expect_match(child$fit$chain, "^[0-9a-f]{32}$")
  expect_consistent(out)
})
