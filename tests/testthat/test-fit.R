# Maximum-likelihood fits against established R fits of the same models, a
# plain-R likelihood and expected information, and the result codes.
#
# Conventions: here P(Y > c) = logistic(theta_c' v + beta' x); MASS::polr and
# ordinal::clm model logit P(Y <= c) = zeta_c - beta' x, so their thresholds
# (and clm's nominal effects) are minus ours and the common coefficients agree.
# VGAM::vglm(cumulative(reverse = TRUE)) models logit P(Y > c) directly.
# Peers order logit-specific coefficients covariate by covariate; the library
# orders them logit by logit.

ordinal_data <- function(seed, n) {
  set.seed(seed)
  d <- data.frame(x1 = rnorm(n), x2 = runif(n, -1, 2), x3 = rbinom(n, 1, 0.4))
  d$latent <- 0.8 * d$x1 - 0.5 * d$x2 + 0.6 * d$x3 + rlogis(n)
  d
}
categories <- function(latent, C) findInterval(latent, quantile(latent, seq_len(C) / (C + 1)))
datasets <- list(ordinal_data(1, 300), ordinal_data(2, 500))

# Positions of the peers' logit-specific coefficients (covariate by covariate)
# in the library's layout (logit by logit), followed by the p common ones.
peer_order <- function(C, q, p) {
  c(as.vector(t(matrix(seq_len(C * q), q, C))), C * q + seq_len(p))
}

# Plain-R model: linear predictors n x C, cell probabilities n x (C + 1).
ref_eta <- function(theta, X, V, C) {
  q <- ncol(V)
  p <- ncol(X)
  common <- if (p) drop(X %*% theta[C * q + seq_len(p)]) else 0
  sapply(seq_len(C) - 1L, function(c) {
    (if (q) drop(V %*% theta[c * q + seq_len(q)]) else 0) + common
  })
}
ref_probs <- function(theta, X, V, C) {
  F <- cbind(1, plogis(matrix(ref_eta(theta, X, V, C), ncol = C)), 0)
  F[, -ncol(F), drop = FALSE] - F[, -1L, drop = FALSE]
}
ref_loglik <- function(theta, y, X, V, C) {
  P <- ref_probs(theta, X, V, C)
  sum(log(P[cbind(seq_along(y), y + 1L)]))
}
# Expected information: sum over observations and categories k of
# (dP_k/dtheta)(dP_k/dtheta)' / P_k.
ref_expected_info <- function(theta, X, V, C) {
  q <- ncol(V)
  F <- plogis(matrix(ref_eta(theta, X, V, C), ncol = C))
  D <- F * (1 - F)
  P <- ref_probs(theta, X, V, C)
  info <- 0
  for (k in 0:C) {
    # dP_k/deta_c = D_c ([c = k - 1] - [c = k])
    w <- sapply(seq_len(C) - 1L, function(c) D[, c + 1L] * ((c == k - 1L) - (c == k)))
    w <- matrix(w, ncol = C)
    G <- cbind(do.call(cbind, lapply(seq_len(C), function(c) w[, c] * V)), rowSums(w) * X)
    info <- info + crossprod(G / sqrt(P[, k + 1L]))
  }
  info
}

# Covariance matrices: relative tolerance, with entries far below the diagonal
# judged against the scale of the matrix.
expect_cov <- function(object, expected, rel) {
  expect_close(object, expected, rel = rel, abs = rel * 1e-2 * max(abs(diag(expected))))
}

ones <- function(n) cbind("(Intercept)" = rep(1, n))

