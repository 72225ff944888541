# The drivers' two entry forms: the .C entry with positional arrays (the
# moves in the bits of store) and the .Call entry with one named list (the
# moves by name) share one decoder and give the same chain.

call_data <- local({
  set.seed(31)
  N <- 12L; ni <- rep(4L, N); n <- sum(ni); cl <- rep(seq_len(N), ni)
  x <- round(rnorm(n), 3); b <- rnorm(N, 0, 0.8)[cl]
  y <- as.integer((runif(n) < plogis(0.7 + 0.5 * x + b)) + (runif(n) < plogis(-0.7 + 0.5 * x + b)))
  count <- as.integer(rpois(n, exp(0.2 + 0.4 * x + b)))
  list(N = N, ni = ni, n = n, x = x, y = y, count = count)
})

# The list of the .C form (under its argument names, with auxPar and err) of
# a random intercept, normal (REdist 1) or G-spline (2).
c_form_args <- function(model, dir, REdist, store) {
  d <- call_data
  s <- morvex:::gspline_setup(list(K = 6L, delta = 0.5), 1L)
  g <- if (REdist == 2L)
    list(lambdaA = morvex:::gspline_lambdaA(s), dimPar = s$dimPar, typePar = s$typePar,
         sigmaKnots = s$sigmaKnots, lambdaPriorPar = s$lambdaPriorPar, identPar = s$identPar,
         auxPar = s$auxPar)
  else list(lambdaA = double(1), dimPar = integer(1), typePar = integer(1), sigmaKnots = double(1),
            lambdaPriorPar = double(1), identPar = integer(1), auxPar = double(1))
  head <- if (model == "cumlogit")
    list(dirP = dir, y = d$y, C = 2L, n = d$n, N = d$N, ni = d$ni, X = d$x, V = rep(1, d$n),
         p = 1L, q = 1L, ThetaF = c(0.7, -0.7, 0.3), priorTheta = c(0, 0, 0, 1e-2, 1e-2, 1e-2),
         XRE = rep(1, d$n), VRE = double(0), pRE = 1L, qRE = 0L, pRE4C = 0L, qRE4C = 1L,
         interceptIndP = integer(2), interceptIndQ = c(0L, 1L, 0L, 0L))
  else
    list(dirP = dir, y = d$count, offset = double(d$n), n = d$n, N = d$N, ni = d$ni,
         X = as.double(rbind(d$x, 1)), p = 2L, ThetaF = c(0.3, 0.2), priorTheta = c(0, 0, 1e-2, 1e-2),
         XRE = rep(1, d$n), pRE = 1L)
  c(head, list(ThetaRE = double(d$N), REdist = REdist, hierCenter = 0L, REMeanInvVar = c(0, 1),
               mean_ivarPrior = c(0L, 2L), REMeanPrior = double(2), REInvVarPrior = c(10, 0)),
    g, list(alloc = integer(d$N), iter = 0L, nsimul = c(8L, 1L, 3L), store = store,
            writeAll = 1L, prec = 8L, err = 0L))
}

# The .Call list of the same run: no auxPar and err, store[3:4] the G-spline's
# own flags, the moves by name.
call_form_args <- function(args, moves) {
  args[c("auxPar", "err")] <- NULL
  args$store[3:4] <- c(0L, 1L)
  c(args, moves)
}

dir_md5 <- function(dir) stats::setNames(tools::md5sum(list.files(dir, full.names = TRUE)), list.files(dir))

