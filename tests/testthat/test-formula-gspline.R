# G-spline random effects through the formula interfaces: the files equal
# those of the matrix interface for the same design and stream, the summary
# names the G-spline parameters, chains continue as one run, the density of
# the random effects comes from the fit, and bad settings leave nothing.

gs_local_lecuyer <- function(seed, env = parent.frame()) {
  old <- RNGkind()
  withr::defer(RNGkind(old[1L], old[2L], old[3L]), envir = env)
  set.seed(seed, kind = "L'Ecuyer-CMRG")
}

gs_shuffled <- function(d, seed) {
  withr::with_seed(seed, d[sample(nrow(d)), ])
}

gs_settings <- list(K = 6L, delta = 0.6)

gs_cl <- function() gs_shuffled(cumlogit_bimodal[cumlogit_bimodal$cluster <= 15, ], 2)
gs_po <- function() gs_shuffled(poisson_example[poisson_example$cluster <= 15, ], 3)

# One random intercept, and a random intercept and slope (the bivariate
# G-spline), for both models: formula fit and the matrix call it stands for.
gs_cases <- list(
  list(model = "cumlogit", slope = FALSE),
  list(model = "cumlogit", slope = TRUE),
  list(model = "poisson", slope = FALSE),
  list(model = "poisson", slope = TRUE))

gs_formula_fit <- function(case, dir, niter = 12, ...) {
  if (case$model == "cumlogit") {
    f <- if (case$slope) factor(y) ~ x1 + x2 + (1 + x1 | cluster) else factor(y) ~ x1 + x2 + (1 | cluster)
    suppressWarnings(morvex_clmm(f, data = gs_cl(), re = "gspline", gspline = gs_settings,
                                 niter = niter, seed = 21, dir = dir, ...))
  } else {
    f <- if (case$slope) y ~ x1 + x2 + offset(log(t)) + (1 + x1 | cluster) else
      y ~ x1 + x2 + offset(log(t)) + (1 | cluster)
    suppressWarnings(morvex_glmm(f, data = gs_po(), re = "gspline", gspline = gs_settings,
                                 niter = niter, seed = 21, dir = dir, ...))
  }
}

gs_matrix_fit <- function(case, dir, niter = 12) {
  s <- if (case$model == "cumlogit") gs_cl() else gs_po()
  s <- s[order(s$cluster), ]
  XRE <- if (case$slope) cbind("(Intercept)" = 1, x1 = s$x1) else cbind("(Intercept)" = rep(1, nrow(s)))
  gs_local_lecuyer(21)
  if (case$model == "cumlogit")
    mcmc_cumlogit(factor(s$y), cluster = s$cluster, X = cbind(x1 = s$x1, x2 = s$x2), XRE = XRE,
                  re_dist = "gspline", gspline = gs_settings, niter = niter, store_b = TRUE,
                  dir = dir)
  else
    mcmc_poisson(s$y, offset = log(s$t), cluster = s$cluster,
                 X = cbind("(Intercept)" = 1, x1 = s$x1, x2 = s$x2), XRE = XRE,
                 re_dist = "gspline", gspline = gs_settings, niter = niter, store_b = TRUE,
                 dir = dir)
}

test_that("formula fits with G-spline random effects write the files of the matrix interface", {
  for (case in gs_cases) {
    dir_f <- new_dir()
    dir_m <- new_dir()
    gs_formula_fit(case, dir_f)
    capture.output(gs_matrix_fit(case, dir_m))
    txt <- file_texts(dir_f)
    expect_identical(txt, file_texts(dir_m), info = paste(case$model, case$slope))
    expect_true(all(c("logweight.sim", "lambda.sim", "betaRadj.sim", "varRadj.sim") %in% names(txt)))
  }
})

