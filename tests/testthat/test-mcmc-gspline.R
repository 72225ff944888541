# G-spline random effects (re_dist = "gspline") in both drivers: the files and
# their rows, continuation, and the set-up refusals that leave no file.

gs_cl_data <- local({
  d <- morvex::cumlogit_bimodal[morvex::cumlogit_bimodal$cluster <= 40, ]
  list(y = d$y, cluster = d$cluster, X = cbind(x1 = d$x1, x2 = d$x2),
       XRE = cbind("(Intercept)" = rep(1, nrow(d))), n = nrow(d), N = 40L)
})
gs_po_data <- local({
  d <- morvex::poisson_example[morvex::poisson_example$cluster <= 40, ]
  list(y = d$y, offset = log(d$t), cluster = d$cluster,
       X = cbind("(Intercept)" = 1, x1 = d$x1, x2 = d$x2),
       XRE = cbind("(Intercept)" = rep(1, nrow(d))), n = nrow(d), N = 40L)
})

run_gs <- function(model, dir, ...) {
  d <- if (model == "cumlogit") gs_cl_data else gs_po_data
  args <- list(d$y, cluster = d$cluster, X = d$X, XRE = d$XRE, re_dist = "gspline",
               gspline = list(K = 8L, delta = 0.5), dir = dir)
  if (model == "poisson") args$offset <- d$offset
  args <- set_args(args, list(...))
  out <- NULL
  capture.output(out <- do.call(if (model == "cumlogit") mcmc_cumlogit else mcmc_poisson, args))
  out
}

# The raw entry call of a univariate G-spline random intercept for the
# cumulative-logit data, with the given arguments replaced.
raw_gs_cumlogit <- function(dir, ...) {
  d <- gs_cl_data
  s <- morvex:::gspline_setup(list(K = 8L, delta = 0.5), 1L)
  ni <- as.integer(table(d$cluster))
  args <- list(dirP = dir, y = d$y, C = 3L, n = d$n, N = d$N, ni = ni,
    X = as.double(t(d$X)), V = rep(1, d$n), p = 2L, q = 1L, ThetaF = c(1, 0, -1.5, 0.8, -0.5),
    priorTheta = c(rep(0, 5), rep(1e-4, 5)), XRE = rep(1, d$n), VRE = double(0), pRE = 1L,
    qRE = 0L, pRE4C = 0L, qRE4C = 1L, interceptIndP = integer(2), interceptIndQ = c(0:2, 0L, 0L, 0L),
    ThetaRE = double(d$N), REdist = 2L, hierCenter = 0L, REMeanInvVar = c(0, 1),
    mean_ivarPrior = c(0L, 2L), REMeanPrior = double(2), REInvVarPrior = c(10, 0),
    lambdaA = morvex:::gspline_lambdaA(s), dimPar = s$dimPar, typePar = s$typePar,
    sigmaKnots = s$sigmaKnots, lambdaPriorPar = s$lambdaPriorPar, identPar = s$identPar,
    auxPar = s$auxPar, alloc = integer(d$N), iter = 0L, nsimul = c(6L, 1L, 3L),
    store = integer(4), writeAll = 1L, prec = 6L, err = 0L)
  args <- utils::modifyList(args, list(...))
  out <- NULL
  capture.output(out <- do.call(.C, c(list(morvex:::C_mcmc_cumlogit), args)))
  out
}

