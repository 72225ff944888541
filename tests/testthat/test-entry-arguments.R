# Every registered entry, called through .C as R calls it, refuses each size,
# code and response it would index with out of range: with its flag and
# message, before anything is built, with no sample file created, the caller's
# in/out arrays handed back as they were and R's random-number state unchanged.

BIG <- 1073741824L     # 2^30
P29 <- 536870912L     # 2^29
INT_MAX <- .Machine$integer.max

# "<what> = <value> exceeds the largest int, 2147483647 (<args>)"
too_big <- function(what, value, args)
  sprintf("%s = %.0f exceeds the largest int, 2147483647 (%s)", what, value, args)

# A fresh output directory, removed when the calling test ends.
local_out_dir <- function(env = parent.frame()) {
  d <- tempfile("mvx-args")
  dir.create(d)
  withr::defer(unlink(d, recursive = TRUE), envir = env)
  d
}

# Valid arguments of each entry: a small model, or small arrays. A case
# overrides some of them.
base_args <- list(
  mcmc_cumlogit = function(dir) list(
    dirP = dir, y = c(0L, 2L, 1L, 1L), C = 2L, n = 4L, N = 2L, ni = c(2L, 2L),
    X = c(0.5, -1, 0.25, 1), V = rep(1, 4), p = 1L, q = 1L,
    ThetaF = c(0.5, -0.5, 0.2), priorTheta = c(0, 0, 0, 0.01, 0.01, 0.01),
    XRE = rep(1, 4), VRE = double(0), pRE = 1L, qRE = 0L,
    pRE4C = 0L, qRE4C = 0L, interceptIndP = integer(2), interceptIndQ = integer(4),
    ThetaRE = c(0.1, -0.1), REdist = 1L, hierCenter = 0L, REMeanInvVar = c(0, 1),
    mean_ivarPrior = c(0L, 2L), REMeanPrior = double(2), REInvVarPrior = c(10, 0),
    lambdaA = 0, dimPar = 0L, typePar = 0L, sigmaKnots = 0, lambdaPriorPar = 0,
    identPar = 0L, auxPar = 0, alloc = integer(2), iter = 0L, nsimul = c(2L, 1L, 1L),
    store = integer(4), writeAll = 1L, prec = 6L, err = 0L),
  mcmc_poisson = function(dir) list(
    dirP = dir, y = c(1L, 0L, 3L, 2L), offset = double(4), n = 4L, N = 2L, ni = c(2L, 2L),
    X = c(1, 0.5, 1, -0.5, 1, 1, 1, 0), p = 2L, ThetaF = c(0.1, 0.2),
    priorTheta = c(0, 0, 0.01, 0.01), XRE = rep(1, 4), pRE = 1L, ThetaRE = c(0.1, -0.1),
    REdist = 1L, hierCenter = 0L, REMeanInvVar = c(0, 1), mean_ivarPrior = c(0L, 2L),
    REMeanPrior = double(2), REInvVarPrior = 10, lambdaA = 0, dimPar = 0L, typePar = 0L,
    sigmaKnots = 0, lambdaPriorPar = 0, identPar = 0L, auxPar = 0, alloc = integer(2),
    iter = 0L, nsimul = c(2L, 1L, 1L), store = integer(4), writeAll = 1L, prec = 6L,
    err = 0L),
  fit_cumlogit = function(dir) list(
    theta = c(0.5, -0.5, 0.2), loglik = -1, score = rep(-2, 3), invInfoNR = rep(-3, 9),
    invInfoFS = rep(-4, 9), y = c(0L, 2L, 1L, 1L), X = c(0.5, -1, 0.25, 1), V = rep(1, 4),
    C = 2L, p = 1L, q = 1L, n = 4L, niter = 10L, epsilon = 1e-8, trace = 0L, err = 0L),
  fit_poisson = function(dir) list(
    theta = c(0.1, 0.2), eta = rep(-1, 4), mu = rep(-2, 4), loglik = -3, score = rep(-4, 2),
    invInfo = rep(-5, 3), y = c(1L, 0L, 3L, 2L), offset = double(4),
    X = c(1, 0.5, 1, -0.5, 1, 1, 1, 0), p = 2L, n = 4L, niter = 10L, epsilon = 1e-8,
    trace = 0L, err = 0L),
  rGspline1R = function(dir) list(
    x = double(3), w = c(1, 2, 1), n = 3L, knots = c(-1, 0, 1), sigma = rep(0.3, 3),
    nknots = 3L, intercept = 0, scale = 1, logw = 0L),
  rBiGsplineR = function(dir) list(
    x = double(4), w = rep(1, 6), ind = integer(6), n = 2L, knots1 = c(-1, 0, 1),
    knots2 = c(-1, 1), sigma1 = rep(0.3, 3), sigma2 = rep(0.3, 2), nknots1 = 3L,
    nknots = 6L, intercept = c(0, 0), scale = c(1, 1), logw = 0L, onlyNonZero = 0L),
  rmvnormR2006 = function(dir) list(
    x = double(4), mu = c(0, 0), Sigma = c(1, 0, 1), info = 0L, n = 2L, nsample = 2L,
    version = 0L),
  rwishartR3 = function(dir) list(
    W = double(6), work = double(8), nu = 3, invScale = c(1, 0, 1), p = 2L, nsample = 2L),
  transposition = function(dir) list(tA = double(6), A = as.double(1:6), nrow = 3L, ncol = 2L),
  a_tLa = function(dir) list(a = c(1, 2), L = c(1, 0.5, 1), n = 2L),
  a_La = function(dir) list(a = c(1, 2), L = c(1, 0.5, 1), n = 2L),
  c_ALTb = function(dir) list(c = double(2), ALT = c(1, 0.5, 1), b = c(1, 2), n = 2L),
  c_Ab = function(dir) list(c = double(2), A = c(1, 2, 3, 4), b = c(1, 1), nrow = 2L, ncol = 2L),
  c_tAb = function(dir) list(c = double(2), A = c(1, 2, 3, 4), b = c(1, 1), nrow = 2L, ncol = 2L),
  a_aMinustAb = function(dir) list(a = double(2), A = c(1, 2, 3, 4), b = c(1, 1), nrow = 2L,
                                   ncol = 2L),
  C_AB = function(dir) list(AB = double(4), A = c(1, 2, 3, 4), B = c(1, 0, 0, 1), nrowA = 2L,
                            ncolA = 2L, ncolB = 2L),
  C_tAB = function(dir) list(tAB = double(4), A = c(1, 2, 3, 4), B = c(1, 0, 0, 1), nrowA = 2L,
                             ncolA = 2L, ncolB = 2L),
  C_AtB = function(dir) list(AtB = double(4), A = c(1, 2, 3, 4), B = c(1, 0, 0, 1), nrowA = 2L,
                             ncolA = 2L, nrowB = 2L),
  ALT_BLT_min1b_minb1_plusb = function(dir) list(ALT = double(1), b = double(2),
                                                 BLT = c(2, 0.5, 1), n = 2L, iremove = 0L),
  ALT_pp_BLT_min1b_minb1_plusb = function(dir) list(ALT = double(1), b = double(2),
                                                    BLT = c(2, 0.5, 1), n = 2L, iremove = 0L),
  chol_dpotrf = function(dir) list(A = c(2, 0.5, 0.5, 1), n = 2L, info = 0L),
  chol_dpptrf = function(dir) list(A = c(2, 0.5, 1), n = 2L, info = 0L),
  chol_dpptri = function(dir) list(A = c(2, 0.5, 1), n = 2L, info = 0L),
  chol_solve_forward = function(dir) list(x = c(1, 2), L = c(1, 0.5, 1), n = 2L),
  chol_solve_backward = function(dir) list(x = c(1, 2), L = c(1, 0.5, 1), n = 2L),
  chol_solve_forward_system = function(dir) list(X = c(1, 2, 3, 4), L = c(1, 0.5, 1), n = 2L,
                                                 nrhs = 2L),
  chol_solve_backward_system = function(dir) list(X = c(1, 2, 3, 4), L = c(1, 0.5, 1), n = 2L,
                                                  nrhs = 2L),
  chol_solve_system = function(dir) list(X = c(1, 2, 3, 4), L = c(1, 0.5, 1), n = 2L,
                                         nrhs = 2L),
  eigen_dspev = function(dir) list(A = c(2, 0.5, 1), lambda = double(2), V = double(4), n = 2L,
                                   work = double(6), info = 0L))

