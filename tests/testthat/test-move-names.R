# The moves' common argument names (shift_move, scale_move) and each family's
# old ones (threshold_shift/interweave_sd, intercept_shift/sd_move).

sim_bytes <- function(dir) {
  f <- sort(list.files(dir, pattern = "[.]sim$"))
  stats::setNames(lapply(file.path(dir, f), function(p) readBin(p, "raw", file.size(p))), f)
}
po_gs <- function(dir, ...) {
  run_po(dir, X = DP$X[, 2:1], re_dist = "gspline", gspline = list(K = 5L, delta = 0.6), ...)
}

test_that("an old move name gives the run of the new name; both given must agree", {
  cases <- list(
    list(run = run_cl, new = list(shift_move = TRUE, scale_move = FALSE),
         old = list(threshold_shift = TRUE, interweave_sd = FALSE)),
    list(run = run_cl, new = list(shift_move = FALSE, scale_move = TRUE),
         old = list(threshold_shift = FALSE, interweave_sd = TRUE)),
    list(run = po_gs, new = list(shift_move = FALSE, scale_move = TRUE),
         old = list(intercept_shift = FALSE, sd_move = TRUE)))
  for (cs in cases) {
    dirs <- c(withr::local_tempdir(), withr::local_tempdir(), withr::local_tempdir())
    set.seed(5); a <- do.call(cs$run, c(list(dirs[1], niter = 6), cs$new))
    set.seed(5); b <- do.call(cs$run, c(list(dirs[2], niter = 6), cs$old))
    set.seed(5); both <- do.call(cs$run, c(list(dirs[3], niter = 6), cs$new, cs$old))
    expect_identical(sim_bytes(dirs[2]), sim_bytes(dirs[1]))
    expect_identical(sim_bytes(dirs[3]), sim_bytes(dirs[1]))
    expect_identical(b$settings, a$settings)
    clash <- cs$old
    clash[[1]] <- !clash[[1]]
    expect_error(do.call(cs$run, c(list(withr::local_tempdir(), niter = 2), cs$new, clash)),
                 sprintf("'shift_move' and its old name '%s' are both given", names(clash)[1]))
  }
})

test_that("a record written under the old names continues with the moves it names", {
  dir <- withr::local_tempdir()
  fit <- run_cl(dir, niter = 5, shift_move = TRUE, scale_move = FALSE)
  expect_true(fit$settings$threshold_shift)
  # the record of an earlier version: arguments under the old names
  rec_path <- file.path(dir, "morvex-run.rds")
  rec <- readRDS(rec_path)
  names(rec$args)[names(rec$args) == "shift_move"] <- "threshold_shift"
  names(rec$args)[names(rec$args) == "scale_move"] <- "interweave_sd"
  saveRDS(rec, rec_path)
  expect_identical(recorded_moves(list(chain = rec$chain), dir, c("threshold_shift", "interweave_sd"),
                                  c("shift_move", "scale_move")),
                   list(threshold_shift = TRUE, interweave_sd = FALSE))
  fit <- quiet(resume(dir, niter = 5, progress = FALSE))
  expect_identical(fit$iter, 10L)
  expect_true(fit$settings$threshold_shift)
  expect_identical(readRDS(rec_path)$args$shift_move, TRUE)
  # either name turns the recorded move off, which appending refuses
  expect_error(quiet(resume(dir, niter = 2, progress = FALSE, threshold_shift = FALSE)),
               "threshold_shift = TRUE")
  expect_error(quiet(resume(dir, niter = 2, progress = FALSE, shift_move = FALSE)),
               "threshold_shift = TRUE")
  # a chain continued by init takes the moves from its result's settings
  fit <- run_cl(dir, niter = 2, init = fit)
  expect_true(fit$settings$threshold_shift)
})
