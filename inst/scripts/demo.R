# The main job: a cumulative-logit model with normal random intercepts fitted
# by MCMC to the shipped example data, summarised from its sample files.
library(morvex)

d <- cumlogit_example
n <- nrow(d)
# Sample files and plots go to MORVEX_DEMO_DIR (make demo: build/demo), else
# to ./morvex-demo; an earlier demo's files there are replaced.
out <- Sys.getenv("MORVEX_DEMO_DIR", file.path(getwd(), "morvex-demo"))
unlink(out, recursive = TRUE)
dir.create(out, recursive = TRUE)

set.seed(2026)
burn <- 1000
keep <- 3000
cat(sprintf("Fitting %d observations in %d clusters, %d + %d iterations ...\n",
            n, length(unique(d$cluster)), burn, keep))
t0 <- proc.time()[["elapsed"]]
fit <- mcmc_cumlogit(d$y, cluster = d$cluster,
                     X = cbind(x1 = d$x1, x2 = d$x2), V = cbind(int = rep(1, n)),
                     XRE = cbind(b = rep(1, n)), re_dist = "normal",
                     niter = burn, nwrite = 500, dir = out)
unlink(list.files(out, pattern = "[.]sim$", full.names = TRUE))  # discard the burn-in rows
fit <- mcmc_cumlogit(d$y, cluster = d$cluster,
                     X = cbind(x1 = d$x1, x2 = d$x2), V = cbind(int = rep(1, n)),
                     XRE = cbind(b = rep(1, n)), re_dist = "normal",
                     init = fit, niter = keep, nwrite = 500, dir = out)
cat(sprintf("\ndone in %.1f s; sample files in %s\n\n", proc.time()[["elapsed"]] - t0, out))

s <- read_samples(out)
draws <- cbind(s$betaF, `var(b)` = s$varR[, 1])
colnames(draws) <- c(names(fit$theta_fixed), "var(b)")
truth <- c(1, 0, -1.5, 0.8, -0.5, 1)
summ <- t(apply(draws, 2, function(v)
  c(mean = mean(v), sd = sd(v), quantile(v, c(0.025, 0.975)))))
summ <- cbind(summ, truth = truth)
cat("Posterior summaries (thresholds int[Y>c]: P(Y > c) = logistic(int[Y>c] + ...)):\n")
print(round(summ, 3))

png_file <- file.path(out, "morvex-demo.png")
grDevices::png(png_file, width = 1200, height = 1400, res = 110)
op <- graphics::par(mfrow = c(ncol(draws), 2), mar = c(3, 4, 2, 1))
for (j in seq_len(ncol(draws))) {
  graphics::plot(draws[, j], type = "l", col = "grey30", main = paste("trace:", colnames(draws)[j]),
                 xlab = "", ylab = "")
  graphics::abline(h = truth[j], col = "red")
  graphics::plot(stats::density(draws[, j]), main = paste("density:", colnames(draws)[j]),
                 xlab = "", ylab = "")
  graphics::abline(v = truth[j], col = "red")
}
graphics::par(op)
invisible(grDevices::dev.off())
cat(sprintf("\nTrace and density plots: %s\n", png_file))
