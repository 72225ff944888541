# Benchmark of predict() (not a test).
#
#   Rscript bench/predict.R [LIB]
#
# A cumulative-logit chain with normal random intercepts (3 logits, two
# covariates) is run for 2,000 stored iterations on the shipped example data;
# predict() then computes the category probabilities of 10,000 new
# observations in 1,000 new clusters for every stored iteration, with the
# random effects of new clusters drawn per iteration, averaged over the chain:
#   predict, mean only           probs = numeric(0)
#   predict, with quantiles      the default probs = c(0.025, 0.5, 0.975)
#   vectorised R                 the same computation in plain R, one
#                                vectorised step per iteration, mean only
# predict() evaluates blocks of observations on threads (by default half the
# processor's, at most 8) and never holds all 2,000 x 40,000 values; both are
# also timed on one and two threads.
# Goal: under 2 s, and no slower than the vectorised R computation.
# Median wall time of 3 runs.
#
# Figures, s (15-core machine shared with other jobs, load 5-15; default 7
# threads; four runs of this script on different loads):
#                       mean only   with quantiles
#   default threads     0.27-0.55   0.54-1.05
#   2 threads           0.56-0.99   1.04-1.76
#   1 thread            0.77-1.80   1.65-2.93
#   vectorised R        2.0-3.5 (mean only)
# Before (one .C call holding every iteration's values, quantiles by rPsort
# per column and probability): mean only 0.9-1.8 s, with quantiles 4.5-5.2 s.

args <- commandArgs(trailingOnly = TRUE)
if (length(args)) .libPaths(c(args[1], .libPaths()))
suppressPackageStartupMessages(library(morvex))

d <- cumlogit_example
dir <- tempfile("bench-predict")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE))
set.seed(1)
fit <- mcmc_cumlogit(d$y, cluster = d$cluster, X = cbind(x1 = d$x1, x2 = d$x2),
                     V = cbind(int = rep(1, nrow(d))), XRE = cbind(b = rep(1, nrow(d))),
                     re_dist = "normal", niter = 2000, nwrite = 2000, dir = dir)
cat("\n")

n <- 10000L; N <- 1000L
X <- cbind(x1 = rnorm(n), x2 = rnorm(n))
V <- cbind(int = rep(1, n)); XRE <- cbind(b = rep(1, n))
cluster <- rep(seq_len(N), each = n / N)

plain_R <- function() {
  s <- read_samples(dir, c("betaF", "varR"))
  th <- as.matrix(s$betaF); v <- as.matrix(s$varR)[, 1]
  C <- 3L
  acc <- matrix(0, C + 1L, n)
  for (k in seq_len(nrow(th))) {
    b <- rnorm(N, 0, sqrt(v[k]))[cluster]
    lin <- drop(X %*% th[k, C + 1:2]) + b
    F <- plogis(outer(th[k, 1:C], lin, "+"))
    acc <- acc + (rbind(1, F) - rbind(F, 0))
  }
  acc / nrow(th)
}
timed <- function(f) {
  t <- replicate(3, system.time(f())[["elapsed"]])
  median(t)
}
pred <- function(probs, threads = NULL) function()
  predict(fit, X = X, V = V, XRE = XRE, cluster = cluster, probs = probs, threads = threads)
res <- c(
  "predict, mean only" = timed(pred(numeric(0))),
  "predict, with quantiles" = timed(pred(c(0.025, 0.5, 0.975))),
  "mean only, 1 thread" = timed(pred(numeric(0), 1L)),
  "with quantiles, 1 thread" = timed(pred(c(0.025, 0.5, 0.975), 1L)),
  "mean only, 2 threads" = timed(pred(numeric(0), 2L)),
  "with quantiles, 2 threads" = timed(pred(c(0.025, 0.5, 0.975), 2L)),
  "vectorised R" = timed(plain_R))
# Both compute the same mean up to Monte Carlo error.
p1 <- predict(fit, X = X, V = V, XRE = XRE, cluster = cluster, probs = numeric(0))
p2 <- plain_R()
cat(sprintf("largest gap of the means: %.4f (Monte Carlo error)\n", max(abs(p1$mean - as.vector(p2)))))
print(round(res, 3))
cat(sprintf("goal under 2 s: %s; no slower than vectorised R: %s\n",
            res[["predict, with quantiles"]] < 2,
            res[["predict, with quantiles"]] <= res[["vectorised R"]]))
