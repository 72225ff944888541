# Logit-specific random effects written as a random-effect term in 'nominal':
# the files equal those of the matrix interface with VRE for the same stream,
# the summary names each logit's moments, and what the model cannot hold is
# refused before anything is written.

nominal_re_data <- function() {
  d <- cumlogit_example[cumlogit_example$cluster <= 10, ]
  d$y <- factor(d$y, ordered = TRUE)
  set.seed(2)
  d[sample(nrow(d)), ]
}

# The matrix call of chain 1 of a formula fit with `seed`, into `dir`.
matrix_run <- function(seed, dir, ...) {
  old <- RNGkind()
  on.exit(RNGkind(old[1L], old[2L], old[3L]))
  set.seed(seed, kind = "L'Ecuyer-CMRG")
  mcmc_cumlogit(..., niter = 20, store_b = TRUE, dir = dir)
}

test_that("a random-effect term in nominal writes the files of mcmc_cumlogit(VRE = )", {
  d <- nominal_re_data()
  s <- d[order(d$cluster), ]
  cases <- list(
    list(formula = y ~ x1 + x2, nominal = ~ (1 | cluster),
         XRE = NULL, VRE = cbind(rep(1, nrow(s))), V = NULL),
    list(formula = y ~ x1 + (0 + x2 | cluster), nominal = ~ x2 + (1 | cluster),
         XRE = cbind(s$x2), VRE = cbind(rep(1, nrow(s))), V = cbind(1, s$x2)))
  for (cs in cases) {
    dir_f <- new_dir()
    fit <- suppressWarnings(morvex_clmm(cs$formula, nominal = cs$nominal, data = d, niter = 20,
                                        seed = 9, dir = dir_f))
    X <- if (is.null(cs$V)) cbind(s$x1, s$x2) else cbind(s$x1)
    dir_m <- new_dir()
    suppressWarnings(matrix_run(9, dir_m, s$y, cluster = s$cluster, X = X, V = cs$V,
                                         XRE = cs$XRE, VRE = cs$VRE))
    expect_identical(file_texts(dir_f), file_texts(dir_m))
    expect_true(all(c("b.sim", "varR.sim") %in% names(file_texts(dir_f))))
  }
  # the last case: logit-specific random intercepts and a common random slope,
  # named as the thresholds in the summary, VarCorr() and ranef()
  terms <- c(sprintf('(Intercept)[y>"%d"]', 0:2), "x2")
  expect_identical(grep("^(sd|cor)", rownames(fit$table), value = TRUE)[c(1:4, 5, 8)],
                   c(sprintf("sd[%s|cluster]", terms),
                     sprintf("cor[%s,%s|cluster]", terms[c(1, 2)], terms[c(2, 3)])))
  vc <- as.data.frame(VarCorr(fit))
  expect_identical(vc$var1[1:4], terms)
  expect_identical(rownames(vc), grep("^(sd|cor)", rownames(fit$table), value = TRUE))
  re <- as.data.frame(ranef(fit))
  expect_identical(levels(re$term), terms)
  expect_equal(nrow(re), 4 * 10)
  # a fit saved with the names by codes is restored with the labels
  old <- fit
  rownames(old$table) <- gsub('y>"([0-9])"', "Y>\\1", rownames(fit$table))
  expect_true("sd[(Intercept)[Y>0]|cluster]" %in% rownames(old$table))
  saveRDS(old, file.path(dir_f, "morvex-fit.rds"))
  expect_identical(rownames(read_fit(dir_f)$table), rownames(fit$table))
  expect_equal(nrow(predict(fit, newdata = d[1:3, ])), 3L)
})

test_that("random-effect terms in nominal that the model cannot hold are refused, writing nothing", {
  d <- nominal_re_data()
  cases <- list(
    list(f = y ~ x1 + (1 | cluster), nom = ~ (1 | x3), args = list(),
         msg = "'nominal' has the random-effect term \\(1 \\| x3\\), grouped by 'x3', but the term \\(1 \\| cluster\\) of 'formula' is grouped by 'cluster'"),
    list(f = y ~ x1 + (1 | cluster), nom = ~ (1 | cluster), args = list(),
         msg = "random-effects design \\(nominal, formula\\) is rank-deficient.*\\(0 \\+ x \\| g\\) in 'formula' with \\(1 \\| g\\) in 'nominal'"),
    list(f = y ~ x1, nom = ~ (1 | cluster) + (0 + x2 | cluster), args = list(),
         msg = "'nominal' has 2 random-effect terms"),
    list(f = y ~ x1, nom = ~ (1 || cluster), args = list(), msg = "'nominal' uses '\\|\\|'"),
    list(f = y ~ x1, nom = ~ x2 + 1 | cluster, args = list(),
         msg = "'nominal' has a '\\|' outside parentheses: .*e.g. ~x2 \\+ \\(1 \\| cluster\\)$"),
    list(f = y ~ x1, nom = ~ (1 | cluster), args = list(re = "gspline"),
         msg = "'nominal' holds a random-effect term, which gives every logit its own random effects: 3 per cluster"),
    list(f = y ~ x1, nom = ~ (1 | cluster), args = list(re = "none"), msg = "'re' is \"none\""))
  d$x3 <- rep(1:2, length.out = nrow(d))
  for (cs in cases) {
    out <- file.path(withr::local_tempdir(), "fit")
    expect_error(do.call(morvex_clmm, c(list(cs$f, nominal = cs$nom, data = d, niter = 5, dir = out),
                                        cs$args)), cs$msg)
    expect_false(dir.exists(out))
  }
  # G-spline logit-specific random effects with two logits need their own mean
  d2 <- d
  d2$y <- factor(pmin(as.integer(as.character(d$y)), 2L), ordered = TRUE)
  expect_error(morvex_clmm(y ~ x1, nominal = ~ (1 | cluster), re = "gspline", data = d2, niter = 5),
               "'nominal' holds a random-effect term, whose logit-specific random effects need hier_center = TRUE")
  expect_error(morvex_clm(y ~ x1, nominal = ~ (1 | cluster), data = d),
               "'nominal' holds a random-effect term: the maximum-likelihood fits have none")
})
