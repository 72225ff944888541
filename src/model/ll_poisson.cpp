/*
 * One loop over the observations forms the linear predictor, the mean and the log-likelihood term
 * and, by order, adds to the derivatives; the term is tested before it enters any sum.
 */
#include "model/ll_poisson.h"

#include <R.h>

#include <algorithm>

#include "core/Vek_BLAS_LAPACK.h"
#include "core/guardedExp.h"

namespace Ll_poisson {

void ll_poisson(double* ll, double* U, double* I, double* eta, double* mu, const double* offset,
                const double* Theta, const int* y, const double* log_y_factor, const double* X,
                const int& n, const int& p, const int& order) {
  const int lenI = p * (p + 1) / 2;
  *ll = 0.0;
  if (order >= 1) std::fill_n(U, p, 0.0);
  if (order >= 2) std::fill_n(I, lenI, 0.0);
  for (int i = 0; i < n; i++) {
    const double* x = X + i * p;
    Vek_BLAS_LAPACK::ddot(eta + i, x, Theta, p);
    mu[i] = guardedExp(eta[i] + offset[i]);
    const double term = eta[i] * y[i] - mu[i] - log_y_factor[i];
    // Negated so that NaN, for which every comparison is false, takes this branch together with
    // -Inf.
    if (!(R_NegInf < term)) {
      *ll = R_NegInf;
      return;
    }
    *ll += term;
    if (order >= 1) {
      const double r = y[i] - mu[i];
      for (int j = 0; j < p; j++) U[j] += r * x[j];
    }
    if (order >= 2) {
      // mu (x_j x_k): the sums of products formed beforehand.
      double* Ik = I;
      for (int k = 0; k < p; k++) {
        const double xk = x[k];
        // Ik walks the packed triangle column by column: p = 3 gives (0,0), (1,0), (2,0), (1,1),
        // (2,1), (2,2).
        for (int j = k; j < p; j++) *Ik++ += mu[i] * (x[j] * xk);
      }
    }
  }
}

}  // namespace Ll_poisson
