# Several random-effect terms: crossed, nested and observation-level factors
# beside the clusters the data are sorted by.

terms_data <- function(n = 240, seed = 3, nh = 8) {
  set.seed(seed)
  d <- data.frame(g = factor(rep(sprintf("g%02d", 1:24), each = n / 24)),
                  h = factor(sample(sprintf("h%02d", 1:nh), n, TRUE)), x = rnorm(n))
  d$obs <- factor(seq_len(n))
  eta <- 0.2 + 0.5 * d$x + rnorm(24, 0, 0.7)[d$g] + rnorm(nh, 0, 0.5)[d$h]
  d$count <- rpois(n, exp(eta + rnorm(n, 0, 0.3)))
  d$rating <- factor(cut(eta + rlogis(n), c(-Inf, -0.5, 0.5, 1.5, Inf), labels = FALSE),
                     ordered = TRUE)
  d[sample(n), ]
}

test_that("k + k iterations give the files of 2k with several terms, both families", {
  d <- terms_data()
  d <- d[order(d$g), ]
  n <- nrow(d)
  calls <- list(
    poisson = list(fun = mcmc_poisson, args = list(
      y = d$count, cluster = d$g, X = cbind(1, d$x), XRE = cbind(1, d$x),
      terms = list(list(group = d$h, XRE = cbind(1, d$x)), list(group = d$obs, hier_center = TRUE)))),
    cumlogit = list(fun = mcmc_cumlogit, args = list(
      y = as.integer(d$rating) - 1L, cluster = d$g, X = cbind(d$x), XRE = matrix(1, n, 1),
      terms = list(list(group = d$h, XRE = cbind(1, d$x))))))
  for (fam in names(calls)) {
    f <- calls[[fam]]
    whole <- new_dir(); parts <- new_dir()
    set.seed(5); do.call(f$fun, c(f$args, list(niter = 30, nwrite = 10, dir = whole)))
    set.seed(5); a <- do.call(f$fun, c(f$args, list(niter = 10, nwrite = 10, dir = parts)))
    do.call(f$fun, c(f$args, list(niter = 20, nwrite = 10, dir = parts, init = a)))
    expect_identical(file_texts(parts), file_texts(whole), info = fam)
    expect_true(all(c("b_2.sim", "varR_2.sim") %in% names(file_texts(whole))), info = fam)
    if (fam == "poisson") expect_true(all(c("b_3.sim", "betaR_3.sim") %in% list.files(whole)))
  }
})

test_that("the stored log-likelihood is that of every term's effects (plain R)", {
  d <- terms_data()
  fits <- list(
    poisson = suppressWarnings(morvex_glmm(count ~ x + (1 | g) + (1 | h) + (1 | obs), data = d, niter = 40,
                          warmup = 10, seed = 2, dir = new_dir())),
    cumlogit = suppressWarnings(morvex_clmm(rating ~ x + (1 | g) + (1 + x | h), data = d, niter = 40,
                           warmup = 10, seed = 2, dir = new_dir())))
  for (fam in names(fits)) {
    fit <- fits[[fam]]
    ll <- log_lik(fit)
    stored <- read_samples(fit$dir, "loglik", skip = 10)$loglik[, 1]
    expect_close(rowSums(ll), stored, rel = 1e-5, info = fam)
    expect_true(all(c("sd[(Intercept)|g]", "sd[(Intercept)|h]") %in% rownames(fit$table)),
                info = fam)
  }
  expect_true("sd[(Intercept)|obs]" %in% rownames(fits$poisson$table))
  expect_true(all(c("sd[x|h]", "cor[(Intercept),x|h]") %in% rownames(fits$cumlogit$table)))
})

test_that("the formula's further terms are those of the matrix interface", {
  d <- terms_data()
  dir_f <- new_dir(); dir_m <- new_dir()
  suppressWarnings(morvex_glmm(count ~ x + (1 | g) + (1 + x | h), data = d, niter = 20, seed = 11, dir = dir_f))
  s <- d[order(d$g), ]
  local_lecuyer(11)
  mcmc_poisson(s$count, cluster = s$g, X = cbind(1, s$x), XRE = matrix(1, nrow(s), 1),
               terms = list(list(group = s$h, XRE = cbind(1, s$x))), niter = 20, store_b = TRUE,
               dir = dir_m)
  expect_identical(file_texts(dir_f), file_texts(dir_m))
})

