# The summary entries (.Call, observations in blocks, no per-iteration values
# held) against the .C entries that keep every iteration's values: the same
# numbers bit for bit and the same random numbers drawn; the quantile rule
# against plain R on data that make the selection take each of its ways.

# The documented quantile rule in plain R, NaN sorted last.
rule_R <- function(x, probs) {
  n <- length(x)
  s <- sort(x, na.last = TRUE)
  vapply(probs, function(P) {
    if (P == 0) return(s[1])
    if (P == 1) return(s[n])
    g <- floor(P * n + 1e-8)
    if (abs(P * n - g) < 1e-8) { hi <- g; lo <- hi - 1 } else lo <- hi <- floor(P * n)
    hi <- min(hi, n - 1); lo <- min(max(lo, 0), hi)
    if (lo == hi) s[lo + 1] else P * s[lo + 1] + (1 - P) * s[hi + 1]
  }, 0)
}
quantile_C <- function(x, probs) {
  .C(morvex:::C_Quantile, quant = double(length(probs)), as.double(x), 1L, length(x),
     as.double(probs), length(probs), NAOK = TRUE)$quant
}

test_that("the quantile selection equals the plain-R rule: ties, NaN, infinities, sorted data, missed bands", {
  set.seed(21)
  probs <- list(c(0.025, 0.5, 0.975), c(0.1, 0.11, 0.5), c(0, 1), seq(0.05, 0.95, 0.05),
                0.3, c(1e-12, 1 - 1e-10))
  columns <- list(
    normal = function(n) rnorm(n),
    ties = function(n) round(rnorm(n), 1),
    constant = function(n) rep(0.25, n),
    sorted = function(n) sort(rnorm(n)),
    reversed = function(n) sort(rnorm(n), decreasing = TRUE),
    organ_pipe = function(n) c(seq_len(n %/% 2), rev(seq_len(n - n %/% 2))),
    sawtooth = function(n) (seq_len(n) - 1) %% 17,
    two_values = function(n) sample(c(0, 1), n, replace = TRUE),
    nan = function(n) sample(c(rnorm(n - n %/% 10), rep(NaN, n %/% 10))),
    nan_tail = function(n) c(rnorm(n - n %/% 20), rep(NaN, n %/% 20)),
    infinite = function(n) sample(c(rnorm(n - 2 * (n %/% 10)), rep(c(Inf, -Inf), n %/% 10))),
    # Every value the subsample sees (every (n / 128)-th from the first) is
    # far above the rest, so its bounds miss the order statistics.
    missed = function(n) {
      x <- rnorm(n)
      x[seq(1, n, by = n %/% max(1L, min(128L, n %/% 8L)))] <- 100 + runif(1)
      x
    })
  for (n in c(7L, 100L, 511L, 512L, 515L, 2000L, 2001L, 3333L)) for (kind in names(columns)) {
    x <- columns[[kind]](n)
    for (p in probs)
      expect_identical(quantile_C(x, p), rule_R(x, p), info = paste(kind, n, toString(p)))
  }
})

# A weight file of `rows` rows of `k` log-weights.
weight_file <- function(rows, k) {
  f <- tempfile(fileext = ".sim")
  writeLines(vapply(seq_len(rows), function(r) paste(format(rnorm(k), digits = 17), collapse = " "), ""), f)
  f
}

