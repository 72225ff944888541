# predict() on a formula fit (random effects integrated out) against the
# draw-keeping path it replaced and the low-level threaded call: wall time and
# peak resident memory for 10,000 new observations and 2,000 kept iterations.
# Run: Rscript bench/predict_formula.R [library]
args <- commandArgs(trailingOnly = TRUE)
if (length(args)) .libPaths(c(args[1], .libPaths()))
suppressPackageStartupMessages(library(morvex))

# Peak resident memory since the last reset (Linux), in MB.
reset_peak <- function() try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)
peak_mb <- function() {
  st <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", st[startsWith(st, "VmHWM")])) / 1024
}
measure <- function(label, expr) {
  gc(); reset_peak()
  t <- system.time(force(expr))[["elapsed"]]
  cat(sprintf("%-34s %8.2f s %9.0f MB peak\n", label, t, peak_mb()))
  invisible(expr)
}

run_case <- function(model) {
  set.seed(1)
  data <- if (model == "poisson") poisson_example else cumlogit_example
  fit <- suppressWarnings(if (model == "poisson")
    morvex_glmm(y ~ x1 + x2 + offset(log(t)) + (1 | cluster), data = data, niter = 2500,
                warmup = 500, chains = 1, seed = 1, progress = FALSE)
  else morvex_clmm(factor(y) ~ x1 + x2 + (1 | cluster), data = data, niter = 2500,
                   warmup = 500, chains = 1, seed = 1, progress = FALSE))
  nd <- data[sample(nrow(data), 10000, TRUE), ]
  rownames(nd) <- NULL
  des <- morvex:::prediction_data(fit, nd)
  ext <- morvex:::draw_extent(fit)
  cat(sprintf("\n%s: %d observations, %d kept iterations, one chain\n", model, nrow(nd), sum(ext$n)))
  cat(sprintf("%-34s %8s   %9.0f MB peak\n", "(after set-up)", "", peak_mb()))
  measure("low-level call", predict(fit$chains[[1]], X = des$X, V = des$V, XRE = des$XRE,
                                    offset = des$offset, skip = ext$skip[1],
                                    rows = ext$skip[1] + ext$n[1], probs = c(0.025, 0.975)))
  measure("predict(fit, nd, interval = TRUE)", new <- predict(fit, nd, interval = TRUE))
  measure("draws path (before)", old <- morvex:::summarise_values(
    fit, morvex:::predicted_draws(fit, nd, "integrate"), TRUE, 0.95))
}
for (model in c("poisson", "cumlogit")) run_case(model)
