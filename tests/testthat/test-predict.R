# Predictions for new clusters: exact values without random effects, the
# new-cluster draws against plain R from the same seed, the rows read from
# G-spline files, every error of the entries, and Monte Carlo agreement with the
# true model.

# Arguments of predict_cumlogit for a model without random effects; `...`
# replaces any of them.
cl_args <- function(...) {
  a <- list(prob = double(6 * 3 * 2), probMean = double(6 * 3), quantProb = double(0),
            nquant = 0L, storeAll = 1L, C = 2L, n = 6L, N = 6L, ni = rep(1L, 6),
            X = as.double(1:6) / 6, V = rep(1, 6), p = 1L, q = 1L, XRE = double(0),
            VRE = double(0), pRE = 0L, qRE = 0L, REdist = 0L, withREmean = 0L, G_dim = 0L,
            Gparams = 0, ThetaSample = c(1, -1, 0.5, 0.5, -0.5, 1), REmeanSample = 0,
            REvarSample = 0, isVar = 1L, niter = 2L, wPath = "", indPath = "", skip = 0L,
            by = 1L, logw = 0L, onlyNonZero = 0L, nwrite = 1L, err = 0L)
  utils::modifyList(a, list(...))
}
run_quiet <- function(routine, args) {
  out <- NULL
  utils::capture.output(out <- do.call(.C, c(list(routine), args)))
  out
}
cumlogit_probs <- function(eta) {  # eta: C x n of P(Y > c) logits
  F <- rbind(1, plogis(eta), 0)
  F[-nrow(F), , drop = FALSE] - F[-1L, , drop = FALSE]
}

test_that("without random effects probabilities are plogis differences and counts exp(X beta + offset)", {
  set.seed(3)
  n <- 40L; C <- 3L; niter <- 5L
  # Ordered thresholds: cells are differences of plogis, none floored.
  X <- matrix(rnorm(2 * n), n); V <- matrix(1, n)
  theta <- cbind(t(replicate(niter, sort(rnorm(C, 0, 2), decreasing = TRUE))),
                 matrix(rnorm(niter * 2), niter))
  r <- morvex:::predict_new_clusters("cumlogit", C = C, Xt = t(X), Vt = t(V), XREt = matrix(0, 0, n),
                                     VREt = matrix(0, 0, n), ni = rep(1L, n), theta = theta,
                                     re_dist = "none", probs = c(0.1, 0.9), keep_draws = TRUE)
  ref <- sapply(seq_len(niter), function(k) {
    th <- theta[k, ]
    eta <- t(V %*% matrix(th[1:C], 1)) + matrix(X %*% th[C + 1:2], C, n, byrow = TRUE)
    as.vector(cumlogit_probs(eta))
  })
  expect_close(r$draws, t(ref), rel = 0, abs = 1e-13)
  expect_close(r$summary$mean, rowMeans(ref), rel = 0, abs = 1e-13)
  expect_equal(r$summary$category, rep(0:C, n))
  expect_equal(names(r$summary), c("observation", "category", "mean", "10%", "90%"))

  off <- rnorm(n)
  beta <- matrix(rnorm(niter * 2), niter)
  r <- morvex:::predict_new_clusters("poisson", Xt = t(X), XREt = matrix(0, 0, n), offset = off,
                                     ni = c(10L, 30L), theta = beta, re_dist = "none",
                                     probs = numeric(0), keep_draws = TRUE)
  ref <- exp(X %*% t(beta) + off)
  expect_close(r$draws, t(ref), rel = 1e-13)
  expect_close(r$summary$mean, rowMeans(ref), rel = 1e-13)
})

test_that("storeAll = 0 without quantiles keeps only the last iteration; niter = 1 with by = 1 passes", {
  r <- run_quiet(morvex:::C_predict_cumlogit, cl_args(storeAll = 0L))
  expect_equal(r$err, 0L)
  last <- cumlogit_probs(matrix(c(0.5, -0.5), 2, 6) + matrix((1:6) / 6, 2, 6, byrow = TRUE))
  expect_close(r$prob[1:18], as.vector(last), rel = 0, abs = 1e-15)
  expect_equal(r$prob[-(1:18)], double(18))
  r1 <- run_quiet(morvex:::C_predict_cumlogit, cl_args(niter = 1L, nquant = 1L, quantProb = 0.5,
                                                       probMean = double(36)))
  expect_equal(r1$err, 0L)
  expect_equal(r1$probMean[1:18], r1$prob[1:18])
  expect_equal(r1$probMean[19:36], r1$prob[1:18])
})

