# read_samples(): exact values, column names, skip/thin, coda objects, and
# malformed files (a table of cases and random damage to a real file).

# A fresh directory, removed when the calling test ends.
scratch_dir <- function(env = parent.frame()) {
  d <- tempfile("mvx-read")
  dir.create(d)
  do.call(on.exit, list(substitute(unlink(D, recursive = TRUE), list(D = d)), add = TRUE),
          envir = env)
  d
}

put <- function(dir, name, text) {
  con <- file(file.path(dir, name), "wb")
  on.exit(close(con))
  writeBin(if (is.raw(text)) text else charToRaw(text), con)
}

# Rows as the library writes them: every value followed by three blanks.
sim_text <- function(m, fmt = "%.6f") {
  m <- as.matrix(m)
  paste0(apply(matrix(sprintf(fmt, m), nrow(m)), 1, function(r) paste0(paste(r, collapse = "   "), "   \n")),
         collapse = "")
}

read_error <- function(expr) {
  tryCatch({ expr; NULL }, error = function(e) conditionMessage(e))
}

# A short real chain: normal random intercept and slope, with every optional
# file, at full precision.
real_run <- function(dir, niter = 12L, ...) {
  set.seed(3)
  N <- 10; ni <- rep(5L, N); n <- sum(ni)
  x <- rnorm(n)
  y <- as.integer((runif(n) < plogis(0.5 + 0.7 * x)) + (runif(n) < plogis(-0.7 + 0.7 * x)))
  out <- NULL
  capture.output(out <- mcmc_cumlogit(y, ni = ni, X = cbind(x = x), V = cbind(int = rep(1, n)),
                                      XRE = cbind(1, x), re_dist = "normal", hier_center = TRUE,
                                      prior_re_mean = list(type = "normal", mean = 0, invvar = 1),
                                      prior_re_invvar = list(type = "wishart", df = 3, inv_scale = diag(2)),
                                      niter = niter, nwrite = 4L, store_b = TRUE, store_prob = TRUE,
                                      prec = 17L, dir = dir, ...))
  out
}

test_that("a real run's files come back with every value exactly as the chain held it", {
  dir <- scratch_dir()
  fit <- real_run(dir)
  s <- read_samples(dir)
  expect_named(s, c("iteration", "loglik", "betaF", "betaR", "varR", "b", "probability"))
  expect_identical(s$iteration, matrix(as.double(1:12), 12, 1, dimnames = list(NULL, "iteration")))
  expect_equal(dim(s$betaF), c(12L, 3L))
  # Names from the run record: unnamed design columns are numbered.
  expect_equal(colnames(s$betaF), c("int[Y>0]", "int[Y>1]", "x"))
  expect_equal(colnames(s$betaR), c("XRE1", "x"))
  expect_equal(colnames(s$varR), c("var[XRE1,XRE1]", "var[x,XRE1]", "var[x,x]",
                                   "invvar[XRE1,XRE1]", "invvar[x,XRE1]", "invvar[x,x]"))
  expect_equal(colnames(s$b)[1:3], c("1:XRE1", "1:x", "2:XRE1"))
  # Without the record, the default names.
  unlink(file.path(dir, "morvex-run.rds"))
  s0 <- read_samples(dir)
  expect_equal(colnames(s0$betaF), paste0("betaF", 1:3))
  expect_equal(colnames(s0$betaR), c("betaR1", "betaR2"))
  expect_equal(colnames(s0$varR), c("var[1,1]", "var[2,1]", "var[2,2]",
                                    "invvar[1,1]", "invvar[2,1]", "invvar[2,2]"))
  expect_equal(dim(s$b), c(12L, 20L))
  expect_equal(dim(s$probability), c(12L, 3L * 50L))
  # Written with 17 digits, the last row is the returned state to the bit.
  expect_identical(unname(s$betaF[12, ]), unname(fit$theta_fixed))
  expect_identical(unname(s$b[12, ]), as.vector(fit$theta_re))
  expect_identical(unname(s$betaR[12, ]), fit$re_mean)
  expect_identical(unname(s$varR[12, 4:6]), fit$re_invvar[lower.tri(fit$re_invvar, diag = TRUE)])
  expect_close(colSums(matrix(s$probability[12, ], 3)), rep(1, 50), rel = 1e-12)
})