# One prediction case (re_dist by its code 0, 1, 2): the arguments of
# predict_new_clusters() but keep_draws.
prediction_case <- function(model, re_dist, nRE = 1L, with_mean = FALSE, is_var = TRUE,
                            probs = c(0.025, 0.5, 0.975), niter = 520L, n = 611L,
                            ni = NULL, gspline = NULL, extreme = FALSE) {
  C <- if (model == "cumlogit") 3L else 0L
  ni <- if (is.null(ni)) rep(1L, n) else ni
  X <- matrix(rnorm(2 * n), 2)
  XRE <- if (re_dist > 0L) rbind(1, matrix(rnorm((nRE - 1L) * n), nRE - 1L, n)) else matrix(0, 0, n)
  nF <- if (model == "cumlogit") 2L + C else 2L
  # extreme: thresholds far apart, so cells are floored to exactly 0 (ties).
  theta <- if (model == "cumlogit")
    cbind(t(replicate(niter, sort(rnorm(C, 0, if (extreme) 60 else 1), decreasing = TRUE))),
          matrix(rnorm(niter * 2, 0, 0.5), niter))
  else matrix(rnorm(niter * 2, 0, 0.3), niter)
  re_var <- re_mean <- NULL
  if (re_dist == 1L) {
    re_var <- t(replicate(niter, { A <- matrix(rnorm(nRE^2, 0, 0.3), nRE); S <- crossprod(A) + diag(0.2, nRE)
                                   S[lower.tri(S, diag = TRUE)] }))
  }
  if (re_dist == 2L) re_var <- matrix(runif(niter * nRE, 0.5, 1.5), niter)
  if (with_mean) re_mean <- matrix(rnorm(niter * nRE, 0, 0.2), niter)
  list(model = model, C = C, Xt = X, Vt = if (model == "cumlogit") matrix(1, 1, n), XREt = XRE,
       VREt = if (model == "cumlogit") matrix(0, 0, n), offset = if (model == "poisson") rnorm(n, 0, 0.1),
       ni = ni, theta = theta, re_dist = c("none", "normal", "gspline")[re_dist + 1L],
       re_mean = re_mean, re_var = re_var, is_var = is_var, gspline = gspline, probs = probs)
}

test_that("the summary entries equal the .C entries bit for bit, draw the same random numbers and leave the arrays alone", {
  set.seed(8)
  n <- 611L
  # Clusters that straddle blocks: one of 300 observations, then uneven ones.
  big <- c(5L, 300L, rep(c(1L, 7L, 2L), 30))
  big <- c(big, n - sum(big))
  w1 <- weight_file(530L, 3L)
  w2 <- weight_file(540L, 9L)
  ind2 <- tempfile(fileext = ".sim")
  writeLines(rep("5 0 1 2 4 6", 540L), ind2)  # count, then 0-based components
  w2nz <- tempfile(fileext = ".sim")
  writeLines(vapply(1:540, function(r) paste(format(rnorm(5), digits = 17), collapse = " "), ""), w2nz)
  on.exit(unlink(c(w1, w2, ind2, w2nz)))
  g <- function(d, file, skip = 0L, by = 1L, index = NULL)
    list(K = rep(1L, d), knots = rep(list(c(-1, 0, 1.5)), d), sigma = c(0.3, 0.5)[seq_len(d)],
         weight_file = file, index_file = index, only_nonzero = !is.null(index), logw = TRUE,
         skip = skip, by = by)
  cases <- list(
    cumlogit_none = list("cumlogit", 0L),
    cumlogit_none_ties = list("cumlogit", 0L, extreme = TRUE),
    cumlogit_normal_mean = list("cumlogit", 1L, with_mean = TRUE, ni = big),
    cumlogit_normal_prec = list("cumlogit", 1L, nRE = 2L, is_var = FALSE, ni = big,
                                probs = seq(0, 1, 0.1)),
    cumlogit_gspline1 = list("cumlogit", 2L, ni = big, gspline = g(1L, w1, skip = 3L),
                             probs = c(1e-12, 0.3, 1)),
    cumlogit_normal_mean_only = list("cumlogit", 1L, ni = big, probs = numeric(0)),
    poisson_none = list("poisson", 0L, n = 40L, niter = 7L),
    poisson_normal = list("poisson", 1L, nRE = 2L, with_mean = TRUE, ni = big),
    # 20,000 clusters of two random effects: the means take the draws of 26
    # iterations at a time.
    poisson_normal_mean_runs = list("poisson", 1L, nRE = 2L, n = 20000L, niter = 60L,
                                    probs = numeric(0)),
    poisson_gspline2 = list("poisson", 2L, nRE = 2L, ni = big, niter = 530L, gspline = g(2L, w2, by = 1L)),
    poisson_gspline2_nonzero = list("poisson", 2L, nRE = 2L, with_mean = TRUE, ni = big, niter = 270L,
                                    gspline = g(2L, w2nz, skip = 0L, by = 2L, index = ind2)))
  for (nm in names(cases)) {
    a <- do.call(prediction_case, cases[[nm]])
    run <- function(keep, threads) {
      set.seed(77)
      r <- do.call(morvex:::predict_new_clusters, c(a, list(keep_draws = keep, threads = threads)))
      r$seed <- .Random.seed
      r
    }
    ref <- run(TRUE, 1L)
    for (threads in c(1L, 3L)) {
      got <- run(FALSE, threads)
      expect_identical(got$summary, ref$summary, info = paste(nm, threads))
      expect_identical(got$seed, ref$seed, info = nm)
    }
    # And both are the documented rule applied to the draws.
    for (k in seq_along(a$probs)) {
      q <- apply(ref$draws, 2, rule_R, probs = a$probs[k])
      expect_identical(ref$summary[[3L + (a$model == "cumlogit") + k - 1L]], q, info = paste(nm, k))
    }
    expect_equal(ref$summary$mean, colMeans(ref$draws), tolerance = 1e-14, info = nm)
  }
})

