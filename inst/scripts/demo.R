# The main job: mixed models fitted by MCMC to the shipped example data, a
# cumulative-logit model and a Poisson model with an exposure offset, both
# with normal random intercepts, summarised from their sample files.
library(morvex)

# Sample files and plots go to MORVEX_DEMO_DIR (make demo: build/demo), else
# to ./morvex-demo. An earlier demo's files there are removed first, so every
# chain starts in a new, empty directory.
root <- Sys.getenv("MORVEX_DEMO_DIR", file.path(getwd(), "morvex-demo"))
unlink(root, recursive = TRUE)
burn <- 1000
keep <- 3000

# Runs one chain of burn + keep iterations in an empty directory of its own
# and returns the kept draws of the fixed effects and var(b), with the
# iteration numbers of their rows.
run_chain <- function(sampler, args, dir) {
  dir.create(dir, recursive = TRUE)
  t0 <- proc.time()[["elapsed"]]
  fit <- do.call(sampler, c(args, list(niter = burn + keep, nwrite = 500, dir = dir)))
  cat(sprintf("done in %.1f s; sample files in %s\n", proc.time()[["elapsed"]] - t0, dir))
  s <- read_samples(dir, c("iteration", "betaF", "varR"))
  kept <- -seq_len(burn)
  draws <- cbind(as.matrix(s$betaF)[kept, , drop = FALSE], as.matrix(s$varR)[kept, 1])
  colnames(draws) <- c(names(fit$theta_fixed), "var(b)")
  list(draws = draws, iteration = as.numeric(as.matrix(s$iteration)[kept, 1]))
}

summarise <- function(draws, truth) {
  summ <- t(apply(draws, 2, function(v)
    c(mean = mean(v), sd = sd(v), quantile(v, c(0.025, 0.975)))))
  print(round(cbind(summ, truth = truth), 3))
}

# One row per parameter: the trace against the iteration number and the
# posterior density with its central 95% interval shaded, the true value of
# the simulation marked on both; one legend for the figure.
plot_draws <- function(chain, truth, model, data, file) {
  draws <- chain$draws
  k <- ncol(draws)
  cols <- c(trace = "grey35", truth = "red3", density = "black", interval = "#9ecae1")
  grDevices::png(file, width = 1400, height = 240 * k + 200, res = 120)
  op <- graphics::par(mfrow = c(k, 2), mar = c(4, 4.5, 2, 1), oma = c(3, 0, 4.5, 0),
                      mgp = c(2.3, 0.7, 0), cex.lab = 1.05)
  for (j in seq_len(k)) {
    v <- draws[, j]
    name <- colnames(draws)[j]
    graphics::plot(chain$iteration, v, type = "l", col = cols[["trace"]],
                   xlab = "iteration", ylab = name, main = paste("trace of", name))
    graphics::abline(h = truth[j], col = cols[["truth"]], lwd = 2)
    dens <- stats::density(v)
    ci <- stats::quantile(v, c(0.025, 0.975))
    inside <- dens$x >= ci[1] & dens$x <= ci[2]
    graphics::plot(dens, xlab = name, ylab = "posterior density", col = cols[["density"]],
                   main = sprintf("posterior of %s: 95%% interval [%.3g, %.3g]", name, ci[1], ci[2]),
                   xlim = range(dens$x, truth[j]))
    graphics::polygon(c(ci[1], dens$x[inside], ci[2]), c(0, dens$y[inside], 0),
                      col = cols[["interval"]], border = NA)
    graphics::lines(dens, col = cols[["density"]], lwd = 1.5)
    graphics::abline(v = truth[j], col = cols[["truth"]], lwd = 2)
  }
  graphics::mtext(model, side = 3, outer = TRUE, line = 2.2, font = 2, cex = 1.2)
  graphics::mtext(sprintf("%s: %d draws after %d burn-in iterations", data, length(chain$iteration), burn),
                  side = 3, outer = TRUE, line = 0.6)
  # The legend sits in the figure's bottom margin, across both columns.
  graphics::par(fig = c(0, 1, 0, 1), oma = c(0, 0, 0, 0), mar = c(0, 0, 0, 0), new = TRUE)
  graphics::plot.new()
  graphics::legend("bottom", horiz = TRUE, bty = "n", inset = 0.005, cex = 1.05,
                   legend = paste0(c("draws", "true value (simulation)", "posterior density", "central 95% interval"), "    "),
                   col = c(cols[["trace"]], cols[["truth"]], cols[["density"]], cols[["interval"]]),
                   lwd = c(1, 2, 1.5, 12), seg.len = 2.5, text.width = NA)
  graphics::par(op)
  invisible(grDevices::dev.off())
  cat(sprintf("Trace and density plots: %s\n\n", file))
}

set.seed(2026)

# True values from data-raw/cumlogit_example.R and data-raw/poisson_example.R.
d <- cumlogit_example
n <- nrow(d)
cat(sprintf("Cumulative logit, normal random intercepts: %d observations in %d clusters, %d + %d iterations\n",
            n, length(unique(d$cluster)), burn, keep))
chain <- run_chain(mcmc_cumlogit,
                   list(d$y, cluster = d$cluster, X = cbind(x1 = d$x1, x2 = d$x2),
                        V = cbind(int = rep(1, n)), XRE = cbind(b = rep(1, n)),
                        re_dist = "normal"),
                   file.path(root, "cumlogit"))
truth <- c(1, 0, -1.5, 0.8, -0.5, 1)
cat("Posterior summaries (P(Y > c) = logistic(int[Y>c] + 0.8 x1 - 0.5 x2 + b)):\n")
summarise(chain$draws, truth)
plot_draws(chain, truth, "Cumulative logit model with normal random intercepts", "cumlogit_example",
           file.path(root, "cumlogit.png"))

d <- poisson_example
n <- nrow(d)
cat(sprintf("Poisson with offset log(t), normal random intercepts: %d observations in %d clusters, %d + %d iterations\n",
            n, length(unique(d$cluster)), burn, keep))
chain <- run_chain(mcmc_poisson,
                   list(d$y, offset = log(d$t), cluster = d$cluster,
                        X = cbind(int = 1, x1 = d$x1, x2 = d$x2), XRE = cbind(b = rep(1, n)),
                        re_dist = "normal"),
                   file.path(root, "poisson"))
truth <- c(0.5, 0.3, -0.4, 0.25)
cat("Posterior summaries (y ~ Poisson(t exp(int + 0.3 x1 - 0.4 x2 + b))):\n")
summarise(chain$draws, truth)
plot_draws(chain, truth, "Poisson model with offset log(t) and normal random intercepts", "poisson_example",
           file.path(root, "poisson.png"))
source(system.file("scripts", "demo_predict.R", package = "morvex", mustWork = TRUE), local = TRUE)
source(system.file("scripts", "demo_gspline.R", package = "morvex", mustWork = TRUE), local = TRUE)
