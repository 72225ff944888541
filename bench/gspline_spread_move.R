# The spread move of a G-spline random intercept (gspline_settings(spread_move
# = TRUE): the scale with the mixture's linear and quadratic trend, the
# allocations summed out) on the one-effect data sets of
# bench/gspline_stability.R (epil: Poisson, wine: cumulative logit), with the
# joint lambda move on, the move off and on: 4 chains of NITER iterations
# (2000 stored per chain) per setting, for each of 4 seeds. Per setting:
# seconds (the 4 chains in parallel), and for the scale d, the mixture
# variance gvar and the random effects' variance d^2 gvar (varRadj) the bulk
# ESS of the 4 chains together, ESS per second of that run, and the rank
# R-hat (second half of each chain, as summary() takes it): the median over
# the seeds [lowest, highest]. Writes bench/gspline_spread_move.md.
#
# Usage (from the package root, after installing into LIB):
#   Rscript --vanilla bench/gspline_spread_move.R [LIB] [NITERS]
# (NITERS comma-separated, default 20000,200000)

args <- commandArgs(trailingOnly = TRUE)
if (length(args) && nzchar(args[1])) .libPaths(c(args[1], .libPaths()))
niters <- as.numeric(strsplit(if (length(args) > 1) args[2] else "20000,200000", ",")[[1]])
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
SETTINGS <- list(off = list(joint_lambda = TRUE),
                 on = list(joint_lambda = TRUE, spread_move = TRUE))

# iterations x chains of the scale, gvar and the random effects' variance
draws <- function(dirs) {
  one <- function(d) {
    s <- read_samples(d, c("varR", "gmoment"))
    cbind(scale = sqrt(s$varR[, 1]), gvar = s$gmoment[, "gvar"],
          varRadj = s$varR[, 1] * s$gmoment[, "gvar"])
  }
  x <- lapply(dirs, one)
  lapply(setNames(nm = colnames(x[[1]])), function(v) sapply(x, function(m) m[, v]))
}

run_one <- function(case, setting, seed, niter) {
  dir <- file.path(tempdir(), paste(case, setting, seed, niter, sep = "_"))
  t0 <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(CASES[[case]](SETTINGS[[setting]], dir, seed, niter %/% stored))
  secs <- proc.time()[["elapsed"]] - t0
  x <- draws(fit$dirs)
  unlink(dir, recursive = TRUE)
  half <- function(m) m[seq(nrow(m) %/% 2 + 1, nrow(m)), , drop = FALSE]
  data.frame(case = case, move = setting, seed = seed, niter = niter, secs = secs, what = names(x),
             ess = vapply(x, ess_bulk, 0), rhat = vapply(x, function(m) rhat_rank(half(m)), 0),
             mean = vapply(x, mean, 0), row.names = NULL)
}

# What the figures showed when last generated (kept with the table).
NOTES <- c(
  "## Reading",
  "",
  "- 20,000 iterations: without the move the chains keep the start's spread (gvar ESS 6-12, R-hat 1.5-2.1); with it gvar and the scale reach ESS in the hundreds (R-hat of the scale 1.02-1.26), for about 2% more time per iteration.",
  "- 200,000 iterations: both settings end with ESS 10-25 of gvar and the scale and R-hat 1.2-1.8. The slowest direction is then the mixture's location: per chain and fifth the mixture mean wanders between about -1.8 and +4.5 (standardised units, knots to +-4.5), with the log-weights' linear and cubic trends, and the raw intercept with it (its R-hat 1.6 in gspline_stability-joint_lambda.md); the move scales about z = 0 and does not shift the mixture. With the move, chains also reach narrow mixtures shifted to the grid's edge (one epil chain: scale 2.7, gvar 0.1, mixture mean 4.5 over its last fifths) and stay there long, so on epil the random effects' variance mixed worse (ESS 24 against 113). A translation of the log-weights' trend together with the intercepts (the location analogue of this move) would be the next step.",
  "- Acceptance of the move (step 0.5 on log d): about 40% on both data sets (0.25: 66%, 1: 24%; neither mixed better).",
  "- Calibration: the SBC of test-mcmc-gspline-sbc.R with the move on (600 replicates, 19 draws thinned by 20 (cumulative logit) or 10 (Poisson), 20 bins, 8 cases: effects centred under the uniform-SD prior, and with the location and scale moves under the gamma prior) passed, smallest p-value 0.0003 (the cumulative-logit adjusted threshold, whose ridge needs thinning by 100 without the moves; Bonferroni bound 4.5e-5); with the Jacobian term left out of the ratio it failed (p < 1e-4 for the adjusted intercept and variance).")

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
md <- c("# The spread move of a G-spline random intercept",
        "",
        sprintf("Generated by `Rscript --vanilla bench/gspline_spread_move.R .lib %s` on %s (%d cores), R %s, %s; wall time %.0f s.",
                paste(format(niters, scientific = FALSE), collapse = ","), cpu, parallel::detectCores(), getRversion(),
                format(Sys.Date()), wall),
        "Per row: 4 chains of `iterations` (2000 stored per chain), joint_lambda = TRUE, the spread move off or on; seeds 1 to 4.",
        "secs: the 4 chains' run (in parallel, median over seeds); ESS: bulk ESS of the 4 chains' stored draws; ESS/s: per second of that run; R-hat: rank R-hat of the second halves.",
        "Cells: median over the 4 seeds [lowest, highest].",
        "scale: the G-spline scale d; gvar: variance of the standardised mixture; varRadj: d^2 gvar.",
        "",
        "| iterations | data | quantity | spread move | secs | ESS | ESS/s | R-hat |",
        "|---|---|---|---|---|---|---|---|",
        rows, "", NOTES)
writeLines(md, "bench/gspline_spread_move.md")
cat(md, sep = "\n")
