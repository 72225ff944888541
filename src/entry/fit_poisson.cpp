/*
 * Fits a Poisson log-linear model by Newton-Raphson, working directly in the caller's arrays.
 * After the checks, fit() tabulates log(y!), evaluates the likelihood at the starting values and
 * passes that state on to the optimiser. Since theta, eta, mu, score and invInfo serve as its
 * working storage, they may have changed even when the fit ends with a non-zero code.
 */
#include "entry/fit_poisson.h"

#include <Rmath.h>

#include "core/MatrixLT.h"
#include "core/MatrixRect.h"
#include "core/argCheck.h"
#include "core/entryFrame.h"
#include "core/returnR.h"
#include "dist/Vek_Optim.h"
#include "entry/fit_common.h"
#include "model/ll_poisson.h"

namespace {

const char* const kModule = "fit_poisson";
const argCheck::Entry kEntry = argCheck::Entry::file(kModule);

// Dimensions and counts are checked before anything is built: a caller's array
// longer than the largest int cannot come through .C, and a negative count has
// no log(y!). Returns the length of the packed information.
int checkInput(const int* y, int p, int n) {
  const argCheck::Entry& e = kEntry;
  argCheck::require(e, p >= 0 && n >= 0, "p and n must be >= 0", "p, n");
  // Checked separately because p*n does not bound it: with n = 1 and p = 70000, X has 70000 values
  // but the packed triangle 70000*70001/2 = 2450035000, beyond the largest int.
  const long long lenI = argCheck::packedLength(p);
  argCheck::lengthsFit(e, {{"the length p*n of X", argCheck::product({p, n}), "p, n"},
                           {"the length p(p + 1)/2 of invInfo", lenI, "p"}});
  argCheck::elementsAtLeast(e, "counts", y, n, 0, "y");
  return static_cast<int>(lenI);
}

void fit(double* theta, double* eta, double* mu, double* loglik, double* score, double* invInfo,
         const int* y, const double* offset, const double* X, int p, int n, int* niter,
         double epsilon, int trace, int* err) {
  using fit_common::make;
  const int lenI = checkInput(y, p, n);

  auto step = make<MatrixRect<double>>(kModule, "NR_step", 1, p);
  auto Itemp = make<MatrixRect<double>>(kModule, "I_temp", 1, lenI);
  auto logYFactor = make<MatrixRect<double>>(kModule, "log_y_factor", 1, n);
  double* lyf = logYFactor->aP();
  // lgamma1p(y) is log(y!), so y = 3 gives log 6, about 1.79, and y = 0 gives 0. It does not
  // depend on theta, so one table serves all evaluations.
  for (int i = 0; i < n; i++) lyf[i] = Rf_lgamma1p(y[i]);

  // Fills loglik, score and invInfo at the starting theta; the optimiser continues from these
  // values.
  Ll_poisson::ll_poisson(loglik, score, invInfo, eta, mu, offset, theta, y, lyf, X, n, p, 2);
  int code = 0;
  Vek_Optim::optim_newton_raphson03(theta, loglik, score, invInfo, Itemp->aP(), step->aP(),
                                    Ll_poisson::ll_poisson, eta, mu, offset, y, lyf, X, n, p,
                                    *niter, fit_common::maxHalf, epsilon, trace,
                                    fit_common::maxPDattempt, fit_common::PDeps, code);
  *err = code;
}

}  // namespace

extern "C" {

void fit_poisson(double* theta, double* eta, double* mu, double* loglik, double* score,
                 double* invInfo, const int* y, const double* offset, const double* X, const int* p,
                 const int* n, int* niter, const double* epsilon, const int* trace, int* err) {
  EntryFrame::withFlag(err, EntryFrame::noRandom, 1000, [&] {
    fit(theta, eta, mu, loglik, score, invInfo, y, offset, X, *p, *n, niter, *epsilon, *trace, err);
  });
}

}  // extern "C"