raw_gs_poisson <- function(dir, ...) {
  d <- gs_po_data
  s <- morvex:::gspline_setup(list(K = 8L, delta = 0.5), 1L)
  ni <- as.integer(table(d$cluster))
  Xt <- t(d$X[, c("x1", "x2", "(Intercept)")])
  args <- list(dirP = dir, y = d$y, offset = d$offset, n = d$n, N = d$N, ni = ni,
    X = as.double(Xt), p = 3L, ThetaF = c(0.3, -0.4, 0.5), priorTheta = c(0, 0, 0, 1e-4, 1e-4, 1e-4),
    XRE = rep(1, d$n), pRE = 1L, ThetaRE = double(d$N), REdist = 2L, hierCenter = 0L,
    REMeanInvVar = c(0, 1), mean_ivarPrior = c(0L, 2L), REMeanPrior = double(2),
    REInvVarPrior = c(10, 0), lambdaA = morvex:::gspline_lambdaA(s), dimPar = s$dimPar,
    typePar = s$typePar, sigmaKnots = s$sigmaKnots, lambdaPriorPar = s$lambdaPriorPar,
    identPar = s$identPar, auxPar = s$auxPar, alloc = integer(d$N), iter = 0L,
    nsimul = c(6L, 1L, 3L), store = integer(4), writeAll = 1L, prec = 6L, err = 0L)
  args <- utils::modifyList(args, list(...))
  out <- NULL
  capture.output(out <- do.call(.C, c(list(morvex:::C_mcmc_poisson), args)))
  out
}

raw_gs <- function(model, dir, ...) {
  if (model == "cumlogit") raw_gs_cumlogit(dir, ...) else raw_gs_poisson(dir, ...)
}

test_that("rows and columns of every file follow the store flags", {
  for (model in c("cumlogit", "poisson")) for (store_alloc in c(FALSE, TRUE)) {
    dir <- new_dir()
    fit <- run_gs(model, dir, niter = 7, nwrite = 3,
                  gspline = list(K = 8L, delta = 0.5, store_alloc = store_alloc))
    s <- read_samples(dir)
    N <- 40L
    expect_setequal(names(s), c("iteration", "loglik", "betaF", "varR", "b", "logweight", "alloc",
                                "lambda", "gmoment", "betaRadj", "varRadj"))
    expect_equal(nrow(s$iteration), 7)
    for (f in c("loglik", "betaF", "varR", "logweight", "lambda", "gmoment", "betaRadj", "varRadj"))
      expect_equal(nrow(s[[f]]), 7, info = paste(model, f))
    # b and the allocations: checkpoints (3, 6, 7) unless stored every time
    expect_equal(nrow(s$b), 3)
    expect_equal(nrow(s$alloc), if (store_alloc) 7 else 3, info = model)
    expect_equal(ncol(s$logweight), 17)
    expect_equal(colnames(s$logweight)[c(1, 9, 17)], c("a[-8]", "a[0]", "a[8]"))
    expect_equal(ncol(s$alloc), N)
    expect_true(all(s$alloc %in% -8:8))
    expect_equal(colnames(s$gmoment), c("gmean", "gvar"))
    expect_equal(colnames(s$varR), c("var[(Intercept)]", "invvar[(Intercept)]"))
    expect_close(s$varR[, 1] * s$varR[, 2], rep(1, 7), rel = 1e-5)
    # the last allocations handed back are the last row
    expect_equal(as.vector(s$alloc[nrow(s$alloc), ]), fit$gspline_alloc)
    expect_close(as.vector(s$logweight[7, ]), fit$gspline$logweights, rel = 1e-5, abs = 1e-6)
  }
})

test_that("adjusted intercepts and variance are the fixed intercepts shifted by the mixture moments", {
  for (model in c("cumlogit", "poisson")) {
    dir <- new_dir()
    run_gs(model, dir, niter = 6, prec = 15L)
    s <- read_samples(dir)
    d <- sqrt(s$varR[, 1])
    shift <- d * s$gmoment[, "gmean"]
    fixed <- if (model == "cumlogit") s$betaF[, 1:3] else s$betaF[, "(Intercept)", drop = FALSE]
    expect_equal(colnames(s$betaRadj), colnames(fixed))
    expect_close(s$betaRadj, fixed + shift, rel = 1e-12, abs = 1e-12)
    expect_close(s$varRadj[, 1], d^2 * s$gmoment[, "gvar"], rel = 1e-12)
  }
})

