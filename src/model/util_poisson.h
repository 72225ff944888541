// Expected counts of the Poisson log-linear model, mu = exp(eta + offset) with
// eta = Theta' x, guarded: 0 below -115, +Inf above 115. X is p x n,
// column-major with one column per observation. Nothing allocates.
#ifndef MORVEX_MODEL_UTIL_POISSON_H
#define MORVEX_MODEL_UTIL_POISSON_H

namespace util_poisson {

// eta[i] = Theta' x_i; ecount[i] = guarded exp(eta[i] + offset[i]).
void ecount_etas_poisson(double* ecount, double* eta, const double* offset, const double* Theta,
                         const double* X, const int& n, const int& p);

// Clustered data (ni[k] observations of cluster k, clusters one after another;
// cluster k's random effects are b[k pRE .. k pRE + pRE - 1]):
// etaX = Theta' x_i, etaRE = b_k' xRE_i, eta = etaRE + etaX,
// ecount = guarded exp(eta + offset). XRE is pRE x n.
void ecount_etas_etaREs_poisson(double* ecount, double* etaX, double* etaRE, double* eta,
                                const double* offset, const double* Theta, const double* b,
                                const double* X, const double* XRE, const int& N,
                                const int* ni, const int& p, const int& pRE);

}  // namespace util_poisson

#endif
