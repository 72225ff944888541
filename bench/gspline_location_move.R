# The location move of a G-spline random intercept (gspline_settings(
# location_move = TRUE): the log-weights' quadratic trend shifted with the
# intercept, the allocations summed out) on the data sets of
# bench/gspline_spread_move.R (epil: Poisson, wine: cumulative logit), with
# the joint lambda and spread moves on, the move off and on: 4 chains of NITER
# iterations (2000 stored per chain) per setting, for each of 4 seeds. Per
# setting: seconds (the 4 chains in parallel), and for the mixture mean, the
# scale, the raw intercept, lambda and the identified intercept and variance
# (betaRadj, varRadj) the bulk ESS of the 4 chains together,
# ESS per second and the rank R-hat of the second halves: the median over the
# seeds [lowest, highest]. Writes bench/gspline_location_move.md, with the
# reading kept in bench/gspline_location_move-notes.md.
#
# Usage (from the package root, after installing into LIB):
#   Rscript --vanilla bench/gspline_location_move.R [LIB] [NITERS]
# (NITERS comma-separated, default 20000,100000)

args <- commandArgs(trailingOnly = TRUE)
if (length(args) && nzchar(args[1])) .libPaths(c(args[1], .libPaths()))
niters <- as.numeric(strsplit(if (length(args) > 1) args[2] else "20000,100000", ",")[[1]])
stored <- 2000L
suppressPackageStartupMessages(library(morvex))

data(wine, package = "ordinal", envir = environment())
CASES <- list(
  epil = function(gs, dir, seed, thin)
    morvex_glmm(y ~ lbase + trt + lage + V4 + (1 | subject), data = MASS::epil, re = "gspline",
                gspline = gs, niter = stored, chains = 4, cores = 4, seed = seed, nthin = thin,
                dir = dir),
  wine = function(gs, dir, seed, thin)
    morvex_clmm(rating ~ temp + contact + (1 | judge), data = wine, re = "gspline", gspline = gs,
                niter = stored, chains = 4, cores = 4, seed = seed, nthin = thin, dir = dir))
SETTINGS <- list(off = list(joint_lambda = TRUE, spread_move = TRUE),
                 on = list(joint_lambda = TRUE, spread_move = TRUE, location_move = TRUE))
# the raw intercept: epil's last coefficient, wine's first threshold
INTERCEPT <- c(epil = "(Intercept)", wine = "(Intercept)[Y>0]")

# iterations x chains of the mixture mean, the scale, the raw intercept,
# lambda, and the identified intercept and variance of the random effects
draws <- function(dirs, case) {
  one <- function(d) {
    s <- read_samples(d, c("varR", "gmoment", "betaF", "lambda", "betaRadj", "varRadj"))
    cbind(gmean = s$gmoment[, "gmean"], scale = sqrt(s$varR[, 1]),
          intercept = s$betaF[, INTERCEPT[[case]]], lambda = s$lambda[, 1],
          adj_intercept = s$betaRadj[, INTERCEPT[[case]]], varRadj = s$varRadj[, 1])
  }
  x <- lapply(dirs, one)
  lapply(setNames(nm = colnames(x[[1]])), function(v) sapply(x, function(m) m[, v]))
}

run_one <- function(case, setting, seed, niter) {
  dir <- file.path(tempdir(), paste(case, setting, seed, niter, sep = "_"))
  t0 <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(CASES[[case]](SETTINGS[[setting]], dir, seed, niter %/% stored))
  secs <- proc.time()[["elapsed"]] - t0
  x <- draws(fit$dirs, case)
  unlink(dir, recursive = TRUE)
  half <- function(m) m[seq(nrow(m) %/% 2 + 1, nrow(m)), , drop = FALSE]
  data.frame(case = case, move = setting, seed = seed, niter = niter, secs = secs, what = names(x),
             ess = vapply(x, ess_bulk, 0), rhat = vapply(x, function(m) rhat_rank(half(m)), 0),
             mean = vapply(x, mean, 0), row.names = NULL)
}

NOTES <- readLines("bench/gspline_location_move-notes.md")
t0 <- Sys.time()
grid <- expand.grid(case = names(CASES), setting = names(SETTINGS), seed = 1:4, niter = niters,
                    stringsAsFactors = FALSE)
# at most 16 runs (64 chains) at a time: the timings stay those of a loaded but not swamped machine
res <- list()
for (part in split(seq_len(nrow(grid)), ceiling(seq_len(nrow(grid)) / 16))) {
  jobs <- lapply(part, function(i)
    parallel::mcparallel(run_one(grid$case[i], grid$setting[i], grid$seed[i], grid$niter[i])))
  res <- c(res, parallel::mccollect(jobs))
}
failed <- vapply(res, inherits, logical(1), "try-error")
if (any(failed)) stop(res[failed][[1]])
tab <- do.call(rbind, res)
tab$ess_s <- tab$ess / tab$secs
wall <- as.numeric(difftime(Sys.time(), t0, units = "secs"))

cpu <- tryCatch(sub(".*: ", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1]),
                error = function(e) "unknown")
cell <- function(v, f) sprintf(paste0(f, " [", f, ", ", f, "]"), stats::median(v), min(v), max(v))
keys <- unique(tab[order(tab$niter, tab$case, tab$what, -xtfrm(tab$move)), c("niter", "case", "what", "move")])
rows <- vapply(seq_len(nrow(keys)), function(i) {
  k <- keys[i, ]
  r <- tab[tab$niter == k$niter & tab$case == k$case & tab$what == k$what & tab$move == k$move, ]
  sprintf("| %s | %s | %s | %s | %.1f | %s | %s | %s |",
          format(k$niter, big.mark = ",", scientific = FALSE), k$case, k$what, k$move,
          stats::median(r$secs), cell(r$ess, "%.0f"), cell(r$ess_s, "%.2g"),
          cell(r$rhat, "%.3f"))
}, "")
md <- c("# The location move of a G-spline random intercept",
        "",
        sprintf("Generated by `Rscript --vanilla bench/gspline_location_move.R .lib %s` on %s (%d cores), R %s, %s; wall time %.0f s.",
                paste(format(niters, scientific = FALSE), collapse = ","), cpu, parallel::detectCores(), getRversion(),
                format(Sys.Date()), wall),
        "Per row: 4 chains of `iterations` (2000 stored per chain), joint_lambda = TRUE, spread_move = TRUE, the location move off or on; seeds 1 to 4.",
        "secs: the 4 chains' run (in parallel, median over seeds); ESS: bulk ESS of the 4 chains' stored draws; ESS/s: per second of that run; R-hat: rank R-hat of the second halves.",
        "Cells: median over the 4 seeds [lowest, highest].",
        "gmean: mean of the standardised mixture; scale: the G-spline scale d; intercept: the raw intercept (epil) or first threshold (wine); lambda: the smoothing parameter; adj_intercept: the intercept shifted by the random effects' mean (betaRadj); varRadj: the random effects' variance.",
        "",
        "| iterations | data | quantity | location move | secs | ESS | ESS/s | R-hat |",
        "|---|---|---|---|---|---|---|---|",
        rows, "", NOTES)
writeLines(md, "bench/gspline_location_move.md")
cat(md, sep = "\n")