test_that("a continued chain writes the files of one long run (the overrelaxation counter runs over the chain)", {
  for (model in c("cumlogit", "poisson")) {
    one <- new_dir()
    two <- new_dir()
    # 6 + 6 sweeps: overrelaxation from the tenth sweep of the chain, in the
    # second call
    set.seed(31)
    whole <- raw_gs(model, one, nsimul = c(12L, 1L, 3L))
    set.seed(31)
    a <- raw_gs(model, two, nsimul = c(6L, 1L, 3L))
    expect_equal(a$err, 0L)
    b <- raw_gs(model, two, nsimul = c(6L, 1L, 3L), ThetaF = a$ThetaF, ThetaRE = a$ThetaRE,
                REMeanInvVar = a$REMeanInvVar, lambdaA = a$lambdaA, alloc = a$alloc,
                iter = a$iter - 1L)
    expect_equal(b$err, 0L)
    expect_identical(file_texts(two), file_texts(one), info = model)
    expect_identical(b$lambdaA, whole$lambdaA)
    expect_identical(b$alloc, whole$alloc)
  }
})

test_that("a chain continued through the wrapper equals one long run", {
  for (model in c("cumlogit", "poisson")) {
    one <- new_dir()
    two <- new_dir()
    set.seed(8)
    run_gs(model, one, niter = 24, nwrite = 4)
    set.seed(8)
    fit <- run_gs(model, two, niter = 12, nwrite = 4)
    run_gs(model, two, niter = 12, nwrite = 4, init = fit)
    expect_identical(file_texts(two), file_texts(one), info = model)
  }
})

test_that("set-up refusals leave no file and the caller's arrays unchanged", {
  cases <- list(
    list("poisson", list(p = 0L, X = double(0), ThetaF = double(0), priorTheta = double(0)),
         "the number of fixed coefficients, whose last ones are the intercepts the G-spline mean adjusts without hierarchical centring, must be >= 1, got 0 (p)"),
    list("cumlogit", list(interceptIndQ = c(0L, 1L, 7L, 0L, 0L, 0L)),
         "the index of a fixed intercept adjusted by the G-spline mean (a fixed coefficient) must lie in 0..4, got 7 (interceptIndQ)"),
    list("cumlogit", list(interceptIndQ = c(0L, -1L, 2L, 0L, 0L, 0L)),
         "must lie in 0..4, got -1 (interceptIndQ)"),
    list("cumlogit", list(qRE4C = 0L, pRE4C = 1L, interceptIndP = c(5L, 0L)),
         "got 5 (interceptIndP)"),
    list("cumlogit", list(qRE4C = 0L),
         "Inconsistent qRE4C/pRE4C and nRandom. Contact the author."),
    list("cumlogit", list(qRE = 1L, pRE = 0L, XRE = double(0), VRE = rep(1, 400),
                          ThetaRE = double(3 * 40), REMeanInvVar = c(0, 0, 0, 1, 0, 0, 1, 0, 1)),
         "G-spline random effects need one random effect per random-effect coefficient"),
    list("cumlogit", list(mean_ivarPrior = c(0L, 1L)), "not the Wishart prior (code 1)"),
    list("cumlogit", list(REMeanInvVar = c(0, 0.005)),
         "the initial inverse variance of random effect 1, 0.005, must exceed the lower limit 0.01"),
    list("poisson", list(REInvVarPrior = c(-19, 1), mean_ivarPrior = c(0L, 3L)),
         "N/2 + shape - 1 of the gamma prior of the G-spline scale must be > 0"),
    list("poisson", list(dimPar = c(2L, 8L, 8L)), "the dimension of the G-spline must lie in 1..1, got 2"),
    list("poisson", list(alloc = c(9L, integer(39))), "Allocation out of the range"))
  for (cs in cases) {
    dir <- new_dir()
    res <- do.call(raw_gs, c(list(cs[[1]], dir), cs[[2]]))
    expect_equal(res$err, 1L, info = cs[[3]])
    expect_match(morvex:::last_error_message(), cs[[3]], fixed = TRUE)
    expect_length(list.files(dir), 0L)
  }
})