test_that("proportional odds fits agree with polr, glm and clm for C = 1, 2, 4", {
  for (d in datasets) for (C in c(1, 2, 4)) {
    y <- categories(d$latent, C)
    X <- as.matrix(d[c("x1", "x2", "x3")])
    fit <- fit_cumlogit(y, X = X, V = ones(nrow(d)))
    info <- sprintf("n = %d, C = %d", nrow(d), C)
    expect_identical(fit$code, 0L)
    if (C == 1) {
      g <- glm(I(y > 0) ~ x1 + x2 + x3, family = binomial, data = d,
               control = glm.control(epsilon = 1e-14, maxit = 50))
      expect_close(fit$coefficients, coef(g), rel = 1e-6, info = info)
      expect_close(fit$loglik, as.numeric(logLik(g)), rel = 1e-6, info = info)
      # logit link: the observed and the expected information coincide
      expect_cov(fit$inv_info_fs, vcov(g), rel = 1e-4)
    } else {
      pf <- MASS::polr(factor(y) ~ x1 + x2 + x3, data = d,
                       control = list(reltol = 1e-16, maxit = 5000))
      expect_close(fit$coefficients, c(-pf$zeta, coef(pf)), rel = 1e-6, info = info)
      expect_close(fit$loglik, as.numeric(logLik(pf)), rel = 1e-6, info = info)
    }
    cl <- ordinal::clm(ordered(y) ~ x1 + x2 + x3, data = d,
                       control = ordinal::clm.control(gradTol = 1e-12, relTol = 1e-14))
    sign <- diag(c(rep(-1, C), 1, 1, 1))
    expect_cov(fit$inv_info_nr, sign %*% vcov(cl) %*% sign, rel = 1e-4)
    expect_cov(fit$inv_info_fs, solve(ref_expected_info(fit$coefficients, X, ones(nrow(d)), C)),
               rel = 1e-8)
  }
})

test_that("fits with logit-specific covariates agree with vglm, clm and the expected information", {
  for (d in datasets) for (C in c(1, 2, 4)) {
    y <- categories(d$latent, C)
    info <- sprintf("n = %d, C = %d", nrow(d), C)
    ctrl <- ordinal::clm.control(gradTol = 1e-12, relTol = 1e-14)

    # all covariates logit-specific
    V <- cbind(ones(nrow(d)), as.matrix(d[c("x1", "x2", "x3")]))
    fit <- fit_cumlogit(y, V = V)
    expect_identical(fit$code, 0L)
    vg <- VGAM::vglm(ordered(y) ~ x1 + x2 + x3, data = d,
                     VGAM::cumulative(parallel = FALSE, reverse = TRUE),
                     control = VGAM::vglm.control(epsilon = 1e-14, maxit = 100))
    o <- peer_order(C, 4, 0)
    expect_close(fit$coefficients[o], VGAM::coef(vg), rel = 1e-6, info = info)
    expect_close(fit$loglik, as.numeric(VGAM::logLik(vg)), rel = 1e-6, info = info)
    expect_cov(fit$inv_info_fs[o, o], VGAM::vcov(vg), rel = 1e-4)
    expect_cov(fit$inv_info_fs, solve(ref_expected_info(fit$coefficients, matrix(0, nrow(d), 0), V, C)),
               rel = 1e-8)
    cl <- ordinal::clm(ordered(y) ~ 1, nominal = ~ x1 + x2 + x3, data = d, control = ctrl)
    expect_cov(fit$inv_info_nr[o, o], vcov(cl), rel = 1e-4)

    # intercept and x1 logit-specific, x2 and x3 common: the X-V blocks
    V <- cbind(ones(nrow(d)), x1 = d$x1)
    X <- as.matrix(d[c("x2", "x3")])
    fit <- fit_cumlogit(y, X = X, V = V)
    o <- peer_order(C, 2, 2)
    cl <- ordinal::clm(ordered(y) ~ x2 + x3, nominal = ~ x1, data = d, control = ctrl)
    sign <- c(rep(-1, 2 * C), 1, 1)
    expect_close(fit$coefficients[o], sign * coef(cl), rel = 1e-6, info = info)
    expect_close(fit$loglik, as.numeric(logLik(cl)), rel = 1e-6, info = info)
    expect_cov(fit$inv_info_nr[o, o], diag(sign) %*% vcov(cl) %*% diag(sign), rel = 1e-4)
    expect_close(fit$loglik, ref_loglik(fit$coefficients, y, X, V, C), rel = 1e-12)
    expect_cov(fit$inv_info_fs, solve(ref_expected_info(fit$coefficients, X, V, C)), rel = 1e-8)
    H <- numDeriv::hessian(ref_loglik, fit$coefficients, y = y, X = X, V = V, C = C)
    expect_cov(fit$inv_info_nr, solve(-H), rel = 1e-5)
    expect_close(fit$score, numDeriv::grad(ref_loglik, fit$coefficients, y = y, X = X, V = V, C = C),
                 abs = 1e-6)
  }
})

