// Poisson log-likelihood as a function of the coefficients, with its score
// and information matrix (the negative Hessian, which for the log link is
// also the expected information). Type ll_poisson_fn of model/ll_function.h.
#ifndef MORVEX_MODEL_LL_POISSON_H
#define MORVEX_MODEL_LL_POISSON_H

#include "core/MatrixLT.h"

namespace Ll_poisson {

// ll = sum of eta_i y_i - mu_i - log(y_i!) with eta_i = Theta' x_i and
// mu_i = exp(eta_i + offset_i) guarded at +/-115; the terms y_i offset_i,
// free of Theta, are left out. By order: U (p values) and I (packed, p(p+1)/2)
// are zeroed and accumulated; order 0 leaves both untouched, order 1 leaves I.
// A term of -Inf (an expected count of +Inf) or NaN makes ll -Inf and returns
// at once: later observations keep their eta and mu, U and I hold the sums of
// the earlier ones. The products x_i x_i' are formed as the sum goes.
void ll_poisson(double* ll, double* U, double* I, double* eta, double* mu, const double* offset,
                const double* Theta, const int* y, const double* log_y_factor, const double* X,
                const int& n, const int& p, const int& order);

}  // namespace Ll_poisson

#endif
