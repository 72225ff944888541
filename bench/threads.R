# Seconds per sweep at n = 1e6 on 1, 2 and 4 threads, both families (not a
# test). Random intercept, 10 observations per cluster, two covariates (the
# cumulative logit with C = 3). Only the library calls are timed (the R-side
# set-up of a run at this n takes seconds and varies more than the sweeps),
# and a sweep time leaves out the library's own set-up: the difference
# between runs of 2k and k iterations, over k, the smaller of two tries each.
# The files of the runs are compared across the thread counts as well.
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

# Seconds spent in the library calls of a run: the chunk function that
# run_chain() is handed, timed.
library_seconds <- new.env()
invisible(trace(morvex:::run_chain, print = FALSE, where = asNamespace("morvex"), tracer = quote({
  chunk_untimed <- chunk
  chunk <- function(...) {
    t0 <- proc.time()[["elapsed"]]
    on.exit(library_seconds$s <- library_seconds$s + proc.time()[["elapsed"]] - t0)
    chunk_untimed(...)
  }
})))

run <- function(family, niter, th) {
  dir <- tempfile("threads")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  set.seed(1)
  library_seconds$s <- 0
  common <- list(cluster = cluster, XRE = cbind(rep(1, n)), re_dist = "normal",
                 prior_theta = list(mean = 0, invvar = 0.01),
                 prior_re_invvar = list(type = "sduniform", upper = 10),
                 niter = niter, nwrite = niter, dir = dir, threads = th)
  if (family == "cumlogit")
    do.call(mcmc_cumlogit, c(list(y_cl, X = X, V = cbind(rep(1, n))), common))
  else do.call(mcmc_poisson, c(list(y_po, X = cbind(1, X)), common))
  list(seconds = library_seconds$s, md5 = unname(tools::md5sum(sort(list.files(dir, "\\.sim$", full.names = TRUE)))))
}

for (family in c("cumlogit", "poisson")) {
  per <- vapply(threads, function(th) {
    a <- lapply(1:2, function(r) run(family, k, th))
    b <- lapply(1:2, function(r) run(family, 2L * k, th))
    secs <- function(x) min(vapply(x, `[[`, 0, "seconds"))
    c(sweep = (secs(b) - secs(a)) / k, md5 = paste(b[[1]]$md5, collapse = ""))
  }, c(sweep = "", md5 = ""))
  s <- as.numeric(per["sweep", ])
  cat(sprintf("%s, n = %g: seconds per sweep %s on %s threads; speed-up on %d: %.2f; files %s\n",
              family, n, paste(sprintf("%.3f", s), collapse = " / "),
              paste(threads, collapse = " / "), max(threads), s[1] / s[length(s)],
              if (length(unique(per["md5", ])) == 1L) "identical" else "DIFFERENT"))
}
