# Runs from R: sample directories that never mix two chains, chunked runs
# equal to one call, interrupts that keep the run usable, resume(), progress,
# and the models that cannot be fitted.

# ---- sample directories never mix two chains ----

test_that("a new chain refuses a directory with another run's files, naming them, and changes nothing", {
  # The reported case: a Poisson chain, then a cumulative-logit chain in one directory.
  dir <- new_dir()
  run_po(dir, niter = 20)
  before <- dir_snapshot(dir)
  err <- expect_error(run_cl(dir, niter = 20), "already holds files of a run")
  for (f in c("iteration.sim", "loglik.sim", "betaF.sim", "varR.sim", "b.sim", "morvex-run.rds",
              "morvex-state.rds"))
    expect_match(conditionMessage(err), sprintf("'%s'", f), fixed = TRUE)
  expect_match(conditionMessage(err), "overwrite = TRUE", fixed = TRUE)
  expect_identical(dir_snapshot(dir), before)
  # Re-running the same call (a notebook cell) is refused too.
  expect_error(run_po(dir, niter = 20), "already holds files of a run")
  expect_identical(dir_snapshot(dir), before)
  expect_equal(as.vector(read_samples(dir)$iteration), 1:20)
})

test_that("any one of the library's files is enough to refuse a new chain; other files are not", {
  cases <- c("b.sim", "logweight.sim", "probability.sim", "morvex-run.rds", "morvex-state.rds",
             "morvex-run.rds.tmp")
  for (f in cases) {
    dir <- new_dir()
    writeLines("1   ", file.path(dir, f))
    expect_error(run_cl(dir, niter = 3), sprintf("holds files of a run: '%s'", f), fixed = TRUE,
                 info = f)
    expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), f)
  }
  dir <- new_dir()
  for (f in c("notes.txt", "other.sim", "b.sim.bak")) writeLines("mine", file.path(dir, f))
  run_cl(dir, niter = 3)
  expect_setequal(setdiff(list.files(dir), c("notes.txt", "other.sim", "b.sim.bak")),
                  c("iteration.sim", "loglik.sim", "betaF.sim", "varR.sim", "b.sim",
                    "morvex-run.rds", "morvex-state.rds"))
  expect_consistent(dir)
})

test_that("overwrite = TRUE removes exactly the library's files and then runs as in a fresh directory", {
  dir <- new_dir(); fresh <- new_dir()
  run_po(dir, niter = 7, store_ecount = TRUE)
  writeLines("1   ", file.path(dir, "gmoment.sim"))  # a stray file of the library
  for (f in c("notes.txt", "other.sim")) writeLines("mine", file.path(dir, f))
  dir.create(file.path(dir, "sub"))
  writeLines("mine", file.path(dir, "sub", "b.sim"))
  set.seed(11)
  run_cl(dir, niter = 12, overwrite = TRUE)
  set.seed(11)
  run_cl(fresh, niter = 12)
  expect_identical(file_texts(dir), c(file_texts(fresh), other.sim = "mine\n")[names(file_texts(dir))])
  expect_setequal(list.files(dir), c(list.files(fresh), "notes.txt", "other.sim", "sub"))
  expect_identical(readLines(file.path(dir, "sub", "b.sim")), "mine")
  expect_consistent(dir)
})