test_that("values of every written form are read as the nearest doubles", {
  dir <- scratch_dir()
  set.seed(1)
  x <- c(rnorm(200) * 10^sample(-300:300, 200, TRUE), 0, -0.5, 1, .Machine$double.xmax,
         .Machine$double.xmin, 5e-324, 2^53 + 2, -123456789.25)
  m <- matrix(x, ncol = 4)
  # %.17e always reproduces a double exactly; so does %.17f from 1 on.
  fmt <- ifelse(abs(m) >= 1 & abs(m) < 1e20, "%.17f", "%.17e")
  txt <- matrix(sprintf(fmt, m), nrow(m))
  put(dir, "betaF.sim", paste0(apply(txt, 1, paste, collapse = "   "), "   \n", collapse = ""))
  expect_identical(unname(read_samples(dir)$betaF), m)
  # The library's own forms: 1e50 for what reached single-precision range, -inf, nan.
  put(dir, "betaF.sim", "1e50   -inf   nan   -2.500000e-01\n1.000000   0.000000   -0.000000   3\n")
  got <- read_samples(dir)$betaF
  expect_identical(got[, 1], c(1e50, 1))
  expect_identical(got[, 2], c(-Inf, 0))
  expect_true(is.nan(got[1, 3]))
  expect_identical(got[, 4], c(-0.25, 3))
})

test_that("column names come from the run record where their number matches, else defaults", {
  dir <- scratch_dir()
  real_run(dir, niter = 4L)
  unlink(file.path(dir, "morvex-run.rds"))
  default <- lapply(read_samples(dir), colnames)
  saveRDS(list(columns = list(betaF = c("(Intercept)[Y>0]", "(Intercept)[Y>1]", "x"),
                              b = paste0(rep(1:10, each = 2), ":", c("(Intercept)", "x")),
                              varR = c("too", "short"))),
          file.path(dir, "morvex-run.rds"))
  named <- lapply(read_samples(dir), colnames)
  expect_equal(named$betaF, c("(Intercept)[Y>0]", "(Intercept)[Y>1]", "x"))
  expect_equal(named$b[1:3], c("1:(Intercept)", "1:x", "2:(Intercept)"))
  expect_equal(named$varR, default$varR)  # the record's names do not fit: defaults
  expect_equal(named$loglik, "loglik")
  expect_equal(default$b, paste0("b", 1:20))
  expect_equal(default$probability, paste0("probability", 1:150))

  # A record that cannot be read gives a warning and the default names.
  put(dir, "morvex-run.rds", "not an rds file")
  expect_warning(s <- read_samples(dir, "betaF"), "run record .* could not be read")
  expect_equal(colnames(s$betaF), default$betaF)
})

test_that("empty files give no rows, with their columns where known", {
  dir <- scratch_dir()
  for (f in c("iteration", "loglik", "betaF", "varR")) put(dir, paste0(f, ".sim"), "")
  s <- read_samples(dir)
  expect_equal(lapply(s, dim), list(iteration = c(0L, 1L), loglik = c(0L, 1L),
                                     betaF = c(0L, 0L), varR = c(0L, 0L)))
  expect_equal(colnames(s$iteration), "iteration")
  saveRDS(list(columns = list(betaF = c("a", "b"))), file.path(dir, "morvex-run.rds"))
  s <- read_samples(dir, "betaF")
  expect_equal(dim(s$betaF), c(0L, 2L))
  expect_equal(colnames(s$betaF), c("a", "b"))
  # A run without normal random effects never writes varR.sim and b.sim.
  put(dir, "loglik.sim", "-1.5\n-1.25\n")
  put(dir, "iteration.sim", "1\n2\n")
  expect_equal(nrow(read_samples(dir)$loglik), 2L)
})

test_that("skip and thin keep the stored rows after the burn-in, every thin-th", {
  dir <- scratch_dir()
  real_run(dir, niter = 13L)
  full <- read_samples(dir)
  cases <- expand.grid(skip = c(0L, 1L, 4L, 12L, 13L, 30L), thin = c(1L, 2L, 5L, 13L))
  for (k in seq_len(nrow(cases))) {
    sk <- cases$skip[k]; th <- cases$thin[k]
    s <- read_samples(dir, c("iteration", "betaF", "varR"), skip = sk, thin = th)
    rows <- if (sk < 13L) seq(sk + 1L, 13L, by = th) else integer(0)
    info <- sprintf("skip %d thin %d", sk, th)
    expect_identical(s$iteration, full$iteration[rows, , drop = FALSE], info = info)
    expect_identical(s$betaF, full$betaF[rows, , drop = FALSE], info = info)
    expect_identical(s$varR, full$varR[rows, , drop = FALSE], info = info)
  }
})

