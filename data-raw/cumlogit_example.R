# Simulates the shipped example data `cumlogit_example`: a cumulative-logit
# model with normal random intercepts, P(Y > c) = logistic(theta_c + 0.8 x1
# - 0.5 x2 + b_k), theta = (1, 0, -1.5), b_k ~ N(0, 1), 200 clusters of 10.
# Run from the package root: Rscript data-raw/cumlogit_example.R
set.seed(20261220)
N <- 200
ni <- 10
n <- N * ni
cluster <- rep(seq_len(N), each = ni)
x1 <- rnorm(n)
x2 <- rbinom(n, 1, 0.5)
b <- rnorm(N)
theta <- c(1, 0, -1.5)
eta <- 0.8 * x1 - 0.5 * x2 + b[cluster]
# P(Y > c) for c = 0, 1, 2; Y counts how many of the thresholds are passed.
pgt <- sapply(theta, function(t) plogis(t + eta))
u <- runif(n)
y <- as.integer(rowSums(u < pgt))
cumlogit_example <- data.frame(cluster = cluster, y = y, x1 = x1, x2 = x2)
save(cumlogit_example, file = "data/cumlogit_example.rda", compress = "xz")