test_that("nested terms expand as lme4 expands them; bad designs are refused naming the terms", {
  d <- terms_data()
  d$sub <- factor(sample(1:3, nrow(d), TRUE))
  fit <- suppressWarnings(morvex_glmm(count ~ x + (1 | g / sub), data = d, niter = 10, warmup = 5, seed = 1,
                     dir = new_dir()))
  expect_true(all(c("sd[(Intercept)|sub:g]", "sd[(Intercept)|g]") %in% rownames(fit$table)))
  d$g2 <- factor(paste0("k", d$g))
  expect_error(suppressWarnings(morvex_glmm(count ~ x + (1 | g) + (1 | g2), data = d, niter = 5, dir = new_dir())),
               "\\(1 \\| g\\) and \\(1 \\| g2\\).*group the rows")
  expect_error(suppressWarnings(morvex_glmm(count ~ x + (1 | g) + (0 + x | g), data = d, niter = 5, dir = new_dir())),
               "group the rows")
  d$one <- factor("a")
  expect_error(suppressWarnings(morvex_glmm(count ~ x + (1 | g) + (1 | one), data = d, niter = 5, dir = new_dir())),
               "'one' of the term \\(1 \\| one\\) has 1 level")
  # an observation-level term beside an intercept-only model is a proper model
  fit <- suppressWarnings(morvex_glmm(count ~ 1 + (1 | g) + (1 | obs), data = d, niter = 10, warmup = 5, seed = 1,
                     dir = new_dir()))
  expect_true("sd[(Intercept)|obs]" %in% rownames(fit$table))
  expect_error(mcmc_poisson(d$count, X = matrix(1, nrow(d)), niter = 5, dir = new_dir(),
                            terms = list(list(group = d$h))), "needs random effects of the clusters")
})

test_that("crossed and observation-level terms agree with clmm and glmer", {
  slow_validation()
  skip_if_not_installed("ordinal")
  skip_if_not_installed("lme4")
  wine <- local({ e <- new.env(); utils::data("wine", package = "ordinal", envir = e); e$wine })
  fit <- suppressWarnings(morvex_clmm(rating ~ temp + contact + (1 | judge) + (1 | bottle), data = wine,
                     niter = 6000, warmup = 1000, chains = 4, seed = 7))
  ref <- ordinal::clmm(rating ~ temp + contact + (1 | judge) + (1 | bottle), data = wine)
  tab <- fit$table
  # posterior means against the Laplace estimates: within 1.5 posterior SD
  for (k in c("tempwarm", "contactyes"))
    expect_lt(abs(tab[k, "mean"] - ref$beta[[k]]), 1.5 * tab[k, "sd"])
  gt <- local({ e <- new.env(); utils::data("grouseticks", package = "lme4", envir = e); e$grouseticks })
  gt$obs <- factor(seq_len(nrow(gt)))
  fit <- suppressWarnings(morvex_glmm(TICKS ~ YEAR + (1 | LOCATION) + (1 | obs), data = gt, niter = 4000,
                     warmup = 1000, chains = 4, seed = 7))
  ref <- lme4::glmer(TICKS ~ YEAR + (1 | LOCATION) + (1 | obs), family = poisson, data = gt)
  tab <- fit$table
  for (k in c("YEAR96", "YEAR97"))
    expect_lt(abs(tab[k, "mean"] - lme4::fixef(ref)[[k]]), 1.5 * tab[k, "sd"])
  sds <- sqrt(unlist(lme4::VarCorr(ref)))
  expect_lt(abs(tab["sd[(Intercept)|obs]", "mean"] - sds[["obs"]]), 2 * tab["sd[(Intercept)|obs]", "sd"])
})

