# The block update of the G-spline log-weights (gspline = list(update =
# "block")) with one random intercept: order 1, and 2 or 3 under the proper
# prior of the log-weights; its chains keep
# every file finite, continue byte for byte, and agree with the slice update
# within Monte Carlo error (quick here, long with MORVEX_VALIDATE=1). Also the
# adaptive-rejection update on a very peaked full conditional.

block_fit <- function(model, dat, gspline, niter, seed, dir = NULL, init = NULL, nwrite = 500L) {
  if (is.null(dir)) dir <- new_dir()
  if (!is.null(seed)) set.seed(seed)
  XRE <- cbind("(Intercept)" = rep(1, nrow(dat)))
  fit <- NULL
  capture.output(fit <- if (model == "cumlogit")
    mcmc_cumlogit(dat$y, cluster = dat$cluster, X = cbind(x1 = dat$x1, x2 = dat$x2), XRE = XRE,
                  re_dist = "gspline", gspline = gspline, init = init, niter = niter,
                  nwrite = nwrite, dir = dir)
  else
    mcmc_poisson(dat$y, offset = log(dat$t), cluster = dat$cluster,
                 X = cbind("(Intercept)" = 1, x1 = dat$x1, x2 = dat$x2), XRE = XRE,
                 re_dist = "gspline", gspline = gspline, init = init, niter = niter,
                 nwrite = nwrite, dir = dir))
  fit
}

block_data <- list(cumlogit = morvex::cumlogit_example, poisson = morvex::poisson_example)

# Posterior means and batch-means standard errors (30 batches) of the slopes,
# the adjusted intercept and the variance implied by the mixture, and of what
# the log-weights alone decide: lambda and the variance of the standardised
# mixture (the summaries above barely depend on how the log-weights are drawn).
block_summary <- function(dir, burn) {
  s <- read_samples(dir, c("betaF", "betaRadj", "varRadj", "lambda", "gmoment"))
  x <- cbind(s$betaF[, c("x1", "x2")], betaRadj = s$betaRadj[, 1], varRadj = s$varRadj[, 1],
             lambda = s$lambda[, 1], gVar = s$gmoment[, 2])
  x <- x[-seq_len(burn), , drop = FALSE]
  nb <- 30L
  m <- nrow(x) %/% nb
  batches <- apply(x[seq_len(nb * m), , drop = FALSE], 2, function(v) colMeans(matrix(v, m)))
  list(mean = colMeans(x), se = apply(batches, 2, sd) / sqrt(nb))
}

test_that("the block update refuses the orders whose posterior it cannot sample, before any file", {
  d <- block_data$cumlogit
  # orders 2 and 3 only under the difference prior: the proper one holds their trends
  for (cs in list(list(order = 0L), list(order = 2L, weight_prior = "difference"),
                  list(order = 3L, weight_prior = "difference"))) {
    dir <- new_dir()
    expect_error(block_fit("cumlogit", d, c(list(update = "block"), cs), 10, 1, dir),
                 "must be 1 with update = \"block\"", info = cs$order)
    expect_length(list.files(dir), 0L)
  }
})

test_that("block-update chains on the example data keep every file finite", {
  # with order 3 under the difference prior these chains had NaN rows within
  # a few hundred iterations; under the proper prior order 3 is taken
  for (model in names(block_data)) for (seed in 1:3) {
    dir <- new_dir()
    block_fit(model, block_data[[model]], list(update = "block", order = if (seed == 3) 3L else 1L),
              2000, seed, dir)
    s <- read_samples(dir)
    every <- c("loglik", "betaF", "varR", "logweight", "gmoment", "betaRadj", "varRadj", "lambda")
    expect_true(all(every %in% names(s)))
    for (f in every) expect_equal(nrow(s[[f]]), 2000L, info = paste(model, seed, f))
    for (f in names(s)) expect_true(all(is.finite(as.matrix(s[[f]]))), info = paste(model, seed, f))
  }
})

