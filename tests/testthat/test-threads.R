# The threads of a sweep: the sample files are the same for any number of
# threads, on data of several blocks of observations (65,536 each), where the
# likelihood passes and the cluster steps are split; and a chain continued
# across calls there still equals one long run.

# n observations in clusters of 4 (random intercept), C = 3 / counts.
threads_data <- function(n) {
  set.seed(11)
  N <- n %/% 4
  cluster <- rep(seq_len(N), each = 4)
  x <- rnorm(n)
  eta <- 0.6 * x + rnorm(N, sd = 0.8)[cluster]
  list(n = n, cluster = cluster, x = cbind(x), ones = cbind(rep(1, n)),
       y = as.integer(rowSums(runif(n) < sapply(c(1, 0, -1), function(t) plogis(t + eta)))),
       count = rpois(n, exp(0.2 + 0.5 * eta)))
}
DT <- threads_data(65536 + 3000)

threads_run <- function(model, re_dist, threads, dir, niter = 2, init = NULL, d = DT) {
  common <- list(cluster = d$cluster, XRE = d$ones, re_dist = re_dist, niter = niter,
                 nwrite = 1, store_b = TRUE, dir = dir, init = init, threads = threads)
  if (re_dist == "gspline")
    common$gspline <- list(K = 7)
  if (model == "cumlogit")
    do.call(mcmc_cumlogit, c(list(d$y, X = d$x, V = d$ones, store_prob = TRUE), common))
  else do.call(mcmc_poisson, c(list(d$count, X = cbind(1, d$x), store_ecount = TRUE), common))
}

test_that("the sample files are the same on 1, 2 and 4 threads for data of several blocks", {
  cases <- expand.grid(model = c("cumlogit", "poisson"), re_dist = c("normal", "gspline"),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    texts <- lapply(c(1, 2, 4), function(th) {
      dir <- new_dir()
      withr::with_seed(5, threads_run(cs$model, cs$re_dist, th, dir))
      file_texts(dir)
    })
    info <- paste(cs$model, cs$re_dist)
    expect_true(length(texts[[1]]) >= 4, info = info)
    expect_identical(texts[[2]], texts[[1]], info = info)
    expect_identical(texts[[3]], texts[[1]], info = info)
  }
})

test_that("a chain of several blocks continued across calls equals one run", {
  for (model in c("cumlogit", "poisson")) {
    one <- new_dir()
    withr::with_seed(5, threads_run(model, "normal", 3, one, niter = 2))
    two <- new_dir()
    withr::with_seed(5, {
      first <- threads_run(model, "normal", 2, two, niter = 1)
      threads_run(model, "normal", 4, two, niter = 1, init = first)
    })
    expect_identical(file_texts(two), file_texts(one), info = model)
  }
})

test_that("threads is checked before anything runs", {
  d <- threads_data(40)
  cases <- list(list(0, "threads.*>= 1"), list(2.5, "threads"), list("a", "threads"),
                list(NA, "threads"), list(65, "threads.*at most 64"))
  for (cs in cases) {
    dir <- new_dir()
    expect_error(threads_run("poisson", "normal", cs[[1]], dir, d = d), cs[[2]],
                 info = format(cs[[1]]))
    expect_length(list.files(dir), 0)
  }
  expect_error(morvex_glmm(count ~ x + (1 | g), data = data.frame(count = d$count, x = d$x[, 1],
                                                                   g = d$cluster),
                           niter = 5, threads = 0, dir = file.path(tempdir(), "mvx-no-threads")),
               "threads")
  expect_false(dir.exists(file.path(tempdir(), "mvx-no-threads")))
})

test_that("the default is the available cores, at most 8, and 2 under R CMD check", {
  withr::with_envvar(c("_R_CHECK_LIMIT_CORES_" = "TRUE"), expect_identical(morvex:::check_threads(NULL), 2L))
  withr::with_envvar(c("_R_CHECK_LIMIT_CORES_" = "false"), {
    expect_identical(morvex:::check_threads(NULL),
                     as.integer(min(8, max(1, parallel::detectCores(), na.rm = TRUE))))
  })
  expect_identical(morvex:::check_threads(3), 3L)
})

test_that("several random-effect terms give the same files on 1 and 4 threads", {
  d <- data.frame(y = factor(DT$y, ordered = TRUE), count = DT$count, x = DT$x[, 1],
                  g = factor(DT$cluster), h = factor(DT$cluster %% 97))
  fits <- list(
    cumlogit = function(th, dir) morvex_clmm(y ~ x + (1 | g) + (1 | h), data = d, niter = 2,
                                             chains = 1, threads = th, dir = dir, seed = 3,
                                             store_b = TRUE),
    poisson = function(th, dir) morvex_glmm(count ~ x + (1 | g) + (1 | h), data = d, niter = 2,
                                            chains = 1, threads = th, dir = dir, seed = 3,
                                            store_b = TRUE))
  for (model in names(fits)) {
    texts <- lapply(c(1, 4), function(th) {
      dir <- new_dir()
      suppressWarnings(fits[[model]](th, dir))
      file_texts(dir)
    })
    expect_true(any(grepl("b_2", names(texts[[1]]))), info = model)
    expect_identical(texts[[2]], texts[[1]], info = model)
  }
})
