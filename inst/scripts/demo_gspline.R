# Random intercepts whose distribution is not normal: the ordinal example with
# a bimodal random intercept (cumlogit_bimodal) fitted with normal and with
# G-spline random effects; the estimated densities of the random intercepts
# are plotted against the true mixture. Sourced by demo.R (root, burn, keep).
d <- cumlogit_bimodal
n <- nrow(d)
cat(sprintf(paste("Cumulative logit, bimodal random intercepts: %d observations in %d clusters,",
                  "normal and G-spline random effects, %d + %d iterations\n"),
            n, length(unique(d$cluster)), burn, keep))
fits <- list()
for (re in c("normal", "gspline")) {
  dir <- file.path(root, paste0("bimodal-", re))
  dir.create(dir, recursive = TRUE)
  t0 <- proc.time()[["elapsed"]]
  fits[[re]] <- mcmc_cumlogit(d$y, cluster = d$cluster, X = cbind(x1 = d$x1, x2 = d$x2),
                              XRE = cbind("(Intercept)" = rep(1, n)), re_dist = re,
                              niter = burn + keep, nwrite = 500, dir = dir)
  cat(sprintf("  %s: done in %.1f s; sample files in %s\n", re,
              proc.time()[["elapsed"]] - t0, dir))
}

grid <- seq(-4, 4, length.out = 201)
true_density <- function(x) 0.5 * dnorm(x, -1.5, 0.5) + 0.5 * dnorm(x, 1.5, 0.5)
# Normal fit: the average over the kept iterations of the N(0, var(b)) density.
s <- read_samples(fits$normal$dir, "varR")
v <- s$varR[-seq_len(burn), 1]
dens_normal <- rowMeans(vapply(v, function(vv) dnorm(grid, 0, sqrt(vv)), grid))
dens_gspline <- gspline_re_density(fits$gspline, grid = grid, skip = burn)
l1 <- function(f) sum(abs(f - true_density(grid))) * diff(grid[1:2])
cat(sprintf("  L1 distance to the true density: normal %.3f, G-spline %.3f\n",
            l1(dens_normal), l1(dens_gspline$mean)))
s <- read_samples(fits$gspline$dir, c("betaF", "betaRadj", "varRadj"))
kept <- -seq_len(burn)
cat("  G-spline fit, posterior means: slopes",
    paste(sprintf("%.3f", colMeans(s$betaF[kept, 4:5])), collapse = ", "),
    "(true 0.8, -0.5); adjusted thresholds",
    paste(sprintf("%.3f", colMeans(s$betaRadj[kept, ])), collapse = ", "),
    "(true 1, 0, -1.5 plus the mean of b); var(b)",
    sprintf("%.3f", mean(s$varRadj[kept, 1])), "(true 2.5)\n")

file <- file.path(root, "bimodal-densities.png")
grDevices::png(file, width = 900, height = 600, res = 110)
plot(dens_gspline, main = "Random intercepts of cumlogit_bimodal",
     xlab = "random intercept (centred)", ylab = "density", legend = FALSE)
graphics::lines(grid, true_density(grid), lwd = 2, lty = 2)
graphics::lines(grid, dens_normal, lwd = 2, col = "darkorange")
graphics::legend("topleft", bty = "n", lwd = 2, lty = c(1, 1, 2),
                 col = c("black", "darkorange", "black"),
                 legend = c("G-spline (posterior mean, 95% band)", "normal", "true"))
invisible(grDevices::dev.off())
cat(sprintf("Densities of the random intercepts: %s\n\n", file))