test_that("three clusters under the uniform prior on the sd are refused (no proper full conditional)", {
  d <- gs_po_data
  keep <- d$cluster <= 3
  dir <- new_dir()
  expect_error(mcmc_poisson(d$y[keep], offset = d$offset[keep], cluster = d$cluster[keep],
                            X = d$X[keep, ], XRE = d$XRE[keep, , drop = FALSE],
                            re_dist = "gspline", niter = 2, dir = dir),
               "the number of clusters under the uniform prior of the G-spline scale must be >= 4")
  expect_length(list.files(dir), 0L)
})

test_that("wrapper refusals of G-spline models name the argument", {
  dir <- new_dir()
  d <- gs_cl_data
  expect_error(run_gs("cumlogit", dir, X = d$X, XRE = cbind(z = rnorm(d$n)), niter = 1),
               "column 'z' has no fixed counterpart")
  expect_error(run_gs("poisson", dir, XRE = cbind(z = rnorm(gs_po_data$n)), niter = 1),
               "column 'z' has no fixed counterpart")
  expect_error(run_gs("cumlogit", dir, init = list(re_invvar = matrix(1e-5)), niter = 1),
               "must exceed the lower limit 1/upper\\^2 = 1e-04")
  expect_error(run_gs("cumlogit", dir, prior_re_invvar = list(type = "wishart", df = 2), niter = 1),
               "prior_re_invvar\\$type' must be one of fixed, sduniform, gamma")
  expect_error(run_gs("cumlogit", dir, XRE = cbind(1, d$X), niter = 1),
               "one or two random effects per cluster, not 3")
  expect_length(list.files(dir), 0L)
})

test_that("the density of the random effects is the average of the stored mixtures", {
  for (center in c(FALSE, TRUE)) {
    dir <- new_dir()
    fit <- run_gs("poisson", dir, niter = 5, prec = 15L, hier_center = TRUE,
                  X = gs_po_data$X[, c("x1", "x2")],
                  prior_re_mean = list(type = "normal", mean = 0, invvar = 1))
    grid <- seq(-3, 3, by = 0.25)
    dens <- gspline_re_density(fit, grid = grid, center = center, skip = 1L, probs = numeric(0))
    s <- read_samples(dir)
    kn <- fit$gspline$knots[[1]]
    sig <- fit$gspline$sigma
    ref <- rowMeans(vapply(2:5, function(r) {
      w <- exp(s$logweight[r, ]) / sum(exp(s$logweight[r, ]))
      d <- sqrt(s$varR[r, 1])
      mu <- if (center) -d * s$gmoment[r, "gmean"] else s$betaR[r, 1]
      vapply(grid, function(x) sum(w * dnorm((x - mu) / d, kn, sig)) / d, 0)
    }, grid))
    expect_close(dens$mean, ref, rel = 1e-6, abs = 1e-12, info = paste("center", center))
    expect_equal(dens$niter, 4)
  }
  expect_error(gspline_re_density(list()), "re_dist = \"gspline\"")
})

test_that("predictions for new clusters run on the files of G-spline chains", {
  for (model in c("cumlogit", "poisson")) {
    dir <- new_dir()
    fit <- run_gs(model, dir, niter = 8)
    d <- if (model == "cumlogit") gs_cl_data else gs_po_data
    rows <- 1:20
    X <- d$X[rows, ]
    set.seed(3)
    p <- predict(fit, X = X, XRE = d$XRE[rows, , drop = FALSE],
                 V = if (model == "cumlogit") matrix(1, length(rows), 1),
                 offset = if (model == "poisson") d$offset[rows], cluster = d$cluster[rows],
                 skip = 2L)
    expect_true(is.data.frame(p) || is.matrix(p) || is.list(p))
    vals <- unlist(Filter(is.numeric, as.list(p)))
    expect_true(length(vals) > 0 && all(is.finite(vals)), info = model)
  }
})

