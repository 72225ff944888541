# G-spline density summaries against the mixture formula written in R, their
# integrals and moments, the bivariate margins, the rows read, and every error.

mix1 <- function(x, w, knots, sigma, intercept = 0, scale = 1) {
  w <- w / sum(w)
  rowSums(sapply(seq_along(w), function(j)
    w[j] * dnorm(x, intercept + scale * knots[j], scale * sigma[j])))
}
mix1_std <- function(x, w, knots, sigma) {
  w <- w / sum(w)
  m <- sum(w * knots); s <- sqrt(sum(w * (sigma^2 + (knots - m)^2)))
  s * mix1(s * x + m, w, knots, sigma)
}
# eval_Gspline1 at x for one parameter set.
eval1 <- function(x, w, knots, sigma, intercept = 0, scale = 1, standard = FALSE, logw = FALSE) {
  K <- length(knots)
  .C(morvex:::C_eval_Gspline1, ave = double(length(x)), dens = double(length(x)), w = as.double(w),
     knotsScaled = double(K), sigmaScaled = double(K), grid = as.double(x), ngrid = length(x),
     standard = as.integer(standard), knots = as.double(knots),
     sigma = as.double(rep_len(sigma, K)), nknots = K, intcpt = as.double(intercept),
     scale = as.double(scale), logw = as.integer(logw), NAOK = TRUE)$dens
}
write_rows <- function(rows, path = tempfile(fileext = ".sim")) {
  writeLines(vapply(rows, function(r) paste(format(r, digits = 17), collapse = "   "), ""), path)
  path
}

knots <- c(-2, -1, 0, 1, 2)
w <- c(0.1, 0.3, 0.05, 0.4, 0.15)

test_that("univariate densities equal the mixture formula, plain and standardised, from weights and log-weights", {
  x <- seq(-6, 6, by = 0.25)
  expect_close(eval1(x, w, knots, 0.4, 0.5, 1.7), mix1(x, w, knots, rep(0.4, 5), 0.5, 1.7), rel = 1e-13)
  expect_close(eval1(x, log(w), knots, 0.4, 0.5, 1.7, logw = TRUE),
               mix1(x, w, knots, rep(0.4, 5), 0.5, 1.7), rel = 1e-13)
  # (terms with an exponent below -115, about 1e-50, are left out)
  expect_close(eval1(x, w, knots, 0.4, standard = TRUE), mix1_std(x, w, knots, rep(0.4, 5)),
               rel = 1e-13, abs = 1e-49)
  # One component at 0 with sigma 1: the standard normal density, standardised or not.
  expect_close(eval1(x, 1, 0, 1), dnorm(x), rel = 1e-14)
  expect_close(eval1(x, 1, 0, 1, standard = TRUE), dnorm(x), rel = 1e-14)
  # Far in the tail every exponent is below -115: exactly 0.
  expect_identical(eval1(c(-100, 100), w, knots, 0.4), c(0, 0))
})

test_that("each density integrates to 1; standardised ones have mean 0 and variance 1", {
  for (a in list(list(i = 0, s = 1), list(i = -3, s = 0.2), list(i = 2, s = 4))) {
    f <- function(x) eval1(x, w, knots, 0.4, a$i, a$s)
    expect_close(integrate(f, -Inf, Inf, rel.tol = 1e-10)$value, 1, rel = 1e-8)
  }
  g <- function(x) eval1(x, w, knots, 0.4, standard = TRUE)
  expect_close(integrate(g, -Inf, Inf, rel.tol = 1e-10)$value, 1, rel = 1e-8)
  expect_close(integrate(function(x) x * g(x), -Inf, Inf, rel.tol = 1e-10)$value, 0, abs = 1e-9)
  expect_close(integrate(function(x) x^2 * g(x), -Inf, Inf, rel.tol = 1e-10)$value, 1, rel = 1e-8)
})

