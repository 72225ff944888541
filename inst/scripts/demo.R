# Demo: draws from a bivariate G-spline and summarises the draws.
library(morvex)
set.seed(2026)
k1 <- seq(-2, 2, by = 0.5)
k2 <- seq(-1.5, 1.5, by = 0.5)
w <- outer(dnorm(k1, -0.5, 0.8), dnorm(k2, 0.3, 0.6))
draws <- r_bigspline(10000, k1, k2, sigma1 = 0.3, sigma2 = 0.3, weights = w,
                     intercept = c(1, -1), scale = c(2, 0.5))
x <- draws$x
cat(sprintf("Bivariate G-spline: %d x %d knots, %d draws\n", length(k1), length(k2), nrow(x)))
cat(sprintf("  margin %d: mean %8.4f  sd %7.4f  quantiles (2.5%%, 50%%, 97.5%%): %s\n",
            1:2, colMeans(x), apply(x, 2, sd),
            apply(x, 2, function(v) paste(sprintf("%7.3f", quantile(v, c(.025, .5, .975))), collapse = " "))),
    sep = "")
cat(sprintf("  correlation: %.4f\n", cor(x[, 1], x[, 2])))
