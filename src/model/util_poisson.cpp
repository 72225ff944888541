/*
 * Forms linear predictors by matrix products and exponentiates them with the offset added only
 * inside the exponent, so eta never contains it.
 */
#include "model/util_poisson.h"

#include "core/Vek_BLAS_LAPACK.h"
#include "core/guardedExp.h"

namespace util_poisson {

void ecount_etas_poisson(double* ecount, double* eta, const double* offset, const double* Theta,
                         const double* X, const int& n, const int& p) {
  c_tAb(eta, X, Theta, &p, &n);
  for (int i = 0; i < n; i++) ecount[i] = guardedExp(eta[i] + offset[i]);
}

void ecount_etas_etaREs_poisson(double* ecount, double* etaX, double* etaRE, double* eta,
                                const double* offset, const double* Theta, const double* b,
                                const double* X, const double* XRE, const int& N,
                                const int* ni, const int& p, const int& pRE) {
  int n = 0;
  // The fixed part is one product over all observations, so their total is needed before the
  // clusters are visited.
  for (int k = 0; k < N; k++) n += ni[k];
  c_tAb(etaX, X, Theta, &p, &n);
  int first = 0;
  for (int k = 0; k < N; k++) {
    // The random part changes its coefficients with each cluster: with pRE = 2, cluster 1 uses
    // b[2] and b[3] on its own ni[1] columns of XRE.
    c_tAb(etaRE + first, XRE + first * pRE, b + k * pRE, &pRE, ni + k);
    first += ni[k];
  }
  for (int i = 0; i < n; i++) {
    eta[i] = etaRE[i] + etaX[i];
    ecount[i] = guardedExp(eta[i] + offset[i]);
  }
}

}  // namespace util_poisson
