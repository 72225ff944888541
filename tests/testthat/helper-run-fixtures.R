# Small models and runs of the low-level wrappers, and checks of a run's
# directory, shared by the tests of runs, their locks and their files.

cl_data <- function(seed = 1) {
  set.seed(seed)
  N <- 12; ni <- rep(4L, N); n <- sum(ni)
  x <- rnorm(n); b <- rnorm(N, 0, 0.7)[rep(seq_len(N), ni)]
  eta <- 0.6 * x + b
  y <- as.integer((runif(n) < plogis(0.8 + eta)) + (runif(n) < plogis(-0.8 + eta)))
  list(y = y, ni = ni, n = n, N = N, x = x, X = cbind(x = x), XRE = cbind(b = rep(1, n)))
}
po_data <- function(seed = 2) {
  set.seed(seed)
  ni <- rep(5L, 10); n <- sum(ni); cl <- rep(seq_along(ni), ni)
  x <- rnorm(n); t <- runif(n, 0.5, 2)
  y <- rpois(n, t * exp(0.3 + 0.5 * x + rnorm(10, 0, 0.5)[cl]))
  list(y = y, ni = ni, n = n, N = 10L, offset = log(t), X = cbind(int = 1, x = x),
       XRE = cbind(b = rep(1, n)))
}
# made without moving the session's random-number stream
DC <- withr::with_preserve_seed(cl_data())
DP <- withr::with_preserve_seed(po_data())

quiet <- function(expr) {
  out <- NULL
  capture.output(out <- expr)
  out
}
run_cl <- function(dir, ..., d = DC) {
  quiet(do.call(mcmc_cumlogit, set_args(
    list(y = d$y, ni = d$ni, X = d$X, XRE = d$XRE, init = list(theta_fixed = c(0.5, -0.5, 0)),
         nwrite = 5, store_b = TRUE, dir = dir), list(...))))
}
run_po <- function(dir, ..., d = DP) {
  quiet(do.call(mcmc_poisson, set_args(
    list(y = d$y, offset = d$offset, ni = d$ni, X = d$X, XRE = d$XRE, nwrite = 5, store_b = TRUE,
         dir = dir), list(...))))
}

# Everything in dir (names and bytes), to see that a refused call changed nothing.
dir_snapshot <- function(dir) {
  f <- sort(list.files(dir, all.files = TRUE, no.. = TRUE))
  stats::setNames(lapply(file.path(dir, f), function(p)
    if (dir.exists(p)) "<dir>" else readBin(p, "raw", max(1, file.size(p)))), f)
}

# The directory of a run agrees with itself: record and state readable and
# at the same iteration, every file of the record at its recorded size and
# ending with a whole row, no temporary file left.
expect_consistent <- function(dir, info = NULL) {
  rec <- readRDS(file.path(dir, "morvex-run.rds"))
  st <- read_state(dir)
  expect_identical(st$iter, rec$iter, info = info)
  expect_identical(st$chain, rec$chain, info = info)
  expect_false(any(grepl("[.]tmp$", list.files(dir))), info = info)
  paths <- file.path(dir, rec$files)
  expect_equal(unname(file.size(paths)), unname(rec$bytes), info = info)
  for (p in paths[file.size(paths) > 0]) {
    con <- file(p, "rb")
    seek(con, file.size(p) - 1)
    expect_identical(readBin(con, "raw", 1L), as.raw(10L), info = paste(info, basename(p)))
    close(con)
  }
  rows <- vapply(paths, function(p) length(readLines(p)), 0L)
  expect_true(all(rows[basename(paths) != "b.sim"] == rows[1]), info = info)
  invisible(rec)
}

# Child R processes run scripts with R's own binary under the sanitizers (the
# front-end's shell tools would report leaks of their own), else with Rscript.
sanitized <- function() {
  nzchar(Sys.getenv("LD_PRELOAD")) && file.exists(file.path(R.home("bin"), "exec", "R"))
}
r_script_command <- function(script) {
  if (sanitized())
    sprintf("%s --vanilla --no-echo -f %s --args", shQuote(file.path(R.home("bin"), "exec", "R")),
            shQuote(script))
  else sprintf("%s --vanilla %s", shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script))
}

# The session's generator as L'Ecuyer-CMRG seeded with `seed`, as chain 1 of
# a formula fit with that seed starts; the caller's kind comes back at the end.
local_lecuyer <- function(seed, env = parent.frame()) {
  old <- RNGkind()
  withr::defer(RNGkind(old[1L], old[2L], old[3L]), envir = env)
  set.seed(seed, kind = "L'Ecuyer-CMRG")
}

# The log-likelihood of responses y at linear predictors eta, in plain R:
# Poisson with log-means log_offset + eta when thresholds is NULL, else the
# cumulative logit P(Y > c) = plogis(thresholds[c + 1] + eta) (y in 0..C).
obs_loglik <- function(y, eta, thresholds = NULL, log_offset = 0) {
  if (is.null(thresholds)) return(sum(dpois(y, exp(log_offset + eta), log = TRUE)))
  pgt <- cbind(1, plogis(outer(eta, thresholds, "+")), 0)
  i <- seq_along(y)
  sum(log(pgt[cbind(i, y + 1L)] - pgt[cbind(i, y + 2L)]))
}
