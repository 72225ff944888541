#' Example ordinal data with clustered observations
#'
#' Simulated from a cumulative logit model with normal random intercepts:
#' \eqn{P(Y > c) = \mathrm{logit}^{-1}(\theta_c + 0.8 x_1 - 0.5 x_2 + b_k)}{P(Y > c) = logistic(theta_c + 0.8 x1 - 0.5 x2 + b_k)},
#' \eqn{\theta = (1, 0, -1.5)}, \eqn{b_k \sim N(0, 1)}{b_k ~ N(0, 1)}, for 200
#' clusters of 10 observations. The script that made it is in the package
#' sources (\file{data-raw/cumlogit_example.R}).
#'
#' @format A data frame with 2000 rows, ordered by cluster:
#' \describe{
#'   \item{cluster}{cluster number, 1 to 200}
#'   \item{y}{the response, categories 0 to 3}
#'   \item{x1}{a standard normal covariate}
#'   \item{x2}{a binary covariate}
#' }
"cumlogit_example"

#' Example count data with clustered observations and exposures
#'
#' Simulated from a Poisson log-linear model with an exposure offset and normal
#' random intercepts:
#' \eqn{y \sim \mathrm{Poisson}(t \exp(0.5 + 0.3 x_1 - 0.4 x_2 + b_k))}{y ~ Poisson(t exp(0.5 + 0.3 x1 - 0.4 x2 + b_k))},
#' \eqn{b_k \sim N(0, 0.5^2)}{b_k ~ N(0, 0.5^2)}, for 200 clusters of 10
#' observations, with \eqn{x_1 \sim N(0, 1)}{x1 ~ N(0, 1)},
#' \eqn{x_2 \sim \mathrm{Bernoulli}(0.5)}{x2 ~ Bernoulli(0.5)} and
#' \eqn{t \sim U(0.5, 2)}{t ~ U(0.5, 2)}. Use \code{log(t)} as the offset. The
#' script that made it is in the package sources
#' (\file{data-raw/poisson_example.R}).
#'
#' @format A data frame with 2000 rows, ordered by cluster:
#' \describe{
#'   \item{cluster}{cluster number, 1 to 200}
#'   \item{y}{the count}
#'   \item{x1}{a standard normal covariate}
#'   \item{x2}{a binary covariate}
#'   \item{t}{the exposure, entering the model as the offset \code{log(t)}}
#' }
#' @seealso \code{\link{mcmc_poisson}}
"poisson_example"

#' Example ordinal data with a bimodal random intercept
#'
#' Simulated from a cumulative logit model whose random intercepts follow a
#' two-component normal mixture, the case where normal random effects are
#' misspecified and G-spline random effects (\code{re_dist = "gspline"} in
#' \code{\link{mcmc_cumlogit}}) recover the shape:
#' \eqn{P(Y > c) = \mathrm{logit}^{-1}(\theta_c + 0.8 x_1 - 0.5 x_2 + b_k)}{P(Y > c) = logistic(theta_c + 0.8 x1 - 0.5 x2 + b_k)},
#' \eqn{\theta = (1, 0, -1.5)},
#' \eqn{b_k \sim 0.5\,N(-1.5, 0.5^2) + 0.5\,N(1.5, 0.5^2)}{b_k ~ 0.5 N(-1.5, 0.5^2) + 0.5 N(1.5, 0.5^2)}
#' (mean 0, variance 2.5), for 200 clusters of 10 observations, with
#' \eqn{x_1 \sim N(0, 1)}{x1 ~ N(0, 1)} and
#' \eqn{x_2 \sim \mathrm{Bernoulli}(0.5)}{x2 ~ Bernoulli(0.5)}. The true
#' density of the random intercepts is
#' \code{function(x) 0.5 * dnorm(x, -1.5, 0.5) + 0.5 * dnorm(x, 1.5, 0.5)}.
#' The script that made it is in the package sources
#' (\file{data-raw/cumlogit_bimodal.R}).
#'
#' @format A data frame with 2000 rows, ordered by cluster:
#' \describe{
#'   \item{cluster}{cluster number, 1 to 200}
#'   \item{y}{the response, categories 0 to 3}
#'   \item{x1}{a standard normal covariate}
#'   \item{x2}{a binary covariate}
#'   \item{b_true}{the cluster's simulated random intercept (the same on every
#'     row of a cluster)}
#' }
#' @seealso \code{\link{cumlogit_example}} (normal random intercepts)
"cumlogit_bimodal"
