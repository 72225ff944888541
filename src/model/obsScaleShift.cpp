/*
 * Both moves share propose(), which draws a random factor for sigma, and acceptPrecision(), which
 * stores the new precision only after acceptance. In between, R holds the proposed effects beside
 * the old precision, so each move first copies the current effects to _saved for a rejection to
 * bring back.
 */
#include "model/obsScaleShift.h"

#include <limits>

#include "model/scaleMove.h"

namespace obsScale {

bool applies(const NormalRE& R) { return R._nTheta == 1 && scaleMove::applies(R, false); }

bool propose(const NormalRE& R, double step, Proposal* p) {
  const double tau = R._REInvVar.aP()[0];
  if (!(tau > 0)) return false;
  const double logSigma = -0.5 * std::log(tau);
  const double logSigmaProp = logSigma + step * Rf_rnorm(0, 1);
  p->logU = std::log(Rf_runif(0, 1));
  p->r = std::exp(logSigmaProp - logSigma);
  // For tau = 4 and r = 2, sigma goes from 0.5 to 1 and tauProp is 1.
  p->tauProp = std::exp(-2 * logSigmaProp);
  p->priorRatio = scaleMove::logPriorLogScale(R, 0, logSigmaProp, p->r) -
                  scaleMove::logPriorLogScale(R, 0, logSigma, 1.0);
  return p->priorRatio > -std::numeric_limits<double>::infinity();
}

void acceptPrecision(NormalRE* R, double tau) {
  R->_REInvVar.aP()[0] = tau;
  R->_REInvVarL.aP()[0] = std::sqrt(tau);
}

}  // namespace obsScale

ObsScaleShift::ObsScaleShift(const NormalRE& R, int alpha, double Y, double step) {
  if (alpha < 0 || !obsScale::applies(R)) return;
  _step = step;
  _alpha = alpha;
  _Y = Y;
  _saved = MatrixRect<double>(1, R._N);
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

ObsScaleTransport::ObsScaleTransport(const NormalRE& R, const int* y, double step) {
  if (!obsScale::applies(R)) return;
  _step = step;
  _w = MatrixRect<double>(1, R._N);
  _logW = MatrixRect<double>(1, R._N);
  for (int k = 0; k < R._N; k++) {
    // The half keeps the weight positive and its log finite for a zero count: y = 0 gives w = 0.5.
    _w.aP()[k] = y[k] + 0.5;
    _logW.aP()[k] = std::log(_w.aP()[k]);
  }
  _saved = MatrixRect<double>(1, R._N);
}

double ObsScaleTransport::moveEffects(NormalRE* R, const double* o,
                                      const obsScale::Proposal& p) {
  const int N = R->_N;
  const double mu = R->_REMean.aP()[0];
  const double tau = R->_REInvVar.aP()[0], tauP = p.tauProp;
  double* b = R->_Theta.aP();
  std::copy(b, b + N, _saved.aP());
  const double *w = _w.aP(), *logW = _logW.aP();
  double logJ2 = 0.0, quad = 0.0;
  for (int k = 0; k < N; k++) {
    const double wz = w[k] * (logW[k] - o[k] - mu);
    const double v = 1 / (tau + w[k]), vP = 1 / (tauP + w[k]);
    // v * wz is the conditional mean of u; the deviation from it, in units of the conditional
    // standard deviation, carries over to the new precision.
    const double u = b[k] - mu, uP = vP * wz + std::sqrt(vP / v) * (u - v * wz);
    // Twice the log Jacobian, as vP / v is a ratio of variances; the return halves it.
    logJ2 += std::log(vP / v);
    quad += tauP * uP * uP - tau * u * u;
    b[k] = mu + uP;
  }
  // prod N(u' | 0, sigma'^2) / N(u | 0, sigma^2) = r^-N exp(-quad / 2)
  return -N * std::log(p.r) - quad / 2 + logJ2 / 2;
}
