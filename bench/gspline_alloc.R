# Seconds per sweep of a bivariate G-spline model (random intercept and slope
# of x1 on the 200 x 10 cumlogit_example data, default 21 x 21 grid), and the
# md5 of its sample files, so that two builds (e.g. before and after a change
# of the allocation draw) can be compared for time and for identical output.
#
# Usage (from the package root, after installing into LIB):
#   Rscript --vanilla bench/gspline_alloc.R [LIB] [NITER]     (NITER default 3000)

args <- commandArgs(trailingOnly = TRUE)
if (length(args)) .libPaths(c(args[1], .libPaths()))
niter <- if (length(args) > 1) as.integer(args[2]) else 3000L
suppressPackageStartupMessages(library(morvex))

d <- morvex::cumlogit_example
run <- function(gspline) {
  dir <- tempfile("mvxalloc")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  set.seed(1)
  t0 <- proc.time()[["elapsed"]]
  mcmc_cumlogit(d$y, cluster = d$cluster, X = cbind(x1 = d$x1, x2 = d$x2),
                XRE = cbind("(Intercept)" = 1, x1 = d$x1), re_dist = "gspline",
                gspline = gspline, niter = niter, nwrite = niter, dir = dir)
  secs <- proc.time()[["elapsed"]] - t0
  files <- sort(list.files(dir, pattern = "\\.sim$"))
  md5 <- unname(tools::md5sum(file.path(dir, files)))
  all <- tempfile()
  writeLines(md5, all)
  cat(sprintf("K = %d: %.3g ms per sweep, md5 of the %d files' md5s %s\n", gspline$K,
              1000 * secs / niter, length(files), tools::md5sum(all)))
}
for (K in c(10L, 20L)) run(list(K = K, delta = 4 / K))