test_that("a continuation appends only to its own chain's files: each mismatch is an error saying why", {
  base <- new_dir()
  set.seed(5)
  six <- run_cl(base, niter = 6)
  twelve <- run_cl(base, init = six, niter = 6)
  other <- run_cl(new_dir(), niter = 12)  # another chain, same model and data
  dpois <- run_po(new_dir(), niter = 3)
  y2 <- DC$y
  y2[1] <- 2L - y2[1]
  cases <- list(
    list(args = list(init = other), msg = "written by another chain"),
    list(args = list(init = six), msg = "the files end at iteration 12, the chain given as init is at iteration 6"),
    list(args = list(init = twelve, y = y2), msg = "'init' is a chain run with different y"),
    list(args = list(init = twelve, X = DC$X * 2), msg = "different X"),
    list(args = list(init = twelve, prior_theta = list(mean = 0, invvar = 1)), msg = "different prior_theta"),
    list(args = list(init = twelve, hier_center = TRUE,
                     prior_re_mean = list(type = "normal", mean = 0, invvar = 1)),
         msg = "different hier_center"),
    list(args = list(init = dpois), msg = "is the result of a poisson chain"),
    list(args = list(init = twelve, nthin = 2), msg = "nthin = 1, this call has 2"),
    list(args = list(init = twelve, store_prob = TRUE), msg = "the run record lists"),
    list(args = list(init = twelve, prec = 8), msg = "prec = 6, this call has 8"),
    list(args = list(init = twelve, nwrite = 3), msg = "nwrite = 5, this call has 3"))
  for (cs in cases) {
    before <- dir_snapshot(base)
    expect_error(do.call(run_cl, c(list(base, niter = 2), cs$args)), cs$msg, fixed = TRUE,
                 info = cs$msg)
    expect_identical(dir_snapshot(base), before, info = cs$msg)
  }
  expect_consistent(base)
  # Files changed behind the record's back.
  damage <- list(
    list(do = function(d) unlink(file.path(d, "varR.sim")), msg = "'varR.sim' of the run are missing"),
    list(do = function(d) cat("13   \n", file = file.path(d, "iteration.sim"), append = TRUE),
         msg = "'iteration.sim' changed since the record of iteration 12"),
    list(do = function(d) {
      p <- file.path(d, "iteration.sim")
      writeLines(sub("^12 ", "13 ", readLines(p)), p)
    }, msg = "the last row of 'iteration.sim' is 13, the record says 12"),
    list(do = function(d) unlink(file.path(d, "morvex-run.rds")), msg = "but no run record"),
    list(do = function(d) writeLines("1   ", file.path(d, "alloc.sim")),
         msg = "'alloc.sim' do not belong to the run"))
  for (cs in damage) {
    dir <- new_dir()
    file.copy(list.files(base, full.names = TRUE), dir)
    cs$do(dir)
    before <- dir_snapshot(dir)
    expect_error(run_cl(dir, init = twelve, niter = 2), cs$msg, fixed = TRUE, info = cs$msg)
    expect_identical(dir_snapshot(dir), before, info = cs$msg)
  }
  # The matching continuation goes on.
  more <- run_cl(base, init = twelve, niter = 3)
  expect_equal(as.vector(read_samples(base)$iteration), 1:15)
  expect_consistent(base)
})

test_that("a continuation may start a new set of files: after a burn-in, or in a fresh directory", {
  burn <- new_dir(); fresh <- new_dir(); one <- new_dir()
  set.seed(8)
  b <- run_cl(burn, niter = 10)
  kept <- run_cl(fresh, init = b, niter = 10)
  expect_equal(as.vector(read_samples(fresh)$iteration), 11:20)
  expect_consistent(fresh)
  # The burn-in's rows deleted, the chain goes on in the same directory.
  unlink(list.files(burn, pattern = "[.]sim$", full.names = TRUE))
  set.seed(8)
  b <- run_cl(one, niter = 10)
  unlink(list.files(one, pattern = "[.]sim$", full.names = TRUE))
  run_cl(one, init = b, niter = 10)
  expect_identical(file_texts(one), file_texts(fresh))
  expect_consistent(one)
  # A new chain still refuses the records left there.
  only_records <- new_dir()
  file.copy(file.path(one, c("morvex-run.rds", "morvex-state.rds")), only_records)
  expect_error(run_cl(only_records, niter = 2), "'morvex-run.rds', 'morvex-state.rds'", fixed = TRUE)
})

