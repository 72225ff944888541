# GMRF primitives, densities, the scale distribution, the GMRF G-spline
# likelihood and its sampler.

Cdiff <- function(x, order) .C(morvex:::C_diff, x = as.double(x), order = as.integer(order),
                               na = length(x))$x
Ctdiff <- function(x, order, na) {
  D <- .C(morvex:::C_diff_operator, D = integer(order + 1), order = as.integer(order))$D
  .C(morvex:::C_tdiff, tDx = double(na), x = as.double(x), D = D, order = as.integer(order),
     na = as.integer(na))$tDx
}
packed_factor <- function(Q) {
  L <- t(chol(Q))
  L[lower.tri(L, diag = TRUE)]
}
rand_prec <- function(n) {
  M <- matrix(rnorm(n * n), n)
  crossprod(M) + diag(n)
}

test_that("difference operators and the penalty matrix agree with diff()", {
  set.seed(1)
  for (n in c(1, 2, 3, 7)) for (k in 0:(n - 1)) {
    x <- rnorm(n)
    Dk <- if (k == 0) diag(n) else diff(diag(n), differences = k)
    expect_equal(.C(morvex:::C_diff_operator, D = integer(k + 1), order = k)$D,
                 as.integer(matrix(Dk, ncol = n)[1, seq_len(k + 1)]))
    expect_close(Cdiff(x, k)[seq_len(n - k)], if (k == 0) x else diff(x, differences = k), 1e-13)
    y <- rnorm(n - k)
    expect_close(Ctdiff(y, k, n), t(Dk) %*% y, 1e-12, 1e-14)
    expect_close(gmrf_penalty(k, n), crossprod(Dk), 1e-13)
  }
  expect_equal(.C(morvex:::C_diff_operator, D = integer(4), order = 3L)$D, c(-1L, 3L, -3L, 1L))
  expect_equal(gmrf_penalty(1, 3), matrix(c(1, -1, 0, -1, 2, -1, 0, -1, 1), 3))
  expect_equal(Ctdiff(1, 1, 2), c(-1, 1))
})

test_that("difference entries refuse an order outside 0..na-1", {
  expect_error(Cdiff(1:3, 3), "Error in GMRF: diff, order must be >= 0 & <= na-1")
  expect_error(Cdiff(1:3, -1), "order must be >= 0 & <= na-1")
  expect_error(.C(morvex:::C_tdiff, double(2), 1, 1L, 2L, 2L), "Error in GMRF: tdiff")
  expect_error(.C(morvex:::C_diff_operator, D = integer(1), order = -1L),
               "Error in GMRF: diff_operator, order must be >= 0")
  expect_error(.C(morvex:::C_Q_matrix, double(6), 3L, 3L), "Error in GMRF: Q_matrix")
  expect_error(gmrf_penalty(3, 3), "'order' must be <= 2")
  expect_error(gmrf_penalty(1, 0), "'n' must be >= 1")
})

# Plain-R transcription of the draw: z ~ N(0, I), x = L'^-1 z + mu, then the
# kriging correction for one constraint.
r_gmrf_plain <- function(n, mu, Q, A = NULL, e = 0) {
  L <- t(chol(Q))
  na <- nrow(Q)
  t(vapply(seq_len(n), function(i) {
    z <- rnorm(na)
    x <- backsolve(t(L), z) + mu
    if (!is.null(A)) {
      U <- solve(Q, A) / drop(crossprod(A, solve(Q, A)))
      x <- x - U * (sum(A * x) - e)
    }
    x
  }, double(na)))
}

# Density of x given A x = e from its definition pi(x) pi(Ax | x) / pi(Ax = e).
d_constrained <- function(x, mu, Q, A, e) {
  S <- solve(Q)
  s2 <- drop(t(A) %*% S %*% A)
  mvtnorm::dmvnorm(x, mu, S, log = TRUE) - 0.5 * log(sum(A^2)) -
    dnorm(e, sum(A * mu), sqrt(s2), log = TRUE)
}

