# The location and scale moves of a single G-spline random intercept
# (threshold_shift, interweave_sd of mcmc_cumlogit; intercept_shift, sd_move
# of mcmc_poisson): the designs they refuse, the state they leave behind,
# continuation. Their calibration is in test-mcmc-gspline-sbc.R, the exactness
# of the steps against their targets in the C++ suite.

mv_data <- function(model, N = 25L) {
  d <- if (model == "cumlogit") morvex::cumlogit_bimodal else morvex::poisson_example
  d[d$cluster <= N, ]
}

mv_moves <- function(model, on) {
  if (model == "cumlogit") list(threshold_shift = on, interweave_sd = on)
  else list(intercept_shift = on, sd_move = on)
}

mv_run <- function(model, dir, niter, ...) {
  d <- mv_data(model)
  n <- nrow(d)
  args <- list(d$y, cluster = d$cluster, X = cbind(x1 = d$x1, x2 = d$x2),
               XRE = cbind("(Intercept)" = rep(1, n)), re_dist = "gspline",
               gspline = list(K = 8L, delta = 0.5, store_alloc = TRUE), niter = niter, nwrite = 5L,
               store_b = TRUE, prec = 15L, dir = dir)
  if (model == "poisson") {
    args$X <- cbind("(Intercept)" = 1, args$X)
    args$offset <- log(d$t)
  }
  args <- utils::modifyList(args, list(...))
  out <- NULL
  capture.output(out <- do.call(if (model == "cumlogit") mcmc_cumlogit else mcmc_poisson, args))
  out
}

test_that("the moves refuse designs without a single G-spline random intercept", {
  dir <- tempfile("gsmv")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  dc <- mv_data("cumlogit")
  dp <- mv_data("poisson")
  cases <- list(
    list("cumlogit", list(threshold_shift = TRUE, hier_center = TRUE), "hier_center = FALSE"),
    list("cumlogit", list(interweave_sd = TRUE, XRE = cbind(1, dc$x1)), "single G-spline"),
    list("cumlogit", list(threshold_shift = TRUE, XRE = cbind(dc$x2)), "column of ones"),
    list("poisson", list(intercept_shift = TRUE, hier_center = TRUE), "intercept_shift"),
    list("poisson", list(intercept_shift = TRUE, X = cbind(x1 = dp$x1, x2 = dp$x2),
                         XRE = cbind(x2 = dp$x2)), "intercept column"),
    list("poisson", list(intercept_shift = TRUE, re_dist = "normal", gspline = NULL),
         "single G-spline"),
    list("poisson", list(sd_move = TRUE, XRE = cbind(1, dp$x1)), "sd_move"),
    list("poisson", list(sd_move = NA), "TRUE or FALSE"))
  for (cs in cases) {
    expect_error(do.call(mv_run, c(list(cs[[1]], dir, 2), cs[[2]])), cs[[3]],
                 info = paste(cs[[1]], names(cs[[2]])[1]))
    expect_length(list.files(dir), 0L)
  }
})

test_that("after the moves the stored log-likelihood is that of the stored state", {
  # The shift forms predictors and cells afresh, the interweaving step
  # rescales the effects; the scale move changes no predictor. The stored
  # log-likelihood must equal the one computed in plain R from the stored
  # coefficients and effects, and the moved quantities must have moved.
  for (model in c("cumlogit", "poisson")) {
    d <- mv_data(model)
    dir <- tempfile("gsmv")
    dir.create(dir)
    set.seed(21)
    do.call(mv_run, c(list(model, dir, 30), mv_moves(model, TRUE)))
    s <- read_samples(dir, c("loglik", "betaF", "b", "varR"))
    unlink(dir, recursive = TRUE)
    ll <- vapply(seq_len(nrow(s$betaF)), function(t) {
      bf <- s$betaF[t, ]
      eta <- d$x1 * bf["x1"] + d$x2 * bf["x2"] + s$b[t, d$cluster]
      if (model == "poisson")
        return(obs_loglik(d$y, bf["(Intercept)"] + eta, log_offset = log(d$t)))
      obs_loglik(d$y, eta, bf[1:3])
    }, numeric(1))
    expect_equal(s$loglik[, 1], unname(ll), tolerance = 1e-10, info = model)
    expect_gt(length(unique(s$betaF[, 1])), 20)
    expect_gt(length(unique(s$varR[, 1])), 20)
  }
})