test_that("the progress counter overwrites itself and ends the line", {
  call <- function(...) do.call(.C, c(list(morvex:::C_predict_cumlogit), cl_args(...)))
  out <- capture.output(invisible(call(niter = 2L, nwrite = 1L)))
  expect_equal(out, "Values evaluated: 1\b2")
  out <- capture.output(invisible(call(niter = 2L, nwrite = 1L, nquant = 1L, quantProb = 0.5,
                             probMean = double(36))))
  expect_equal(out, c("Values evaluated: 1\b2", "Computing quantiles"))
})

# Plain-R new-cluster draws, in the library's order: cluster by cluster.
normal_draws <- function(D, mu, N, is_var) {
  d <- length(mu)
  L <- t(chol(D))
  t(vapply(seq_len(N), function(k) {
    z <- rnorm(d)
    as.vector(mu + if (is_var) L %*% z else backsolve(t(L), z))
  }, double(d)))
}
packed <- function(M) M[lower.tri(M, diag = TRUE)]
unpack <- function(v, d) { M <- matrix(0, d, d); M[lower.tri(M, diag = TRUE)] <- v; M + t(M) - diag(diag(M), d) }

test_that("normal new-cluster draws equal plain R from the same seed, .Random.seed included", {
  n <- 12L; ni <- c(3L, 4L, 5L); N <- 3L
  set.seed(11)
  X <- matrix(rnorm(n), n); XRE <- cbind(1, rnorm(n))
  niter <- 4L
  beta <- matrix(rnorm(niter), niter)
  D <- lapply(1:niter, function(k) { A <- matrix(rnorm(4), 2); crossprod(A) + diag(0.5, 2) })
  mu <- matrix(rnorm(2 * niter), niter)
  for (is_var in c(TRUE, FALSE)) for (with_mean in c(TRUE, FALSE)) {
    set.seed(99)
    r <- morvex:::predict_new_clusters("poisson", Xt = t(X), XREt = t(XRE), ni = ni, theta = beta,
                                       re_dist = "normal", re_mean = if (with_mean) mu,
                                       re_var = t(sapply(D, packed)), is_var = is_var,
                                       probs = numeric(0), keep_draws = TRUE)
    after <- .Random.seed
    set.seed(99)
    ref <- t(sapply(1:niter, function(k) {
      b <- normal_draws(D[[k]], if (with_mean) mu[k, ] else c(0, 0), N, is_var)
      exp(X %*% beta[k, ] + rowSums(XRE * b[rep(1:N, ni), ]))
    }))
    expect_close(r$draws, ref, rel = 1e-12, info = paste(is_var, with_mean))
    expect_identical(after, .Random.seed)
  }
})

test_that("the variance rows are left holding their Cholesky factors; G-spline scales their standard deviations", {
  D <- matrix(c(2, 0.5, 0.5, 1), 2)
  r <- run_quiet(morvex:::C_predict_poisson, list(
    ecount = double(2), ecountMean = double(2), quantProb = double(0), nquant = 0L, storeAll = 0L,
    n = 2L, N = 1L, ni = 2L, offset = c(0, 0), X = c(1, 1), p = 1L, XRE = c(1, 0, 0, 1), pRE = 2L,
    REdist = 1L, withREmean = 0L, G_dim = 0L, Gparams = 0, betaSample = 0, REmeanSample = 0,
    REvarSample = packed(D), isVar = 1L, niter = 1L, wPath = "", indPath = "", skip = 0L, by = 1L,
    logw = 0L, onlyNonZero = 0L, nwrite = 1L, err = 0L))
  expect_equal(r$err, 0L)
  expect_close(r$REvarSample, packed(t(chol(D))), rel = 1e-14)
})