test_that("rGMRFR reproduces a plain-R stream and satisfies the constraint", {
  set.seed(2)
  Q <- rand_prec(5)
  mu <- rnorm(5)
  A <- c(1, 2, -1, 0.5, 1)
  cases <- list(list(A = NULL, e = NULL), list(A = A, e = NULL), list(A = A, e = 1.5))
  for (cs in cases) {
    set.seed(10)
    got <- r_gmrf(6, mean = mu, prec = Q, A = cs$A, e = cs$e)
    seed_after <- .Random.seed
    set.seed(10)
    ref <- r_gmrf_plain(6, mu, Q, cs$A, if (is.null(cs$e)) 0 else cs$e)
    expect_identical(.Random.seed, seed_after)
    expect_close(got$x, ref, 1e-12, 1e-12)
    if (is.null(cs$A)) {
      expect_close(got$log_density, mvtnorm::dmvnorm(ref, mu, solve(Q), log = TRUE), 1e-10)
    } else {
      expect_close(got$x %*% A, rep(if (is.null(cs$e)) 0 else cs$e, 6), 0, 1e-12)
      ee <- if (is.null(cs$e)) 0 else cs$e
      expect_close(got$log_density, apply(ref, 1, d_constrained, mu, Q, A, ee), 1e-9)
    }
  }
  set.seed(3)
  z <- r_gmrf(2, prec = Q)
  set.seed(3)
  expect_close(z$x, r_gmrf_plain(2, rep(0, 5), Q), 1e-12, 1e-12)
})

test_that("dGMRFR equals dmvnorm without a constraint and the definition with one", {
  set.seed(4)
  for (na in c(1, 2, 6)) {
    Q <- rand_prec(na)
    mu <- rnorm(na)
    x <- matrix(rnorm(3 * na), 3)
    expect_close(d_gmrf(x, mu, Q), mvtnorm::dmvnorm(x, mu, solve(Q), log = TRUE), 1e-10)
    expect_close(d_gmrf(x, mu, chol_prec = t(chol(Q)), log = FALSE),
                 mvtnorm::dmvnorm(x, mu, solve(Q)), 1e-10)
    expect_close(d_gmrf(x, prec = Q), mvtnorm::dmvnorm(x, rep(0, na), solve(Q), log = TRUE),
                 1e-10)
  }
  expect_equal(d_gmrf(rep(0, 4), rep(0, 4), diag(4)), -4 * 0.9189385332046728)
  Q <- rand_prec(4)
  mu <- rnorm(4)
  A <- c(1, -1, 2, 1)
  x <- r_gmrf(3, mu, Q, A = A, e = 0.3)$x
  expect_close(d_gmrf(x, mu, Q, A = A, e = 0.3), apply(x, 1, d_constrained, mu, Q, A, 0.3), 1e-9)
})

test_that("the eigen-based density agrees with the kriging form for one constraint", {
  set.seed(5)
  for (na in c(2, 3, 7)) {
    Q <- rand_prec(na)
    mu <- rnorm(na)
    A <- rnorm(na)
    x <- r_gmrf(4, mu, Q, A = A, e = -0.4)$x
    k <- d_gmrf(x, mu, Q, A = A, e = -0.4)
    g <- d_gmrf(x, mu, Q, A = A, e = -0.4, method = "eigen")
    expect_close(as.vector(g), k, 1e-8)
    expect_close(sum(A * attr(g, "mean_star")), -0.4, 1e-10)
    expect_close(as.vector(d_gmrf(x, mu, Q, method = "eigen")),
                 mvtnorm::dmvnorm(x, mu, solve(Q), log = TRUE), 1e-9)
  }
})

