#include "model/interweaveSD.h"

#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/returnR.h"
#include "gspline/Gspline2.h"
#include "model/ll_cumlogit.h"

namespace {
// Prior codes of the precision: Wishart (normal effects), uniform SD (both),
// gamma (G-spline effects).
const int kWishart = 1, kSdUniform = 2, kGamma = 3;
const double kNegInf = -std::numeric_limits<double>::infinity();
}  // namespace

InterweaveSD::InterweaveSD() {}

InterweaveSD::InterweaveSD(const RandomCL& R, const int& l) {
  const int code = R._prior_for_REInvVar;
  const bool prior = R._REdist == RandomCL::Gspline ? code == kSdUniform || code == kGamma
                                                    : code == kWishart || code == kSdUniform;
  if (R._nTheta != 1 || l != 0 || !prior)
    errorR("Error in InterweaveSD: the interweaving step needs a single random intercept with a "
           "Wishart or uniform-SD prior (G-spline: uniform-SD or gamma).");
  // The N effects inform log sigma to a standard deviation of order
  // 1 / sqrt(2 N); 2.4 times that is the usual random-walk scale (0.12 for
  // N = 200, where it mixes best among the scales tried).
  _step = 2.4 / std::sqrt(2.0 * R._N);
  _etaSaved = R._eta;
  _etaXSaved = R._etaX;
  _bSaved = MatrixRect<double>(1, R._N);
}

double logPriorLogSD(const NormalRE& R, const double& logSigma) {
  // tau = sigma^-2; the density of log sigma carries the Jacobian 2 tau (sigma
  // for a flat sigma).
  const double tau = std::exp(-2 * logSigma);
  if (R._prior_for_REInvVar == kSdUniform)
    return tau >= R._REInvVarPriorInvScale.aP()[0] ? logSigma : kNegInf;
  const double df = R._REInvVarPriorDF.aP()[0], invScale = R._REInvVarPriorInvScale.aP()[0];
  if (R._prior_for_REInvVar == kGamma)  // shape and rate
    return df * std::log(tau) - invScale * tau;
  return (df / 2) * std::log(tau) - invScale * tau / 2;
}

void InterweaveSD::update(int* accept, double* ll, PredictorCL* F, RandomCL* R,
                          MatrixRect<double>* prob, MatrixRect<double>* probProp,
                          const MatrixRect<int>* y, Gspline2* g) {
  *accept = 0;
  const double tau = R->_REInvVar.aP()[0];
  if (!(tau > 0)) return;
  const double logSigma = -0.5 * std::log(tau);
  const double logSigmaProp = logSigma + _step * Rf_rnorm(0, 1);
  const double logU = std::log(Rf_runif(0, 1));
  const double priorRatio = logPriorLogSD(*R, logSigmaProp) - logPriorLogSD(*R, logSigma);
  if (!(priorRatio > kNegInf)) return;

  // b_k - mu scales by r; the predictors and cells at the proposal are formed
  // as a chain continued from it forms them. The current ones are set aside.
  const double r = std::exp(logSigmaProp - logSigma), mu = R->_REMean.aP()[0];
  const int N = R->_N;
  double* b = R->_Theta.aP();
  std::copy(b, b + N, _bSaved.aP());
  _etaSaved.swap(R->_eta);
  _etaXSaved.swap(R->_etaX);
  for (int k = 0; k < N; k++) b[k] = mu + r * (b[k] - mu);
  double llProp;
  int anyZero = 0;
  R->ll_cumlogit2(&llProp, probProp->aP(), &anyZero, _offset.of(F->_eta), y->aP(), llSource::fromTheta,
                  0, ll_cumlogitFS2);
  if (!(logU < llProp - *ll + priorRatio)) {
    std::copy(_bSaved.aP(), _bSaved.aP() + N, b);
    _etaSaved.swap(R->_eta);
    _etaXSaved.swap(R->_etaX);
    return;
  }
  *accept = 1;
  *ll = llProp;
  prob->swap(*probProp);
  const double tauProp = std::exp(-2 * logSigmaProp);
  R->_REInvVar.aP()[0] = tauProp;
  R->_REInvVarL.aP()[0] = std::sqrt(tauProp);
  if (g) {
    R->_REVar.aP()[0] = 1 / tauProp;
    g->scaleMargin(0, tauProp);
  }
}
