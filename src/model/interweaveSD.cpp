#include "model/interweaveSD.h"

#include <Rmath.h>

#include <cmath>
#include <limits>

#include "core/returnR.h"
#include "model/ll_cumlogit.h"

namespace {
const int kWishart = 1, kSdUniform = 2;
const double kNegInf = -std::numeric_limits<double>::infinity();
}  // namespace

InterweaveSD::InterweaveSD() {}

InterweaveSD::InterweaveSD(const RandomCL& R, const int& l, const double& step) : _step(step) {
  if (R._nTheta != 1 || l != 0 ||
      (R._prior_for_REInvVar != kWishart && R._prior_for_REInvVar != kSdUniform))
    errorR("Error in InterweaveSD: the interweaving step needs a single random intercept with a "
           "Wishart or uniform-SD prior.");
  _etaProp = MatrixRect<double>(R._C, R._n);
}

double InterweaveSD::logPrior(const RandomCL& R, const double& logSigma) const {
  // tau = sigma^-2; the density of log sigma carries the Jacobian 2 tau (sigma
  // for a flat sigma).
  const double tau = std::exp(-2 * logSigma);
  if (R._prior_for_REInvVar == kSdUniform)
    return tau >= R._REInvVarPriorInvScale.aP()[0] ? logSigma : kNegInf;
  const double df = R._REInvVarPriorDF.aP()[0], invScale = R._REInvVarPriorInvScale.aP()[0];
  return (df / 2) * std::log(tau) - invScale * tau / 2;
}

void InterweaveSD::update(int* accept, double* ll, PredictorCL* F, RandomCL* R,
                          MatrixRect<double>* prob, MatrixRect<double>* probProp,
                          const MatrixRect<int>* y) {
  *accept = 0;
  const double tau = R->_REInvVar.aP()[0];
  if (!(tau > 0)) return;
  const double logSigma = -0.5 * std::log(tau);
  const double logSigmaProp = logSigma + _step * Rf_rnorm(0, 1);
  const double logU = std::log(Rf_runif(0, 1));
  const double priorRatio = logPrior(*R, logSigmaProp) - logPrior(*R, logSigma);
  if (!(priorRatio > kNegInf)) return;

  // b_k - mu scales by r; the random part of eta_c(i) is b_k for every logit.
  const double r = std::exp(logSigmaProp - logSigma), mu = R->_REMean.aP()[0];
  const int C = R->_C, N = R->_N;
  const double* b = R->_Theta.aP();
  const int* ni = R->_ni.aP();
  double* e = _etaProp.aP();
  for (int k = 0; k < N; k++) {
    const double bk = mu + r * (b[k] - mu);
    for (int i = 0; i < ni[k] * C; i++) *e++ = bk;
  }
  double llProp;
  int anyZero = 0;
  F->ll_cumlogit2(&llProp, probProp->aP(), &anyZero, _etaProp.aP(), y->aP(), llSource::fromEtas,
                  0, ll_cumlogitFS2);
  if (!(logU < llProp - *ll + priorRatio)) return;

  *accept = 1;
  *ll = llProp;
  prob->swap(*probProp);
  double* bw = R->_Theta.aP();
  for (int k = 0; k < N; k++) bw[k] = mu + r * (bw[k] - mu);
  R->_eta.swap(_etaProp);
  const int n = R->_n;
  double* etaX = R->_etaX.aP();
  const double* eta = R->_eta.aP();
  for (int i = 0; i < n; i++) etaX[i] = eta[C * i];
  const double tauProp = std::exp(-2 * logSigmaProp);
  R->_REInvVar.aP()[0] = tauProp;
  R->_REInvVarL.aP()[0] = std::sqrt(tauProp);
}