drivers <- c("mcmc_cumlogit", "mcmc_poisson")
# The arrays a call that failed before its work began hands back unchanged.
inout <- list(
  mcmc_cumlogit = c("ThetaF", "ThetaRE", "REMeanInvVar", "alloc", "iter"),
  mcmc_poisson = c("ThetaF", "ThetaRE", "REMeanInvVar", "alloc", "iter"),
  fit_cumlogit = c("theta", "loglik", "score", "invInfoNR", "invInfoFS", "niter"),
  fit_poisson = c("theta", "eta", "mu", "loglik", "score", "invInfo", "niter"))
# Flag of a refused argument; entries without a flag end in an R error (NA).
flag_of <- function(entry)
  if (entry %in% drivers) 1L else if (startsWith(entry, "fit_")) 1001L else NA_integer_

call_entry <- function(entry, args) {
  sym <- get(paste0("C_", entry), envir = asNamespace("morvex"))
  out <- NULL
  utils::capture.output(out <- do.call(.C, c(list(sym), args)))
  out
}

# One case: the entry called with the base arguments changed by `set`.
case <- function(entry, set, msg, flag = flag_of(entry)) list(entry = entry, set = set,
                                                             msg = msg, flag = flag)

cl <- function(set, msg) case("mcmc_cumlogit", set, paste("File mcmc_cumlogit:", msg))
po <- function(set, msg) case("mcmc_poisson", set, paste("File mcmc_poisson:", msg))
fc <- function(set, msg, flag = 1001L) case("fit_cumlogit", set, paste("File fit_cumlogit:", msg),
                                             flag)