# The .Call arguments of a small Poisson prediction with normal random effects.
call_args <- function() {
  list(quantProb = c(0.1, 0.9), nquant = 2L, n = 4L, N = 2L, ni = c(1L, 3L), offset = double(4),
       X = c(1, 2, 3, 4) / 4, p = 1L, XRE = rep(1, 4), pRE = 1L, REdist = 1L, withREmean = 0L,
       G_dim = 0L, Gparams = 0, betaSample = c(0.1, 0.2, 0.3), REmeanSample = 0,
       REvarSample = c(0.5, 1, 2), isVar = 1L, niter = 3L, wPath = "", indPath = "", skip = 0L,
       by = 1L, logw = 0L, onlyNonZero = 0L, nwrite = 3L)
}
call_predict <- function(args, threads = 1L) {
  out <- NULL
  utils::capture.output(out <- .Call(morvex:::C_morvex_predict_poisson, args, threads))
  out
}
last_error <- function() .Call(morvex:::C_morvex_last_error)

test_that("the summary entry leaves its arguments unchanged and refuses bad ones with a message", {
  args <- call_args()
  keep <- unserialize(serialize(args, NULL))
  set.seed(1)
  r <- call_predict(args)
  expect_true(is.matrix(r))
  expect_equal(dim(r), c(4L, 3L))
  expect_identical(args, keep)  # the variance rows are factorised in a copy

  cases <- list(
    list(list(X = as.integer(1:4)), "Error in predict: argument X must be double\n\n"),
    list(list(X = c(1, 2)), "Error in predict: argument X has 2 values, needs 4\n\n"),
    list(list(REvarSample = c(1, 2)), "Error in predict: argument REvarSample has 2 values, needs 3\n\n"),
    list(list(ni = 4L, N = 2L), "Error in predict: argument ni has 1 values, needs 2\n\n"),
    list(list(wPath = NA_character_), "Error in predict: argument wPath must be one string\n\n"),
    list(list(niter = integer(0)), "Error in predict: argument niter must be integer\n\n"),
    list(list(offset = NULL), "Error in predict: argument offset is missing\n\n"),
    list(list(niter = 0L), "File predict_poisson: niter must be positive\n\n"),
    list(list(quantProb = c(0.5, 2)), "Error in Quantile2: Quantile(). prob must lie between 0 and 1\n\n"))
  for (case in cases) {
    bad <- utils::modifyList(args, case[[1]])
    if ("offset" %in% names(case[[1]])) bad$offset <- NULL
    seed <- .Random.seed
    r <- NULL
    utils::capture.output(r <- .Call(morvex:::C_morvex_predict_poisson, bad, 1L), type = "message")
    expect_identical(r, 1L, info = case[[2]])
    expect_identical(last_error(), case[[2]])
    expect_identical(.Random.seed, seed, info = case[[2]])
  }
  expect_identical(call_predict(unname(args)), 1L)
  expect_identical(last_error(), "Error in predict: the argument list must be named\n\n")
  expect_identical(call_predict(1), 1L)
  expect_identical(last_error(), "Error in predict: the arguments must come as a list\n\n")
})
