# Stability of long G-spline chains under the defaults (weight prior
# "proper", order 3, slice updates, lambda gamma(1, 0.005)): 4 chains of
# NITER iterations (every THIN-th stored) on four data sets, both families,
# one and two random effects:
#   epil      MASS::epil, Poisson, y ~ lbase + trt + lage + V4 + (1 | subject)
#   wine      ordinal::wine, cumulative logit, rating ~ temp + contact + (1 | judge)
#   sim_pois2 simulated Poisson, y ~ x + (1 + x | g), 80 clusters of 6,
#             skewed random intercepts
#   sim_cl2   simulated cumulative logit, y ~ x + (1 + x | g), 100 clusters of
#             8, bimodal random intercepts
# By sixths of each chain (means over the sixth, then over the 4 chains, the
# range over chains in brackets): lambda, the variance of the standardised
# mixture (gvar; per margin for two), the scale, and the range
# max(a) - min(a) of the log-weights. Then summary()'s R-hat (second half of
# the chains) of every reported parameter. The data sets run in parallel,
# each with its 4 chains in parallel (16 processes). Writes
# bench/gspline_stability.md.
#
# Figures (bench/gspline_stability.md, 200,000 iterations, thin 100): one
# random effect (epil, wine) leaves the start within the chain: lambda falls
# from about 1200 (first sixth) to about 200 (epil, from the fourth sixth
# on) or 730 (wine, still falling), the log-weight range and gvar move with
# it; R-hat of lambda 1.18 and 1.12, of the raw intercepts and the scale up
# to 1.37. Two random effects (K = 10: 441 log-weights) do not leave the
# start: the log-weights start at the standard normal shape, a quadratic
# that the penalty of order 3 leaves free, so the first draw of lambda has
# the prior's rate 0.005 alone (about 4.7e4 on sim_pois2), and the
# componentwise updates then move the log-weights by about 1e-3 per sweep:
# lambda stays near 1.1e4-1.3e4, gvar is the same in both margins (the
# symmetric start), R-hat of the correlation 2.0 and 1.7, of lambda 1.7 and
# 1.4, while the adjusted intercepts and SDs agree across chains (R-hat <=
# 1.006).
#
# Usage (from the package root, after installing into LIB):
#   Rscript --vanilla bench/gspline_stability.R [LIB] [NITER] [THIN]
# (defaults 200000 and 100)

args <- commandArgs(trailingOnly = TRUE)
if (length(args) && nzchar(args[1])) .libPaths(c(args[1], .libPaths()))
niter <- if (length(args) > 1) as.numeric(args[2]) else 200000
thin <- if (length(args) > 2) as.integer(args[3]) else 100L
stored <- as.integer(niter %/% thin)
suppressPackageStartupMessages(library(morvex))
# A fourth argument "joint_lambda" runs the one-effect cases with the joint
# move of lambda and the log-weights (gspline_settings) and writes
# bench/gspline_stability-joint_lambda.md; "defaults" runs every case under
# the current defaults (the move on) and writes
# bench/gspline_stability-defaults.md. Without it, the figures above: the
# move named off, the defaults before it existed.
mode <- if (length(args) > 3) args[4] else ""
joint <- mode == "joint_lambda"
gs1 <- switch(mode, joint_lambda = list(joint_lambda = TRUE), defaults = NULL,
              list(joint_lambda = FALSE))
gs2 <- if (mode == "defaults") NULL else list(joint_lambda = FALSE)
out_md <- sprintf("bench/gspline_stability%s.md", if (nzchar(mode)) paste0("-", mode) else "")

sim_pois2 <- function(seed = 11) {
  set.seed(seed)
  N <- 80
  ni <- 6
  g <- rep(seq_len(N), each = ni)
  b0 <- rgamma(N, 2, 4) - 0.5
  b1 <- rnorm(N, 0, 0.3)
  x <- rnorm(N * ni)
  data.frame(g = factor(g), x = x, y = rpois(N * ni, exp(0.3 + 0.5 * x + b0[g] + b1[g] * x)))
}

sim_cl2 <- function(seed = 12) {
  set.seed(seed)
  N <- 100
  ni <- 8
  g <- rep(seq_len(N), each = ni)
  b0 <- ifelse(runif(N) < 0.4, -1.2, 0.8) + rnorm(N, 0, 0.3)
  b1 <- rnorm(N, 0, 0.4)
  x <- rnorm(N * ni)
  eta <- 0.7 * x + b0[g] + b1[g] * x
  y <- findInterval(eta + rlogis(N * ni), c(-1, 0.5, 2))
  data.frame(g = factor(g), x = x, y = factor(y))
}

