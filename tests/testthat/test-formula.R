# The formula interfaces: the files equal those of the matrix interface for
# the same design and stream, rows come back in the data's order, and bad
# formulas are refused with errors that say what to change.

shuffled <- function(d, seed) {
  set.seed(seed)
  d[sample(nrow(d)), ]
}

cl_data <- function() {
  d <- cumlogit_example[cumlogit_example$cluster <= 12, ]
  set.seed(4)
  d$f <- factor(sample(c("a", "b", "c"), nrow(d), TRUE))
  d$y <- factor(d$y, levels = 0:3, labels = c("none", "mild", "marked", "severe"), ordered = TRUE)
  shuffled(d, 7)
}

test_that("a cumulative-logit formula fit writes the files of the matrix interface", {
  d <- cl_data()
  dir_f <- new_dir()
  dir_m <- new_dir()
  fit <- suppressWarnings(morvex_clmm(y ~ x1 + f + (1 + x1 | cluster), nominal = ~ x2, data = d,
                                      niter = 30, seed = 11, dir = dir_f))
  o <- order(d$cluster)
  s <- d[o, ]
  local_lecuyer(11)
  mcmc_cumlogit(s$y, cluster = s$cluster, X = cbind(s$x1, s$f == "b", s$f == "c"),
                V = cbind(1, s$x2), XRE = cbind(1, s$x1), niter = 30, store_b = TRUE,
                dir = dir_m)
  expect_identical(file_texts(dir_f), file_texts(dir_m))
  expect_true(all(c("b.sim", "betaF.sim", "varR.sim") %in% names(file_texts(dir_f))))
  expect_identical(names(coef(fit)), c("(Intercept)[y>\"none\"]", "x2[y>\"none\"]",
                                       "(Intercept)[y>\"mild\"]", "x2[y>\"mild\"]",
                                       "(Intercept)[y>\"marked\"]", "x2[y>\"marked\"]",
                                       "x1", "fb", "fc"))
  expect_identical(rownames(fit$table)[10:12], c("sd[(Intercept)|cluster]", "sd[x1|cluster]",
                                                  "cor[(Intercept),x1|cluster]"))
})

test_that("a Poisson formula fit with an offset writes the files of the matrix interface", {
  d <- shuffled(poisson_example[poisson_example$cluster <= 15, ], 3)
  dir_f <- new_dir()
  dir_m <- new_dir()
  suppressWarnings(morvex_glmm(y ~ x1 * x2 + offset(log(t)) + (1 + x2 | cluster), data = d,
                               niter = 30, seed = 5, dir = dir_f, hier_center = TRUE,
                               prior_re_mean = list(type = "normal", mean = 0, invvar = 1)))
  o <- order(d$cluster)
  s <- d[o, ]
  local_lecuyer(5)
  mcmc_poisson(s$y, offset = log(s$t), cluster = s$cluster,
               X = cbind(1, s$x1, s$x2, s$x1 * s$x2), XRE = cbind(1, s$x2), niter = 30,
               store_b = TRUE, hier_center = TRUE,
               prior_re_mean = list(type = "normal", mean = 0, invvar = 1), dir = dir_m)
  expect_identical(file_texts(dir_f), file_texts(dir_m))
})

test_that("without a seed the chains follow the session's stream", {
  d <- shuffled(poisson_example[poisson_example$cluster <= 10, ], 1)
  runs <- lapply(1:2, function(i) {
    dir <- new_dir(parent.frame(3))
    set.seed(99)
    suppressWarnings(morvex_glmm(y ~ x1 + (1 | cluster), data = d, niter = 10, dir = dir))
    file_texts(dir)
  })
  expect_identical(runs[[1]], runs[[2]])
  set.seed(99)
  seed <- sample.int(.Machine$integer.max, 1L)
  dir <- new_dir()
  suppressWarnings(morvex_glmm(y ~ x1 + (1 | cluster), data = d, niter = 10, dir = dir, seed = seed))
  expect_identical(file_texts(dir), runs[[1]])
})

