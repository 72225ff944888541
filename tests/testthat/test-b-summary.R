# The running summary of the random effects ("b_summary.sim"): its numbers
# against plain R on "b.sim" of the same run, its continuation across calls,
# and the formula fits that read it in place of "b.sim".

summary_rows <- function(dir) {
  as.matrix(utils::read.table(file.path(dir, "b_summary.sim"), comment.char = "#"))
}
summary_header <- function(dir) readLines(file.path(dir, "b_summary.sim"), n = 1L)

test_that("b_summary.sim holds the means and SDs of b.sim's rows from b_summary_from on", {
  cases <- list(
    cumlogit_two_effects = list(run = run_cl, args = list(XRE = cbind(1, DC$x)), d = 2L, N = DC$N),
    poisson_gspline = list(run = run_po, args = list(re_dist = "gspline"), d = 1L, N = DP$N))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    dir <- new_dir()
    set.seed(3)
    do.call(cs$run, c(list(dir, niter = 12L, prec = 17L, b_summary_from = 5L, nwrite = 3L), cs$args))
    it <- read_samples(dir, "iteration")$iteration
    b <- read_samples(dir, "b")$b[it >= 5, , drop = FALSE]
    S <- summary_rows(dir)
    expect_identical(summary_header(dir), sprintf(
      "# morvex b_summary from=5 through=12 draws=8 clusters=%d effects=%d", cs$N, cs$d), info = nm)
    expect_equal(dim(S), c(cs$N, 2 * cs$d), info = nm)
    # a row per cluster: its d means, then its d SDs
    expect_equal(S[, seq_len(cs$d)], t(matrix(colMeans(b), cs$d)), tolerance = 1e-13,
                 ignore_attr = TRUE, info = nm)
    expect_equal(S[, cs$d + seq_len(cs$d)], t(matrix(apply(b, 2L, sd), cs$d)),
                 tolerance = 1e-12, ignore_attr = TRUE, info = nm)
  }
})

test_that("a chain continued across calls gives the summary file of one call", {
  one <- new_dir()
  set.seed(4)
  run_cl(one, niter = 10L, b_summary_from = 4L)
  # calls that end before, at and after the first summarised iteration
  for (k in c(2L, 3L, 5L)) {
    dir <- new_dir()
    set.seed(4)
    r <- run_cl(dir, niter = k, b_summary_from = 4L)
    run_cl(dir, niter = 10L - k, b_summary_from = 4L, init = r)
    expect_identical(unname(tools::md5sum(file.path(dir, "b_summary.sim"))),
                     unname(tools::md5sum(file.path(one, "b_summary.sim"))), info = k)
  }
  # before the first summarised iteration: the header alone
  dir <- new_dir()
  run_cl(dir, niter = 2L, b_summary_from = 4L)
  expect_identical(readLines(file.path(dir, "b_summary.sim")),
                   "# morvex b_summary from=4 through=2 draws=0 clusters=12 effects=1")
})

test_that("a summary that does not follow the chain state is refused, the directory unchanged", {
  dir <- new_dir()
  r <- run_cl(dir, niter = 6L, b_summary_from = 2L)
  path <- file.path(dir, "b_summary.sim")
  rows <- readLines(path)
  # as a run killed after writing it would leave it: ahead of the saved state
  writeLines(c(sub("through=6", "through=8", rows[1L]), rows[-1L]), path)
  before <- dir_snapshot(dir)
  expect_error(run_cl(dir, niter = 3L, b_summary_from = 2L, init = r),
               "summarises the chain up to iteration 8, but it is at iteration 6")
  expect_identical(dir_snapshot(dir), before)
  unlink(path)
  expect_error(run_cl(dir, niter = 3L, b_summary_from = 2L, init = r),
               "b_summary.sim is missing: the chain is at iteration 6")
  # another start of the summary is another run
  expect_error(run_cl(dir, niter = 3L, b_summary_from = 3L, init = r), "b_summary_from")
})

test_that("rows cut back to the record take the summary back with them", {
  one <- new_dir()
  set.seed(6)
  run_cl(one, niter = 10L, b_summary_from = 2L)
  dir <- new_dir()
  set.seed(6)
  r <- run_cl(dir, niter = 5L, b_summary_from = 2L)
  saved <- file.path(dir, c("morvex-run.rds", "morvex-state.rds"))
  kept <- lapply(saved, readBin, what = "raw", n = 1e7)
  seed <- .Random.seed
  # a call whose state is never saved (killed, interrupted before its record)
  run_cl(dir, niter = 3L, b_summary_from = 2L, init = r)
  for (i in seq_along(saved)) writeBin(kept[[i]], saved[i])
  morvex:::restore_recorded_sizes(dir, readRDS(saved[1L]))
  expect_match(summary_header(dir), "through=5 ", fixed = TRUE)
  assign(".Random.seed", seed, envir = globalenv())
  run_cl(dir, niter = 5L, b_summary_from = 2L, init = r)
  expect_identical(readLines(file.path(dir, "b_summary.sim")),
                   readLines(file.path(one, "b_summary.sim")))
})

