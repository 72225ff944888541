# Arguments that used to stop with a message of R's internals (or not at all)
# are refused before anything runs, with a message that names the argument and
# says what to do; a refused call leaves no file and no directory behind.

INT_MAX <- .Machine$integer.max

msg_pois <- function() {
  d <- poisson_example[poisson_example$cluster <= 8, ]
  list(d = d, args = list(y = d$y, offset = log(d$t), cluster = d$cluster, X = cbind(1, d$x1),
                          XRE = matrix(1, nrow(d), 1), niter = 5))
}
msg_clog <- function() {
  d <- cumlogit_example[cumlogit_example$cluster <= 8, ]
  list(d = d, args = list(y = d$y, cluster = d$cluster, X = cbind(d$x1),
                          XRE = matrix(1, nrow(d), 1), niter = 5))
}

test_that("the matrix interfaces name the argument and what to do", {
  P <- msg_pois()
  C <- msg_clog()
  n <- nrow(P$d)
  gs <- function(g) list(re_dist = "gspline", gspline = g)
  cases <- list(
    list("nthin = 0", mcmc_poisson, list(nthin = 0), "'nthin' must be at least 1: it is the number of sweeps"),
    list("nthin = 0", mcmc_cumlogit, list(nthin = 0), "'nthin' must be at least 1"),
    list("init = 5", mcmc_poisson, list(init = 5),
         "'init' must be a list of starting values .* or the result of a previous call.*it is a double vector"),
    list("init = 5", mcmc_cumlogit, list(init = 5), "'init' must be a list of starting values.*double vector"),
    list("init = a formula fit", mcmc_poisson, list(init = structure(list(), class = "morvex_fit")),
         "'init' is a fit of morvex_clmm\\(\\) or morvex_glmm\\(\\): update\\(fit, niter = \\.\\.\\.\\)"),
    list("init$iter near the limit", mcmc_poisson, list(init = list(iter = INT_MAX - 2)),
         "'niter' = 5: the iteration counter would pass the largest integer .*\\(init\\$iter\\); .*smaller init\\$iter"),
    list("init$iter near the limit", mcmc_cumlogit, list(init = list(iter = INT_MAX - 2)),
         "would pass the largest integer"),
    list("ni near the limit", mcmc_poisson, list(cluster = NULL, ni = c(INT_MAX - 1, rep(1, 10))),
         sprintf("'ni' must add up to the number of observations \\(%d\\), not 2147483656$", n)),
    list("ni adding up beyond the limit", mcmc_cumlogit, list(cluster = NULL, ni = c(INT_MAX, INT_MAX)),
         "'ni' must add up to the number of observations \\([0-9]+\\), not 4294967294$"),
    list("delta = 1e300", mcmc_poisson, gs(list(delta = 1e300)),
         "'gspline\\$delta' times gspline\\$K gives knots out to \\+-1.5e\\+301: the knots must lie within \\+-20"),
    list("delta = 1e300", mcmc_cumlogit, gs(list(delta = 1e300)), "'gspline\\$delta' times gspline\\$K"),
    list("K = 1000", mcmc_poisson, gs(list(K = 1000)), "with K = 1000 use delta <= 0.02, or fewer knots"),
    list("wide knots", mcmc_poisson, gs(list(knots = seq(-30, 30, by = 3))),
         "'gspline\\$knots' reach 30: the knots must lie within \\+-20"),
    list("tiny delta", mcmc_poisson, gs(list(delta = 1e-160)),
         "'gspline\\$delta' gives the basis standard deviation 6.67e-161: it must lie in \\[1e-06, 20\\]"),
    list("huge sigma", mcmc_poisson, gs(list(sigma = 1e200)), "'gspline\\$sigma' gives the basis standard deviation"))
  for (cs in cases) {
    dir <- new_dir()
    base <- if (identical(cs[[2]], mcmc_poisson)) P$args else C$args
    args <- c(set_args(base, cs[[3]]), list(dir = dir))
    expect_error(do.call(cs[[2]], args), cs[[4]], info = cs[[1]])
    expect_length(list.files(dir, all.files = TRUE, no.. = TRUE), 0L)
  }
})