test_that("dGMRF2R treats eigenvalues that round to <= 0 as zero instead of NaN", {
  # the second variance underflows to 0: beyond the constrained direction the
  # field has no spread left, and the density lives on what remains
  g <- d_gmrf(rbind(c(0.1, -0.1), c(0, 0)), chol_prec = diag(c(1, 1e200)), A = c(1, 1),
              method = "eigen")
  expect_true(all(is.finite(g)))
  expect_equal(attr(g, "V_star"), matrix(0, 2, 2))
  # a proper field along with it is unaffected
  h <- d_gmrf(rbind(c(0.1, -0.1, 0.3)), prec = diag(3) + 0.5, A = c(1, 1, 0), method = "eigen")
  expect_close(as.vector(h), d_gmrf(rbind(c(0.1, -0.1, 0.3)), prec = diag(3) + 0.5,
                                    A = c(1, 1, 0)), 1e-9)
})

test_that("GMRF densities and draws refuse bad input naming the argument", {
  Q <- diag(3)
  expect_error(r_gmrf(2, prec = Q, chol_prec = Q), "'prec' or 'chol_prec'")
  expect_error(r_gmrf(2), "'prec' or 'chol_prec'")
  expect_error(r_gmrf(-1, prec = Q), "'n' must be >= 0")
  expect_error(r_gmrf(2, mean = 1:2, prec = Q), "'mean' must have length 3")
  expect_error(r_gmrf(2, prec = matrix(1:6, 2)), "'prec' must be a square")
  expect_error(r_gmrf(2, prec = diag(c(1, -1, 1))), "'prec' must be positive definite")
  expect_error(r_gmrf(2, chol_prec = matrix(1, 3, 3)), "'chol_prec' must be lower triangular")
  expect_error(r_gmrf(2, prec = Q, A = 1:2), "'A' must have length 3")
  expect_error(r_gmrf(2, prec = Q, A = c(0, 0, 0)), "'A' must not be zero")
  expect_error(r_gmrf(2, prec = Q, e = 1), "'e' needs a constraint")
  expect_error(d_gmrf(1:2, prec = Q), "'x' must have 3 columns")
  expect_error(d_gmrf(c(1, NA, 1), prec = Q), "'x' must contain finite")
  expect_error(d_gmrf(1:3, prec = Q, method = "svd"), "'method' must be one of")
  expect_error(d_gmrf(1:3, prec = Q, log = NA), "'log' must be TRUE or FALSE")
  # the entries check their sizes before building anything
  expect_error(.C(morvex:::C_rGMRFR, double(3), double(1), 0, 1, 1, 0, 1L, 2L, 1L, 0L, 0L),
               "number of constraints must lie in 0..1, got 2 \\(nc\\)")
  expect_error(.C(morvex:::C_dGMRFR, double(1), 0, 0L, 0, 1, 1, 0, 0L, 0L, 1L, 0L, 0L),
               "dimension must be >= 1, got 0 \\(na\\)")
})

# Exact scale law: F(t) = (t + log t - (1/F - log F)) / c on [1/F, F].
pscale <- function(t, F) (t + log(t) - (1 / F - log(F))) / (F - 1 / F + 2 * log(F))
qscale_plain <- function(u, F) vapply(u, function(p) uniroot(function(t) pscale(t, F) - p,
                                                             c(1 / F, F), tol = 1e-14)$root, 1)

test_that("rscaleR draws are exact inverses of the scale CDF of one uniform each", {
  for (F in c(1.2, 3, 10, 1000)) {
    set.seed(6)
    tau <- r_scale(200, F)
    set.seed(6)
    expect_close(tau, qscale_plain(runif(200), F), 1e-10, 1e-12, info = paste("F =", F))
    expect_true(all(tau >= 1 / F & tau <= F))
  }
})

test_that("rscaleR draws pass a Kolmogorov test against the exact CDF", {
  set.seed(7)
  for (F in c(1.2, 3, 10)) {
    tau <- r_scale(20000, F)
    expect_gt(suppressWarnings(ks.test(tau, pscale, F = F))$p.value, 1e-3)
  }
  expect_error(r_scale(3, 1), "'F' must be > 1")
  expect_error(.C(morvex:::C_rscaleR, double(1), 1L, 1), "F must be > 1")
  set.seed(1); s <- .Random.seed
  try(.C(morvex:::C_rscaleR, double(1), 1L, 0.5), silent = TRUE)
  expect_identical(.Random.seed, s)
})