# Writes a sample file with the given rows.
write_rows <- function(rows, path = tempfile(fileext = ".sim")) {
  writeLines(vapply(rows, function(r) paste(format(r, digits = 17), collapse = "   "), ""), path)
  path
}

# Poisson prediction with G-spline random intercepts (d = 1) or intercept and
# slope (d = 2) from the given files; returns the draws.
gspline_predict <- function(d, files, niter, scale_sample, mu = NULL, skip = 0L, by = 1L,
                            logw = TRUE, only_nonzero = FALSE, X, XRE, ni, beta) {
  K <- rep(1L, d)
  morvex:::predict_new_clusters(
    "poisson", Xt = t(X), XREt = t(XRE), ni = ni, theta = beta, re_dist = "gspline", re_mean = mu,
    re_var = scale_sample, is_var = TRUE,
    gspline = list(K = K, knots = rep(list(c(-1, 0, 1.5)), d), sigma = c(0.3, 0.5)[1:d],
                   weight_file = files$w, index_file = files$ind, logw = logw,
                   only_nonzero = only_nonzero, skip = skip, by = by),
    probs = numeric(0), keep_draws = TRUE)$draws
}

# Plain-R G-spline draws of one iteration: per cluster one uniform for the
# component, then one normal per margin.
gspline_draws_R <- function(w, used, N, knots, sigma, scale, mu, logw) {
  d <- length(knots)
  if (logw) w <- exp(w - max(w[used]))
  w[!used] <- 0
  cw <- cumsum(w)
  K1 <- length(knots[[1]])
  t(vapply(seq_len(N), function(k) {
    j <- which(runif(1, 0, cw[length(cw)]) <= cw)[1] - 1L
    jj <- if (d == 1L) j else c(j %% K1, j %/% K1)
    vapply(seq_len(d), function(m) mu[m] + scale[m] * (knots[[m]][jj[m] + 1] + sigma[m] * rnorm(1)), 0)
  }, double(d)))
}

test_that("G-spline new-cluster draws equal plain R; rows skip + 1 + k by are used, with and without onlyNonZero", {
  set.seed(5)
  n <- 9L; ni <- c(2L, 3L, 4L); N <- 3L
  X <- matrix(1, n); XRE <- cbind(1, rnorm(n))
  niter <- 3L
  beta <- matrix(rnorm(niter, 0, 0.2), niter)
  knots <- c(-1, 0, 1.5); sig <- c(0.3, 0.5)
  for (case in list(list(d = 1L, skip = 0L, by = 1L, onz = FALSE),
                    list(d = 1L, skip = 2L, by = 3L, onz = FALSE),
                    list(d = 2L, skip = 1L, by = 2L, onz = FALSE),
                    list(d = 2L, skip = 1L, by = 2L, onz = TRUE))) {
    d <- case$d; tot <- 3L^d
    nrow_file <- case$skip + 1L + (niter - 1L) * case$by + 1L
    W <- matrix(rnorm(nrow_file * tot), nrow_file)
    used <- matrix(TRUE, nrow_file, tot)
    files <- list(w = NULL, ind = NULL)
    if (case$onz) {
      for (r in 1:nrow_file) used[r, sample(tot, 3)] <- FALSE
      files$ind <- write_rows(lapply(1:nrow_file, function(r) c(sum(used[r, ]), which(used[r, ]) - 1L)))
      files$w <- write_rows(lapply(1:nrow_file, function(r) W[r, used[r, ]]))
    } else {
      files$w <- write_rows(lapply(1:nrow_file, function(r) W[r, ]))
    }
    sc <- matrix(rexp(niter * d), niter)
    mu <- matrix(rnorm(niter * d), niter)
    Xd <- XRE[, 1:d, drop = FALSE]
    set.seed(42)
    got <- gspline_predict(d, files, niter, sc, mu, case$skip, case$by, TRUE, case$onz, X, Xd, ni, beta)
    after <- .Random.seed
    set.seed(42)
    ref <- t(sapply(1:niter, function(k) {
      row <- case$skip + 1L + (k - 1L) * case$by
      b <- gspline_draws_R(W[row, ], used[row, ], N, rep(list(knots), d), sig[1:d], sqrt(sc[k, ]), mu[k, ], TRUE)
      exp(X %*% beta[k, ] + rowSums(Xd * matrix(b, N)[rep(1:N, ni), , drop = FALSE]))
    }))
    expect_close(got, ref, rel = 1e-12, info = paste(d, case$skip, case$by, case$onz))
    expect_identical(after, .Random.seed)
    unlink(unlist(files))
  }
})

