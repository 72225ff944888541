# One rule for the categories of an ordinal response, in the formula and the
# matrix interfaces alike: the levels of a factor response are the
# categories; an empty lowest or highest one is refused, an empty middle one
# is kept (its thresholds come together) with one message by the MCMC fits
# and refused by the maximum-likelihood fits.

cat_data <- function() {
  d <- cumlogit_example[cumlogit_example$cluster <= 10, ]
  lev <- c("a", "b", "c", "d", "e")
  # codes 0, 1, 3, 4 observed: level "c" is empty
  d$mid <- factor(lev[c(1, 2, 4, 5)][d$y + 1L], levels = lev, ordered = TRUE)
  d$top <- factor(lev[d$y + 1L], levels = lev, ordered = TRUE)        # "e" empty
  d$low <- factor(lev[d$y + 2L], levels = lev, ordered = TRUE)        # "a" empty
  d
}

count_notes <- function(expr) {
  n <- 0L
  value <- withCallingHandlers(expr, morvex_empty_category = function(m) {
    n <<- n + 1L
    invokeRestart("muffleMessage")
  })
  list(value = value, notes = n)
}

test_that("an empty lowest or highest level is refused by the formula and the matrix interface", {
  d <- cat_data()
  s <- d[order(d$cluster), ]
  cases <- list(list("top", "'top' has no observation at level 'e' \\(the highest level\\)"),
                list("low", "'low' has no observation at level 'a' \\(the lowest level\\)"))
  for (cs in cases) {
    f <- stats::reformulate(c("x1", "(1 | cluster)"), cs[[1]])
    dir <- tempfile("mvx")
    expect_error(morvex_clmm(f, data = d, niter = 5, dir = dir), cs[[2]], info = cs[[1]])
    expect_false(dir.exists(dir))
    expect_error(morvex_clm(stats::reformulate("x1", cs[[1]]), data = d), cs[[2]])
    y <- s[[cs[[1]]]]
    expect_error(mcmc_cumlogit(y, cluster = s$cluster, X = cbind(x1 = s$x1), XRE = cbind(1, s$x1 * 0 + 1),
                               niter = 5, dir = new_dir()), sub("'top'|'low'", "'y'", cs[[2]]))
  }
})

test_that("an empty middle level is kept with one message, the same chain in both interfaces", {
  d <- cat_data()
  dir_f <- new_dir()
  r <- count_notes(suppressWarnings(morvex_clmm(mid ~ x1 + (1 | cluster), data = d, niter = 20,
                                                 chains = 2, seed = 8, dir = dir_f)))
  expect_identical(r$notes, 1L)
  expect_identical(r$value$design$categories, c("a", "b", "c", "d", "e"))
  expect_identical(names(coef(r$value))[1:4], sprintf("(Intercept)[mid>\"%s\"]", c("a", "b", "c", "d")))
  # the matrix interface: the same files from the same stream, and the same message
  s <- d[order(d$cluster), ]
  dir_m <- new_dir()
  old <- RNGkind()
  withr::defer(RNGkind(old[1L], old[2L], old[3L]))
  set.seed(8, kind = "L'Ecuyer-CMRG")
  m <- count_notes(mcmc_cumlogit(s$mid, cluster = s$cluster, X = cbind(x1 = s$x1),
                                 XRE = cbind("(Intercept)" = rep(1, nrow(s))), niter = 20,
                                 store_b = TRUE, dir = dir_m))
  expect_identical(m$notes, 1L)
  expect_identical(file_texts(dir_m), file_texts(file.path(dir_f, "chain1")))
  # the message names the level and says how to leave it out; a continuation is quiet
  msg <- tryCatch(mcmc_cumlogit(s$mid, cluster = s$cluster, X = cbind(x1 = s$x1),
                                XRE = cbind(rep(1, nrow(s))), niter = 2, dir = new_dir()),
                  morvex_empty_category = conditionMessage)
  expect_match(msg, "'y' has no observation at level 'c': the empty category is kept .*droplevels\\(\\)")
  expect_identical(count_notes(mcmc_cumlogit(s$mid, cluster = s$cluster, X = cbind(x1 = s$x1),
                                             XRE = cbind("(Intercept)" = rep(1, nrow(s))),
                                             init = m$value, niter = 5, store_b = TRUE,
                                             dir = dir_m))$notes, 0L)
  # the thresholds of the empty category come together
  th <- colMeans(read_samples(dir_m)$betaF)[2:3]
  expect_lt(abs(th[[1]] - th[[2]]), 0.2)
})

test_that("maximum-likelihood fits refuse an empty middle category, which has no finite estimate", {
  d <- cat_data()
  expect_error(fit_cumlogit(c(0L, 2L, 2L, 0L, 3L, 3L)),
               "'y' has no observation in category 1: a maximum-likelihood fit has no finite estimate.*recode")
  expect_error(morvex_clm(mid ~ x1, data = d),
               "'mid' has no observation at level 'c': a maximum-likelihood fit .*droplevels\\(\\)")
  expect_length(coef(morvex_clm(droplevels(mid) ~ x1, data = d)), 4L)
})