test_that("log-weights a and a + c give the same density, also beyond |a| = 115", {
  x <- seq(-4, 4, by = 0.5)
  a <- log(w)
  base <- eval1(x, a, knots, 0.4, logw = TRUE)
  for (c in c(-500, -116, 50, 116, 1000)) {
    expect_close(eval1(x, a + c, knots, 0.4, logw = TRUE), base, rel = 1e-12, info = c)
    expect_close(eval1(x, a + c, knots, 0.4, standard = TRUE, logw = TRUE),
                 mix1_std(x, w, knots, rep(0.4, 5)), rel = 1e-12, abs = 1e-49, info = c)
  }
})

test_that("weights without a positive total, scale <= 0 and sigma <= 0 are errors with messages", {
  x <- c(0, 1)
  cases <- list(
    list(function() eval1(x, c(0, 0), c(0, 1), 1), "G-spline weights must have a positive finite total, got 0"),
    list(function() eval1(x, c(-Inf, -Inf), c(0, 1), 1, logw = TRUE), "positive finite total, got 0"),
    list(function() eval1(x, c(1, 1), c(0, 1), 1, scale = 0), "Scale of the G-spline is not positive, scale=0"),
    list(function() eval1(x, c(1, 1), c(0, 1), 1, scale = -2), "Scale of the G-spline is not positive"),
    list(function() eval1(x, c(1, 1), c(0, 1), c(1, 0)), "Basis standard deviation is not positive, sigma\\[1\\]=0"),
    list(function() eval1(x, c(1, 0), c(0, 1), 0, standard = TRUE),
         "Error in summary_Gspline1: eval_Gspline1. Variance of the G-spline is not positive"))
  for (cs in cases) expect_error(cs[[1]](), cs[[2]])
})

test_that("summary_Gspline1 averages the used rows skip + 1 + k by, and its quantiles", {
  set.seed(4)
  rows <- lapply(1:9, function(i) rnorm(5))
  f <- write_rows(rows)
  on.exit(unlink(f))
  intc <- c(0.1, -0.2, 0.3); sc <- c(1, 1.5, 0.8)
  x <- seq(-5, 5, length.out = 41)
  d <- gspline_density(f, knots, sigma = 0.4, intercept = intc, scale = sc, grid = x,
                       probs = c(0.25, 0.75), skip = 2, thin = 3, niter = 3)
  used <- 2 + 1 + (0:2) * 3
  per <- sapply(1:3, function(k) mix1(x, exp(rows[[used[k]]]), knots, rep(0.4, 5), intc[k], sc[k]))
  expect_close(d$mean, rowMeans(per), rel = 1e-12)
  expect_close(d$quantiles, t(morvex_quantile(t(per), c(0.25, 0.75))), rel = 1e-12)
  expect_equal(colnames(d$quantiles), c("25%", "75%"))
  # niter = 1: mean and every quantile equal the one evaluation.
  d1 <- gspline_density(f, knots, 0.4, grid = x, probs = c(0.1, 0.9), niter = 1)
  expect_close(d1$mean, mix1(x, exp(rows[[1]]), knots, rep(0.4, 5)), rel = 1e-12)
  expect_equal(d1$quantiles[, 1], d1$mean)
  expect_equal(d1$quantiles[, 2], d1$mean)
  # Default: every row, a grid around the knots.
  dd <- gspline_density(f, knots, 0.4, probs = numeric(0))
  expect_equal(dd$niter, 9L)
  expect_equal(range(dd$grid), c(-3.2, 3.2))
})

# Bivariate files: all weights per row, or the non-zero ones with an index file.
bi_files <- function(W, used) {
  list(full = write_rows(lapply(seq_len(nrow(W)), function(r) ifelse(used[r, ], W[r, ], -1e300))),
       w = write_rows(lapply(seq_len(nrow(W)), function(r) W[r, used[r, ]])),
       ind = write_rows(lapply(seq_len(nrow(W)), function(r) c(sum(used[r, ]), which(used[r, ]) - 1L))))
}