test_that("log-weights far above 115 give the draws of the same weights shifted to 0", {
  n <- 4L; X <- matrix(1, n); XRE <- matrix(1, n)
  a <- c(0.3, -1, 0.5)
  draw <- function(shift) {
    f <- list(w = write_rows(list(a + shift)))
    set.seed(8)
    on.exit(unlink(f$w))
    gspline_predict(1L, f, 1L, matrix(1), X = X, XRE = XRE, ni = rep(1L, n), beta = matrix(0))
  }
  base <- draw(0)
  expect_close(draw(300), base, rel = 1e-12)
  expect_close(draw(-400), base, rel = 1e-12)
  # The shifted weights reproduce plain-R draws with the unshifted ones.
  set.seed(8)
  b <- gspline_draws_R(a, rep(TRUE, 3), n, list(c(-1, 0, 1.5)), 0.3, 1, 0, TRUE)
  expect_close(base, exp(as.vector(b)), rel = 1e-12)
})

test_that("every error check of the entries gives its flag and message and writes nothing", {
  base <- cl_args(prob = rep(-7, 36), probMean = rep(-7, 18))
  wfile <- write_rows(list(c(0, 0, 0)))
  zero <- write_rows(list(c(0, 0, 0)))
  gs <- list(REdist = 2L, pRE = 1L, XRE = rep(1, 6), G_dim = c(1L, 1L), Gparams = c(0.3, -1, 0, 1),
             REvarSample = c(1, 1), wPath = wfile, logw = 1L)
  cases <- list(
    list(list(niter = 0L), "File predict_cumlogit: niter must be positive", "niter=0"),
    list(list(skip = -1L), "File predict_cumlogit: Incorrect value of skip", "skip=-1"),
    list(list(by = 3L), "File predict_cumlogit: Incorrect value of by", "niter=2,  by=3"),
    list(list(by = 0L), "File predict_cumlogit: Incorrect value of by", "niter=2,  by=0"),
    list(list(REdist = 3L), "File predict_cumlogit: Unknown REdist argument", NULL),
    list(list(pRE = 1L, XRE = rep(1, 6)), "File predict_cumlogit: Positive nRandom and _None random effects?", NULL),
    list(utils::modifyList(gs, list(G_dim = c(2L, 1L, 1L))),
         "File predict_cumlogit: nRandom does not coincide with G_dim[0]",
         "qRE=0,  pRE=1,  C=2,  nRandom=1;   G_dim[0]=2"),
    list(utils::modifyList(gs, list(pRE = 3L, XRE = rep(1, 18), G_dim = c(3L, 1L, 1L, 1L))),
         "File predict_cumlogit: Not implemented for G-spline random effects of dimension > 2", "nRandom=3"),
    list(list(REdist = 1L, pRE = 1L, XRE = rep(1, 6), REvarSample = c(-1, 1)),
         "Error in predict_common: predict_Nrandom_effect_Zero. Supplied covariance/precision matrix is not positive definite", NULL),
    list(list(REdist = 1L, pRE = 1L, XRE = rep(1, 6), REvarSample = c(1, 0), withREmean = 1L, REmeanSample = c(0, 0)),
         "Error in predict_common: predict_Nrandom_effect. Supplied covariance/precision matrix is not positive definite", NULL),
    list(utils::modifyList(gs, list(REvarSample = c(0, 1))),
         "Error in predict_common: predict_G1random_effect. Supplied variance/precision not positive", NULL),
    list(utils::modifyList(gs, list(wPath = zero, logw = 0L, niter = 1L)),
         "Error in predict_common: predict_G1random_effect. G-spline weights must have a positive finite total, got 0", NULL),
    list(list(C = 0L), "File predict_cumlogit: the number of logits must be >= 1, got 0 (C)", NULL),
    list(list(ni = c(1L, 1L, 1L, 1L, 1L, 2L)), NULL, NULL))
  # The end of the weight file: the reader's error, flag 99.
  r <- run_quiet(morvex:::C_predict_cumlogit, utils::modifyList(base, utils::modifyList(gs, list(niter = 2L))))
  expect_equal(r$err, 99L, info = morvex:::last_error_message())
  for (cs in cases) {
    a <- utils::modifyList(base, cs[[1]])
    err <- capture.output(r <- run_quiet(morvex:::C_predict_cumlogit, a), type = "message")
    expect_true(r$err %in% c(1L, 99L), info = cs[[2]])
    if (!is.null(cs[[2]])) expect_equal(morvex:::last_error_message(), paste0(cs[[2]], "\n\n"))
    if (!is.null(cs[[3]])) expect_equal(err, cs[[3]])
    # Argument checks come before any work: the outputs are untouched.
    if (is.null(cs[[2]]) || grepl("^File", cs[[2]])) {
      expect_equal(r$prob, base$prob, info = cs[[2]])
      expect_equal(r$probMean, base$probMean, info = cs[[2]])
    }
  }
  # Poisson reports the same checks under its own module name and detail line.
  pa <- list(ecount = double(2), ecountMean = double(2), quantProb = double(0), nquant = 0L,
             storeAll = 0L, n = 2L, N = 2L, ni = c(1L, 1L), offset = c(0, 0), X = c(1, 1), p = 1L,
             XRE = c(1, 1), pRE = 1L, REdist = 2L, withREmean = 0L, G_dim = c(2L, 1L, 1L),
             Gparams = 0, betaSample = 0, REmeanSample = 0, REvarSample = 1, isVar = 1L,
             niter = 1L, wPath = wfile, indPath = "", skip = 0L, by = 1L, logw = 0L,
             onlyNonZero = 0L, nwrite = 1L, err = 0L)
  err <- capture.output(r <- run_quiet(morvex:::C_predict_poisson, pa), type = "message")
  expect_equal(r$err, 1L)
  expect_equal(morvex:::last_error_message(), "File predict_poisson: nRandom does not coincide with G_dim[0]\n\n")
  expect_equal(err, "pRE=1,  nRandom=1;   G_dim[0]=2")
  unlink(c(wfile, zero))
})