test_that("the run record and the chain state say what the run wrote, column names included", {
  dir <- new_dir()
  d <- DC
  cl <- rep(c("k", "a", "z", LETTERS[1:9]), d$ni)
  XRE <- cbind(int = 1, slope = d$x)
  fit <- quiet(mcmc_cumlogit(d$y, cluster = cl, X = d$X, XRE = XRE, hier_center = TRUE,
                             prior_re_mean = list(type = "normal", mean = 0, invvar = 1),
                             prior_re_invvar = list(type = "wishart", df = 3, inv_scale = diag(2)),
                             init = list(theta_fixed = c(0.5, -0.5, 0)), niter = 7, nwrite = 5,
                             store_prob = TRUE, write_all = FALSE, dir = dir))
  rec <- expect_consistent(dir)
  expect_identical(rec$model, "cumlogit")
  expect_identical(rec$files, c("iteration.sim", "loglik.sim", "betaF.sim", "betaR.sim", "varR.sim",
                                "b.sim", "probability.sim"))
  expect_identical(c(rec$iter, rec$last_row, rec$target), c(7L, 7L, 7L))
  # the ridge move, on by default, moves the coefficient of x against its random slope;
  # the scale move (by its old name, with its Newton steps) the covariance of the two
  expect_identical(rec$settings, list(nthin = 1L, nwrite = 5L, write_all = 0L, prec = 6L,
                                      store_prob = 1L, store_b = 0L, interweave_sd = TRUE,
                                      ridge_move = TRUE, scale_newton = TRUE))
  expect_identical(rec$sizes[c("n", "N", "C", "p", "q", "pRE", "qRE")],
                   list(n = 48L, N = 12L, C = 2L, p = 1L, q = 1L, pRE = 2L, qRE = 0L))
  expect_identical(rec$chain, fit$chain)
  expect_identical(rec$fingerprints, fit$fingerprints)
  cols <- rec$columns
  expect_identical(names(cols), c("iteration", "loglik", "betaF", "betaR", "varR", "b", "probability"))
  expect_identical(cols$betaF, names(fit$theta_fixed))
  expect_identical(cols$betaF, c("(Intercept)[Y>0]", "(Intercept)[Y>1]", "x"))
  expect_identical(cols$betaR, c("int", "slope"))
  expect_identical(cols$varR, c("var[int,int]", "var[slope,int]", "var[slope,slope]",
                                "invvar[int,int]", "invvar[slope,int]", "invvar[slope,slope]"))
  expect_identical(cols$b[1:4], c("k:int", "k:slope", "a:int", "a:slope"))
  expect_length(cols$b, 24L)
  expect_identical(cols$probability[1:4], c("1:0", "1:1", "1:2", "2:0"))
  expect_length(cols$probability, 3L * 48L)
  # Each file's rows have as many values as it has column names.
  for (f in names(cols)) {
    row <- strsplit(trimws(readLines(file.path(dir, paste0(f, ".sim")))[1]), " +")[[1]]
    expect_length(row, length(cols[[f]]))
  }
  st <- read_state(dir)
  expect_s3_class(st, "morvex_mcmc")
  nm <- setdiff(names(st), "random_seed")
  expect_identical(unclass(st)[nm], unclass(fit)[nm])
  expect_setequal(nm, names(fit))
  expect_identical(st$random_seed, .Random.seed)
  # A continuation with the state read back is one too.
  quiet(mcmc_cumlogit(d$y, cluster = cl, X = d$X, XRE = XRE, hier_center = TRUE,
                      prior_re_mean = list(type = "normal", mean = 0, invvar = 1),
                      prior_re_invvar = list(type = "wishart", df = 3, inv_scale = diag(2)),
                      init = read_state(dir), niter = 3, nwrite = 5, store_prob = TRUE,
                      write_all = FALSE, dir = dir))
  expect_equal(as.vector(read_samples(dir)$iteration), c(5, 7, 10))
  # Poisson: expected counts are named by observation.
  dir <- new_dir()
  run_po(dir, niter = 2, store_ecount = TRUE)
  rec <- expect_consistent(dir)
  expect_identical(rec$columns$expectcount, as.character(1:50))
  expect_identical(rec$columns$betaF, c("int", "x"))
  expect_identical(rec$columns$b[1:2], c("1:b", "2:b"))
  expect_error(read_state(new_dir()), "holds no chain state")
})

# ---- chunks ----

test_that("a run in chunks writes the files and leaves the random-number state of one .C call", {
  withr::local_options(morvex.chunk_seconds = 0)  # a chunk per checkpoint period
  d <- DC
  raw_cl <- function(dir, iter, niter, nwrite, write_all) {
    .C(morvex:::C_mcmc_cumlogit, dir, d$y, 2L, 48L, 12L, d$ni, d$x, rep(1, 48), 1L, 1L,
       c(0.5, -0.5, 0), c(0, 0, 0, 1e-4, 1e-4, 1e-4), rep(1, 48), double(0), 1L, 0L,
       0L, 0L, integer(2), integer(4), double(12), 1L, 0L, c(0, 1), c(1L, 2L),
       c(0, 1e-4), c(100, 0), 0, 0L, 0L, 0, 0, 0L, 0, integer(12), iter = as.integer(iter),
       c(as.integer(niter), 1L, as.integer(nwrite)), c(0L, 1L, 0L, 0L), as.integer(write_all),
       6L, err = 0L)
  }
  cases <- list(list(iter = 0, niter = 23, nwrite = 5, write_all = TRUE),
                list(iter = 0, niter = 23, nwrite = 5, write_all = FALSE),
                list(iter = 7, niter = 16, nwrite = 5, write_all = FALSE),
                list(iter = 3, niter = 9, nwrite = 1, write_all = TRUE))
  for (cs in cases) {
    one <- new_dir(); chunked <- new_dir()
    set.seed(21)
    capture.output(raw <- raw_cl(one, cs$iter, cs$niter, cs$nwrite, cs$write_all))
    after_one <- .Random.seed
    set.seed(21)
    # the raw call's random effects start at 0
    fit <- run_cl(chunked, init = list(theta_fixed = c(0.5, -0.5, 0), theta_re = matrix(0, 1, 12),
                                       iter = cs$iter),
                  niter = cs$niter, nwrite = cs$nwrite, write_all = cs$write_all,
                  threshold_shift = FALSE, interweave_sd = FALSE, ridge_move = FALSE)
    info <- paste(unlist(cs), collapse = ",")
    expect_identical(.Random.seed, after_one, info = info)
    expect_identical(file_texts(chunked), file_texts(one), info = info)
    expect_equal(fit$theta_fixed, raw[[11]], ignore_attr = TRUE, info = info)
    expect_identical(fit$iter, raw$iter - 1L, info = info)
    expect_consistent(chunked, info)
  }
})