test_that("bivariate joint and margins equal the mixtures, with and without onlyNonZero", {
  set.seed(9)
  k0 <- c(-1, 0, 1); k1 <- c(-2, 0, 2, 4); tot <- 12L
  W <- matrix(rnorm(4 * tot), 4); used <- matrix(runif(4 * tot) > 0.3, 4)
  used[, 1] <- TRUE
  W[, 2] <- ifelse(used[, 2], W[, 2], 50)  # a large stored weight of an unused component
  f <- bi_files(W, used)
  on.exit(unlink(unlist(f)))
  g0 <- seq(-3, 3, by = 0.5); g1 <- seq(-5, 7, by = 0.5)
  intc <- matrix(c(0.2, -0.1), 2, 2, byrow = TRUE); sc <- matrix(c(1.2, 0.7), 2, 2, byrow = TRUE)
  for (std in c(FALSE, TRUE)) {
    d_nz <- gspline_density(f$w, list(k0, k1), c(0.3, 0.6), intc, sc, grid = list(g0, g1),
                            standardise = std, probs = 0.5, skip = 1, thin = 2, niter = 2,
                            index_file = f$ind, only_nonzero = TRUE)
    d_full <- gspline_density(f$full, list(k0, k1), c(0.3, 0.6), intc, sc, grid = list(g0, g1),
                              standardise = std, probs = 0.5, skip = 1, thin = 2, niter = 2)
    expect_close(d_nz$joint$mean, d_full$joint$mean, rel = 1e-13)
    rowsU <- c(2, 4)
    ref <- lapply(rowsU, function(r) {
      wr <- ifelse(used[r, ], exp(W[r, ] - max(W[r, used[r, ]])), 0)
      M <- matrix(wr, 3, 4); w0 <- rowSums(M); w1 <- colSums(M)
      if (std) {
        m0 <- mix1_std(g0, w0, k0, rep(0.3, 3)); m1 <- mix1_std(g1, w1, k1, rep(0.6, 4))
        s0 <- sqrt(sum(w0 / sum(wr) * (0.09 + (k0 - sum(w0 * k0) / sum(wr))^2)))
        s1 <- sqrt(sum(w1 / sum(wr) * (0.36 + (k1 - sum(w1 * k1) / sum(wr))^2)))
        mu0 <- sum(w0 * k0) / sum(wr); mu1 <- sum(w1 * k1) / sum(wr)
        J <- s0 * s1 * Reduce(`+`, lapply(which(wr > 0), function(j) {
          j0 <- (j - 1) %% 3 + 1; j1 <- (j - 1) %/% 3 + 1
          wr[j] / sum(wr) * outer(dnorm(s0 * g0 + mu0, k0[j0], 0.3), dnorm(s1 * g1 + mu1, k1[j1], 0.6))
        }))
      } else {
        m0 <- mix1(g0, w0, k0, rep(0.3, 3), 0.2, 1.2); m1 <- mix1(g1, w1, k1, rep(0.6, 4), -0.1, 0.7)
        J <- Reduce(`+`, lapply(which(wr > 0), function(j) {
          j0 <- (j - 1) %% 3 + 1; j1 <- (j - 1) %/% 3 + 1
          wr[j] / sum(wr) * outer(dnorm(g0, 0.2 + 1.2 * k0[j0], 1.2 * 0.3), dnorm(g1, -0.1 + 0.7 * k1[j1], 0.7 * 0.6))
        }))
      }
      list(J = J, m0 = m0, m1 = m1)
    })
    expect_close(d_nz$joint$mean, (ref[[1]]$J + ref[[2]]$J) / 2, rel = 1e-12, abs = 1e-300, info = std)
    expect_close(d_nz$margins[[1]]$mean, (ref[[1]]$m0 + ref[[2]]$m0) / 2, rel = 1e-12, info = std)
    expect_close(d_nz$margins[[2]]$mean, (ref[[1]]$m1 + ref[[2]]$m1) / 2, rel = 1e-12, info = std)
    expect_close(d_full$margins[[2]]$mean, d_nz$margins[[2]]$mean, rel = 1e-13)
  }
})