test_that("the summary names the adjusted location, the implied moments, the scale and lambda", {
  dir <- new_dir()
  fit <- gs_formula_fit(gs_cases[[2L]], dir)
  expect_identical(rownames(fit$table), c(
    "(Intercept)[y>\"0\"]", "(Intercept)[y>\"1\"]", "(Intercept)[y>\"2\"]", "x1", "x2",
    "sd[(Intercept)|cluster]", "sd[x1|cluster]", "cor[(Intercept),x1|cluster]",
    "adj:(Intercept)[y>\"0\"]", "adj:(Intercept)[y>\"1\"]", "adj:(Intercept)[y>\"2\"]", "adj:x1",
    "scale[(Intercept)|cluster]", "scale[x1|cluster]", "lambda"))
  # The moments are those of varRadj.sim, the location that of betaRadj.sim.
  s <- read_samples(dir, c("varRadj", "betaRadj", "varR", "lambda"), skip = fit$warmup)
  V <- s$varRadj
  expect_equal(fit$table["sd[x1|cluster]", "mean"], mean(sqrt(V[, 3L])))
  expect_equal(fit$table["cor[(Intercept),x1|cluster]", "mean"],
               mean(V[, 2L] / sqrt(V[, 1L] * V[, 3L])))
  expect_equal(fit$table["adj:x1", "mean"], mean(s$betaRadj[, "x1"]))
  expect_equal(fit$table["scale[(Intercept)|cluster]", "mean"], mean(sqrt(s$varR[, 1L])))
  expect_equal(fit$table["lambda", "mean"], mean(s$lambda[, 1L]))

  # Poisson with hierarchical centring and one smoothing parameter per margin.
  fit <- suppressWarnings(morvex_glmm(y ~ x1 + (1 + x1 | cluster), data = gs_po(), re = "gspline",
                                      gspline = list(K = 4L, equal_lambda = FALSE),
                                      hier_center = TRUE, niter = 8, seed = 3, dir = new_dir()))
  expect_identical(rownames(fit$table), c(
    "(Intercept)", "x1", "mean[(Intercept)|cluster]", "mean[x1|cluster]",
    "sd[(Intercept)|cluster]", "sd[x1|cluster]", "cor[(Intercept),x1|cluster]",
    "adj:mean[(Intercept)|cluster]", "adj:mean[x1|cluster]",
    "scale[(Intercept)|cluster]", "scale[x1|cluster]", "lambda1", "lambda2"))
  expect_output(print(fit), "G-spline random effects, 15 clusters")
})

test_that("Poisson coefficients come in the design's order and predictions use them so", {
  # The wrapper writes the counterpart of the random intercept last.
  dir <- new_dir()
  fit <- gs_formula_fit(gs_cases[[3L]], dir)
  b <- read_samples(dir, "betaF", skip = fit$warmup)$betaF
  expect_identical(colnames(b), c("x1", "x2", "(Intercept)"))
  expect_identical(names(coef(fit)), c("(Intercept)", "x1", "x2"))
  expect_equal(coef(fit), colMeans(b)[c("(Intercept)", "x1", "x2")])
  # With the random effects integrated out: those of the chain given the
  # design in its own column order, from the same random numbers.
  nd <- data.frame(x1 = c(-1, 0, 2), x2 = c(0, 1, 0), t = c(1, 2, 1))
  p <- withr::with_seed(5, predict(fit, newdata = nd))
  X <- cbind("(Intercept)" = 1, x1 = nd$x1, x2 = nd$x2)
  low <- withr::with_seed(5, predict(fit$chains[[1L]], X = X,
                                     XRE = X[, 1L, drop = FALSE], offset = log(nd$t),
                                     skip = fit$warmup, probs = numeric(0)))
  expect_equal(unname(p), low$mean)
})