test_that("a block-update chain continued from its result equals one long run", {
  gs <- list(update = "block", K = 8L, delta = 0.5)
  for (model in names(block_data)) for (ident in c("mean", "reference")) {
    one <- new_dir()
    two <- new_dir()
    g <- c(gs, ident = ident)
    whole <- block_fit(model, block_data[[model]], g, 300, 5, one, nwrite = 50L)
    half <- block_fit(model, block_data[[model]], g, 150, 5, two, nwrite = 50L)
    rest <- block_fit(model, block_data[[model]], g, 150, NULL, two, init = half, nwrite = 50L)
    expect_identical(file_texts(two), file_texts(one), info = paste(model, ident))
    expect_identical(rest$gspline_lambdaA, whole$gspline_lambdaA)
    expect_identical(rest$gspline_alloc, whole$gspline_alloc)
  }
})

# Block against slice on the same data: K = 8, a gamma(10, 0.1) prior that
# keeps lambda away from 0 (where single-site updates linger for thousands of
# iterations), identical starts. Differences within 4 combined standard errors.
block_agreement <- function(niter, seeds, order = 1L) {
  gs <- list(K = 8L, delta = 0.5, order = order, lambda = list(shape = 10, rate = 0.1))
  runs <- expand.grid(seed = seeds, update = c("block", "slice"), model = names(block_data),
                      stringsAsFactors = FALSE)
  # each chain in its own directory, made and removed by the worker
  sums <- run_replicates(nrow(runs), function(r) {
    dir <- tempfile("mvxblock")
    dir.create(dir)
    on.exit(unlink(dir, recursive = TRUE))
    block_fit(runs$model[r], block_data[[runs$model[r]]], c(gs, update = runs$update[r]),
              niter, runs$seed[r], dir)
    block_summary(dir, niter %/% 5)
  }, seed = NULL)
  pooled <- function(rows) list(
    mean = Reduce(`+`, lapply(sums[rows], `[[`, "mean")) / length(rows),
    se = sqrt(Reduce(`+`, lapply(sums[rows], function(s) s$se^2))) / length(rows))
  for (model in names(block_data)) {
    b <- pooled(which(runs$model == model & runs$update == "block"))
    s <- pooled(which(runs$model == model & runs$update == "slice"))
    gap <- abs(b$mean - s$mean)
    tol <- 4 * sqrt(b$se^2 + s$se^2)
    for (p in names(gap))
      expect_lt(gap[[p]], tol[[p]], label = sprintf("%s %s: |block - slice| = %.4f", model, p, gap[[p]]))
  }
}

test_that("block and slice updates give the same posterior summaries (quick)", {
  block_agreement(4000, 1L)
})

test_that("block and slice updates give the same posterior summaries (long)", {
  skip_if(Sys.getenv("MORVEX_VALIDATE") == "", "set MORVEX_VALIDATE=1")
  block_agreement(20000, 1:3)
  # order 3 under the proper prior, whose null-space term the block step takes
  block_agreement(20000, 1:3, order = 3L)
})

test_that("adaptive rejection keeps going where the envelope loses a tangent intersection", {
  # this chain stopped with "Trap in ARS: Numerical instability detected by
  # sample_" before iteration 1000 (a log-weight's conditional of precision
  # ~3000, a candidate within 1e-8 of an abscissa)
  d <- morvex::cumlogit_bimodal
  dir <- new_dir()
  set.seed(3)
  capture.output(mcmc_cumlogit(d$y, cluster = d$cluster, X = cbind(x1 = d$x1, x2 = d$x2),
                               XRE = cbind("(Intercept)" = rep(1, nrow(d))), re_dist = "gspline",
                               gspline = list(update = "ars_mode"), niter = 1000, dir = dir))
  s <- read_samples(dir, c("logweight", "gmoment", "varRadj"))
  for (f in names(s)) {
    expect_equal(nrow(s[[f]]), 1000L)
    expect_true(all(is.finite(as.matrix(s[[f]]))), info = f)
  }
})
