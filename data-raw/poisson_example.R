# Simulates the shipped example data `poisson_example`: a Poisson log-linear
# model with an exposure offset and normal random intercepts,
# y ~ Poisson(t exp(0.5 + 0.3 x1 - 0.4 x2 + b_k)), b_k ~ N(0, 0.5^2),
# t ~ U(0.5, 2), 200 clusters of 10.
# Run from the package root: Rscript data-raw/poisson_example.R
set.seed(20261220)
N <- 200
ni <- 10
n <- N * ni
cluster <- rep(seq_len(N), each = ni)
x1 <- rnorm(n)
x2 <- rbinom(n, 1, 0.5)
t <- runif(n, 0.5, 2)
b <- rnorm(N, 0, 0.5)
y <- rpois(n, t * exp(0.5 + 0.3 * x1 - 0.4 * x2 + b[cluster]))
poisson_example <- data.frame(cluster = cluster, y = y, x1 = x1, x2 = x2, t = t)
save(poisson_example, file = "data/poisson_example.rda", compress = "xz")
