# morvex_clmm() with its defaults at n = 1e6 observations (1e5 clusters of
# 10), cumulative logit with a random intercept: it runs (the random effects
# go to the running summary "b_summary.sim", a full "b.sim" would be 3.2 GB),
# with its set-up and wrap-up against the time of 100 sweeps, and the peak
# memory above the data.
#
#   Rscript --vanilla bench/large_n.R [library]
#
# The chunk hook times every chunk: the sweeps' rate from the chunks after the
# first, set-up = start to the first chunk's end less that chunk's sweeps,
# wrap-up = last chunk's end to the return. Peak memory is VmHWM of the
# process, its peak reset (/proc/self/clear_refs) once the data are made,
# less the resident size then. Takes minutes.
args <- commandArgs(trailingOnly = TRUE)
if (length(args)) .libPaths(c(args[1L], .libPaths()))
suppressPackageStartupMessages(library(morvex))

status_kb <- function(key) {
  line <- grep(paste0("^", key, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

n <- 1e6
set.seed(1)
N <- n / 10
d <- data.frame(g = rep(seq_len(N), each = 10), x1 = rnorm(n))
d$y <- factor(cut(0.5 * d$x1 + rnorm(N)[d$g] + rlogis(n), c(-Inf, -1, 0, 1, Inf), labels = FALSE),
              ordered = TRUE)
invisible(gc())
writeLines("5", "/proc/self/clear_refs")
rss_data <- status_kb("VmRSS")

marks <- list()
options(morvex.chunk_hook = function(iter) marks[[length(marks) + 1L]] <<-
  c(t = proc.time()[["elapsed"]], iter = iter))
dir <- tempfile("morvex-large-")
t0 <- proc.time()[["elapsed"]]
fit <- suppressWarnings(morvex_clmm(y ~ x1 + (1 | g), data = d, dir = dir, seed = 1))
t_end <- proc.time()[["elapsed"]]
peak <- status_kb("VmHWM")

m <- do.call(rbind, marks)
rate <- diff(range(m[-1L, "t"])) / diff(range(m[-1L, "iter"]))
setup <- m[1L, "t"] - t0 - m[1L, "iter"] * rate
wrapup <- t_end - m[nrow(m), "t"]
files <- list.files(fit$dir, full.names = TRUE)
cat(sprintf("n = %.0e, %d clusters, niter = %d (warm-up %d), store_b = %s\n", n, N, fit$niter,
            fit$warmup, fit$store_b))
cat(sprintf("in all %.1f s; 100 sweeps %.2f s; set-up %.2f s + wrap-up %.2f s = %.2f s (%.1f x 100 sweeps)\n",
            t_end - t0, 100 * rate, setup, wrapup, setup + wrapup, (setup + wrapup) / (100 * rate)))
cat(sprintf("peak memory above the data: %.0f MB (VmHWM %.0f MB, resident with the data %.0f MB)\n",
            (peak - rss_data) / 1024, peak / 1024, rss_data / 1024))
cat("files (MB):\n")
print(stats::setNames(round(file.size(files) / 1e6, 2), basename(files)))
t_re <- system.time(re <- ranef(fit))[["elapsed"]]
cat(sprintf("ranef() from b_summary.sim: %.2f s, %d rows\n", t_re, nrow(re)))
unlink(dir, recursive = TRUE)