test_that("Poisson G-spline predictions take X in the caller's column order", {
  dir <- new_dir()
  fit <- run_gs("poisson", dir, niter = 6)
  d <- gs_po_data
  rows <- 1:20
  # the intercept, the random effect's counterpart, goes last in the chain
  expect_identical(fit$fixed_order, c(2L, 3L, 1L))
  pred <- function(object, X) {
    set.seed(5)
    predict(object, X = X, XRE = d$XRE[rows, , drop = FALSE], offset = d$offset[rows],
            cluster = d$cluster[rows])
  }
  plain <- fit
  plain$fixed_order <- NULL
  expect_identical(pred(fit, d$X[rows, ]), pred(plain, d$X[rows, c(2L, 3L, 1L)]))
  expect_false(isTRUE(all.equal(pred(fit, d$X[rows, ]), pred(plain, d$X[rows, ]))))
})

test_that("bivariate G-spline: rows follow the store flags, continuation equals one long run", {
  for (model in c("cumlogit", "poisson")) for (store_logw in c(TRUE, FALSE)) {
    d <- if (model == "cumlogit") gs_cl_data else gs_po_data
    XRE <- cbind("(Intercept)" = rep(1, d$n), x1 = d$X[, "x1"])
    gsp <- list(K = c(3L, 2L), delta = c(0.8, 1), order = 2L, equal_lambda = FALSE,
                store_logweights = store_logw)
    one <- new_dir()
    two <- new_dir()
    set.seed(12)
    run_gs(model, one, XRE = XRE, gspline = gsp, niter = 12, nwrite = 4)
    set.seed(12)
    fit <- run_gs(model, two, XRE = XRE, gspline = gsp, niter = 8, nwrite = 4)
    fit <- run_gs(model, two, XRE = XRE, gspline = gsp, niter = 4, nwrite = 4, init = fit)
    info <- paste(model, store_logw)
    expect_identical(file_texts(two), file_texts(one), info = info)
    s <- read_samples(two)
    expect_equal(nrow(s$logweight), if (store_logw) 12 else 3, info = info)
    expect_equal(ncol(s$logweight), 7 * 5)
    expect_equal(colnames(s$logweight)[c(1, 2, 8)], c("a[-3,-2]", "a[-2,-2]", "a[-3,-1]"))
    expect_equal(dim(s$alloc), c(3L, 40L))
    expect_true(all(s$alloc %in% 0:34))
    expect_equal(colnames(s$lambda), c("lambda1", "lambda2"))
    expect_equal(colnames(s$gmoment), c("gmean1", "gmean2", "gvar[1,1]", "gvar[2,1]", "gvar[2,2]"))
    expect_equal(ncol(s$varRadj), 3)
    expect_equal(ncol(s$betaRadj), if (model == "cumlogit") 4 else 2, info = info)
    # weights and component indices: a row per stored iteration, weights summing to 1
    w <- strsplit(trimws(readLines(file.path(two, "weight.sim"))), " +")
    ind <- strsplit(trimws(readLines(file.path(two, "knotInd.sim"))), " +")
    expect_length(w, 12)
    expect_length(ind, 12)
    for (r in seq_along(w)) {
      expect_equal(as.integer(ind[[r]][1]), length(w[[r]]))
      expect_close(sum(as.numeric(w[[r]])), 1, rel = 1e-4)
    }
    expect_length(fit$gspline_lambdaA, 2 + 35)
    expect_equal(fit$gspline_alloc, as.vector(t(cbind(s$alloc[3, ] %% 7 - 3, s$alloc[3, ] %/% 7 - 2))))
  }
})
