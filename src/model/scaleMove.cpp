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
// The first and second derivative of logPriorLogScale() in log sigma_l at Q
// with row and column l scaled by 1 / r (r = 1: Q as it is; Q_ll = tau / r^2):
// uniform SD 1 and 0; Wishart -nu + S_ll tau + a and -2 S_ll tau - a, a the
// sum over j != l of S_lj Q_lj / r.
void priorDerivatives(const NormalRE& R, int l, double r, double* d1, double* d2) {
  if (R._prior_for_REInvVar != kWishart) {
    *d1 = 1.0;
    *d2 = 0.0;
    return;
  }
  const int* diagI = R._REInvVar.diagIP();
  const double *S = R._REInvVarPriorInvScale.aP(), *Q = R._REInvVar.aP();
  const double tau = Q[diagI[l]] / (r * r);
  double a = 0.0;
  for (int j = 0; j < R._nTheta; j++)
    if (j != l) a += S[at(diagI, l, j)] * Q[at(diagI, l, j)] / r;
  const double sTau = S[diagI[l]] * tau;
  *d1 = -R._REInvVarPriorDF.aP()[0] + sTau + a;
  *d2 = -2 * sTau - a;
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
  const double tau = R._REInvVar.aP()[R._REInvVar.diagIP()[l]];
  if (!(tau > 0)) return false;
  p->l = l;
  p->logSigma = -0.5 * std::log(tau);
  p->logSigmaProp = p->logSigma + _step * Rf_rnorm(0, 1);
  p->logU = std::log(Rf_runif(0, 1));
  return scaleTo(R, p);
}

bool ScaleMove::proposeNewton(const NormalRE& R, int l, const Curvature* k, Proposal* p) {
  const double tau = R._REInvVar.aP()[R._REInvVar.diagIP()[l]];
  if (!(tau > 0)) return false;
  p->l = l;
  p->newton = true;
  p->walk = _step;
  p->logSigma = -0.5 * std::log(tau);
  double d1, d2;
  priorDerivatives(R, l, 1.0, &d1, &d2);
  // d^2 eta_i / dx^2 = u_i: the likelihood's second derivative is su - wuu
  const double H = k ? k->wuu - k->su - d2 : 0.0;
  const double z = Rf_rnorm(0, 1);
  if (H > 0) {
    p->logSigmaProp = p->logSigma + (k->su + d1) / H + z / std::sqrt(H);
    p->logQForward = 0.5 * std::log(H) - 0.5 * z * z;
  } else {
    p->logSigmaProp = p->logSigma + _step * z;
    p->logQForward = -std::log(_step) - 0.5 * z * z;
  }
  p->logU = std::log(Rf_runif(0, 1));
  return scaleTo(R, p);
}

double ScaleMove::logDensityBack(const NormalRE& R, const Proposal& p,
                                 const Curvature* k) const {
  // the step back: from x' to x (scale), from c to 0 by -c (shear)
  const double back = p.m < 0 ? p.logSigma - p.logSigmaProp : -p.c;
  double G = 0.0, H = 0.0;
  if (k && p.m < 0) {
    double d1, d2;
    priorDerivatives(R, p.l, p.r, &d1, &d2);
    G = k->su + d1;
    H = k->wuu - k->su - d2;
  } else if (k) {  // the shear's prior in c, its derivatives at c
    G = k->su + p.shearPrior1 - p.c * p.shearPrior2;
    H = k->wuu + p.shearPrior2;
  }
  if (!(H > 0)) return -std::log(p.walk) - 0.5 * (back / p.walk) * (back / p.walk);
  const double z = back - G / H;
  return 0.5 * std::log(H) - 0.5 * H * z * z;
}

bool ScaleMove::scaleTo(const NormalRE& R, Proposal* p) {
  const int* diagI = R._REInvVar.diagIP();
  const double* Q = R._REInvVar.aP();
  const int l = p->l;
  p->r = std::exp(p->logSigmaProp - p->logSigma);
  p->priorRatio = scaleMove::logPriorLogScale(R, l, p->logSigmaProp, p->r) -
                  scaleMove::logPriorLogScale(R, l, p->logSigma, 1.0);
  const int d = R._nTheta;
  double* Qp = _QProp.aP();
  std::copy(Q, Q + R._REInvVar.length(), Qp);
  for (int j = 0; j < d; j++)
    Qp[at(diagI, l, j)] = j == l ? std::exp(-2 * p->logSigmaProp) : Q[at(diagI, l, j)] / p->r;
  return p->priorRatio > kNegInf;
}

bool ScaleMove::proposeShear(NormalRE* R, int l, int m, const Curvature* k, Proposal* p) {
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
  const double* Q = R->_REInvVar.aP();
  const double* S = R->_REInvVarPriorInvScale.aP();
  // tr(S Q') - tr(S Q) = -2 c a1 + c^2 a2, a1 = sum_j S_mj Q_lj, a2 = Q_ll S_mm
  double a1 = 0.0;
  for (int j = 0; j < d; j++) a1 += S[at(diagI, m, j)] * Q[at(diagI, l, j)];
  p->shearPrior1 = a1;
  p->shearPrior2 = Q[diagI[l]] * S[diagI[m]];
  const double H = k ? k->wuu + p->shearPrior2 : 0.0;
  p->newton = _newton;
  p->walk = s;
  const double z = Rf_rnorm(0, 1);
  if (_newton && H > 0) {  // eta_i is linear in c
    p->c = (k->su + a1) / H + z / std::sqrt(H);
    p->logQForward = 0.5 * std::log(H) - 0.5 * z * z;
  } else {
    p->c = s * z;
    p->logQForward = -std::log(s) - 0.5 * z * z;
  }
  p->logU = std::log(Rf_runif(0, 1));
  // Q' = Q - c (e_m Q_l. + Q_.l e_m') + c^2 Q_ll e_m e_m'
  double* Qp = _QProp.aP();
  std::copy(Q, Q + R->_REInvVar.length(), Qp);
  for (int j = 0; j < d; j++) Qp[at(diagI, m, j)] -= p->c * Q[at(diagI, l, j)];
  Qp[diagI[m]] -= p->c * Q[at(diagI, l, m)] - p->c * p->c * Q[diagI[l]];
  // the Wishart prior's ratio: |Q'| = |Q|, the traces differ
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