test_that("update() continues G-spline chains as one longer run, with two chains", {
  for (case in gs_cases[c(1L, 4L)]) {
    dir_a <- new_dir()
    dir_b <- new_dir()
    # Checkpoint files ("alloc.sim") get a row at the end of every call:
    # the call ends at a checkpoint, as it must for one run's files.
    fit <- gs_formula_fit(case, dir_a, niter = 6, chains = 2, warmup = 2, nwrite = 3)
    fit <- suppressWarnings(update(fit, niter = 6))
    one <- gs_formula_fit(case, dir_b, niter = 12, chains = 2, warmup = 2, nwrite = 3)
    for (k in 1:2)
      expect_identical(file_texts(file.path(dir_a, paste0("chain", k))),
                       file_texts(file.path(dir_b, paste0("chain", k))),
                       info = paste(case$model, k))
    expect_equal(fit$table, one$table)
    expect_false(identical(file_texts(file.path(dir_b, "chain1")),
                           file_texts(file.path(dir_b, "chain2"))))
  }
})

test_that("re_density() gives the random-effect density of the fit, pooled over chains", {
  dir <- new_dir()
  fit <- gs_formula_fit(gs_cases[[1L]], dir, niter = 20, chains = 2, warmup = 5)
  one <- re_density(fit, chain = 2)
  expect_s3_class(one, "morvex_re_density")
  low <- gspline_re_density(fit$chains[[2L]], skip = 5)
  expect_equal(one$x, low$grid)
  expect_equal(one$mean, low$mean)
  expect_equal(as.matrix(one[c("2.5%", "97.5%")]), low$quantiles, ignore_attr = TRUE)
  pooled <- re_density(fit)
  c1 <- gspline_re_density(fit$chains[[1L]], skip = 5, probs = numeric(0))
  c2 <- gspline_re_density(fit$chains[[2L]], grid = c1$grid, skip = 5, probs = numeric(0))
  expect_equal(pooled$x, c1$grid)
  expect_equal(pooled$mean, (c1$mean + c2$mean) / 2)
  expect_equal(attr(pooled, "niter"), c(gspline = 30))
  # The mean of a density integrates to about 1 on the default grid.
  expect_equal(sum(pooled$mean) * diff(pooled$x[1:2]), 1, tolerance = 0.02)
  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  expect_silent(plot(pooled))
  expect_silent(plot(re_density(gs_formula_fit(gs_cases[[4L]], new_dir()))))
  expect_error(re_density(fit, chain = 3), "at most 2")
})

test_that("bad G-spline settings and designs are refused before any directory is made", {
  cases <- list(
    list(args = list(gspline = list(K = 5L, knotz = 1)), msg = "unknown entr"),
    list(args = list(gspline = list(order = 5L)), msg = "gspline\\$order"),
    list(args = list(gspline = list(sigma = -1)), msg = "gspline\\$sigma"),
    list(args = list(gspline = "slice"), msg = "must be a list"),
    list(args = list(re = "normal", gspline = list(K = 5L)), msg = "re = \"gspline\""),
    list(args = list(formula = y ~ x1 + offset(log(t)) + (0 + x2 | cluster)),
         msg = "fixed counterpart"),
    list(args = list(formula = y ~ x1 + x2 + offset(log(t)) + (1 + x1 + x2 | cluster)),
         msg = "one or two"))
  for (case in cases) {
    dir <- file.path(tempfile("mvxgs"), "out")
    args <- utils::modifyList(list(formula = y ~ x1 + x2 + offset(log(t)) + (1 | cluster),
                                   data = gs_po(), re = "gspline", niter = 5, seed = 1,
                                   dir = dir, chains = 2), case$args)
    expect_error(do.call(morvex_glmm, args), case$msg, info = case$msg)
    expect_false(dir.exists(dir))
    expect_false(dir.exists(dirname(dir)))
  }
  # A refusal of the wrapper after the directories were made takes them away.
  dir <- tempfile("mvxgs")
  expect_error(morvex_clmm(factor(y) ~ x1 + (1 | cluster), data = gs_cl(), re = "gspline",
                           niter = 5, seed = 1, dir = dir, chains = 2,
                           init = list(re_invvar = matrix(-1))), "re_invvar")
  expect_false(dir.exists(dir))
})