test_that("the formula interfaces name the term and what to do", {
  d <- poisson_example[poisson_example$cluster <= 8, ]
  bad <- function(col, value) { d[[col]][3] <- value; d }
  fake_fit <- structure(list(), class = "morvex_fit")
  cases <- list(
    list(y ~ x1 + 1 | cluster, d, list(),
         "'formula' has a '\\|' outside parentheses: y ~ x1 \\+ 1 \\| cluster reads as the single random-effect term \\(x1 \\+ 1 \\| cluster\\) without fixed effects; .*e.g. y ~ x1 \\+ \\(1 \\| cluster\\)$"),
    list(y ~ 1 | cluster, d, list(), "e.g. y ~ \\(1 \\| cluster\\)$"),
    list(y ~ x1 + x2 + 1 | cluster, d, list(), "e.g. y ~ x1 \\+ x2 \\+ \\(1 \\| cluster\\)$"),
    list(y ~ x1 + (1 | cluster), bad("x1", Inf), list(),
         "the term 'x1' of 'formula' gives non-finite values \\(Inf, -Inf or NaN\\) in the design column 'x1' \\(1 row, e.g. row 3 of the data used\\)"),
    list(y ~ log(x2) + (1 | cluster), bad("x2", 0), list(), "the term 'log\\(x2\\)' of 'formula' gives non-finite"),
    list(y ~ x1 + (1 + x2 | cluster), bad("x2", -Inf), list(),
         "the term 'x2' of the random-effect term \\(1 \\+ x2 \\| cluster\\) gives non-finite"),
    list(y ~ x1 + offset(log(t)) + (1 | cluster), bad("t", 0), list(),
         "the offset of the formula has 1 non-finite value .*a log of 0\\?"),
    list(y ~ x1 + (1 | cluster), d, list(init = fake_fit),
         "'init' is a fit of morvex_clmm\\(\\) or morvex_glmm\\(\\), which a new fit does not continue: update\\(fit, niter = \\.\\.\\.\\)"),
    list(y ~ x1 + (1 | cluster), d, list(nthin = 0), "'nthin' must be at least 1"))
  for (cs in cases) {
    dir <- tempfile("mvx")
    expect_error(do.call(morvex_glmm, c(list(cs[[1]], data = cs[[2]], niter = 5, dir = dir), cs[[3]])),
                 cs[[4]], info = deparse1(cs[[1]]))
    expect_false(dir.exists(dir))
  }
  # The cumulative-logit model and the ML fits refuse the same formulas.
  dc <- cumlogit_example[cumlogit_example$cluster <= 8, ]
  expect_error(morvex_clmm(factor(y) ~ x1 + 1 | cluster, data = dc, niter = 5), "outside parentheses")
  dc$x1[2] <- NaN
  dc$x1[5] <- Inf
  expect_error(morvex_clm(factor(y) ~ x1 + x2, data = dc), "'x1' .*\\(1 row, e.g. row 5 of")
})

test_that("predict() names the column that newdata lacks and the term that needs it", {
  d <- poisson_example[poisson_example$cluster <= 8, ]
  fit <- suppressWarnings(morvex_glmm(y ~ x1 + x2 + offset(log(t)) + (1 + x1 | cluster), data = d,
                                      niter = 20, seed = 1))
  cases <- list(
    list(c("x1", "t", "cluster"), "integrate",
         "^'newdata' has no column 'x2' \\(needed by the term 'x2' of 'formula'\\): add it to 'newdata'$"),
    list(c("x1", "x2"), "integrate",
         "has no column 't' \\(needed by the term 'offset\\(log\\(t\\)\\)' of 'formula'\\)"),
    list(c("x2", "cluster"), "cluster",
         "has no columns 'x1', 't' \\(needed by the terms 'x1' of 'formula', 'offset\\(log\\(t\\)\\)' of 'formula'\\): add them"))
  for (cs in cases)
    expect_error(predict(fit, newdata = d[1:3, cs[[1]], drop = FALSE], random = cs[[2]]), cs[[3]],
                 info = paste(cs[[1]], collapse = ","))
  # A variable of the random-effect term alone is named with that term.
  fit2 <- suppressWarnings(morvex_glmm(y ~ x1 + (1 + x2 | cluster), data = d, niter = 20, seed = 1))
  expect_error(predict(fit2, newdata = d[1:3, c("x1", "cluster")]),
               "has no column 'x2' \\(needed by the term 'x2' of the random-effect term \\(1 \\+ x2 \\| cluster\\)\\)")
  expect_length(predict(fit2, newdata = d[1:3, c("x1", "x2", "cluster")]), 3L)
})