test_that("predictions of several terms: own levels, integrated out, or a mix (re.form)", {
  # enough levels of h that its variance, and so the lognormal Monte Carlo
  # error of the integrated predictions, stays moderate
  d <- terms_data(n = 480, nh = 40)
  fit <- suppressWarnings(morvex_glmm(count ~ x + (1 | g) + (1 | h), data = d, niter = 60,
                                      warmup = 20, seed = 4, dir = new_dir()))
  s <- read_samples(fit$dir, skip = 20)
  beta <- s$betaF; b <- s$b; b2 <- s$b_2
  des <- fit$design
  eta_fixed <- cbind(1, d$x) %*% t(beta)
  own <- eta_fixed + t(b[, match(as.character(d$g), levels(des$group))]) +
    t(b2[, match(as.character(d$h), levels(des$re_terms[[1]]$group))])
  expect_close(predict(fit, newdata = d, random = "cluster"), rowMeans(exp(own)), rel = 1e-6)
  expect_close(fitted(fit), rowMeans(exp(own))[order(as.integer(rownames(d)))][
    match(names(fitted(fit)), sort(as.integer(rownames(d))))], rel = 1e-6)
  # integrated out: E exp(u) = exp(var / 2) per draw, within Monte Carlo error
  nd <- data.frame(x = c(-1, 0, 1), g = "new", h = "new")
  set.seed(1)
  many <- replicate(100, predict(fit, newdata = nd))
  v <- s$varR[, 1] + s$varR_2[, 1]
  exact <- rowMeans(exp(cbind(1, nd$x) %*% t(beta) + rep(v / 2, each = 3)))
  mcse <- apply(many, 1, stats::sd) / sqrt(ncol(many))
  expect_true(all(abs(rowMeans(many) - exact) < 4 * mcse))
  # re.form: g at its levels' effects, h integrated out
  nd <- data.frame(x = 0, g = levels(des$group)[1:2], h = "new")
  set.seed(2)
  mix <- replicate(100, predict(fit, newdata = nd, re.form = ~ (1 | g)))
  exact <- rowMeans(exp(t(beta[, 1] + b[, 1:2]) + rep(s$varR_2[, 1] / 2, each = 2)))
  mcse <- apply(mix, 1, stats::sd) / sqrt(ncol(mix))
  expect_true(all(abs(rowMeans(mix) - exact) < 4 * mcse))
  expect_error(predict(fit, newdata = nd, random = "cluster"), "levels of 'h' the fit has not seen")
  ep <- posterior_epred(fit, newdata = d)
  expect_close(ep, t(exp(own)), rel = 1e-6)
  expect_identical(dim(posterior_predict(fit, ndraws = 5)), c(5L, nrow(d)))
  # ranef() and VarCorr() per term
  re <- as.data.frame(ranef(fit))
  expect_identical(unique(re$grpvar), c("g", "h"))
  expect_close(re$condval[re$grpvar == "h"], colMeans(b2), rel = 1e-10)
  vc <- as.data.frame(VarCorr(fit))
  expect_close(vc["sd[(Intercept)|h]", "sdcor"], fit$table["sd[(Intercept)|h]", "mean"], rel = 1e-10)
  expect_output(print(VarCorr(fit)), "h +\\(Intercept\\)")
  expect_error(predict(fit, re.form = ~ (1 | k)), "grouping factor 'k', which the model has not")
})

test_that("update() and resume() continue several terms as one longer run", {
  d <- terms_data()
  dirs <- c(new_dir(), new_dir())
  f <- suppressWarnings(morvex_glmm(count ~ x + (1 | g) + (1 | h), data = d, niter = 20,
                                    warmup = 5, chains = 2, seed = 3, dir = dirs[1]))
  suppressWarnings(update(f, niter = 20))
  suppressWarnings(morvex_glmm(count ~ x + (1 | g) + (1 | h), data = d, niter = 40, warmup = 5,
                               chains = 2, seed = 3, dir = dirs[2]))
  texts <- function(dir) lapply(file.path(dir, c("chain1", "chain2")), file_texts)
  expect_identical(texts(dirs[1]), texts(dirs[2]))
  s <- d[order(d$g), ]
  dir <- new_dir()
  set.seed(8)
  mcmc_poisson(s$count, cluster = s$g, X = cbind(1, s$x), XRE = matrix(1, nrow(s), 1),
               terms = list(list(group = s$h)), niter = 10, dir = dir)
  r <- resume(dir, niter = 10)
  expect_identical(r$iter, 20L)
  expect_identical(nrow(read_samples(dir, "varR_2")$varR_2), 20L)
  expect_identical(dim(r$terms[[1]]$theta_re), c(1L, nlevels(s$h)))
})
