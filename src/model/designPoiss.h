// Design helpers of the Poisson model objects (PredictorPoiss, RandomPoiss).
// The linear predictor is summed exactly as Ll_poisson::ll_poisson sums it, so
// a chain restarted from its returned state sees bit-identical predictors.
#ifndef MORVEX_MODEL_DESIGNPOISS_H
#define MORVEX_MODEL_DESIGNPOISS_H

#include "core/Vek_BLAS_LAPACK.h"

namespace designPoiss {

// eta[i] = theta' x_i for the n columns of X (p x n).
inline void linearPredictor(double* eta, const double* X, const double* theta, const int& n,
                            const int& p) {
  for (int i = 0; i < n; i++) Vek_BLAS_LAPACK::ddot(eta + i, X + p * i, theta, p);
}

}  // namespace designPoiss

#endif
