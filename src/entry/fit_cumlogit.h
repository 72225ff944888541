// Maximum-likelihood fit of the cumulative logit model without random effects
// (Newton-Raphson with step halving on the observed information).
#ifndef MORVEX_ENTRY_FIT_CUMLOGIT_H
#define MORVEX_ENTRY_FIT_CUMLOGIT_H

#include <Rinternals.h>

extern "C" {

// theta: nTheta = C q + p starting values, the estimates when err is 0, 106 or
// 107 (the coefficient layout of the model: logit 0's q coefficients, ...,
// logit C-1's, then the p common ones); otherwise theta, score, invInfoNR and
// invInfoFS are left as passed. invInfoNR / invInfoFS: the inverse observed /
// expected information, full nTheta x nTheta. y: n categories 0..C; X p x n,
// V q x n. niter: in the largest number of iterations, out the number done.
// err: the optimiser's code, 106 (a zero cell probability at the estimates:
// no expected information), 107 (expected information not invertible), or
// 1000 + the flag of a reported error.
void fit_cumlogit(double* theta, double* loglik, double* score, double* invInfoNR,
                  double* invInfoFS, const int* y, const double* X, const double* V, const int* C,
                  const int* p, const int* q, const int* n, int* niter, const double* epsilon,
                  const int* trace, int* err);

// The same fit without copies of R's objects, its arguments one named list:
// y an integer vector, X and V R's n x p and n x q matrices, C, start the
// nTheta starting values, maxit, epsilon, trace, expected. Returns the list
// theta, loglik, score, invInfoNR, invInfoFS, niter and err, as above, or
// list(err) alone when the arguments were refused; with expected FALSE
// invInfoFS is not computed (zeros) and err is never 106 or 107.
SEXP morvex_fit_cumlogit(SEXP args);
}

#endif