test_that("with the moves a chain continued in two pieces writes the files of one run", {
  for (model in c("cumlogit", "poisson")) {
    dirs <- replicate(2, tempfile("gsmv"))
    for (x in dirs) dir.create(x)
    on.exit(unlink(dirs, recursive = TRUE), add = TRUE)
    on <- mv_moves(model, TRUE)
    set.seed(31)
    do.call(mv_run, c(list(model, dirs[1], 24), on))
    set.seed(31)
    fit <- do.call(mv_run, c(list(model, dirs[2], 14), on))
    expect_true(all(unlist(fit$settings[names(on)])), info = model)
    # continued with the defaults: the record's moves
    mv_run(model, dirs[2], 10, init = fit)
    files <- list.files(dirs[1], "\\.sim$")
    expect_true(all(c("betaRadj.sim", "alloc.sim", "b.sim") %in% files))
    for (f in files)
      expect_identical(readLines(file.path(dirs[2], f)), readLines(file.path(dirs[1], f)),
                       info = paste(model, f))
    # the record names the moves: continuing without them is refused
    expect_error(do.call(mv_run, c(list(model, dirs[2], 2, init = fit), mv_moves(model, FALSE))),
                 names(on)[1])
  }
})

test_that("a new chain takes the moves where they apply; a recorded plain chain stays plain", {
  dirs <- replicate(3, tempfile("gsmv"))
  for (x in dirs) dir.create(x)
  on.exit(unlink(dirs, recursive = TRUE))
  dc <- mv_data("cumlogit")
  # (model, arguments, the moves a new chain takes)
  cases <- list(
    list("cumlogit", list(), TRUE),
    list("poisson", list(), TRUE),
    list("cumlogit", list(hier_center = TRUE), FALSE),
    list("poisson", list(hier_center = TRUE), FALSE),
    list("cumlogit", list(XRE = cbind(1, dc$x1), X = cbind(x1 = dc$x1, x2 = dc$x2)), FALSE),
    list("cumlogit", list(prior_re_invvar = list(type = "gamma", shape = 1, rate = 0.005)), TRUE))
  for (cs in cases) {
    # (hier_center with the intercept in both parts warns of the aliasing)
    fit <- withCallingHandlers(
      do.call(mv_run, c(list(cs[[1]], dirs[1], 2, overwrite = TRUE), cs[[2]])),
      warning = function(w)
        if (grepl("aliased", conditionMessage(w))) invokeRestart("muffleWarning"))
    on <- mv_moves(cs[[1]], TRUE)
    expect_identical(vapply(names(on), function(m) isTRUE(fit$settings[[m]]), logical(1)),
                     stats::setNames(rep(cs[[3]], 2), names(on)),
                     info = paste(cs[[1]], names(cs[[2]])))
  }
  # A chain recorded without the moves (as before they existed) continues
  # without them: its files are those of one plain run.
  for (model in c("cumlogit", "poisson")) {
    off <- mv_moves(model, FALSE)
    set.seed(41)
    do.call(mv_run, c(list(model, dirs[2], 16, overwrite = TRUE), off))
    set.seed(41)
    fit <- do.call(mv_run, c(list(model, dirs[3], 9, overwrite = TRUE), off))
    expect_null(fit$settings[[names(off)[1]]])
    fit$settings <- NULL  # as a result of an earlier version
    mv_run(model, dirs[3], 7, init = fit)
    for (f in list.files(dirs[2], "\\.sim$"))
      expect_identical(readLines(file.path(dirs[3], f)), readLines(file.path(dirs[2], f)),
                       info = paste(model, f))
  }
})