CASES <- list(
  epil = function(dir) morvex_glmm(y ~ lbase + trt + lage + V4 + (1 | subject), data = MASS::epil,
                                   re = "gspline", gspline = gs1, niter = stored, chains = 4, cores = 4,
                                   seed = 1, nthin = thin, dir = dir),
  wine = function(dir) {
    data(wine, package = "ordinal", envir = environment())
    morvex_clmm(rating ~ temp + contact + (1 | judge), data = wine, re = "gspline", gspline = gs1,
                niter = stored, chains = 4, cores = 4, seed = 1, nthin = thin, dir = dir)
  },
  sim_pois2 = function(dir) morvex_glmm(y ~ x + (1 + x | g), data = sim_pois2(), re = "gspline",
                                        gspline = gs2, niter = stored, chains = 4, cores = 4, seed = 1,
                                        nthin = thin, dir = dir),
  sim_cl2 = function(dir) morvex_clmm(y ~ x + (1 + x | g), data = sim_cl2(), re = "gspline",
                                      gspline = gs2, niter = stored, chains = 4, cores = 4, seed = 1,
                                      nthin = thin, dir = dir))

# Means by sixth of one chain's stored rows, one column per quantity.
by_sixth <- function(dir) {
  s <- read_samples(dir, c("lambda", "gmoment", "varR", "logweight"))
  gv <- s$gmoment[, grep("^gvar", colnames(s$gmoment)), drop = FALSE]
  gv <- gv[, colnames(gv) %in% c("gvar", "gvar[1,1]", "gvar[2,2]"), drop = FALSE]
  vr <- s$varR[, seq_len(ncol(gv)), drop = FALSE]
  x <- cbind(lambda = s$lambda[, 1], `colnames<-`(gv, if (ncol(gv) == 1) "gvar" else c("gvar1", "gvar2")),
             `colnames<-`(sqrt(vr), if (ncol(gv) == 1) "scale" else c("scale1", "scale2")),
             range = apply(s$logweight, 1, function(a) diff(range(a))))
  part <- cut(seq_len(nrow(x)), 6, labels = FALSE)
  apply(x, 2, function(v) tapply(v, part, mean))
}

run_case <- function(name) {
  dir <- file.path(tempdir(), paste0("stab_", name))
  t0 <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(CASES[[name]](dir))
  secs <- proc.time()[["elapsed"]] - t0
  six <- lapply(fit$dirs, by_sixth)
  tab <- summary(fit)$table
  res <- list(name = name, secs = secs, six = six, rhat = setNames(tab[, "rhat"], rownames(tab)))
  unlink(dir, recursive = TRUE)
  res
}

fmt_sixths <- function(r) {
  arr <- simplify2array(r$six)
  m <- apply(arr, 1:2, mean)
  lo <- apply(arr, 1:2, min)
  hi <- apply(arr, 1:2, max)
  cells <- matrix(sprintf("%.3g [%.3g, %.3g]", m, lo, hi), nrow(m))
  c(paste("| sixth |", paste(colnames(m), collapse = " | "), "|"),
    paste0("|", strrep("---|", ncol(m) + 1)),
    sprintf("| %d | %s |", seq_len(nrow(m)), apply(cells, 1, paste, collapse = " | ")))
}

fmt_rhat <- function(r) {
  c("| parameter | R-hat |", "|---|---|", sprintf("| %s | %.4f |", names(r$rhat), r$rhat))
}

t0 <- Sys.time()
if (joint) CASES <- CASES[c("epil", "wine")]
jobs <- lapply(names(CASES), function(nm) parallel::mcparallel(run_case(nm), name = nm))
res <- parallel::mccollect(jobs)
failed <- vapply(res, inherits, logical(1), "try-error")
if (any(failed)) stop("failed: ", paste(names(res)[failed], collapse = ", "), "\n", res[failed][[1]])
wall <- as.numeric(difftime(Sys.time(), t0, units = "secs"))

cpu <- tryCatch(sub(".*: ", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1]),
                error = function(e) "unknown")
md <- c("# Long G-spline chains under the defaults",
        "",
        sprintf("Generated by `Rscript --vanilla bench/gspline_stability.R .lib %d %d` on %s (%d cores), R %s, %s.",
                as.integer(niter), thin, cpu, parallel::detectCores(), getRversion(), format(Sys.Date())),
        sprintf("%s iterations per chain, every %d-th stored, 4 chains per data set (seed 1); all 16 chains in parallel, wall time %.0f s.",
                format(niter, big.mark = ",", scientific = FALSE), thin, wall),
        "Cells: the mean over a sixth of the chain, averaged over the 4 chains [lowest, highest chain].",
        "gvar: variance of the standardised mixture; scale: the G-spline scale; range: max(a) - min(a) of the log-weights.",
        "R-hat: summary() (the second half of each chain) over the 4 chains.",
        unlist(lapply(res, function(r) c("", sprintf("## %s (%.0f s)", r$name, r$secs), "",
                                          fmt_sixths(r), "", fmt_rhat(r)))))
writeLines(md, out_md)
cat(md, sep = "\n")
