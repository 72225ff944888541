# Peak memory of the formula path against the low-level call at n = 2e5
# (clusters of 10, cumulative logit with a random intercept, 20 iterations),
# each in a fresh R process: the peak resident set (VmHWM, reset once the data
# are made) above the resident set then. The formula path loads reformulas
# and Matrix, memory that stays; "fixed" is what loading them alone adds, so
# the formula path is given with and without it, and both paths with them
# loaded beforehand (a larger heap collects less often).
#
#   Rscript --vanilla bench/formula_memory.R [library]
args <- commandArgs(trailingOnly = TRUE)

status_kb <- function(key) {
  line <- grep(paste0("^", key, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

run_one <- function(what, n) {
  suppressPackageStartupMessages(library(morvex))
  set.seed(1)
  N <- n / 10
  d <- data.frame(g = rep(seq_len(N), each = 10), x1 = rnorm(n), x2 = rnorm(n))
  d$y <- cut(d$x1 + rnorm(N)[d$g] + rlogis(n), c(-Inf, -1, 0, 1, Inf), labels = FALSE)
  if (what %in% c("low_loaded", "formula_loaded")) loadNamespace("reformulas")
  dir <- tempfile("fmem")
  dir.create(dir)
  invisible(gc())
  writeLines("5", "/proc/self/clear_refs")
  rss0 <- status_kb("VmRSS")
  common <- list(niter = 20, warmup = 10, seed = 1, progress = FALSE, dir = dir, overwrite = TRUE)
  switch(what,
    fixed = loadNamespace("reformulas"),
    formula = , formula_loaded = suppressWarnings(do.call(morvex_clmm, c(list(factor(y) ~ x1 + x2 + (1 | g), data = d),
                                                      common))),
    low = , low_loaded = suppressWarnings(mcmc_cumlogit(d$y - 1L, X = cbind(x1 = d$x1, x2 = d$x2),
                                         cluster = d$g, XRE = cbind(rep(1, n)), re_dist = "normal",
                                         niter = 20, nwrite = 20, dir = dir)))
  cat(sprintf("%.1f\n", (status_kb("VmHWM") - rss0) / 1024))
  unlink(dir, recursive = TRUE)
}

if (length(args) >= 2 && args[1] == "--one") {
  if (length(args) >= 3) .libPaths(c(args[3], .libPaths()))
  run_one(args[2], 2e5)
  quit(save = "no")
}
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
peak <- vapply(c("low", "low_loaded", "formula", "formula_loaded", "fixed"), function(w) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c("--vanilla", shQuote(script), "--one", w, if (length(args)) shQuote(args[1])),
                 stdout = TRUE)
  as.numeric(tail(out, 1))
}, 0)
cat(sprintf(paste("n = 2e5: peak above the data: low-level %.0f MB, formula %.0f MB (%.2fx);",
                  "loading reformulas/Matrix %.0f MB, formula without it %.0f MB (%.2fx)\n"),
            peak[["low"]], peak[["formula"]], peak[["formula"]] / peak[["low"]], peak[["fixed"]],
            peak[["formula"]] - peak[["fixed"]], (peak[["formula"]] - peak[["fixed"]]) / peak[["low"]]))
cat(sprintf(paste("with reformulas/Matrix loaded beforehand (not counted): low-level %.0f MB, formula",
                  "%.0f MB (%.2fx); formula loading them over it %.2fx\n"),
            peak[["low_loaded"]], peak[["formula_loaded"]], peak[["formula_loaded"]] / peak[["low_loaded"]],
            peak[["formula"]] / peak[["low_loaded"]]))
