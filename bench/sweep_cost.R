# Cost of one sweep of the cumulative-logit sampler (not a test).
#
#   Rscript --vanilla bench/sweep_cost.R LIB [OLDLIB]
#
# LIB: library holding the installed package; OLDLIB (optional): another
# installation to compare peak memory with (an earlier version, say).
#
# 1. Seconds per sweep through the R wrapper (random intercept, 10
#    observations per cluster, C = 3, two covariates) against a plain kernel
#    compiled here (bench/plain_kernel.c: log-likelihood, score and expected
#    information in one loop) in the same run. A sweep evaluates the
#    likelihood four times over all observations (fixed effects: at the
#    current and the proposed values; random effects: the same cluster by
#    cluster), so its floor is four kernel passes.
# 2. Seconds per sweep for n up to 500,000, with a plot (bench/sweep_scaling.png).
# Sweep times leave out a run's set-up: they are the difference between runs
# of 2k and k iterations, over k.
# 3. Peak resident memory of a run at n = 200,000 (p = 4, C = 3, random
#    intercept) above that of the same R session holding only the data, each
#    run in a fresh process (VmHWM after clearing the high-water mark).

args <- commandArgs(trailingOnly = TRUE)

sim <- function(n, p = 2, seed = 20261220) {
  set.seed(seed)
  N <- n %/% 10
  cluster <- rep(seq_len(N), each = 10)
  X <- matrix(rnorm(n * p), n, p)
  b <- rnorm(N)
  eta <- drop(X %*% rep(c(0.8, -0.5), length.out = p)) + b[cluster]
  pgt <- sapply(c(1, 0, -1.5), function(t) plogis(t + eta))
  list(y = as.integer(rowSums(runif(n) < pgt)), X = X, cluster = cluster)
}

run_chain <- function(d, niter) {
  dir <- tempfile("sweep")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  n <- length(d$y)
  set.seed(1)
  capture.output(morvex::mcmc_cumlogit(
    d$y, cluster = d$cluster, X = d$X, V = cbind(rep(1, n)), XRE = cbind(rep(1, n)),
    re_dist = "normal", prior_theta = list(mean = 0, invvar = 0.01),
    prior_re_invvar = list(type = "sduniform", upper = 10), niter = niter, nwrite = niter,
    dir = dir))
}

status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

# In a fresh process: "peak_above_data_mb".
if (length(args) >= 2 && args[1] == "--memory") {
  .libPaths(c(args[2], .libPaths()))
  suppressPackageStartupMessages(library(morvex))
  d <- sim(200000, p = 4)
  invisible(gc())
  rss0 <- status_kb("VmRSS")
  cat("5", file = "/proc/self/clear_refs")
  run_chain(d, 5)
  cat(sprintf("%.1f\n", (status_kb("VmHWM") - rss0) / 1024))
  quit(save = "no")
}

lib <- args[1]
old <- if (length(args) >= 2) args[2] else NA
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(morvex))

# ---- 1. sweep against the plain kernel ----
so <- file.path(tempdir(), paste0("plain_kernel", .Platform$dynlib.ext))
src <- file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "plain_kernel.c")
invisible(file.copy(src, file.path(tempdir(), "plain_kernel.c"), overwrite = TRUE))
old_wd <- setwd(tempdir())
stopifnot(system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "plain_kernel.c"),
                  stdout = FALSE) == 0)
setwd(old_wd)
dyn.load(so)

kernel_seconds <- function(d, reps) {
  n <- length(d$y)
  p <- ncol(d$X)
  Xt <- as.double(t(d$X))
  off <- rnorm(n, sd = 0.5)
  coef <- c(1, 0, -1.5, rep(0.2, p))
  dd <- 3 + p
  system.time(for (r in seq_len(reps))
    .C("plain_cumlogit", d$y, Xt, off, coef, n, 3L, p, ll = double(1), U = double(dd),
       I = double(dd * (dd + 1) / 2)))[["elapsed"]] / reps
}

# Seconds per sweep without the set-up (checks, start values, files): the
# difference between runs of 2k and k iterations, over k.
per_sweep <- function(d, k) {
  t1 <- system.time(run_chain(d, k))[["elapsed"]]
  t2 <- system.time(run_chain(d, 2L * k))[["elapsed"]]
  (t2 - t1) / k
}

d <- sim(2000)
sweep <- per_sweep(d, 3000L)
kern <- kernel_seconds(d, 20000)
cat(sprintf(paste("n = 2000: %.1f us per sweep; plain kernel %.1f us per pass;",
                  "sweep / (4 passes) = %.2f\n"),
            1e6 * sweep, 1e6 * kern, sweep / (4 * kern)))

# ---- 2. scaling in n ----
sizes <- c(2000, 20000, 100000, 200000, 500000)
per <- vapply(sizes, function(n) {
  d <- sim(n)
  per_sweep(d, max(20L, as.integer(2e7 / n)))
}, 0)
tab <- data.frame(n = sizes, ms_per_sweep = round(1e3 * per, 3),
                  ns_per_obs = round(1e9 * per / sizes, 1))
print(tab, row.names = FALSE)
png(file.path(dirname(src), "sweep_scaling.png"), width = 640, height = 480)
plot(sizes, 1e3 * per, log = "xy", type = "b", pch = 19, xlab = "observations n",
     ylab = "ms per sweep", main = "Cumulative-logit sweep time (random intercept, C = 3, p = 2)")
abline(a = log10(1e3 * per[1] / sizes[1]), b = 1, lty = 2)
legend("topleft", c("measured", "proportional to n (through the first point)"),
       lty = c(1, 2), pch = c(19, NA), bty = "n")
invisible(dev.off())

# ---- 3. peak memory at n = 200,000 ----
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
peak <- function(l) as.numeric(tail(system2(file.path(R.home("bin"), "Rscript"),
                                            c("--vanilla", shQuote(script), "--memory", shQuote(l)),
                                            stdout = TRUE), 1))
mem_new <- peak(lib)
cat(sprintf("\npeak RSS above the data, n = 200000 (p = 4, C = 3): %.1f MB", mem_new))
if (!is.na(old)) {
  mem_old <- peak(old)
  cat(sprintf("; with %s: %.1f MB; ratio %.2f", old, mem_old, mem_new / mem_old))
}
cat("\n")