# ---- interrupts and resume() ----

test_that("an interrupt between a chunk's rows and its record returns the last recorded state", {
  # The hook raises an interrupt right after the library wrote iterations
  # 11..15, before they are recorded: those rows go, the result is that of
  # iteration 10, and resume() makes the files those of one run.
  withr::local_options(morvex.chunk_seconds = 0)
  for (model in c("cumlogit", "poisson")) {
    run <- if (model == "cumlogit") run_cl else run_po
    one <- new_dir(); cut <- new_dir(); ten <- new_dir()
    set.seed(3)
    run(one, niter = 25)
    set.seed(3)
    run(ten, niter = 10)
    set.seed(3)
    withr::with_options(list(morvex.chunk_hook = function(iter) if (iter == 15)
      stop(structure(class = c("interrupt", "condition"), list(message = "", call = NULL)))), {
      w <- expect_warning(fit <- run(cut, niter = 25), class = "morvex_interrupted")
    })
    expect_match(conditionMessage(w), "interrupted after iteration 10 (10 of the 25 iterations", fixed = TRUE)
    expect_identical(fit$iter, 10L)
    expect_identical(file_texts(cut), file_texts(ten), info = model)
    expect_consistent(cut, model)
    runif(1)
    again <- quiet(resume(cut))
    expect_identical(again$iter, 25L)
    expect_identical(file_texts(cut), file_texts(one), info = model)
    expect_consistent(cut, model)
  }
})