test_that("conversions between log-weights and free coordinates", {
  d2a <- function(d, constraint, iref, K)
    .C(morvex:::C_d2a2, a = double(K), d = as.double(d), constraint = as.integer(constraint),
       iref = as.integer(iref), K = as.integer(K))$a
  a2d <- function(a, iref)
    .C(morvex:::C_a2d2, d = double(length(a) - 1), a = as.double(a), iref = as.integer(iref),
       K = length(a))$d
  expect_equal(d2a(1:3, 1, 0, 4), c(0, 1, 2, 3))
  expect_equal(d2a(1:3, 0, 0, 4), c(-6, 1, 2, 3))
  expect_equal(d2a(1:3, 0, 3, 4), c(1, 2, 3, -6))
  a <- c(0.5, -1, 0.25, 0.25)
  expect_equal(d2a(a2d(a, 1), 0, 1, 4), a)
  expect_equal(.C(morvex:::C_d2a, a = c(1, 2, 3, 9), 0L, 1L, 4L)$a, c(1, -6, 2, 3))
  expect_equal(.C(morvex:::C_a2d, a = c(1, 2, 3, 9), 1L, 4L)$a, c(1, 3, 9, 9))
  expect_error(d2a(1:3, 2, 0, 4), "d2a2\\(\\). Unknown value of the identifiability constraint")
  expect_error(.C(morvex:::C_d2a, a = c(1, 2, 3, 9), 5L, 1L, 4L), "d2a\\(\\). Unknown value")
  expect_error(d2a(1:3, 0, 4, 4), "reference index must lie in 0..K - 1 = 0..3, got 4 \\(iref\\)")
  expect_error(a2d(1, 0), "number of log-weights must be >= 2, got 1 \\(K\\)")
})

# Map from the K - 1 free coordinates to the K log-weights.
free_map <- function(K, constraint, iref) {
  T <- diag(K)[, -iref, drop = FALSE]
  if (constraint == "sum") T[iref, ] <- -1
  T
}

test_that("mcmc_gmrf_gspline without counts samples the constrained GMRF prior exactly", {
  K <- 5
  lam <- 2
  for (cs in list(list("reference", 2L), list("sum", 3L))) {
    set.seed(11)
    fit <- mcmc_gmrf_gspline(integer(K), niter = 4000, init_a = c(0.3, 0, -0.2, 0.1, 0.4),
                             lambda = lam, order = 1, constraint = cs[[1]], iref = cs[[2]],
                             prior_lambda = list(type = "fixed"))
    expect_true(all(fit$accept == 1))
    expect_true(all(fit$lambda == lam))
    A <- as.matrix(fit[, paste0("a", 1:K)])
    Tm <- free_map(K, cs[[1]], cs[[2]])
    V <- solve(lam * crossprod(Tm, gmrf_penalty(1, K) %*% Tm))
    S <- cov(A[, -cs[[2]]])
    se <- sqrt((V^2 + outer(diag(V), diag(V))) / nrow(A))
    expect_true(all(abs(S - V) < 5 * se), info = cs[[1]])
    expect_true(all(abs(colMeans(A[, -cs[[2]]])) < 5 * sqrt(diag(V) / nrow(A))))
    if (cs[[1]] == "sum") expect_close(rowSums(A), rep(0, nrow(A)), 0, 1e-12)
    expect_close(as.matrix(fit[, paste0("w", 1:K)]), pmax(exp(A) / rowSums(exp(A)), 1e-6), 1e-12)
  }
})

