# The output directory of a fit: a path that names a file is said to be one,
# and a directory holds one fit, whatever its number of chains.

small_po <- function() poisson_example[poisson_example$cluster <= 6, ]

fit_po <- function(dir, chains, ...) {
  suppressWarnings(morvex_glmm(y ~ x1 + (1 | cluster), data = small_po(), niter = 5, chains = chains,
                               seed = 1, dir = dir, ...))
}

# Every file under dir (relative names) with its bytes.
tree_snapshot <- function(dir) {
  f <- sort(list.files(dir, recursive = TRUE, all.files = TRUE))
  stats::setNames(lapply(file.path(dir, f), function(p) readBin(p, "raw", max(1, file.size(p)))), f)
}

test_that("a 'dir' that is a file, or lies under one, is named as a file by every interface", {
  base <- new_dir()
  f <- file.path(normalizePath(base), "notes.txt")
  writeLines("mine", f)
  d <- small_po()
  calls <- list(
    lowlevel = function(p) run_po(p, niter = 2),
    one_chain = function(p) fit_po(p, 1),
    two_chains = function(p) fit_po(p, 2))
  for (nm in names(calls)) for (p in c(f, file.path(f, "out"))) {
    info <- paste(nm, p)
    msg <- sprintf("'dir' '%s' is a file, not a directory%s", f,
                   if (p == f) ": give a directory" else sprintf(" (in the path '%s')", p))
    warned <- character(0)
    withCallingHandlers(expect_error(calls[[nm]](p), msg, fixed = TRUE, info = info),
                        warning = function(w) {
                          warned <<- c(warned, conditionMessage(w))
                          invokeRestart("muffleWarning")
                        })
    expect_length(warned, 0L)
    expect_identical(readLines(f), "mine", info = info)
  }
  expect_identical(list.files(base), "notes.txt")
})

test_that("a directory holds one fit: a fit of another number of chains is refused, or replaces it with overwrite = TRUE", {
  cases <- list(
    list(old = 1, new = 2, msg = "holds the files of a one-chain fit ('iteration.sim', "),
    list(old = 2, new = 1, msg = "holds a fit of several chains ('chain1', 'chain2')"),
    list(old = 3, new = 2, msg = "already hold files of a run"))
  for (cs in cases) {
    info <- sprintf("%d then %d chains", cs$old, cs$new)
    dir <- new_dir()
    old <- fit_po(dir, cs$old)
    # Files of the user's, which no fit removes.
    mine <- c("notes.txt", if (cs$old > 1) c("chain1/notes.txt", "chain3/other.sim"))
    for (m in mine) if (dir.exists(dirname(file.path(dir, m)))) writeLines("mine", file.path(dir, m))
    mine <- mine[file.exists(file.path(dir, mine))]
    before <- tree_snapshot(dir)
    err <- expect_error(fit_po(dir, cs$new), cs$msg, fixed = TRUE, info = info)
    expect_match(conditionMessage(err), "overwrite = TRUE", fixed = TRUE, info = info)
    expect_identical(tree_snapshot(dir), before, info = info)
    # overwrite = TRUE: the old fit's files go, in whichever layout; the new
    # fit's are those of a fresh directory, and the user's stay.
    fit <- fit_po(dir, cs$new, overwrite = TRUE)
    ref <- fit_po(new_dir(), cs$new)
    expect_identical(lapply(fit$dirs, file_texts), lapply(ref$dirs, file_texts), info = info)
    new_files <- unlist(lapply(fit$dirs, function(d) {
      f <- list.files(d, all.files = TRUE, no.. = TRUE)
      f <- f[!dir.exists(file.path(d, f))]
      if (cs$new == 1) f else file.path(basename(d), f)
    }))
    # A fit of several chains is saved above their directories.
    if (cs$new > 1) new_files <- c(new_files, "morvex-fit.rds")
    expect_setequal(list.files(dir, recursive = TRUE, all.files = TRUE), c(new_files, mine))
    for (m in mine) expect_identical(readLines(file.path(dir, m)), "mine", info = paste(info, m))
  }
})