test_that("a run interrupted by a signal to its R process can be resumed to the files of one run", {
  skip_on_os("windows")
  tmp <- new_dir()
  script <- file.path(tmp, "child.R")
  writeLines(c(
    "a <- commandArgs(TRUE)",
    "suppressPackageStartupMessages(library(morvex))",
    "source(a[4])",
    "writeLines(as.character(Sys.getpid()), paste0(a[2], '.tmp'))",
    "file.rename(paste0(a[2], '.tmp'), a[2])",
    "set.seed(2024)",
    "warned <- character(0)",
    "fit <- withCallingHandlers(run_child(a[1]), warning = function(w) {",
    "  warned <<- c(warned, conditionMessage(w)); invokeRestart('muffleWarning') })",
    "saveRDS(list(fit = fit, warned = warned), a[3])"), script)
  # The runs of the child, evaluated by the parent too (resume() evaluates the
  # data expressions the child recorded: d$y, d$X, ...).
  calls <- file.path(tmp, "calls.R")
  writeLines(c(
    "run_child <- function(dir) {",
    "  if (model == 'cumlogit')",
    "    mcmc_cumlogit(d$y, cluster = d$cluster, X = cbind(x1 = d$x1, x2 = d$x2),",
    "                  XRE = cbind(b = rep(1, nrow(d))), niter = niter, nwrite = 10,",
    "                  store_b = TRUE, dir = dir)",
    "  else",
    "    mcmc_poisson(d$y, offset = log(d$t), cluster = d$cluster, X = cbind(1, d$x1, d$x2),",
    "                 XRE = cbind(b = rep(1, nrow(d))), niter = niter, nwrite = 10,",
    "                 store_b = TRUE, dir = dir)",
    "}"), calls)
  for (model in c("cumlogit", "poisson")) {
    d <- if (model == "cumlogit") cumlogit_example[cumlogit_example$cluster <= 60, ]
         else poisson_example[poisson_example$cluster <= 60, ]
    niter <- if (sanitized()) 1500L else 6000L
    setup <- file.path(tmp, paste0(model, "-setup.R"))
    writeLines(c(sprintf("model <- '%s'; niter <- %dL", model, niter),
                 sprintf("d <- %s[%s$cluster <= 60, ]", paste0(model, "_example"), paste0(model, "_example")),
                 sprintf("source('%s')", calls)), setup)
    dir <- file.path(tmp, model); dir.create(dir)
    pidf <- file.path(tmp, paste0(model, ".pid")); resf <- file.path(tmp, paste0(model, ".rds"))
    cmd <- r_script_command(script)
    withr::with_envvar(c(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep)),
      system(paste(cmd, shQuote(dir), shQuote(pidf), shQuote(resf), shQuote(setup),
                   ">", shQuote(file.path(tmp, paste0(model, ".log"))), "2>&1"), wait = FALSE))
    # Wait until the child has written some rows, then interrupt it.
    rows_file <- file.path(dir, "iteration.sim")
    deadline <- Sys.time() + 120
    while (!(file.exists(pidf) && file.exists(rows_file) && isTRUE(file.size(rows_file) > 200)) &&
           Sys.time() < deadline) Sys.sleep(0.05)
    expect_true(file.exists(pidf), info = paste(readLines(file.path(tmp, paste0(model, ".log"))), collapse = "\n"))
    tools::pskill(as.integer(readLines(pidf)), tools::SIGINT)
    while (!file.exists(resf) && Sys.time() < deadline) Sys.sleep(0.05)
    expect_true(file.exists(resf), info = model)
    child <- readRDS(resf)
    expect_lt(child$fit$iter, niter)
    expect_gt(child$fit$iter, 0)
    expect_match(child$warned, sprintf("interrupted after iteration %d ", child$fit$iter), fixed = TRUE)
    expect_identical(read_state(dir)$iter, child$fit$iter)
    expect_consistent(dir, model)
    # Resumed here, the remaining iterations by default.
    source(calls, local = TRUE)
    again <- quiet(resume(dir))
    expect_identical(again$iter, niter)
    ref <- file.path(tmp, paste0(model, "-ref")); dir.create(ref)
    set.seed(2024)
    quiet(run_child(ref))
    expect_identical(file_texts(dir), file_texts(ref), info = model)
    expect_consistent(dir, model)
  }
})

test_that("resume() evaluates the recorded data again, or takes them given, and checks them", {
  dir <- new_dir()
  dd <- DC
  set.seed(4)
  fit <- quiet(mcmc_cumlogit(dd$y, ni = dd$ni, X = dd$X, XRE = dd$XRE, niter = 5, nwrite = 5, dir = dir))
  expect_error(resume(dir), "did all its 5 iterations")
  # The recorded expressions, evaluated where resume() is called.
  expect_identical(quiet(resume(dir, niter = 2))$iter, 7L)
  # Model and row settings come from the record; others given are checked.
  expect_error(resume(dir, niter = 1, nthin = 3), "nthin = 1, this call has 3")
  # Data that changed are refused; given again they are taken.
  dd$y[1:3] <- 0L
  expect_error(resume(dir, niter = 2), "different y")
  expect_identical(quiet(resume(dir, niter = 2, y = DC$y))$iter, 9L)
  # The expression given to resume() is recorded for the next one.
  expect_identical(readRDS(file.path(dir, "morvex-run.rds"))$call$y, quote(DC$y))
  expect_identical(quiet(resume(dir, niter = 1))$iter, 10L)
  rm(dd)
  expect_error(resume(dir, niter = 1), "could not evaluate 'ni' = dd$ni", fixed = TRUE)
  # A call with the data as values (do.call) records what is small, asks for the rest.
  big <- new_dir()
  n <- 3000
  set.seed(1)
  x <- rnorm(n)
  args <- list(y = findInterval(x + rlogis(n), c(-1, 1)), X = cbind(x = x), niter = 2, dir = big)
  quiet(do.call(mcmc_cumlogit, args))
  expect_error(resume(big, niter = 1), "gave 'y' as a value")
  expect_identical(quiet(resume(big, niter = 1, y = args$y, X = args$X))$iter, 3L)
  expect_consistent(dir)
  expect_consistent(big)
})