test_that("mcmc_gmrf_gspline continues a chain and keeps its counter", {
  set.seed(12)
  args <- list(counts = c(3, 1, 4, 1, 5), order = 2,
               prior_lambda = list(type = "gamma", shape = 1, rate = 0.1))
  whole <- do.call(mcmc_gmrf_gspline, c(args, niter = 20))
  set.seed(12)
  first <- do.call(mcmc_gmrf_gspline, c(args, niter = 12))
  st <- attr(first, "state")
  second <- do.call(mcmc_gmrf_gspline,
                    c(args, niter = 8, list(init_a = st$a, lambda = st$lambda, iter = st$iter)))
  expect_equal(second$iteration, 13:20)
  expect_equal(rbind(as.data.frame(first), as.data.frame(second)), as.data.frame(whole),
               ignore_attr = TRUE)
  expect_equal(nrow(mcmc_gmrf_gspline(c(1, 2), niter = 0, order = 1)), 0L)
})

test_that("a non-positive rate of lambda's full conditional is trapped with a message", {
  # equal initial log-weights have penalty 0: with rate 0 the Gibbs scale
  # 1/(rate - penalty) would be infinite
  expect_error(mcmc_gmrf_gspline(c(2, 3, 4), 5, order = 1,
                                 prior_lambda = list(type = "gamma", shape = 1, rate = 0)),
               "rate of the full conditional of lambda")
  expect_error(mcmc_gmrf_gspline(c(2, 3, 4), 5, order = 1,
                                 prior_lambda = list(type = "sduniform", limit = 0)),
               "penalty of the log-weights is -?0:")
  fit <- mcmc_gmrf_gspline(c(2, 3, 4), 5, order = 1, init_a = c(-0.5, 0, 0.5),
                           prior_lambda = list(type = "gamma", shape = 1, rate = 0))
  expect_true(all(is.finite(fit$lambda) & fit$lambda > 0))
})

test_that("mcmc_gmrf_gspline refuses bad input naming the argument", {
  ok <- list(counts = c(1, 2, 3), niter = 3, order = 1)
  bad <- list(
    list(list(counts = 1), "'counts' must have at least 2"),
    list(list(counts = c(1, -1, 2)), "'counts' must be >= 0"),
    list(list(niter = -1), "'niter' must be >= 0"),
    list(list(nthin = 0), "'nthin' must be >= 1"),
    list(list(order = 3), "'order' must be <= 2"),
    list(list(constraint = "none"), "'constraint' must be one of"),
    list(list(iref = 4), "'iref' must be <= 3"),
    list(list(init_a = 1:2), "'init_a' must have length 3"),
    list(list(lambda = -1), "'lambda' must be >= 0"),
    list(list(prior_lambda = list(type = "beta")), "'prior_lambda\\$type' must be one of"),
    list(list(prior_lambda = list(type = "gamma", shape = 1)), "'prior_lambda\\$rate'"),
    list(list(scale_proposal = TRUE, prior_lambda = list(type = "fixed")), "'scale_proposal'"),
    list(list(F = 1), "'F' must be > 1"))
  for (b in bad) expect_error(do.call(mcmc_gmrf_gspline, modifyList(ok, b[[1]])), b[[2]])
  # through .C: checked before anything is drawn or written
  call_c <- function(n = 6L, K = 3L, F = 2, prior = 1L)
    .C(morvex:::C_mcmc_GMRF_Gspline, integer(1), double(3), double(3), 1, 0L, c(1L, 2L, 3L),
       prior, c(1, 1), F, 1L, 0L, 0L, K, n, 0L, c(1L, 1L, 1L))
  expect_error(call_c(n = 7L), "total count must equal the sum of the counts \\(n\\)")
  expect_error(call_c(K = 1L), "number of log-weights must be >= 2, got 1 \\(K\\)")
  expect_error(call_c(prior = 3L), "prior for lambda must lie in 0..2, got 3 \\(prior_for_lambda\\)")
  expect_error(call_c(F = 1), "Error in GMRF: dscale_norm_const\\(F\\). F must be > 1")
  set.seed(1); s <- .Random.seed
  try(call_c(F = 0.5), silent = TRUE)
  expect_identical(.Random.seed, s)
})