test_that("R errors name the argument: by beyond the file, skip < 0, sigma <= 0", {
  f <- write_rows(list(c(0, 0, 0), c(0, 0, 0), c(0, 0, 0)))
  X <- matrix(1, 2); XRE <- matrix(1, 2)
  call <- function(...) {
    g <- utils::modifyList(list(K = 1L, knots = c(-1, 0, 1), sigma = 0.3, weight_file = f), list(...))
    morvex:::predict_new_clusters("poisson", Xt = t(X), XREt = t(XRE), ni = c(1L, 1L),
                                  theta = matrix(0, 2), re_dist = "gspline", re_var = matrix(1, 2),
                                  gspline = g, probs = numeric(0))
  }
  expect_silent(call(by = 2L))
  expect_error(call(by = 3L), "'by' with skip = 0 and 2 iterations needs 4 rows")
  expect_error(call(skip = 2L), "'by' .* needs 4 rows")
  expect_error(call(skip = -1L), "'skip' must be >= 0")
  expect_error(call(sigma = 0), "'sigma' must be positive")
  expect_error(morvex:::predict_new_clusters("poisson", Xt = t(X), XREt = matrix(0, 0, 2), ni = 2L,
                                             theta = matrix(0, 1), re_dist = "none", probs = 2),
               "'probs' must lie in \\[0, 1\\]")
  unlink(f)
})

test_that("the quantile rule: the documented order statistics, clamped ends, errors", {
  x <- c(40, 10, 30, 20)
  q <- morvex_quantile(x, c(0, 0.25, 0.5, 1, 1e-12, 1 - 1e-10, 0.6))
  expect_equal(unname(q), c(10, 0.25 * 10 + 0.75 * 20, 0.5 * 20 + 0.5 * 30, 40, 10, 40, 30))
  expect_equal(unname(morvex_quantile(c(5, 1, 4, 2, 3), 0.5)), 3)
  set.seed(2)
  M <- matrix(rnorm(70), 7)
  p <- c(0.05, 0.33, 0.9)  # no whole position 7 P: R's type 1
  expect_equal(morvex_quantile(M, p), apply(M, 2, quantile, probs = p, type = 1, names = FALSE),
               ignore_attr = TRUE)
})