test_that("b.sim with checkpoint rows only is read whole; other disagreeing files are refused", {
  dir <- scratch_dir()
  set.seed(2)
  y <- rbinom(40, 2, 0.5); x <- rnorm(40)
  capture.output(mcmc_cumlogit(y, ni = rep(4L, 10), X = cbind(x), V = cbind(rep(1, 40)),
                               XRE = cbind(rep(1, 40)), re_dist = "normal", niter = 10L,
                               nwrite = 4L, dir = dir))
  s <- read_samples(dir, skip = 2L, thin = 3L)
  expect_equal(nrow(s$iteration), 3L)   # iterations 3, 6, 9
  expect_equal(nrow(s$b), 3L)           # the checkpoints 4, 8, 10, all of them
  expect_identical(as.vector(s$iteration), c(3, 6, 9))
  if (requireNamespace("coda", quietly = TRUE)) {
    s <- read_samples(dir, c("varR", "b"), skip = 2L, thin = 3L, as_mcmc = TRUE)
    expect_equal(coda::mcpar(s$varR), c(3, 9, 3))
    expect_equal(coda::mcpar(s$b), c(1, 3, 1))  # checkpoints: no common numbering
  }

  # An iteration written to some files only (a write cut short).
  cat("0.5   -0.5   0.1   \n", file = file.path(dir, "betaF.sim"), append = TRUE)
  msg <- read_error(read_samples(dir))
  expect_match(msg, "different numbers of rows", fixed = TRUE)
  expect_match(msg, "iteration.sim 10, loglik.sim 10, betaF.sim 11, varR.sim 10, b.sim 3", fixed = TRUE)
  expect_match(msg, "'files'", fixed = TRUE)
  expect_equal(nrow(read_samples(dir, c("iteration", "loglik", "varR", "b"))$varR), 10L)
  expect_equal(nrow(read_samples(dir, "betaF")$betaF), 11L)
  # b.sim with more rows than the others is refused too.
  put(dir, "b.sim", strrep(paste0(strrep("1   ", 10), "\n"), 11))
  expect_match(read_error(read_samples(dir, c("loglik", "b"))), "loglik.sim 10, b.sim 11", fixed = TRUE)
})

test_that("as_mcmc numbers the rows by their iterations", {
  skip_if_not_installed("coda")
  dir <- scratch_dir()
  fit <- real_run(dir, niter = 20L, write_all = FALSE)  # stores iterations 4, 8, ..., 20
  s <- read_samples(dir, as_mcmc = TRUE)
  expect_s3_class(s$betaF, "mcmc")
  expect_equal(coda::mcpar(s$betaF), c(4, 20, 4))
  expect_equal(coda::mcpar(s$b), c(4, 20, 4))
  s <- read_samples(dir, c("betaF", "varR"), skip = 1L, thin = 2L, as_mcmc = TRUE)
  expect_equal(coda::mcpar(s$varR), c(8, 16, 8))
  expect_equal(colnames(s$varR)[1], "var[XRE1,XRE1]")
  # Not evenly spaced (the last iteration is stored too): rows numbered 1, 2, ...
  capture.output(real_run(dir, niter = 2L, write_all = FALSE, init = fit))
  expect_warning(s <- read_samples(dir, "loglik", as_mcmc = TRUE), "not evenly spaced")
  expect_equal(coda::mcpar(s$loglik), c(1, 6, 1))
})

