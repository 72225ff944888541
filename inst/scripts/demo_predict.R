# Category probabilities for new clusters from the demo's ordinal chain: the
# random intercepts integrated out, with 95% posterior intervals, plotted
# against x1 for three values of x2. Run at the end of demo.R (root, burn set
# there), or on its own after it.
library(morvex)

root <- if (exists("root")) root else Sys.getenv("MORVEX_DEMO_DIR", file.path(getwd(), "morvex-demo"))
burn <- if (exists("burn")) burn else 1000
chain_dir <- file.path(root, "cumlogit")
if (!file.exists(file.path(chain_dir, "betaF.sim")))
  stop("run the demo first: no ordinal chain in ", chain_dir, call. = FALSE)

fit <- morvex_chain(chain_dir, model = "cumlogit", C = 3, re_dist = "normal")
grid <- expand.grid(x1 = seq(-2, 2, length.out = 41), x2 = c(-1, 0, 1))
m <- nrow(grid)
t0 <- proc.time()[["elapsed"]]
pr <- predict(fit, X = cbind(x1 = grid$x1, x2 = grid$x2), V = cbind(int = rep(1, m)),
              XRE = cbind(b = rep(1, m)), skip = burn, probs = c(0.025, 0.975))
cat(sprintf("Predicted P(Y = c) for %d new clusters from %s in %.2f s\n", m, chain_dir,
            proc.time()[["elapsed"]] - t0))
pr$x1 <- grid$x1[pr$observation]
pr$x2 <- grid$x2[pr$observation]
print(head(pr[pr$x2 == 0 & pr$x1 == 0, c("category", "mean", "2.5%", "97.5%")]), row.names = FALSE)

file <- file.path(root, "cumlogit-predict.png")
grDevices::png(file, width = 1400, height = 500, res = 120)
op <- graphics::par(mfrow = c(1, 3), mar = c(4.5, 4.5, 3, 1), oma = c(0, 0, 2.5, 0))
cols <- c("#1b9e77", "#d95f02", "#7570b3", "#e7298a")
for (v in c(-1, 0, 1)) {
  graphics::plot(NA, xlim = c(-2, 2), ylim = c(0, 1), xlab = "x1", ylab = "P(Y = c), new cluster",
                 main = sprintf("x2 = %g", v))
  for (c in 0:3) {
    s <- pr[pr$x2 == v & pr$category == c, ]
    graphics::polygon(c(s$x1, rev(s$x1)), c(s$`2.5%`, rev(s$`97.5%`)),
                      col = grDevices::adjustcolor(cols[c + 1], 0.25), border = NA)
    graphics::lines(s$x1, s$mean, col = cols[c + 1], lwd = 2)
  }
  graphics::legend("top", horiz = TRUE, bty = "n", legend = paste("c =", 0:3), col = cols, lwd = 2, cex = 0.9)
}
graphics::mtext("Cumulative logit, random intercepts integrated out: posterior mean and 95% interval",
                side = 3, outer = TRUE, line = 0.8, font = 2)
graphics::par(op)
invisible(grDevices::dev.off())
cat(sprintf("Prediction plot: %s\n", file))
