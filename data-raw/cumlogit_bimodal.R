# Simulates the shipped example data `cumlogit_bimodal`: a cumulative-logit
# model whose random intercepts come from a two-component normal mixture,
# P(Y > c) = logistic(theta_c + 0.8 x1 - 0.5 x2 + b_k), theta = (1, 0, -1.5),
# b_k ~ 0.5 N(-1.5, 0.5^2) + 0.5 N(1.5, 0.5^2), 200 clusters of 10. The
# mixture has mean 0 and variance 0.5^2 + 1.5^2 = 2.5. The drawn intercepts
# are kept in the column b_true.
# Run from the package root: Rscript data-raw/cumlogit_bimodal.R
set.seed(20261221)
N <- 200
ni <- 10
n <- N * ni
cluster <- rep(seq_len(N), each = ni)
x1 <- rnorm(n)
x2 <- rbinom(n, 1, 0.5)
component <- rbinom(N, 1, 0.5)
b <- ifelse(component == 1, 1.5, -1.5) + 0.5 * rnorm(N)
theta <- c(1, 0, -1.5)
eta <- 0.8 * x1 - 0.5 * x2 + b[cluster]
# P(Y > c) for c = 0, 1, 2; Y counts how many of the thresholds are passed.
pgt <- sapply(theta, function(t) plogis(t + eta))
u <- runif(n)
y <- as.integer(rowSums(u < pgt))
cumlogit_bimodal <- data.frame(cluster = cluster, y = y, x1 = x1, x2 = x2,
                               b_true = b[cluster])
save(cumlogit_bimodal, file = "data/cumlogit_bimodal.rda", compress = "xz")
