/*
 * Draws one shift delta and applies it to thresholds and random intercepts together. The
 * constructor fixes where both sit and whether the precision joins the move. update() gathers the
 * thresholds' prior into A0 and B0, may redraw tau in updatePrecision(), then draws delta from a
 * normal or through the G-spline. The order matters: delta's distribution depends on tau, and the
 * likelihood pass reads the shifted coefficients of both parts.
 */
#include "model/thresholdShift.h"

#include <Rmath.h>

#include <algorithm>
#include <cmath>

#include "core/packedIndex.h"
#include "core/returnR.h"
#include "dist/truncGamma.h"
#include "model/designRows.h"
#include "model/gsplineCollapsed.h"
#include "model/gsplineLocation.h"
#include "model/ll_cumlogit.h"

namespace {

// Priors of the precision the blocked draw handles: Wishart (gamma) and uniform SD.
const int kWishart = 1, kSdUniform = 2;

}  // namespace

ThresholdShift::ThresholdShift() {}

ThresholdShift::ThresholdShift(const PredictorCL& F, const RandomCL& R, const int& hierCenter) {
  _gspline = R._REdist == RandomCL::Gspline && R._nTheta == 1;
  if ((R._REdist != RandomCL::Normal && !_gspline) || hierCenter)
    errorR("Error in ThresholdShift: the threshold shift needs normal random effects or a "
           "single G-spline random effect, without hierarchical centring.");
  _jV = F._nTheta > 0 ? rowOfOnes(F._V.aP(), F._q, F._n) : -1;
  const int jX = rowOfOnes(R._X.aP(), R._p, R._n);
  if (_jV < 0 || jX < 0)
    errorR("Error in ThresholdShift: the threshold shift needs a column of ones in V and one in "
           "XRE.");
  // The C * _q effects before those of X come first in b_k: with C = 2, _q = 1 and jX = 0 the
  // intercept sits at 2.
  _l = R._C * R._q + jX;
  _withPrecision = !_gspline && R._nTheta == 1 && (R._prior_for_REInvVar == kWishart ||
                                      R._prior_for_REInvVar == kSdUniform);
}

bool ThresholdShift::update(double* ll, PredictorCL* F, RandomCL* R, MatrixRect<double>* prob,
                            const MatrixRect<int>* y, const Gspline2* g,
                            Gspline2* locate) const {
  if (_gspline != (g != nullptr))
    errorR("Error in ThresholdShift: the G-spline of the random effects must be given exactly "
           "when they are G-spline effects.");
  const int C = F->_C, q = F->_q, d = R->_nTheta, N = R->_N;

  // The thresholds' prior along delta.
  double A0 = 0.0, B0 = 0.0;
  const double* theta = F->_Theta.aP();
  for (int c = 0; c < C; c++) {
    const int j = c * q + _jV;
    // Expands the prior at theta + delta: precision 1, mean 0 and theta 2 add 1 to A0 and -2 to
    // B0, pulling delta towards -2.
    A0 += F->_PriorInvVar.aP()[j];
    B0 += F->_PriorInvVar.aP()[j] * (F->_PriorMean.aP()[j] - theta[j]);
  }

  const double* b = R->_Theta.aP();
  const double* mu = R->_REMean.aP();
  if (_withPrecision) {
    double s = 0.0, S2 = 0.0;
    for (int k = 0; k < N; k++) s += b[k] - mu[0];
    const double mean = s / N;
    // Squares are taken about the mean, so a common shift cannot change them; this is what informs
    // tau once delta is integrated out.
    for (int k = 0; k < N; k++) S2 += (b[k] - mu[0] - mean) * (b[k] - mu[0] - mean);
    updatePrecision(R, A0, B0, s, S2);
  }

  double delta;
  if (g) {
    delta = locate ? gsplineLocation::draw(locate, *R, b + _l, d, A0, B0)
                   : gsplineCollapsed::drawShift(*g, *R, b + _l, d, A0, B0);
    if (delta == 0.0) return false;
  } else {
    // delta | tau: precision A, linear term B.
    const MatrixLT<double>& Q = R->_REInvVar;
    // The effects become b_k - delta, so their density adds N Q_ll to A and the deviations
    // weighted by row _l of Q to B.
    double A = A0 + N * Q.a(_l, _l), B = B0;
    for (int j = 0; j < d; j++) {
      double s = 0.0;
      for (int k = 0; k < N; k++) s += b[k * d + j] - mu[j];
      B += Q.a(_l, j) * s;
    }
    if (!(A > 0)) return false;
    delta = B / A + Rf_rnorm(0, 1) / std::sqrt(A);
  }

  double* shifted = F->_ThetaWork.aP();
  std::copy(theta, theta + F->_nTheta, shifted);
  for (int c = 0; c < C; c++) shifted[c * q + _jV] += delta;
  double* bl = R->_Theta.aP() + _l;
  for (int k = 0; k < N; k++) bl[k * d] -= delta;

  // The predictors and cells are formed afresh, as a chain continued from
  // this state forms them, so that continuing gives the same files as one run.
  F->change_Theta(shifted);
  int anyZero = 0;
  R->ll_cumlogit2(ll, prob->aP(), &anyZero, _offset.of(F->_eta), y->aP(), llSource::fromTheta, 0,
                  ll_cumlogitFS2);
  return true;
}

void ThresholdShift::updatePrecision(RandomCL* R, const double& A0, const double& B0,
                                     const double& s, const double& S2) const {
  const int N = R->_N;
  double shape, rate, lower = 0.0;
  if (R->_prior_for_REInvVar == kWishart) {
    // Integrating delta out takes one half off the shape: N = 10 with prior degrees of freedom 2
    // gives 5.5, not 6.
    shape = (N + R->_REInvVarPriorDF.aP()[0] - 1) / 2;
    rate = (S2 + R->_REInvVarPriorInvScale.aP()[0]) / 2;
  } else {
    // A uniform SD gives tau a prior proportional to tau^-3/2, hence N - 2, and its upper limit
    // becomes a lower bound on tau.
    shape = (N - 2) / 2.0;
    rate = S2 / 2;
    lower = R->_REInvVarPriorInvScale.aP()[0];  // 1 / S^2
  }
  // With N = 2 under the uniform SD the shape is 0: tau stays, and update() still draws delta
  // given the old value.
  if (!(shape > 0) || !(rate > 0)) return;

  // Log of the delta-marginal over the proposal (zero under flat threshold priors).
  const auto logRatio = [&](const double& tau) {
    const double A = A0 + N * tau;  // B = B0 + s tau enters expanded
    return -0.5 * std::log(A / (N * tau)) + (N * B0 * B0 + 2 * N * B0 * s * tau -
                                             s * s * tau * A0) / (2 * A * N);
  };
  double* tau = R->_REInvVar.aP();
  double proposal;
  truncGamma::draw(&proposal, shape, 1 / rate, lower, 1);
  const double u = Rf_runif(0, 1);
  // The proposal does not depend on the current tau, so the ratio there is subtracted; a
  // non-positive proposal is rejected before its logarithm is needed.
  if (!(proposal > 0) || std::log(u) > logRatio(proposal) - logRatio(*tau)) return;
  *tau = proposal;
  // The factor of a 1 x 1 precision is its root and must follow each accepted tau.
  R->_REInvVarL.aP()[0] = std::sqrt(proposal);
}
