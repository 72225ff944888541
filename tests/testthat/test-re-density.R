# The random-effect density of formula fits: bands pooled over chains, the
# normal density of normal fits and beside a G-spline one, and convergence
# checks of G-spline fits on the parameters the data identify.

rd_cl <- function() cumlogit_bimodal[cumlogit_bimodal$cluster <= 15, ]
rd_po <- function() poisson_example[poisson_example$cluster <= 15, ]

# A G-spline fit, quietly, its convergence warning kept in attribute
# "convergence".
rd_gspline <- function(formula = factor(y) ~ x1 + x2 + (1 | cluster), niter = 20, warmup = 6,
                       chains = 2, data = rd_cl(), fun = morvex_clmm, ...) {
  warned <- NULL
  fit <- withCallingHandlers(
    fun(formula, data = data, re = "gspline", gspline = list(K = 6L, delta = 0.6),
        niter = niter, warmup = warmup, chains = chains, seed = 21,
        dir = new_dir(parent.frame()), ...),
    warning = function(w) {
      if (inherits(w, "morvex_convergence")) warned <<- w
      invokeRestart("muffleWarning")
    })
  structure(fit, convergence = warned)
}
rd_normal <- function(formula = factor(y) ~ x1 + x2 + (1 | cluster), niter = 20, warmup = 6,
                      fun = morvex_clmm, data = rd_cl(), ...) {
  suppressWarnings(fun(formula, data = data, niter = niter, warmup = warmup, chains = 2,
                       seed = 4, dir = new_dir(parent.frame()), ...))
}

# 2 chains of 14 draws: 28 pooled, so that 28 p is no whole number for these
# p and the library's rule is R's type 1 (the ceiling(28 p)-th value).
rd_probs <- c(0.1, 0.55, 0.9)
type1 <- function(D) t(apply(D, 2L, stats::quantile, probs = rd_probs, type = 1, names = FALSE))

# Every used iteration's G-spline density on `grid` from chain k's files, in
# plain R: the mixture of the log-weights' normal components at the scale
# and the centring location of the iteration.
rd_mixtures <- function(fit, k, grid) {
  s <- read_samples(fit$dirs[k], c("logweight", "varR", "gmoment"), skip = fit$warmup)
  kn <- fit$chains[[k]]$gspline$knots[[1L]]
  sig <- fit$chains[[k]]$gspline$sigma
  t(vapply(seq_len(nrow(s$varR)), function(r) {
    w <- exp(s$logweight[r, ]) / sum(exp(s$logweight[r, ]))
    d <- sqrt(s$varR[r, 1L])
    mu <- -d * s$gmoment[r, "gmean"]
    vapply(grid, function(x) sum(w * dnorm(x, mu + d * kn, d * sig)), 0)
  }, grid))
}

test_that("the G-spline band is that of the iterations of all chains pooled", {
  fit <- rd_gspline()
  grid <- seq(-4, 4, by = 0.5)
  for (chain in list(NULL, 2L)) {
    dens <- re_density(fit, chain = chain, grid = grid, probs = rd_probs)
    used <- if (is.null(chain)) 1:2 else chain
    D <- do.call(rbind, lapply(used, rd_mixtures, fit = fit, grid = grid))
    info <- paste("chain", deparse(chain))
    expect_s3_class(dens, c("morvex_re_density", "data.frame"))
    expect_identical(names(dens), c("term", "re", "x", "mean", "10%", "55%", "90%"))
    expect_identical(unique(dens$term), "(Intercept)")
    expect_identical(unique(dens$re), "gspline")
    expect_equal(dens$x, grid)
    expect_close(dens$mean, colMeans(D), rel = 1e-6, abs = 1e-12, info = info)
    expect_close(as.matrix(dens[c("10%", "55%", "90%")]), type1(D), rel = 1e-6, abs = 1e-12,
                 info = info)
    expect_equal(attr(dens, "niter"), c(gspline = nrow(D)), info = info)
    expect_identical(attr(dens, "group"), "cluster")
  }
  # The pooled band is no single chain's.
  expect_false(isTRUE(all.equal(re_density(fit)[["97.5%"]], re_density(fit, chain = 1)[["97.5%"]])))
})

test_that("a bivariate G-spline pools the joint and marginal bands over chains", {
  fit <- rd_gspline(factor(y) ~ x1 + x2 + (1 + x1 | cluster))
  grid <- list(seq(-3, 3, by = 1), seq(-2, 2, by = 1))
  dens <- re_density(fit, grid = grid, probs = rd_probs)
  expect_s3_class(dens, "morvex_gspline_density")
  each <- lapply(1:2, function(k)
    gspline_re_density(fit$chains[[k]], grid = grid, skip = fit$warmup, probs = numeric(0),
                       draws = TRUE))
  # every iteration's density, whose mean is the chain's
  expect_equal(colMeans(each[[1L]]$margins[[2L]]$draws), each[[1L]]$margins[[2L]]$mean)
  joint <- do.call(rbind, lapply(each, function(e) t(matrix(e$joint$draws, 35L))))
  expect_equal(as.vector(dens$joint$mean), colMeans(joint))
  expect_equal(matrix(dens$joint$quantiles, 35L), unname(type1(joint)))
  for (m in 1:2) {
    D <- do.call(rbind, lapply(each, function(e) e$margins[[m]]$draws))
    expect_equal(dens$margins[[m]]$quantiles, `colnames<-`(type1(D), c("10%", "55%", "90%")))
  }
  expect_identical(dens$labels, c("(Intercept) | cluster", "x1 | cluster"))
  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  expect_silent(plot(dens))
})

