# Chains and coefficients that never move: the move rates per group of
# parameters, the stuck-block warning (formula fits and the low-level
# wrappers' calls) and the warning about parameters with constant draws.

# The conditions of class `class` that evaluating `expr` signals, the value
# kept in `env$value`.
conditions_of <- function(expr, class, env = parent.frame()) {
  got <- list()
  withCallingHandlers(assign("value", expr, envir = env), warning = function(w) {
    if (inherits(w, class)) got[[length(got) + 1L]] <<- w
    invokeRestart("muffleWarning")
  })
  got
}

test_that("too few stored iterations say nothing, and a stuck block is named, never NA", {
  d <- cumlogit_example[cumlogit_example$cluster <= 40, ]
  d$y <- factor(d$y, ordered = TRUE)
  for (niter in c(1L, 2L, 29L)) {
    w <- conditions_of(morvex_clmm(y ~ x1 + (1 | cluster), data = d, niter = niter, warmup = 0,
                                   seed = 1, dir = new_dir()), "morvex_stuck")
    expect_length(w, 0L)
  }
  # Fixed effects far from the mode, random effects started at 4: every
  # block is stuck; the warning names five and counts the others. (The ridge
  # move would shift the intercept and the random effects at every sweep.)
  p <- poisson_example[poisson_example$cluster <= 20, ]
  w <- conditions_of(morvex_glmm(y ~ x1 + x2 + offset(log(t)) + (1 | cluster), data = p,
                                 niter = 40, seed = 1, dir = new_dir(), sampler = "plain",
                                 init = list(theta_fixed = c(6, 0, 0), theta_re = matrix(4, 1, 20))),
                     "morvex_stuck")
  expect_length(w, 1L)
  msg <- conditionMessage(w[[1]])
  expect_match(msg, paste0("^intercept \\(chain 1\\), coefficients \\(chain 1\\), random effects of ",
                           "cluster '1' \\(chain 1\\), random effects of cluster '2' \\(chain 1\\), ",
                           "random effects of cluster '3' \\(chain 1\\) and 17 more never changed ",
                           "in 40 stored iterations"))
  expect_false(grepl("NA", msg))
  expect_identical(nrow(w[[1]]$blocks), 22L)
  expect_identical(value$acceptance$rate, rep(0, 22))
})

# Data on which a coefficient keeps one value in every draw: y perfectly
# separated by a binary x; one covariate value of 1e10; a prior precision of
# 1e4 on the fixed effects.
separated_data <- function() {
  set.seed(1)
  d <- data.frame(x = rep(c(0, 1), each = 20), g = rep(1:8, each = 5), z = rnorm(40))
  d$y <- factor(d$x, ordered = TRUE)
  d
}

test_that("coefficients that keep one value are named, and their group's move rate shows it", {
  big <- cumlogit_example[cumlogit_example$cluster <= 20, ]
  big$y <- factor(big$y, ordered = TRUE)
  big$big <- 0
  big$big[1] <- 1e10
  cases <- list(
    # x is constant within the clusters: the ridge move would shift it; without
    # the threshold shift the intercept keeps its value too
    list(formula = y ~ x + z + (1 | g), data = separated_data(), args = list(sampler = "plain"),
         constant = c("(Intercept)[y>\"0\"]", "x", "z"), stuck = FALSE),
    list(formula = y ~ x1 + big + (1 | cluster), data = big, args = list(),
         constant = c("x1", "big"), stuck = TRUE),
    list(formula = y ~ x1 + x2 + (1 | cluster), data = big,
         args = list(prior_theta = list(mean = 0, invvar = 1e4)), constant = c("x1", "x2"),
         stuck = FALSE))
  for (cs in cases) {
    info <- deparse1(cs$formula)
    w <- conditions_of(do.call(morvex_clmm, c(list(cs$formula, data = cs$data, niter = 200,
                                                   seed = 1, dir = new_dir()), cs$args)),
                       c("morvex_convergence", "morvex_stuck"))
    fit <- value
    expect_true(all(fit$table[cs$constant, "sd"] == 0), info = info)
    conv <- Filter(function(x) inherits(x, "morvex_convergence"), w)
    expect_length(conv, 1L)
    expect_identical(conv[[1]]$constant, cs$constant, info = info)
    expect_true(startsWith(conditionMessage(conv[[1]]), sprintf(
      "%s kept one value in all 100 draws after the warm-up", paste(cs$constant, collapse = ", "))),
      info = info)
    # The threshold shift moves the intercepts at every sweep; the common
    # coefficients are a group of their own.
    acc <- fit$acceptance[fit$acceptance$block %in% c("intercepts", "common coefficients"), ]
    expect_identical(acc$block, c("intercepts", "common coefficients"), info = info)
    if (is.null(cs$args$sampler)) expect_identical(acc$rate[1], 1, info = info)
    expect_lt(acc$rate[2], 0.15)
    stuck <- Filter(function(x) inherits(x, "morvex_stuck"), w)
    expect_length(stuck, as.integer(cs$stuck))
    if (cs$stuck)
      expect_match(conditionMessage(stuck[[1]]), "^common coefficients \\(chain 1\\) never changed")
  }
  out <- capture.output(print(summary(fit)))
  expect_true(any(grepl("^  intercepts: 1\\.000$", out)))
  expect_true(any(grepl("^  common coefficients: 0\\.0", out)))
})

