# Seconds per sweep of the cumulative-logit fit (not a test): the data of
# bench/moves_vs_stan.R (ordinal, 200 clusters x 10), random intercept and
# random intercept + slope of x1, sampler "plain" and the default, 3000 sweeps.
# Sample files (.sim) of each fit are md5-summed so that two libraries can be
# checked for identical draws.
#
#   Rscript --vanilla bench/cumlogit_sweep_cost.R LIB [OUT.tsv]

args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(args[1], .libPaths()))
suppressPackageStartupMessages(library(morvex))
out <- if (length(args) >= 2L) args[2] else ""

simulate <- function(variant) {
  set.seed(20261220)
  N <- 200L
  cluster <- rep(seq_len(N), each = 10L)
  n <- length(cluster)
  x1 <- stats::rnorm(n)
  x2 <- stats::rbinom(n, 1L, 0.5)
  b <- stats::rnorm(N, 0, 1)
  set.seed(20261221)
  u <- stats::rnorm(N, 0, 0.5)
  eta <- b[cluster] + if (variant == "slope") u[cluster] * x1 else 0
  eta <- eta + 0.8 * x1 - 0.5 * x2
  U <- stats::runif(n)
  y <- rowSums(outer(U, c(1, 0, -1.5), function(u, th) u < stats::plogis(th + eta)))
  data.frame(cluster, x1, x2, y = factor(y, levels = 0:3, ordered = TRUE))
}

fit <- function(variant, sampler) {
  d <- simulate(variant)
  f <- if (variant == "slope") y ~ x1 + x2 + (1 + x1 | cluster) else y ~ x1 + x2 + (1 | cluster)
  dir <- tempfile("cost")
  secs <- system.time(suppressWarnings(morvex_clmm(
    f, data = d, niter = 3000L, warmup = 1000L, chains = 1L, seed = 1L, progress = FALSE,
    sampler = sampler, dir = dir)))[["elapsed"]]
  files <- sort(list.files(dir, pattern = "[.]sim$", recursive = TRUE, full.names = TRUE))
  md5 <- paste(basename(files), unname(tools::md5sum(files)), collapse = " ")
  unlink(dir, recursive = TRUE)
  c(secs = secs, md5 = md5)
}

res <- do.call(rbind, lapply(c("ri", "slope"), function(v)
  do.call(rbind, lapply(c("plain", "default"), function(sm)
    data.frame(model = v, sampler = sm, t(fit(v, sm)))))))
print(res[, 1:3])
if (nzchar(out)) utils::write.table(res, out, sep = "\t", quote = FALSE, row.names = FALSE)