fp <- function(set, msg) case("fit_poisson", set, paste("File fit_poisson:", msg))
plain <- function(entry, prefix) function(set, msg) case(entry, set, paste0(prefix, msg))
vek <- function(entry) plain(entry, sprintf("Error in Vek_BLAS_LAPACK: %s. ", entry))

run_case <- function(cs, dir) {
  label <- paste(cs$entry, paste(names(cs$set), vapply(cs$set, function(v) paste(v, collapse = ","), ""),
                                 sep = "=", collapse = " "))
  base <- base_args[[cs$entry]](dir)
  for (a in names(cs$set))  # .C passes what it is given: a double for an int* would be garbage
    expect_identical(typeof(cs$set[[a]]), typeof(base[[a]]), label = paste(label, a))
  args <- utils::modifyList(base, cs$set)
  set.seed(2)
  seed <- .Random.seed
  if (is.na(cs$flag)) {
    msg <- tryCatch({
      call_entry(cs$entry, args)
      "no error"
    }, error = conditionMessage)
    expect_identical(msg, paste0(cs$msg, "\n\n"), label = label)
  } else {
    res <- call_entry(cs$entry, args)
    expect_identical(res$err, cs$flag, label = label)
    expect_identical(morvex:::last_error_message(), paste0(cs$msg, "\n\n"), label = label)
    for (a in inout[[cs$entry]])
      expect_identical(res[[a]], args[[a]], label = paste(label, a))
  }
  expect_identical(.Random.seed, seed, label = paste(label, ".Random.seed"))
  if (cs$entry %in% drivers) expect_length(list.files(dir, all.files = TRUE, no.. = TRUE), 0L)
}

