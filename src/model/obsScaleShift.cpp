#include "model/obsScaleShift.h"

#include <algorithm>
#include <limits>

#include "model/scaleMove.h"

ObsScaleShift::ObsScaleShift(const NormalRE& R, int alpha, double Y, double step) {
  if (alpha < 0 || R._nTheta != 1 || !scaleMove::applies(R, false)) return;
  _step = step;
  _alpha = alpha;
  _Y = Y;
  _saved = MatrixRect<double>(1, R._N);
}

bool ObsScaleShift::propose(const NormalRE& R, double* r, double* tauProp, double* logU,
                            double* priorRatio) const {
  const double tau = R._REInvVar.aP()[0];
  if (!(tau > 0)) return false;
  const double logSigma = -0.5 * std::log(tau);
  const double logSigmaProp = logSigma + _step * Rf_rnorm(0, 1);
  *logU = std::log(Rf_runif(0, 1));
  *r = std::exp(logSigmaProp - logSigma);
  *tauProp = std::exp(-2 * logSigmaProp);
  *priorRatio = scaleMove::logPriorLogScale(R, 0, logSigmaProp, *r) -
                scaleMove::logPriorLogScale(R, 0, logSigma, 1.0);
  return *priorRatio > -std::numeric_limits<double>::infinity();
}

void ObsScaleShift::scaleEffects(NormalRE* R, double r) {
  const double mu = R->_REMean.aP()[0];
  double* b = R->_Theta.aP();
  std::copy(b, b + R->_N, _saved.aP());
  for (int k = 0; k < R->_N; k++) b[k] = mu + r * (b[k] - mu);
}

void ObsScaleShift::restore(NormalRE* R) const {
  std::copy(_saved.aP(), _saved.aP() + R->_N, R->_Theta.aP());
}

// One component: the factor of the precision is its root.
void ObsScaleShift::acceptPrecision(NormalRE* R, double tau) const {
  R->_REInvVar.aP()[0] = tau;
  R->_REInvVarL.aP()[0] = std::sqrt(tau);
}
