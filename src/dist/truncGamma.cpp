#include "dist/truncGamma.h"

#include <R.h>
#include <Rmath.h>

#include "core/hostGuard.h"

namespace truncGamma {

namespace {
// Largest double below 1: at or above it the truncated mass is nil.
const double kAlmostOne = 0.9999999999999999;
const double kNegligibleMass = 1e-16;
}  // namespace

void draw(double* x, double shape, double scale, double limit, int n) {
  Host::protect([=] {
    const double F = Rf_pgamma(limit, shape, scale, 1, 0);
    if (F >= kAlmostOne) {
      for (int i = 0; i < n; i++) x[i] = limit;
    } else if (F <= kNegligibleMass) {
      for (int i = 0; i < n; i++) x[i] = Rf_rgamma(shape, scale);
    } else {
      for (int i = 0; i < n; i++) {
        const double u = Rf_runif(0, 1);
        x[i] = Rf_qgamma(F + u * (1 - F), shape, scale, 1, 0);
      }
    }
  });
}

}  // namespace truncGamma