no_coef <- list(p = 0L, q = 0L, pRE = 0L, qRE = 0L, X = double(0), V = double(0),
                XRE = double(0), REdist = 0L)

cases <- list(
  # -- mcmc_cumlogit --
  cl(list(y = c(0L, 2L, 1L, 7L)), "responses must lie in 0..C = 0..2, got 7 at position 4 (y)"),
  cl(list(y = c(0L, 2L, -1L, 1L)), "responses must lie in 0..C = 0..2, got -1 at position 3 (y)"),
  cl(list(ni = c(2L, 2000L)), "cluster sizes must add up to n = 4, they add up to 2002 (ni)"),
  cl(list(ni = c(4L, 0L)), "cluster sizes must be >= 1, got 0 at position 2 (ni)"),
  cl(list(C = 0L), "the number of logits must be >= 1, got 0 (C)"),
  cl(list(n = 0L), "the number of observations must be >= 1, got 0 (n)"),
  cl(list(N = 0L), "the number of clusters must be >= 1, got 0 (N)"),
  cl(list(p = -1L), "the number of rows of X must be >= 0, got -1 (p)"),
  cl(list(q = -1L), "the number of rows of V must be >= 0, got -1 (q)"),
  cl(list(pRE = -1L), "the number of rows of XRE must be >= 0, got -1 (pRE)"),
  cl(list(qRE = -1L), "the number of rows of VRE must be >= 0, got -1 (qRE)"),
  cl(list(p = BIG), too_big("the length p*n of X", 2^32, "p, n")),
  cl(list(q = BIG), too_big("the length q*n of V", 2^32, "q, n")),
  cl(list(C = BIG, q = 2L), too_big("the number of fixed coefficients p + q*C", 2^31 + 1, "p, q, C")),
  cl(list(C = BIG), too_big("the length 2 (p + q*C) of priorTheta", 2^31 + 2, "p, q, C")),
  cl(list(pRE = BIG), too_big("the length pRE*n of XRE", 2^32, "pRE, n")),
  cl(list(qRE = BIG), too_big("the length qRE*n of VRE", 2^32, "qRE, n")),
  cl(list(C = BIG, q = 0L, qRE = 2L),
     too_big("the number of random coefficients pRE + qRE*C", 2^31 + 1, "pRE, qRE, C")),
  # a coefficient count near 2^32: the sizes formed from it saturate, none overflows
  cl(list(C = INT_MAX, q = 0L, qRE = 2L),
     too_big("the number of random coefficients pRE + qRE*C", 2^32 - 1, "pRE, qRE, C")),
  cl(list(C = P29, q = 0L, qRE = 1L, N = 4L, ni = rep(1L, 4)),
     too_big("the length (pRE + qRE*C)*N of ThetaRE", (2^29 + 1) * 4, "pRE, qRE, C, N")),
  cl(list(pRE = 65536L),
     too_big("the length of REMeanInvVar (means and packed inverse variance)",
             65536 + 65536 * 65537 / 2, "pRE, qRE, C")),
  cl(list(pRE = 40000L),
     too_big("the work space 2 (pRE + qRE*C)^2 of the inverse-variance update", 2 * 40000^2,
             "pRE, qRE, C")),
  cl(list(C = P29, q = 0L),
     too_big("the number (C + 1)*n of category probabilities", (2^29 + 1) * 4, "C, n")),
  cl(list(C = 429496730L, q = 0L), too_big("the work space 5 C of the likelihood", 2147483650, "C")),
  cl(list(N = INT_MAX), too_big("the number N + 1 of acceptance counters", 2^31, "N")),
  cl(no_coef, "The model has no coefficients (p, q, pRE, qRE)"),
  cl(list(pRE = 0L, XRE = double(0)),
     "Normal random effects (REdist = 1) need random-effect covariates (pRE, qRE)"),
  cl(list(REdist = 3L), "Unknown REdist argument"),
  cl(list(REdist = -1L), "Unknown REdist argument"),
  cl(list(REdist = 2L), "the dimension of the G-spline must lie in 1..1, got 0 (dimPar[1])"),
  cl(list(mean_ivarPrior = c(2L, 2L)),
     "the prior code of the random-effect mean must lie in 0..1, got 2 (mean_ivarPrior[1])"),
  cl(list(mean_ivarPrior = c(0L, 4L)),
     "the prior code of the random-effect inverse variance must lie in 0..3, got 4 (mean_ivarPrior[2])"),
  cl(list(mean_ivarPrior = c(0L, 3L)),
     paste("independent gamma priors of the random-effect inverse variance (code 3) are not",
           "implemented (mean_ivarPrior[2])")),
  cl(list(nsimul = c(-1L, 1L, 1L)), "the number of stored iterations must be >= 0, got -1 (nsimul[1])"),
  cl(list(nsimul = c(2L, 1L, 0L)),
     "the progress and checkpoint period must be >= 1, got 0 (nsimul[3])"),
  cl(list(prec = 0L), "the precision of the sample files must lie in 1..17, got 0 (prec)"),
  cl(list(prec = 18L), "the precision of the sample files must lie in 1..17, got 18 (prec)"),
  cl(list(iter = -1L), "the iteration counter must be >= 0, got -1 (iter)"),
  cl(list(iter = INT_MAX - 1L),
     too_big("the counter after the run, iter + niter + 1", 2^31 + 1, "iter, nsimul[1]")),

  # -- mcmc_poisson --
  po(list(y = c(1L, -1L, 3L, 2L)), "Counts y must be non-negative"),
  po(list(ni = c(2L, 2000L)), "cluster sizes must add up to n = 4, they add up to 2002 (ni)"),
  po(list(ni = c(4L, 0L)), "cluster sizes must be >= 1, got 0 at position 2 (ni)"),
  po(list(n = -1L), "the number of observations must be >= 0, got -1 (n)"),
  po(list(N = -1L), "the number of clusters must be >= 0, got -1 (N)"),
  po(list(p = -1L), "the number of rows of X must be >= 0, got -1 (p)"),
  po(list(pRE = -1L), "the number of rows of XRE must be >= 0, got -1 (pRE)"),
  po(list(p = BIG), too_big("the length p*n of X", 2^32, "p, n")),
  po(list(p = BIG, n = 1L), too_big("the length 2 p of priorTheta", 2^31, "p")),
  po(list(pRE = BIG), too_big("the length pRE*n of XRE", 2^32, "pRE, n")),
  po(list(pRE = P29, n = 1L, N = 8L), too_big("the length pRE*N of ThetaRE", 2^32, "pRE, N")),
  po(list(pRE = 65536L),
     too_big("the length of REMeanInvVar (means and packed inverse variance)",
             65536 + 65536 * 65537 / 2, "pRE")),
  po(list(pRE = 40000L),
     too_big("the work space 2 pRE^2 of the inverse-variance update", 2 * 40000^2, "pRE")),
  po(list(N = INT_MAX), too_big("the number N + 1 of acceptance counters", 2^31, "N")),
  po(list(pRE = 0L, XRE = double(0)),
     "Normal random effects (REdist = 1) need random-effect covariates (pRE)"),
  po(list(REdist = 3L), "Unknown REdist argument"),
  po(list(REdist = -1L), "Unknown REdist argument"),
  po(list(REdist = 2L), "the dimension of the G-spline must lie in 1..1, got 0 (dimPar[1])"),
  po(list(mean_ivarPrior = c(2L, 2L)),
     "the prior code of the random-effect mean must lie in 0..1, got 2 (mean_ivarPrior[1])"),
  po(list(mean_ivarPrior = c(0L, 4L)),
     "the prior code of the random-effect inverse variance must lie in 0..3, got 4 (mean_ivarPrior[2])"),
  po(list(mean_ivarPrior = c(0L, 3L)),
     paste("independent gamma priors of the random-effect inverse variance (code 3) are not",
           "implemented (mean_ivarPrior[2])")),
  po(list(nsimul = c(-1L, 1L, 1L)), "the number of stored iterations must be >= 0, got -1 (nsimul[1])"),
  po(list(nsimul = c(2L, 1L, 0L)),
     "the progress and checkpoint period must be >= 1, got 0 (nsimul[3])"),
  po(list(prec = 0L), "the precision of the sample files must lie in 1..17, got 0 (prec)"),
  po(list(iter = -1L), "the iteration counter must be >= 0, got -1 (iter)"),
  po(list(iter = INT_MAX - 1L),
     too_big("the counter after the run, iter + niter + 1", 2^31 + 1, "iter, nsimul[1]")),

  # -- fit_cumlogit (flag + 1000) --
  fc(list(y = c(0L, 3L, 1L, 1L)), "categories must lie in 0..C = 0..2, got 3 at position 2 (y)"),
  fc(list(y = c(0L, 2L, 1L, -1L)), "categories must lie in 0..C = 0..2, got -1 at position 4 (y)"),
  fc(list(C = 0L), "C must be >= 1 and p, q, n >= 0 (C, p, q, n)"),
  fc(list(p = -1L), "C must be >= 1 and p, q, n >= 0 (C, p, q, n)"),
  fc(list(n = -1L), "C must be >= 1 and p, q, n >= 0 (C, p, q, n)"),
  fc(list(p = BIG), too_big("the length p*n of X", 2^32, "p, n")),
  fc(list(q = BIG), too_big("the length q*n of V", 2^32, "q, n")),
  fc(list(C = BIG, q = 2L), too_big("the number of coefficients C*q + p", 2^31 + 1, "C, q, p")),
  fc(list(p = 50000L, q = 0L, n = 1L, y = 0L),
     too_big("the length (C*q + p)^2 of invInfoNR and invInfoFS", 2.5e9, "C, q, p")),
  fc(list(p = 0L, q = 0L), "the model has no coefficients (C q + p = 0)"),
  # the model's own objects beyond the largest int cannot be held
  fc(list(C = P29, q = 0L), "Out of memory (object 'etaV')", 1099L),
  fc(list(C = 536870911L, q = 0L), "Out of memory (object 'prob')", 1099L),
  fc(list(C = 500000000L, q = 0L), "Out of memory (object 'h_dh')", 1099L),

  # -- fit_poisson (flag + 1000) --
  fp(list(y = c(1L, -1L, 3L, 2L)), "counts must be >= 0, got -1 at position 2 (y)"),
  fp(list(p = -1L), "p and n must be >= 0 (p, n)"),
  fp(list(n = -1L), "p and n must be >= 0 (p, n)"),
  fp(list(p = BIG), too_big("the length p*n of X", 2^32, "p, n")),
  fp(list(p = 65536L, n = 1L), too_big("the length p(p + 1)/2 of invInfo", 65536 * 65537 / 2, "p")),

  # -- generators (no flag: an R error) --
  plain("rGspline1R", "Error in Random2: rGspline1R. ")(
    list(nknots = 0L), "the number of components must be >= 1, got 0 (nknots)"),
  plain("rBiGsplineR", "Error in Random2: rBiGsplineR. ")(
    list(nknots1 = 0L), "the number of knots of the first margin must be >= 1, got 0 (nknots1)"),
  plain("rBiGsplineR", "Error in Random2: rBiGsplineR. ")(
    list(nknots = 2L), "the number of components must be >= nknots1 = 3, got 2 (nknots)"),
  plain("rBiGsplineR", "Error in Random2: rBiGsplineR. ")(
    list(nknots = 5L), "the number of components must be a multiple of nknots1 (nknots, nknots1)"),
  plain("rBiGsplineR", "Error in Random2: rBiGsplineR. ")(
    list(n = BIG), too_big("the length 2 n of x", 2^31, "n")),
  plain("rmvnormR2006", "Error in Mvtdist3: rmvnormR2006. ")(
    list(version = 3L), "Unknown value of the argument version"),
  plain("rmvnormR2006", "Error in Mvtdist3: rmvnormR2006. ")(
    list(n = -1L), "the dimension must be >= 0, got -1 (n)"),
  plain("rmvnormR2006", "Error in Mvtdist3: rmvnormR2006. ")(
    list(n = 65536L), too_big("the length n(n + 1)/2 of Sigma", 65536 * 65537 / 2, "n")),
  plain("rmvnormR2006", "Error in Mvtdist3: rmvnormR2006. ")(
    list(nsample = BIG), too_big("the length nsample n of x", 2^31, "nsample, n")),
  plain("rwishartR3", "Mvtdist3: rwishartR3(...) error. ")(
    list(p = -1L), "the dimension must be >= 0, got -1 (p)"),
  plain("rwishartR3", "Mvtdist3: rwishartR3(...) error. ")(
    list(p = 65536L), too_big("the length p(p + 1)/2 of invScale", 65536 * 65537 / 2, "p")),
  plain("rwishartR3", "Mvtdist3: rwishartR3(...) error. ")(
    list(p = 32768L), too_big("the length 2 p^2 of work", 2^31, "p")),
  plain("rwishartR3", "Mvtdist3: rwishartR3(...) error. ")(
    list(nsample = BIG), too_big("the length nsample p(p + 1)/2 of W", 3 * 2^30, "nsample, p")),
  plain("rwishartR3", "Mvtdist3: rwishartR3(...) error. ")(
    list(nu = 0.5), "the degrees of freedom must be > p - 1 = 1, got 0.5 (nu)"),

  # -- registered array routines (no flag: an R error) --
  vek("transposition")(list(nrow = 65536L, ncol = 65536L),
                       too_big("the length nrow*ncol of A", 2^32, "nrow, ncol")),
  vek("a_tLa")(list(n = 65536L), too_big("the length n(n + 1)/2 of L", 65536 * 65537 / 2, "n")),
  vek("a_La")(list(n = 65536L), too_big("the length n(n + 1)/2 of L", 65536 * 65537 / 2, "n")),
  vek("c_ALTb")(list(n = 65536L), too_big("the length n(n + 1)/2 of ALT", 65536 * 65537 / 2, "n")),
  vek("c_Ab")(list(nrow = 65536L, ncol = 65536L),
              too_big("the length nrow*ncol of A", 2^32, "nrow, ncol")),
  vek("c_tAb")(list(nrow = 65536L, ncol = 65536L),
               too_big("the length nrow*ncol of A", 2^32, "nrow, ncol")),
  vek("a_aMinustAb")(list(nrow = 65536L, ncol = 65536L),
                     too_big("the length nrow*ncol of A", 2^32, "nrow, ncol")),
  vek("C_AB")(list(nrowA = 65536L, ncolA = 65536L),
              too_big("the length of A", 2^32, "nrowA, ncolA")),
  vek("C_AB")(list(nrowA = 1L, ncolA = 65536L, ncolB = 65536L),
              too_big("the length of B", 2^32, "ncolA, ncolB")),
  vek("C_AB")(list(nrowA = 65536L, ncolA = 1L, ncolB = 65536L),
              too_big("the length of the product", 2^32, "nrowA, ncolB")),
  vek("C_tAB")(list(nrowA = 1L, ncolA = 65536L, ncolB = 65536L),
               too_big("the length of the product", 2^32, "ncolA, ncolB")),
  vek("C_AtB")(list(nrowA = 65536L, ncolA = 1L, nrowB = 65536L),
               too_big("the length of the product", 2^32, "nrowA, nrowB")),
  vek("ALT_BLT_min1b_minb1_plusb")(list(n = 65536L),
                                   too_big("the length n(n + 1)/2 of BLT", 65536 * 65537 / 2, "n")),
  vek("ALT_pp_BLT_min1b_minb1_plusb")(list(n = 65536L),
                                      too_big("the length n(n + 1)/2 of BLT", 65536 * 65537 / 2, "n")),
  vek("chol_dpotrf")(list(n = 46341L), too_big("the length n*n of A", 46341^2, "n")),
  vek("chol_dpptrf")(list(n = 65536L), too_big("the length n(n + 1)/2 of A", 65536 * 65537 / 2, "n")),
  vek("chol_dpptri")(list(n = 65536L), too_big("the length n(n + 1)/2 of A", 65536 * 65537 / 2, "n")),
  vek("chol_solve_forward")(list(n = 65536L),
                            too_big("the length n(n + 1)/2 of L", 65536 * 65537 / 2, "n")),
  vek("chol_solve_backward")(list(n = 65536L),
                             too_big("the length n(n + 1)/2 of L", 65536 * 65537 / 2, "n")),
  vek("chol_solve_forward_system")(list(nrhs = BIG),
                                   too_big("the length n*nrhs of X", 2^31, "n, nrhs")),
  vek("chol_solve_backward_system")(list(nrhs = BIG),
                                    too_big("the length n*nrhs of X", 2^31, "n, nrhs")),
  vek("chol_solve_system")(list(nrhs = BIG), too_big("the length n*nrhs of X", 2^31, "n, nrhs")),
  vek("eigen_dspev")(list(n = 46341L), too_big("the length n*n of V", 46341^2, "n")),
  vek("eigen_dspev")(list(n = 65536L), too_big("the length n(n + 1)/2 of A", 65536 * 65537 / 2, "n")))

