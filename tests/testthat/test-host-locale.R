# Sample files are written and read in the C number format ('.' as decimal
# point) whatever the session's LC_NUMERIC: a run under a locale with a
# decimal comma writes the bytes a run in the C locale writes, and reading
# (threads included) gives the same numbers.

# A locale with a decimal comma: an installed one, or one built with localedef
# from the system's locale sources into this session's temporary directory
# (found through LOCPATH). NULL when none can be had.
comma_locale <- local({
  made <- NULL
  tried <- FALSE
  function() {
    if (tried) return(made)
    tried <<- TRUE
    numeric_comma <- function(name) {
      old <- Sys.getlocale("LC_NUMERIC")
      on.exit(suppressWarnings(Sys.setlocale("LC_NUMERIC", old)))
      nzchar(suppressWarnings(Sys.setlocale("LC_NUMERIC", name))) &&
        identical(Sys.localeconv()[["decimal_point"]], ",")
    }
    for (name in c("de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"))
      if (numeric_comma(name)) return(made <<- list(name = name, locpath = NA_character_))
    localedef <- Sys.which("localedef")
    if (!nzchar(localedef) || !file.exists("/usr/share/i18n/locales/de_DE")) return(NULL)
    dir <- file.path(tempdir(), "locales")
    dir.create(dir, showWarnings = FALSE)
    # (the tool, not the sanitizers a test run may preload into this process)
    withr::with_envvar(c(LD_PRELOAD = NA), system2(
      localedef, c("-i", "de_DE", "-f", "UTF-8", shQuote(file.path(dir, "de_DE.UTF-8"))),
      stdout = FALSE, stderr = FALSE))
    old <- Sys.getenv("LOCPATH", unset = NA)
    Sys.setenv(LOCPATH = dir)
    ok <- numeric_comma("de_DE.UTF-8")
    if (is.na(old)) Sys.unsetenv("LOCPATH") else Sys.setenv(LOCPATH = old)
    if (ok) made <<- list(name = "de_DE.UTF-8", locpath = dir)
    made
  }
})

# expr evaluated with LC_NUMERIC set to the comma locale (the test is skipped
# where there is none). LOCPATH is set only while the locale is loaded: with
# LOCPATH set, glibc's newlocale() leaks the search path it builds (the leak
# check of make test-asan would report it for every call of the library).
with_comma <- function(expr) {
  loc <- comma_locale()
  if (is.null(loc))
    skip(paste("no locale with a decimal comma: none installed, and none could be built with",
               "localedef from /usr/share/i18n/locales/de_DE (Debian package 'locales')"))
  before <- Sys.getlocale("LC_NUMERIC")
  on.exit(suppressWarnings(Sys.setlocale("LC_NUMERIC", before)), add = TRUE)
  withr::with_envvar(c(LOCPATH = loc$locpath),
                     suppressWarnings(Sys.setlocale("LC_NUMERIC", loc$name)))
  stopifnot(identical(Sys.localeconv()[["decimal_point"]], ","))
  expr
}

test_that("a run under a decimal-comma locale writes the files of a run in the C locale", {
  gs <- cumlogit_bimodal[cumlogit_bimodal$cluster <= 15, ]
  po <- poisson_example[poisson_example$cluster <= 10, ]
  cases <- list(
    list(what = "Poisson, normal random intercepts", run = function(dir)
      mcmc_poisson(po$y, offset = log(po$t), cluster = po$cluster, X = cbind(1, po$x1),
                   XRE = matrix(1, nrow(po), 1), niter = 6, nwrite = 3, store_b = TRUE,
                   store_ecount = TRUE, dir = dir)),
    # the bivariate G-spline formats its rows itself
    list(what = "cumulative logit, bivariate G-spline", run = function(dir)
      mcmc_cumlogit(gs$y, cluster = gs$cluster, X = cbind(x1 = gs$x1, x2 = gs$x2),
                    XRE = cbind(1, x1 = gs$x1), re_dist = "gspline",
                    gspline = list(K = c(3L, 2L), delta = c(0.8, 1), order = 2L),
                    niter = 6, nwrite = 3, dir = dir)))
  for (cs in cases) {
    plain <- new_dir(); comma <- new_dir()
    set.seed(8)
    cs$run(plain)
    set.seed(8)
    with_comma(cs$run(comma))
    expect_identical(file_texts(comma), file_texts(plain), info = cs$what)
    expect_identical(with_comma(read_samples(comma)), read_samples(plain), info = cs$what)
    # A continuation and a prediction (it reads the weight files) alike; the
    # quantile columns are named as R's quantile() names them in the locale.
    both <- lapply(list(list(plain, identity), list(comma, with_comma)), function(a) a[[2]]({
      set.seed(9)
      fit <- resume(a[[1]], niter = 3)
      pred <- if (fit$model == "cumlogit")
        predict(fit, X = cbind(x1 = c(0, 0.5, 1), x2 = c(-1, 0, 1)), V = matrix(1, 3, 1),
                XRE = cbind(1, x1 = c(0, 0.5, 1)))
      list(files = file_texts(a[[1]]), pred = unname(as.list(pred)))
    }))
    expect_identical(both[[2]], both[[1]], info = cs$what)
  }
})

test_that("read_samples() under a decimal-comma locale reads every number as in the C locale", {
  dir <- new_dir()
  # Values the quick scanner leaves to the full parser (long mantissas, large
  # exponents), in a file of a few megabytes that two threads share.
  vals <- c(1.234567890123456789e-30, -9.87654321012345678901e+200, 0.5, 2.718281828459045e-300)
  text <- c("1.234567890123456789e-30", "-9.87654321012345678901e+200", "0.5",
            "2.718281828459045e-300")
  rows <- 60000L
  writeLines(rep(paste(text, collapse = "   "), rows), file.path(dir, "betaF.sim"))
  expect_gt(file.size(file.path(dir, "betaF.sim")), 4e6)
  writeLines(c("0.5", "0,5"), file.path(dir, "loglik.sim"))
  plain <- read_samples(dir, "betaF", threads = 2L)$betaF
  with_comma({
    comma <- read_samples(dir, "betaF", threads = 2L)$betaF
    expect_error(read_samples(dir, "loglik"), "value 1 of row 2 of .* is not a number: '0,5'")
    # the session's locale is back after a call, also after a failed one
    expect_identical(sprintf("%.1f", 0.5), "0,5")
  })
  expect_identical(comma, plain)
  expect_identical(unname(comma[c(1, rows), ]), rbind(vals, vals, deparse.level = 0))
})