test_that("the .C entry and the .Call entry write the same files and hand back the same state, moves on", {
  state <- c("ThetaF", "ThetaRE", "REMeanInvVar", "lambdaA", "alloc", "iter", "err")
  cases <- list(
    # normal random intercept: the two moves in store[3], store[4]
    cumlogit_normal = list("cumlogit", 1L, c(1L, 1L, 1L, 1L), list(shift = TRUE, interweave = TRUE, ridge = FALSE)),
    # one G-spline random effect: the moves in the bits of store[4]
    cumlogit_gspline = list("cumlogit", 2L, c(1L, 1L, 0L, 3L),
                            list(shift = TRUE, interweave = TRUE, ridge = FALSE)),
    poisson_gspline = list("poisson", 2L, c(1L, 1L, 0L, 3L),
                           list(shift = TRUE, scale_move = TRUE, ridge = FALSE)))
  for (nm in names(cases)) {
    k <- cases[[nm]]
    model <- k[[1L]]
    c_dir <- new_dir(); call_dir <- new_dir()
    c_entry <- if (model == "cumlogit") morvex:::C_mcmc_cumlogit else morvex:::C_mcmc_poisson
    call_entry <- if (model == "cumlogit") morvex:::C_morvex_mcmc_cumlogit
                  else morvex:::C_morvex_mcmc_poisson
    set.seed(5)
    capture.output(by_c <- do.call(.C, c(list(c_entry), c_form_args(model, c_dir, k[[2L]], k[[3L]]))))
    a <- call_form_args(c_form_args(model, call_dir, k[[2L]], k[[3L]]), k[[4L]])
    before <- unserialize(serialize(a, NULL))
    set.seed(5)
    capture.output(by_call <- .Call(call_entry, a))
    expect_identical(by_c$err, 0L, info = nm)
    expect_identical(names(by_call), state, info = nm)
    expect_identical(by_call, by_c[state], info = nm)
    expect_identical(dir_md5(call_dir), dir_md5(c_dir), info = nm)
    expect_identical(a, before, info = nm)  # the list's arrays are left alone
    expect_gt(length(dir_md5(c_dir)), 5L)
  }
})

test_that("a missing, mistyped or short element of the .Call list is an R error naming it, and nothing is written", {
  args <- function(dir) call_form_args(c_form_args("cumlogit", dir, 1L, c(0L, 1L, 0L, 0L)),
                                       list(shift = FALSE, interweave = FALSE, ridge = FALSE))
  cases <- list(
    list(function(a) { a$shift <- NULL; a }, "argument shift is missing"),
    list(function(a) { a$interweave <- NA; a }, "argument interweave must be TRUE or FALSE"),
    list(function(a) { a$n <- 48; a }, "argument n must be integer"),
    list(function(a) { a$dirP <- NULL; a }, "argument dirP is missing"),
    list(function(a) { a$y <- a$y[-1]; a }, "argument y has 47 values, needs 48"),
    list(function(a) { a$ThetaRE <- double(3); a }, "argument ThetaRE has 3 values, needs 12"),
    list(function(a) { a$shfit <- TRUE; a }, "argument shfit is not one this entry takes"),
    list(function(a) unname(a), "the argument list must be named"))
  for (k in cases) {
    dir <- new_dir()
    a <- k[[1L]](args(dir))
    res <- .Call(morvex:::C_morvex_mcmc_cumlogit, a)
    expect_identical(res$err, 1L, info = k[[2L]])
    expect_identical(morvex:::last_error_message(),
                     sprintf("File mcmc_cumlogit: %s\n\n", k[[2L]]), info = k[[2L]])
    expect_error(morvex:::stop_on_flag(res$err, "mcmc_cumlogit"), k[[2L]], fixed = TRUE,
                 class = "morvex_error")
    expect_length(list.files(dir), 0L)
  }
  # the Poisson entry names its own move; the G-spline's arrays are checked
  # against its half-widths (K = 6: 13 knots)
  po <- call_form_args(c_form_args("poisson", new_dir(), 2L, c(0L, 1L, 0L, 0L)), list())
  for (k in list(list(list(shift = TRUE), "argument scale_move is missing"),
                 list(list(shift = TRUE, scale_move = TRUE, ridge = FALSE, lambdaA = double(13)),
                      "argument lambdaA has 13 values, needs 14"),
                 list(list(shift = TRUE, scale_move = TRUE, ridge = FALSE, alloc = integer(11)),
                      "argument alloc has 11 values, needs 12"))) {
    a <- po
    a[names(k[[1L]])] <- k[[1L]]
    expect_identical(.Call(morvex:::C_morvex_mcmc_poisson, a)$err, 1L)
    expect_identical(morvex:::last_error_message(), sprintf("File mcmc_poisson: %s\n\n", k[[2L]]))
  }
})
