# Values at the clusters' own random effects of fits with logit-specific
# random effects (a random-effect term in 'nominal'): every logit gets its
# own random effects of the cluster, checked against plain R on the stored
# draws and against the library's log-likelihood.

nominal_draws_data <- function() {
  d <- cumlogit_example[cumlogit_example$cluster <= 6, ]
  d$y <- factor(d$y, ordered = TRUE)
  withr::with_seed(2, d[sample(nrow(d)), ])
}

nominal_draws_fit <- function(formula, nominal) {
  suppressWarnings(morvex_clmm(formula, nominal = nominal, data = nominal_draws_data(),
                               niter = 30, chains = 2, seed = 3, prec = 14))
}

# P(Y = c) of every row of d (rows) by category at one draw: the fixed
# coefficients th and the random effects b, both named as in the sample
# files ("k:x2" the effect x2 of cluster k).
hand_probs <- function(d, th, b, C) {
  get <- function(v, nm) if (nm %in% names(v)) v[[nm]] else 0
  re <- function(nm) vapply(d$cluster, function(k) get(b, sprintf("%d:%s", k, nm)), 0)
  above <- sapply(seq_len(C) - 1L, function(cc) {
    l <- sprintf("[Y>%d]", cc)
    plogis(get(th, paste0("(Intercept)", l)) + get(th, paste0("x2", l)) * d$x2 +
           get(th, "x1") * d$x1 + get(th, "x2") * d$x2 +
           re(paste0("(Intercept)", l)) + re("x2") * d$x2)
  })
  cbind(1, above) - cbind(above, 0)
}

test_that("the draws at the clusters' own logit-specific random effects are those of plain R", {
  fit <- nominal_draws_fit(y ~ x1 + (0 + x2 | cluster), ~ x2 + (1 | cluster))
  d <- nominal_draws_data()
  C <- 3L
  S1 <- fit$niter - fit$warmup
  draw <- function(chain, file) read_samples(fit$dirs[chain], file, skip = fit$warmup)[[file]]
  th <- rbind(draw(1, "betaF"), draw(2, "betaF"))
  b <- rbind(draw(1, "b"), draw(2, "b"))
  P <- lapply(seq_len(2 * S1), function(s) hand_probs(d, th[s, ], b[s, ], C))
  obs <- cbind(seq_len(nrow(d)), as.integer(d$y))
  j <- S1 + 4L
  ll <- log_lik(fit)
  expect_identical(dim(ll), c(2L * S1, nrow(d)))
  expect_close(ll[j, ], log(P[[j]][obs]), rel = 1e-10)
  ep <- posterior_epred(fit)
  expect_close(ep[j, , ], P[[j]], rel = 1e-10)
  mean_p <- Reduce(`+`, P) / length(P)
  expect_close(fitted(fit), mean_p[obs], rel = 1e-10)
  expect_close(predict(fit, random = "cluster"), mean_p, rel = 1e-10)
  nd <- d[c(5, 1), ]
  expect_close(predict(fit, newdata = nd, random = "cluster"), mean_p[c(5, 1), ], rel = 1e-10)
  yrep <- posterior_predict(fit, ndraws = 5)
  expect_identical(dim(yrep), c(5L, nrow(d)))
  expect_true(all(yrep %in% 1:4))
  # New clusters (rows without the grouping variable) draw their logit-specific
  # effects from the random-effect distribution, as predict() does.
  nd <- d[, c("x1", "x2")]
  set.seed(1)
  integrated <- predict(fit, newdata = nd)
  set.seed(1)
  expect_close(apply(posterior_epred(fit, newdata = nd), c(2L, 3L), mean), integrated,
               rel = 1e-12, abs = 1e-15)
})

test_that("log_lik() with logit-specific random effects sums to the library's log-likelihood", {
  cases <- list(list(formula = y ~ x1 + (0 + x2 | cluster), nominal = ~ x2 + (1 | cluster)),
                list(formula = y ~ x1 + x2, nominal = ~ (1 | cluster)))
  for (cs in cases) {
    fit <- nominal_draws_fit(cs$formula, cs$nominal)
    stored <- unlist(lapply(fit$dirs, function(d) read_samples(d, "loglik", skip = fit$warmup)$loglik))
    expect_close(rowSums(log_lik(fit)), stored, rel = 1e-9, info = deparse1(cs$nominal))
  }
})
