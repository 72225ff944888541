# The R around the sampler in morvex_clmm(): set-up and wrap-up against the
# sweeps (the driver's chunks), from R's profiler, at n = 2e5 and 1e6
# observations (clusters of 10) and niter = 10.
# Run: Rscript bench/formula_overhead.R [library]; MORVEX_BENCH_SKIP_1E6=1 skips 1e6.
args <- commandArgs(trailingOnly = TRUE)
if (length(args)) .libPaths(c(args[1], .libPaths()))
suppressPackageStartupMessages(library(morvex))

one_size <- function(n) {
  set.seed(1)
  N <- n / 10
  d <- data.frame(g = rep(seq_len(N), each = 10), x1 = rnorm(n), x2 = rnorm(n))
  d$y <- cut(d$x1 + rnorm(N)[d$g] + rlogis(n), c(-Inf, -1, 0, 1, Inf), labels = FALSE)
  prof <- tempfile()
  Rprof(prof, interval = 0.01)
  t <- system.time(suppressWarnings(morvex_clmm(factor(y) ~ x1 + x2 + (1 | g), data = d,
                                                niter = 10, warmup = 5, chains = 1, seed = 1,
                                                progress = FALSE)))[["elapsed"]]
  Rprof(NULL)
  s <- summaryRprof(prof)$by.total
  share <- function(f) if ((f <- dQuote(f, FALSE)) %in% rownames(s)) s[f, "total.pct"] / 100 else 0
  cat(sprintf("n = %.0e: %.2f s in all, sweeps %.2f s, set-up + wrap-up %.2f s (of it re_newton %.2f s)\n",
              n, t, t * share("chunk"), t * (1 - share("chunk")), t * share("re_newton")))
  top <- summaryRprof(prof)$by.self
  print(utils::head(top[, c("self.time", "self.pct")], 8))
}
one_size(2e5)
if (Sys.getenv("MORVEX_BENCH_SKIP_1E6") != "1") one_size(1e6)
