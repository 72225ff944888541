/*
 * Slides the mixture along its knots while the intercept moves the other way, by tilting the
 * log-weights linearly. draw picks delta, logRatio builds the proposal through propose and scores
 * both states with logTarget; on acceptance g takes the new weights and the caller receives the
 * shift to apply.
 */
#include "model/gsplineLocation.h"

#include <Rmath.h>

#include <cmath>
#include <vector>

#include "gspline/Gspline2.h"
#include "gspline/gsplineCommon.h"
#include "model/gsplineCollapsed.h"
#include "model/gsplineSpread.h"

namespace gsplineLocation {

namespace {

// Random-walk scale of delta (standardised units; knots 0.3 apart by default).
const double kStep = 0.5;

// logMixtureAt leaves the weights unnormalised; the N logSumExp term makes up for it, needed here
// because a itself changes.
double logTarget(Gspline2& g, const NormalRE& R, const double* a, const double* b,
                 int stride, double shift) {
  const int N = R._N;
  const double d = 1 / std::sqrt(R._REInvVar.aP()[0]);
  return gsplineCollapsed::logMixtureAt(g, a, b, stride, N, R._REMean.aP()[0] + shift, d) -
         N * gsplineSpread::logSumExp(a, g.total_length()) + g.logWeightPrior(a);
}

}  // namespace

void propose(double* out, const Gspline2& g, const double* a, double delta) {
  const int L = g.total_length();
  const double* x = g.knots(0);
  // With c2 = -0.5 and delta = 0.5 the slope is 0.5, which moves the trend's peak from 0 to 0.5.
  const double slope = -2 * gsplineSpread::quadraticTrend(a, x, L).c2 * delta;
  for (int j = 0; j < L; j++) out[j] = a[j] + slope * x[j];
  gsplineSpread::constrain(out, g);
}

double logRatio(Gspline2& g, const NormalRE& R, const double* b, int stride, double A0,
                double B0, double delta, double* aProp) {
  const int L = g.total_length();
  propose(aProp, g, g.a(0), delta);
  // Written negated so that a NaN is refused too.
  for (int j = 0; j < L; j++)
    if (!(aProp[j] < gsplineCommon::kMaxLogWeight)) return -INFINITY;
  const double t = -delta / std::sqrt(R._REInvVar.aP()[0]);
  // b_k - t under the new mixture: b_k evaluated about mu + t
  const double prop = logTarget(g, R, aProp, b, stride, t);
  if (!(prop > -INFINITY)) return -INFINITY;
  return prop - logTarget(g, R, g.a(0), b, stride, 0.0) - 0.5 * A0 * t * t + B0 * t;
}

double draw(Gspline2* g, const NormalRE& R, const double* b, int stride, double A0, double B0) {
  if (R._nTheta != 1 || !(R._REInvVar.aP()[0] > 0)) return 0.0;
  std::vector<double> aProp(g->total_length());
  const double delta = kStep * Rf_rnorm(0, 1);
  const double logU = std::log(Rf_runif(0, 1));
  const double ratio = logRatio(*g, R, b, stride, A0, B0, delta, aProp.data());
  if (!(logU < ratio)) return 0.0;
  g->setWeights(aProp.data());
  // R is not changed by the move, so this is the t that logRatio scored: d = 2 and delta = 0.5
  // give -1.
  return -delta / std::sqrt(R._REInvVar.aP()[0]);
}

}  // namespace gsplineLocation