test_that("Quantile refuses a probability outside [0, 1] before writing anything", {
  quant <- rep(-1, 2)
  msg <- capture.output(e <- tryCatch(.C(morvex:::C_Quantile, quant = quant, sample = as.double(1:4), ncol = 1L,
                                          nrow = 4L, prob = c(0.5, 1.5), nprob = 2L),
                                       error = function(e) conditionMessage(e)), type = "message")
  expect_equal(e, "Error in Quantile2: Quantile(). prob must lie between 0 and 1\n\n")
  expect_equal(msg, "prob[1]=1.5")
  expect_error(morvex_quantile(1:3, -0.1), "'probs' must lie in")
})

# Exact marginal category probabilities of the true random-intercept model.
marginal_probs <- function(eta, sd) {
  S <- vapply(eta, function(e) integrate(function(b) plogis(e + b) * dnorm(b, 0, sd), -Inf, Inf,
                                         rel.tol = 1e-10)$value, 0)
  -diff(c(1, S, 0))
}

test_that("at the true parameters the new-cluster average is the integral over the random effects", {
  n <- 4000L; niter <- 5L; v <- 1.5
  theta <- matrix(c(1, -1, 0.8), niter, 3, byrow = TRUE)
  set.seed(17)
  r <- morvex:::predict_new_clusters("cumlogit", C = 2L, Xt = matrix(0.5, 1, n), Vt = matrix(1, 1, n),
                                     XREt = matrix(1, 1, n), VREt = matrix(0, 0, n),
                                     ni = rep(1L, n), theta = theta, re_dist = "normal",
                                     re_var = matrix(v, niter), probs = numeric(0), keep_draws = TRUE)
  exact <- marginal_probs(c(1, -1) + 0.4, sqrt(v))
  per_cat <- sapply(0:2, function(c) as.vector(r$draws[, r$summary$category == c]))
  est <- colMeans(per_cat)
  se <- apply(per_cat, 2, sd) / sqrt(nrow(per_cat))
  expect_true(all(abs(est - exact) < 4 * se), info = paste(est - exact, se))
})

test_that("predictions from a fitted chain agree with the true model for new clusters", {
  set.seed(2024)
  N <- 150L; m <- 6L; n <- N * m; v <- 1
  x <- rnorm(n); b <- rep(rnorm(N, 0, sqrt(v)), each = m)
  eta <- outer(c(1, -1), 0.8 * x + b, "+")
  y <- colSums(matrix(runif(n), 2, n, byrow = TRUE) < plogis(eta))
  dir <- new_dir()
  on.exit(unlink(dir, recursive = TRUE))
  utils::capture.output(fit <- mcmc_cumlogit(y, C = 2L, cluster = rep(seq_len(N), each = m), X = cbind(x = x),
                                             V = cbind(int = rep(1, n)), XRE = cbind(b = rep(1, n)), re_dist = "normal",
                                             niter = 1500, nwrite = 1500, dir = dir))
  nn <- 400L
  pr <- predict(fit, X = cbind(x = rep(0, nn)), V = cbind(int = rep(1, nn)),
                XRE = cbind(b = rep(1, nn)), skip = 500, probs = c(0.5), draws = TRUE)
  expect_equal(dim(pr$draws), c(1000L, 3L * nn))
  truth <- marginal_probs(c(1, -1), sqrt(v))
  for (c in 0:2) {
    per_iter <- rowMeans(pr$draws[, pr$summary$category == c])  # marginal probability per iteration
    post_mean <- mean(pr$summary$mean[pr$summary$category == c])
    expect_close(post_mean, mean(per_iter), rel = 1e-12)
    # Posterior uncertainty of the marginal probability plus the Monte Carlo error of
    # 400 new clusters per iteration.
    mc <- sd(pr$draws[, pr$summary$category == c]) / sqrt(nn)
    expect_true(abs(post_mean - truth[c + 1]) < 3 * sd(per_iter) + 4 * mc,
                info = sprintf("category %d: %.4f vs %.4f (sd %.4f)", c, post_mean, truth[c + 1], sd(per_iter)))
  }
  expect_error(predict(fit, X = cbind(x = 0), V = cbind(int = 1), XRE = cbind(b = 1), skip = 5000),
               "'skip' leaves no stored iteration")
  expect_error(predict(fit, X = cbind(x = 0, z = 1), V = cbind(int = 1), XRE = cbind(b = 1)),
               "'X' and V give 4 fixed coefficients, the chain has 3")
})

