/*
 * The constructor accepts only a model whose fixed and random intercepts both enter through a row
 * of ones, so a shift between them cancels in every predictor. Each update draws the shift,
 * applies it to both sides, then refreshes the offset and finally the likelihood. The object keeps
 * no state.
 */
#include "model/interceptShiftPoiss.h"

#include <algorithm>

#include "core/returnR.h"
#include "model/gsplineCollapsed.h"
#include "model/gsplineLocation.h"

namespace {

// Observations are columns, hence the stride of rows; without fixed coefficients row is -1 and the
// check fails.
bool rowOfOnes(const MatrixRect<double>& A, const int& row, const int& rows, const int& n) {
  if (row < 0 || n <= 0) return false;
  for (int i = 0; i < n; i++)
    if (A.aP()[row + rows * i] != 1.0) return false;
  return true;
}

}  // namespace

InterceptShiftPoiss::InterceptShiftPoiss() {}

InterceptShiftPoiss::InterceptShiftPoiss(const PredictorPoiss& F, const RandomPoiss& R,
                                         const int& hierCenter) {
  if (R._REdist != RandomPoiss::Gspline || R._nTheta != 1 || hierCenter)
    errorR("Error in InterceptShiftPoiss: the intercept shift needs a single G-spline random "
           "effect without hierarchical centring.");
  if (!rowOfOnes(F._X, F._p - 1, F._p, F._n) || !rowOfOnes(R._X, 0, R._p, R._n))
    errorR("Error in InterceptShiftPoiss: the intercept shift needs a row of ones as the last "
           "row of X and as XRE.");
}

void InterceptShiftPoiss::update(double* ll, PredictorPoiss* F, RandomPoiss* R, double* mu,
                                 double* offsetTot, const double* offset, const int* y,
                                 const double* logYfact, const Gspline2& g,
                                 Gspline2* locate) const {
  const int j = F->_p - 1, N = R->_N, n = F->_n;
  const double P = F->_PriorInvVar.aP()[j];
  const double* theta = F->_Theta.aP();
  // Linear coefficient of delta in the log prior -P/2 (theta_j + delta - mean)^2: P = 0.5, mean 1,
  // theta_j 3 give -1.
  const double B0 = P * (F->_PriorMean.aP()[j] - theta[j]);
  const double delta = locate ? gsplineLocation::draw(locate, *R, R->_Theta.aP(), 1, P, B0)
                              : gsplineCollapsed::drawShift(g, *R, R->_Theta.aP(), 1, P, B0);
  if (delta == 0.0) return;

  double* shifted = F->_ThetaWork.aP();
  std::copy(theta, theta + F->_nTheta, shifted);
  shifted[j] += delta;
  F->change_Theta(shifted);
  double* b = R->_Theta.aP();
  for (int k = 0; k < N; k++) b[k] -= delta;
  const double* etaF = F->_eta.aP();
  // Must come after change_Theta, since the random-effect pass sees the fixed part only through
  // this offset.
  for (int i = 0; i < n; i++) offsetTot[i] = offset[i] + etaF[i];
  R->ll_poisson(ll, mu, offsetTot, y, logYfact, 0);
}