test_that("the joint summed over a fine grid of the other margin approaches each marginal", {
  k0 <- c(-1, 0, 1); k1 <- c(-1, 0, 1)
  wr <- c(1, 2, 0.5, 0.2, 3, 1, 0.7, 0.1, 1.5)
  f <- write_rows(list(log(wr)))
  on.exit(unlink(f))
  fine <- seq(-6, 6, by = 0.01); coarse <- seq(-2, 2, by = 0.5)
  d <- gspline_density(f, list(k0, k1), c(0.4, 0.5), grid = list(coarse, fine), probs = numeric(0))
  expect_close(rowSums(d$joint$mean) * 0.01, d$margins[[1]]$mean, rel = 1e-6)
  d <- gspline_density(f, list(k0, k1), c(0.4, 0.5), grid = list(fine, coarse), probs = numeric(0))
  expect_close(colSums(d$joint$mean) * 0.01, d$margins[[2]]$mean, rel = 1e-6)
  # The margins are the univariate mixtures of the margins' weights.
  M <- matrix(wr, 3)
  expect_close(d$margins[[1]]$mean, mix1(fine, rowSums(M), k0, rep(0.4, 3)), rel = 1e-12)
})

# Arguments of summary_Gspline1 with one good weight file; `...` replaces any.
s1_args <- function(f, ...) {
  utils::modifyList(list(
    dens = rep(-7, 6), densMean = rep(-7, 3), quantProb = double(0), nquant = 0L, storeAll = 0L,
    grid = c(-1, 0, 1), ngrid = 3L, standard = 0L, knots = c(-1, 0, 1), sigma = rep(0.5, 3),
    nknots = 3L, intcptSample = c(0, 0), scaleSample = c(1, 1), niter = 2L, wPath = f, skip = 0L,
    by = 1L, logw = 1L, nwrite = 1L, err = 0L), list(...))
}