test_that("rows written after the last record (a killed run) are refused, or cut off on request", {
  one <- new_dir(); killed <- new_dir()
  set.seed(9)
  run_po(one, niter = 20)
  set.seed(9)
  run_po(killed, niter = 10)
  # A run killed in its next chunk: rows beyond the record, the last one half written.
  for (f in c("iteration.sim", "loglik.sim", "betaF.sim"))
    cat(readLines(file.path(one, f))[11], "\n", file = file.path(killed, f), sep = "", append = TRUE)
  cat("0.5", file = file.path(killed, "varR.sim"), append = TRUE)
  expect_error(resume(killed, niter = 10), "changed since the record of iteration 10")
  expect_identical(quiet(resume(killed, niter = 10, discard_unfinished = TRUE))$iter, 20L)
  expect_identical(file_texts(killed), file_texts(one))
  expect_consistent(killed)
})

# ---- progress ----

test_that("progress: off by default outside interactive sessions, message lines when asked", {
  dir <- new_dir()
  expect_silent(fit <- mcmc_poisson(DP$y, offset = DP$offset, X = DP$X, niter = 25, nwrite = 10,
                                    dir = dir))
  withr::local_options(morvex.progress_after = 0, morvex.progress_dynamic = FALSE)
  msgs <- character(0)
  out <- capture.output(withCallingHandlers(
    fit <- mcmc_poisson(DP$y, offset = DP$offset, X = DP$X, niter = 25, nwrite = 10, dir = new_dir(),
                 progress = TRUE),
    message = function(m) {
      msgs <<- c(msgs, conditionMessage(m))
      invokeRestart("muffleMessage")
    }))
  expect_identical(out, character(0))
  expect_match(msgs[1], "^mcmc_poisson: 10/25 iterations \\(40%\\), [0-9.e+]+ (it/s|s/it), .* left\n$")
  expect_match(msgs[length(msgs)], "^mcmc_poisson: 25 iterations done in .*\n$")
  expect_silent(mcmc_poisson(DP$y, offset = DP$offset, X = DP$X, niter = 25, nwrite = 10,
                             dir = new_dir(), progress = FALSE))
  # The entry's own counter is on again after the wrapper, also after an error.
  expect_true(.Call(morvex:::C_morvex_set_progress, NA))
  skip_if_not(file.exists("/dev/full"))
  dir <- new_dir()
  fit <- mcmc_poisson(DP$y, offset = DP$offset, X = DP$X, niter = 0, dir = dir)
  unlink(file.path(dir, "loglik.sim"))
  file.symlink("/dev/full", file.path(dir, "loglik.sim"))
  expect_error(mcmc_poisson(DP$y, offset = DP$offset, X = DP$X, init = fit, niter = 3, dir = dir),
               "could not be written")
  expect_true(.Call(morvex:::C_morvex_set_progress, NA))
})

# ---- models that cannot be identified or fitted ----

test_that("ordinal responses with an empty lowest or highest category are refused by the MCMC and ML fits", {
  d <- DC
  fits <- list(
    mcmc = function(y, ...) run_cl(new_dir(), y = y, init = NULL, niter = 2, ...),
    ml = function(y, ...) fit_cumlogit(y, X = d$X, ...))
  cases <- list(
    list(y = d$y + 1L, msg = "no observation in category 0 (the lowest of 0..C = 0..3)"),
    list(y = d$y, C = 3, msg = "no observation in category 3 (the highest of 0..C = 0..3)"),
    list(y = pmin(d$y, 1L), C = 2, msg = "category 2 (the highest"),
    list(y = rep(1L, d$n), msg = "category 0 (the lowest of 0..C = 0..1)"),
    list(y = rep(1L, d$n), C = 2, msg = "category 0 and 2 (the lowest and the highest of 0..C = 0..2)"),
    list(y = rep(0L, d$n), msg = "must contain at least two categories"),
    list(y = factor(letters[d$y + 2L], levels = letters[1:4]), msg = "at level 'a' (the lowest level)"),
    list(y = factor(d$y, levels = 0:3, ordered = TRUE), msg = "at level '3' (the highest level)"),
    list(y = factor(d$y), C = 3, msg = "'C' must be nlevels(y) - 1 = 2"))
  for (cs in cases) for (f in names(fits)) {
    args <- c(list(cs$y), if (!is.null(cs$C)) list(C = cs$C))
    expect_error(do.call(fits[[f]], args), cs$msg, fixed = TRUE, info = paste(f, cs$msg))
  }
  err <- expect_error(fit_cumlogit(d$y + 1L, X = d$X))
  expect_match(conditionMessage(err), "coded 0..C", fixed = TRUE)
  expect_match(conditionMessage(err), "as.integer(f) - 1L", fixed = TRUE)
})