test_that("the session's generator is left as it was", {
  d <- poisson_example[poisson_example$cluster <= 5, ]
  set.seed(2)
  before <- .Random.seed
  suppressWarnings(morvex_glmm(y ~ x1 + (1 | cluster), data = d, niter = 5, seed = 3,
                               dir = new_dir()))
  expect_identical(.Random.seed, before)
  expect_identical(RNGkind()[1], "Mersenne-Twister")
})

test_that("fitted values come back in the rows of the data", {
  d <- cl_data()
  fit <- suppressWarnings(morvex_clmm(y ~ x1 + (1 | cluster), data = d, niter = 20, warmup = 5,
                                      seed = 2, dir = new_dir()))
  # By hand from the sample files: the rows of the files follow the sorted clusters.
  s <- read_samples(fit$dir, c("betaF", "b"), skip = 5)
  k <- as.integer(factor(d$cluster))
  theta <- s$betaF
  p_obs <- sapply(seq_len(nrow(theta)), function(r) {
    eta <- theta[r, 4] * d$x1 + s$b[r, k]
    above <- cbind(1, plogis(outer(eta, theta[r, 1:3], "+")), 0)
    above[cbind(seq_len(nrow(d)), as.integer(d$y))] - above[cbind(seq_len(nrow(d)), as.integer(d$y) + 1L)]
  })
  expect_close(fitted(fit), rowMeans(p_obs), rel = 1e-12)
  expect_identical(names(fitted(fit)), rownames(d))
  at <- predict(fit, random = "cluster")
  expect_identical(rownames(at), rownames(d))
  expect_close(at[cbind(seq_len(nrow(d)), as.integer(d$y))], rowMeans(p_obs), rel = 1e-12)
})

test_that("subset and na.action work as in lm()", {
  d <- poisson_example[poisson_example$cluster <= 10, ]
  d$x1[c(3, 40)] <- NA
  fit <- suppressWarnings(morvex_glmm(y ~ x1 + offset(log(t)) + (1 | cluster), data = d,
                                      subset = x2 == 1, na.action = na.exclude, niter = 10,
                                      seed = 1, dir = new_dir()))
  used <- d$x2 == 1
  expect_identical(nobs(fit), sum(used & !is.na(d$x1)))
  f <- fitted(fit)
  expect_length(f, sum(used))
  expect_identical(is.na(f), stats::setNames(is.na(d$x1[used]), rownames(d)[used]))
  expect_error(morvex_glmm(y ~ x1 + (1 | cluster), data = d, na.action = na.fail, niter = 5),
               "missing values")
})

test_that("the default output directory is new, under tempdir(), and printed", {
  d <- poisson_example[poisson_example$cluster <= 5, ]
  fit <- suppressWarnings(morvex_glmm(y ~ x1 + (1 | cluster), data = d, niter = 5, seed = 1))
  withr::defer(unlink(fit$dir, recursive = TRUE))
  expect_identical(normalizePath(dirname(fit$dir)), normalizePath(tempdir()))
  expect_true(file.exists(file.path(fit$dir, "betaF.sim")))
  expect_output(print(fit), fit$dir, fixed = TRUE)
  fit2 <- suppressWarnings(morvex_glmm(y ~ x1 + (1 | cluster), data = d, niter = 5, seed = 1,
                                       chains = 2))
  withr::defer(unlink(fit2$dir, recursive = TRUE))
  expect_false(identical(fit$dir, fit2$dir))
  expect_identical(basename(fit2$dirs), c("chain1", "chain2"))
})

test_that("a directory holding a run is refused before any chain starts", {
  d <- poisson_example[poisson_example$cluster <= 5, ]
  dir <- new_dir()
  suppressWarnings(morvex_glmm(y ~ x1 + (1 | cluster), data = d, niter = 5, seed = 1, dir = dir,
                               chains = 2))
  before <- file_texts(file.path(dir, "chain2"))
  expect_error(morvex_glmm(y ~ x1 + (1 | cluster), data = d, niter = 5, dir = dir, chains = 2),
               "already hold files of a run.*overwrite = TRUE")
  expect_identical(file_texts(file.path(dir, "chain2")), before)
  suppressWarnings(morvex_glmm(y ~ x1 + (1 | cluster), data = d, niter = 7, seed = 1, dir = dir,
                               chains = 2, overwrite = TRUE))
  expect_length(strsplit(file_texts(file.path(dir, "chain2"))[["iteration.sim"]], "\n")[[1]], 7L)
})