poisson_data <- function(seed, n) {
  set.seed(seed)
  d <- data.frame(x1 = rnorm(n), x2 = rbinom(n, 1, 0.3), g = factor(sample(letters[1:3], n, TRUE)),
                  t = runif(n, 0.5, 4))
  d$y <- rpois(n, d$t * exp(0.3 + 0.5 * d$x1 - 0.4 * d$x2 + c(0, 0.2, -0.3)[d$g]))
  d
}

test_that("fit_poisson agrees with glm(family = poisson) with an offset", {
  for (d in list(poisson_data(3, 400), poisson_data(4, 1500))) {
    X <- model.matrix(~ x1 + x2 + g, data = d)
    fit <- fit_poisson(d$y, X, offset = log(d$t))
    g <- glm(y ~ x1 + x2 + g + offset(log(t)), family = poisson, data = d,
             control = glm.control(epsilon = 1e-14, maxit = 100))
    expect_identical(fit$code, 0L)
    expect_close(fit$coefficients, coef(g), rel = 1e-7)
    expect_close(fit$fitted, fitted(g), rel = 1e-7)
    expect_close(fit$linear_predictor, g$linear.predictors - log(d$t), rel = 1e-7, abs = 1e-9)
    # The library leaves out sum(y_i * offset_i), free of the coefficients;
    # it keeps -log(y_i!).
    expect_close(fit$loglik + sum(d$y * log(d$t)), as.numeric(logLik(g)), rel = 1e-10)
    expect_close(fit$inv_info, vcov(g), rel = 1e-6)
  }
})

test_that("a start at the optimum converges in one iteration", {
  d <- datasets[[1]]
  y <- categories(d$latent, 2)
  V <- cbind(ones(nrow(d)), x1 = d$x1)
  first <- fit_cumlogit(y, X = cbind(x2 = d$x2), V = V)
  again <- fit_cumlogit(y, X = cbind(x2 = d$x2), V = V, start = first$coefficients)
  expect_identical(again[c("iterations", "code")], list(iterations = 1L, code = 0L))
  expect_close(again$coefficients, first$coefficients, rel = 1e-8)

  d <- poisson_data(3, 400)
  X <- model.matrix(~ x1 + g, data = d)
  first <- fit_poisson(d$y, X, log(d$t))
  again <- fit_poisson(d$y, X, log(d$t), start = first$coefficients)
  expect_identical(again[c("iterations", "code")], list(iterations = 1L, code = 0L))
})

# The entries called directly, so that untouched outputs can be seen.
cumlogit_entry <- function(y, X, V, C, start, maxit = 25L, trace = 0L) {
  nTheta <- length(start)
  .C(morvex:::C_fit_cumlogit, theta = as.double(start), loglik = -1, score = rep(-2, nTheta),
     invInfoNR = rep(-3, nTheta^2), invInfoFS = rep(-4, nTheta^2), y = as.integer(y),
     X = as.double(t(X)), V = as.double(t(V)), C = as.integer(C), p = ncol(X), q = ncol(V),
     n = length(y), niter = as.integer(maxit), epsilon = 1e-10, trace = as.integer(trace),
     err = integer(1))
}

