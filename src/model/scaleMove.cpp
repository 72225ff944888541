#include "model/scaleMove.h"

#include <algorithm>
#include <limits>

#include "core/Cholesky2.h"
#include "core/Vek_BLAS_LAPACK.h"
#include "core/returnR.h"
#include "gspline/Gspline2.h"

namespace {
// Prior codes of the precision: Wishart (normal effects), uniform SD (both),
// gamma (G-spline effects).
const int kWishart = 1, kSdUniform = 2, kGamma = 3;
const double kNegInf = -std::numeric_limits<double>::infinity();

// Packed position of element (i, j) of a lower triangle with diagonal positions diagI.
int at(const int* diagI, int i, int j) { return i >= j ? diagI[j] + i - j : diagI[i] + j - i; }

// tr(S Q) for the symmetric S and Q (packed), with Q_ll = tau and the other
// elements of row and column l divided by r.
double traceScaled(const NormalRE& R, int l, double tau, double r) {
  const int d = R._nTheta;
  const int* diagI = R._REInvVar.diagIP();
  const double *S = R._REInvVarPriorInvScale.aP(), *Q = R._REInvVar.aP();
  double tr = 0.0;
  for (int j = 0; j < d; j++)
    for (int i = j; i < d; i++) {
      const int k = diagI[j] + i - j;
      const double q = i == l && j == l ? tau : i == l || j == l ? Q[k] / r : Q[k];
      tr += (i == j ? 1.0 : 2.0) * S[k] * q;
    }
  return tr;
}
}  // namespace

namespace scaleMove {

double logPriorLogScale(const NormalRE& R, int l, double logSigma, double r) {
  const double tau = std::exp(-2 * logSigma);
  const double* S = R._REInvVarPriorInvScale.aP();
  switch (R._prior_for_REInvVar) {
    case kSdUniform:  // the first nTheta stored elements are 1/S_j^2
      return tau >= S[l] ? logSigma : kNegInf;
    case kGamma:  // shapes and rates
      return R._REInvVarPriorDF.aP()[l] * std::log(tau) - S[l] * tau;
    default:
      return (R._REInvVarPriorDF.aP()[0] / 2) * std::log(tau) - traceScaled(R, l, tau, r) / 2;
  }
}

bool applies(const NormalRE& R, bool gspline) {
  const int code = R._prior_for_REInvVar;
  if (R._nTheta < 1 || R._N < 1) return false;
  return gspline ? R._nTheta == 1 && (code == kSdUniform || code == kGamma)
                 : code == kWishart || code == kSdUniform;
}

}  // namespace scaleMove

ScaleMove::ScaleMove(const NormalRE& R, bool gspline) {
  if (!scaleMove::applies(R, gspline))
    errorR("Error in ScaleMove: the scale move needs normal random effects under a Wishart or "
           "uniform-SD prior, or a single G-spline random effect under a uniform-SD or gamma "
           "prior.");
  // The N effects inform each log sigma_l to a standard deviation of order
  // 1 / sqrt(2 N); 2.4 times that is the usual random-walk scale (0.12 for
  // N = 200, where it mixes best among the scales tried).
  _step = 2.4 / std::sqrt(2.0 * R._N);
  _shear = R._prior_for_REInvVar == kWishart && R._nTheta > 1;
  _bSaved = MatrixRect<double>(1, R._N);
  _QProp = MatrixRect<double>(1, R._REInvVar.length());
}

bool ScaleMove::proposeScale(const NormalRE& R, int l, Proposal* p) {
  const int* diagI = R._REInvVar.diagIP();
  const double* Q = R._REInvVar.aP();
  const double tau = Q[diagI[l]];
  if (!(tau > 0)) return false;
  const double logSigma = -0.5 * std::log(tau);
  const double logSigmaProp = logSigma + _step * Rf_rnorm(0, 1);
  p->l = l;
  p->logU = std::log(Rf_runif(0, 1));
  p->r = std::exp(logSigmaProp - logSigma);
  p->priorRatio = scaleMove::logPriorLogScale(R, l, logSigmaProp, p->r) -
                  scaleMove::logPriorLogScale(R, l, logSigma, 1.0);
  const int d = R._nTheta;
  double* Qp = _QProp.aP();
  std::copy(Q, Q + R._REInvVar.length(), Qp);
  for (int j = 0; j < d; j++)
    Qp[at(diagI, l, j)] = j == l ? std::exp(-2 * logSigmaProp) : Q[at(diagI, l, j)] / p->r;
  return p->priorRatio > kNegInf;
}