test_that("parameters the prior holds fixed are not named, logit-specific coefficients are a group", {
  d <- cumlogit_example[cumlogit_example$cluster <= 20, ]
  d$y <- factor(d$y, ordered = TRUE)
  w <- conditions_of(morvex_clmm(y ~ x1 + (1 | cluster), nominal = ~ x2, data = d, niter = 100,
                                 seed = 1, dir = new_dir(),
                                 prior_re_invvar = list(type = "fixed")), "morvex_convergence")
  # Held by the prior: no row of the table, named in the header instead.
  expect_false("sd[(Intercept)|cluster]" %in% rownames(value$table))
  expect_match(paste(capture.output(print(value)), collapse = "\n"),
               "fixed by the prior \\(prior_re_invvar \"fixed\"\\), not estimated: sd\\[")
  expect_length(unlist(lapply(w, `[[`, "constant")), 0L)
  acc <- value$acceptance
  expect_identical(acc$block[1:3], c("intercepts", "logit-specific coefficients", "common coefficients"))
  expect_true(all(acc$rows == 100))
})

test_that("the low-level wrappers warn about the groups stuck in the rows of their call", {
  p <- poisson_example[poisson_example$cluster <= 20, ]
  run_p <- function(dir, ...) mcmc_poisson(p$y, offset = log(p$t), X = cbind(1, p$x1, p$x2),
                                           dir = dir, ...)
  c_d <- cumlogit_example[cumlogit_example$cluster <= 20, ]
  run_c <- function(dir, ...) mcmc_cumlogit(c_d$y, X = cbind(c_d$x1, c_d$x2), dir = dir, ...)
  far_p <- list(theta_fixed = c(6, 0, 0))
  far_c <- list(theta_fixed = c(-20, -21, -22, 0, 0))
  dir <- new_dir()
  expect_warning(r <- run_p(dir, init = far_p, niter = 40),
                 "^intercept, coefficients never changed in 40 stored iterations of this call of mcmc_poisson",
                 class = "morvex_stuck")
  # A continuation checks its own rows.
  expect_warning(run_p(dir, init = r, niter = 30), "never changed in 30 stored iterations",
                 class = "morvex_stuck")
  expect_warning(run_c(new_dir(), init = far_c, niter = 40),
                 "^intercepts, common coefficients never changed in 40 stored iterations of this call",
                 class = "morvex_stuck")
  # Fewer rows, or checkpoint rows only, say nothing; nor does a healthy chain.
  expect_no_warning(run_p(new_dir(), init = far_p, niter = 29))
  expect_no_warning(run_p(new_dir(), init = far_p, niter = 40, write_all = FALSE, nwrite = 10))
  expect_no_warning(run_p(new_dir(), niter = 40))
  # The formula interface warns once, for its whole chains.
  for (cores in 1:2) {
    w <- conditions_of(morvex_glmm(y ~ x1 + x2 + offset(log(t)), data = p, niter = 40, seed = 1,
                                   chains = 2, cores = cores, init = list(theta_fixed = c(6, 0, 0)),
                                   dir = new_dir()), "morvex_stuck")
    expect_length(w, 1L)
    expect_match(conditionMessage(w[[1]]), "coefficients \\(chain 2\\) never changed in 40 stored")
  }
})

test_that("a random-effect mean held by a fixed prior is no row of the table", {
  d <- poisson_example[poisson_example$cluster <= 20, ]
  fit <- suppressWarnings(morvex_glmm(y ~ x1 + offset(log(t)) + (1 | cluster), data = d, niter = 60,
                                      seed = 1, dir = new_dir(), hier_center = TRUE,
                                      prior_re_mean = list(type = "fixed")))
  expect_identical(rownames(fit$table), c("(Intercept)", "x1", "sd[(Intercept)|cluster]"))
  expect_false("mean[(Intercept)|cluster]" %in% colnames(as.matrix(coda::as.mcmc(fit))))
  expect_match(paste(capture.output(print(fit)), collapse = "\n"),
               "priors of type \"fixed\", not estimated: mean\\[\\(Intercept\\)\\|cluster\\]")
})