test_that("normal random effects give the normal density of the draws of their mean and sd", {
  # (mean draws with hier_center; two random effects; one, beside a G-spline fit)
  cases <- list(
    list(fit = rd_normal(y ~ x1 + (1 | cluster), fun = morvex_glmm, data = rd_po(),
                         hier_center = TRUE), center = FALSE),
    list(fit = rd_normal(y ~ x1 + (1 + x1 | cluster), fun = morvex_glmm, data = rd_po()),
         center = TRUE))
  grid <- seq(-2, 2, by = 0.25)
  for (cs in cases) {
    fit <- cs$fit
    dens <- re_density(fit, grid = grid, center = cs$center, probs = rd_probs)
    s <- lapply(fit$dirs, read_samples, c(if (!cs$center) "betaR", "varR"), skip = fit$warmup)
    terms <- colnames(fit$design$XRE)
    expect_identical(unique(dens$term), terms)
    expect_identical(unique(dens$re), "normal")
    for (j in seq_along(terms)) {
      mu <- if (cs$center) 0 else unlist(lapply(s, function(x) x$betaR[, j]))
      v <- sprintf("var[%s,%s]", terms[j], terms[j])
      sd <- sqrt(unlist(lapply(s, function(x) x$varR[, v])))
      D <- t(vapply(seq_along(sd), function(r) dnorm(grid, rep_len(mu, length(sd))[r], sd[r]),
                    grid))
      rows <- dens$term == terms[j]
      info <- paste(terms[j], cs$center)
      expect_close(dens$mean[rows], colMeans(D), rel = 1e-12, info = info)
      expect_close(as.matrix(dens[rows, c("10%", "55%", "90%")]), type1(D), rel = 1e-12,
                   info = info)
    }
    expect_equal(attr(dens, "niter"), c(normal = 28))
  }
  # Beside the G-spline fit of the same model: the normal fit's density on
  # the G-spline's grid.
  gs <- rd_gspline()
  nf <- rd_normal()
  both <- re_density(gs, normal = nf, probs = rd_probs)
  g <- both[both$re == "gspline", ]
  n <- both[both$re == "normal", ]
  alone <- re_density(nf, grid = g$x, probs = rd_probs)
  expect_equal(n$x, g$x)
  expect_equal(unclass(n[c("mean", "10%", "90%")]), unclass(alone[c("mean", "10%", "90%")]),
               ignore_attr = TRUE)
  expect_equal(g$mean, re_density(gs, probs = rd_probs)$mean)
  expect_equal(attr(both, "niter"), c(gspline = 28, normal = 28))
  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  expect_silent(plot(both))
  expect_silent(plot(re_density(cases[[2L]]$fit)))
})

test_that("re_density() refuses what it cannot draw, naming the argument", {
  gs <- rd_gspline()
  nf <- rd_normal()
  slope <- rd_normal(factor(y) ~ x1 + x2 + (1 + x1 | cluster))
  none <- suppressWarnings(morvex_clmm(factor(y) ~ x1 + x2, data = rd_cl(), niter = 4,
                                       dir = new_dir()))
  cases <- list(
    list(call = quote(re_density(none)), msg = "'object' has no random effects"),
    list(call = quote(re_density(gs, chain = 3)), msg = "'chain' must be at most 2"),
    list(call = quote(re_density(gs, normal = gs)), msg = "'normal' must be a fit .* re = \"normal\""),
    list(call = quote(re_density(gs, normal = slope)), msg = "'normal' must have the random effect"),
    list(call = quote(re_density(nf, normal = nf)), msg = "'normal' adds a normal fit's density"),
    list(call = quote(re_density(nf, grid = list(1, 2))), msg = "'grid' must be a vector or a list of 1"),
    list(call = quote(re_density(nf, probs = 2)), msg = "'probs' must lie in \\[0, 1\\]"))
  for (cs in cases) expect_error(eval(cs$call), cs$msg, info = cs$msg)
})

test_that("the convergence warning of a G-spline fit names no parameter the mixture confounds", {
  cases <- list(
    list(args = list(), raw = c("(Intercept)[y>\"0\"]", "(Intercept)[y>\"1\"]",
                                "(Intercept)[y>\"2\"]", "scale[(Intercept)|cluster]")),
    list(args = list(formula = y ~ x1 + (1 + x1 | cluster), fun = morvex_glmm, data = rd_po()),
         raw = c("(Intercept)", "x1", "scale[(Intercept)|cluster]", "scale[x1|cluster]")))
  for (cs in cases) {
    fit <- do.call(rd_gspline, c(cs$args, list(niter = 8, warmup = 2)))
    warned <- attr(fit, "convergence")
    tab <- fit$table
    # the run is too short for any parameter, these included
    expect_true(all(tab[cs$raw, "ess_bulk"] < 400))
    expect_true(all(paste0("adj:", setdiff(cs$raw, grep("^scale", cs$raw, value = TRUE))) %in%
                      rownames(tab)))
    kept <- setdiff(rownames(tab), cs$raw)
    expect_s3_class(warned, "morvex_convergence")
    expect_setequal(warned$ess_bulk, kept[tab[kept, "ess_bulk"] < 400])
    expect_setequal(warned$rhat, kept[!is.na(tab[kept, "rhat"]) & tab[kept, "rhat"] > 1.01])
    expect_false(any(cs$raw %in% c(warned$rhat, warned$ess_bulk)))
    # still in the table and the draws, and named in the header
    expect_true(all(cs$raw %in% rownames(tab)))
    expect_output(print(fit), paste0("not identified apart from the G-spline mixture.*",
                                     "left out of the convergence checks: ",
                                     gsub("([][().|])", "\\\\\\1", paste(cs$raw, collapse = ", "))))
  }
  expect_false(any(grepl("not identified", capture.output(print(rd_normal())))))
})
