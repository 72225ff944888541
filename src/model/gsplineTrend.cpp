/*
 * Metropolis move of a bivariate mixture's log-weights along one fixed direction, the product of
 * the two margins' knot offsets, which shifts weight between the grid's diagonals and so changes
 * the correlation. move draws the distance t; logRatio adds t times the direction to the current
 * weights and compares logTarget at both ends. The allocations are summed out, so they need a
 * fresh draw before anything reads them again.
 */
#include "model/gsplineTrend.h"

#include <Rmath.h>

#include <cmath>
#include <vector>

#include "gspline/BiGspline2.h"
#include "gspline/gsplineCommon.h"
#include "model/gsplineSpread.h"

namespace gsplineTrend {

namespace {

// Random-walk scale of t (|u| = 1): on the data sets of
// bench/gspline_trend_move.R, 6 mixed the correlation best of 0.3, 1, 3, 6
// and 12 (12 lost the cumulative-logit chains' SDs).
const double kStep = 6.0;

}  // namespace

void trend(double* u, const BiGspline2& g) {
  const int L1 = g.length(0), L2 = g.length(1), K1 = g.K(0), K2 = g.K(1);
  double ss = 0.0;
  for (int j2 = 0, c = 0; j2 < L2; j2++)
    for (int j1 = 0; j1 < L1; j1++, c++) {
      u[c] = double(j1 - K1) * double(j2 - K2);
      ss += u[c] * u[c];
    }
  // On a 3 x 3 grid with K1 = K2 = 1 the corners are 1 or -1 and the rest 0, so ss = 4 and the
  // corners become 0.5 or -0.5. A direction of zeros stays zero instead of turning into NaN.
  const double norm = ss > 0 ? std::sqrt(ss) : 1.0;
  for (int c = 0; c < L1 * L2; c++) u[c] /= norm;
}

// b holds one pair per cluster, and c runs with j1 fastest, the order trend uses. Terms in the
// scales alone are left out, as they cancel between two weight vectors.
double logMixture(const BiGspline2& g, const double* a, const double* b, const double* mean,
                  int N) {
  const int T = g.total_length(), L1 = g.length(0), L2 = g.length(1);
  const double* mu1 = g.knotsScaled(0);
  const double* mu2 = g.knotsScaled(1);
  const double is1 = g.invsigma2Scaled()[0], is2 = g.invsigma2Scaled()[1];
  const double logNull = g.log_null_w();
  std::vector<double> ell(T);
  double total = 0.0;
  for (int k = 0; k < N; k++) {
    const double y1 = b[2 * k] - mean[0], y2 = b[2 * k + 1] - mean[1];
    double M = -INFINITY;
    for (int j2 = 0, c = 0; j2 < L2; j2++) {
      const double d2 = y2 - mu2[j2];
      for (int j1 = 0; j1 < L1; j1++, c++) {
        const double d1 = y1 - mu1[j1];
        ell[c] = a[c] - 0.5 * (d1 * d1 * is1 + d2 * d2 * is2);
        if (ell[c] > M) M = ell[c];
      }
    }
    double sum = 0.0;
    for (int c = 0; c < T; c++)
      if (ell[c] - M > logNull) sum += std::exp(ell[c] - M);
    total += M + std::log(sum);
  }
  return total;
}

double logTarget(BiGspline2& g, const double* a, const double* b, const double* mean, int N) {
  return logMixture(g, a, b, mean, N) - N * gsplineSpread::logSumExp(a, g.total_length()) +
         g.logWeightPrior(a);
}

double logRatio(BiGspline2& g, const double* b, const double* mean, int N, double t,
                double* aProp) {
  const int T = g.total_length();
  const double* a = g.a();
  // aProp holds the direction first and is then overwritten cell by cell, so it must not be g's
  // own weight array.
  trend(aProp, g);
  for (int c = 0; c < T; c++) {
    aProp[c] = a[c] + t * aProp[c];
    if (!(aProp[c] < gsplineCommon::kMaxLogWeight)) return -INFINITY;
  }
  const double prop = logTarget(g, aProp, b, mean, N);
  if (!(prop > -INFINITY)) return -INFINITY;
  // Adding t u is a translation with t symmetric about 0, so no Jacobian or proposal term is due.
  return prop - logTarget(g, a, b, mean, N);
}

bool move(BiGspline2* g, const double* b, const double* mean, int N) {
  if (N <= 0) return false;
  std::vector<double> aProp(g->total_length());
  const double t = kStep * Rf_rnorm(0, 1);
  const double logU = std::log(Rf_runif(0, 1));
  // A NaN ratio fails this comparison and is refused, as -INFINITY is.
  if (!(logU < logRatio(*g, b, mean, N, t, aProp.data()))) return false;
  g->setWeights(aProp.data());
  return true;
}

}  // namespace gsplineTrend