test_that("a new chain with overwrite = TRUE starts a new summary", {
  dir <- new_dir()
  set.seed(5)
  run_cl(dir, niter = 5L, b_summary_from = 1L)
  first <- readLines(file.path(dir, "b_summary.sim"))
  set.seed(5)
  run_cl(dir, niter = 5L, b_summary_from = 1L, overwrite = TRUE)
  expect_identical(readLines(file.path(dir, "b_summary.sim")), first)
})

test_that("formula fits read the summary where they have no b.sim of every iteration", {
  d <- cumlogit_example[cumlogit_example$cluster <= 12, ]
  d$y <- factor(d$y, ordered = TRUE)
  fit <- suppressWarnings(morvex_clmm(y ~ x1 + (1 + x1 | cluster), data = d, niter = 30,
                                      warmup = 10, chains = 2, seed = 1, prec = 17,
                                      b_summary = TRUE))
  expect_true(fit$store_b)
  expect_true(all(file.exists(file.path(fit$dirs, "b_summary.sim"))))
  expect_match(summary_header(fit$dirs[2L]), "from=11 through=30 draws=20 ", fixed = TRUE)
  # the same fit read through its summaries
  sfit <- fit
  sfit$store_b <- FALSE
  expect_equal(as.data.frame(ranef(sfit)), as.data.frame(ranef(fit)), tolerance = 1e-12)
  # predictions at the clusters' posterior-mean effects
  re <- ranef(fit)
  p <- predict(sfit, newdata = d[1:2, ], random = "cluster")
  k <- as.character(d$cluster[1:2])
  b <- re$condval[re$term == "(Intercept)"][match(k, re$grp)] +
    d$x1[1:2] * re$condval[re$term == "x1"][match(k, re$grp)]
  th <- as.matrix(sfit)
  # P(y = "3") = P(y > "2")
  expect_equal(unname(p[, 4L]), colMeans(stats::plogis(
    th[, "(Intercept)[y>\"2\"]"] + outer(th[, "x1"], d$x1[1:2]) + rep(b, each = nrow(th)))),
    tolerance = 1e-10)
  expect_length(fitted(sfit), nrow(d))
  for (call in list(quote(log_lik(sfit)), quote(posterior_predict(sfit, random = "cluster")),
                    quote(residuals(sfit)), quote(ranef(sfit, draws = TRUE))))
    expect_error(eval(call), paste0(
      "kept only their running means and SDs (\"b_summary.sim\"; store_b = FALSE, the default ",
      "for fits whose \"b.sim\" would pass 100 MB): fit again with store_b = TRUE"), fixed = TRUE,
      info = deparse(call))
})

test_that("formula fits summarise by default when b.sim would pass 100 MB, and keep the warm-up", {
  # without the summary, as before: b.sim at the checkpoints alone
  d <- poisson_example[poisson_example$cluster <= 10, ]
  plain <- suppressWarnings(morvex_glmm(y ~ x1 + (1 | cluster), data = d, niter = 20, seed = 2,
                                        store_b = FALSE))
  expect_false(file.exists(file.path(plain$dir, "b_summary.sim")))
  expect_error(fitted(plain), "fitted\\(\\)\\) needs the draws.*store_b = FALSE")
  big <- list(re = "normal", XRE = matrix(1, 1, 1), group = factor(seq_len(1e5)))
  expect_identical(b_sim_fits(big, 2000L, list()), 0L)
  expect_identical(b_sim_fits(big, 50L, list()), 1L)
  fit <- suppressWarnings(morvex_glmm(y ~ x1 + (1 | cluster), data = d, niter = 20, warmup = 5,
                                      seed = 2, store_b = FALSE, b_summary = TRUE))
  expect_identical(fit$args$b_summary_from, 6L)
  expect_equal(nrow(as.data.frame(ranef(fit))), 10L)
  expect_error(update(fit, niter = 5, warmup = 8), "'warmup' must stay 5")
  longer <- suppressWarnings(update(fit, niter = 5))
  expect_match(summary_header(longer$dir), "from=6 through=25 draws=20 ", fixed = TRUE)
  expect_error(ranef(fit), "a later update() moved the chain on", fixed = TRUE)
})