test_that("factor responses are coded by their levels; empty middle categories are allowed", {
  d <- DC
  lev <- c("low", "mid", "high")
  for (f in list(factor(lev[d$y + 1L], levels = lev), factor(lev[d$y + 1L], levels = lev, ordered = TRUE))) {
    one <- new_dir(); two <- new_dir()
    set.seed(6); run_cl(one, niter = 5)
    set.seed(6); run_cl(two, y = f, niter = 5)
    expect_identical(file_texts(two), file_texts(one))
    expect_identical(readRDS(file.path(two, "morvex-run.rds"))$columns$betaF,
                     c("(Intercept)[Y>0]", "(Intercept)[Y>1]", "x"))
    expect_identical(fit_cumlogit(f, X = d$X)$coefficients, fit_cumlogit(d$y, X = d$X)$coefficients)
  }
  # Category 1 of 0..3 empty: the middle threshold is not observed directly,
  # but the model is fitted.
  y <- c(0L, 2L, 3L)[d$y + 1L]
  fit <- run_cl(new_dir(), y = y, init = list(theta_fixed = c(1, 0.5, -0.5, 0)), niter = 5)
  expect_length(fit$theta_fixed, 4L)
  # The ML fit has no finite estimate (its Newton steps gave the category a
  # probability of -1): it is refused.
  expect_error(fit_cumlogit(factor(y, levels = 0:3), X = d$X), "no finite estimate")
})

test_that("V defaults to the thresholds in the cumulative-logit MCMC and ML fits", {
  d <- DC
  ones <- cbind("(Intercept)" = rep(1, d$n))
  expect_identical(fit_cumlogit(d$y, X = d$X), fit_cumlogit(d$y, X = d$X, V = ones))
  one <- new_dir(); two <- new_dir()
  set.seed(6); a <- run_cl(one, niter = 5)
  set.seed(6); b <- run_cl(two, V = ones, niter = 5)
  expect_identical(file_texts(one), file_texts(two))
  expect_identical(names(a$theta_fixed), c("(Intercept)[Y>0]", "(Intercept)[Y>1]", "x"))
  # Without starting values the default V gives a chain that starts at the ML fit.
  fit <- run_cl(new_dir(), init = NULL, niter = 3)
  expect_true(all(is.finite(fit$theta_fixed)))
})

test_that("aliased columns of the fixed or random design are refused before anything runs, naming them", {
  d <- DC
  x2 <- rnorm(d$n)
  XX <- cbind(x = d$x, x2 = x2, both = d$x + 2 * x2)
  xp <- DP$X[, "x"]
  xp2 <- rnorm(DP$n)
  cases <- list(
    list(f = "mcmc_cumlogit", args = list(X = cbind(1, d$x)), msg = "X[, 1] is linearly dependent"),
    list(f = "mcmc_cumlogit", args = list(X = XX), msg = "X[, \"both\"] is linearly dependent"),
    list(f = "mcmc_cumlogit", args = list(X = cbind(d$x, 0)), msg = "X[, 2] is linearly dependent"),
    list(f = "mcmc_cumlogit", args = list(V = cbind(1, d$x), X = cbind(x = d$x)),
         msg = "X[, \"x\"] is linearly dependent"),
    list(f = "mcmc_cumlogit", args = list(XRE = cbind(a = rep(1, d$n), b = 2)),
         msg = "the random-effects design (XRE) is rank-deficient: XRE[, \"b\"]"),
    list(f = "fit_cumlogit", args = list(X = cbind("(Intercept)" = 1, x = d$x)),
         msg = "X[, \"(Intercept)\"] is linearly dependent"),
    list(f = "fit_cumlogit", args = list(X = XX), msg = "X[, \"both\"]"),
    list(f = "mcmc_poisson", args = list(X = cbind(rep(1, DP$n), 1)), msg = "X[, 2] is linearly dependent"),
    list(f = "mcmc_poisson", args = list(XRE = cbind(1, x = xp, x2 = 2 * xp)), msg = "XRE[, \"x2\"]"),
    list(f = "fit_poisson", args = list(X = cbind(1, xp, xp2, xp - xp2)), msg = "X[, 4]"))
  for (cs in cases) {
    dir <- new_dir()
    call <- switch(cs$f,
      mcmc_cumlogit = function(a) do.call(run_cl, c(list(dir, init = NULL, niter = 2), a)),
      fit_cumlogit = function(a) do.call(fit_cumlogit, c(list(d$y), a)),
      mcmc_poisson = function(a) do.call(run_po, c(list(dir, niter = 2), a)),
      fit_poisson = function(a) do.call(fit_poisson, c(list(DP$y), a)))
    expect_error(call(cs$args), cs$msg, fixed = TRUE, info = cs$msg)
    expect_length(list.files(dir), 0L)
  }
  expect_error(fit_cumlogit(d$y, X = cbind(1, d$x)),
               "a constant column in both V and X is aliased", fixed = TRUE)
})

