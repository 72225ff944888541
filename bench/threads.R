# Seconds per sweep at n = 1e6 on 1, 2 and 4 threads, both families (not a
# test). Random intercept, 10 observations per cluster, two covariates (the
# cumulative logit with C = 3). A sweep time leaves out the run's set-up: the
# difference between runs of 2k and k iterations, over k. The files of the
# runs are compared across the thread counts as well.
#
#   Rscript --vanilla bench/threads.R LIB [n]

args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(args[1], .libPaths()))
suppressPackageStartupMessages(library(morvex))
n <- if (length(args) >= 2) as.numeric(args[2]) else 1e6
threads <- c(1, 2, 4)
k <- 20L

set.seed(20261220)
N <- n %/% 10
cluster <- rep(seq_len(N), each = 10)
X <- matrix(rnorm(n * 2), n, 2)
eta <- drop(X %*% c(0.8, -0.5)) + rnorm(N)[cluster]
y_cl <- as.integer(rowSums(runif(n) < sapply(c(1, 0, -1.5), function(t) plogis(t + eta))))
y_po <- rpois(n, exp(0.3 * eta))

run <- function(family, niter, th) {
  dir <- tempfile("threads")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  set.seed(1)
  common <- list(cluster = cluster, XRE = cbind(rep(1, n)), re_dist = "normal",
                 prior_theta = list(mean = 0, invvar = 0.01),
                 prior_re_invvar = list(type = "sduniform", upper = 10),
                 niter = niter, nwrite = niter, dir = dir, threads = th)
  t <- system.time(if (family == "cumlogit")
    do.call(mcmc_cumlogit, c(list(y_cl, X = X, V = cbind(rep(1, n))), common))
  else do.call(mcmc_poisson, c(list(y_po, X = cbind(1, X)), common)))[["elapsed"]]
  list(seconds = t, md5 = unname(tools::md5sum(sort(list.files(dir, "\\.sim$", full.names = TRUE)))))
}

for (family in c("cumlogit", "poisson")) {
  per <- vapply(threads, function(th) {
    a <- run(family, k, th)
    b <- run(family, 2L * k, th)
    c(sweep = (b$seconds - a$seconds) / k, md5 = paste(b$md5, collapse = ""))
  }, c(sweep = "", md5 = ""))
  s <- as.numeric(per["sweep", ])
  cat(sprintf("%s, n = %g: seconds per sweep %s on %s threads; speed-up on %d: %.2f; files %s\n",
              family, n, paste(sprintf("%.3f", s), collapse = " / "),
              paste(threads, collapse = " / "), max(threads), s[1] / s[length(s)],
              if (length(unique(per["md5", ])) == 1L) "identical" else "DIFFERENT"))
}
