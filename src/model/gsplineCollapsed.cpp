/*
 * Metropolis steps for the location and the scale of a univariate mixture random effect, both
 * judged with the allocations summed out. drawShift and drawScale each compare two sums from
 * logMixture and add the prior's change. A shift is only returned, for the caller to apply,
 * whereas an accepted scale is written by setScale into R and g together.
 */
#include "model/gsplineCollapsed.h"

#include <Rmath.h>

#include <cmath>

#include "gspline/Gspline2.h"
#include "gspline/gsplineCommon.h"
#include "model/scaleMove.h"

namespace gsplineCollapsed {

namespace {

// The weights enter unnormalised and the constant in sigma is left out, so values compare directly
// only for the same a; a caller that changes a must also subtract N log sum e^a.
double sumLogMixture(const Gspline2& g, const double* a, const double* b, const int& stride,
                     const int& N, const double& mu, const double& delta, const double& d) {
  const int L = g.length()[0];
  const double* knots = g.knots(0);
  const double half = 0.5 * g.invsigma2()[0];
  const double lnull = g.log_null_w()[0];
  double amax = a[0];
  for (int j = 1; j < L; j++)
    if (a[j] > amax) amax = a[j];
  double total = 0.0;
  for (int k = 0; k < N; k++) {
    const double z = (b[k * stride] - mu - delta) / d;
    int lo, hi;
    gsplineCommon::candidateKnots(&lo, &hi, knots, a, L, amax, half, lnull, z);
    double M = -INFINITY;
    for (int j = lo; j < hi; j++) {
      const double e = z - knots[j];
      const double l = a[j] - half * e * e;
      if (l > M) M = l;
    }
    // Summing relative to the largest term keeps exp from underflowing to a zero sum when b_k lies
    // far from the knots.
    double sum = 0.0;
    for (int j = lo; j < hi; j++) {
      const double e = z - knots[j];
      const double l = a[j] - half * e * e - M;
      if (l > lnull) sum += std::exp(l);
    }
    total += M + std::log(sum);
  }
  // The density of b_k is that of z divided by d, hence one log d per cluster; the scale move
  // depends on it.
  return total - N * std::log(d);
}

}  // namespace

double logMixture(const Gspline2& g, const double* b, const int& stride, const int& N,
                  const double& mu, const double& delta, const double& d) {
  return sumLogMixture(g, g.a(0), b, stride, N, mu, delta, d);
}

double logMixtureAt(const Gspline2& g, const double* a, const double* b, const int& stride,
                    const int& N, const double& mu, const double& d) {
  return sumLogMixture(g, a, b, stride, N, mu, 0.0, d);
}

namespace {

// Standard deviation of the unscaled mixture.
double mixtureSD(const Gspline2& g) {
  const int L = g.length()[0];
  const double* w = g.expa(0);
  const double* knots = g.knots(0);
  double W = 0.0, m1 = 0.0, m2 = 0.0;
  for (int j = 0; j < L; j++) {
    W += w[j];
    m1 += w[j] * knots[j];
    m2 += w[j] * knots[j] * knots[j];
  }
  m1 /= W;
  const double var = m2 / W - m1 * m1;
  const double sigma = g.sigma()[0];
  // Rounding can leave a variance near 0 slightly negative, hence the floor. Knots -1 and 1 at
  // equal weight with sigma 0.2 give sqrt(1.04), about 1.02.
  return std::sqrt((var > 0 ? var : 0.0) + sigma * sigma);
}

}  // namespace

double drawShift(const Gspline2& g, const NormalRE& R, const double* b, const int& stride,
                 const double& A0, const double& B0) {
  const int N = R._N;
  const double mu = R._REMean.aP()[0], d = 1 / std::sqrt(R._REInvVar.aP()[0]);
  const double delta = 2.4 * d * mixtureSD(g) / std::sqrt(static_cast<double>(N)) *
                       Rf_rnorm(0, 1);
  const double logU = std::log(Rf_runif(0, 1));
  const double logRatio = logMixture(g, b, stride, N, mu, delta, d) -
                          logMixture(g, b, stride, N, mu, 0.0, d) - 0.5 * A0 * delta * delta +
                          B0 * delta;
  return logU < logRatio ? delta : 0.0;
}

bool drawScale(Gspline2* g, NormalRE* R) {
  const int N = R->_N;
  const double tau = R->_REInvVar.aP()[0];
  if (!(tau > 0)) return false;
  const double logD = -0.5 * std::log(tau);
  const double logDProp = logD + 2.4 / std::sqrt(2.0 * N) * Rf_rnorm(0, 1);
  const double logU = std::log(Rf_runif(0, 1));
  const double prior = logPriorLogSD(*R, logDProp) - logPriorLogSD(*R, logD);
  // Refuses a NaN as well, and spares the two sums over clusters.
  if (!(prior > -INFINITY)) return false;
  const double* b = R->_Theta.aP();
  const double mu = R->_REMean.aP()[0];
  const double logRatio = logMixture(*g, b, 1, N, mu, 0.0, std::exp(logDProp)) -
                          logMixture(*g, b, 1, N, mu, 0.0, std::exp(logD)) + prior;
  if (!(logU < logRatio)) return false;
  setScale(g, R, logDProp);
  return true;
}

void setScale(Gspline2* g, NormalRE* R, const double& logD) {
  // d = 2 gives precision 0.25, root 0.5 and variance 4; g's margin gets the same precision so
  // that R and g agree on the scale.
  const double t = std::exp(-2 * logD);
  R->_REInvVar.aP()[0] = t;
  R->_REInvVarL.aP()[0] = std::sqrt(t);
  R->_REVar.aP()[0] = 1 / t;
  g->scaleMargin(0, t);
}

}  // namespace gsplineCollapsed