test_that("a start with log-likelihood -Inf gives code 4 and leaves the outputs untouched", {
  d <- datasets[[1]]
  y <- categories(d$latent, 2)
  # all intercepts equal: the middle category has probability 0
  start <- c(0, 0, 0.5)
  out <- capture.output(res <- cumlogit_entry(y, cbind(d$x1), ones(nrow(d)), 2, start, trace = 1L))
  expect_identical(res$err, 4L)
  expect_identical(res$loglik, -Inf)
  expect_identical(res$theta, start)
  expect_identical(res$score, rep(-2, 3))
  expect_identical(res$invInfoNR, rep(-3, 9))
  expect_identical(res$invInfoFS, rep(-4, 9))
  expect_identical(res$niter, 25L)
  expect_true("Initial values lead to the log-likelihood of -Inf." %in% out)

  err <- expect_error(fit_cumlogit(y, X = cbind(d$x1), V = ones(nrow(d)), start = start),
                      "log-likelihood of -Inf", class = "morvex_fit_error")
  expect_identical(err$code, 4L)
  d <- poisson_data(3, 50)
  expect_error(fit_poisson(d$y, cbind(1, d$x1), start = c(200, 0)), "code 4",
               class = "morvex_fit_error")
})

test_that("a zero cell probability at the estimates gives code 106 after the estimates are written", {
  d <- datasets[[1]]
  y <- categories(d$latent, 2)
  # One more observation far out in the top category: its cells below are
  # exactly 0, and it adds nothing to the score or the observed information.
  y1 <- c(y, 2L)
  X1 <- cbind(x1 = c(d$x1, 1e4))
  V1 <- ones(length(y1))
  res <- cumlogit_entry(y1, X1, V1, 2, c(1, -1, 0.5))
  expect_identical(res$err, 106L)
  expect_identical(res$invInfoFS, rep(-4, 9))
  expect_false(identical(res$invInfoNR, rep(-3, 9)))

  expect_warning(fit <- fit_cumlogit(y1, X = X1, V = V1), "code 106")
  ref <- fit_cumlogit(y, X = cbind(x1 = d$x1), V = ones(nrow(d)))
  expect_close(fit$coefficients, ref$coefficients, rel = 1e-6)
  expect_close(fit$loglik, ref$loglik, rel = 1e-9)
  expect_close(fit$inv_info_nr, ref$inv_info_nr, rel = 1e-5)
  expect_close(fit$coefficients, res$theta, rel = 1e-6)
  expect_true(all(is.na(fit$inv_info_fs)))
})

test_that("an information matrix that cannot be inverted at the end gives code 100", {
  # The wrappers refuse such designs before the fit (naming the column); the
  # entries report code 100.
  d <- poisson_data(3, 300)
  X <- cbind(model.matrix(~ x1, data = d), zero = 0)
  g <- glm(y ~ x1 + offset(log(t)), family = poisson, data = d,
           control = glm.control(epsilon = 1e-14))
  res <- .C(morvex:::C_fit_poisson, theta = c(0, 0, 0), eta = double(300), mu = double(300),
            loglik = double(1), score = double(3), invInfo = double(6), y = d$y,
            offset = log(d$t), X = as.double(t(X)), p = 3L, n = 300L, niter = 25L,
            epsilon = 1e-10, trace = 0L, err = integer(1))
  expect_identical(res$err, 100L)
  expect_close(res$theta, c(coef(g), 0), rel = 1e-7)
  expect_error(fit_poisson(d$y, X, log(d$t)), 'X[, "zero"] is linearly dependent', fixed = TRUE)

  d <- datasets[[1]]
  y <- categories(d$latent, 2)
  res <- cumlogit_entry(y, cbind(d$x1, 0), ones(nrow(d)), 2, c(1, -1, 0, 0))
  expect_identical(res$err, 100L)
  expect_error(fit_cumlogit(y, X = cbind(d$x1, 0), V = ones(nrow(d))),
               "X[, 2] is linearly dependent", fixed = TRUE)
})