test_that("every check of summary_Gspline1 and summary_BiGspline gives its flag, detail and message and writes nothing", {
  f <- write_rows(list(c(0, 0, 0), c(0, 1, 0)))
  on.exit(unlink(f))
  pre <- "Error in summary_Gspline1: summary_Gspline1(). "
  cases <- list(
    list(list(niter = 0L), "niter must be positive", "niter=0"),
    list(list(skip = -1L), "Incorrect value of skip", "skip=-1"),
    list(list(by = 3L), "Incorrect value of by", "niter=2,  by=3"),
    list(list(nknots = 0L), "nknots must be positive", "nknots=0"),
    list(list(sigma = c(0.5, 0, -1)), "sigma must be positive", "sigma[1]=0"))
  for (cs in cases) {
    a <- do.call(s1_args, c(list(f), cs[[1]]))
    msg <- capture.output(r <- do.call(.C, c(list(morvex:::C_summary_Gspline1), a)), type = "message")
    expect_equal(r$err, 1L)
    expect_equal(morvex:::last_error_message(), paste0(pre, cs[[2]], "\n\n"))
    expect_equal(msg, cs[[3]])
    expect_equal(r$densMean, rep(-7, 3))
    expect_equal(r$dens, rep(-7, 6))
  }
  # Reading past the file's end: the reader's error, flag 99.
  out <- capture.output(r <- do.call(.C, c(list(morvex:::C_summary_Gspline1),
                                           s1_args(f, niter = 3L, dens = double(9)))))
  expect_equal(r$err, 99L)
  expect_match(morvex:::last_error_message(), "readWeightsFromFiles1")

  bi <- list(densJoint = rep(-7, 4), densMargin0 = rep(-7, 2), densMargin1 = rep(-7, 2),
             aveJoint = rep(-7, 4), aveMargin0 = rep(-7, 2), aveMargin1 = rep(-7, 2),
             quantProb = double(0), nquant = 0L, storeAll = 0L, grid0 = c(0, 1), grid1 = c(0, 1),
             ngrid = c(2L, 2L), standard = 0L, knots0 = c(0, 1), knots1 = c(0, 1),
             sigma0 = c(1, 1), sigma1 = c(1, 1), nknots = c(2L, 2L), intcptSample = c(0, 0),
             scaleSample = c(1, 1), niter = 1L, wPath = f, indPath = "", skip = 0L, by = 1L,
             logw = 1L, onlyNonZero = 0L, nwrite = 1L, err = 0L)
  pre <- "Error in summary_BiGspline: summary_BiGspline(). "
  cases <- list(
    list(list(niter = 0L), "niter must be positive", "niter=0"),
    list(list(skip = -2L), "Incorrect value of skip", "skip=-2"),
    list(list(by = 2L), "Incorrect value of by", "niter=1,  by=2"),
    list(list(nknots = c(2L, 0L)), "nknots must be positive", "nknots[0]=2,  nknots[1]=0"),
    list(list(sigma0 = c(1, -1)), "sigma must be positive", "sigma0[1]=-1"),
    list(list(sigma1 = c(0, 1)), "sigma must be positive", "sigma1[0]=0"))
  for (cs in cases) {
    a <- utils::modifyList(bi, cs[[1]])
    msg <- capture.output(r <- do.call(.C, c(list(morvex:::C_summary_BiGspline), a)), type = "message")
    expect_equal(r$err, 1L)
    expect_equal(morvex:::last_error_message(), paste0(pre, cs[[2]], "\n\n"))
    expect_equal(msg, cs[[3]])
    expect_equal(r$aveJoint, rep(-7, 4))
  }
  # An index row listing no component is the reader's error.
  ind <- write_rows(list(0))
  on.exit(unlink(ind), add = TRUE)
  msg <- capture.output(r <- do.call(.C, c(list(morvex:::C_summary_BiGspline),
                                           utils::modifyList(bi, list(indPath = ind, onlyNonZero = 1L)))),
                        type = "message")
  expect_equal(r$err, 99L)
})

test_that("the R function checks its arguments before reading", {
  f <- write_rows(list(c(0, 0, 0), c(0, 1, 0)))
  on.exit(unlink(f))
  expect_error(gspline_density(f, c(-1, 0, 1), sigma = 0), "'sigma' must be positive")
  expect_error(gspline_density(f, c(-1, 0, 1), sigma = 1, skip = -1), "'skip' must be >= 0")
  expect_error(gspline_density(f, c(-1, 0, 1), sigma = 1, niter = 1, thin = 2), "'thin' must not exceed")
  expect_error(gspline_density(f, c(-1, 0, 1), sigma = 1, niter = 3), "'by' with skip = 0 and 3 iterations needs 3 rows")
  expect_error(gspline_density(f, c(-1, 0, 1), sigma = 1, skip = 2), "'skip' leaves none of the 2 rows")
  expect_error(gspline_density(f, c(-1, 0, 1), sigma = 1, scale = 0), "'scale' must be positive")
  expect_error(gspline_density(f, list(c(-1, 0), 1, 2), sigma = 1), "'knots' must be a vector or a list of two vectors")
})

test_that("plot methods draw without error", {
  f <- write_rows(list(c(0, 0, 0, 0), c(0, 1, 0, 0.5)))
  # pdf: the bitmap devices load fontconfig, whose caches the leak checker reports.
  out <- tempfile(fileext = ".pdf")
  f1 <- write_rows(list(c(0, 1, 0)))
  on.exit(unlink(c(f, f1, out)))
  grDevices::pdf(out)
  d1 <- gspline_density(f1, c(-1, 0, 1), 0.4)
  expect_silent(plot(d1))
  d2 <- gspline_density(f, list(c(0, 1), c(0, 1)), c(0.4, 0.4), probs = c(0.1, 0.9))
  expect_silent(plot(d2))
  # the band's legend is left out on request, nothing else
  grDevices::dev.control("enable")
  d3 <- gspline_density(f1, c(-1, 0, 1), 0.4, probs = c(0.1, 0.9))
  calls <- function(...) {
    plot(d3, ...)
    vapply(grDevices::recordPlot()[[1]], function(op) op[[2]][[1]]$name, "")
  }
  with_legend <- calls()
  without <- calls(legend = FALSE)
  expect_gt(length(with_legend), length(without))
  expect_identical(with_legend[seq_along(without)], without)
  grDevices::dev.off()
})

