#include "model/gsplineSpread.h"

#include <Rmath.h>

#include <cmath>
#include <vector>

#include "gspline/Gspline2.h"
#include "gspline/gsplineCommon.h"
#include "model/gsplineCollapsed.h"
#include "model/scaleMove.h"

namespace gsplineSpread {

void constrain(double* a, const Gspline2& g) {
  const int L = g.total_length();
  double shift = 0.0;
  if (g.aIdent() == gsplineCommon::Reference_) {
    shift = a[g.aReference()[0] + g.K()[0]];
  } else {
    for (int j = 0; j < L; j++) shift += a[j];
    shift /= L;
  }
  for (int j = 0; j < L; j++) a[j] -= shift;
}

double logSumExp(const double* a, int L) {
  double M = a[0];
  for (int j = 1; j < L; j++)
    if (a[j] > M) M = a[j];
  double s = 0.0;
  for (int j = 0; j < L; j++) s += std::exp(a[j] - M);
  return M + std::log(s);
}

QuadraticTrend quadraticTrend(const double* a, const double* x, int L) {
  // orthogonal basis 1, u1 = x - m1, u2 = x^2 - m2 - r u1 of the quadratics
  double m1 = 0.0, m2 = 0.0;
  for (int j = 0; j < L; j++) {
    m1 += x[j];
    m2 += x[j] * x[j];
  }
  m1 /= L;
  m2 /= L;
  double u11 = 0.0, x2u1 = 0.0, a1 = 0.0;
  for (int j = 0; j < L; j++) {
    const double u1 = x[j] - m1;
    u11 += u1 * u1;
    x2u1 += x[j] * x[j] * u1;
    a1 += a[j] * u1;
  }
  const double r = x2u1 / u11;
  double u22 = 0.0, a2 = 0.0;
  for (int j = 0; j < L; j++) {
    const double u2 = x[j] * x[j] - m2 - r * (x[j] - m1);
    u22 += u2 * u2;
    a2 += a[j] * u2;
  }
  return QuadraticTrend{a1 / u11, a2 / u22, r};
}

namespace {

// Random-walk scale of log d along the ridge: about 40% accepted on the
// data sets of bench/gspline_spread_move.R, where 0.25 and 1 mixed no
// better.
const double kStep = 0.5;

// The map before the constraint's shift, for L knots x.
void narrow(double* out, const double* a, const double* x, int L, double c) {
  const QuadraticTrend t = quadraticTrend(a, x, L);
  // P a = c0 + c1 u1 + c2 u2; S_c u1 - u1 = (c - 1) x and S_c u2 - u2 =
  // (c^2 - 1) x^2 - r (c - 1) x
  const double c1 = t.c1, c2 = t.c2, r = t.r;
  const double lin = (c - 1) * (c1 - r * c2), quad = (c * c - 1) * c2;
  for (int j = 0; j < L; j++) out[j] = a[j] + (lin + quad * x[j]) * x[j];
}

}  // namespace

void propose(double* out, const Gspline2& g, const double* a, double eps) {
  narrow(out, a, g.knots(0), g.total_length(), std::exp(eps));
  constrain(out, g);
}

double logTarget(Gspline2& g, const NormalRE& R, const double* a, double logD) {
  const int N = R._N, L = g.total_length();
  return gsplineCollapsed::logMixtureAt(g, a, R._Theta.aP(), 1, N, R._REMean.aP()[0],
                                        std::exp(logD)) -
         N * logSumExp(a, L) + g.logWeightPrior(a) + logPriorLogSD(R, logD);
}

double logRatio(Gspline2& g, const NormalRE& R, double eps, double* aProp) {
  const int L = g.total_length();
  const double* a = g.a(0);
  propose(aProp, g, a, eps);
  for (int j = 0; j < L; j++)
    if (!(aProp[j] < gsplineCommon::kMaxLogWeight)) return -INFINITY;
  const double logD = -0.5 * std::log(R._REInvVar.aP()[0]);
  const double prop = logTarget(g, R, aProp, logD + eps);
  if (!(prop > -INFINITY)) return -INFINITY;
  return prop - logTarget(g, R, a, logD) + 3 * eps;
}

bool move(Gspline2* g, NormalRE* R) {
  if (!scaleMove::applies(*R, true) || !(R->_REInvVar.aP()[0] > 0)) return false;
  std::vector<double> aProp(g->total_length());
  const double eps = kStep * Rf_rnorm(0, 1);
  const double logU = std::log(Rf_runif(0, 1));
  const double ratio = logRatio(*g, *R, eps, aProp.data());
  if (!(logU < ratio)) return false;
  g->setWeights(aProp.data());
  gsplineCollapsed::setScale(g, R, -0.5 * std::log(R->_REInvVar.aP()[0]) + eps);
  return true;
}

}  // namespace gsplineSpread
