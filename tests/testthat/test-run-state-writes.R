# The chain state and the run record survive a disk that refuses their
# writes: the previous files stay, and the state in memory is handed on.

test_that("a checkpoint the disk refuses keeps the saved state and record, and the error carries the state", {
  skip_if_not(file.exists("/dev/full"))  # every write fails with ENOSPC
  withr::local_options(morvex.chunk_seconds = 0)  # a chunk per checkpoint period
  # A state too large for the connection's buffer fails as it is written; a
  # small one (no random effects) only when its file is closed.
  runs <- list(random_effects = function(dir, ...) run_cl(dir, ...),
               small = function(dir, ...) run_po(dir, XRE = NULL, ni = NULL, ...))
  saved <- c("morvex-state.rds", "morvex-run.rds")
  for (r in names(runs)) for (full in saved) {
    info <- paste(r, full)
    run <- runs[[r]]
    one <- new_dir()
    set.seed(3)
    run(one, niter = 25)
    dir <- new_dir()
    # After the chunk of iterations 11..15, the temporary file of one of the
    # two is the full device.
    before <- NULL
    hook <- function(iter) if (iter == 15) {
      before <<- lapply(file.path(dir, saved), function(p) readBin(p, "raw", file.size(p)))
      file.symlink("/dev/full", file.path(dir, paste0(full, ".tmp")))
    }
    set.seed(3)
    err <- withr::with_options(list(morvex.chunk_hook = hook),
      expect_error(run(dir, niter = 25), class = "morvex_unsaved_state", info = info))
    msg <- conditionMessage(err)
    expect_match(msg, "the chain state of iteration 15 could not be saved", fixed = TRUE, info = info)
    expect_match(msg, sprintf("%s.tmp' could not be written", full), fixed = TRUE, info = info)
    expect_match(msg, sprintf("still those of iteration 10, and resume(\"%s\")", normalizePath(dir)),
                 fixed = TRUE, info = info)
    # Both files as they were, the rows after them gone: the directory is
    # that of iteration 10.
    expect_identical(lapply(file.path(dir, saved), function(p) readBin(p, "raw", file.size(p))), before,
                     info = info)
    expect_identical(read_state(dir)$iter, 10L, info = info)
    expect_consistent(dir, info)
    # The state in the error continues the chain elsewhere: its rows are
    # those of the uninterrupted run.
    st <- err$state
    expect_identical(st$iter, 15L, info = info)
    expect_identical(st$chain, read_state(dir)$chain, info = info)
    other <- new_dir()
    assign(".Random.seed", st$random_seed, envir = globalenv())
    run(other, init = st, niter = 10)
    for (f in names(file_texts(one)))
      expect_identical(readLines(file.path(other, f)), readLines(file.path(one, f))[16:25],
                       info = paste(info, f))
    # Once there is space, resume() goes on from the saved state to the files of one run.
    quiet(resume(dir))
    expect_identical(file_texts(dir), file_texts(one), info = info)
    expect_consistent(dir, info)
  }
})

test_that("a file is replaced only by one written whole: a refused write or close leaves the old one", {
  skip_if_not(file.exists("/dev/full"))
  dir <- new_dir()
  target <- file.path(dir, "morvex-state.rds")
  # Small writes fail only when the connection is closed, large ones already
  # when written.
  for (n in c(1, 10, 1e6)) {
    writeBin(as.raw(1:3), target)
    file.symlink("/dev/full", paste0(target, ".tmp"))
    expect_error(morvex:::write_files_atomic(list(as.raw(rep(7L, n))), target),
                 "morvex-state.rds.tmp' could not be written", fixed = TRUE, info = n)
    expect_identical(readBin(target, "raw", 10L), as.raw(1:3), info = n)
    expect_false(file.exists(paste0(target, ".tmp")), info = n)
  }
  # Written whole, it is renamed, and reads as saveRDS() writes it.
  x <- list(a = 1:3, b = quote(f(x)))
  morvex:::write_files_atomic(list(serialize(x, NULL, xdr = TRUE)), target)
  expect_identical(readRDS(target), x)
  expect_identical(list.files(dir), "morvex-state.rds")
})