# eval_BiGspline for one parameter set; w holds weights (logw = FALSE).
eval2 <- function(w, ind, g0, g1, k0, k1, s0, s1, standard = FALSE, intercept = c(0, 0),
                  scale = c(1, 1), ave = 0) {
  K0 <- length(k0); K1 <- length(k1); G <- length(g0) * length(g1)
  .C(morvex:::C_eval_BiGspline, aveJoint = rep_len(as.double(ave), G), aveMargin0 = double(length(g0)),
     aveMargin1 = double(length(g1)), densJoint = double(G), densMargin0 = double(length(g0)),
     densMargin1 = double(length(g1)), w = as.double(w), w0 = double(K0), w1 = double(K1),
     knotsScaled0 = double(K0), knotsScaled1 = double(K1), sigmaScaled0 = double(K0),
     sigmaScaled1 = double(K1), ind = as.integer(ind), grid0 = as.double(g0), grid1 = as.double(g1),
     ngrid = c(length(g0), length(g1)), standard = as.integer(standard), knots0 = as.double(k0),
     knots1 = as.double(k1), sigma0 = as.double(rep_len(s0, K0)), sigma1 = as.double(rep_len(s1, K1)),
     nknots = c(K0, K1), intcpt = as.double(intercept), scale = as.double(scale), logw = 0L)
}

test_that("eval routines add to the average; an unused bivariate component contributes nothing", {
  x <- c(-1, 0, 2)
  r <- .C(morvex:::C_eval_Gspline1, ave = c(1, 2, 3), dens = double(3), w = c(1, 2), knotsScaled = double(2),
          sigmaScaled = double(2), grid = x, ngrid = 3L, standard = 0L, knots = c(0, 1), sigma = c(1, 1),
          nknots = 2L, intcpt = 0, scale = 1, logw = 0L)
  expect_close(r$ave, c(1, 2, 3) + r$dens, rel = 1e-15)
  g <- c(-1, 0, 1)
  a <- eval2(c(1, 1e6, 2, 3), c(1, 0, 1, 1), g, g, c(0, 1), c(0, 1), 0.5, 0.5, ave = 1)
  b <- eval2(c(1, 0, 2, 3), c(1, 1, 1, 1), g, g, c(0, 1), c(0, 1), 0.5, 0.5)
  expect_close(a$densJoint, b$densJoint, rel = 1e-14)
  expect_close(a$densMargin0, b$densMargin0, rel = 1e-14)
  expect_close(a$aveJoint, 1 + b$densJoint, rel = 1e-14)
  expect_equal(a$w, c(1, 0, 2, 3))
  expect_error(eval2(c(1, 0, 0, 0), c(1, 1, 1, 1), g, g, c(0, 1), c(0, 1), 0, 0.5, standard = TRUE),
               "Error in summary_BiGspline: eval_BiGspline. Variance of the G-spline is not positive")
  expect_error(eval2(c(1, 1, 0, 0), c(1, 1, 1, 1), g, g, c(0, 1), c(0, 1), 0.5, 0.5, scale = c(1, 0)),
               "Error in summary_BiGspline: eval_BiGspline. Scale of the G-spline is not positive")
  expect_error(eval2(c(0, 0, 0, 0), c(1, 1, 1, 1), g, g, c(0, 1), c(0, 1), 0.5, 0.5),
               "weights must have a positive finite total")
})