test_that("the base arguments of the table are accepted", {
  for (entry in names(base_args)) {
    dir <- local_out_dir()
    args <- base_args[[entry]](dir)
    res <- call_entry(entry, args)
    if (!is.null(res$err)) expect_identical(res$err, 0L, label = entry)
    if (entry %in% drivers) expect_gt(length(list.files(dir)), 0L)
  }
})

test_that("every entry refuses each out-of-range size, code and response before it starts", {
  expect_setequal(unique(vapply(cases, `[[`, "", "entry")), names(base_args))
  for (cs in cases) run_case(cs, local_out_dir())
})

test_that("the largest iteration counter that fits still runs", {
  dir <- local_out_dir()
  args <- utils::modifyList(base_args$mcmc_cumlogit(dir), list(iter = INT_MAX - 3L))
  res <- call_entry("mcmc_cumlogit", args)
  expect_identical(res$err, 0L)
  expect_identical(res$iter, INT_MAX)
  expect_equal(as.vector(read_samples(dir)$iteration), c(INT_MAX - 2, INT_MAX - 1))
})

test_that("sizes <= 0 keep their meaning in the array routines called from R", {
  # LAPACK's own info for a negative order, 0 for order 0, no R error
  r <- .C("chol_dpptrf", A = 1, n = -1L, info = 5L, PACKAGE = "morvex")
  expect_identical(r$info, -2L)
  r <- .C("chol_dpptrf", A = 1, n = 0L, info = 5L, PACKAGE = "morvex")
  expect_identical(r$info, 0L)
  # an empty inner dimension gives the zero product
  r <- .C("C_AB", AB = rep(7, 4), A = double(0), B = double(0), 2L, 0L, 2L, PACKAGE = "morvex")
  expect_identical(r$AB, double(4))
  r <- .C("transposition", tA = 1, A = 2, -1L, 3L, PACKAGE = "morvex")
  expect_identical(r$tA, 1)
})