test_that("a G-spline scale sample is left holding the standard deviation: sqrt(variance) or 1/sqrt(precision)", {
  f <- write_rows(list(c(0, 0, 0), c(0, 1, 0)))
  on.exit(unlink(f))
  for (is_var in 0:1) {
    r <- run_quiet(morvex:::C_predict_poisson, list(
      ecount = double(2), ecountMean = double(2), quantProb = double(0), nquant = 0L, storeAll = 0L,
      n = 2L, N = 2L, ni = c(1L, 1L), offset = c(0, 0), X = c(1, 1), p = 1L, XRE = c(1, 1), pRE = 1L,
      REdist = 2L, withREmean = 0L, G_dim = c(1L, 1L), Gparams = c(0.3, -1, 0, 1), betaSample = c(0, 0),
      REmeanSample = 0, REvarSample = c(4, 0.25), isVar = is_var, niter = 2L, wPath = f, indPath = "",
      skip = 0L, by = 1L, logw = 1L, onlyNonZero = 0L, nwrite = 1L, err = 0L))
    expect_equal(r$err, 0L)
    expect_equal(r$REvarSample, if (is_var) c(2, 0.5) else c(0.5, 2))
  }
})

test_that("predict() of a Poisson chain uses its offset; a chain described by its directory predicts the same", {
  d <- poisson_example
  n <- nrow(d)
  dir <- new_dir()
  on.exit(unlink(dir, recursive = TRUE))
  set.seed(6)
  utils::capture.output(fit <- mcmc_poisson(d$y, offset = log(d$t), cluster = d$cluster,
                                            X = cbind(int = 1, x1 = d$x1, x2 = d$x2),
                                            XRE = cbind(b = rep(1, n)), re_dist = "normal",
                                            niter = 60, dir = dir))
  X <- cbind(int = 1, x1 = c(0, 1), x2 = c(0, 0)); XRE <- cbind(b = c(1, 1))
  set.seed(1)
  p1 <- predict(fit, X = X, XRE = XRE, offset = log(c(2, 2)), skip = 10, thin = 5, draws = TRUE)
  set.seed(1)
  p0 <- predict(fit, X = X, XRE = XRE, skip = 10, thin = 5)
  expect_close(p1$summary$mean, 2 * p0$mean, rel = 1e-12)
  expect_equal(nrow(p1$draws), 10L)
  expect_close(p1$summary$mean, colMeans(p1$draws), rel = 1e-12)
  # Reference draws in plain R from the rows 11, 16, ..., 56 of the files.
  s <- read_samples(dir, c("betaF", "varR"), skip = 10, thin = 5)
  set.seed(1)
  ref <- t(sapply(seq_len(10), function(k) {
    b <- rnorm(2) * sqrt(as.matrix(s$varR)[k, 1])
    exp(X %*% as.matrix(s$betaF)[k, ] + b + log(2))
  }))
  expect_close(p1$draws, ref, rel = 1e-10)
  set.seed(1)
  p2 <- predict(morvex_chain(dir, "poisson"), X = X, XRE = XRE, offset = log(c(2, 2)), skip = 10, thin = 5)
  expect_identical(p2, p1$summary)
  expect_error(predict(fit, X = X, V = X, XRE = XRE), "'V' and VRE belong to the cumulative-logit model")
  expect_error(predict(fit, X = X, XRE = XRE, new_clusters = FALSE), "'new_clusters' must be TRUE")
})