test_that("malformed files give an error naming the file and the first offending row", {
  dir <- scratch_dir()
  path <- file.path(dir, "betaF.sim")
  cases <- list(
    list("1 2\n3 4 5\n6 7\n", "row 2 of .*betaF.sim holds 3 values, row 1 holds 2"),
    list("1 2\n3 4\n5\n", "row 3 of .*betaF.sim holds 1 values, row 1 holds 2"),       # cut short
    list("1 2\n3 4\n5", "row 3 of .*betaF.sim holds 1 values"),                        # ... no line feed
    list("1 2\n\n3 4\n", "row 2 of .*betaF.sim holds no values"),
    list("1 2\n3 x\n", "value 2 of row 2 of .*betaF.sim is not a number: 'x'"),
    list("1 2\n3 NA\n", "value 2 of row 2 .* 'NA'"),
    list("1 2\n3 4,5\n", "value 2 of row 2 .* '4,5'"),
    list("1 2\n0x1A 4\n", "value 1 of row 2 .* '0x1A'"),
    list(as.raw(c(0x31, 0x20, 0x32, 0x0a, 0x00, 0xff, 0x20, 0x33, 0x0a)), "value 1 of row 2 .* '\\\\x00\\\\xff'"),
    list(as.raw(c(0x1f, 0x8b, 0x08, 0x00, 0x0a, 0x31)), "value 1 of row 1 .* '\\\\x1f\\\\x8b\\\\x08\\\\x00'"))
  for (cs in cases) {
    put(dir, "betaF.sim", cs[[1]])
    msg <- read_error(read_samples(dir))
    expect_false(is.null(msg))
    expect_match(msg, paste0("Error in read_samples: ", cs[[2]]), info = cs[[2]])
  }
  err <- tryCatch(read_samples(dir), error = identity)
  expect_s3_class(err, "morvex_error")

  # Documented results rather than errors.
  documented <- list(
    list("1 2\r\n3 4\r\n", rbind(c(1, 2), c(3, 4))),            # CRLF line ends
    list("1 2\n3 4", rbind(c(1, 2), c(3, 4))),                  # no final line feed
    list("\t1  2\t\n  3 4\n", rbind(c(1, 2), c(3, 4))),         # any whitespace
    list("1e50 1e400\n-1e400 4e-330\n", rbind(c(1e50, Inf), c(-Inf, 0))))
  for (cs in documented) {
    put(dir, "betaF.sim", cs[[1]])
    expect_identical(unname(read_samples(dir)$betaF), cs[[2]])
  }
})

test_that("every argument is checked", {
  dir <- scratch_dir()
  put(dir, "loglik.sim", "1\n2\n")
  dir.create(file.path(dir, "sub.sim"))  # a directory, not a sample file
  cases <- list(
    list(list(dir = NA_character_), "'dir' must be a single directory path"),
    list(list(dir = c(dir, dir)), "'dir' must be a single directory path"),
    list(list(dir = 1), "'dir' must be a single directory path"),
    list(list(dir = file.path(dir, "nothing")), "'dir' .* is not an existing directory"),
    list(list(dir = dir, files = "betaF"), "'files' not found in 'dir': betaF.sim"),
    list(list(dir = dir, files = "sub"), "'files' not found in 'dir': sub.sim"),
    list(list(dir = dir, files = c("loglik", "loglik.sim")), "'files' names a file twice"),
    list(list(dir = dir, files = NA_character_), "'files' must name sample files"),
    list(list(dir = dir, files = 3), "'files' must name sample files"),
    list(list(dir = dir, files = character(0)), "'files' must name sample files"),
    list(list(dir = dir, skip = -1), "'skip' must be >= 0"),
    list(list(dir = dir, skip = 1.5), "'skip' must contain whole numbers"),
    list(list(dir = dir, skip = c(1, 2)), "'skip' must have length 1"),
    list(list(dir = dir, thin = 0), "'thin' must be >= 1"),
    list(list(dir = dir, thin = NA), "'thin' must contain whole numbers"),
    list(list(dir = dir, as_mcmc = NA), "'as_mcmc' must be TRUE or FALSE"),
    list(list(dir = dir, threads = 0), "'threads' must be >= 1"))
  for (cs in cases)
    expect_error(do.call(read_samples, cs[[1]]), cs[[2]], info = cs[[2]])
  expect_named(read_samples(dir), "loglik")
  expect_named(read_samples(dir, "loglik.sim"), "loglik")
  empty <- scratch_dir()
  expect_identical(read_samples(empty), structure(list(), names = character(0)))
})

