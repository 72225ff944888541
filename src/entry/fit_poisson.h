// Maximum-likelihood fit of the Poisson log-linear model with offsets, without
// random effects (Newton-Raphson with step halving).
#ifndef MORVEX_ENTRY_FIT_POISSON_H
#define MORVEX_ENTRY_FIT_POISSON_H

extern "C" {

// theta: p starting values, the last iterate on return; eta (n): Theta' x_i
// without the offset; mu (n): expected counts; loglik: the log-likelihood
// without the terms y_i offset_i; score (p); invInfo: packed lower triangle
// of the inverse information (valid when err < 100). y: n counts, offset: n
// values, X: p x n. niter: in the largest number of iterations, out the number
// done. err: the optimiser's code or 1000 + the flag of a reported error.
void fit_poisson(double* theta, double* eta, double* mu, double* loglik, double* score,
                 double* invInfo, const int* y, const double* offset, const double* X, const int* p,
                 const int* n, int* niter, const double* epsilon, const int* trace, int* err);
}

#endif