bool ScaleMove::proposeShear(NormalRE* R, int l, int m, Proposal* p) {
  // sd(b_l | b_m) / sd(b_m) from the variance, which the shear leaves as it is
  const int d = R->_nTheta;
  const int* diagI = R->_REInvVar.diagIP();
  R->invert_REInvVarFromL();
  const double* V = R->_REVar.aP();
  const double vm = V[diagI[m]], vlm = V[at(diagI, l, m)];
  const double vlGivenM = V[diagI[l]] - vlm * vlm / vm;
  if (!(vm > 0 && vlGivenM > 0)) return false;
  const double s = 2.4 * std::sqrt(vlGivenM / vm) / std::sqrt(static_cast<double>(R->_N));
  p->l = l;
  p->m = m;
  p->c = s * Rf_rnorm(0, 1);
  p->logU = std::log(Rf_runif(0, 1));
  // Q' = Q - c (e_m Q_l. + Q_.l e_m') + c^2 Q_ll e_m e_m'
  const double* Q = R->_REInvVar.aP();
  double* Qp = _QProp.aP();
  std::copy(Q, Q + R->_REInvVar.length(), Qp);
  for (int j = 0; j < d; j++) Qp[at(diagI, m, j)] -= p->c * Q[at(diagI, l, j)];
  Qp[diagI[m]] -= p->c * Q[at(diagI, l, m)] - p->c * p->c * Q[diagI[l]];
  // the Wishart prior's ratio: |Q'| = |Q|, the traces differ
  const double* S = R->_REInvVarPriorInvScale.aP();
  double dTr = 0.0;
  for (int j = 0; j < d; j++)
    for (int i = j; i < d; i++) {
      const int k = diagI[j] + i - j;
      dTr += (i == j ? 1.0 : 2.0) * S[k] * (Qp[k] - Q[k]);
    }
  p->priorRatio = -dTr / 2;
  return true;
}

void ScaleMove::moveEffects(NormalRE* R, const Proposal& p) {
  const int d = R->_nTheta, N = R->_N, l = p.l;
  const double mu = R->_REMean.aP()[l];
  double* b = R->_Theta.aP();
  double* saved = _bSaved.aP();
  for (int k = 0; k < N; k++) saved[k] = b[l + d * k];
  if (p.m < 0) {
    for (int k = 0; k < N; k++) b[l + d * k] = mu + p.r * (b[l + d * k] - mu);
    return;
  }
  const double muM = R->_REMean.aP()[p.m];
  for (int k = 0; k < N; k++) b[l + d * k] += p.c * (b[p.m + d * k] - muM);
}

void ScaleMove::restore(NormalRE* R, int l) const {
  const int d = R->_nTheta, N = R->_N;
  double* b = R->_Theta.aP() + l;
  const double* saved = _bSaved.aP();
  for (int k = 0; k < N; k++) b[d * k] = saved[k];
}

void ScaleMove::acceptPrecision(NormalRE* R, Gspline2* g) const {
  const int d = R->_nTheta;
  const int* diagI = R->_REInvVar.diagIP();
  double* Q = R->_REInvVar.aP();
  std::copy(_QProp.aP(), _QProp.aP() + _QProp.length(), Q);
  double* L = R->_REInvVarL.aP();
  Vek_BLAS_LAPACK::copyLT(L, Q, d);
  // Q' stays positive definite; a diagonal Q (uniform SD, G-spline) has the
  // roots of its diagonal as its factor.
  static const int keepFactor = 0;
  if (R->_prior_for_REInvVar == kWishart && d > 1)
    cholesky0(L, R->_REInvVarL.workP(), d, R->_REInvVarL.diagIP(), keepFactor);
  else
    for (int j = 0; j < d; j++) L[diagI[j]] = std::sqrt(L[diagI[j]]);
  if (g) {
    R->_REVar.aP()[0] = 1 / Q[0];
    g->scaleMargin(0, Q[0]);
  }
}
