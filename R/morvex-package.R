#' morvex: Bayesian ordinal and count mixed models with G-spline random effects
#'
#' The package fits cumulative-logit and Poisson generalized linear mixed
#' models by MCMC, with random effects that are absent, normal or G-splines,
#' writes every stored iteration to plain-text sample files and exposes its
#' distributions (multivariate normal, Wishart, G-spline, GMRF).
#'
#' @useDynLib morvex, .registration = TRUE, .fixes = "C_"
#' @importFrom stats coef fitted formula logLik nobs predict update vcov
#' @keywords internal
"_PACKAGE"