test_that("large files read by several threads give what one thread gives", {
  dir <- scratch_dir()
  set.seed(4)
  m <- matrix(rnorm(60000 * 8), ncol = 8)
  put(dir, "b.sim", sim_text(m, "%.9e"))
  expect_gt(file.size(file.path(dir, "b.sim")), 4e6)
  one <- read_samples(dir, threads = 1L)$b
  expect_identical(read_samples(dir, threads = 4L)$b, one)
  expect_identical(read_samples(dir)$b, one)
  expect_identical(read_samples(dir, skip = 7L, thin = 9L, threads = 3L)$b,
                   one[seq(8L, 60000L, by = 9L), , drop = FALSE])
  expect_close(one, m, rel = 1e-9)
})

# An independent reading of a file: its rows of values, or the first row
# that is not a row of numbers as long as the first.
reference_read <- function(path) {
  bytes <- readBin(path, "raw", file.size(path))
  if (!length(bytes)) return(list(values = matrix(numeric(0), 0, 0)))
  nl <- which(bytes == as.raw(10L))
  ends <- c(nl, if (bytes[length(bytes)] != as.raw(10L)) length(bytes) + 1L)
  starts <- c(1L, nl + 1L)[seq_along(ends)]
  blank <- as.raw(c(0x20, 0x09, 0x0d, 0x0b, 0x0c))
  number <- "^[+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][+-]?[0-9]+)?$"
  word <- "^[+-]?(inf|infinity|nan)$"
  rows <- vector("list", length(ends))
  for (r in seq_along(ends)) {
    b <- if (ends[r] > starts[r]) bytes[starts[r]:(ends[r] - 1L)] else raw(0)
    sep <- b %in% blank
    id <- cumsum(c(TRUE, sep[-1] != sep[-length(sep)]))[!sep]
    toks <- if (length(id)) split(b[!sep], id) else list()
    vals <- vapply(toks, function(t) {
      if (any(t == as.raw(0L)) || length(t) > 400L) return(NA_real_)
      s <- rawToChar(t)
      if (!grepl(number, s, useBytes = TRUE) && !grepl(word, s, ignore.case = TRUE, useBytes = TRUE))
        return(NA_real_)
      v <- as.numeric(s)
      if (is.na(v) && !is.nan(v)) NA_real_ else v
    }, 0)
    bad <- is.na(vals) & !is.nan(vals)
    if (any(bad) || !length(vals) || length(vals) != length(rows[[1]] %||% vals))
      return(list(row = r))
    rows[[r]] <- vals
  }
  list(values = do.call(rbind, rows))
}

`%||%` <- function(a, b) if (is.null(a)) b else a

test_that("random damage to a real sample file gives its values or an error naming its row", {
  dir <- scratch_dir()
  real_run(dir, niter = 15L)
  path <- file.path(dir, "varR.sim")
  original <- readBin(path, "raw", file.size(path))
  set.seed(20261221)
  outcomes <- c(values = 0, error = 0)
  for (m in 1:300) {
    b <- original
    for (e in seq_len(sample(1:4, 1))) {
      at <- sample(length(b), 1)
      kind <- sample(3, 1)
      byte <- if (m %% 2) as.raw(sample(0:255, 1)) else charToRaw(sample(c(0:9, ".", "-", "e", " ", "\n", "\r"), 1))
      b <- switch(kind, replace(b, at, byte), b[-at], append(b, byte, after = at))
    }
    put(dir, "varR.sim", b)
    ref <- reference_read(path)
    res <- tryCatch(read_samples(dir, "varR")$varR, error = identity)
    info <- sprintf("mutation %d", m)
    if (inherits(res, "error")) {
      outcomes["error"] <- outcomes["error"] + 1
      expect_s3_class(res, "morvex_error")
      msg <- conditionMessage(res)
      expect_match(msg, "varR.sim", fixed = TRUE, info = info)
      expect_false(is.null(ref$row), info = info)
      expect_equal(as.integer(sub(".*row ([0-9]+) of.*", "\\1", msg)), ref$row, info = info)
    } else {
      outcomes["values"] <- outcomes["values"] + 1
      expect_null(ref$row, info = info)
      expect_equal(dim(res), dim(ref$values), info = info)
      # R's own number parser may be one unit in the last place off.
      expect_close(unname(res), unname(ref$values), rel = 4 * .Machine$double.eps, info = info)
    }
  }
  expect_true(all(outcomes > 30))
})