test_that("re_dist follows the random-effect covariates; 'none' with them or with clusters is refused", {
  d <- DC
  dir <- new_dir()
  cases <- list(
    list(args = list(re_dist = "none"), msg = "is \"none\" but random-effect covariates (XRE, VRE) were given"),
    list(args = list(re_dist = "none", XRE = NULL), msg = "is \"none\" but clusters ('ni' or 'cluster')"),
    list(args = list(XRE = NULL), msg = "is \"none\" but clusters"),
    list(args = list(re_dist = "normal", XRE = NULL, ni = NULL), msg = "is \"normal\" but no random-effect"),
    list(args = list(re_dist = "gamma"), msg = "'re_dist' must be one of"))
  for (cs in cases)
    expect_error(do.call(run_cl, c(list(dir, niter = 2), cs$args)), cs$msg, fixed = TRUE, info = cs$msg)
  expect_error(run_po(dir, re_dist = "none", niter = 2), "is \"none\" but random-effect covariates (XRE)",
               fixed = TRUE)
  expect_length(list.files(dir), 0L)
  expect_identical(run_cl(new_dir(), niter = 2)$re_dist, "normal")
  expect_identical(run_cl(new_dir(), XRE = NULL, ni = NULL, niter = 2)$re_dist, "none")
  expect_identical(run_po(new_dir(), XRE = NULL, ni = NULL, niter = 2)$re_dist, "none")
})

test_that("hier_center with a vague prior on a mean the fixed design repeats gives a warning", {
  expect_warning(run_po(new_dir(), hier_center = TRUE, niter = 2),
                 "aliased (XRE[, \"b\"] linearly dependent on the columns before in X, XRE)", fixed = TRUE)
  expect_silent(run_po(new_dir(), hier_center = TRUE, niter = 2,
                       prior_re_mean = list(type = "normal", mean = 0, invvar = 1)))
  expect_silent(run_po(new_dir(), X = DP$X[, "x", drop = FALSE], hier_center = TRUE, niter = 2))
})

test_that("runs that cannot finish or would outgrow max_size are refused with the estimate", {
  dir <- new_dir()
  big <- .Machine$integer.max - 5L
  expect_error(run_cl(dir, init = list(theta_fixed = c(0.5, -0.5, 0), iter = big), niter = 5),
               "would pass the largest integer")
  expect_error(run_cl(dir, niter = .Machine$integer.max), "would pass the largest integer")
  err <- expect_error(run_cl(dir, niter = 1e8), "would grow by about [0-9.]+ GB")
  expect_match(conditionMessage(err), "raise max_size (Inf for no limit)", fixed = TRUE)
  expect_error(run_cl(dir, niter = 100, max_size = 1e3), "more than max_size = 1 kB")
  expect_length(list.files(dir), 0L)
  for (a in list(list(max_size = -1), list(max_size = NA), list(max_time = 0), list(max_time = "1")))
    expect_error(do.call(run_cl, c(list(dir, niter = 1), a)), names(a), info = names(a))
  # The estimate of each file is an upper bound of the right size.
  run_cl(dir, niter = 300, store_prob = TRUE, max_size = Inf)
  rec <- readRDS(file.path(dir, "morvex-run.rds"))
  plan <- list(settings = rec$settings,
               row_values = c(iteration.sim = 1, loglik.sim = 1, betaF.sim = 3, varR.sim = 2,
                              b.sim = 12, probability.sim = 3 * 48))
  est <- morvex:::run_bytes(plan, 0, 300)
  spent <- file.size(file.path(dir, names(est)))
  expect_true(all(est >= spent & est < 1.5 * spent))
})

test_that("a run projected past max_time stops after a second with its state saved", {
  dir <- new_dir()
  err <- expect_error(run_po(dir, XRE = NULL, ni = NULL, niter = 2e8, nwrite = 1000,
                             write_all = FALSE, max_size = Inf, max_time = 60),
                      "this run would take about .* more than max_time = 1 min 00 s")
  rec <- expect_consistent(dir)
  expect_gt(rec$iter, 0L)
  expect_match(conditionMessage(err), sprintf("stopped after iteration %d", rec$iter), fixed = TRUE)
  expect_identical(quiet(resume(dir, niter = 5))$iter, rec$iter + 5L)
})
