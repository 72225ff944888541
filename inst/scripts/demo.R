# The main job: mixed models fitted by MCMC to the shipped example data, a
# cumulative-logit model and a Poisson model with an exposure offset, both
# with normal random intercepts, summarised from their sample files.
library(morvex)

# Sample files and plots go to MORVEX_DEMO_DIR (make demo: build/demo), else
# to ./morvex-demo; an earlier demo's files there are replaced.
root <- Sys.getenv("MORVEX_DEMO_DIR", file.path(getwd(), "morvex-demo"))
unlink(root, recursive = TRUE)
burn <- 1000
keep <- 3000

# Runs burn-in, discards its rows, continues the chain for `keep` iterations
# and returns the kept draws of the fixed effects and var(b).
run_chain <- function(sampler, args, dir) {
  dir.create(dir, recursive = TRUE)
  t0 <- proc.time()[["elapsed"]]
  fit <- do.call(sampler, c(args, list(niter = burn, nwrite = 500, dir = dir)))
  unlink(list.files(dir, pattern = "[.]sim$", full.names = TRUE))
  fit <- do.call(sampler, c(args, list(init = fit, niter = keep, nwrite = 500, dir = dir)))
  cat(sprintf("done in %.1f s; sample files in %s\n", proc.time()[["elapsed"]] - t0, dir))
  s <- read_samples(dir)
  draws <- cbind(s$betaF, s$varR[, 1])
  colnames(draws) <- c(names(fit$theta_fixed), "var(b)")
  draws
}

summarise <- function(draws, truth) {
  summ <- t(apply(draws, 2, function(v)
    c(mean = mean(v), sd = sd(v), quantile(v, c(0.025, 0.975)))))
  print(round(cbind(summ, truth = truth), 3))
}

plot_draws <- function(draws, truth, file) {
  grDevices::png(file, width = 1200, height = 230 * ncol(draws) + 80, res = 110)
  op <- graphics::par(mfrow = c(ncol(draws), 2), mar = c(3, 4, 2, 1))
  for (j in seq_len(ncol(draws))) {
    graphics::plot(draws[, j], type = "l", col = "grey30", xlab = "", ylab = "",
                   main = paste("trace:", colnames(draws)[j]))
    graphics::abline(h = truth[j], col = "red")
    graphics::plot(stats::density(draws[, j]), xlab = "", ylab = "",
                   main = paste("density:", colnames(draws)[j]))
    graphics::abline(v = truth[j], col = "red")
  }
  graphics::par(op)
  invisible(grDevices::dev.off())
  cat(sprintf("Trace and density plots: %s\n\n", file))
}

set.seed(2026)

d <- cumlogit_example
n <- nrow(d)
cat(sprintf("Cumulative logit, normal random intercepts: %d observations in %d clusters, %d + %d iterations\n",
            n, length(unique(d$cluster)), burn, keep))
draws <- run_chain(mcmc_cumlogit,
                   list(d$y, cluster = d$cluster, X = cbind(x1 = d$x1, x2 = d$x2),
                        V = cbind(int = rep(1, n)), XRE = cbind(b = rep(1, n)),
                        re_dist = "normal"),
                   file.path(root, "cumlogit"))
truth <- c(1, 0, -1.5, 0.8, -0.5, 1)
cat("Posterior summaries (P(Y > c) = logistic(int[Y>c] + 0.8 x1 - 0.5 x2 + b)):\n")
summarise(draws, truth)
plot_draws(draws, truth, file.path(root, "cumlogit.png"))

d <- poisson_example
n <- nrow(d)
cat(sprintf("Poisson with offset log(t), normal random intercepts: %d observations in %d clusters, %d + %d iterations\n",
            n, length(unique(d$cluster)), burn, keep))
draws <- run_chain(mcmc_poisson,
                   list(d$y, offset = log(d$t), cluster = d$cluster,
                        X = cbind(int = 1, x1 = d$x1, x2 = d$x2), XRE = cbind(b = rep(1, n)),
                        re_dist = "normal"),
                   file.path(root, "poisson"))
truth <- c(0.5, 0.3, -0.4, 0.25)
cat("Posterior summaries (y ~ Poisson(t exp(int + 0.3 x1 - 0.4 x2 + b))):\n")
summarise(draws, truth)
plot_draws(draws, truth, file.path(root, "poisson.png"))