test_that("bad formulas and responses give errors that say what to change", {
  d <- cumlogit_example[cumlogit_example$cluster <= 6, ]
  d$one <- "a"
  d$neg <- d$y - 1
  d$half <- d$y / 2
  d$fy <- factor(d$y)
  d$y1 <- d$y + 1
  cases <- list(
    list(morvex_clmm, y ~ x1, list(re = "normal"), "no random-effect term such as \\(1 \\| g\\).*re = \"none\""),
    list(morvex_glmm, y ~ x1 + (1 | cluster), list(re = "none"), "drop the term"),
    list(morvex_glmm, y ~ x1 + (1 | one), list(), "'one' has 1 level.*at least two clusters"),
    list(morvex_glmm, y ~ x1 + x9 + (1 | cluster), list(), "uses 'x9'.*not a column of 'data'"),
    list(morvex_glmm, neg ~ x1 + (1 | cluster), list(), "'neg' must hold counts"),
    list(morvex_glmm, half ~ x1 + (1 | cluster), list(), "'half' must hold counts"),
    list(morvex_glmm, fy ~ x1 + (1 | cluster), list(), "'fy' must hold counts.*morvex_clmm"),
    list(morvex_clmm, half ~ x1 + (1 | cluster), list(), "'half' must contain whole numbers"),
    list(morvex_clmm, neg ~ x1 + (1 | cluster), list(), "'neg' must be >= 0"),
    list(morvex_clmm, y1 ~ x1 + (1 | cluster), list(), "category 0.*ordered\\(y1\\) takes the values"),
    list(morvex_glmm, y ~ x1 + (1 | cluster), list(cl = 3), "'cl' must be a cluster"),
    list(morvex_glmm, y ~ x1 + (1 + x1 || cluster), list(), "uses '\\|\\|'"),
    list(morvex_glmm, y ~ x1 + (1 | cluster) + (0 + x2 | cluster), list(), "group the rows alike"),
    list(morvex_clmm, y ~ x1 + offset(x2) + (1 | cluster), list(), "offset\\(\\)"),
    list(morvex_glmm, y ~ x1, list(re = "gspline"), "no random-effect term.*re = \"gspline\""),
    list(morvex_glmm, y ~ x1 + (1 | log(cluster)), list(), "grouping expression 'log\\(cluster\\)'"),
    list(morvex_glmm, ~ x1, list(), "two-sided formula"),
    list(morvex_glmm, y ~ . + (1 | cluster), list(), "uses '\\.': name the covariates"),
    list(morvex_glmm, y ~ x1 + (1 | cluster), list(X = 1), "sets it itself"),
    list(morvex_glmm, y ~ x1 + (1 | cluster), list(warmup = 10), "smaller than niter"),
    list(morvex_clm, y ~ x1 + (1 | cluster), list(), "random-effect term"))
  dirs <- replicate(length(cases), tempfile("mvx"))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    args <- c(list(cs[[2]], data = d, niter = 10, dir = dirs[i]), cs[[3]])
    if (identical(cs[[1]], morvex_clm)) args <- list(cs[[2]], data = d)
    expect_error(do.call(cs[[1]], args), cs[[4]], info = deparse1(cs[[2]]))
  }
  # The refused fits created no directory.
  expect_false(any(dir.exists(dirs)))
})

test_that("an ordered factor, a plain factor and integer codes give the same chain", {
  d <- cumlogit_example[cumlogit_example$cluster <= 8, ]
  d$yo <- factor(d$y, ordered = TRUE)
  d$yf <- factor(d$y)
  texts <- lapply(c("y", "yo", "yf"), function(v) {
    dir <- new_dir(parent.frame(3))
    suppressWarnings(morvex_clmm(stats::reformulate(c("x1", "(1 | cluster)"), v), data = d,
                                 niter = 10, seed = 4, dir = dir))
    file_texts(dir)
  })
  expect_identical(texts[[1]], texts[[2]])
  expect_identical(texts[[1]], texts[[3]])
})