test_that("running out of iterations gives code 2", {
  d <- poisson_data(4, 300)
  X <- model.matrix(~ x1 + x2, data = d)
  expect_warning(fit <- fit_poisson(d$y, X, log(d$t), start = c(-3, 0, 0), maxit = 1),
                 "code 2")
  expect_identical(fit$iterations, 1L)
  d <- datasets[[2]]
  expect_error(fit_cumlogit(categories(d$latent, 4), X = cbind(d$x1), V = ones(nrow(d)),
                            maxit = 1), "code 2", class = "morvex_fit_error")
})

test_that("an object too large to allocate gives 1099 with the object's name", {
  # C = 1e5 logits for 1e5 + 1 observations, one per category: etaV would
  # need 1e10 elements.
  y <- 0:100000
  err <- expect_error(fit_cumlogit(y, X = cbind(rnorm(100001)), V = matrix(0, 100001, 0), C = 1e5),
                      "File fit_cumlogit: Out of memory (object 'etaV')", fixed = TRUE,
                      class = "morvex_error")
  expect_identical(err$flag, 1099L)
})

test_that("bad input is refused before the library is called", {
  y <- c(0L, 1L, 2L, 1L)
  X <- cbind(c(0.1, 0.5, -1, 2))
  V <- ones(4)
  cases <- list(
    list(quote(fit_cumlogit(c(0, 1, 3, 1), X, V, C = 2)), "y"),
    list(quote(fit_cumlogit(c(0, -1, 2, 1), X, V)), "y"),
    list(quote(fit_cumlogit(c(0, 1.5, 2, 1), X, V)), "y"),
    list(quote(fit_cumlogit(c(0, 0, 0, 0), X, V)), "y"),
    list(quote(fit_cumlogit(y, X[1:3, , drop = FALSE], V)), "X"),
    list(quote(fit_cumlogit(y, X, ones(5))), "V"),
    list(quote(fit_cumlogit(y, cbind(c(0.1, NA, 1, 2)), V)), "X"),
    list(quote(fit_cumlogit(y, cbind(c(0.1, Inf, 1, 2)), V)), "X"),
    list(quote(fit_cumlogit(y, X, V, start = c(0, 0))), "start"),
    list(quote(fit_cumlogit(y, X, V, maxit = 0)), "maxit"),
    list(quote(fit_cumlogit(y, X, V, epsilon = -1)), "epsilon"),
    list(quote(fit_cumlogit(y, V = matrix(0, 4, 0))), "X"),
    list(quote(fit_poisson(c(1, -2, 0, 3), X)), "y"),
    list(quote(fit_poisson(c(1, 2.5, 0, 3), X)), "y"),
    list(quote(fit_poisson(c(1, 2, 0), X)), "X"),
    list(quote(fit_poisson(c(1, 2, 0, 3), X, offset = c(0, 0))), "offset"),
    list(quote(fit_poisson(c(1, 2, 0, 3), X, offset = c(0, NaN, 0, 0))), "offset"),
    list(quote(fit_poisson(c(1, 2, 0, 3), cbind(c(1, 2, NA, 3)))), "X"),
    list(quote(fit_poisson(c(1, 2, 0, 3), X, start = 1:2)), "start"))
  for (case in cases)
    expect_error(eval(case[[1]]), sprintf("'%s'", case[[2]]), fixed = TRUE,
                 info = deparse(case[[1]]))
})

test_that("the library itself refuses categories outside 0..C", {
  res <- cumlogit_entry(c(0, 3, 1), cbind(c(1, 2, 3)), ones(3), 2, c(1, -1, 0))
  expect_identical(res$err, 1001L)
  expect_identical(res$theta, c(1, -1, 0))
  expect_match(morvex:::last_error_message(), "categories must lie in 0..C", fixed = TRUE)
})
